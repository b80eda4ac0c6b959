#include "vyro/kit/write_access.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "vyro/kit/directory.hpp"
#include "vyro/kit/trust.hpp"
#include "vyro/kit/unique_fd.hpp"
#include "vyro/testing/acl.hpp"
#include "vyro/testing/files.hpp"
#include "vyro/testing/machine.hpp"
#include "vyro/testing/other_user.hpp"
#include "vyro/testing/scratch.hpp"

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
        {"a group the database does not know, 0664", private_uid, 4242, 0664, {}, ""},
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

}  // namespace
