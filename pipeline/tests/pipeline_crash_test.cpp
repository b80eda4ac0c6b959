#include "vyro/pipeline/pipeline.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "pipeline_test_support.hpp"

namespace vyro::pipeline::testing {
namespace {

using S = updates::Status;

constexpr char child_variable[] = "VYRO_PIPELINE_CRASH_CHILD_FD";

// The child of the crash test: checks for updates again and again, on two
// channels in turn, telling the parent of every status report through a pipe,
// until it is killed.
TEST(crash_child, checks_until_killed)
{
    const char* fd_text = std::getenv(child_variable);
    if (fd_text == nullptr)
        GTEST_SKIP() << "only runs as the child process of the crash test";
    const int fd = std::atoi(fd_text);
    vyro::util::feature_flags::features::create_singleton();
    status_recorder recorder;
    auto report = recorder.callback();
    pipeline p;
    p.set_status_callback([&](updates::Status& status) {
        report(status);
        const char byte = static_cast<char>(status.state());
        (void)!::write(fd, &byte, 1);
    });
    for (int cycle = 0;; ++cycle) {
        updates::Channel channel;
        channel.set_name(cycle % 2 == 0 ? "alpha" : "beta");
        p.set_channel(channel);
        updates::PeriodicCheck settings;
        settings.set_check_periodically(true);
        settings.set_interval_in_seconds(86400);
        settings.set_next_check_due_date("20000101T000000");
        settings.set_download_automatically(true);
        p.set_check_interval(settings);
        recorder.clear();
        p.reset();  // reloads the saved state and runs the due check
        ASSERT_TRUE(recorder.wait_for(S::UPDATE_AVAILABLE));
    }
}

class crash_test : public pipeline_fixture {};

TEST_F(crash_test, a_kill_at_any_point_of_a_check_leaves_state_the_next_start_reads)
{
    serve_build(100, {depot("a")}, "alpha");
    serve_build(200, {depot("b"), depot("c")}, "beta");
    plant_current("1");

    const std::string filter = "--gtest_filter=crash_child.checks_until_killed";
    int rounds_with_next = 0;
    // Each check reports three times (NO_UPDATES from the reset,
    // CHECKING_FOR_UPDATES, UPDATE_AVAILABLE) with state files written between
    // them; the kill points run through every gap of several checks.
    for (int round = 1; round <= 12; ++round) {
        const int kill_after = 2 * round - 1;
        SCOPED_TRACE("killed after status report " + std::to_string(kill_after));
        int channel[2];
        ASSERT_EQ(0, ::pipe2(channel, O_CLOEXEC));
        // Everything the child needs is prepared before the fork.
        const std::string variable = std::string(child_variable) + "=" + std::to_string(channel[1]);
        std::vector<std::string> environment_texts{variable};
        for (char** e = environ; *e != nullptr; ++e)
            if (std::string(*e).rfind(child_variable, 0) != 0)
                environment_texts.emplace_back(*e);
        std::vector<char*> environment;
        for (auto& text : environment_texts)
            environment.push_back(&text[0]);
        environment.push_back(nullptr);
        char exe[] = "/proc/self/exe";
        std::string filter_text = filter;
        char* argv[] = {exe, &filter_text[0], nullptr};

        const int quiet = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        ASSERT_GE(quiet, 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::dup2(quiet, 1);
            ::dup2(quiet, 2);
            ::close(channel[0]);
            ::fcntl(channel[1], F_SETFD, 0);  // the write end survives the exec
            ::execve(exe, argv, environment.data());
            ::_exit(127);
        }
        ::close(channel[1]);
        ::close(quiet);
        // Kill right after the round's report: each round lands a little
        // further into the child's checks and their writes.
        int seen = 0;
        char byte = 0;
        while (seen < kill_after && ::read(channel[0], &byte, 1) == 1)
            ++seen;
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(child, ::waitpid(child, &status, 0));
        ::close(channel[0]);
        ASSERT_EQ(kill_after, seen) << "the child ended early";

        // Every state file present is whole.
        for (const char* name : {"pipeline.json", "periodic_check.json", "current.json", "next.json"}) {
            if (fs::exists(storage(name))) {
                EXPECT_TRUE(nlohmann::json::accept(read_file(storage(name)))) << name;
            }
        }

        pipeline next_start;
        const auto channel_read = next_start.channel();
        EXPECT_TRUE(channel_read.name() == "public" || channel_read.name() == "alpha" || channel_read.name() == "beta")
            << channel_read.name();
        EXPECT_EQ(m_service->url(), channel_read.pipeline_host());
        EXPECT_EQ(15u, next_start.periodic_check().next_check_due_date().size());
        // "current.json" is rewritten by every start: it must never be lost.
        EXPECT_EQ("1", next_start.current_depository().build_id());
        const auto next = next_start.next_depository();
        if (next.build_id() == "100") {
            ASSERT_EQ(1, next.depots_size());
            EXPECT_EQ("a", next.depots(0).name());
        } else if (next.build_id() == "200") {
            ASSERT_EQ(2, next.depots_size());
            EXPECT_EQ("c", next.depots(1).name());
        } else {
            EXPECT_EQ("", next.build_id());
        }
        if (!next.build_id().empty())
            ++rounds_with_next;
    }
    // The kills reached past the first completed check.
    EXPECT_GT(rounds_with_next, 0);
}

}  // namespace
}  // namespace vyro::pipeline::testing
