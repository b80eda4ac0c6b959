#include "broadcast_fanout.hpp"

#include <exception>
#include <utility>

#include "codec_room.hpp"
#include "fanout_scope.hpp"
#include "io_thread.hpp"
#include "vyro/api/message_protocol_json.hpp"
#include "vyro/api/message_protocol_protobuf.hpp"
#include "vyro/kit/logger.hpp"

namespace vyro::api::detail {

broadcast_fanout::broadcast_fanout(server_t& server, io_mailbox& mailbox, codec_service& codecs,
                                   std::size_t max_queue_bytes, std::size_t max_send_queue_bytes)
    : m_server(server), m_mailbox(mailbox), m_codecs(codecs), m_max_queue_bytes(max_queue_bytes),
      m_max_send_queue_bytes(max_send_queue_bytes)
{
}

namespace {

// A codec of the connection's kind, its own (as every sender's is).
std::shared_ptr<message_protocol> codec_of(bool binary)
{
    if (binary)
        return std::make_shared<message_protocol_protobuf>();
    return std::make_shared<message_protocol_json>();
}

// What a delivery holds beyond the frame until it is written: its place in
// the mailbox and in the library's queue.
constexpr std::size_t delivery_overhead = 256;

// One user's hold on a broadcast's frame, shared by that user's deliveries
// of it.
struct user_hold {
    user_hold(std::shared_ptr<prepared_frame> made, byte_charge held) : frame(std::move(made)), charge(std::move(held))
    {
    }
    std::shared_ptr<prepared_frame> frame;
    byte_charge charge;
};

// One delivery, from the fan-out until the library has written it (or has
// gone with its connection): counted in its connection's bound, its own
// cost charged to its user.
struct delivery {
    delivery(std::shared_ptr<user_hold> frame, std::shared_ptr<std::atomic<std::size_t>> counted, std::size_t cost,
             byte_charge held)
        : m_frame(std::move(frame)), m_counted(std::move(counted)), m_cost(cost), m_charge(std::move(held))
    {
    }
    ~delivery() { *m_counted -= m_cost; }
    delivery(const delivery&) = delete;
    delivery& operator=(const delivery&) = delete;
    std::shared_ptr<user_hold> m_frame;
    std::shared_ptr<std::atomic<std::size_t>> m_counted;
    std::size_t m_cost;
    byte_charge m_charge;
};

}  // namespace

void broadcast_fanout::deliver(connection_t connection, const state_ptr& state, const request_ptr& routed)
{
    if (!state)
        return;
    auto* scope = fanout_scope::current();
    // A long broadcast is made into its frame on the codec workers, in the
    // subscriber's user's turn and charged to that user, never on the
    // thread of the fan-out (one subscriber's 10 MB JSON text held every
    // broadcast behind it); so is any broadcast for a connection with
    // frames being made there, which keep their order.
    if (codec_service::on_workers(routed->message().ByteSizeLong()) || state->encoding.load() > 0) {
        _on_workers(state, routed, scope);
        return;
    }
    // What a subscriber that fell behind costs here is a few atomics: a
    // fan-out to a hundred thousand duplicate subscriptions drops most of
    // them at once.
    std::shared_ptr<prepared_frame> frame;
    if (scope)
        frame = std::static_pointer_cast<prepared_frame>(scope->frame(state->binary));
    if (frame && state->broadcast_held->load() + frame->size() + delivery_overhead > m_max_queue_bytes) {
        _lose(state, "it does not read as fast as they come");
        return;
    }
    if (!frame) {
        fixed_room writing(inline_codec_room);
        const auto written = _frame(state->binary, routed->message(), writing, frame);
        if (written == message_protocol::serialize_result::no_room) {
            // A short broadcast that writes to far more than its bytes:
            // made on the workers, charged to the subscriber's user.
            _on_workers(state, routed, scope);
            return;
        }
        if (!frame)
            return;
        if (scope)
            scope->frame(state->binary) = frame;
    }
    std::shared_ptr<void> unshared;
    auto message = _delivery(state, frame, scope ? scope->hold(state->account.get(), state->binary) : unshared);
    if (!message)
        return;
    auto deliver = [this, connection, state, message = std::move(message)] { _send(connection, state, message); };
    if (on_io_thread())
        deliver();
    else
        m_mailbox.post(std::move(deliver));
}

message_protocol::serialize_result broadcast_fanout::_frame(bool binary, const vyro::protocol::Message& message,
                                                            vyro::util::memory_room& room,
                                                            std::shared_ptr<prepared_frame>& frame)
{
    auto codec = codec_of(binary);
    std::string bytes;
    const auto written = codec->serialize_frame(message, bytes, &room);
    if (written == message_protocol::serialize_result::written)
        frame = std::make_shared<prepared_frame>(
            binary ? websocketpp::frame::opcode::binary : websocketpp::frame::opcode::text, std::move(bytes));
    return written;
}

std::shared_ptr<frame_message> broadcast_fanout::_delivery(const state_ptr& state,
                                                           const std::shared_ptr<prepared_frame>& frame,
                                                           std::shared_ptr<void>& shared_hold)
{
    auto& counted = *state->broadcast_held;
    const std::size_t size = frame->size();
    const std::size_t cost = size + delivery_overhead;
    // Counted before it is posted: the bound holds for what waits in the
    // mailbox too.
    std::size_t posted = counted.load();
    do {
        if (posted + cost > m_max_queue_bytes) {
            _lose(state, "it does not read as fast as they come");
            return nullptr;
        }
    } while (!counted.compare_exchange_weak(posted, posted + cost));
    // The subscriber's user holds the frame, and this delivery, from here
    // until written.
    auto hold = std::static_pointer_cast<user_hold>(shared_hold);
    if (!hold) {
        auto charge = byte_charge::take(state->account, size + frame_overhead);
        if (charge.held()) {
            hold = std::make_shared<user_hold>(frame, std::move(charge));
            shared_hold = hold;
        }
    }
    auto charge = hold ? byte_charge::take(state->account, delivery_overhead) : byte_charge();
    if (!hold || !charge.held()) {
        counted -= cost;
        _lose(state, "its user holds as much of the server as it may");
        return nullptr;
    }
    auto held = std::make_shared<delivery>(hold, state->broadcast_held, cost, std::move(charge));
    return message_held_by(std::move(held), *hold->frame);
}

void broadcast_fanout::_send(connection_t connection, const state_ptr& state,
                             const std::shared_ptr<frame_message>& message)
{
    VYRO_API_IO_THREAD_ONLY();
    websocketpp::lib::error_code error;
    auto con = m_server.get_con_from_hdl(connection, error);
    if (error || !con || con->get_state() != websocketpp::session::state::open)
        return;
    if (con->get_buffered_amount() + message->get_payload().size() > m_max_send_queue_bytes) {
        _lose(state, "its send queue is full");
        return;
    }
    const outgoing_scope sending;
    con->send(message);
}

namespace {

// What one subscribing user's deliveries of a broadcast made on the codec
// workers share in a fan-out: the frame, made by the first of them to run
// (the user's jobs run one at a time, in order, so the others find it), and
// the user's hold on it.
struct worker_frame {
    std::shared_ptr<prepared_frame> frame;
    bool failed = false;
    std::shared_ptr<void> hold;
    // Until the frame is made: the message it is made of (the fan-out's
    // copy), charged to the user while its job waits for its turn.
    std::shared_ptr<const vyro::protocol::Message> message;
    byte_charge message_charge;
};

}  // namespace

void broadcast_fanout::_on_workers(const state_ptr& state, const request_ptr& routed, fanout_scope* scope)
{
    const std::size_t size = routed->message().ByteSizeLong();
    // Its place in the connection's bound, counted from here at the
    // message's size (its frame is about that or more) until the job counts
    // the frame itself: a subscriber that fell behind loses it at once, for
    // a few atomics, and the jobs waiting for one connection stay within its
    // bound.
    const std::size_t placed = size + delivery_overhead;
    auto& counted = *state->broadcast_held;
    std::size_t posted = counted.load();
    do {
        if (posted + placed > m_max_queue_bytes) {
            _lose(state, "it does not read as fast as they come");
            return;
        }
    } while (!counted.compare_exchange_weak(posted, posted + placed));
    std::shared_ptr<worker_frame> shared;
    bool first = true;
    if (scope) {
        auto& slot = scope->made_on_workers(state->account.get(), state->binary);
        shared = std::static_pointer_cast<worker_frame>(slot);
        first = !shared;
        if (first)
            slot = shared = std::make_shared<worker_frame>();
    } else {
        shared = std::make_shared<worker_frame>();
    }
    if (first) {
        // The job reads a copy: the registry completes the request, writing
        // its result into the message, once the fan-out ends. One copy per
        // fan-out, charged to each user whose job waits to read it.
        shared->message_charge = byte_charge::hold(state->account, size);
        if (!shared->message_charge.held()) {
            counted -= placed;
            shared->failed = true;
            _lose(state, "the server holds all it may");
            return;
        }
        std::shared_ptr<const void> unscoped;
        auto& copy = scope ? scope->message_copy() : unscoped;
        if (!copy)
            copy = std::make_shared<const vyro::protocol::Message>(routed->message());
        shared->message = std::static_pointer_cast<const vyro::protocol::Message>(copy);
    }
    ++state->encoding;
    // Through the I/O thread in any case: the connection's next frames wait
    // until this one has gone.
    const auto done = [this, state, shared](std::shared_ptr<frame_message> message) {
        shared->message.reset();
        shared->message_charge.reset();
        m_mailbox.post([this, state, message = std::move(message)] {
            --state->encoding;
            if (message)
                _send(state->handle, state, message);
        });
    };
    // In its user's line for room: behind the user's
    // jobs that wait for room, an answer encoded for the same connection
    // among them, so that it never passes them; the user's later
    // deliveries of it find its frame made (short jobs that need nothing).
    const auto codec = codec_of(state->binary);
    auto room = std::make_shared<room_job>();
    room->account = state->account;
    room->bytes = first ? size : 0;
    room->need = first ? codec_service::encode_cost(*codec, size) : 0;
    room->holds = first ? shared->message_charge.bytes() : 0;
    room->work = [this, state, shared, placed, done](byte_charge transient) {
        *state->broadcast_held -= placed;
        std::shared_ptr<frame_message> message;
        try {
            if (!shared->frame && !shared->failed) {
                // Past what the total gives now, it is lost like one that
                // finds no room to wait in (a broadcast waits for nothing).
                charged_room writing(transient);
                _frame(state->binary, *shared->message, writing, shared->frame);
                shared->failed = !shared->frame;
            }
            transient.reset();
            if (shared->frame)
                message = _delivery(state, shared->frame, shared->hold);
            else
                _lose(state, "the server holds all it may");
        } catch (const std::exception& e) {
            // The user's later deliveries of it are lost too, not retried.
            shared->failed = !shared->frame;
            VYRO_API_LOG_BOUNDED(::vyro::kit::log_error, "making a broadcast's frame failed: %s\n", e.what());
        }
        done(std::move(message));
    };
    room->refused = [this, state, shared, placed, done] {
        *state->broadcast_held -= placed;
        // The user's later deliveries of it are lost too.
        shared->failed = !shared->frame;
        _lose(state, "the server holds all it may");
        done(nullptr);
    };
    room->failed = [state, shared, placed, done](const char* what) {
        // Its turn failed before the work ran (an allocation).
        shared->failed = !shared->frame;
        *state->broadcast_held -= placed;
        VYRO_API_LOG_BOUNDED(::vyro::kit::log_error, "making a broadcast's frame failed: %s\n", what);
        done(nullptr);
    };
    m_codecs.post_room_job(room);
}

void broadcast_fanout::_lose(const state_ptr& state, const char* why)
{
    ++m_lost;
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

void broadcast_fanout::closed(const connection_record& state)
{
    VYRO_API_IO_THREAD_ONLY();
    if (const auto lost = state.broadcasts_lost.load()) {
        std::size_t left_out = 0;
        if (m_loss_log.allow(left_out))
            VYRO_LOG_INFO("api", "a subscriber that fell behind lost %llu broadcasts (%zu more)\n",
                          static_cast<unsigned long long>(lost), left_out);
    }
}

}  // namespace vyro::api::detail
