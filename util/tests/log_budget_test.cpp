#include "vyro/util/log_budget.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using vyro::util::log_budget;

// One line per period; the next line written counts what was left out.
TEST(log_budget, writes_one_line_a_period_and_then_counts_what_it_left_out)
{
    log_budget budget(20ms);
    std::size_t left_out = 99;
    ASSERT_TRUE(budget.allow(left_out));
    EXPECT_EQ(0u, left_out);
    std::size_t refused = 0;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // Refused until the period has passed (however long this thread is
    // held up, the next allowed line reports every refusal before it).
    while (!budget.allow(left_out)) {
        ++refused;
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    }
    EXPECT_EQ(refused, left_out);
}

TEST(log_budget, a_budget_of_several_lines_writes_them_all_before_it_refuses)
{
    log_budget budget(std::chrono::hours(1), 3);
    std::size_t left_out = 0;
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(budget.allow(left_out)) << i;
    EXPECT_FALSE(budget.allow(left_out));
    EXPECT_FALSE(budget.allow(left_out));
}

// Shared by many threads (a router's workers): still one line a period.
TEST(log_budget, shared_by_many_threads_still_one_line_a_period)
{
    log_budget budget(std::chrono::hours(1));
    std::atomic<std::size_t> allowed{0};
    constexpr int threads = 8;
    constexpr int calls = 5000;
    std::vector<std::thread> running;
    for (int t = 0; t < threads; ++t)
        running.emplace_back([&] {
            for (int i = 0; i < calls; ++i) {
                std::size_t left_out = 0;
                if (budget.allow(left_out))
                    ++allowed;
            }
        });
    for (auto& thread : running)
        thread.join();
    EXPECT_EQ(1u, allowed.load());
}

}  // namespace
