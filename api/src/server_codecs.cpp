// Decoding and encoding off the I/O thread: a client's long frame is
// decoded, and a long frame for a client encoded (whatever thread made the
// message: the I/O thread, or a router thread completing a request), on the
// codec workers (codec_workers.hpp) in its user's turn, and the I/O thread
// acts on what comes back. Short ones stay where they are: a few microseconds' work is
// cheaper than the two thread switches a worker costs. A client's short
// frames are decoded inline only while its user's inline decodes stay
// within their slice of the I/O thread's time (inline_decode_clock.hpp).
//
// What a decode or an encode holds besides its input while it runs (the
// text's copy, the JSON document, the message, the text it makes) is
// charged to the message's user for that time, past its share if need be:
// a user's jobs run one at a time, so one such charge at most per user. So
// the bytes the server counts and the memory it takes agree.
#include "server_impl.hpp"

#include "vyro/kit/logger.hpp"
#include "vyro/util/json_limits.hpp"

namespace vyro::api {

namespace {

// Frames up to this size are decoded and encoded where they are: at the
// slowest form measured (JSON of bytes fields, some 3.5 MB a second) a
// slice of about a millisecond of the I/O thread.
constexpr std::size_t inline_codec_bytes = 4 * 1024;
// Jobs past this size are long ones: they may take all workers but one.
constexpr std::size_t long_codec_bytes = 256 * 1024;

}  // namespace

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
}  // namespace detail

struct server::impl::decode_job : detail::codec_job_base {
    using codec_job_base::codec_job_base;
    server_t::message_ptr frame;
    decoded_frame decoded;
    bool total_spent = false;
    // What the decoding threw (its connection is closed for it).
    std::string failure;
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
    // Why the connection is closed instead (the server's total is spent);
    // or what failed making the frame (an allocation).
    std::string past_total;
    std::string failure;
};

bool server::impl::_on_workers(std::size_t bytes) { return bytes > inline_codec_bytes; }

detail::inline_decode_clock::rules& server::impl::inline_decode_rules()
{
    static detail::inline_decode_clock::rules rules;
    return rules;
}

bool server::impl::_decodes_on_workers(message_protocol& codec, const std::string& bytes, const state_ptr& state)
{
    if (_on_workers(bytes.size()))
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
    const std::uint32_t user = state->account ? state->account->uid() : detail::unknown_owner;
    return !m_decode_clock.may_decode_inline(user, std::chrono::steady_clock::now());
}

bool server::impl::_long_job(std::size_t bytes) { return bytes > long_codec_bytes; }

// Measured peaks beyond the input, rounded up (a plain build, frames of 4
// and 30 MB of one string field): JSON decoding 3.1 to 4.9 times the frame
// (its document, the payload's text, the binary form protobuf's converter
// makes, the message), encoding 4 to 5 times (the binary form, the text as it
// grows); protobuf decoding twice (the message, its payload unpacked and
// packed again), encoding once (the frame).
std::size_t server::impl::decode_cost(message_protocol& codec, std::size_t bytes)
{
    return (codec.is_text() ? 5 : 2) * bytes;
}

std::size_t server::impl::encode_cost(message_protocol& codec, std::size_t bytes)
{
    return (codec.is_text() ? 5 : 1) * bytes;
}

void server::impl::_post_codec_job(const std::shared_ptr<detail::user_account>& account, std::size_t bytes,
                                   std::function<void()> job, detail::codec_workers::failure failed)
{
    const std::uint32_t user = account ? account->uid() : detail::unknown_owner;
    m_codecs->post(user, account && account->reserved(), _long_job(bytes), std::move(job), std::move(failed));
}

// --- room at the server's total ------------------------------------------------

namespace {

template <typename Job>
void run_work(const Job& job, detail::byte_charge transient)
{
    try {
        job->work(std::move(transient));
    } catch (const std::exception& e) {
        job->failed(e.what());
    } catch (...) {
        job->failed("an exception of unknown type");
    }
}

}  // namespace

void server::impl::_post_room_job(const std::shared_ptr<room_job>& job)
{
    _post_codec_job(
        job->account, job->bytes, [this, job] { _run_room_job(job); }, [job](const char* what) { job->failed(what); });
}

void server::impl::_run_room_job(const std::shared_ptr<room_job>& job)
{
    const auto& account = job->account;
    if (!account) {
        run_work(job, detail::byte_charge());
        return;
    }
    const std::uint32_t user = account->uid();
    {
        // Behind its user's jobs that wait: they go first, in order (a
        // connection's answers keep theirs), and one at a time.
        std::lock_guard<std::mutex> lock(m_room_jobs_mutex);
        if (auto found = m_room_jobs.find(user); found != m_room_jobs.end()) {
            _queue_for_room(found->second, job);
            return;
        }
    }
    auto transient = detail::byte_charge::hold(account, job->need);
    if (transient.held()) {
        run_work(job, std::move(transient));
        return;
    }
    // Counted as waiting first, then tried once more, here: room given back
    // before the count was made is seen by that try.
    {
        std::lock_guard<std::mutex> lock(m_room_jobs_mutex);
        auto& queue = m_room_jobs[user];
        queue.posted = true;
        _queue_for_room(queue, job);
    }
    _drain_room_jobs(user);
}

void server::impl::_queue_for_room(room_queue& queue, const std::shared_ptr<room_job>& job, bool first)
{
    if (first)
        queue.jobs.push_front(job);
    else
        queue.jobs.push_back(job);
    job->account->stall(job->holds, true);
    job->account->waker().add_waiter();
}

void server::impl::_wait_again(const std::shared_ptr<room_job>& job)
{
    const std::uint32_t user = job->account->uid();
    {
        std::lock_guard<std::mutex> lock(m_room_jobs_mutex);
        auto& queue = m_room_jobs[user];
        queue.posted = true;
        _queue_for_room(queue, job, true);
    }
    _drain_room_jobs(user);
}

void server::impl::_post_drain(std::uint32_t user, const std::shared_ptr<room_job>& front)
{
    _post_codec_job(
        front->account, front->bytes, [this, user] { _drain_room_jobs(user); },
        [this, user](const char* what) {
            // Its turn failed before it ran (an allocation): the job it was
            // to run fails, and the user's next one gets a turn.
            if (auto job = _take_room_front(user, true))
                job->failed(what);
        });
}

std::shared_ptr<server::impl::room_job> server::impl::_take_room_front(std::uint32_t user, bool post_next)
{
    std::shared_ptr<room_job> job;
    std::shared_ptr<room_job> next;
    {
        std::lock_guard<std::mutex> lock(m_room_jobs_mutex);
        auto found = m_room_jobs.find(user);
        if (found == m_room_jobs.end() || found->second.jobs.empty())
            return nullptr;
        auto& queue = found->second;
        job = std::move(queue.jobs.front());
        queue.jobs.pop_front();
        if (queue.jobs.empty())
            m_room_jobs.erase(found);
        else if (post_next)
            next = queue.jobs.front();
    }
    job->account->stall(job->holds, false);
    job->account->waker().remove_waiter();
    // The next one in the user's next turn: room may be there for it too.
    if (next)
        _post_drain(user, next);
    return job;
}

void server::impl::_drain_room_jobs(std::uint32_t user)
{
    std::shared_ptr<room_job> job;
    {
        std::lock_guard<std::mutex> lock(m_room_jobs_mutex);
        auto found = m_room_jobs.find(user);
        if (found == m_room_jobs.end())
            return;
        if (found->second.jobs.empty()) {
            m_room_jobs.erase(found);
            return;
        }
        found->second.again = false;
        job = found->second.jobs.front();
    }
    auto transient = detail::byte_charge::hold(job->account, job->need);
    if (!transient.held()) {
        // Waiting ends only if room can come: never for work larger than
        // the whole total, nor when all the server holds stays until room
        // comes (this user's waiting jobs, and every other's, counted so).
        if (job->account->could_hold(job->need) && job->account->total_refills()) {
            bool again = false;
            {
                std::lock_guard<std::mutex> lock(m_room_jobs_mutex);
                if (auto found = m_room_jobs.find(user); found != m_room_jobs.end()) {
                    // Room came back while it tried: once more, in its next
                    // turn.
                    again = found->second.again;
                    found->second.posted = again;
                    found->second.again = false;
                }
            }
            if (again)
                _post_drain(user, job);
            return;
        }
    }
    // It leaves the line, and the user's next job is tried in its next turn.
    if (_take_room_front(user, true) != job)
        return;
    if (transient.held())
        run_work(job, std::move(transient));
    else
        job->refused();
}

bool server::impl::_wake_room_jobs()
{
    std::vector<std::pair<std::uint32_t, std::shared_ptr<room_job>>> drains;
    bool waiting = false;
    {
        std::lock_guard<std::mutex> lock(m_room_jobs_mutex);
        for (auto& entry : m_room_jobs) {
            auto& queue = entry.second;
            if (queue.jobs.empty())
                continue;
            waiting = true;
            if (queue.posted)
                queue.again = true;
            else {
                queue.posted = true;
                drains.emplace_back(entry.first, queue.jobs.front());
            }
        }
    }
    for (const auto& drain : drains)
        _post_drain(drain.first, drain.second);
    return waiting;
}

void server::impl::_decode_on_workers(const server_t::connection_ptr& con, const state_ptr& state,
                                      std::shared_ptr<message_protocol> codec, server_t::message_ptr frame, bool owed,
                                      detail::byte_charge paid)
{
    state->last_heard = std::chrono::steady_clock::now();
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
    auto room = std::make_shared<room_job>();
    room->account = con->m_account;
    room->bytes = size;
    room->need = decode_cost(*job->codec, size);
    room->holds = job->paid.bytes();
    room->work = [this, job](detail::byte_charge transient) {
        job->decoded = _decode(*job->codec, job->frame->get_payload());
        transient.reset();
        job->frame.reset();
        m_mailbox->post([this, job] { _decoded(job); });
    };
    room->refused = [this, job] {
        job->frame.reset();
        job->total_spent = true;
        m_mailbox->post([this, job] { _decoded(job); });
    };
    room->failed = [this, job](const char* what) {
        // What it held goes now; the I/O thread closes its connection and
        // lets the gate go.
        job->frame.reset();
        job->decoded = decoded_frame();
        job->failure = what;
        m_mailbox->post([this, job] { _decoded(job); });
    };
    _post_room_job(room);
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
        m_mailbox->post([this, job] { _encoded(job); });
    };
    auto room = std::make_shared<room_job>();
    room->account = con->m_account;
    room->bytes = size;
    // Its frame's charge too: what the work holds becomes it (_charge_owed),
    // so that a frame made needs no room the work did not hold.
    room->need = encode_cost(*job->codec, size) + detail::frame_overhead;
    room->holds = job->paid.bytes();
    std::weak_ptr<room_job> weak_room = room;
    room->work = [this, job, weak_room, finish](detail::byte_charge transient) {
        // The line holds the job while it runs.
        const auto running = weak_room.lock();
        if (!running || _encode(*job, *running, std::move(transient)))
            finish();
        else
            _wait_again(running);
    };
    room->refused = [job, size, finish] {
        job->past_total = "an answer of " + std::to_string(size) + " bytes";
        finish();
    };
    room->failed = [job, finish](const char* what) {
        job->failure = what;
        finish();
    };
    _post_room_job(room);
}

bool server::impl::_encode(encode_job& job, room_job& room, detail::byte_charge transient)
{
    if (!job.made) {
        job.bytes = job.codec->serialize(*job.message);
        job.made = true;
        // An empty text is a refusal of the JSON codec, which logged it.
        if (job.bytes.empty() && job.codec->is_text())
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
        job.past_total = "an answer of " + std::to_string(written) + " bytes";
        return true;
    }
    job.frame = detail::charged_message(job.codec->is_binary() ? websocketpp::frame::opcode::binary
                                                               : websocketpp::frame::opcode::text,
                                        std::move(job.bytes), std::move(*charge));
    return true;
}

void server::impl::_encoded(const std::shared_ptr<encode_job>& job)
{
    --job->state->encoding;
    // A connection that closed meanwhile is owed nothing more.
    if (job->con->get_state() != websocketpp::session::state::open)
        return;
    try {
        if (!job->failure.empty())
            _close_after_failure(job->con->get_handle(), "encoding", job->failure.c_str());
        else if (!job->past_total.empty())
            _close_past_total(job->con, job->past_total);
        else if (job->frame)
            _send_on_io_thread(job->con, job->frame);
    } catch (const std::exception& e) {
        VYRO_API_LOG_BOUNDED(::vyro::kit::log_error, "sending an answer failed: %s\n", e.what());
    }
    job->frame.reset();
}

}  // namespace vyro::api
