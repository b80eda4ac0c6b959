// GET and SET requests routed to a connection that answers them (a remote
// router's link): in fair turns per sender, sent a few at a time, and
// charged to their senders until the library has written them.
//
// A request waits at the link (link_queue.hpp) from the moment it is routed
// there until it is answered. It is sent when its sender's turn comes, the
// sender has fewer than `in_flight_per_user` requests sent and not yet
// answered at the link, and the library holds less than `link_write_bytes`
// of the link's requests. Its frame is handed to the library whole and
// prepared, so that the library drops it exactly when its write completes
// (or the connection goes): the bytes are charged to the sender until then,
// and their going wakes the link's next turn. A link is thus never closed for
// what other users send it; what waits is its senders' and is bounded by
// their shares and the link's slots.
#include "server_impl.hpp"

#include <algorithm>

#include "vyro/kit/directory.hpp"
#include "vyro/kit/logger.hpp"

namespace vyro::api {

namespace {

// Requests of one user sent to a link and not yet answered; and of all users
// but the link's owner and root, together. A request of the owner or root
// waits behind at most these (and a request of each other user waiting):
// a few requests, however long the others' backlogs are.
constexpr std::size_t in_flight_per_user = 8;
constexpr std::size_t in_flight_others = 16;
// Bytes of a link's requests the library may hold unwritten before the next
// one is handed to it: small requests go out together; a large one goes
// alone.
constexpr std::size_t link_write_bytes = 256 * 1024;

// A forwarded frame, ready to write, while the library holds it: its bytes
// charged to the request's sender; their going lets the link send its next
// ones.
struct unwritten {
    unwritten(websocketpp::frame::opcode::value opcode, std::string bytes)
        : frame(opcode, std::move(bytes)), size(frame.size())
    {
    }
    unwritten(const unwritten&) = delete;
    unwritten& operator=(const unwritten&) = delete;
    ~unwritten()
    {
        *counted -= size;
        charge.reset();
        wake();
    }
    detail::prepared_frame frame;
    const std::size_t size;
    std::shared_ptr<std::atomic<std::size_t>> counted;
    detail::byte_charge charge;
    std::function<void()> wake;
};

}  // namespace

std::uint32_t server::impl::_link_user(const request_ptr& request)
{
    return request->sender_user().value_or(vyro::kit::effective_user_id());
}

void server::impl::_forward(const state_ptr& state, request_ptr routed)
{
    enum { unreachable, full, waiting } outcome = unreachable;
    if (state) {
        std::lock_guard<std::mutex> lock(m_pending_requests_mutex);
        if (state->open && !m_stopping.load()) {
            if (!state->link) {
                detail::link_limits limits;
                limits.slots = m_limits.max_pending_per_connection;
                limits.slots_per_user = m_limits.max_pending_per_user;
                limits.in_flight_per_user = in_flight_per_user;
                limits.in_flight_others = in_flight_others;
                const std::uint32_t owner = state->account ? state->account->uid() : detail::unknown_owner;
                state->link = std::make_unique<detail::link_queue<request_ptr>>(owner, limits);
            }
            outcome = state->link->push(_link_user(routed), routed) ? waiting : full;
        }
    }
    if (outcome == unreachable) {
        routed->complete_with_error(vyro::protocol::Result_Code_UNREACHABLE, "");
        return;
    }
    if (outcome == full) {
        routed->complete_with_error(vyro::protocol::Result_Code_NOT_READY,
                                    "too many requests wait for this client's answers");
        return;
    }
    _wake_link(state);
}

void server::impl::_wake_link(const state_ptr& state)
{
    if (state->link_turn_posted.exchange(true))
        return;
    std::weak_ptr<connection_state> weak = state;
    auto turn = [this, weak] {
        if (auto held = weak.lock())
            _run_link(held);
    };
    // From the library's write handler too (a frame written): never inline.
    // Through the mailbox from the I/O thread as well: ahead of the reads
    // waiting there.
    m_mailbox->post(std::move(turn));
}

void server::impl::_left_link(const state_ptr& state, const request_ptr& request)
{
    if (!state->link)
        return;
    state->link->done(_link_user(request));
    _wake_link(state);
}

bool server::impl::_unsend(const state_ptr& state, const request_ptr& routed)
{
    std::lock_guard<std::mutex> lock(m_pending_requests_mutex);
    auto found = state->pending.find(routed->uid());
    if (found == state->pending.end())
        return false;
    auto& sent = found->second;
    auto it = std::find(sent.begin(), sent.end(), routed);
    if (it == sent.end())
        return false;
    sent.erase(it);
    --state->pending_count;
    if (sent.empty())
        state->pending.erase(found);
    _left_link(state, routed);
    return true;
}

void server::impl::_run_link(const state_ptr& state)
{
    state->link_turn_posted = false;
    websocketpp::lib::error_code error;
    auto con = m_server.get_con_from_hdl(state->handle, error);
    // A connection that is closing has what waits completed by its close.
    if (error || !con || con->get_state() != websocketpp::session::state::open)
        return;
    const auto codec = get_message_protocol(con->get_subprotocol());
    const auto opcode = codec->is_binary() ? websocketpp::frame::opcode::binary : websocketpp::frame::opcode::text;
    auto wake = [weak_waker = std::weak_ptr<link_waker>(m_link_waker.waker),
                 weak = std::weak_ptr<connection_state>(state)] {
        // The state is let go outside the lock: its going may drop a
        // connection, and with it frames that wake their links.
        auto held = weak.lock();
        auto waker = weak_waker.lock();
        if (!held || !waker)
            return;
        std::lock_guard<std::mutex> lock(waker->mutex);
        if (waker->self)
            waker->self->_wake_link(held);
    };
    while (state->forwarded_unwritten->load() < link_write_bytes) {
        std::optional<std::pair<std::uint32_t, request_ptr>> next;
        {
            std::lock_guard<std::mutex> lock(m_pending_requests_mutex);
            if (!state->open || !state->link)
                return;
            next = state->link->next();
            if (!next)
                return;
            // Completed meanwhile (by the router, or by a stop): nothing to send.
            if (next->second->has_been_completed()) {
                state->link->done(next->first);
                continue;
            }
            state->pending[next->second->uid()].push_back(next->second);
            ++state->pending_count;
        }
        const auto routed = std::move(next->second);
        std::string bytes = codec->serialize(routed->message());
        const char* refused = nullptr;
        detail::byte_charge charge;
        if (bytes.empty() && codec->is_text())
            refused = "the request cannot be written in this client's form";
        else if (charge = detail::byte_charge::owe(m_shares->account(next->first), bytes.size()); !charge.held())
            refused = "the server holds all it may";
        if (!refused) {
            *state->forwarded_unwritten += bytes.size();
            auto holding = std::make_shared<unwritten>(opcode, std::move(bytes));
            holding->counted = state->forwarded_unwritten;
            holding->charge = std::move(charge);
            holding->wake = wake;
            auto& frame = holding->frame;
            error = con->send(detail::message_held_by(std::move(holding), frame));
            if (!error)
                continue;
        }
        // Not sent: it leaves the link at once (unless a client that guessed
        // its msg_id answered it meanwhile).
        if (!_unsend(state, routed))
            continue;
        if (refused) {
            routed->complete_with_error(vyro::protocol::Result_Code_NOT_READY, refused);
            continue;
        }
        routed->complete_with_error(vyro::protocol::Result_Code_UNREACHABLE, "");
        return;
    }
}

}  // namespace vyro::api
