/*
 * Follows subordinate uids from the text of their file to the account each uid counts as.
 * parse_subordinate_ids turns lines into ranges and a list of problems,
 * subordinate_accounts::build looks the owners up in an account database and makes a table, and
 * account_of answers for a single uid. Faults in the input are collected as texts beside the
 * result, so one bad line does not cost the others. A database with a few fixed names keeps the
 * outcome independent of the machine's accounts, and reading and stamping are tested on real files
 * in a scratch folder.
 */
#include "vyro/kit/subordinate_ids.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <string>
#include <vector>

#include "vyro/kit/account_database.hpp"
#include "vyro/testing/files.hpp"
#include "vyro/testing/scratch.hpp"

namespace vyro::kit {
namespace {

// Accounts by name: alice 1000, bob 1001, root 0; "ldapuser" cannot be
// looked up (a directory out of reach).
class named_accounts : public account_database {
public:
    // Returning 0 with found empty means the lookup worked and there is no such entry; a failure
    // is a nonzero errno value, as in find_account_named.
    int find_group(std::uint32_t, std::optional<group_record>& found) const override
    {
        found.reset();
        return 0;
    }
    int find_account(std::uint32_t, std::optional<account_record>& found) const override
    {
        found.reset();
        return 0;
    }
    int each_account(const std::function<bool(const account_record&)>&) const override { return 0; }
    int find_account_named(const std::string& name, std::optional<account_record>& found) const override
    {
        // Cleared first, so that a record from an earlier call cannot pass for the answer after a
        // miss or a failure.
        found.reset();
        // Counted before the outcome is known, so failed lookups count as well.
        ++asked;
        // A failed lookup returns an error, while a name missing from the map below returns 0 with
        // nothing found. The table tests rely on the two being told apart.
        if (name == "ldapuser")
            return EIO;
        const std::map<std::string, std::uint32_t> known{{"alice", 1000}, {"bob", 1001}, {"root", 0}};
        if (const auto it = known.find(name); it != known.end()) {
            account_record record;
            record.uid = it->second;
            record.name = name;
            found = record;
        }
        return 0;
    }
    // Mutable because the lookup that counts is const.
    mutable int asked = 0;
};

// What a case expects of one range. The owner stays text, as written in the file, whether it is a
// name or a uid; lines are numbered from 1.
struct parsed_range {
    std::string owner;
    std::uint32_t first;
    std::uint32_t count;
    std::size_t line;
};

TEST(subordinate_ids, lines_are_taken_or_left_out_each_on_its_own)
{
    struct case_t {
        const char* what;
        std::string text;
        std::vector<parsed_range> ranges;
        std::vector<std::string> problems;  // a part of each problem, in order
    };
    const std::vector<case_t> cases = {
        {"Debian's useradd",
         "alice:100000:65536\nbob:165536:65536\n",
         {{"alice", 100000, 65536, 1}, {"bob", 165536, 65536, 2}},
         {}},
        {"comments, blank lines and no newline at the end",
         "# made by hand\n\nalice:100000:65536\n\n#x:1:2\n1001:5:6",
         {{"alice", 100000, 65536, 3}, {"1001", 5, 6, 6}},
         {}},
        {"the tools' number forms",
         "a:0x10000:0x10\nb:0200000:010\nc:0:1\n",
         {{"a", 65536, 16, 1}, {"b", 65536, 8, 2}, {"c", 0, 1, 3}},
         {}},
        {"malformed lines between good ones",
         "alice:100000\nalice:1:2:3\n:5:6\nbob:x:1\nbob:1:\nbob:-1:2\nbob: 1:2\nbob:0x:2\nbob:09:1\nbob:1:2\n",
         {{"bob", 1, 2, 10}},
         {"line 1: \"alice:100000\" is not owner:first:count", "line 2:", "line 3: no owner",
          "line 4: \"bob:x:1\" has a first uid or count that is not a number",
          "line 5:", "line 6:", "line 7:", "line 8:", "line 9:"}},
        {"an empty range", "alice:5:0\n", {}, {"line 1: an empty range"}},
        {"ranges that reach uid 4294967295 or pass 32 bits",
         "a:4294967295:1\nb:4294967294:2\nc:1:4294967295\nd:4294967296:1\ne:4294967294:1\nf:0:4294967295\n",
         {{"e", 4294967294u, 1, 5}, {"f", 0, 4294967295u, 6}},
         {"line 1: the range of 1 from 4294967295 passes uid 4294967294", "line 2:", "line 3:", "line 4:"}},
        {"duplicates are kept as written",
         "alice:100:10\nalice:100:10\n",
         {{"alice", 100, 10, 1}, {"alice", 100, 10, 2}},
         {}},
        {"a carriage return is no part of a number", "alice:100:10\r\n", {}, {"line 1:"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto listing = parse_subordinate_ids(c.text, "/etc/subuid");
        // An ASSERT, because the loop below indexes both lists by the expected size.
        ASSERT_EQ(c.ranges.size(), listing.ranges.size());
        for (std::size_t i = 0; i < c.ranges.size(); ++i) {
            EXPECT_EQ(c.ranges[i].owner, listing.ranges[i].owner);
            EXPECT_EQ(c.ranges[i].first, listing.ranges[i].first);
            EXPECT_EQ(c.ranges[i].count, listing.ranges[i].count);
            EXPECT_EQ(c.ranges[i].line, listing.ranges[i].line);
        }
        ASSERT_EQ(c.problems.size(), listing.problems.texts.size());
        // Each problem text starts its account of the fault with the file's name and the line; a
        // case gives only as much of the rest as matters to it.
        for (std::size_t i = 0; i < c.problems.size(); ++i)
            EXPECT_NE(std::string::npos, listing.problems.texts[i].find("/etc/subuid " + c.problems[i]))
                << listing.problems.texts[i];
    }
}

TEST(subordinate_ids, ranges_and_problems_past_their_bounds_are_counted_not_kept)
{
    std::string text;
    // Three ranges more than are kept, each of one uid and two apart (0, 2, 4 and so on), so that
    // they do not overlap.
    for (std::size_t i = 0; i < max_subordinate_ranges + 3; ++i)
        text += "u:" + std::to_string(i * 2) + ":1\n";
    for (std::size_t i = 0; i < max_subordinate_problems + 5; ++i)
        text += "bad line\n";
    const auto listing = parse_subordinate_ids(text, "f");
    EXPECT_EQ(max_subordinate_ranges, listing.ranges.size());
    EXPECT_EQ(max_subordinate_problems, listing.problems.texts.size());
    // Each range past the bound is a problem too. That makes 3 + max_subordinate_problems + 5
    // problems, of which the maximum is kept and 8 are only counted.
    EXPECT_EQ(3u + 5u, listing.problems.left_out);
    // The surplus ranges come before the bad lines in the text, so the first problem kept is about
    // them.
    EXPECT_NE(std::string::npos, listing.problems.texts[0].find("past the 65536 ranges taken"));
}

// The account each uid counts as, root (0) and the server's own user (7)
// standalone.
TEST(subordinate_ids, each_uid_counts_as_the_owner_of_its_range)
{
    struct case_t {
        const char* what;
        std::string text;
        // Pairs of a uid and the account it must count as. A uid outside every range counts as
        // itself: 165536:65536 ends at 231071, so 231072 stays 231072.
        std::vector<std::pair<std::uint32_t, std::uint32_t>> uid_account;
        std::vector<std::string> problems;  // a part of each problem, in order
    };
    const std::vector<case_t> cases = {
        {"an owner by name and one by uid, and the uids outside",
         "alice:100000:65536\n1001:165536:65536\n",
         {{100000, 1000},
          {165535, 1000},
          {165536, 1001},
          {231071, 1001},
          {231072, 231072},
          {99999, 99999},
          {1000, 1000},
          {1001, 1001},
          {0, 0}},
         {}},
        {"a name and its uid are one owner", "alice:100:10\n1000:200:10\n", {{105, 1000}, {205, 1000}}, {}},
        {"overlaps: the first line that covers a uid decides",
         "alice:100:100\nbob:150:100\nbob:50:200\n",
         {{99, 1001}, {50, 1001}, {100, 1000}, {199, 1000}, {200, 1001}, {249, 1001}, {250, 250}},
         {"line 2 (\"bob\") are also in an earlier line's range", "line 3 (\"bob\")"}},
        {"duplicates change nothing", "alice:100:10\nalice:100:10\n", {{100, 1000}, {109, 1000}, {110, 110}}, {}},
        {"an owner's own uid counts as itself inside another's range",
         "bob:900:200\nalice:5000:10\n",
         {{1000, 1000}, {999, 1001}, {1001, 1001}, {5000, 1000}},
         {}},
        {"root's ranges are one account of their own, numbered by their lowest uid",
         "root:300000:10\n0:400000:10\nalice:100:10\n",
         {{300000, 300000}, {300009, 300000}, {400005, 300000}, {0, 0}, {105, 1000}},
         {}},
        {"the server's own user's range is an account of its own too; standalone uids inside ranges stay themselves",
         "7:0:20\nalice:20:10\n",
         {{7, 7}, {0, 0}, {1, 1}, {6, 1}, {8, 1}, {19, 1}, {25, 1000}},
         {}},
        {"an account of its own is numbered by a uid that counts as it, never by an owner's",
         "root:1000:5\nalice:2000:5\n",
         {{1000, 1000}, {1001, 1001}, {1004, 1001}, {2000, 1000}},
         {}},
        {"a name nobody has: one account of its own",
         "ghost:500:10\nghost:700:10\nalice:100:10\n",
         {{500, 500}, {509, 500}, {705, 500}, {105, 1000}},
         {"no account is named \"ghost\""}},
        {"a failed lookup is named as the failure, and its ranges are one account of their own",
         "ldapuser:500:10\nldapuser:600:10\n",
         {{500, 500}, {605, 500}, {1000, 1000}},
         {"cannot look up the user named \"ldapuser\" (owner of subordinate uids): Input/output error"}},
        {"a numeric owner written with a leading zero is a name, as the tools read it",
         "01000:500:10\n",
         {{505, 500}},
         {"no account is named \"01000\""}},
        {"the last uid there is", "alice:4294967290:5\n", {{4294967294u, 1000}, {4294967295u, 4294967295u}}, {}},
        {"the whole uid space under one owner",
         "alice:0:4294967295\n",
         {{0, 0}, {7, 7}, {1, 1000}, {4294967294u, 1000}, {4294967295u, 4294967295u}},
         {}},
    };
    named_accounts accounts;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto listing = parse_subordinate_ids(c.text, "/etc/subuid");
        // The text must parse without problems, so that the ones compared below come from build
        // alone.
        ASSERT_TRUE(listing.problems.empty()) << listing.problems.texts[0];
        subordinate_problems problems;
        // The set names the standalone uids, 0 and 7, which stay themselves even where a range
        // covers them.
        const auto table = subordinate_accounts::build(listing, accounts, {0, 7}, problems);
        for (const auto& [uid, account] : c.uid_account)
            EXPECT_EQ(account, table.account_of(uid)) << "uid " << uid;
        ASSERT_EQ(c.problems.size(), problems.texts.size()) << (problems.empty() ? "" : problems.texts[0]);
        for (std::size_t i = 0; i < c.problems.size(); ++i)
            EXPECT_NE(std::string::npos, problems.texts[i].find(c.problems[i])) << problems.texts[i];
        // Only a lookup that failed sets this. A name that nobody has, such as ghost, is reported
        // as a problem but is a definite answer.
        EXPECT_EQ(c.text.find("ldapuser") != std::string::npos, table.lookups_failed());
    }
}

TEST(subordinate_ids, each_owner_is_looked_up_once_per_table)
{
    named_accounts accounts;
    const auto listing = parse_subordinate_ids("alice:100:10\nalice:200:10\nbob:300:1\nalice:400:1\n1001:5:1\n", "f");
    subordinate_problems problems;
    const auto table = subordinate_accounts::build(listing, accounts, {0}, problems);
    // alice owns three ranges and bob one, which makes two lookups by name. The owner 1001 is a
    // number and needs none.
    EXPECT_EQ(2, accounts.asked);
    EXPECT_EQ(1001u, table.account_of(5));
}

TEST(subordinate_ids, the_file_is_read_with_its_stamp_and_bounded)
{
    vyro::testing::scratch_folder folder("subuid");
    const auto path = folder / "subuid";
    std::string text;
    file_stamp stamp;
    // A missing file is no error: the returned text is empty, and the stamp records the absence.
    EXPECT_EQ("", read_subordinate_file(path, text, stamp));
    EXPECT_FALSE(stamp.exists);
    file_stamp now;
    EXPECT_EQ("", stamp_of(path, now));
    // Two stamps of a missing file are equal, so a file that stays away does not look like a
    // change.
    EXPECT_EQ(stamp, now);

    vyro::testing::write_file(path, "alice:100:10\n");
    EXPECT_EQ("", read_subordinate_file(path, text, stamp));
    EXPECT_EQ("alice:100:10\n", text);
    EXPECT_TRUE(stamp.exists);
    EXPECT_EQ("", stamp_of(path, now));
    // The stamp handed out with the text equals one taken afterwards, as long as the file is left
    // alone. Comparing the two thus tells whether the text is still current, without reading it
    // again.
    EXPECT_EQ(stamp, now);

    // Replaced as the tools replace it (a new file renamed over it): even
    // at the same size and within the same clock tick, another stamp.
    vyro::testing::write_file(folder / "subuid+", "alice:200:10\n");
    boost::filesystem::rename(folder / "subuid+", path);
    EXPECT_EQ("", stamp_of(path, now));
    EXPECT_NE(stamp, now);

    // One byte over the bound of 8388608. The bytes are all comment signs, so only the size can be
    // the reason for the refusal.
    vyro::testing::write_file(path, std::string(max_subordinate_file_bytes + 1, '#'));
    const std::string error = read_subordinate_file(path, text, stamp);
    EXPECT_NE(std::string::npos, error.find(path.string() + " has 8388609 bytes, more than the 8388608 read")) << error;
    // text still held the line from the earlier read; a refusal clears it, so old content cannot
    // be taken for the file's.
    EXPECT_TRUE(text.empty());

    boost::filesystem::remove(path);
    // A directory at the same path exists but cannot be read as text; it must give an error of its
    // own and not pass for a missing file.
    boost::filesystem::create_directory(path);
    EXPECT_EQ(path.string() + " is not a regular file", read_subordinate_file(path, text, stamp));
}

}  // namespace
}  // namespace vyro::kit
