// One account answer per run: the elevation's user (or the effective user)
// is looked up once, whatever thread asks first and however many ask, and a
// directory whose answers change after the first never gives the run a
// second answer.

#include "vyro/kit/trust.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vyro/kit/account_database.hpp"
#include "vyro/testing/accounts.hpp"
#include "vyro/testing/changing_accounts.hpp"
#include "vyro/testing/other_user.hpp"
#include "vyro/testing/scratch.hpp"

namespace {

namespace testing_kit = vyro::testing;
using vyro::kit::account_record;

account_record record(std::uint32_t uid, std::uint32_t gid, const std::string& home)
{
    return testing_kit::changing_account_lookup::record(uid, gid, home);
}

// Every question about the run's account, from `threads` threads at once.
struct seen_t {
    // Empty when no invoking user is reported, which is the expected answer both after a failed
    // lookup and in a run without elevation.
    std::optional<std::uint32_t> invoking;
    std::optional<std::uint32_t> handed_to;
    bool trusted = false;
    std::string lookup_error;
    // "-" stands for no account at all, which keeps that apart from an account whose home is
    // empty.
    std::string home;
};

// Returns 20 rounds of answers per thread, so 8 threads give 160. The caller checks them all
// against one expectation, since no thread may see a different answer.
std::vector<seen_t> ask_from_threads(std::uint32_t user, int threads)
{
    // Sized in full before any thread starts, so the vector never reallocates while threads write
    // to it.
    std::vector<seen_t> seen(static_cast<std::size_t>(threads) * 20);
    std::vector<std::thread> running;
    for (int t = 0; t < threads; ++t) {
        // t is captured by value because the loop changes it while threads run. The other captures
        // are references, valid because all threads are joined before the function returns.
        running.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i) {
                // Each thread writes only its own block of 20, so no lock is needed: thread 2,
                // round 3 writes slot 43.
                seen_t& s = seen[static_cast<std::size_t>(t) * 20 + static_cast<std::size_t>(i)];
                s.invoking = vyro::kit::invoking_user_id();
                const auto owner = vyro::kit::hand_over_owner();
                if (owner)
                    s.handed_to = owner->uid;
                s.trusted = vyro::kit::is_trusted_owner(user);
                const auto account = vyro::kit::run_account();
                s.lookup_error = account.lookup_error;
                s.home = account.account ? account.account->home : std::string("-");
            }
        });
    }
    for (auto& thread : running)
        thread.join();
    return seen;
}

TEST(run_account, root_for_her_asks_the_directory_once_and_keeps_its_first_answer)
{
    if (const std::string why = testing_kit::other_user_unavailable(); !why.empty())
        GTEST_SKIP() << why;
    const std::uint32_t her = testing_kit::other_uid;
    const std::string uid = std::to_string(her);
    using answer = vyro::testing::changing_account_lookup::answer;
    struct change_case {
        std::string name;
        const char* variable;
        answer later;
    };
    // Each later answer differs visibly from the first: no account, another home, or an error. A
    // second lookup would therefore show in the answers as well as in the count.
    const std::vector<change_case> cases = {
        {"the account removed", "PKEXEC_UID", answer{0, std::nullopt}},
        {"the home moved", "SUDO_UID", answer{0, record(her, testing_kit::other_gid, "/elsewhere")}},
        {"the directory out of reach", "PKEXEC_UID", answer{EIO, std::nullopt}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing_kit::scoped_environment pkexec("PKEXEC_UID");
        testing_kit::scoped_environment sudo("SUDO_UID");
        (std::string(c.variable) == "PKEXEC_UID" ? pkexec : sudo).set(uid);
        vyro::testing::changing_account_lookup directory(
            her, answer{0, record(her, testing_kit::other_gid, "/home/her")}, c.later);
        // Declared after directory, so it is destroyed first and the pointer it was given stays
        // valid for its whole life. Each case expects a lookup of its own, so an answer kept from
        // the case before must not carry over.
        const testing_kit::replaced_accounts replaced(&directory);

        for (const seen_t& s : ask_from_threads(her, 8)) {
            EXPECT_EQ(std::optional<std::uint32_t>(her), s.invoking);
            EXPECT_EQ(std::optional<std::uint32_t>(her), s.handed_to);
            EXPECT_TRUE(s.trusted);
            EXPECT_EQ("", s.lookup_error);
            EXPECT_EQ("/home/her", s.home);
        }
        EXPECT_EQ("", vyro::kit::ignored_elevation());
        EXPECT_EQ("", vyro::kit::elevation_lookup_error());
        // One lookup has to serve all 160 rounds and the two questions just above; any of them
        // going past the kept answer would raise the count.
        EXPECT_EQ(1, directory.asked(her));
    }
}

// A first answer that failed stays the run's answer, named the same way at
// every ask, even when the directory would answer later.
TEST(run_account, a_failed_first_lookup_is_kept_and_named_the_same_way_each_time)
{
    if (const std::string why = testing_kit::other_user_unavailable(); !why.empty())
        GTEST_SKIP() << why;
    const std::uint32_t her = testing_kit::other_uid;
    const std::string uid = std::to_string(her);
    testing_kit::scoped_environment pkexec("PKEXEC_UID");
    testing_kit::scoped_environment sudo("SUDO_UID");
    pkexec.set(uid);
    using answer = vyro::testing::changing_account_lookup::answer;
    // The order is turned round here: the first answer fails and later ones would succeed, so a
    // retry would bring back /home/her and a second lookup.
    vyro::testing::changing_account_lookup directory(her, answer{ETIMEDOUT, std::nullopt},
                                                     answer{0, record(her, testing_kit::other_gid, "/home/her")});
    const testing_kit::replaced_accounts replaced(&directory);

    // The text names the variable, the uid twice and the system's words for ETIMEDOUT, as glibc
    // gives them.
    const std::string named = "PKEXEC_UID names uid " + uid + ", but the account database cannot look up uid " + uid +
                              ": Connection timed out";
    for (const seen_t& s : ask_from_threads(her, 8)) {
        EXPECT_EQ(std::nullopt, s.invoking);
        EXPECT_EQ(std::nullopt, s.handed_to);
        // Being named by PKEXEC_UID is not enough: while her account cannot be looked up, her uid
        // is not accepted as an owner.
        EXPECT_FALSE(s.trusted);
        EXPECT_EQ(named, s.lookup_error);
        EXPECT_EQ("-", s.home);
    }
    EXPECT_EQ(named, vyro::kit::elevation_lookup_error());
    EXPECT_EQ(ETIMEDOUT, vyro::kit::run_account().lookup_errno);
    // The uid comes from the variable, so it is known even though the lookup failed.
    EXPECT_EQ(her, vyro::kit::run_account().uid);
    EXPECT_EQ(1, directory.asked(her));
}

// Her own run (no elevation, her effective uid) asks for her account once,
// in a process of hers with many threads asking.
TEST(run_account, her_own_run_asks_the_directory_once)
{
    if (const std::string why = testing_kit::other_user_unavailable(); !why.empty())
        GTEST_SKIP() << why;
    // Neither variable is given a value, so the account asked about is that of the effective user.
    const testing_kit::scoped_environment pkexec("PKEXEC_UID");
    const testing_kit::scoped_environment sudo("SUDO_UID");
    EXPECT_TRUE(testing_kit::run_scenario_as(testing_kit::other_uid, testing_kit::other_gid,
                                             "run_account.DISABLED_her_side_asks_the_directory_once"));
}

// The test above's side, in a process of hers.
TEST(run_account, DISABLED_her_side_asks_the_directory_once)
{
    const std::uint32_t her = testing_kit::other_uid;
    // Without an elevation variable the effective uid alone decides whose account is looked up, so
    // as another user the rest would test nothing.
    ASSERT_EQ(her, ::geteuid());
    using answer = vyro::testing::changing_account_lookup::answer;
    vyro::testing::changing_account_lookup directory(her, answer{0, record(her, testing_kit::other_gid, "/home/her")},
                                                     answer{EIO, std::nullopt});
    const testing_kit::replaced_accounts replaced(&directory);
    for (const seen_t& s : ask_from_threads(her, 6)) {
        EXPECT_EQ("/home/her", s.home);
        EXPECT_EQ("", s.lookup_error);
        // Nobody elevated this run, so there is no invoking user, yet her own uid is still a
        // trusted owner.
        EXPECT_FALSE(s.invoking);
        EXPECT_TRUE(s.trusted);
    }
    EXPECT_EQ(her, vyro::kit::run_account().uid);
    EXPECT_EQ(1, directory.asked(her));
}

}  // namespace
