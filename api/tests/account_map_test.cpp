// The accounts uids count as (account_map) and the shares kept by them
// (user_shares): a scratch /etc/subuid gives uid 1000 the subordinate uids
// 100000 to 165535 and root the uids 200000 to 200009.
#include "account_map.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "api_test_support.hpp"
#include "user_shares.hpp"
#include "vyro/testing/files.hpp"
#include "vyro/testing/log_capture.hpp"
#include "vyro/testing/scratch.hpp"

namespace vyro::api::detail {
namespace {

// Each line reads owner:first:count, so a range ends at first + count - 1: 100000 + 65536 - 1 =
// 165535, and 165536 already lies outside it.
const std::string machine_file = "1000:100000:65536\n0:200000:10\n";

class account_map_test : public ::testing::Test {
protected:
    // The file is in place before the map is made, so its first reading finds it. The 0 handed
    // over is the uid that two of the tests also reserve in their limits.
    std::shared_ptr<account_map> map_of(const std::string& text)
    {
        vyro::testing::write_file(m_path, text);
        return std::make_shared<account_map>(m_path, std::vector<std::uint32_t>{0});
    }
    // Puts `text` in place as the tools do: a new file renamed over it.
    void replace(const std::string& text)
    {
        // Written under another name in the same folder first: the rename swaps whole files, so a
        // look at the path meets the old text or the new, never half of one.
        vyro::testing::write_file(m_folder / "subuid+", text);
        boost::filesystem::rename(m_folder / "subuid+", m_path);
    }
    // Asks `map` about `uid` until it answers `account` (each use after the
    // look period wakes the map's look at the file).
    ::testing::AssertionResult comes_to_count(account_map& map, std::uint32_t uid, std::uint32_t account)
    {
        // A changed file may go unnoticed for a whole look period, so the wait has to outlast it,
        // with some slack for a slow machine.
        const auto deadline = std::chrono::steady_clock::now() + account_map::look_period + testing::generous;
        std::uint32_t now = map.account_of(uid);
        while (now != account && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            now = map.account_of(uid);
        }
        // The last answer decides, not the clock: an account that came right just as the deadline
        // passed still counts as success.
        if (now == account)
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "uid " << uid << " still counts as " << now << ", not " << account;
    }

    vyro::testing::scratch_folder m_folder{"account-map"};
    // Declared after m_folder, from which it is initialised; members are built in the order of
    // their declaration.
    boost::filesystem::path m_path = m_folder / "subuid";
};

TEST_F(account_map_test, an_accounts_uids_share_its_bytes_slots_requests_and_one_message_past_the_share)
{
    share_limits limits;
    limits.bytes_per_user = 100;
    limits.total_bytes = 1000;
    limits.connections_per_user = 2;
    limits.pending_per_user = 2;
    limits.total_connections = 8;
    limits.reserved_connections = 4;
    limits.reserved_uids = {0};
    user_shares shares(limits, map_of(machine_file));

    const auto owner = shares.account(1000);
    const auto first = shares.account(100000);
    const auto last = shares.account(165535);
    const auto other = shares.account(2000);
    for (const auto& account : {first, last})
        EXPECT_EQ(1000u, account->counted_as());
    EXPECT_EQ(165535u, last->uid()) << "who it is stays its own uid";
    EXPECT_EQ(165536u, shares.account(165536)->counted_as()) << "past the range";

    // The named charge keeps 60 of the account's 100 bytes taken during the next checks: 60 + 50 =
    // 110 is too much, 60 + 40 = 100 just fits.
    auto held = byte_charge::take(first, 60);
    ASSERT_TRUE(held.held());
    EXPECT_FALSE(byte_charge::take(last, 50).held()) << "one share for the account, not one per uid";
    EXPECT_TRUE(byte_charge::take(owner, 40).held());
    EXPECT_TRUE(byte_charge::take(other, 100).held()) << "another user's share is its own";

    // Both slots stay held, so the account's two are spent. The others' room is 8 - 4 = 4, so the
    // refusal below comes from the account's limit and not from the total.
    auto slot = shares.admit(100001);
    auto second_slot = shares.admit(1000);
    ASSERT_TRUE(slot && second_slot);
    EXPECT_FALSE(shares.admit(100002)) << "the account's slots are taken";
    EXPECT_TRUE(shares.admit(2000));

    EXPECT_TRUE(first->take_pending());
    EXPECT_TRUE(owner->take_pending());
    EXPECT_FALSE(last->take_pending());
    EXPECT_TRUE(first->take_overdraft());
    EXPECT_FALSE(owner->take_overdraft()) << "one message past the share per account";
}

TEST_F(account_map_test, a_uid_of_roots_range_is_an_account_of_its_own_without_roots_room)
{
    share_limits limits;
    // More than the 8 - 4 = 4 slots open to users who are not reserved, so that the loop below is
    // stopped by those and not by the share of one account.
    limits.connections_per_user = 6;
    limits.total_connections = 8;
    limits.reserved_connections = 4;
    limits.reserved_uids = {0};
    user_shares shares(limits, map_of(machine_file));

    const auto subordinate = shares.account(200005);
    EXPECT_FALSE(subordinate->reserved());
    EXPECT_EQ(200000u, subordinate->counted_as());
    EXPECT_EQ(200000u, shares.account(200009)->counted_as()) << "root's uids are one account";
    EXPECT_EQ(0u, shares.account(0)->counted_as());

    std::vector<std::unique_ptr<connection_slot>> slots;
    // Keeping each slot is what makes the next one scarcer; a slot let go at once would be free
    // again.
    while (auto slot = shares.admit(200001))
        slots.push_back(std::move(slot));
    EXPECT_EQ(4u, slots.size()) << "the others' slots, not root's";
    EXPECT_EQ(0u, shares.account(0)->connections());
    EXPECT_FALSE(shares.admit(2000)) << "the other users' slots are spent";
    EXPECT_TRUE(shares.admit(0)) << "root's room is kept";
}

TEST_F(account_map_test, a_changed_file_is_read_again_on_use_and_what_was_charged_stays_where_it_was)
{
    share_limits limits;
    limits.bytes_per_user = 100;
    limits.total_bytes = 1000;
    auto map = map_of(machine_file);
    user_shares shares(limits, map);
    const auto before = shares.account(100005);
    auto charge = byte_charge::take(before, 70);
    ASSERT_TRUE(charge.held());

    // The new range runs from 100000 to 100009, so 100005 passes from account 1000 to account 2000
    // while its 70 bytes are still charged.
    replace("2000:100000:10\n");
    ASSERT_TRUE(comes_to_count(*map, 100005, 2000));
    // One reading for the first file and one for its replacement at least; a slow run may have
    // looked more often.
    EXPECT_LE(2u, map->readings());
    const auto after = shares.account(100005);
    EXPECT_EQ(2000u, after->counted_as());
    EXPECT_EQ(0u, after->bytes()) << "a new account's ledger";
    EXPECT_EQ(70u, shares.account(1000)->bytes()) << "what was charged stays with the account it was charged to";
    // The charge is given back to the ledger it was taken from, so account 1000 and the total both
    // return to zero although 100005 now counts elsewhere.
    charge.reset();
    EXPECT_EQ(0u, before->bytes());
    EXPECT_EQ(0u, shares.account(1000)->bytes());
    EXPECT_EQ(0u, shares.total_bytes());

    // Gone: every uid its own account again.
    boost::filesystem::remove(m_path);
    EXPECT_TRUE(comes_to_count(*map, 100005, 100005));
}

TEST_F(account_map_test, a_file_that_cannot_be_read_is_named_and_read_once_it_can)
{
    // Capturing starts before the map exists, so that a warning from its very first reading is
    // caught too.
    vyro::testing::log_capture log(vyro::kit::log_warning);
    boost::filesystem::create_directory(m_path);
    account_map map(m_path, {0});
    EXPECT_EQ(100005u, map.account_of(100005));
    EXPECT_TRUE(log.contains(m_path.string() + " is not a regular file; the accounts stay as they were"));

    // The folder has to go first, as a file cannot be renamed over a directory.
    boost::filesystem::remove(m_path);
    replace("1000:100000:65536\nbad line\n");
    // The good first line takes effect although the second is left out: one bad line does not cost
    // the file its other ranges.
    EXPECT_TRUE(comes_to_count(map, 100005, 1000));
    EXPECT_TRUE(log.contains(m_path.string() + " line 2: \"bad line\" is not owner:first:count, left out"));
}

}  // namespace
}  // namespace vyro::api::detail
