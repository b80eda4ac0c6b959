// An account runs processes under its subordinate uids (/etc/subuid) as
// well as its own: the server counts them all as that one account's, so
// that a few of them cannot take the slots other users need. Each client is
// a process of its own, of the uid it stands for; the file is a scratch one
// under the test's file-system root.
#include "vyro/api/server.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "api_test_support.hpp"
#include "server_impl.hpp"
#include "vyro/kit/account_database.hpp"
#include "vyro/testing/files.hpp"
#include "vyro/testing/scratch.hpp"

namespace vyro::api {
namespace {

constexpr int client_timeout = 300;
constexpr std::size_t per_user = 10;
// A quarter of it is root's: the other users together hold 24.
constexpr std::size_t all_connections = 32;
constexpr std::uint32_t nobody_first = 400000;
constexpr std::uint32_t root_first = 500000;

class subordinate_test : public testing::clients_as_other_users_fixture {
protected:
    void SetUp() override
    {
        // The attacker's account by name, as useradd writes it; root's by
        // uid.
        std::optional<vyro::kit::account_record> nobody;
        const int error = vyro::kit::system_accounts().find_account(testing::attacker_uid, nobody);
        ASSERT_EQ(0, error) << vyro::kit::account_lookup_error(testing::attacker_uid, error);
        const std::string owner = nobody ? nobody->name : std::to_string(testing::attacker_uid);
        vyro::testing::write_file(m_root.at("/etc/subuid"), "# scratch\n" + owner + ":" + std::to_string(nobody_first) +
                                                                ":65536\n0:" + std::to_string(root_first) + ":65536\n");
        m_subordinates = vyro::testing::unused_uids(2, nobody_first);
        m_roots_subordinate = vyro::testing::unused_uids(1, root_first).at(0);
        for (const auto uid : m_subordinates)
            ASSERT_LT(uid, nobody_first + 65536) << "no unused uid in the attacker's range";
        ASSERT_LT(m_roots_subordinate, root_first + 65536) << "no unused uid in root's range";
        testing::clients_as_other_users_fixture::SetUp();
    }

    server_parameters parameters() override
    {
        auto p = server_fixture::parameters();
        p.max_connections = all_connections;
        p.max_connections_per_user = per_user;
        // The crowds' connections answer no ping: they stay while the test
        // runs, however slowly.
        p.idle_timeout = std::chrono::seconds(client_timeout);
        p.handshake_timeout = std::chrono::seconds(client_timeout);
        return p;
    }

    // `count` connections of `uid`, held open until the crowd is told to go:
    // how many were let in.
    std::size_t crowd(unsigned uid, std::size_t count, std::vector<std::unique_ptr<testing::child>>& held)
    {
        held.push_back(testing::start_client_as(uid, {"many", std::to_string(m_port), std::to_string(count), "0"}));
        const auto line = held.back()->read_until("OPENED", std::chrono::seconds(client_timeout));
        EXPECT_EQ("READY", held.back()->read_until("READY")) << testing::last_lines(*held.back());
        return testing::number_after(line, "OPENED ");
    }

    vyro::testing::scratch_root m_root{"subordinate-root"};
    std::vector<uid_t> m_subordinates;
    uid_t m_roots_subordinate = 0;
};

TEST_F(subordinate_test, an_accounts_subordinate_uids_hold_one_accounts_slots_and_other_users_still_get_in)
{
    ASSERT_EQ(all_connections, impl().limits().max_connections) << "the descriptor limit lowered the cap";
    std::vector<std::unique_ptr<testing::child>> held;
    // The account and two of its subordinate uids, each asking for more
    // than a share: together they get one share.
    std::size_t attackers = crowd(testing::attacker_uid, per_user + 2, held);
    for (const auto uid : m_subordinates)
        attackers += crowd(uid, per_user + 2, held);
    EXPECT_EQ(per_user, attackers);
    auto& shares = impl().shares();
    EXPECT_EQ(per_user, shares.account(m_subordinates.back())->connections());
    EXPECT_EQ(shares.account(testing::attacker_uid)->counted_as(), shares.account(m_subordinates[0])->counted_as());
    EXPECT_EQ(m_subordinates[0], shares.account(m_subordinates[0])->uid()) << "who it is stays its own uid";

    // Another user gets its whole share.
    EXPECT_EQ(per_user, crowd(testing::second_uid(), per_user, held));

    // A uid of root's range is an account of its own, not root: the other
    // users' slots left (24 - 20) and no more, root's room untouched.
    EXPECT_EQ(all_connections * 3 / 4 - 2 * per_user, crowd(m_roots_subordinate, per_user, held));
    EXPECT_FALSE(shares.account(m_roots_subordinate)->reserved());
    EXPECT_NE(0u, shares.account(m_roots_subordinate)->counted_as());
    auto root = start_probe(0, client_timeout);
    root.ask();
    for (auto& client : held)
        client->write_line("done");
}

}  // namespace
}  // namespace vyro::api
