#pragma once
// Where a codec job waits when its work finds the server's total spent: the
// one rule of the codec service's line for room (codec_service.hpp), apart
// from its threads and its accounts.
//
// - A job comes in its user's turn of the workers. With none of its user's
//   jobs waiting, it is tried at once; otherwise it waits behind them, so
//   that a user's jobs keep their order and run one at a time.
// - A job that finds no room waits in its user's line while room can come.
//   Once it is in the line it is tried once more: room given back before
//   it was counted as waiting is seen by that try, room given back after it
//   wakes the line.
// - Room coming back (wake) posts one turn of each line that waits and has
//   none posted; a turn tries the line's front job. A turn posted while room
//   comes back is enough: it tries after the room has come.
// - A job that leaves the line (run or refused) posts a turn for the next,
//   for room may be there for it too.
// - A job that ran and needs more room waits again first in its line, ahead
//   of the jobs queued behind it, and is tried at once as it enters.
// - A job for which no room can come (larger than the whole total, or all
//   that is held staying until room comes) is refused, not kept waiting.
//
// Each operation says what the caller does next (a `step`): run a job whose
// room `room.try_now` just held, refuse one, post a turn of the user's line.
//
// `Room` is the caller's view of the server's room, called inside the
// operations: try_now(job) holds the job's room if it is there (true) and
// keeps what it held for the caller to hand to the job; can_come(job) says
// whether room for it can still come; entered(job) and left(job) are told
// when a job begins and ends waiting in a line (its holdings then stay, and
// it counts as waiting for room).
//
// Not thread-safe, no threads, no clock: the codec service calls it under
// its mutex, with `Room` touching only the accounts' atomics.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <utility>
#include <vector>

namespace vyro::api::detail {

template <typename Job>
class room_line {
public:
    struct step {
        enum class verdict { none, run, refuse };
        verdict what = verdict::none;
        // The job to run or refuse.
        std::optional<Job> job;
        // A turn of the user's line to post, named after its front job.
        std::optional<Job> turn;
    };

    // A job comes in its user's turn of the workers. Throws (an
    // allocation) with the line as it was and the job not in it.
    template <typename Room>
    step arrive(std::uint32_t user, Job job, Room& room)
    {
        auto found = m_lines.find(user);
        if (found != m_lines.end()) {
            found->second.jobs.push_back(job);
            room.entered(job);
            return {};
        }
        if (room.try_now(job))
            return {step::verdict::run, std::move(job), std::nullopt};
        _enter(user, job, room, false);
        return _try_front(user, room);
    }

    // A job that ran (out of the line, in its user's turn) needs more room:
    // it waits first in its user's line, tried at once. Throws as arrive().
    template <typename Room>
    step wait_again(std::uint32_t user, Job job, Room& room)
    {
        _enter(user, job, room, true);
        return _try_front(user, room);
    }

    // A posted turn of the user's line runs.
    template <typename Room>
    step turn(std::uint32_t user, Room& room)
    {
        auto found = m_lines.find(user);
        if (found == m_lines.end())
            return {};
        if (found->second.turns != 0)
            --found->second.turns;
        return _try_front(user, room);
    }

    // A posted turn failed before it ran (its worker could not start it):
    // the front job leaves the line, for the caller to fail, and the next
    // one gets a turn.
    template <typename Room>
    step fail_turn(std::uint32_t user, Room& room)
    {
        auto found = m_lines.find(user);
        if (found == m_lines.end())
            return {};
        if (found->second.turns != 0)
            --found->second.turns;
        return _leave(found, step::verdict::refuse, room);
    }

    // Room came back: the lines to give a turn, each as its user and front
    // job; `waiting` says whether any job waits. Throws (an allocation)
    // with no turn given, so that the next wake gives them.
    std::vector<std::pair<std::uint32_t, Job>> wake(bool& waiting)
    {
        std::size_t due = 0;
        waiting = false;
        for (const auto& entry : m_lines) {
            if (entry.second.jobs.empty())
                continue;
            waiting = true;
            if (entry.second.turns == 0)
                ++due;
        }
        std::vector<std::pair<std::uint32_t, Job>> turns;
        turns.reserve(due);
        for (auto& entry : m_lines) {
            auto& line = entry.second;
            if (line.jobs.empty() || line.turns != 0)
                continue;
            ++line.turns;
            turns.emplace_back(entry.first, line.jobs.front());
        }
        return turns;
    }

    // For tests: the jobs waiting in the user's line, front first, and the
    // turns of it posted and not yet run.
    std::vector<Job> waiting(std::uint32_t user) const
    {
        auto found = m_lines.find(user);
        if (found == m_lines.end())
            return {};
        return {found->second.jobs.begin(), found->second.jobs.end()};
    }
    std::size_t turns_posted(std::uint32_t user) const
    {
        auto found = m_lines.find(user);
        return found == m_lines.end() ? 0 : found->second.turns;
    }

private:
    struct line_t {
        std::deque<Job> jobs;
        // Turns of this line posted and not yet run (one at most: a line
        // is given one only when it has none).
        std::size_t turns = 0;
    };
    using lines_t = std::map<std::uint32_t, line_t>;

    // The job joins its user's line, at its end or its front; on a throw
    // the line is as it was (and made for it, gone again).
    template <typename Room>
    void _enter(std::uint32_t user, const Job& job, Room& room, bool front)
    {
        auto [found, added] = m_lines.try_emplace(user);
        auto& jobs = found->second.jobs;
        try {
            if (front)
                jobs.push_front(job);
            else
                jobs.push_back(job);
        } catch (...) {
            if (added)
                m_lines.erase(found);
            throw;
        }
        room.entered(job);
    }

    template <typename Room>
    step _try_front(std::uint32_t user, Room& room)
    {
        auto found = m_lines.find(user);
        if (found == m_lines.end())
            return {};
        if (found->second.jobs.empty()) {
            m_lines.erase(found);
            return {};
        }
        const Job& front = found->second.jobs.front();
        if (room.try_now(front))
            return _leave(found, step::verdict::run, room);
        if (room.can_come(front))
            return {};
        return _leave(found, step::verdict::refuse, room);
    }

    template <typename Room>
    step _leave(typename lines_t::iterator found, typename step::verdict what, Room& room)
    {
        auto& line = found->second;
        if (line.jobs.empty()) {
            m_lines.erase(found);
            return {};
        }
        step out{what, std::move(line.jobs.front()), std::nullopt};
        line.jobs.pop_front();
        room.left(*out.job);
        if (line.jobs.empty() && line.turns == 0) {
            m_lines.erase(found);
        } else if (!line.jobs.empty() && line.turns == 0) {
            ++line.turns;
            out.turn = line.jobs.front();
        }
        return out;
    }

    lines_t m_lines;
};

}  // namespace vyro::api::detail
