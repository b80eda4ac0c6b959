#pragma once
// The fixture of the tests that run quarvo_installer as several local users
// in a scratch root laid out as a real machine ("Users" root's 0755,
// "Users/Shared" root's 1777, the homes of uid 65534 and uid 33).
//
// A user's run asks for administrator rights through the scratch root's
// usr/bin/pkexec: a stand-in that either runs the program as that user or
// refuses (status 126), since a test cannot ask for a password.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <boost/filesystem.hpp>

#include "installer_run_support.hpp"
#include "publish_support.hpp"
#include "vyro/testing/pkexec.hpp"
#include "vyro/testing/files.hpp"
#include "vyro/testing/machine.hpp"
#include "vyro/testing/other_user.hpp"

namespace vyro::osx::testing {

using vyro::testing::runner;

constexpr uid_t user_a = vyro::testing::other_uid;
constexpr gid_t group_a = vyro::testing::other_gid;
constexpr uid_t user_b = vyro::testing::www_uid;
constexpr gid_t group_b = vyro::testing::www_gid;

class multi_user : public installer_run_test {
protected:
    void SetUp() override
    {
        if (const std::string why = vyro::testing::other_user_unavailable(); !why.empty())
            GTEST_SKIP() << why;
        installer_run_test::SetUp();
        m_case = &add_case("machine");
        // No storage folder yet: each test makes the ones it needs.
        fs::remove_all(shared());
        vyro::testing::lay_out_machine(root());
        vyro::testing::make_home(root(), user_a);
        vyro::testing::make_home(root(), user_b);
        // Where every run's program leaves what it did.
        fs::create_directories(records());
        vyro::testing::set_owner_and_mode(records(), 0, 0, 01777);
        elevation(true);
    }

    const fs::path& root() const { return m_case->root(); }
    fs::path records() const { return root() / "records"; }
    fs::path shared() const { return vyro::testing::shared_storage_folder(root()); }
    fs::path roots() const { return vyro::testing::roots_storage_folder(root()); }
    fs::path own(uid_t uid) const { return vyro::testing::own_storage_folder(root(), uid); }

    // The stand-in for pkexec: polkit 121 running the program as the user
    // who asks, or one that refuses.
    void elevation(bool runs)
    {
        vyro::testing::pkexec_stand_in pkexec;
        if (!runs) {
            pkexec.version.clear();
            pkexec.refuses_with = 126;
        }
        write_file(root() / "usr/bin/pkexec", pkexec.script(), 0755);
    }

    // A storage folder as its owner made it, with the channel in it.
    void storage_of(const fs::path& folder, uid_t uid, gid_t gid, mode_t mode)
    {
        fs::create_directories(folder);
        installer_case::channel_in(folder, m_case->service().url());
        for (fs::path p = folder; p.string().size() > root().string().size(); p = p.parent_path()) {
            if (p == root() / "Users/Shared" || p == root() / "Users" || p == root() / "Library" ||
                p == root() / "nonexistent" || p == root() / "var/www" || p == root() / "var")
                break;
            vyro::testing::set_owner_and_mode(p, uid, gid, p == folder ? mode : 0755);
        }
        vyro::testing::set_owner_and_mode(folder / "pipeline.json", uid, gid, 0644);
    }

    // Build `id`: one depot "app" whose program records who ran it and which
    // build it is in records/<name>, plus `extra` files (name, text, mode).
    void publish_recording_build(int id, const std::vector<std::tuple<std::string, std::string, mode_t>>& extra = {},
                                 const std::string& program = {})
    {
        const fs::path input = root() / ("build-" + std::to_string(id));
        fs::remove_all(input);
        write_file(input / "app/manifest.json", R"({"installer": {"installer": {"executable": "{depot}/install"}}})");
        write_file(input / "app/install",
                   program.empty() ? "#!/bin/sh\necho \"$(id -u) " + std::to_string(id) + "\" > '" +
                                         (records() / "run.").string() + "'\"$(date +%s%N)\"\n"
                                   : program,
                   0755);
        for (const auto& [name, text, mode] : extra)
            write_file(input / "app" / name, text, mode);
        publish_required_build(input, m_case->www(), m_case->service().url(), id, root());
    }

    // What the programs recorded, one line a run, in the order they ran
    // (each run writes a file of its own: the runners cannot write each
    // other's).
    std::vector<std::string> runs() const
    {
        std::vector<fs::path> files;
        for (fs::directory_iterator it(records()), end; it != end; ++it)
            if (it->path().filename().string().rfind("run.", 0) == 0)
                files.push_back(it->path());
        std::sort(files.begin(), files.end());
        std::vector<std::string> lines;
        for (const auto& file : files) {
            std::string text = read_file(file);
            while (!text.empty() && text.back() == '\n')
                text.pop_back();
            lines.push_back(text);
        }
        return lines;
    }

    // A silent run by `who`.
    run_outcome run_as(const runner& who)
    {
        if (who.raised_by)
            m_case->environment["PKEXEC_UID"] = std::to_string(*who.raised_by);
        else
            m_case->environment.erase("PKEXEC_UID");
        if (who.uid == 0)
            return m_case->run(silent());
        return m_case->run({}, {"/usr/bin/setpriv", "--reuid=" + std::to_string(who.uid),
                                "--regid=" + std::to_string(who.gid()), "--clear-groups", QUARVO_INSTALLER_PATH,
                                "--silent"});
    }

    void expect_completed(const run_outcome& outcome)
    {
        EXPECT_EQ(0, outcome.status) << outcome.error_output;
        EXPECT_EQ("Installation completed.", outcome.last_line) << outcome.error_output;
    }

    // Every entry below `folder` (itself included) belongs to `uid`.
    static void expect_all_owned_by(const fs::path& folder, uid_t uid)
    {
        struct stat st {};
        ASSERT_EQ(0, ::lstat(folder.c_str(), &st));
        EXPECT_EQ(uid, st.st_uid) << folder;
        for (fs::recursive_directory_iterator it(folder), end; it != end; ++it) {
            ASSERT_EQ(0, ::lstat(it->path().c_str(), &st));
            EXPECT_EQ(uid, st.st_uid) << it->path();
        }
    }

    installer_case* m_case = nullptr;
};

}  // namespace vyro::osx::testing
