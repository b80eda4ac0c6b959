// Broadcasts for subscribers: one frame per broadcast and codec, shared by
// every connection's send queue, charged once (to the broadcasts' account)
// until the last of them has written it; each connection takes at most its
// bound of them, and one that falls behind loses the rest.
#include <websocketpp/frame.hpp>

#include "fanout_scope.hpp"
#include "server_impl.hpp"
#include "vyro/kit/logger.hpp"

namespace vyro::api {

namespace {

// What a delivery holds beyond the frame until it is written: its place in
// the mailbox and in the library's queue.
constexpr std::size_t delivery_overhead = 256;
// A frame's header and bookkeeping beyond its payload.
constexpr std::size_t frame_overhead = 256;

using message_t = detail::server_config::message_type;

// A frame made ready to write (a server's frames are not masked, so the
// same bytes go to every connection), with what it is charged.
struct shared_frame {
    shared_frame(websocketpp::frame::opcode::value opcode, std::string payload, detail::byte_charge held)
        : message(nullptr, opcode, 0), charge(std::move(held))
    {
        const websocketpp::frame::basic_header header(opcode, payload.size(), true, false);
        const websocketpp::frame::extended_header extended(payload.size());
        message.set_header(websocketpp::frame::prepare_header(header, extended));
        message.get_raw_payload() = std::move(payload);
        message.set_prepared(true);
    }
    message_t message;
    detail::byte_charge charge;
};

}  // namespace

void server::impl::deliver_broadcast(connection_t connection, const state_ptr& state, const request_ptr& routed)
{
    if (!state)
        return;
    // What a subscriber that fell behind costs here is a few atomics: a
    // fan-out to a hundred thousand duplicate subscriptions drops most of
    // them at once.
    auto* scope = detail::fanout_scope::current();
    std::shared_ptr<shared_frame> frame;
    if (scope)
        frame = std::static_pointer_cast<shared_frame>(scope->frame(state->binary));
    const auto over = [&](std::size_t cost) {
        return state->broadcast_posted.load() + state->broadcast_queued.load() + cost >
               m_limits.max_broadcast_queue_bytes;
    };
    if (frame && over(frame->message.get_payload().size() + delivery_overhead)) {
        _lose_broadcast(state, "it does not read as fast as they come");
        return;
    }
    if (!frame) {
        auto codec = get_message_protocol(state->binary ? "protobuf" : "json");
        std::string bytes = codec->serialize(routed->message());
        if (bytes.empty() && codec->is_text())
            return;
        auto charge = detail::byte_charge::take(m_broadcast_account, bytes.size() + frame_overhead);
        if (!charge.held()) {
            _lose_broadcast(state, "the broadcasts queued hold all they may");
            return;
        }
        frame = std::make_shared<shared_frame>(state->binary ? websocketpp::frame::opcode::binary
                                                             : websocketpp::frame::opcode::text,
                                               std::move(bytes), std::move(charge));
        if (scope)
            scope->frame(state->binary) = frame;
    }
    const std::size_t size = frame->message.get_payload().size();
    const std::size_t cost = size + delivery_overhead;
    // Reserved before it is posted: the bound holds for what waits in the
    // mailbox too.
    std::size_t posted = state->broadcast_posted.load();
    do {
        if (posted + state->broadcast_queued.load() + cost > m_limits.max_broadcast_queue_bytes) {
            _lose_broadcast(state, "it does not read as fast as they come");
            return;
        }
    } while (!state->broadcast_posted.compare_exchange_weak(posted, posted + cost));
    server_t::message_ptr shared(frame, &frame->message);
    auto deliver = [this, connection, state, shared, cost, size] {
        state->broadcast_posted -= cost;
        websocketpp::lib::error_code error;
        auto con = m_server.get_con_from_hdl(connection, error);
        if (error || !con || con->get_state() != websocketpp::session::state::open)
            return;
        _settle_broadcasts(state, con);
        if (con->get_buffered_amount() + size > m_max_send_queue_bytes) {
            _lose_broadcast(state, "its send queue is full");
            return;
        }
        {
            const detail::outgoing_scope sending;
            error = con->send(shared);
        }
        if (!error)
            state->broadcast_queued += size;
    };
    if (on_io_thread())
        deliver();
    else
        m_mailbox->post(std::move(deliver));
}

void server::impl::_lose_broadcast(const state_ptr& state, const char* why)
{
    ++*m_broadcasts_lost;
    const auto lost = ++state->broadcasts_lost;
    if (state->loss_logged.exchange(true))
        return;
    std::size_t left_out = 0;
    if (m_loss_log.allow(left_out))
        VYRO_LOG_WARNING("api",
                         "a subscriber of user %u loses broadcasts: %s (logged once per connection; %llu lost so far, "
                         "%zu more connections)\n",
                         state->account ? static_cast<unsigned>(state->account->uid()) : 0u, why,
                         static_cast<unsigned long long>(lost), left_out);
}

void server::impl::_settle_broadcasts(const state_ptr& state, const server_t::connection_ptr& con)
{
    // The library's queue is written in order and holds the broadcasts
    // among other frames: what remains of them is at most what it holds.
    const std::size_t waiting = con->get_buffered_amount();
    std::size_t queued = state->broadcast_queued.load();
    while (queued > waiting && !state->broadcast_queued.compare_exchange_weak(queued, waiting)) {
    }
}

}  // namespace vyro::api
