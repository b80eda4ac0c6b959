#pragma once
// Which decode or encode a free codec worker runs next: the one rule of the
// server's codec workers (codec_workers.hpp), apart from their threads.
//
// - A user's jobs run one at a time, in the order they came: a connection's
//   messages are decoded, and its answers written, in order, and one user
//   never has more than one job's transient memory at once.
// - Users take turns: a user whose job ran goes behind the users waiting,
//   so that one user's stream of messages gets one job in each round.
// - A first user (root, the server's own) waiting goes before the others.
// - Long jobs (a message of many bytes, seconds of work) of the other users
//   may take at most `long_slots` workers at once; the others are kept for
//   short ones, so that no number of long messages makes a short request,
//   or an answer, wait for more than the short jobs ahead of it.
// - First users have one long slot more, of their own: their long job runs
//   beside the others' long jobs instead of waiting seconds for one to end.
//   Long jobs of all users together never take more than `long_slots` + 1
//   workers (codec_workers makes one worker more for it).
//
// Not thread-safe: the workers call it under their mutex.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <list>
#include <map>
#include <optional>
#include <utility>

namespace vyro::api::detail {

template <typename Job>
class codec_turns {
public:
    explicit codec_turns(std::size_t long_slots) : m_long_slots(long_slots) {}

    // Throws (an allocation) with nothing changed.
    void push(std::uint32_t user, bool first, bool is_long, Job job)
    {
        auto [found, added] = m_users.try_emplace(user);
        auto& queue = found->second;
        try {
            queue.jobs.push_back({is_long, std::move(job)});
        } catch (...) {
            if (added)
                m_users.erase(found);
            throw;
        }
        queue.first = first;
        ++m_waiting;
        if (!queue.running && queue.jobs.size() == 1)
            _make_ready(queue);
    }

    struct taken {
        std::uint32_t user = 0;
        bool is_long = false;
        Job job;
    };

    // The job a free worker runs now, taken out (its user then runs until
    // done() is called); none when no job may run now.
    std::optional<taken> next()
    {
        // Users in the order they became ready; a first user before the
        // others.
        auto pick = m_users.end();
        for (auto it = m_users.begin(); it != m_users.end(); ++it) {
            const auto& queue = it->second;
            if (queue.ready == 0 || (queue.jobs.front().is_long && !_long_may_start(queue.first)))
                continue;
            if (pick == m_users.end() || queue.first > pick->second.first ||
                (queue.first == pick->second.first && queue.ready < pick->second.ready))
                pick = it;
        }
        if (pick == m_users.end())
            return std::nullopt;
        auto& queue = pick->second;
        taken next{pick->first, queue.jobs.front().is_long, std::move(queue.jobs.front().job)};
        queue.jobs.pop_front();
        queue.ready = 0;
        queue.running = true;
        queue.running_long_first = next.is_long && queue.first;
        --m_waiting;
        if (queue.running_long_first)
            ++m_first_long_running;
        else if (next.is_long)
            ++m_long_running;
        return next;
    }

    // The job next() gave for `user` has ended: the user's next one, if
    // any, waits behind the users already waiting. Never throws: a worker
    // calls it after every job, whatever memory is left.
    void done(std::uint32_t user, bool is_long) noexcept
    {
        auto found = m_users.find(user);
        if (found == m_users.end())
            return;
        if (found->second.running_long_first)
            --m_first_long_running;
        else if (is_long)
            --m_long_running;
        found->second.running = false;
        found->second.running_long_first = false;
        if (found->second.jobs.empty())
            m_users.erase(found);
        else
            _make_ready(found->second);
    }

    // A job as it waits for its turn.
    struct entry {
        bool is_long = false;
        Job job;
    };
    using entries = std::list<entry>;

    // Jobs not yet taken.
    std::size_t waiting() const { return m_waiting; }
    // Takes every job not yet taken (for a stop), users in turn by uid, each
    // user's in order. Allocates nothing and never throws: the jobs keep
    // their places, which are handed over whole (a stop runs under memory
    // exhaustion too, and from destructors).
    entries take_waiting() noexcept
    {
        entries jobs;
        for (auto it = m_users.begin(); it != m_users.end();) {
            jobs.splice(jobs.end(), it->second.jobs);
            it->second.ready = 0;
            it = it->second.running ? std::next(it) : m_users.erase(it);
        }
        m_waiting = 0;
        return jobs;
    }

private:
    struct user_queue {
        entries jobs;
        bool running = false;
        bool first = false;
        // When it became ready (a job waiting, none running), counted from
        // 1; 0: not ready. Kept in its entry, not in a list of its own, so
        // that a user becomes ready without allocating.
        std::uint64_t ready = 0;
        // Its running job is a first user's long one (counted as such).
        bool running_long_first = false;
    };
    void _make_ready(user_queue& queue) noexcept { queue.ready = ++m_ready_count; }
    bool _long_may_start(bool first) const
    {
        const std::size_t all = m_long_running + m_first_long_running;
        if (all >= m_long_slots + 1)
            return false;
        return first || m_long_running < m_long_slots;
    }
    const std::size_t m_long_slots;
    std::map<std::uint32_t, user_queue> m_users;
    // Users made ready so far.
    std::uint64_t m_ready_count = 0;
    // Long jobs running: the other users', the first users'.
    std::size_t m_long_running = 0;
    std::size_t m_first_long_running = 0;
    std::size_t m_waiting = 0;
};

}  // namespace vyro::api::detail
