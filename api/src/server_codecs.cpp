// Decoding and encoding off the I/O thread: a client's long frame is
// decoded, and a long frame for a client encoded (whatever thread made the
// message: the I/O thread, or a router thread completing a request), by the
// codec service (codec_service.hpp) in its user's turn, with what the work
// holds besides its input charged to that user; the I/O thread acts on what
// comes back. A client's short frames are decoded inline only while the
// window's inline decodes stay within their share of the I/O thread's time,
// and its user's within their slice (inline_decode_clock.hpp).
#include "server_impl.hpp"

#include <algorithm>
#include <cstdio>
#include <new>
#include <optional>

#include "codec_room.hpp"
#include "io_thread.hpp"
#include "vyro/kit/logger.hpp"
#include "vyro/util/json_limits.hpp"

namespace vyro::api {

// What a job of either kind works for: a connection, in its codec, and
// whether what it makes is owed to its user, with what its request paid.
namespace detail {
struct codec_job_base {
    using connection_ptr = server::impl::server_t::connection_ptr;
    codec_job_base(connection_ptr connection, server::impl::state_ptr of, std::shared_ptr<message_protocol> form,
                   bool is_owed, detail::byte_charge with)
        : con(std::move(connection)), state(std::move(of)), codec(std::move(form)), owed(is_owed), paid(std::move(with))
    {
    }
    connection_ptr con;
    server::impl::state_ptr state;
    std::shared_ptr<message_protocol> codec;
    bool owed = false;
    detail::byte_charge paid;
};

// What a job's work threw, kept without allocating: memory may be what ran
// out, and the job's failure must still reach its connection.
class failure_text {
public:
    void set(const char* what) noexcept { std::snprintf(m_text, sizeof m_text, "%s", what ? what : "unknown"); }
    bool empty() const noexcept { return m_text[0] == '\0'; }
    const char* c_str() const noexcept { return m_text; }

private:
    char m_text[160] = {};
};
}  // namespace detail

struct server::impl::decode_job : detail::codec_job_base {
    using codec_job_base::codec_job_base;
    server_t::message_ptr frame;
    decoded_frame decoded;
    bool total_spent = false;
    // What the decoding threw (its connection is closed for it).
    detail::failure_text failure;
};

struct server::impl::encode_job : detail::codec_job_base {
    using codec_job_base::codec_job_base;
    std::shared_ptr<const vyro::protocol::Message> message;
    // Once made, while it waits for the rest of its charge: its text, and
    // what it holds of the room (with what its request paid).
    bool made = false;
    std::string bytes;
    detail::byte_charge working;
    std::shared_ptr<detail::frame_message> frame;
    // Why the connection is closed instead: the server's total is spent
    // for an answer of this size; or what failed making the frame (an
    // allocation).
    std::optional<std::size_t> past_total;
    detail::failure_text failure;
};

detail::inline_decode_clock::rules& server::impl::inline_decode_rules()
{
    static detail::inline_decode_clock::rules rules;
    return rules;
}

bool server::impl::_decodes_on_workers(message_protocol& codec, const std::string& bytes, const state_ptr& state)
{
    VYRO_API_IO_THREAD_ONLY();
    if (detail::codec_service::on_workers(bytes.size()))
        return true;
    // Texts nested deeper, or with more arrays and objects, than any
    // message of ours go there without a try: one pass over the bytes (a
    // microsecond or two) spares the I/O thread their first decode.
    constexpr std::size_t deepest_inline = 6;
    constexpr std::size_t containers_inline = 64;
    if (codec.is_text() &&
        vyro::util::json_limits::shape_overflow(bytes, deepest_inline, containers_inline) != std::string_view::npos)
        return true;
    // The rest by what the user's inline decodes took (measured in
    // _dispatch): a shape within those bounds still cost 220 to 547 us.
    const std::uint32_t user = state->account ? state->account->counted_as() : detail::unknown_owner;
    return !m_decode_clock.may_decode_inline(user, std::chrono::steady_clock::now());
}

std::atomic<int>& server::impl::failing_hand_backs()
{
    static std::atomic<int> count{0};
    return count;
}

template <typename job_t>
void server::impl::_hand_back(const std::shared_ptr<job_t>& job,
                              void (impl::*then)(const std::shared_ptr<job_t>&)) noexcept
{
    try {
        if (failing_hand_backs().load() > 0 && failing_hand_backs().fetch_sub(1) > 0)
            throw std::bad_alloc();
        m_mailbox->post([this, job, then] { (this->*then)(job); });
    } catch (...) {
        // Its connection waits for what the job made (its message's action,
        // or its answer), which cannot reach the I/O thread now: closed
        // there instead, listed without allocating.
        _answer_lost(job->state);
    }
}

void server::impl::_decode_on_workers(const server_t::connection_ptr& con, const state_ptr& state,
                                      std::shared_ptr<message_protocol> codec, server_t::message_ptr frame, bool owed,
                                      detail::byte_charge paid)
{
    state->heard(std::chrono::steady_clock::now());
    state->pinged = false;
    ++m_worker_decodes;
    // Its next messages wait for it: the connection is not read meanwhile,
    // and the time is the server's, not the client's (a wait for room
    // included).
    state->decoding = true;
    state->gate.hold(detail::read_gate::reason::codec);
    auto job = std::make_shared<decode_job>(con, state, std::move(codec), owed, std::move(paid));
    job->frame = std::move(frame);
    const std::size_t size = job->frame->get_payload().size();
    auto room = std::make_shared<detail::room_job>();
    room->account = con->m_account;
    room->bytes = size;
    room->need = detail::codec_service::decode_cost(*job->codec, size);
    room->holds = job->paid.bytes();
    std::weak_ptr<detail::room_job> weak_room = room;
    room->work = [this, job, weak_room](detail::byte_charge transient) {
        // The line holds the job while it runs.
        const auto running = weak_room.lock();
        detail::charged_room decode_room(transient);
        job->decoded = _decode(*job->codec, job->frame->get_payload(), &decode_room);
        if (job->decoded.parsed == message_protocol::parse_result::no_room && running) {
            // Past what the total gives now: the decode waits in its user's
            // line for more than it asked, then runs anew (or is refused
            // when that room can never come).
            job->decoded = decoded_frame();
            detail::give_back_after(decode_room.asked());
            transient.reset();
            running->need = detail::room_to_wait_for(running->account, decode_room.asked());
            m_codecs->wait_again(running);
            return;
        }
        // The message may hold more than its frame did (numbers written
        // wider than their text): what it holds beyond stays charged with
        // it.
        const std::size_t held = job->decoded.message.SpaceUsedLong();
        if (held > job->paid.bytes()) {
            transient.shrink_to(held - job->paid.bytes());
            job->paid.merge(std::move(transient));
        }
        job->frame.reset();
        detail::give_back_after(decode_room.asked());
        transient.reset();
        _hand_back(job, &impl::_decoded);
    };
    room->refused = [this, job] {
        job->frame.reset();
        job->total_spent = true;
        _hand_back(job, &impl::_decoded);
    };
    room->failed = [this, job](const char* what) {
        // What it held goes now; the I/O thread closes its connection and
        // lets the gate go.
        job->frame.reset();
        job->decoded = decoded_frame();
        job->failure.set(what);
        _hand_back(job, &impl::_decoded);
    };
    m_codecs->post_room_job(room);
}

void server::impl::_decoded(const std::shared_ptr<decode_job>& job)
{
    const auto& con = job->con;
    const auto& state = job->state;
    state->decoding = false;
    if (con->get_state() != websocketpp::session::state::open)
        return;
    if (job->total_spent) {
        state->gate.hold(detail::read_gate::reason::refused);
        _close_past_total(con, "decoding a message it sent");
        return;
    }
    if (!job->failure.empty()) {
        state->gate.hold(detail::read_gate::reason::refused);
        state->gate.release(detail::read_gate::reason::codec);
        _close_after_failure(con->get_handle(), "decoding", job->failure.c_str());
        return;
    }
    try {
        const detail::prepaid_scope arrived(std::move(job->paid));
        _act(con->get_handle(), state, job->codec, job->decoded);
        if (con->m_account)
            m_holds->hold_for_room(state, job->owed);
    } catch (const std::exception& e) {
        _close_after_failure(con->get_handle(), "message", e.what());
    } catch (...) {
        _close_after_failure(con->get_handle(), "message", "an exception of unknown type");
    }
    job->decoded = decoded_frame();
    // What was read meanwhile takes its turn; then the connection is read
    // on.
    if (!state->inbox.empty())
        _queue_turn(con, state);
    state->gate.release(detail::read_gate::reason::codec);
}

void server::impl::_encode_on_workers(const server_t::connection_ptr& con, const state_ptr& state,
                                      std::shared_ptr<message_protocol> codec,
                                      std::shared_ptr<const vyro::protocol::Message> message, bool owed,
                                      detail::byte_charge paid)
{
    ++state->encoding;
    // What the caller's request paid for its answer goes with it.
    auto job = std::make_shared<encode_job>(con, state, std::move(codec), owed, std::move(paid));
    job->message = std::move(message);
    const std::size_t size = job->message->ByteSizeLong();
    // Posted whatever happened: the connection's next frames wait for this
    // one.
    auto finish = [this, job] {
        if (!job->failure.empty())
            job->frame.reset();
        job->message.reset();
        job->paid.reset();
        job->working.reset();
        job->bytes = std::string();
        _hand_back(job, &impl::_encoded);
    };
    auto room = std::make_shared<detail::room_job>();
    room->account = con->m_account;
    room->bytes = size;
    // Its frame's charge too: what the work holds becomes it (_charge_owed),
    // so that a frame made needs no room the work did not hold.
    room->need = detail::codec_service::encode_cost(*job->codec, size) + detail::frame_overhead;
    room->holds = job->paid.bytes();
    std::weak_ptr<detail::room_job> weak_room = room;
    room->work = [this, job, weak_room, finish](detail::byte_charge transient) {
        // The line holds the job while it runs.
        const auto running = weak_room.lock();
        if (!running || _encode(*job, *running, std::move(transient)))
            finish();
        else
            m_codecs->wait_again(running);
    };
    room->refused = [job, size, finish] {
        job->past_total = size;
        finish();
    };
    room->failed = [job, finish](const char* what) {
        job->failure.set(what);
        finish();
    };
    m_codecs->post_room_job(room);
}

bool server::impl::_encode(encode_job& job, detail::room_job& room, detail::byte_charge transient)
{
    if (!job.made) {
        detail::charged_room writing(transient);
        const auto written = job.codec->serialize_frame(*job.message, job.bytes, &writing);
        detail::give_back_after(writing.asked());
        if (written == message_protocol::serialize_result::no_room) {
            // Past what the total gives now: it waits in its user's line
            // for more than it asked, then is written anew.
            transient.reset();
            room.need = detail::room_to_wait_for(room.account, writing.asked());
            room.holds = job.paid.bytes();
            return false;
        }
        job.made = true;
        // Refused by the codec, which logged it.
        if (written == message_protocol::serialize_result::refused)
            return true;
    }
    if (!job.owed) {
        transient.reset();
        job.frame = detail::charged_message(job.codec->is_binary() ? websocketpp::frame::opcode::binary
                                                                   : websocketpp::frame::opcode::text,
                                            std::move(job.bytes), detail::byte_charge());
        return true;
    }
    const std::size_t written = job.bytes.size();
    job.working.merge(std::move(transient));
    auto charge = _charge_owed(job.con, job.codec, *job.message, job.bytes, std::move(job.paid), job.working, true);
    if (!charge) {
        // A text larger than the work held (a JSON text of escapes): it
        // waits, first in its user's line, for the rest, holding the rest.
        const std::size_t cost = written + detail::frame_overhead;
        room.need = cost - std::min(cost, job.working.bytes());
        room.holds = job.working.bytes();
        return false;
    }
    if (!charge->held()) {
        job.past_total = written;
        return true;
    }
    job.frame = detail::charged_message(job.codec->is_binary() ? websocketpp::frame::opcode::binary
                                                               : websocketpp::frame::opcode::text,
                                        std::move(job.bytes), std::move(*charge));
    return true;
}

void server::impl::_encoded(const std::shared_ptr<encode_job>& job)
{
    VYRO_API_IO_THREAD_ONLY();
    --job->state->encoding;
    // A connection that closed meanwhile is owed nothing more.
    if (job->con->get_state() != websocketpp::session::state::open)
        return;
    try {
        if (!job->failure.empty())
            _close_after_failure(job->con->get_handle(), "encoding", job->failure.c_str());
        else if (job->past_total)
            _close_past_total(job->con, "an answer of " + std::to_string(*job->past_total) + " bytes");
        else if (job->frame)
            _send_on_io_thread(job->con, job->frame);
    } catch (const std::exception& e) {
        // Owed an answer it will not get: closed, never left waiting.
        _close_after_failure(job->con->get_handle(), "sending", e.what());
    }
    job->frame.reset();
}

}  // namespace vyro::api
