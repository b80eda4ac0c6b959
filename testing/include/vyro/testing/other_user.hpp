#pragma once
// Tests that play a second local user: a forked child that drops to
// uid/gid 65534 ("nobody") and runs a function, e.g. to plant a link in a
// folder every user can write before the code under test runs as root.
//
//     if (const std::string why = other_user_unavailable(); !why.empty())
//         GTEST_SKIP() << why;
//     ASSERT_TRUE(run_as_other_user([&] { return ::symlink(target, link) == 0; }));
//
// The child runs only the function and then _exit()s: no test assertion
// works inside it; the function reports through its bool result. A scratch
// folder the other user can reach is a scratch_folder (scratch.hpp), and
// scratch_folder::shared makes one below it that the other user can write.

#include <dirent.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <set>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "vyro/testing/machine.hpp"

namespace vyro::testing {

constexpr uid_t other_uid = 65534;
constexpr gid_t other_gid = 65534;

// Why the tests cannot become the other user, or the empty text when they
// can.
inline std::string other_user_unavailable()
{
    if (::geteuid() != 0)
        return "needs root to act as a second user (uid 65534); running as uid " + std::to_string(::geteuid());
    return std::string();
}

// A third local user for tests that need two users besides root: an id
// that neither the user nor the group database knows, as uid and as gid,
// picked once per process from 65533 up (never 65534).
inline uid_t third_uid()
{
    static const uid_t id = static_cast<uid_t>(unused_id(65533, {other_uid}));
    return id;
}
inline gid_t third_gid() { return static_cast<gid_t>(third_uid()); }

// The real and effective uids of every process this one can see.
inline std::set<std::uint32_t> uids_of_processes()
{
    std::set<std::uint32_t> uids;
    DIR* proc = ::opendir("/proc");
    if (!proc)
        return uids;
    while (const dirent* entry = ::readdir(proc)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9')
            continue;
        std::ifstream status(std::string("/proc/") + entry->d_name + "/status");
        std::string key;
        while (status >> key) {
            if (key == "Uid:") {
                std::uint32_t real = 0;
                std::uint32_t effective = 0;
                if (status >> real >> effective) {
                    uids.insert(real);
                    uids.insert(effective);
                }
                break;
            }
            status.ignore(1 << 20, '\n');
        }
    }
    ::closedir(proc);
    return uids;
}

// More local users: `count` ids that neither the user nor the group
// database knows, as uid and as gid, and that no process has now, picked
// at each call from `from` up (never other_uid nor third_uid()). Tests
// running beside this one may pick the same ids: each test's users are
// its own server's, so sharing an id across tests shares nothing.
inline std::vector<uid_t> unused_uids(std::size_t count, std::uint32_t from = 70000)
{
    std::set<std::uint32_t> taken = uids_of_processes();
    taken.insert(other_uid);
    taken.insert(third_uid());
    std::vector<uid_t> ids;
    while (ids.size() < count) {
        const auto id = unused_id(from, taken);
        ids.push_back(static_cast<uid_t>(id));
        taken.insert(id);
        from = id + 1;
    }
    return ids;
}

// Runs `body` as `uid`/`gid` in a forked child and waits for it. True when
// the child switched user and `body` returned true; false when it could not
// switch, `body` returned false or threw, or the child died.
template <typename function_t>
bool run_as_user(uid_t uid, gid_t gid, function_t body)
{
    const pid_t pid = ::fork();
    if (pid < 0)
        return false;
    if (pid == 0) {
        int code = 3;
        if (::setgroups(0, nullptr) == 0 && ::setgid(gid) == 0 && ::setuid(uid) == 0 && ::geteuid() == uid &&
            ::getegid() == gid) {
            try {
                code = body() ? 0 : 1;
            } catch (...) {
                code = 2;
            }
        }
        ::_exit(code);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// run_as_user as uid/gid 65534.
template <typename function_t>
bool run_as_other_user(function_t body)
{
    return run_as_user(other_uid, other_gid, std::move(body));
}

// A second user racing the code under test: a forked child that drops to
// uid/gid 65534 (or the ids given, holding `groups` besides: a session that
// kept a group) and calls `step` again and again until the object goes
// (SIGKILL, then reaped). The rounds it finished are counted in memory the
// two processes share, so a test waits for the racer to be under way
// (wait_for_rounds) instead of sleeping. `step`'s result is ignored; it runs
// in the child only, where no test assertion works.
//
//     other_user_racer racer([&] { ::rename(mine, theirs); return true; });
//     ASSERT_TRUE(racer.wait_for_rounds(10));
//     ... the code under test, many times ...
class other_user_racer {
public:
    template <typename function_t>
    explicit other_user_racer(function_t step, uid_t uid = other_uid, gid_t gid = other_gid,
                              const std::vector<gid_t>& groups = {})
    {
        void* shared = ::mmap(nullptr, sizeof(std::atomic<std::uint64_t>), PROT_READ | PROT_WRITE,
                              MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (shared == MAP_FAILED)
            throw std::runtime_error("cannot map the racer's counter");
        m_rounds = new (shared) std::atomic<std::uint64_t>(0);
        m_pid = ::fork();
        if (m_pid < 0)
            throw std::runtime_error("cannot fork the racer");
        if (m_pid == 0) {
            if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)
                ::_exit(3);
            for (;;) {
                try {
                    step();
                } catch (...) {
                }
                m_rounds->fetch_add(1, std::memory_order_relaxed);
            }
        }
    }
    ~other_user_racer()
    {
        stop();
        ::munmap(m_rounds, sizeof(std::atomic<std::uint64_t>));
    }
    other_user_racer(const other_user_racer&) = delete;
    other_user_racer& operator=(const other_user_racer&) = delete;

    // Ends the racer now; nothing of it runs after this returns.
    void stop()
    {
        if (m_pid <= 0)
            return;
        ::kill(m_pid, SIGKILL);
        int status = 0;
        while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
        }
        m_pid = -1;
    }

    std::uint64_t rounds() const { return m_rounds->load(std::memory_order_relaxed); }

    // Waits until the racer finished `count` more rounds than when called;
    // false after `deadline` (a racer that could not become the other user
    // never counts).
    bool wait_for_rounds(std::uint64_t count,
                         std::chrono::milliseconds deadline = std::chrono::milliseconds(30000)) const
    {
        const std::uint64_t target = rounds() + count;
        const auto until = std::chrono::steady_clock::now() + deadline;
        while (rounds() < target) {
            if (std::chrono::steady_clock::now() > until)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

private:
    pid_t m_pid = -1;
    std::atomic<std::uint64_t>* m_rounds = nullptr;
};

}  // namespace vyro::testing
