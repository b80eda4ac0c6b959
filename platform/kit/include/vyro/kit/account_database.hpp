#pragma once
// The user and group databases as the trust rule (write_access.hpp) asks
// them: one group by id, one account by id, and the accounts the machine
// lists.
//
// The system's answers come from its own lookups (getgrgid_r, getpwuid_r,
// getpwent_r), so every source the machine has configured counts. What a
// source cannot say is part of the answer: a network directory usually
// gives an account or a group when asked for it by id but lists none of its
// accounts, and any lookup may fail (a directory out of reach, a file that
// cannot be read). The rule takes both as "someone else may be in it".
//
// It is the one account lookup of the process: the trust rule, the
// elevation's user, the storage folder's home, the log file's home, the
// console user and the user ids the product asks for all ask it, so they
// never disagree. The account a run works for is asked once per run
// (trust.hpp's run_account) and that answer serves every later step. A
// failed lookup is an error every caller names, never "no such account".
//
// A test may put a database of its own in the system's place
// (replace_accounts_for_testing), to play a source that does not list its
// accounts or one that fails; nothing else replaces it. The calls may run
// on any thread; the system's account walk is serialised (getpwent_r shares
// its position with every caller of the process).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vyro::kit {

struct account_record {
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;  // primary group
    std::string name;
    std::string home;  // as written there, not below the file-system root
};

struct group_record {
    std::string name;
    std::vector<std::string> members;  // user names, as the database lists them
};

class account_database {
public:
    virtual ~account_database() = default;

    // The group `gid`: 0 with `found` set, 0 with `found` empty when the
    // database does not know it, or the errno of a lookup that failed.
    virtual int find_group(std::uint32_t gid, std::optional<group_record>& found) const = 0;
    // The account `uid`, in the same way.
    virtual int find_account(std::uint32_t uid, std::optional<account_record>& found) const = 0;
    // Calls `each` for every account the database lists, until it returns
    // false: 0 once the list ended (or `each` stopped it), or the errno of a
    // walk that failed part-way (what was given until then stands).
    virtual int each_account(const std::function<bool(const account_record&)>& each) const = 0;
    // The account named `name`, in the same way as find_account. The
    // system's asks for that name alone; a database that does not say
    // otherwise walks its list (each_account), whose failure is the
    // lookup's.
    virtual int find_account_named(const std::string& name, std::optional<account_record>& found) const;
};

// How a failed account lookup is named wherever it ends a step: "the
// account database cannot look up uid 1000: Input/output error".
std::string account_lookup_error(std::uint32_t uid, int error);

// The machine's own databases.
const account_database& system_accounts();

// The database the trust rule asks: the system's unless a test replaced it.
const account_database& current_accounts();

// Tests only: the rule asks `database` from now on (nullptr: the system's
// again); returns the one it asked before. Set it before the code under test
// starts threads; `database` must outlive its use.
const account_database* replace_accounts_for_testing(const account_database* database);

// How many times a test replaced the database: an answer taken from the
// database in place before (trust.hpp's run_account) is not this one's.
std::uint64_t accounts_replacements();

}  // namespace vyro::kit
