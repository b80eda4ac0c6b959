// A depot's forms failing the way servers fail, seen through the program: a
// form that keeps refusing with 503 or 429 gives way to the next within its
// status retries, and the last form's refusal ends the run naming its URL
// and status; a server that goes away in the middle of a depot ends the run
// naming the depot, its URL and "refused"; the window's failure (drawn on
// the terminal) is told on standard error while its error screen stays.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "installer_run_support.hpp"
#include "vyro/testing/eventually.hpp"

namespace vyro::osx::testing {
namespace {

// What a loaded machine may add to a run beyond the waits it must make.
constexpr auto slack = 60s;

class depot_failures : public installer_run_test {
protected:
    static std::uint64_t largest_part(installer_case& c)
    {
        std::uint64_t largest = 0;
        boost::system::error_code ec;
        for (fs::directory_iterator it(c.storage() / "downloads", ec), end; !ec && it != end; it.increment(ec)) {
            if (it->path().extension() != ".part")
                continue;
            const auto size = fs::file_size(it->path(), ec);
            if (!ec)
                largest = std::max<std::uint64_t>(largest, size);
        }
        return largest;
    }

    static int requests_for(installer_case& c, const std::string& path)
    {
        int count = 0;
        for (const auto& request : c.service().requests())
            count += request.path == path ? 1 : 0;
        return count;
    }
};

TEST_F(depot_failures, a_form_that_keeps_refusing_gives_way_and_the_last_one_ends_the_run_naming_url_and_status)
{
    vyro::tools::fault unavailable;
    unavailable.status = 503;
    vyro::tools::fault too_many;
    too_many.status = 429;

    installer_case& xz_refused = add_case("xz_refused");
    xz_refused.publish(0, {{"data.bin", vyro::testing::random_bytes(20000)}});
    xz_refused.service().add_fault("/depots/7/app.xz", unavailable);

    installer_case& both_refused = add_case("both_refused");
    both_refused.publish(0, {{"data.bin", vyro::testing::random_bytes(20000)}});
    both_refused.service().add_fault("/depots/7/app.xz", unavailable);
    both_refused.service().add_fault("/depots/7/app", too_many);

    const auto outcomes = run_side_by_side({&xz_refused, &both_refused}, {silent(), silent()}, {{}, {}});

    {
        SCOPED_TRACE("xz form answering 503 for good");
        const auto& outcome = outcomes[0];
        EXPECT_EQ(0, outcome.status) << outcome.error_output;
        EXPECT_EQ("Installation completed.", outcome.last_line) << outcome.error_output;
        // Two status retries, after cool-downs of 10 and 20 s, then the plain form.
        EXPECT_LT(outcome.took, 60s);
        EXPECT_EQ(3, requests_for(xz_refused, "/depots/7/app.xz"));
        EXPECT_LE(1, requests_for(xz_refused, "/depots/7/app"));
        EXPECT_EQ(1, xz_refused.installer_runs());
        for (const std::string retry :
             {"HTTP status 503; retry 1 of 2 in 10 s", "HTTP status 503; retry 2 of 2 in 20 s"})
            EXPECT_NE(std::string::npos, outcome.error_output.find(retry)) << outcome.error_output;
    }
    {
        SCOPED_TRACE("every form refusing");
        const auto& outcome = outcomes[1];
        EXPECT_EQ(1, outcome.status) << outcome.error_output;
        EXPECT_EQ("Installation failed: error 7: depot 'app' (" + both_refused.service().url("/depots/7/app") +
                      ": HTTP status 429)",
                  outcome.last_line)
            << outcome.error_output;
        // Each form's 30 s of cool-downs, no more.
        EXPECT_GE(outcome.took, 60s);
        EXPECT_LT(outcome.took, 60s + slack);
        EXPECT_EQ(3, requests_for(both_refused, "/depots/7/app.xz"));
        EXPECT_EQ(3, requests_for(both_refused, "/depots/7/app"));
        EXPECT_EQ(0, both_refused.installer_runs());
    }
}

TEST_F(depot_failures, a_server_gone_in_the_middle_of_a_depot_ends_the_run_naming_depot_url_and_refused)
{
    installer_case& c = add_case("gone");
    c.publish(0, {{"data.bin", vyro::testing::random_bytes(1200 * 1024, 4)}});
    // The first retry (10 s after the cut) meets the closed port well before
    // the watch gives up.
    c.environment["QUARVO_INSTALLER_STALL_SECONDS"] = "30";
    vyro::tools::fault hold;
    hold.stall_after = 100000;
    hold.stall_ms = 60000;
    hold.times = 1;
    c.service().add_fault("/depots/7/app.xz", hold);
    const std::string url = c.service().url("/depots/7/app.xz");
    c.start(silent());
    ASSERT_TRUE(vyro::testing::eventually([&] { return largest_part(c) >= 100000; }, 120s)) << c.error_output();
    c.service().stop();
    const auto outcome = c.finish();
    EXPECT_EQ(1, outcome.status) << outcome.error_output;
    const std::string begins = "Installation failed: error 905: the download made no progress for 30 seconds: depot "
                               "'app' (" +
                               url + ": Failed to connect to 127.0.0.1 port ";
    EXPECT_EQ(0u, outcome.last_line.rfind(begins, 0)) << "expected: " << begins << "\n" << outcome.error_output;
    EXPECT_NE(std::string::npos, outcome.last_line.find("(Connection refused))")) << outcome.last_line;
    // Cool-downs are logged once each, not once a second.
    std::istringstream lines(outcome.error_output);
    int countdown_lines = 0;
    for (std::string line; std::getline(lines, line);)
        countdown_lines += message_of(line).rfind("Retry Countdown ", 0) == 0 ? 1 : 0;
    EXPECT_LE(1, countdown_lines) << outcome.error_output;
    EXPECT_GE(2, countdown_lines) << outcome.error_output;
}

TEST_F(depot_failures, the_windows_failure_is_told_on_standard_error_while_its_error_screen_stays)
{
    installer_case& c = add_case("window");
    c.publish(0);
    fs::remove(c.www() / "depots/7/app.xz");
    fs::remove(c.www() / "depots/7/app");
    const int fd = c.start_in_terminal_and_press_enter();
    ASSERT_LE(0, fd) << c.error_output();
    const std::string failure = "Installation failed: error 8: Remote server reported file not found: depot 'app' (" +
                                c.service().url("/depots/7/app") + ": HTTP status 404)";
    EXPECT_TRUE(vyro::testing::eventually([&] { return c.error_output().find(failure) != std::string::npos; }, 120s))
        << c.error_output();
    // The error screen stays until the user quits.
    EXPECT_FALSE(c.program().exited()) << c.error_output();
    ::close(fd);
    const auto outcome = c.finish();
    EXPECT_EQ(1, outcome.status) << outcome.error_output;
    EXPECT_EQ(failure, outcome.last_line) << outcome.error_output;
}

}  // namespace
}  // namespace vyro::osx::testing
