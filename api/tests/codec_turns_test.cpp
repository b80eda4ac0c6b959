// The codec workers' turns: a user's jobs one at a time and in order, users
// in turn, root first, and long jobs kept off the last worker; then the
// workers themselves, on real threads. (A stop that takes what waits
// without allocating: allocations/io_paths_allocation_test.cpp.)
#include "codec_turns.hpp"
#include "codec_workers.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "vyro/testing/eventually.hpp"

namespace vyro::api::detail {
namespace {

// A script of one case, a step per word:
//   +A1   user A posts job A1 (a short one)    +A1L  a long one
//   +R1   root posts (a first user)            +O1   the server's own user (first too)
//   >A1   a free worker takes A1               >-    it finds nothing it may take
//   <A    the job A's worker ran has ended
// Users are letters; R and O are first users.
struct turns_case {
    const char* name;
    std::size_t long_slots;
    const char* script;
};

std::string run(const turns_case& c)
{
    codec_turns<std::string> turns(c.long_slots);
    std::istringstream words(c.script);
    std::string word;
    std::string log;
    std::vector<std::pair<char, bool>> running;
    while (words >> word) {
        const char user = word.size() > 1 ? word[1] : '?';
        if (word[0] == '+') {
            const bool is_long = word.back() == 'L';
            turns.push(static_cast<std::uint32_t>(user), user == 'R' || user == 'O', is_long,
                       word.substr(1, is_long ? word.size() - 2 : std::string::npos));
        } else if (word[0] == '>') {
            auto next = turns.next();
            const std::string taken = next ? next->job : "-";
            log += (log.empty() ? "" : " ") + taken;
            if (next)
                running.emplace_back(static_cast<char>(next->user), next->is_long);
        } else if (word[0] == '<') {
            for (auto it = running.begin(); it != running.end(); ++it)
                if (it->first == user) {
                    turns.done(static_cast<std::uint32_t>(user), it->second);
                    running.erase(it);
                    break;
                }
        }
    }
    return log;
}

TEST(codec_turns, take_their_jobs_in_turn)
{
    const struct {
        turns_case c;
        const char* taken;
    } cases[] = {
        {{"a user's jobs one at a time, in order", 3, "+A1 +A2 +A3 >A1 >- <A >A2 <A >A3 >-"}, "A1 - A2 A3 -"},
        {{"a user that ran goes behind those waiting", 3, "+A1 +A2 +A3 +B1 >A1 <A >B1 <B >A2 <A >A3"}, "A1 B1 A2 A3"},
        {{"users in turn, one job each", 3, "+A1 +A2 +B1 +B2 +C1 >A1 >B1 >C1 <A <B <C >A2 >B2 >-"}, "A1 B1 C1 A2 B2 -"},
        {{"root waiting goes first", 3, "+A1 +B1 +R1 >R1 >A1 >B1"}, "R1 A1 B1"},
        {{"root's next job too, ahead of users who waited longer", 3, "+R1 +R2 +A1 +B1 >R1 <R >R2 >A1 >B1"},
         "R1 R2 A1 B1"},
        {{"long jobs leave a worker for short ones", 1, "+A1L +B1L +C1 >A1 >C1 >- <A >B1"}, "A1 C1 - B1"},
        {{"a user's short job behind its long one waits for it", 1, "+A1L +A2 +B1 >A1 >B1 >- <A >A2"}, "A1 B1 - A2"},
        {{"two long slots", 2, "+A1L +B1L +C1L +D1 >A1 >B1 >D1 >- <B >C1"}, "A1 B1 D1 - C1"},
        // Root's 1 MB request waited seconds for another user's 30 MB one.
        {{"root's long job runs beside others' long jobs, in a slot of its own", 1, "+A1L >A1 +R1L +B1 >R1 >B1"},
         "A1 R1 B1"},
        {{"others' long jobs never take the first users' slot", 1, "+A1L +B1L +C1 >A1 >C1 >- <C >- <A >B1"},
         "A1 C1 - - B1"},
        {{"the first users' slot is one: a second first user's long job waits", 1,
          "+A1L >A1 +R1L +O1L +B1 >R1 >B1 >- <R >O1"},
         "A1 R1 B1 - O1"},
        {{"first users' long jobs in the shared slots leave the others fewer", 2,
          "+R1L +O1L +A1L +B1L +C1 >R1 >O1 >A1 >C1 >- <R >B1"},
         "R1 O1 A1 C1 - B1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.c.name);
        EXPECT_EQ(c.taken, run(c.c));
    }
}

// On threads: while every long slot runs another user's long job, that
// waits for the test's word, root's and a third user's short jobs still
// run; one user's jobs run in the order posted; a stop joins the jobs under
// way and drops the rest.
TEST(codec_workers, long_jobs_leave_short_ones_a_worker_and_keep_each_users_order)
{
    codec_workers workers(3);
    std::mutex mutex;
    std::condition_variable changed;
    bool release = false;
    int long_running = 0;
    std::vector<std::string> done;
    auto wait_for = [&](auto predicate) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(20), predicate);
    };
    for (std::uint32_t user : {1u, 2u})
        workers.post(user, false, true, [&] {
            std::unique_lock<std::mutex> lock(mutex);
            ++long_running;
            changed.notify_all();
            changed.wait(lock, [&] { return release; });
        });
    // A third long job has no slot: the two running hold both.
    workers.post(3, false, true, [&] {
        std::lock_guard<std::mutex> lock(mutex);
        done.push_back("long3");
        changed.notify_all();
    });
    ASSERT_TRUE(wait_for([&] { return long_running == 2; }));
    for (int i = 0; i < 5; ++i)
        workers.post(4, false, false, [&, i] {
            std::lock_guard<std::mutex> lock(mutex);
            done.push_back("short" + std::to_string(i));
            changed.notify_all();
        });
    workers.post(0, true, false, [&] {
        std::lock_guard<std::mutex> lock(mutex);
        done.push_back("root");
        changed.notify_all();
    });
    ASSERT_TRUE(wait_for([&] { return done.size() == 6; })) << done.size() << " short jobs ran";
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<std::string> user4;
        for (const auto& name : done)
            if (name != "root")
                user4.push_back(name);
        EXPECT_EQ((std::vector<std::string>{"short0", "short1", "short2", "short3", "short4"}), user4);
        release = true;
        changed.notify_all();
    }
    ASSERT_TRUE(wait_for([&] { return done.size() == 7; }));
    EXPECT_EQ("long3", done.back());
    // Stopped: a job posted later is dropped, never run.
    workers.stop();
    bool ran = false;
    workers.post(5, false, false, [&] { ran = true; });
    EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace vyro::api::detail
