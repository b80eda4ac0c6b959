#pragma once
// Which account a uid belongs to, by the machine's subordinate uid ranges
// (/etc/subuid): an account listed there may run processes under every uid
// of its ranges (newuidmap maps them into a user namespace for it), so a
// kernel uid alone does not say whose a process is.
//
// The file: one range a line, "owner:first:count"; the owner is an account
// name, or a uid in decimal. '#' starts a comment line; blank lines are
// skipped. A line that is not of that form, names an empty range, or one
// that would reach uid 4294967295 (no uid: (uid_t)-1) is left out and named
// among the problems; the lines around it still count.
//
// The rule (subordinate_accounts::account_of), for a uid:
// - one of the `standalone` uids (root, the caller's own user), or a uid that
//   owns a range: itself. Nobody's own account is ever folded into another,
//   whatever range happens to cover its uid.
// - inside a range: that range's owner. Where ranges overlap, the first line
//   of the file that covers the uid decides (the order the file gives,
//   stable across readings; later lines add only the uids no earlier line
//   covers).
// - anywhere else: itself.
// The ranges of a standalone owner (root's) are one account of their own,
// apart from that owner, so that what they run never counts as root. So are
// the ranges of an owner that cannot be told: a name the account database
// does not know, or one whose lookup failed. Their uids then still count as
// one account (never as many, never as someone else's), and a failed lookup
// is named among the problems as the failure it is, never as "no such
// account". Such an account is numbered by its lowest uid that counts as
// it, which no other account can have (it is in a range, and neither
// standalone nor an owner).
//
// Bounds: at most max_subordinate_file_bytes are read and at most
// max_subordinate_ranges ranges taken (65,536 ranges of Debian's default
// 65,536 uids fill the uid space); past either, the rest is left out and
// named. Nothing here throws for what the file says.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/filesystem/path.hpp>

namespace vyro::kit {

class account_database;

constexpr std::size_t max_subordinate_file_bytes = 8u * 1024u * 1024u;
constexpr std::size_t max_subordinate_ranges = 65536;
// Problems kept word for word; further ones are only counted.
constexpr std::size_t max_subordinate_problems = 32;

// One line of the file. `owner` as written (a name, or a uid in decimal).
struct subordinate_range {
    std::string owner;
    std::uint32_t first = 0;
    std::uint32_t count = 0;
    std::size_t line = 0;  // from 1
};

// What was made of a file or a table: the first problems word for word
// ("/etc/subuid line 3: ..."), and how many more there were.
struct subordinate_problems {
    std::vector<std::string> texts;
    std::size_t left_out = 0;
    void add(std::string text);
    bool empty() const { return texts.empty(); }
};

struct subordinate_listing {
    std::vector<subordinate_range> ranges;
    subordinate_problems problems;
};

// `text` is the file's content (cut at max_subordinate_file_bytes by the
// caller); `source` names it in the problems.
subordinate_listing parse_subordinate_ids(std::string_view text, const std::string& source);

// How a file was when it was read: a reading is current while these hold
// (a rename over it changes the inode, a write the size or the times).
struct file_stamp {
    bool exists = false;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t modified_ns = 0;
    std::int64_t changed_ns = 0;
    bool operator==(const file_stamp& other) const;
    bool operator!=(const file_stamp& other) const { return !(*this == other); }
};

// The stamp of `path` now (one stat; a missing file is a stamp too). "" or
// the error, naming the path.
std::string stamp_of(const boost::filesystem::path& path, file_stamp& stamp);

// Reads `path` whole into `text` with the stamp of what was read (from the
// descriptor read). A missing file is no error: an empty text. "" or the
// error naming the path (not a regular file, larger than
// max_subordinate_file_bytes, a read that failed).
std::string read_subordinate_file(const boost::filesystem::path& path, std::string& text, file_stamp& stamp);

class subordinate_accounts {
public:
    // No ranges: every uid counts as itself.
    subordinate_accounts() = default;

    // The table of `listing`, owners named by name looked up in `accounts`
    // (every lookup's outcome goes into `problems` when it is not an
    // account). `standalone`: the uids that always count as themselves and
    // whose ranges make an account of their own.
    static subordinate_accounts build(const subordinate_listing& listing, const account_database& accounts,
                                      const std::vector<std::uint32_t>& standalone, subordinate_problems& problems);

    // The account `uid` counts as (the rule at the top of this file).
    std::uint32_t account_of(std::uint32_t uid) const;
    // Some owner's lookup failed (looking again later may tell it).
    bool lookups_failed() const { return m_lookups_failed; }
    // The pieces of the uid space that count as another account.
    std::size_t pieces() const { return m_pieces.size(); }

private:
    struct piece {
        std::uint32_t first;
        std::uint32_t last;
        std::uint32_t account;
    };
    // Sorted by `first`, disjoint.
    std::vector<piece> m_pieces;
    // Sorted: standalone uids and the owners' own.
    std::vector<std::uint32_t> m_themselves;
    bool m_lookups_failed = false;
};

}  // namespace vyro::kit
