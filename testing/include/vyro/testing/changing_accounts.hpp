#pragma once
// The account database as a directory whose answer for one account changes
// after the first lookup (the account removed, its home moved, the
// directory out of reach), counting every lookup by id: for tests that a
// run asks once and keeps that answer. The machine's own answers for
// everyone else. Put in the system's place with replaced_accounts
// (accounts.hpp).

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "vyro/kit/account_database.hpp"

namespace vyro::testing {

class changing_account_lookup : public vyro::kit::account_database {
public:
    struct answer {
        int error = 0;
        std::optional<vyro::kit::account_record> account;
    };

    // The first lookup of `uid` answers `first`, every later one `later`.
    changing_account_lookup(std::uint32_t uid, answer first, answer later)
        : m_uid(uid), m_first(std::move(first)), m_later(std::move(later))
    {
    }

    // How many times `uid` was looked up by id.
    int asked(std::uint32_t uid) const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto it = m_asked.find(uid);
        return it == m_asked.end() ? 0 : it->second;
    }

    int find_group(std::uint32_t gid, std::optional<vyro::kit::group_record>& found) const override
    {
        return vyro::kit::system_accounts().find_group(gid, found);
    }
    int find_account(std::uint32_t uid, std::optional<vyro::kit::account_record>& found) const override
    {
        found.reset();
        int count = 0;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            count = ++m_asked[uid];
        }
        if (uid != m_uid)
            return vyro::kit::system_accounts().find_account(uid, found);
        const answer& given = count == 1 ? m_first : m_later;
        found = given.account;
        return given.error;
    }
    int each_account(const std::function<bool(const vyro::kit::account_record&)>& each) const override
    {
        return vyro::kit::system_accounts().each_account(each);
    }

    // An account record as a directory gives it.
    static vyro::kit::account_record record(std::uint32_t uid, std::uint32_t gid, const std::string& home)
    {
        vyro::kit::account_record out;
        out.uid = uid;
        out.gid = gid;
        out.name = "account-" + std::to_string(uid);
        out.home = home;
        return out;
    }

private:
    std::uint32_t m_uid;
    answer m_first;
    answer m_later;
    mutable std::mutex m_mutex;
    mutable std::map<std::uint32_t, int> m_asked;
};

}  // namespace vyro::testing
