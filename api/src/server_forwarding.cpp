// GET and SET requests routed to a connection that answers them (a remote
// router's link): in fair turns per sender, sent a few at a time, and
// charged to their senders until the library has written them.
//
// A request's frame is made when it is routed to the link, on the thread
// that routes it (a router worker, or the thread that sent the request into
// the router when the route's quick queue runs it there), with the server's
// origin in it: so its size is known before it waits, and the link's turns
// on the I/O thread only hand a ready frame over.
// A frame that the link's peer could not take, or whose answer (which
// carries the request back) the server could not read, is never sent: its
// request is answered INVALID_ARG at once, and the link and everybody
// else's requests on it are untouched. Otherwise it waits at the link
// (link_queue.hpp) until answered; it is sent when its sender's turn comes,
// the sender has fewer than `in_flight_per_user` requests sent and not yet
// answered at the link, the others' bytes in flight leave room for it, and
// the library holds less than `link_write_bytes` of the link's requests. Its
// frame is handed to the library whole and prepared, so that the library
// drops it exactly when its write completes (or the connection goes): the
// bytes are charged to the sender from the hand-over until then (before,
// the request's own charge stands for them), and their going wakes the
// link's next turn. A link is thus never closed
// for what other users send it; what waits is its senders' and is bounded by
// their shares and the link's slots.
#include "server_impl.hpp"

#include <algorithm>
#include <new>

#include "codec_room.hpp"
#include "io_thread.hpp"
#include "vyro/kit/directory.hpp"
#include "vyro/kit/format.hpp"
#include "vyro/kit/logger.hpp"

namespace vyro::api {

namespace {

// Requests of one user sent to a link and not yet answered; and of all users
// but the link's owner and root, together, with their bytes. A request of
// the owner or root waits behind at most these (and a request of each other
// user waiting): a few requests and a mebibyte, or one larger request,
// however long and large the others' backlogs are.
constexpr std::size_t in_flight_per_user = 8;
constexpr std::size_t in_flight_others = 16;
constexpr std::size_t in_flight_others_bytes = 1024 * 1024;
// Bytes of a link's requests the library may hold unwritten before the next
// one is handed to it: small requests go out together; a large one goes
// alone.
constexpr std::size_t link_write_bytes = 256 * 1024;
// The largest message a link's peer takes: a remote router is built on the
// websocket library and keeps its default limit, and closes its link (1009)
// on a larger frame.
constexpr std::size_t peer_message_bytes = 32000000;
// Of the smaller of that and the server's own message limit, what a
// forwarded frame leaves for its answer: a route that answers without a
// payload of its own sends the request back whole, with its result (a code
// and a text) added.
constexpr std::size_t answer_room = 64 * 1024;
// The refusal of a request whose frame passes the link's limit: the frame's
// size and the limit.
const char* const link_limit_text =
    "the request is %zu bytes as forwarded; a link to a remote router carries at most %zu (its message limit less "
    "room for the result a route adds when its answer echoes the request)";

// The answer to a request whose frame could not be made (an allocation
// failed): its size and what failed.
const char* const frame_failure_text =
    "making the frame of a request of %zu bytes for the remote router failed (%s); it was not sent";

// The largest frame a link carries, for a server whose messages may be
// `max_message_bytes`: the request must fit the peer, and its answer this
// server.
std::size_t link_frame_limit(std::size_t max_message_bytes)
{
    const std::size_t limit = std::min(peer_message_bytes, max_message_bytes);
    return limit - std::min(answer_room, limit / 2);
}

// Completes a request that is not forwarded. Its answer carries the request
// back, payload and all, with the result added: a request of `size` bytes
// past the link's `limit` is within that much of what its sender may take,
// and goes back without its payload (the text says so), so that the refusal
// never passes the sender's limit and costs it its link (a `limit` of 0:
// always without it).
void refuse_unsent(const server::impl::request_ptr& routed, vyro::protocol::Result_Code code, const std::string& what,
                   std::size_t size, std::size_t limit)
{
    if (size <= limit) {
        routed->complete_with_error(code, what);
        return;
    }
    vyro::protocol::Message answer;
    answer.mutable_result()->set_code(code);
    answer.mutable_result()->set_what(what + " (this refusal leaves the request's payload out)");
    routed->complete_with_message(answer);
}

}  // namespace

// A forwarded frame, ready to write, from its making until the library has
// written it (or its request left the link unsent): its bytes charged to the
// request's sender; once handed to the library, counted as the link's
// unwritten bytes, and their going lets the link send its next ones.
struct detail::connection_link::link_frame {
    link_frame(websocketpp::frame::opcode::value opcode, std::string bytes)
        : frame(opcode, std::move(bytes)), size(frame.size())
    {
    }
    link_frame(const link_frame&) = delete;
    link_frame& operator=(const link_frame&) = delete;
    ~link_frame()
    {
        charge.reset();
        if (past_share)
            past_share->release_hand_over();
        if (counted)
            *counted -= size;
        if (wake)
            wake();
    }
    detail::prepared_frame frame;
    const std::size_t size;
    detail::byte_charge charge;
    // The user whose one hand-over past its share this is.
    std::shared_ptr<detail::user_account> past_share;
    std::shared_ptr<std::atomic<std::size_t>> counted;
    std::function<void()> wake;
};

std::uint32_t server::impl::_link_user(const request_ptr& request)
{
    return request->sender_user().value_or(vyro::kit::effective_user_id());
}

void server::impl::_forward(const state_ptr& state, request_ptr routed)
{
    const auto taken = [&] {
        std::lock_guard<std::mutex> lock(m_pending_requests_mutex);
        return state->open && !m_stopping.load();
    };
    if (!state || !taken()) {
        routed->complete_with_error(vyro::protocol::Result_Code_UNREACHABLE, "");
        return;
    }
    // Made here, on the thread that routes it: the I/O thread's turn of the
    // link only hands it over. Routed on the I/O thread (a client's request
    // to a remote router), a long one is made on a codec worker in its
    // sender's turn, from a copy: the request can be completed (timed out)
    // meanwhile, which writes its message.
    auto codec = get_message_protocol(state->binary ? "protobuf" : "json");
    const std::size_t size = routed->message().ByteSizeLong();
    const bool long_one = detail::codec_service::on_workers(size);
    if (!on_io_thread() || !long_one) {
        // A short one's writing has a fixed room; one that asks for more
        // (an Any of many empty messages, in JSON) is made on a worker as a
        // long one is, when routed on the I/O thread.
        detail::fixed_room short_room(detail::inline_codec_room);
        std::string bytes;
        const auto written = codec->serialize_frame(routed->message(), bytes, long_one ? nullptr : &short_room);
        if (written != message_protocol::serialize_result::no_room) {
            _queue_forwarded(state, std::move(routed), codec, std::move(bytes));
            return;
        }
        if (!on_io_thread()) {
            refuse_unsent(routed, vyro::protocol::Result_Code_NOT_READY,
                          "the request's text takes more memory than a short request written in place may", size,
                          link_frame_limit(m_limits.max_message_bytes));
            return;
        }
    }
    // The copy is its sender's until the frame is made.
    struct copy {
        vyro::protocol::Message message;
        detail::byte_charge charge;
    };
    auto account = m_shares->account(_link_user(routed));
    auto held = std::make_shared<copy>(copy{routed->message(), detail::byte_charge::hold(account, size)});
    m_codecs->post(
        account, size,
        [this, state, routed, codec, held, account, size] {
            auto transient = detail::byte_charge::hold(account, detail::codec_service::encode_cost(*codec, size));
            if (!held->charge.held() || !transient.held()) {
                refuse_unsent(routed, vyro::protocol::Result_Code_NOT_READY, "the server holds all it may", size,
                              link_frame_limit(m_limits.max_message_bytes));
                return;
            }
            if (failing_link_frames().load() > 0 && failing_link_frames().fetch_sub(1) > 0)
                throw std::bad_alloc();
            detail::charged_room writing(transient);
            std::string bytes;
            const auto written = codec->serialize_frame(held->message, bytes, &writing);
            held->message = vyro::protocol::Message();
            held->charge.reset();
            transient.reset();
            if (written == message_protocol::serialize_result::no_room) {
                refuse_unsent(routed, vyro::protocol::Result_Code_NOT_READY, "the server holds all it may", size,
                              link_frame_limit(m_limits.max_message_bytes));
                return;
            }
            _queue_forwarded(state, routed, codec, std::move(bytes));
        },
        [this, state, routed, held, size](const char* what) {
            // What the copy held goes first; the answer leaves the payload
            // out (were memory short, carrying 30 MB back would fail the
            // same way). The request may be at the link already (a turn
            // could not be posted): completed, it is passed over there and
            // its slot comes back.
            held->message = vyro::protocol::Message();
            held->charge.reset();
            refuse_unsent(routed, vyro::protocol::Result_Code_FAULTED,
                          vyro::kit::format_string(frame_failure_text, size, what), size, 0);
            _wake_link(state);
        });
}

void server::impl::_queue_forwarded(const state_ptr& state, request_ptr routed,
                                    const std::shared_ptr<message_protocol>& codec, std::string bytes)
{
    const std::size_t limit = link_frame_limit(m_limits.max_message_bytes);
    if (bytes.empty() && codec->is_text()) {
        refuse_unsent(routed, vyro::protocol::Result_Code_NOT_READY,
                      "the request cannot be written in this client's form", routed->message().ByteSizeLong(), limit);
        return;
    }
    if (bytes.size() > limit) {
        VYRO_API_LOG_BOUNDED(::vyro::kit::log_warning,
                             "refusing %s \"%.256s\": its frame of %zu bytes passes the link's limit of %zu\n",
                             codec->verb_to_string(routed->message().verb()).c_str(), routed->message().path().c_str(),
                             bytes.size(), limit);
        refuse_unsent(routed, vyro::protocol::Result_Code_INVALID_ARG,
                      vyro::kit::format_string(link_limit_text, bytes.size(), limit), bytes.size(), limit);
        return;
    }
    // The link's turns and slots are per account (user_shares.hpp).
    const std::uint32_t user = m_shares->counted_as(_link_user(routed));
    // While it waits, the frame stands for its request, whose charge counts
    // its bytes (it is the request and the origin); charged again once it
    // is handed to the library. Charging the waiting frames too would take
    // their user's whole share while its own router's answers, which free
    // them, wait to be read.
    const std::size_t size = bytes.size();
    auto frame = std::make_shared<connection_state::link_frame>(
        codec->is_binary() ? websocketpp::frame::opcode::binary : websocketpp::frame::opcode::text, std::move(bytes));

    enum { unreachable, full, waiting } outcome = unreachable;
    {
        std::lock_guard<std::mutex> lock(m_pending_requests_mutex);
        if (state->open && !m_stopping.load()) {
            if (!state->link) {
                detail::link_limits limits;
                limits.slots = m_limits.max_pending_per_connection;
                limits.slots_per_user = m_limits.max_pending_per_user;
                limits.in_flight_per_user = in_flight_per_user;
                limits.in_flight_others = in_flight_others;
                limits.in_flight_others_bytes = in_flight_others_bytes;
                const std::uint32_t owner = state->account ? state->account->counted_as() : detail::unknown_owner;
                state->link =
                    std::make_unique<detail::link_queue<request_ptr, std::shared_ptr<connection_state::link_frame>>>(
                        owner, limits);
            }
            outcome = state->link->push(user, routed, size, std::move(frame)) ? waiting : full;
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
    try {
        m_mailbox->post(std::move(turn));
    } catch (...) {
        // Not posted: the next wake posts one, not finding one waiting.
        state->link_turn_posted = false;
        throw;
    }
}

std::atomic<int>& server::impl::failing_link_frames()
{
    static std::atomic<int> count{0};
    return count;
}

void server::impl::_left_link(const state_ptr& state, const request_ptr& request)
{
    if (!state->link)
        return;
    state->link->done(m_shares->counted_as(_link_user(request)), request);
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
    VYRO_API_IO_THREAD_ONLY();
    state->link_turn_posted = false;
    websocketpp::lib::error_code error;
    auto con = m_server.get_con_from_hdl(state->handle, error);
    // A connection that is closing has what waits completed by its close.
    if (error || !con || con->get_state() != websocketpp::session::state::open)
        return;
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
        std::shared_ptr<connection_state::link_frame> frame;
        request_ptr routed;
        std::uint32_t user = 0;
        {
            std::lock_guard<std::mutex> lock(m_pending_requests_mutex);
            if (!state->open || !state->link)
                return;
            auto next = state->link->next();
            if (!next)
                return;
            // Completed meanwhile (by the router, or by a stop): nothing to
            // send. Its frame goes once the lock is let go.
            if (next->item->has_been_completed()) {
                state->link->done(next->user, next->item);
                frame = std::move(next->load);
                continue;
            }
            state->pending[next->item->uid()].push_back(next->item);
            ++state->pending_count;
            routed = std::move(next->item);
            frame = std::move(next->load);
            user = next->user;
        }
        // Held for its user's waiting requests, it is read again now that it
        // owes an answer (server_admission.cpp).
        if (state->gate.holds(detail::read_gate::reason::share))
            m_shares->waker().wake();
        // The frame is made and in memory already, its request charged: the
        // hand-over passes the sender's share if need be (decoding its other
        // requests may hold the share for a while), one request of the user
        // at a time, never the total.
        const auto account = m_shares->account(user);
        frame->charge = detail::byte_charge::owe(account, frame->size);
        if (!frame->charge.held() && account->take_hand_over()) {
            frame->charge = detail::byte_charge::hold(account, frame->size);
            if (frame->charge.held())
                frame->past_share = account;
            else
                account->release_hand_over();
        }
        if (!frame->charge.held()) {
            frame.reset();
            if (_unsend(state, routed))
                routed->complete_with_error(vyro::protocol::Result_Code_NOT_READY,
                                            "the server holds all it may for this request's user");
            continue;
        }
        *state->forwarded_unwritten += frame->size;
        frame->counted = state->forwarded_unwritten;
        frame->wake = wake;
        auto& prepared = frame->frame;
        error = con->send(detail::message_held_by(std::move(frame), prepared));
        if (!error)
            continue;
        // Not sent: it leaves the link at once (unless a client that guessed
        // its msg_id answered it meanwhile).
        if (_unsend(state, routed))
            routed->complete_with_error(vyro::protocol::Result_Code_UNREACHABLE, "");
        return;
    }
}

}  // namespace vyro::api
