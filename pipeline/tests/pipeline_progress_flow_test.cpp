// The figures a whole download publishes, as the installer shows them:
// three depots, one whose xz form the server refuses for good, one whose
// server holds its answer until the test lets it go. The total is the
// build's from the first figure, the bytes, total and percent never go
// back, and while one depot waits the others' rate is shown.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include "pipeline_publish_support.hpp"
#include "vyro/testing/eventually.hpp"

namespace vyro::pipeline::testing {
namespace {

using S = updates::Status;
using progress_type = updates::Status_ProgressType;

class progress_flow_test : public published_build_fixture {
protected:
    void TearDown() override
    {
        // A held answer never outlives the test.
        m_service->release_held();
        published_build_fixture::TearDown();
    }

    status_recorder m_log;
};

bool is_download_figure(const updates::Status& report)
{
    return (report.state() == S::UPDATE_DOWNLOADING || report.state() == S::UPDATE_UNPACKING) &&
           report.progress().type() == updates::Status_ProgressType_DOWNLOAD && report.progress().expected_size() > 0;
}

TEST_F(progress_flow_test, the_total_is_the_builds_from_the_first_figure_and_no_figure_goes_back)
{
    // Depots of 2, 5 and 9 tenths of a megabyte: quick to publish.
    constexpr std::size_t tenth = 100000;
    make_depot(7, "a", {{"a.bin", noise(2 * tenth, 1)}});
    make_depot(7, "b", {{"b.bin", noise(5 * tenth, 2)}});
    make_depot(7, "c", {{"c.bin", noise(9 * tenth, 3)}});
    const auto published =
        publish(7, {{"a", {true, {}, false, false}}, {"b", {true, {}, false, false}}, {"c", {true, {}, false, false}}});
    std::uint64_t build_total = 0;
    for (const auto& depot : published.depots)
        build_total += depot.size;

    // b's xz form is refused for good (it waits 10 and 20 s, then gives way
    // to the plain form); c's server answers nothing until released, then
    // sends its 9 tenths of a megabyte over 3 s, so that they come while b
    // waits.
    vyro::tools::fault refused;
    refused.status = 503;
    m_service->add_fault("/depots/7/b.xz", refused);
    vyro::tools::fault held;
    held.hold = true;
    held.throttle = 3 * tenth;
    m_service->add_fault("/depots/7/c.xz", held);

    pipeline p;
    p.set_status_callback(m_log.callback());
    ASSERT_TRUE(p.check_for_updates());

    // The first figure, while c's server has not answered and b's xz form
    // was refused: the build's total already.
    ASSERT_TRUE(m_log.wait_until(is_download_figure, std::chrono::seconds(60)));
    // Released once b waits to retry, so that c's bytes arrive during the
    // wait.
    ASSERT_TRUE(m_log.wait_until([](const updates::Status& report) { return report.error_code() != 0; },
                                 std::chrono::seconds(60)));
    ASSERT_TRUE(vyro::testing::eventually([&] { return m_service->held() == 1; }, std::chrono::seconds(60)));
    for (const auto& request : m_service->requests())
        EXPECT_NE("/depots/7/c.xz", request.path) << "c's server answered before it was released";
    m_service->release_held();
    ASSERT_TRUE(m_log.wait_until([](const updates::Status& report) { return report.state() == S::UPDATE_READY; },
                                 std::chrono::seconds(180)));

    const auto reports = m_log.reports();
    bool figure_seen = false, rate_while_waiting = false, unpacking_seen = false;
    std::uint64_t last_done = 0;
    float last_download_percent = 0.0f, last_unpack_percent = 0.0f;
    for (std::size_t i = 0; i < reports.size(); ++i) {
        const auto& report = reports[i];
        const auto& progress = report.progress();
        SCOPED_TRACE("report " + std::to_string(i) + ": state " + std::to_string(report.state()) + ", type " +
                     std::to_string(progress.type()) + ", " + std::to_string(progress.percent()) + " %, " +
                     std::to_string(progress.download_size()) + " of " + std::to_string(progress.expected_size()) +
                     ", rate " + std::to_string(progress.rate()) + ", error " + std::to_string(report.error_code()));
        const bool in_download = report.state() == S::UPDATE_DOWNLOADING || report.state() == S::UPDATE_UNPACKING;
        if (!in_download)
            continue;
        // Once figures were shown, no report of the download goes back to
        // none.
        if (figure_seen)
            EXPECT_NE(0u, progress.expected_size());
        if (is_download_figure(report)) {
            figure_seen = true;
            EXPECT_FALSE(unpacking_seen) << "the download's figures after unpacking's";
            EXPECT_EQ(build_total, progress.expected_size());
            EXPECT_LE(last_done, progress.download_size());
            EXPECT_LE(progress.download_size(), progress.expected_size());
            EXPECT_LE(last_download_percent, progress.percent());
            last_done = progress.download_size();
            last_download_percent = progress.percent();
            rate_while_waiting = rate_while_waiting || (report.error_code() != 0 && progress.rate() > 0);
        } else if (progress.type() == updates::Status_ProgressType_UNCOMPRESS) {
            unpacking_seen = true;
            EXPECT_EQ(S::UPDATE_UNPACKING, report.state());
            EXPECT_LE(last_unpack_percent, progress.percent());
            EXPECT_LE(progress.download_size(), progress.expected_size());
            last_unpack_percent = progress.percent();
        }
    }
    EXPECT_TRUE(figure_seen);
    EXPECT_TRUE(unpacking_seen);
    EXPECT_TRUE(rate_while_waiting) << "no rate was shown while b waited and c's bytes came";

    // The refused form was asked for again after its cool-downs before the
    // plain form took over; the build arrived whole.
    std::size_t xz_requests = 0;
    bool plain_requested = false;
    for (const auto& request : m_service->requests()) {
        xz_requests += request.path == "/depots/7/b.xz" ? 1 : 0;
        plain_requested = plain_requested || request.path == "/depots/7/b";
    }
    EXPECT_EQ(3u, xz_requests);
    EXPECT_TRUE(plain_requested);
    EXPECT_EQ(noise(2 * tenth, 1), read_file(depot_path(7, "a") / "a.bin"));
    EXPECT_EQ(noise(5 * tenth, 2), read_file(depot_path(7, "b") / "b.bin"));
    EXPECT_EQ(noise(9 * tenth, 3), read_file(depot_path(7, "c") / "c.bin"));
}

}  // namespace
}  // namespace vyro::pipeline::testing
