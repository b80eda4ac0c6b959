#pragma once
// The account database as a directory that fails: the machine's own answers,
// except that looking up chosen accounts by id fails with an errno (as a
// network directory out of reach does for the accounts it alone holds).
// Put in the system's place for a scope with replaced_accounts; set it
// before the code under test starts threads.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>

#include "vyro/kit/account_database.hpp"

namespace vyro::testing {

class failing_account_lookup : public vyro::kit::account_database {
public:
    // Looking up `uid` fails with `error` from now on.
    void fail(std::uint32_t uid, int error) { m_failing[uid] = error; }

    int find_group(std::uint32_t gid, std::optional<vyro::kit::group_record>& found) const override
    {
        return vyro::kit::system_accounts().find_group(gid, found);
    }
    int find_account(std::uint32_t uid, std::optional<vyro::kit::account_record>& found) const override
    {
        found.reset();
        if (const auto it = m_failing.find(uid); it != m_failing.end())
            return it->second;
        return vyro::kit::system_accounts().find_account(uid, found);
    }
    int each_account(const std::function<bool(const vyro::kit::account_record&)>& each) const override
    {
        return vyro::kit::system_accounts().each_account(each);
    }

private:
    std::map<std::uint32_t, int> m_failing;
};

// `database` in the system's place for the object's life.
class replaced_accounts {
public:
    explicit replaced_accounts(const vyro::kit::account_database* database)
        : m_previous(vyro::kit::replace_accounts_for_testing(database))
    {
    }
    ~replaced_accounts() { vyro::kit::replace_accounts_for_testing(m_previous); }
    replaced_accounts(const replaced_accounts&) = delete;
    replaced_accounts& operator=(const replaced_accounts&) = delete;

private:
    const vyro::kit::account_database* m_previous;
};

}  // namespace vyro::testing
