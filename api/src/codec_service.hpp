#pragma once
// Any thread. The server's codec workers and their line for room: decoding
// and encoding run here, off the I/O thread, in their user's turns
// (codec_workers.hpp), and a job whose work finds the server's total spent
// waits for room in its user's line (room_line.hpp) instead of blocking a
// worker.
//
// Short frames (on_workers false) stay where they are: a few microseconds'
// work is cheaper than the two thread switches a worker costs. Long jobs
// (long_job) run in the long slots of codec_turns.hpp, the one rule of how
// many run at once.
//
// Room: a room job's work runs with `need` bytes charged to its user for
// that time (past its share if need be); a user's jobs run one at a time,
// so one such charge at most per user, and the bytes the server counts and
// the memory it takes agree. A job that finds the total spent while room
// can still come back (its user within its share or not) is handed back by
// the worker, which never blocks, to its user's line, its charges kept,
// and runs in its user's turn once room returns (wake_room_jobs, which the
// server calls whenever room comes back). It is refused only when no room
// can come (user_account::total_room_can_come; the waiting jobs' holdings
// count as staying).
//
// Threads: post(), post_room_job() and wake_room_jobs() from any thread;
// wait_again() from a room job's work. Jobs run on the workers; a room
// job's continuations (work, refused, failed) run there too, exactly one
// of them per job. The line's mutex is a leaf: under it only the accounts'
// atomics are touched. stop() joins the workers after the jobs under way;
// jobs that wait in a line then are dropped with the service.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "codec_workers.hpp"
#include "room_line.hpp"
#include "user_shares.hpp"

namespace vyro::api {
class message_protocol;
}

namespace vyro::api::detail {

// A decode, an encode or a broadcast's frame, with what it needs charged
// while it runs.
struct room_job {
    std::shared_ptr<user_account> account;
    // Its input (a long job or a short one), what its work holds besides
    // (charged while it runs), and what it holds while it waits (its
    // message's charge: held until it runs, so counted as staying then).
    std::size_t bytes = 0;
    std::size_t need = 0;
    std::size_t holds = 0;
    // With `need` charged: the work, which hands what it made on (or waits
    // again, codec_service::wait_again); or, when no room can come for it,
    // its refusal; or, when its work threw, its failure. Exactly one runs.
    // `refused` and `failed` must not throw: they run on paths where memory
    // just ran out and nothing is left to hand a throw to.
    std::function<void(byte_charge)> work;
    std::function<void()> refused;
    std::function<void(const char*)> failed;
};

class codec_service {
public:
    // `threads` workers (codec_workers.hpp).
    explicit codec_service(std::size_t threads);
    ~codec_service();
    codec_service(const codec_service&) = delete;
    codec_service& operator=(const codec_service&) = delete;

    // A job of `bytes` input for `account`'s user (null: no user's), in
    // that user's turn; `failed` runs on the worker, with the exception's
    // text, when the job throws.
    void post(const std::shared_ptr<user_account>& account, std::size_t bytes, std::function<void()> job,
              codec_workers::failure failed = nullptr);
    // A job with room charged for its work: run in its user's turn once
    // the room is there, behind its user's jobs that wait for room.
    // Never throws: a job that cannot be posted fails (its `failed`).
    void post_room_job(const std::shared_ptr<room_job>& job) noexcept;
    // From a room job's work (in its user's turn): the job needs more room,
    // as its `need` now says, holding `holds`; it waits first in its user's
    // line and runs its work again once there is room.
    void wait_again(const std::shared_ptr<room_job>& job);
    // Room came back: a turn for each user whose jobs wait; whether any
    // wait (true also when memory ran out before the turns were given).
    bool wake_room_jobs() noexcept;
    // Joins the workers (after the server's I/O thread has ended).
    void stop();

    // Whether a job of `bytes` goes to the workers, and as a long one.
    static bool on_workers(std::size_t bytes);
    static bool long_job(std::size_t bytes);
    // What decoding a frame of `bytes` holds besides the frame while it
    // runs, charged to its user for that time; the same for encoding a
    // frame of `bytes` for a client.
    static std::size_t decode_cost(message_protocol& codec, std::size_t bytes);
    static std::size_t encode_cost(message_protocol& codec, std::size_t bytes);

private:
    using job_ptr = std::shared_ptr<room_job>;
    struct room_view;
    using line_t = room_line<job_ptr>;

    // Worker, in the job's user's turn.
    void _run(const job_ptr& job);
    // A turn of the user's line, posted in its front job's name; the turn
    // runs, or fails (_fail_turn) when it could not start.
    void _post_turn(std::uint32_t user, const job_ptr& front) noexcept;
    void _take_turn(std::uint32_t user);
    void _fail_turn(std::uint32_t user, const char* what) noexcept;
    // The line's front job fails; the next job whose turn is then due.
    std::optional<job_ptr> _fail_turn_step(std::uint32_t user, const char* what) noexcept;
    // What a step of the line says, with the room its try held.
    void _follow(std::uint32_t user, line_t::step step, byte_charge held);

    std::mutex m_mutex;
    line_t m_line;
    // Last: joined before the line goes.
    codec_workers m_workers;
};

}  // namespace vyro::api::detail
