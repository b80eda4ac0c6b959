/*
 * Turns text of owner:first:count lines into a table that tells which account a uid counts as. The
 * text and a stamp of its file come from read_subordinate_file, parse_subordinate_ids keeps the
 * well-formed ranges, and subordinate_accounts::build resolves their owners and flattens overlaps
 * into sorted, disjoint pieces for account_of to search. Bad lines and unknown owners do not stop
 * the work: they are gathered as a bounded list of problems. A later stamp_of can be compared with
 * the stamp from the read to tell whether the file has changed.
 */
#include "vyro/kit/subordinate_ids.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>

#include "vyro/kit/account_database.hpp"
#include "vyro/kit/names.hpp"
#include "vyro/kit/unique_fd.hpp"

namespace vyro::kit {

namespace {

// (uid_t)-1 is no uid: the last one a range may reach is one below.
constexpr std::uint64_t last_uid = 0xfffffffeu;

// A number as the system's tools read these fields (strtoul with base 0):
// decimal, hexadecimal after "0x", octal after a leading 0; no sign, no
// blanks. Empty when it is none, or past 32 bits.
std::optional<std::uint32_t> number_of(std::string_view text)
{
    unsigned base = 10;
    // Needs a digit after the prefix: "0x10" gives 16, while a bare "0x" falls to the octal branch
    // and fails on the x. A lone "0" stays decimal.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    } else if (text.size() > 1 && text[0] == '0') {
        base = 8;
        text.remove_prefix(1);
    }
    if (text.empty())
        return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        unsigned digit = 0;
        if (c >= '0' && c <= '9')
            digit = static_cast<unsigned>(c - '0');
        else if (base == 16 && c >= 'a' && c <= 'f')
            digit = static_cast<unsigned>(c - 'a' + 10);
        else if (base == 16 && c >= 'A' && c <= 'F')
            digit = static_cast<unsigned>(c - 'A' + 10);
        else
            return std::nullopt;
        // Matters for octal, where 8 and 9 pass the character test above: "08" is refused and
        // "010" gives 8.
        if (digit >= base)
            return std::nullopt;
        value = value * base + digit;
        // Checked after each digit, so the value is at most 32 bits before the next multiplication
        // and the 64-bit sum cannot wrap, however long the text.
        if (value > 0xffffffffu)
            return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

// The owner as a uid when it is written as the tools write a uid (decimal,
// no leading zero): they match an owner to a uid by that text alone.
std::optional<std::uint32_t> owner_uid(const std::string& owner)
{
    // Ten digits are enough for last_uid, and the length limit keeps std::stoull from throwing.
    // "0" passes, but "007" does not and is then looked up as a name.
    if (owner.empty() || owner.size() > 10 || (owner.size() > 1 && owner[0] == '0') ||
        !std::all_of(owner.begin(), owner.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    const std::uint64_t value = std::stoull(owner);
    if (value > last_uid)
        return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

// Cuts before converting, so an overlong line cannot swell a message: 65 bytes show as the first
// 64 followed by "...".
std::string shown(std::string_view text)
{
    constexpr std::size_t longest = 64;
    std::string out = printable_text(std::string(text.substr(0, longest)));
    if (text.size() > longest)
        out += "...";
    return out;
}

std::int64_t nanoseconds(const struct timespec& t)
{
    return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

file_stamp stamp_from(const struct stat& info)
{
    file_stamp out;
    out.exists = true;
    out.device = static_cast<std::uint64_t>(info.st_dev);
    out.inode = static_cast<std::uint64_t>(info.st_ino);
    out.size = static_cast<std::uint64_t>(info.st_size);
    out.modified_ns = nanoseconds(info.st_mtim);
    // The change time also moves when a tool sets the modification time back, so such an edit
    // still alters the stamp.
    out.changed_ns = nanoseconds(info.st_ctim);
    return out;
}

}  // namespace

// Past the limit a problem is only counted in left_out, so a file full of bad lines cannot grow
// the list without bound.
void subordinate_problems::add(std::string text)
{
    if (texts.size() < max_subordinate_problems)
        texts.push_back(std::move(text));
    else
        ++left_out;
}

subordinate_listing parse_subordinate_ids(std::string_view text, const std::string& source)
{
    subordinate_listing out;
    std::size_t number = 0;
    bool full = false;
    while (!text.empty()) {
        // Blank and comment lines are counted too, so the numbers in the problems match what an
        // editor shows.
        ++number;
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // The last line may lack its newline; the whole rest is then consumed, which ends the
        // loop.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (line.empty() || line[0] == '#')
            continue;
        const std::string where = source + " line " + std::to_string(number) + ": ";
        // Once the limit is reached, later lines are reported without being parsed, except blank
        // lines and comments.
        if (full) {
            out.problems.add(where + "past the " + std::to_string(max_subordinate_ranges) + " ranges taken, left out");
            continue;
        }
        const std::size_t first_colon = line.find(':');
        const std::size_t second_colon =
            first_colon == std::string_view::npos ? first_colon : line.find(':', first_colon + 1);
        // Exactly two colons are required: "a:1" and "a:1:2:3" are both left out.
        if (second_colon == std::string_view::npos || line.find(':', second_colon + 1) != std::string_view::npos) {
            out.problems.add(where + "\"" + shown(line) + "\" is not owner:first:count, left out");
            continue;
        }
        const std::string_view owner = line.substr(0, first_colon);
        const auto first = number_of(line.substr(first_colon + 1, second_colon - first_colon - 1));
        const auto count = number_of(line.substr(second_colon + 1));
        if (owner.empty()) {
            out.problems.add(where + "no owner, left out");
            continue;
        }
        if (!first || !count) {
            out.problems.add(where + "\"" + shown(line) + "\" has a first uid or count that is not a number, left out");
            continue;
        }
        if (*count == 0) {
            out.problems.add(where + "an empty range, left out");
            continue;
        }
        // The last uid is first + count - 1, summed in 64 bits because 32 could wrap. From
        // 4294967294 a count of 1 is accepted and a count of 2 is not.
        if (static_cast<std::uint64_t>(*first) + *count - 1 > last_uid) {
            out.problems.add(where + "the range of " + std::to_string(*count) + " from " + std::to_string(*first) +
                             " passes uid " + std::to_string(last_uid) + ", left out");
            continue;
        }
        out.ranges.push_back(subordinate_range{std::string(owner), *first, *count, number});
        full = out.ranges.size() >= max_subordinate_ranges;
    }
    return out;
}

bool file_stamp::operator==(const file_stamp& other) const
{
    return exists == other.exists && device == other.device && inode == other.inode && size == other.size &&
           modified_ns == other.modified_ns && changed_ns == other.changed_ns;
}

// Returns an error message, empty on success. A missing file is no error: the stamp then stays as
// file_stamp() makes it, so two looks at a missing file compare equal.
std::string stamp_of(const boost::filesystem::path& path, file_stamp& stamp)
{
    stamp = file_stamp();
    struct stat info;
    if (::stat(path.c_str(), &info) == 0) {
        stamp = stamp_from(info);
        return "";
    }
    if (errno == ENOENT)
        return "";
    return "cannot look at " + path.string() + ": " + std::strerror(errno);
}

// Returns an error message, empty on success or when the file is missing. The stamp is filled only
// after a successful read, so a failure never leaves the stamp of a file whose text was not
// obtained.
std::string read_subordinate_file(const boost::filesystem::path& path, std::string& text, file_stamp& stamp)
{
    text.clear();
    stamp = file_stamp();
    // O_NONBLOCK keeps the open from hanging on a FIFO without a writer, and O_NOCTTY keeps a
    // terminal from becoming the controlling one; the regular-file test below then turns both
    // away.
    unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd)
        return errno == ENOENT ? "" : "cannot open " + path.string() + ": " + std::strerror(errno);
    // Asked of the descriptor, not the path, so size and stamp belong to the file being read even
    // if the path is replaced meanwhile. Being taken before the read, the stamp does not vouch for
    // a change made during it.
    struct stat info;
    if (::fstat(fd.get(), &info) != 0)
        return "cannot look at " + path.string() + ": " + std::strerror(errno);
    if (!S_ISREG(info.st_mode))
        return path.string() + " is not a regular file";
    if (static_cast<std::uint64_t>(info.st_size) > max_subordinate_file_bytes)
        return path.string() + " has " + std::to_string(info.st_size) + " bytes, more than the " +
               std::to_string(max_subordinate_file_bytes) + " read";
    text.resize(static_cast<std::size_t>(info.st_size));
    std::error_code ec;
    const std::size_t got = read_full(fd.get(), text.data(), text.size(), ec);
    if (ec) {
        text.clear();
        return "cannot read " + path.string() + ": " + ec.message();
    }
    // Cut short while being read: what is there now; the stamp then
    // differs from the file's, and the next look reads it again.
    text.resize(got);
    stamp = stamp_from(info);
    return "";
}

// Works in four steps: resolve each owner once, collect the uids that count as themselves, lay the
// ranges into one uid space where earlier lines win, then give each piece its account number.
subordinate_accounts subordinate_accounts::build(const subordinate_listing& listing, const account_database& accounts,
                                                 const std::vector<std::uint32_t>& standalone,
                                                 subordinate_problems& problems)
{
    subordinate_accounts out;
    // Each owner as written, told once: a uid, or why it is none.
    struct owner_answer {
        std::optional<std::uint32_t> uid;
    };
    std::map<std::string, owner_answer> owners;
    for (const auto& range : listing.ranges) {
        auto [it, fresh] = owners.try_emplace(range.owner);
        if (!fresh)
            continue;
        // An owner written as a uid is taken as one without asking the database, even if an
        // account has that text as its name.
        if (const auto uid = owner_uid(range.owner)) {
            it->second.uid = uid;
            continue;
        }
        std::optional<account_record> found;
        if (const int error = accounts.find_account_named(range.owner, found)) {
            // Set only when the database reports an error, not when it answers that the name does
            // not exist, so the two cases stay distinguishable in the result.
            out.m_lookups_failed = true;
            problems.add("the account database cannot look up the user named \"" + shown(range.owner) +
                         "\" (owner of subordinate uids): " + std::strerror(error) +
                         "; its ranges count as one account of their own");
        } else if (!found) {
            problems.add("no account is named \"" + shown(range.owner) +
                         "\" (owner of subordinate uids); its ranges count as one account of their own");
        } else {
            it->second.uid = found->uid;
        }
    }

    std::vector<std::uint32_t> themselves = standalone;
    const auto is_standalone = [&](std::uint32_t uid) {
        return std::find(standalone.begin(), standalone.end(), uid) != standalone.end();
    };
    for (const auto& entry : owners)
        if (entry.second.uid)
            themselves.push_back(*entry.second.uid);
    // Sorted and without duplicates, because binary_search is used on it below and in account_of.
    std::sort(themselves.begin(), themselves.end());
    themselves.erase(std::unique(themselves.begin(), themselves.end()), themselves.end());

    // Accounts by what names them: an owner's uid, or for the accounts of
    // their own, "=" and the standalone uid, or "?" and the owner as
    // written (a name no lookup told).
    std::map<std::string, std::size_t> group_index;
    struct group {
        std::optional<std::uint32_t> account;  // an ordinary owner's uid
        std::optional<std::uint32_t> lowest;   // of their own: the lowest uid counted
    };
    std::vector<group> groups;
    // Ranges share a group when their owners resolve to the same uid, so "alice" with uid 1000 and
    // a plain "1000" become one account. The "=" and "?" prefixes keep the other groups from
    // colliding with these all-digit keys.
    const auto group_of = [&](const subordinate_range& range) {
        const auto& answer = owners.at(range.owner);
        std::string name;
        group made;
        if (answer.uid && !is_standalone(*answer.uid)) {
            name = std::to_string(*answer.uid);
            made.account = answer.uid;
        } else if (answer.uid) {
            // A standalone owner does not absorb its ranges: if 0 is standalone and owns 100000 to
            // 165535, those uids normally count as account 100000 and 0 remains itself.
            name = "=" + std::to_string(*answer.uid);
        } else {
            name = "?" + range.owner;
        }
        auto [it, fresh] = group_index.try_emplace(name, groups.size());
        if (fresh)
            groups.push_back(made);
        return it->second;
    };

    // The uid space as the file gives it, first line first: each range adds
    // the uids no earlier range took.
    struct taken {
        std::uint32_t last;
        std::size_t group;
    };
    // Keyed by a piece's first uid. The pieces never overlap, since only the gaps left by earlier
    // ranges are inserted.
    std::map<std::uint32_t, taken> space;
    for (const auto& range : listing.ranges) {
        const std::size_t index = group_of(range);
        const std::uint64_t last = static_cast<std::uint64_t>(range.first) + range.count - 1;
        std::vector<std::pair<std::uint32_t, std::uint32_t>> added;
        std::uint64_t cursor = range.first;
        // upper_bound gives the first piece starting after range.first; the one before it matters
        // too when it reaches into this range.
        auto it = space.upper_bound(range.first);
        if (it != space.begin() && std::prev(it)->second.last >= range.first)
            --it;
        bool overlapped_other = false;
        // The cursor is the lowest uid not yet dealt with. With 100-199 and 300-349 taken, a range
        // 150-399 moves it to 200, adds 200-299, moves it to 350, and the check after the loop
        // adds 350-399.
        for (; it != space.end() && it->first <= last; ++it) {
            if (it->first > cursor)
                added.emplace_back(static_cast<std::uint32_t>(cursor), it->first - 1);
            cursor = std::max<std::uint64_t>(cursor, static_cast<std::uint64_t>(it->second.last) + 1);
            // Overlap within the same account changes nothing about who a uid counts as, so it is
            // not reported.
            overlapped_other = overlapped_other || it->second.group != index;
        }
        if (cursor <= last)
            added.emplace_back(static_cast<std::uint32_t>(cursor), static_cast<std::uint32_t>(last));
        if (overlapped_other)
            problems.add("subordinate uids of line " + std::to_string(range.line) + " (\"" + shown(range.owner) +
                         "\") are also in an earlier line's range of another owner: they count as that owner's");
        for (const auto& [first, piece_last] : added)
            space.emplace(first, taken{piece_last, index});
    }

    // The accounts of their own are numbered by their lowest uid that does
    // not count as itself.
    for (const auto& [first, part] : space) {
        auto& owner = groups[part.group];
        if (owner.account || owner.lowest)
            continue;
        // The map runs upwards, so the first free uid found is the group's lowest: for a piece
        // 5000-5999 with 5000 counting as itself, it is 5001. Taken from disjoint pieces and
        // absent from themselves, the number cannot equal that of another group.
        std::uint64_t candidate = first;
        while (candidate <= part.last &&
               std::binary_search(themselves.begin(), themselves.end(), static_cast<std::uint32_t>(candidate)))
            ++candidate;
        if (candidate <= part.last)
            owner.lowest = static_cast<std::uint32_t>(candidate);
    }
    for (const auto& [first, part] : space) {
        const auto& owner = groups[part.group];
        const auto account = owner.account ? owner.account : owner.lowest;
        // A piece of an account of its own whose every uid counts as itself
        // counts nothing.
        if (!account)
            continue;
        // Joins touching pieces of one account, so 100-199 and 200-299 become 100-299. The map's
        // order leaves m_pieces sorted by first, as account_of requires.
        if (!out.m_pieces.empty() && out.m_pieces.back().account == *account &&
            static_cast<std::uint64_t>(out.m_pieces.back().last) + 1 == first)
            out.m_pieces.back().last = part.last;
        else
            out.m_pieces.push_back(subordinate_accounts::piece{first, part.last, *account});
    }
    out.m_themselves = std::move(themselves);
    return out;
}

// Uids that count as themselves are tested first, so an owner's uid lying inside another owner's
// range keeps its own account. A uid outside the pieces is returned unchanged.
std::uint32_t subordinate_accounts::account_of(std::uint32_t uid) const
{
    if (std::binary_search(m_themselves.begin(), m_themselves.end(), uid))
        return uid;
    // Finds the first piece starting after uid, so the one before it is the sole candidate. With a
    // single piece 100-199 of account 1000, uid 150 gives 1000, while 250 is past its end and
    // gives 250.
    auto it = std::upper_bound(m_pieces.begin(), m_pieces.end(), uid,
                               [](std::uint32_t value, const piece& p) { return value < p.first; });
    if (it == m_pieces.begin())
        return uid;
    --it;
    return uid <= it->last ? it->account : uid;
}

}  // namespace vyro::kit
