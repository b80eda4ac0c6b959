// The statuses a download goes through, as the installer's window sees
// them: CHECKING_FOR_UPDATES, UPDATE_AVAILABLE, UPDATE_DOWNLOADING with
// download progress, then, once the last transfer has ended, UPDATE_UNPACKING
// with the progress of decoding and unpacking up to the whole capsule, and
// UPDATE_READY; within each, progress never goes backwards. For every form a
// depot is fetched in.

#include <algorithm>

#include "pipeline_publish_support.hpp"

namespace vyro::pipeline::testing {
namespace {

using S = updates::Status;
using P = updates::Status_ProgressType;

struct depot_form {
    const char* name;
    bool encrypt;
    bool plain;  // the xz form is not served: the plain capsule is fetched
};

std::ostream& operator<<(std::ostream& out, const depot_form& form) { return out << form.name; }

class slow_download : public published_build_fixture {
protected:
    // Fetches the published build with a pipeline, each transfer held to
    // 1 MiB/s (progress samples every 500 ms would publish a loopback
    // transfer's progress rarely): every status report up to UPDATE_READY.
    void download_slowly(std::vector<updates::Status>& reports)
    {
        vyro::tools::fault slow;
        slow.throttle = 1u << 20;
        m_service->add_fault("*", slow);
        status_recorder recorder;
        pipeline p;
        p.set_status_callback(recorder.callback());
        ASSERT_TRUE(p.check_for_updates());
        ASSERT_TRUE(recorder.wait_for(S::UPDATE_READY));
        reports = recorder.reports();
    }
};

class status_sequence : public slow_download, public ::testing::WithParamInterface<depot_form> {};

TEST_P(status_sequence, unpacking_follows_the_last_transfer_and_progress_never_goes_back)
{
    // Many small files: unpacking lags behind the transfer, so there is a
    // tail of it after the last byte.
    std::map<std::string, std::string> files = {{"large.bin", noise(1u << 20, 3)}};
    for (int i = 0; i < 600; ++i)
        files["small/" + std::to_string(i)] = noise(2000, static_cast<std::uint32_t>(10 + i));
    make_depot(5, "app", files);
    const auto published = publish(5, {{"app", {true, {}, GetParam().encrypt, false}}});
    if (GetParam().plain)
        fs::remove(m_www / "depots/5/app.xz");
    std::vector<updates::Status> reports;
    ASSERT_NO_FATAL_FAILURE(download_slowly(reports));

    std::vector<int> states;
    for (const auto& report : reports)
        if (states.empty() || states.back() != report.state())
            states.push_back(report.state());
    EXPECT_EQ((std::vector<int>{S::CHECKING_FOR_UPDATES, S::UPDATE_AVAILABLE, S::UPDATE_DOWNLOADING,
                                S::UPDATE_UNPACKING, S::UPDATE_READY}),
              states);

    struct figures {
        float percent = 0;
        std::uint64_t done = 0;
        int count = 0;
    };
    std::map<int, figures> last;  // by state
    for (const auto& report : reports) {
        if (!report.has_progress() || report.progress().expected_size() == 0)
            continue;
        const auto& progress = report.progress();
        SCOPED_TRACE(std::to_string(report.state()) + " at " + std::to_string(progress.percent()));
        // Download figures while downloading, decoding and unpacking after.
        EXPECT_EQ(report.state() == S::UPDATE_DOWNLOADING ? P::Status_ProgressType_DOWNLOAD
                                                          : P::Status_ProgressType_UNCOMPRESS,
                  progress.type());
        EXPECT_TRUE(report.state() == S::UPDATE_DOWNLOADING || report.state() == S::UPDATE_UNPACKING);
        figures& seen = last[report.state()];
        EXPECT_GE(progress.percent(), seen.percent);
        EXPECT_GE(progress.download_size(), seen.done);
        EXPECT_LE(progress.percent(), 100.0f);
        seen = {progress.percent(), progress.download_size(), seen.count + 1};
    }
    EXPECT_GE(last[S::UPDATE_DOWNLOADING].count, 1) << "no download progress was shown";
    // The report that says UPDATE_UNPACKING comes with its figures.
    EXPECT_GE(last[S::UPDATE_UNPACKING].count, 1) << "no unpacking progress was shown";
    EXPECT_LE(last[S::UPDATE_UNPACKING].done, published.depots.at(0).size);
    const auto unpacking = std::find_if(reports.begin(), reports.end(), [](const updates::Status& report) {
        return report.state() == S::UPDATE_UNPACKING;
    });
    ASSERT_NE(reports.end(), unpacking);
    EXPECT_EQ(P::Status_ProgressType_UNCOMPRESS, unpacking->progress().type());
    EXPECT_NE(0u, unpacking->progress().expected_size());
    EXPECT_EQ(files, file_tree(depot_path(5, "app")));
}

// Two depots: the smaller ends while the larger still downloads. The
// finished one stays in the download's figures: the total stays the same
// and the percent never goes back.
class download_figures : public slow_download {};

TEST_F(download_figures, a_finished_depot_stays_in_them_while_another_downloads)
{
    make_depot(6, "small", {{"a.bin", noise(2u << 20, 5)}});
    make_depot(6, "large", {{"b.bin", noise(6u << 20, 6)}});
    publish(6, {{"small", {true, {}, false, false}}, {"large", {true, {}, false, false}}});
    // A few seconds for the small one, as many again for the large one:
    // progress is published about once a second.
    std::vector<updates::Status> reports;
    ASSERT_NO_FATAL_FAILURE(download_slowly(reports));

    std::vector<updates::Status_Progress> shown;
    for (const auto& report : reports)
        if (report.state() == S::UPDATE_DOWNLOADING && report.has_progress() && report.progress().expected_size() != 0)
            shown.push_back(report.progress());
    // Publications after the small depot ended (about 2 s in) as well as
    // before.
    ASSERT_GE(shown.size(), 4u);
    for (std::size_t i = 1; i < shown.size(); ++i) {
        SCOPED_TRACE(std::to_string(i) + ": " + std::to_string(shown[i].percent()) + "% of " +
                     std::to_string(shown[i].expected_size()));
        EXPECT_EQ(shown[0].expected_size(), shown[i].expected_size());
        EXPECT_GE(shown[i].percent(), shown[i - 1].percent());
        EXPECT_GE(shown[i].download_size(), shown[i - 1].download_size());
    }
    EXPECT_GT(shown[0].expected_size(), 8u << 20);
}

// One depot waits out its cool-down (10 s after an error page) while the
// other arrives: the figures go on moving, beside the countdown.
TEST_F(download_figures, they_move_while_one_depot_waits_to_retry)
{
    make_depot(6, "waits", {{"a.bin", noise(1u << 20, 11)}});
    make_depot(6, "goes_on", {{"b.bin", noise(12u << 20, 12)}});
    publish(6, {{"waits", {true, {}, false, false}}, {"goes_on", {true, {}, false, false}}});
    vyro::tools::fault page;
    page.status = 503;
    page.times = 1;
    m_service->add_fault("/depots/6/waits.xz", page);
    std::vector<updates::Status> reports;
    ASSERT_NO_FATAL_FAILURE(download_slowly(reports));

    std::vector<updates::Status_Progress> during;
    for (const auto& report : reports)
        if (report.error_code() != 0 && report.retry_countdown() > 0 && report.has_progress() &&
            report.progress().type() == P::Status_ProgressType_DOWNLOAD && report.progress().expected_size() != 0)
            during.push_back(report.progress());
    ASSERT_GE(during.size(), 3u) << "no figures were shown during the cool-down";
    EXPECT_GT(during.back().download_size(), during.front().download_size());
    EXPECT_GT(during.back().percent(), during.front().percent());
    EXPECT_GT(during.back().rate(), 0.0f);
    EXPECT_EQ(noise(1u << 20, 11), read_file(depot_path(6, "waits") / "a.bin"));
}

// The xz form of a depot arrives whole and fails its digest; the plain
// capsule is fetched after it. The bytes of the form given up stay in the
// figures: the count never goes back, and the total grows by them.
TEST_F(download_figures, the_bytes_of_a_form_given_up_stay_in_them)
{
    // Build 7's capsule of the same size, published elsewhere, is served as
    // build 5's xz form: a whole, valid xz of another depot.
    make_depot(7, "app", {{"a.bin", noise(3u << 20, 8)}});
    publish(7, {{"app", {true, {}, false, false}}}, {}, {}, m_root / "elsewhere");
    make_depot(5, "app", {{"a.bin", noise(3u << 20, 7)}});
    const auto published = publish(5, {{"app", {true, {}, false, false}}});
    fs::copy_file(m_root / "elsewhere/depots/7/app.xz", m_www / "depots/5/app.xz.new");
    fs::rename(m_www / "depots/5/app.xz.new", m_www / "depots/5/app.xz");

    std::vector<updates::Status> reports;
    ASSERT_NO_FATAL_FAILURE(download_slowly(reports));
    // The download's figures, before the xz form ended and after it: the
    // plain capsule's transfer begins once the status said UPDATE_UNPACKING.
    std::vector<updates::Status_Progress> shown;
    for (const auto& report : reports)
        if (report.has_progress() && report.progress().type() == P::Status_ProgressType_DOWNLOAD &&
            report.progress().expected_size() != 0)
            shown.push_back(report.progress());
    ASSERT_GE(shown.size(), 4u);
    for (std::size_t i = 1; i < shown.size(); ++i) {
        SCOPED_TRACE(std::to_string(i) + ": " + std::to_string(shown[i].download_size()) + " of " +
                     std::to_string(shown[i].expected_size()));
        EXPECT_GE(shown[i].download_size(), shown[i - 1].download_size());
    }
    // Shown while the plain capsule arrived: the xz form's bytes, which
    // counted as the whole depot as they came, and the whole capsule.
    EXPECT_EQ(2 * published.depots.at(0).size, shown.back().expected_size());
    EXPECT_EQ(noise(3u << 20, 7), read_file(depot_path(5, "app") / "a.bin"));
}

INSTANTIATE_TEST_SUITE_P(depot_forms, status_sequence,
                         ::testing::Values(depot_form{"plain", false, true}, depot_form{"xz", false, false},
                                           depot_form{"encrypted_xz", true, false}),
                         [](const ::testing::TestParamInfo<depot_form>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vyro::pipeline::testing
