#include "vyro/kit/write_access.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "vyro/kit/account_database.hpp"
#include "vyro/kit/directory.hpp"
#include "vyro/kit/trust.hpp"
#include "vyro/kit/unique_fd.hpp"
#include "vyro/testing/acl.hpp"
#include "vyro/testing/files.hpp"
#include "vyro/testing/machine.hpp"
#include "vyro/testing/other_user.hpp"
#include "vyro/testing/scratch.hpp"
#include "vyro/testing/accounts.hpp"

namespace {

namespace testing_kit = vyro::testing;
using testing_kit::acl_who;

constexpr uid_t private_uid = testing_kit::www_uid;  // group 33 is www-data's alone
constexpr gid_t private_gid = testing_kit::www_gid;
constexpr uid_t shared_uid = testing_kit::other_uid;  // group 65534 is other accounts' primary group too
constexpr gid_t shared_gid = testing_kit::other_gid;

// A group the database lists a member of (other than root), when the
// machine has one.
std::optional<std::pair<gid_t, std::string>> group_with_listed_member()
{
    std::optional<std::pair<gid_t, std::string>> found;
    ::setgrent();
    while (const struct group* entry = ::getgrent()) {
        for (char** member = entry->gr_mem; member != nullptr && *member != nullptr; ++member)
            if (std::string(*member) != "root" && std::string(*member) != "www-data") {
                found = std::pair{entry->gr_gid, std::string(*member)};
                break;
            }
        if (found)
            break;
    }
    ::endgrent();
    return found;
}

// Whether a process of `uid` with primary group `gid` and `groups` besides
// may write `path`, as the kernel says: access(W_OK) in a fresh process
// that became that process (vyro_as_user), never a fork of this one. None,
// with the test failed, when that process could not ask.
std::optional<bool> kernel_lets_write(const boost::filesystem::path& path, uid_t uid, gid_t gid,
                                      const std::vector<gid_t>& groups)
{
    const ::testing::AssertionResult asked = testing_kit::as_user(uid, gid, groups).writable(path).run();
    if (asked)
        return true;
    const std::string said = asked.message();
    if (said.find("step 1 (writable '") != std::string::npos && said.find("Permission denied") != std::string::npos)
        return false;
    ADD_FAILURE() << "uid " << uid << " could not ask whether it may write " << path << ": " << said;
    return std::nullopt;
}

// A user and group database that answers by id and lists only the accounts
// it is told to, as a network directory does; each kind of lookup can be
// made to fail.
class directory_stand_in : public vyro::kit::account_database {
public:
    int find_group(std::uint32_t gid, std::optional<vyro::kit::group_record>& found) const override
    {
        found.reset();
        if (group_error != 0)
            return group_error;
        if (const auto it = groups.find(gid); it != groups.end())
            found = it->second;
        return 0;
    }
    int find_account(std::uint32_t uid, std::optional<vyro::kit::account_record>& found) const override
    {
        found.reset();
        if (account_error != 0)
            return account_error;
        if (const auto it = accounts.find(uid); it != accounts.end())
            found = it->second;
        return 0;
    }
    int each_account(const std::function<bool(const vyro::kit::account_record&)>& each) const override
    {
        for (const auto uid : listed)
            if (!each(accounts.at(uid)))
                return 0;
        return walk_error;
    }

    std::map<std::uint32_t, vyro::kit::account_record> accounts;
    std::set<std::uint32_t> listed;  // the accounts the walk gives
    std::map<std::uint32_t, vyro::kit::group_record> groups;
    int group_error = 0;
    int account_error = 0;
    int walk_error = 0;  // after the listed accounts
};

using vyro::testing::replaced_accounts;

class write_access_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (const std::string why = testing_kit::other_user_unavailable(); !why.empty())
            GTEST_SKIP() << why;
    }

    // Who else may write `path`, asked on its open descriptor.
    static std::string writers(const boost::filesystem::path& path)
    {
        vyro::kit::unique_fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        struct stat st {};
        if (!fd || ::fstat(fd.get(), &st) != 0)
            return "(cannot open)";
        return vyro::kit::who_else_may_write(fd.get(), st);
    }

    testing_kit::scratch_folder m_scratch;
};

// Mode bits, groups and ACLs, each judged by who really may write: the
// answer names them, or is empty when only the owner (and root) may.
TEST_F(write_access_test, names_whoever_besides_the_owner_may_write)
{
    struct access_case {
        std::string name;
        uid_t uid;
        gid_t gid;
        mode_t mode;
        std::function<void(const boost::filesystem::path&)> then;
        std::string expected;  // empty: nobody; otherwise the start of the answer
    };
    const auto acl = [](acl_who who, std::uint32_t id) {
        return [who, id](const boost::filesystem::path& p) { testing_kit::grant_by_acl(p, {{who, id, 7}}); };
    };
    const gid_t unknown_gid = testing_kit::unused_id(40000);
    std::vector<access_case> cases = {
        {"root's, 0644", 0, 0, 0644, {}, ""},
        {"every user may write", 0, 0, 0666, {}, "every user (mode 0666)"},
        {"a user-private group, 0664", private_uid, private_gid, 0664, {}, ""},
        {"a primary group other accounts share, 0664",
         shared_uid,
         shared_gid,
         0664,
         {},
         "group 65534 (nogroup), also uid "},
        {"another user's primary group on the file, 0664", private_uid, shared_gid, 0664, {}, "group 65534 (nogroup)"},
        {"a group the database does not know, 0664",
         private_uid,
         unknown_gid,
         0664,
         {},
         "group " + std::to_string(unknown_gid) + ", which the group database does not know"},
        {"a group without write, 0644", shared_uid, shared_gid, 0644, {}, ""},
        {"an ACL entry for another user", private_uid, private_gid, 0644, acl(acl_who::user, shared_uid),
         "ACL entry 'user:65534:rwx'"},
        {"an ACL entry for the owner", private_uid, private_gid, 0644, acl(acl_who::user, private_uid), ""},
        {"an ACL entry for root", private_uid, private_gid, 0644, acl(acl_who::user, 0), ""},
        {"an ACL entry for the owner's private group", private_uid, private_gid, 0644, acl(acl_who::group, private_gid),
         ""},
        {"an ACL entry for a shared group", private_uid, private_gid, 0644, acl(acl_who::group, shared_gid),
         "ACL entry 'group:65534:rwx' for group 65534 (nogroup)"},
        {"an ACL entry whose write the mask takes away", private_uid, private_gid, 0644,
         [&](const boost::filesystem::path& p) {
             acl(acl_who::user, shared_uid)(p);
             ::chmod(p.c_str(), 0654);  // the group bits are the mask's
         },
         ""},
        {"a shared owning group with an ACL of harmless entries", shared_uid, shared_gid, 0664,
         acl(acl_who::user, shared_uid), "ACL entry 'group::rw-' for group 65534 (nogroup)"},
    };
    if (const auto listed = group_with_listed_member())
        cases.push_back({"a group that lists another user",
                         private_uid,
                         listed->first,
                         0664,
                         {},
                         "group " + std::to_string(listed->first)});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const boost::filesystem::path file = m_scratch.path() / ("file-" + std::to_string(&c - cases.data()));
        testing_kit::write_file(file, "x", 0600);
        ASSERT_EQ(0, ::chown(file.c_str(), c.uid, c.gid));
        ASSERT_EQ(0, ::chmod(file.c_str(), c.mode));
        if (c.then)
            c.then(file);
        const std::string answer = writers(file);
        if (c.expected.empty())
            EXPECT_EQ("", answer);
        else
            EXPECT_EQ(0u, answer.find(c.expected)) << answer;
    }
}

// The trust rule asks the same question: a file or folder of a trusted
// owner that another account may write is refused, naming who.
TEST_F(write_access_test, the_trust_rule_refuses_naming_who_may_write)
{
    const boost::filesystem::path folder = m_scratch.path() / "home";
    boost::filesystem::create_directories(folder);
    testing_kit::set_owner_and_mode(folder, 0, 0, 0755);
    testing_kit::grant_by_acl(folder, {{acl_who::user, shared_uid, 7}});
    vyro::kit::unique_fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    std::string why;
    EXPECT_FALSE(vyro::kit::is_trusted_folder(fd.get(), &why));
    EXPECT_EQ("writable by ACL entry 'user:65534:rwx'", why);

    std::error_code ec;
    std::string problem;
    EXPECT_FALSE(vyro::kit::directory::open_checked((folder / "below").string(), 0755, ec, &problem));
    EXPECT_EQ(std::errc::operation_not_permitted, ec);
    EXPECT_EQ("'" + folder.string() +
                  "' is not a trusted folder: a folder owned by uid 0 with mode 0775, writable by "
                  "ACL entry 'user:65534:rwx'",
              problem);
    EXPECT_FALSE(boost::filesystem::exists(folder / "below"));
}

// The group rule against the kernel. Each case gives a file group write
// (by its mode or a named ACL entry) and names the processes of other
// accounts that could exist: the databases' own accounts, an account of a
// directory that lists no account, a session that kept a group its user has
// left. Whenever the kernel lets one of them write, the rule must name
// someone; a group it trusts is the owner's user-private group. A directory
// that does not list its accounts and a lookup that fails are played by a
// stand-in database.
TEST_F(write_access_test, group_write_is_trusted_only_for_the_owners_private_group)
{
    struct process {
        uid_t uid;
        gid_t gid;
        std::vector<gid_t> groups;
    };
    struct group_case {
        std::string name;
        uid_t owner;
        gid_t gid;
        std::optional<gid_t> acl_group;      // a named ACL entry instead of the mode's group write
        const directory_stand_in* database;  // nullptr: the machine's
        std::vector<process> others;
        std::string expected;  // empty: trusted; otherwise the start of the answer
    };
    // The ids of the stand-in's accounts and groups, none the machine knows.
    std::set<std::uint32_t> taken;
    const auto pick = [&] { return *taken.insert(testing_kit::unused_id(50000, taken)).first; };
    const uid_t alice = pick();
    const gid_t alice_group = pick();
    const uid_t bob = pick();
    const gid_t staff = pick();
    const gid_t unknown = pick();
    const auto name = [](std::uint32_t id) { return std::to_string(id); };

    // alice has a user-private group; bob's primary group is "staff", which
    // lists nobody; the directory lists no account.
    directory_stand_in directory;
    directory.accounts[alice] = {alice, alice_group, "alice", "/home/alice"};
    directory.accounts[bob] = {bob, staff, "bob", "/home/bob"};
    directory.groups[alice_group] = {"alice", {}};
    directory.groups[staff] = {"staff", {}};
    directory_stand_in listing = directory;
    listing.listed = {alice, bob};
    directory_stand_in group_fails = directory;
    group_fails.group_error = EIO;
    directory_stand_in walk_fails = directory;
    walk_fails.listed = {alice};
    walk_fails.walk_error = EIO;
    directory_stand_in owner_fails = directory;
    owner_fails.account_error = EIO;
    // alice's primary group named otherwise: no user-private group.
    directory_stand_in misnamed = directory;
    misnamed.groups[alice_group] = {"developers", {}};
    // A group named as alice that is not her primary group.
    directory_stand_in namesake = directory;
    namesake.groups[staff] = {"alice", {}};
    // Groups that list alice and nobody else: known, but not hers alone.
    directory_stand_in lists_alice = directory;
    lists_alice.groups[staff] = {"staff", {"alice"}};
    lists_alice.groups[alice_group] = {"developers", {"alice", "root"}};

    const process bob_process{bob, staff, {}};
    const process bob_in_alices_group{bob, staff, {alice_group}};
    std::vector<group_case> cases = {
        {"a user-private group of the machine's",
         private_uid,
         private_gid,
         {},
         nullptr,
         {{shared_uid, shared_gid, {}}},
         ""},
        {"a primary group other accounts of the machine share",
         shared_uid,
         shared_gid,
         {},
         nullptr,
         {{bob, shared_gid, {}}},
         "group 65534 (nogroup), also uid "},
        {"a group the machine does not know",
         private_uid,
         unknown,
         {},
         nullptr,
         {{shared_uid, shared_gid, {unknown}}},
         "group " + name(unknown) + ", which the group database does not know"},
        {"a directory user's private group", alice, alice_group, {}, &directory, {bob_process}, ""},
        {"the same with an ACL entry for it", alice, alice_group, alice_group, &directory, {bob_process}, ""},
        {"a directory group whose members are not listed",
         alice,
         staff,
         {},
         &directory,
         {bob_process},
         "group " + name(staff) + " (staff): its members cannot be listed"},
        {"the same by an ACL entry",
         alice,
         alice_group,
         staff,
         &directory,
         {bob_process},
         "ACL entry 'group:" + name(staff) + ":rwx' for group " + name(staff) +
             " (staff): its members cannot be listed"},
        {"the same, the directory listing bob",
         alice,
         staff,
         {},
         &listing,
         {bob_process},
         "group " + name(staff) + " (staff), also uid " + name(bob) + "'s primary group"},
        {"the owner's primary group named otherwise",
         alice,
         alice_group,
         {},
         &misnamed,
         {bob_in_alices_group},
         "group " + name(alice_group) + " (developers): its members cannot be listed"},
        {"a group named as the owner that is not her primary group",
         alice,
         staff,
         {},
         &namesake,
         {bob_process},
         "group " + name(staff) + " (alice): its members cannot be listed"},
        {"a group that lists exactly the owner, not her primary group",
         alice,
         staff,
         {},
         &lists_alice,
         {bob_process},
         "group " + name(staff) +
             " (staff), which lists only alice, is not alice's user-private group: alice's "
             "primary group is gid " +
             name(alice_group)},
        {"her primary group listing exactly her, named otherwise",
         alice,
         alice_group,
         {},
         &lists_alice,
         {bob_in_alices_group},
         "group " + name(alice_group) +
             " (developers), which lists only alice, is not alice's user-private group: it is not named as alice"},
        {"the group lookup fails",
         alice,
         alice_group,
         {},
         &group_fails,
         {bob_in_alices_group},
         "group " + name(alice_group) + ": its entry cannot be read (Input/output error)"},
        {"the account walk fails part-way",
         alice,
         alice_group,
         {},
         &walk_fails,
         {bob_in_alices_group},
         "group " + name(alice_group) +
             " (alice): its members cannot be listed (the accounts cannot be listed: "
             "Input/output error)"},
        {"the owner's account cannot be read",
         alice,
         alice_group,
         {},
         &owner_fails,
         {bob_in_alices_group},
         "group " + name(alice_group) + " (alice): its members cannot be listed (uid " + name(alice) +
             "'s account cannot be read: Input/output error)"},
    };
    if (const auto unclaimed = testing_kit::unclaimed_local_group())
        cases.push_back({"a local group that lists nobody, held by a session that kept it",
                         private_uid,
                         unclaimed->first,
                         {},
                         nullptr,
                         {{shared_uid, shared_gid, {unclaimed->first}}},
                         "group " + std::to_string(unclaimed->first) + " (" + unclaimed->second +
                             "): its members cannot be listed"});
    if (const auto listed = group_with_listed_member())
        cases.push_back({"a local group that lists another user",
                         private_uid,
                         listed->first,
                         {},
                         nullptr,
                         {},
                         "group " + std::to_string(listed->first) + " (" + ::getgrgid(listed->first)->gr_name +
                             "), which lists user '" + listed->second + "'"});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const boost::filesystem::path file = m_scratch.path() / ("group-" + std::to_string(&c - cases.data()));
        testing_kit::write_file(file, "x", 0600);
        ASSERT_EQ(0, ::chown(file.c_str(), c.owner, c.gid));
        ASSERT_EQ(0, ::chmod(file.c_str(), c.acl_group ? 0644 : 0664));
        if (c.acl_group)
            testing_kit::grant_by_acl(file, {{acl_who::group, *c.acl_group, 7}});
        const replaced_accounts database(c.database);
        const std::string answer = writers(file);
        if (c.expected.empty())
            EXPECT_EQ("", answer);
        else
            EXPECT_EQ(0u, answer.find(c.expected)) << answer;
        for (const auto& other : c.others) {
            const std::optional<bool> writes = kernel_lets_write(file, other.uid, other.gid, other.groups);
            if (!writes)
                continue;
            // Each refused case shows a writer the rule must not miss.
            EXPECT_EQ(!c.expected.empty(), *writes) << "uid " << other.uid;
            if (*writes)
                EXPECT_NE("", answer) << "uid " << other.uid << " may write";
        }
    }
}

}  // namespace
