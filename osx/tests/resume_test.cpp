// A user's installer killed (SIGKILL) in the middle of a depot, or left by
// its terminal's input, and started again: the second run fetches only what
// the first did not receive, nothing of a capsule that had passed its
// checks, and installs the exact tree. The program runs as a user runs it,
// so its launch clean-up (which deletes "next.json") is part of the road.
//
// The depot's chain (decryption, decompression, hashing, unpacking) runs
// side by side with its transfer: while the server holds back the rest of
// the depot, each step has done part of its work, and the test sees that
// work on disk before it kills (the decoded capsule growing, the tree partly
// unpacked into its staging folder, no verified capsule yet). The byte
// counts of every case are printed.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iostream>

#include "installer_run_support.hpp"
#include "vyro/pipeline/depot_download_job.hpp"
#include "vyro/testing/eventually.hpp"
#include "vyro/testing/file_tree.hpp"

namespace vyro::osx::testing {
namespace {

struct depot_form {
    const char* name;
    bool encrypt;
    bool plain;  // the xz form is not served: the plain capsule is fetched
};

std::ostream& operator<<(std::ostream& out, const depot_form& form) { return out << form.name; }

std::uint64_t size_or_zero(const fs::path& file)
{
    boost::system::error_code ec;
    const auto size = fs::file_size(file, ec);
    return ec ? 0 : size;
}

class resume_through_the_installer : public installer_run_test, public ::testing::WithParamInterface<depot_form> {
protected:
    // A case with build 7 published: three large files and the installer.
    // With `hold`, the installer program waits (its process id in "pid")
    // while a file "hold" exists in the case's root, so a run can be killed
    // during the install step.
    installer_case& prepare(const std::string& name)
    {
        installer_case& c = add_case(name);
        const std::string script = "#!/bin/sh\necho \"$@\" >> '" + c.record().string() + "'\nif [ -e '" +
                                   (c.root() / "hold").string() + "' ]; then rm -f '" + (c.root() / "hold").string() +
                                   "'; echo $$ > '" + (c.root() / "pid").string() + "'; exec sleep 300; fi\nexit 0\n";
        m_files = {{"a.bin", vyro::testing::random_bytes(1200 * 1024, 1)},
                   {"b.bin", vyro::testing::random_bytes(1200 * 1024, 2)},
                   {"c.bin", vyro::testing::random_bytes(1200 * 1024, 3)}};
        m_published = c.publish(
            0, m_files, 7, [&](auto& options) { options.depots["app"].encrypt = GetParam().encrypt; }, script);
        if (GetParam().plain)
            fs::remove(c.www() / "depots/7/app.xz");
        m_files["install"] = script;
        m_files["manifest.json"] =
            R"({"installer": {"installer": {"executable": "{depot}/install", "arguments": ["--quiet"]}}})";
        return c;
    }

    std::string served_path() const { return GetParam().plain ? "/depots/7/app" : "/depots/7/app.xz"; }
    std::uint64_t served_size(installer_case& c) const { return fs::file_size(c.www().string() + served_path()); }
    std::string mac() const { return m_published.depots.at(0).mac; }
    // The partial transfer's file in the download folder, and its stem (the
    // chain's own files are "<stem>.capsule" and "<stem>.staging").
    std::string part(installer_case& c) const
    {
        return vyro::pipeline::depot_download_job::transfer_file_name(c.service().url(served_path()), mac());
    }
    std::string stem(installer_case& c) const
    {
        const std::string name = part(c);
        return name.substr(0, name.size() - 5);
    }

    // Holds the served form back after `offset` bytes for a minute, once.
    static void stall_at(installer_case& c, const std::string& path, std::uint64_t offset)
    {
        vyro::tools::fault stall;
        stall.stall_after = static_cast<std::int64_t>(offset);
        stall.stall_ms = 60000;
        stall.times = 1;
        c.service().add_fault(path, stall);
    }

    // Waits until the transfer's file holds `offset` bytes (the downloader
    // puts what arrived on disk within a second of a stall), then until the
    // chain shows its partial work; returns the bytes held.
    std::uint64_t wait_for_stall(installer_case& c, std::uint64_t offset, bool expect_work)
    {
        const fs::path downloads = c.storage() / "downloads";
        EXPECT_TRUE(vyro::testing::eventually([&] { return size_or_zero(downloads / part(c)) == offset; }, 90s))
            << "held " << size_or_zero(downloads / part(c)) << " of " << offset << "\n"
            << c.error_output();
        if (expect_work) {
            const fs::path staging = downloads / (stem(c) + ".staging");
            // Unpacking has begun and has not ended; decoding (xz, and
            // decryption before it) has produced part of the capsule.
            EXPECT_TRUE(vyro::testing::eventually([&] { return fs::exists(staging) && !fs::is_empty(staging); }, 60s))
                << c.error_output();
            if (!GetParam().plain) {
                const fs::path capsule = downloads / (stem(c) + ".capsule");
                EXPECT_TRUE(vyro::testing::eventually([&] { return size_or_zero(capsule) > 0; }, 60s));
                EXPECT_LT(size_or_zero(capsule), m_published.depots.at(0).size);
            }
            EXPECT_FALSE(fs::exists(downloads / mac())) << "the capsule passed before the transfer ended";
            EXPECT_FALSE(fs::exists(c.storage() / "depots/7/app"));
        }
        return size_or_zero(downloads / part(c));
    }

    // The second run: it must install the exact tree, fetching `expected`
    // bytes of the depot and no other form; returns the bytes it was sent.
    std::uint64_t restart_and_check(installer_case& c, std::uint64_t expected, int installs)
    {
        c.service().clear_faults();
        c.service().clear_requests();
        const auto outcome = c.run(silent());
        EXPECT_EQ(0, outcome.status) << outcome.error_output;
        EXPECT_EQ("Installation completed.", outcome.last_line) << outcome.error_output;
        std::uint64_t sent = 0;
        for (const auto& request : c.service().requests()) {
            if (request.path.rfind("/depots/7/", 0) != 0 || request.status == 404)
                continue;
            EXPECT_EQ(served_path(), request.path) << "another form was fetched";
            sent += request.body_bytes;
        }
        EXPECT_EQ(expected, sent);
        EXPECT_EQ(m_files, vyro::testing::file_tree(c.storage() / "depots/7/app"));
        EXPECT_EQ(installs, c.installer_runs());
        // No transfer file or chain file is left behind.
        EXPECT_TRUE(fs::is_empty(c.storage() / "downloads")) << c.error_output();
        return sent;
    }

    static void report(const std::string& form, const std::string& point, std::uint64_t held, std::uint64_t size,
                       std::uint64_t sent)
    {
        std::cout << "[ resume   ] " << form << ", stopped " << point << ": " << held << " of " << size
                  << " bytes held; the restart was sent " << sent << " bytes" << std::endl;
    }

    std::map<std::string, std::string> m_files;
    vyro::tools::publisher::publish_result m_published;
};

TEST_P(resume_through_the_installer, a_kill_at_any_point_of_a_transfer_costs_only_the_missing_bytes)
{
    struct transfer_point {
        const char* name;
        double fraction;  // of the served form; 1: all but its last byte
    };
    const transfer_point points[] = {{"at 10 %", 0.1}, {"at 50 %", 0.5}, {"at 90 %", 0.9}, {"before the last byte", 1}};
    for (const auto& point : points) {
        SCOPED_TRACE(point.name);
        installer_case& c = prepare(std::string("kill") + std::to_string(&point - points));
        const std::uint64_t size = served_size(c);
        const std::uint64_t offset =
            std::min<std::uint64_t>(static_cast<std::uint64_t>(point.fraction * static_cast<double>(size)), size - 1);
        stall_at(c, served_path(), offset);
        c.start(silent());
        const std::uint64_t held = wait_for_stall(c, offset, point.fraction >= 0.5);
        ASSERT_FALSE(c.program().exited()) << c.error_output();
        c.program().stop();
        EXPECT_EQ(offset, held);
        const std::uint64_t sent = restart_and_check(c, size - held, 1);
        report(GetParam().name, point.name, held, size, sent);
    }
}

TEST_P(resume_through_the_installer, a_kill_after_the_capsule_passed_fetches_nothing_of_it_again)
{
    installer_case& c = prepare("installing");
    write_file(c.root() / "hold", "");
    c.start(silent());
    // The build's installer runs: the depot is verified, unpacked and cached.
    // The script writes its pid before it becomes `sleep`: the file may be
    // there but still empty, or name the shell for a while.
    std::string pid;
    ASSERT_TRUE(vyro::testing::eventually(
        [&] {
            const std::string text = read_file(c.root() / "pid");
            pid = text.substr(0, text.find('\n'));
            return !pid.empty() && pid.find_first_not_of("0123456789") == std::string::npos &&
                   read_file("/proc/" + pid + "/cmdline").find("sleep") != std::string::npos;
        },
        120s))
        << "pid file: '" << pid << "'\n"
        << c.error_output();
    ASSERT_FALSE(c.program().exited()) << c.error_output();
    c.program().stop();
    // The installer program the killed run started is this test's own.
    ::kill(std::stoi(pid), SIGKILL);
    EXPECT_TRUE(fs::exists(c.storage() / "cache" / mac()));
    const std::uint64_t sent = restart_and_check(c, 0, 2);
    report(GetParam().name, "during the install step", served_size(c), served_size(c), sent);
}

TEST_P(resume_through_the_installer, input_that_closes_mid_download_leaves_a_transfer_the_next_run_resumes)
{
    installer_case& c = prepare("terminal");
    const std::uint64_t size = served_size(c);
    const std::uint64_t offset = size / 2;
    stall_at(c, served_path(), offset);
    const int fd = c.start_in_terminal_and_press_enter();
    ASSERT_LE(0, fd) << c.error_output();
    const std::uint64_t held = wait_for_stall(c, offset, true);
    ::close(fd);
    const auto closed = c.finish();
    EXPECT_EQ(1, closed.status) << closed.error_output;
    EXPECT_EQ("Installation failed: error 907: the terminal's input ended before the install", closed.last_line)
        << closed.error_output;
    EXPECT_EQ(offset, held);
    const std::uint64_t sent = restart_and_check(c, size - held, 1);
    report(GetParam().name, "by the terminal's input at 50 %", held, size, sent);
}

INSTANTIATE_TEST_SUITE_P(depot_forms, resume_through_the_installer,
                         ::testing::Values(depot_form{"plain", false, true}, depot_form{"xz", false, false},
                                           depot_form{"encrypted_xz", true, false}),
                         [](const ::testing::TestParamInfo<depot_form>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vyro::osx::testing
