#include "codec_service.hpp"

#include <exception>
#include <utility>

#include "peer_owner.hpp"
#include "vyro/api/message_protocol.hpp"

namespace vyro::api::detail {

namespace {

// Frames up to this size are decoded and encoded where they are: at the
// slowest form measured (JSON of bytes fields, some 3.5 MB a second) a
// slice of about a millisecond of the I/O thread.
constexpr std::size_t inline_codec_bytes = 4 * 1024;
// Jobs past this size are long ones (their slots: codec_turns.hpp).
constexpr std::size_t long_codec_bytes = 256 * 1024;

void run_work(const std::shared_ptr<room_job>& job, byte_charge transient)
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

// The line's view of the accounts: a try holds the job's room and keeps it
// for the job.
struct codec_service::room_view {
    byte_charge held;
    bool try_now(const job_ptr& job)
    {
        held = byte_charge::hold(job->account, job->need);
        return held.held();
    }
    static bool can_come(const job_ptr& job) { return job->account->total_room_can_come(job->need); }
    static void entered(const job_ptr& job)
    {
        job->account->stall(job->holds, true);
        job->account->waker().add_waiter();
    }
    static void left(const job_ptr& job)
    {
        job->account->stall(job->holds, false);
        job->account->waker().remove_waiter();
    }
};

codec_service::codec_service(std::size_t threads) : m_workers(threads) {}

codec_service::~codec_service() { stop(); }

void codec_service::stop() { m_workers.stop(); }

bool codec_service::on_workers(std::size_t bytes) { return bytes > inline_codec_bytes; }

bool codec_service::long_job(std::size_t bytes) { return bytes > long_codec_bytes; }

// What a decode is given before it runs, beyond its input. A JSON decode
// asks for more as it grows (codec_room.hpp); this start is what a text of
// one long string asks for at most, some 4.5 times its frame (the reader's
// buffer of the string, up to 2.5 times it while that buffer grows, the
// message's copy and its payload's binary form), so that such a decode never
// stops part-way to wait for room, and root's room (server_impl.cpp) holds
// its largest. Texts of many small values ask for far more as they grow. A
// protobuf decode holds its message and its payload unpacked and packed
// again: twice the frame.
std::size_t codec_service::decode_cost(message_protocol& codec, std::size_t bytes)
{
    return (codec.is_text() ? 5 : 2) * bytes;
}

std::size_t codec_service::encode_cost(message_protocol& codec, std::size_t bytes)
{
    return (codec.is_text() ? 5 : 1) * bytes;
}

void codec_service::post(const std::shared_ptr<user_account>& account, std::size_t bytes, std::function<void()> job,
                         codec_workers::failure failed)
{
    const std::uint32_t user = account ? account->counted_as() : unknown_owner;
    m_workers.post(user, account && account->reserved(), long_job(bytes), std::move(job), std::move(failed));
}

void codec_service::post_room_job(const job_ptr& job) noexcept
{
    try {
        post(
            job->account, job->bytes, [this, job] { _run(job); }, [job](const char* what) { job->failed(what); });
    } catch (const std::exception& e) {
        job->failed(e.what());
    } catch (...) {
        job->failed("an exception of unknown type");
    }
}

void codec_service::_run(const job_ptr& job)
{
    if (!job->account) {
        run_work(job, byte_charge());
        return;
    }
    const std::uint32_t user = job->account->counted_as();
    room_view room;
    line_t::step step;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        step = m_line.arrive(user, job, room);
    }
    _follow(user, std::move(step), std::move(room.held));
}

void codec_service::wait_again(const job_ptr& job)
{
    const std::uint32_t user = job->account->counted_as();
    room_view room;
    line_t::step step;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        step = m_line.wait_again(user, job, room);
    }
    _follow(user, std::move(step), std::move(room.held));
}

void codec_service::_post_turn(std::uint32_t user, const job_ptr& front) noexcept
{
    // A turn that cannot be posted (an allocation) is a turn that failed
    // before it ran: its front job fails, and the next one's turn is
    // posted in its place. Each job of the line thus runs, is refused or
    // fails; none waits for a turn that never comes.
    std::optional<job_ptr> turn = front;
    while (turn) {
        const char* what = nullptr;
        try {
            post((*turn)->account, (*turn)->bytes, [this, user] { _take_turn(user); },
                 [this, user](const char* failure) { _fail_turn(user, failure); });
            return;
        } catch (const std::exception& e) {
            what = e.what();
        } catch (...) {
            what = "an exception of unknown type";
        }
        turn = _fail_turn_step(user, what);
    }
}

void codec_service::_take_turn(std::uint32_t user)
{
    room_view room;
    line_t::step step;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        step = m_line.turn(user, room);
    }
    _follow(user, std::move(step), std::move(room.held));
}

void codec_service::_fail_turn(std::uint32_t user, const char* what) noexcept
{
    if (auto next = _fail_turn_step(user, what))
        _post_turn(user, *next);
}

std::optional<codec_service::job_ptr> codec_service::_fail_turn_step(std::uint32_t user, const char* what) noexcept
{
    room_view room;
    line_t::step step;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        step = m_line.fail_turn(user, room);
    }
    if (step.job)
        (*step.job)->failed(what);
    return std::move(step.turn);
}

void codec_service::_follow(std::uint32_t user, line_t::step step, byte_charge held)
{
    // The next job's turn first: room may be there for it too.
    if (step.turn)
        _post_turn(user, *step.turn);
    switch (step.what) {
    case line_t::step::verdict::run:
        run_work(*step.job, std::move(held));
        break;
    case line_t::step::verdict::refuse:
        (*step.job)->refused();
        break;
    case line_t::step::verdict::none:
        break;
    }
}

bool codec_service::wake_room_jobs() noexcept
{
    bool waiting = false;
    std::vector<std::pair<std::uint32_t, job_ptr>> turns;
    try {
        std::lock_guard<std::mutex> lock(m_mutex);
        turns = m_line.wake(waiting);
    } catch (...) {
        // No turn was given: the caller looks again while jobs may wait.
        return true;
    }
    for (const auto& turn : turns)
        _post_turn(turn.first, turn.second);
    return waiting;
}

}  // namespace vyro::api::detail
