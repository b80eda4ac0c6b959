#pragma once
// The machine's account database with one account more: a uid a test picked
// at run time, its primary group the same number, so that an elevation can
// name it (trust.hpp believes only a user the database knows).

#include <cstdint>
#include <functional>
#include <optional>

#include "vyro/kit/account_database.hpp"

namespace vyro::kit::testing {

class added_account : public account_database {
public:
    explicit added_account(std::uint32_t uid) : m_uid(uid) {}

    int find_group(std::uint32_t gid, std::optional<group_record>& found) const override
    {
        return system_accounts().find_group(gid, found);
    }
    int find_account(std::uint32_t uid, std::optional<account_record>& found) const override
    {
        if (uid != m_uid)
            return system_accounts().find_account(uid, found);
        found = account_record{uid, uid, "added-" + std::to_string(uid), "/nonexistent"};
        return 0;
    }
    int each_account(const std::function<bool(const account_record&)>& each) const override
    {
        return system_accounts().each_account(each);
    }

private:
    std::uint32_t m_uid;
};

}  // namespace vyro::kit::testing
