// Root working for a user walks paths below her home by name (the window's
// log folder and file, a folder opened or made by path, the folders above a
// trusted folder). Every component of those paths below her home is in a
// folder of hers, where she can put a link to anywhere: to another
// account's private home, or to a folder of root's. Root follows none of
// them: it makes and opens nothing there, and the failure names the link.

#include "vyro/kit/directory.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "added_account.hpp"
#include "vyro/kit/account_database.hpp"
#include "vyro/testing/accounts.hpp"
#include "vyro/testing/files.hpp"
#include "vyro/testing/other_user.hpp"
#include "vyro/testing/scratch.hpp"

namespace {

namespace stdfs = std::filesystem;
using vyro::kit::directory;
using vyro::kit::unique_fd;

// The path below her home that the walks take, the log file's.
const std::vector<std::string> components = {"Library", "Logs", "QUARVO", "quarvo_installer.log"};

// What a tree holds: every entry below it with its kind, owner and mode.
std::map<std::string, std::string> snapshot(const stdfs::path& top)
{
    std::map<std::string, std::string> out;
    for (auto it = stdfs::recursive_directory_iterator(top); it != stdfs::recursive_directory_iterator(); ++it) {
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0)
            throw std::runtime_error("cannot look at " + it->path().string());
        out[stdfs::relative(it->path(), top).string()] =
            std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid);
    }
    return out;
}

void own(const stdfs::path& path, uid_t uid, mode_t mode)
{
    if (::lchown(path.c_str(), uid, uid) != 0 || ::chmod(path.c_str(), mode) != 0)
        throw std::runtime_error("cannot give " + path.string() + " to uid " + std::to_string(uid));
}

// One walk root makes for her: `run` walks `path`, fills `problem` and
// answers whether it got what it asked for. `file` walks take the file's
// path, the others its folder's; `makes` walks create what is missing.
struct walk {
    const char* name;
    bool file;
    bool makes;
    std::function<bool(const std::string& path, std::error_code&, std::string& problem)> run;
};

class users_links : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "only root works for another user";
        // Her account and the other's, picked now, and hers in the database
        // the run asks (an elevation names only an account it knows).
        const auto ids = vyro::testing::unused_uids(2);
        m_her = ids[0];
        m_other = ids[1];
        m_accounts = std::make_unique<vyro::kit::testing::added_account>(m_her);
        m_replaced = std::make_unique<vyro::testing::replaced_accounts>(m_accounts.get());
        m_pkexec.set(std::to_string(m_her));
        m_sudo.unset();
    }

    vyro::testing::scratch_folder m_scratch{"users-links"};
    vyro::testing::scoped_environment m_pkexec{"PKEXEC_UID"};
    vyro::testing::scoped_environment m_sudo{"SUDO_UID"};
    std::unique_ptr<vyro::kit::testing::added_account> m_accounts;
    std::unique_ptr<vyro::testing::replaced_accounts> m_replaced;
    uid_t m_her = 0;
    uid_t m_other = 0;
};

TEST_F(users_links, no_walk_root_makes_for_her_follows_a_link_of_hers_at_any_component)
{
    const walk walks[] = {
        {"directory::create", false, true,
         [](const std::string& path, std::error_code& ec, std::string& problem) {
             return static_cast<bool>(directory::create(path, 0700, ec, &problem));
         }},
        {"directory::open", false, false,
         [](const std::string& path, std::error_code& ec, std::string& problem) {
             return static_cast<bool>(directory::open(path, ec, &problem));
         }},
        {"directory::open_trusted", false, true,
         [](const std::string& path, std::error_code& ec, std::string& problem) {
             return static_cast<bool>(directory::open_trusted(path, 0700, ec, &problem));
         }},
        {"open_file_for_read", true, false,
         [](const std::string& path, std::error_code& ec, std::string& problem) {
             return static_cast<bool>(vyro::kit::open_file_for_read(path, ec, &problem));
         }},
        {"create, then open_for_update (the log file)", true, true,
         [](const std::string& path, std::error_code& ec, std::string& problem) {
             const stdfs::path file(path);
             const directory folder = directory::create(file.parent_path().string(), 0700, ec, &problem);
             return folder && folder.open_for_update(file.filename().string(), 0600, ec);
         }},
    };
    struct target {
        const char* name;
        uid_t uid;  // 0 for root
        mode_t mode;
    };
    const target targets[] = {{"another account's private home", m_other, 0700}, {"a folder of root's", 0, 0755}};

    int number = 0;
    for (const auto& w : walks) {
        // A folder walk stops at QUARVO; a file walk goes on to the file.
        const std::size_t length = w.file ? components.size() : components.size() - 1;
        for (std::size_t at = 0; at < length; ++at) {
            for (const auto& t : targets) {
                SCOPED_TRACE(std::string(w.name) + ", a link at " + components[at] + " to " + t.name);
                const stdfs::path base = stdfs::path(m_scratch.string()) / ("case-" + std::to_string(number++));
                const stdfs::path home = base / "home";
                const stdfs::path aim = base / "aim";
                stdfs::create_directories(home);
                own(home, m_her, 0755);
                stdfs::create_directories(aim);
                own(aim, t.uid, t.mode);
                // Her folders down to the link, the link hers.
                stdfs::path link = home;
                for (std::size_t i = 0; i < at; ++i) {
                    link /= components[i];
                    stdfs::create_directory(link);
                    own(link, m_her, 0755);
                }
                link /= components[at];
                // A link at the file's own name points at a file.
                const bool at_file = at + 1 == components.size();
                const stdfs::path pointed = at_file ? aim / "secret" : aim;
                stdfs::create_symlink(pointed, link);
                ASSERT_EQ(0, ::lchown(link.c_str(), m_her, m_her));
                // A walk that only opens finds at the target what the rest
                // of the path asks for: a link followed would give it.
                if (!w.makes) {
                    stdfs::path rest = aim;
                    for (std::size_t i = at + 1; i < length; ++i) {
                        rest /= components[i];
                        if (i + 1 == components.size())
                            vyro::testing::write_file(rest.string(), "theirs");
                        else
                            stdfs::create_directory(rest);
                        own(rest, t.uid, i + 1 == components.size() ? 0600 : 0700);
                    }
                }
                if (at_file) {
                    vyro::testing::write_file(pointed.string(), "theirs");
                    own(pointed, t.uid, 0600);
                }
                const auto before = snapshot(aim);

                stdfs::path path = home;
                for (std::size_t i = 0; i < length; ++i)
                    path /= components[i];
                std::error_code ec;
                std::string problem;
                const bool got = w.run(path.string(), ec, problem);
                EXPECT_EQ(before, snapshot(aim)) << "something was made or changed at the target";
                if (std::string(w.name) == "directory::open_trusted" && at + 2 == components.size()) {
                    // The trusted folder itself is judged by the storage
                    // walk's rule: her link is put aside, a folder of hers
                    // made in its place.
                    EXPECT_TRUE(got) << problem;
                    struct stat st {};
                    ASSERT_EQ(0, ::lstat(link.c_str(), &st));
                    EXPECT_TRUE(S_ISDIR(st.st_mode));
                    EXPECT_EQ(m_her, st.st_uid);
                    continue;
                }
                EXPECT_FALSE(got);
                if (std::string(w.name).rfind("create, then", 0) == 0 && at_file) {
                    // A link at the file's name, below a folder root got to:
                    // refused as a file that is not hers.
                    EXPECT_EQ(std::errc::operation_not_permitted, ec) << ec.message();
                    continue;
                }
                EXPECT_EQ(std::errc::too_many_symbolic_link_levels, ec) << ec.message();
                EXPECT_EQ("'" + link.string() + "' is a link in a folder of added-" + std::to_string(m_her) + " (uid " +
                              std::to_string(m_her) + "), which root does not follow",
                          problem);
            }
        }
    }
}

}  // namespace
