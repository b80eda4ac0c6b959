/*
 * Exercises the application delegate from launch to exit: the first screen, the brand, the silent
 * switch, the window's answer to status reports, the error endings and the install step. Each test
 * prepares files below a scratch root, calls launch(), and then presses the window's button or
 * hands statuses and builds straight to the delegate through app_delegate_probe. Because the
 * delegate works on its own loop, tests wait for a screen or the termination, or flush the loop,
 * before they read the window, the log or the notifications. The install step's tests skip the
 * download and use builds unpacked by hand.
 */
#include "vyro/osx/app_delegate.hpp"

#include <algorithm>
#include <functional>
#include <mutex>
#include <optional>

#include "delegate_fixture.hpp"
#include "vyro/elevation/elevation.hpp"
#include "delegate_probe.hpp"
#include "publish_support.hpp"
#include "vyro/appkit/terminal_renderer.hpp"
#include "vyro/osx/window_texts.hpp"
#include "vyro/pipeline/pipeline.hpp"

namespace vyro::osx::testing {
namespace {

using vyro::protocol::updates::Depository;
using vyro::protocol::updates::Depot;
using vyro::protocol::updates::Status;

// Expected texts are looked up by key, so rewording the table does not break the tests; they check
// which text is shown, not how it is worded.
const auto& english = vyro::appkit::strings_table::english();

class app_delegate_test : public delegate_fixture {
protected:
    // Whether these files are still there after a launch tells if the delegate took the run for a
    // fresh installation. Their content plays no part in the tests here.
    void plant_state_files()
    {
        for (const char* name : {"installation.json", "current.json", "next.json"})
            write_file(m_storage / name, "{}");
    }
    bool state_file_exists(const char* name) const { return fs::exists(m_storage / name); }
};

// Each row plants one state of the Applications folder and names the screen it must lead to. The
// versions sit on both sides of the limit in legacy_version_blocks: 8.97.12 stops the installer,
// 8.98.306 does not.
TEST_F(app_delegate_test, launch_checks_choose_the_first_screen)
{
    // The plant function is stored and not run while the table is built, so that it acts on the
    // emptied folder of its own row.
    struct launch_case {
        std::string name;
        std::function<void()> plant;
        std::string screen;
        std::int32_t state;
        std::string description;
    };
    // The table's text names the maker, while the window shows the looked-up brand, so the
    // expected text needs the same replacement.
    const std::string legacy_text = with_brand(english.localized("INSTALLER_DESCRIPTION_LEGACY_INSTALLED"), "Acme");
    const std::vector<launch_case> cases = {
        {"nothing installed", [] {}, "welcome", welcome,
         english.localized("INSTALLER_TERMS_OF_SERVICE_AGREEMENT_TEXT")},
        {"product installed", [&] { fs::create_directories(m_root / "Applications/quarvo.app"); }, "already_installed",
         nothing_to_do, english.localized("INSTALLER_DESCRIPTION_ALREADY_INSTALLED")},
        {"product and legacy: the product check comes first",
         [&] {
             // The legacy version planted next is old enough to stop the installer by itself, so
             // the screen shown tells which of the two checks came first.
             fs::create_directories(m_root / "Applications/quarvo.app");
             plant_legacy("Applications/Dravenco/Dravenco Pellworth.app", "8.5.10");
         },
         "already_installed", nothing_to_do, english.localized("INSTALLER_DESCRIPTION_ALREADY_INSTALLED")},
        {"old legacy product", [&] { plant_legacy("Applications/Dravenco/Dravenco Pellworth.app", "8.97.12"); },
         "legacy_installed", nothing_to_do, legacy_text},
        {"current legacy product", [&] { plant_legacy("Applications/Dravenco/Dravenco Pellworth.app", "8.98.306"); },
         "welcome", welcome, english.localized("INSTALLER_TERMS_OF_SERVICE_AGREEMENT_TEXT")},
        {"only the second legacy path", [&] { plant_legacy("Applications/Tessorin/Tessorin Pellworth.app", "8.5.10"); },
         "legacy_installed", nothing_to_do, legacy_text},
        {"both legacy paths: only the first is read",
         [&] {
             // The second path holds a version that would block. Reaching the welcome screen
             // therefore shows that it was not consulted once the first path had a product; the
             // row before shows that it is read when the first is missing.
             plant_legacy("Applications/Dravenco/Dravenco Pellworth.app", "9.02.65");
             plant_legacy("Applications/Tessorin/Tessorin Pellworth.app", "8.5.10");
         },
         "welcome", welcome, english.localized("INSTALLER_TERMS_OF_SERVICE_AGREEMENT_TEXT")},
        {"short legacy version does not stop the installer",
         [&] { plant_legacy("Applications/Dravenco/Dravenco Pellworth.app", "9"); }, "welcome", welcome,
         english.localized("INSTALLER_TERMS_OF_SERVICE_AGREEMENT_TEXT")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        boost::system::error_code ignored;
        // Products planted by the row before would otherwise decide this row's screen.
        fs::remove_all(m_root / "Applications", ignored);
        // Planted again for each row because a launch that reaches the welcome screen removes
        // them, and the next row needs them to be there beforehand.
        plant_state_files();
        c.plant();
        launch();
        ASSERT_TRUE(wait_screen(c.screen));
        const auto window = m_window->snapshot();
        EXPECT_EQ(c.state, m_delegate->state());
        EXPECT_EQ("Acme", m_delegate->brand());
        EXPECT_EQ(with_brand(english.localized("INSTALLER_APPLICATION_NAME"), "Acme"), window.header);
        EXPECT_EQ(c.description, window.description);
        // The link belongs to the terms of service text, which only the welcome screen shows.
        EXPECT_EQ(c.screen == "welcome", window.description_link.has_value());
        EXPECT_EQ(c.screen == "welcome" ? english.localized("INSTALLER_INSTALL_BUTTON")
                                        : english.localized("INSTALLER_EXIT_BUTTON"),
                  window.button_title);
        // Only a fresh installation clears the state files.
        EXPECT_EQ(c.screen != "welcome", state_file_exists("installation.json"));
        EXPECT_EQ(c.screen != "welcome", state_file_exists("next.json"));
        // The window comes forward in an interactive run in every case.
        EXPECT_TRUE(window.ordered_front);
        // With a window the pipeline exists even when there is nothing to do, unlike in the silent
        // run tested further down. It is gone once the application has terminated.
        EXPECT_NE(nullptr, m_delegate->pipeline());
        // The welcome rows are left without a press, since there the same button would start the
        // download.
        if (c.state == nothing_to_do) {
            // The button quits.
            EXPECT_TRUE(m_window->press_button());
            ASSERT_TRUE(wait_terminated());
            EXPECT_EQ(nullptr, m_delegate->pipeline());
        }
    }
}

// Separates an unusual answer from a failed one. The body is taken byte for byte, blanks and line
// end included, and an empty body is a valid empty brand; a missing file or invalid UTF-8 gives
// the default.
TEST_F(app_delegate_test, brand_lookup_failures_give_the_default_brand)
{
    struct brand_case {
        std::string name;
        std::function<void()> serve;
        std::string brand;
    };
    const std::vector<brand_case> cases = {
        {"body taken unchanged", [&] { write_file(m_www / "brand", " Acme\n"); }, " Acme\n"},
        {"empty body: empty brand", [&] { write_file(m_www / "brand", ""); }, ""},
        {"missing: 404", [&] { fs::remove(m_www / "brand"); }, "Dravenco"},
        {"not UTF-8", [&] { write_file(m_www / "brand", "\xff\xfe"); }, "Dravenco"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row writes or removes the same served file, so no row depends on the one before,
        // and it has to do so before launch() for the lookup to meet it.
        c.serve();
        launch();
        EXPECT_EQ(c.brand, m_delegate->brand());
        // The header is compared too, so a brand that is stored but not put into the window's
        // texts would fail here.
        EXPECT_EQ(with_brand(english.localized("INSTALLER_APPLICATION_NAME"), c.brand), m_window->snapshot().header);
    }
}

// Near misses must leave the run interactive: a single dash, another case, an added value and a
// trailing blank.
TEST_F(app_delegate_test, silent_switch_only_when_exact)
{
    // The installed product keeps the rows from downloading: the silent one quits at once, the
    // others stop at the screen that says so.
    fs::create_directories(m_root / "Applications/quarvo.app");
    const std::vector<std::pair<std::string, bool>> rows = {
        {"--silent", true}, {"-silent", false}, {"--Silent", false}, {"--silent=1", false}, {"--silent ", false}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.first);
        // The switch comes after another argument, so looking at the first one alone would not
        // find it.
        launch({"quarvo_installer", "--other", row.first});
        EXPECT_EQ(row.second, m_delegate->silent());
    }
}

// The silent counterpart of the installed-product rows above: the run ends without a press and has
// no pipeline.
TEST_F(app_delegate_test, silent_run_with_the_product_installed_quits_without_a_pipeline)
{
    fs::create_directories(m_root / "Applications/quarvo.app");
    plant_state_files();
    launch({"quarvo_installer", "--silent"});
    ASSERT_TRUE(wait_terminated());
    // The whole log is compared, not just searched, so an additional line, such as one about a
    // check or a download, would fail the test.
    EXPECT_EQ((std::vector<std::string>{"Already installed!", "Shutting down..."}), log());
    EXPECT_EQ("already_installed", m_window->snapshot().screen);
    // The screen is still set in the window's model, but a silent run must not bring the window
    // forward.
    EXPECT_FALSE(m_window->snapshot().ordered_front);
    EXPECT_EQ(nullptr, m_delegate->pipeline());
    EXPECT_TRUE(state_file_exists("current.json"));
}

// One window goes through a whole sequence of reports, and the order matters: the bar reaches 40
// early, and the expectations after it rest on that value. The error comes last because nothing is
// accepted after it.
TEST_F(app_delegate_test, status_reports_drive_the_window)
{
    // The statuses below are the test's own: the pipeline's check waits on
    // a summary that never comes, so that none of its own comes in between.
    write_file(m_www / "pipeline/v1/update/quarvo6/osx/public/update.json", "{}");
    // The fault is in place before launch(), so the first request for the summary already meets
    // it; its ten minutes outlast the test.
    vyro::tools::fault stall;
    stall.stall_ms = 600000;
    m_service->add_fault("/pipeline/v1/update/quarvo6/osx/public/update.json", stall);
    launch();
    ASSERT_TRUE(wait_screen("welcome"));
    m_window->press_button();
    ASSERT_TRUE(wait_screen("downloading"));
    // Work still waiting on the loop could change the window after the snapshot below and make the
    // comparison of revisions fail for no reason.
    flush_main();

    // Hands one status to the delegate, lets the loop finish what it posted and returns the window
    // as it then stands. The rate is fixed at 2048 bytes per second, which is why the transfer
    // texts below end in "2KB/s". A type of 1 means unpacking.
    auto report = [&](Status::State state, int type, float percent, std::uint64_t done, std::uint64_t total,
                      int code = 0, unsigned countdown = 0) {
        Status status;
        status.set_state(state);
        status.mutable_progress()->set_type(static_cast<vyro::protocol::updates::Status_ProgressType>(type));
        status.mutable_progress()->set_percent(percent);
        status.mutable_progress()->set_download_size(done);
        status.mutable_progress()->set_expected_size(total);
        status.mutable_progress()->set_rate(2048);
        status.set_error_code(code);
        status.set_retry_countdown(countdown);
        app_delegate_probe::on_status(*m_delegate, status);
        flush_main();
        return m_window->snapshot();
    };

    // These states carry 90 percent and byte counts on purpose: if one of them were drawn, the bar
    // would move and the revision would change.
    const auto before = m_window->snapshot();
    for (const auto ignored : {Status::CHECKING_FOR_UPDATES, Status::INITIALIZING, Status::INVALID,
                               Status::UPDATE_INSTALLING, Status::RESTARTING, Status::DEPOTS_DOWNLOADING}) {
        SCOPED_TRACE(ignored);
        EXPECT_EQ(before.revision, report(ignored, 0, 90, 1, 2).revision);
        // Downloading has no state of its own here: the delegate still reports welcome although
        // the screen is "downloading".
        EXPECT_EQ(welcome, m_delegate->state());
    }

    // 10240000 less 512000 leaves 9728000 bytes, which divided by 1024000 is 9.5, hence "9.50MB".
    // 40 percent lies between 25 and 50, so the first downloading text is due.
    auto window = report(Status::UPDATE_DOWNLOADING, 0, 40, 512000, 10240000);
    EXPECT_EQ(40, window.progress_value);
    EXPECT_EQ("9.50MB " + english.localized("INSTALLER_TRANSFER_REMAINING") + "   -   2KB/s", window.transfer);
    EXPECT_EQ(english.localized("INSTALLER_DESCRIPTION_DOWNLOADING_1"), window.description);
    ASSERT_TRUE(window.figures.has_value());
    EXPECT_EQ(10240000.0f, window.figures->total);

    // A report without figures (a new state's first) leaves the bar, the
    // text and the bytes shown.
    window = report(Status::UPDATE_DOWNLOADING, 0, 30, 0, 0);
    EXPECT_EQ(40, window.progress_value);
    // For a total of 0 make_progress_texts returns an empty transfer text. The old line still
    // showing means that the empty one was not put in its place.
    EXPECT_EQ("9.50MB " + english.localized("INSTALLER_TRANSFER_REMAINING") + "   -   2KB/s", window.transfer);
    ASSERT_TRUE(window.figures.has_value());
    EXPECT_EQ(512000.0f, window.figures->downloaded);
    EXPECT_EQ(10240000.0f, window.figures->total);

    // Unpacking's percent starts below the download's: the bar waits for it.
    window = report(Status::UPDATE_UNPACKING, 1, 10, 0, 0);
    // The text gives the unpacking's own 10 percent while next_progress_value keeps the larger 40
    // for the bar.
    EXPECT_EQ(40, window.progress_value);
    EXPECT_EQ(english.localized("INSTALLER_UNCOMPRESSING") + " - 10%", window.transfer);

    // While one transfer waits to retry the others' bytes go on coming:
    // their rate shows beside the countdown, no time left.
    window = report(Status::UPDATE_DOWNLOADING, 0, 50, 0, 100, 6, 5);
    // Error 6 selects the timeout text and 5 fills the countdown's placeholder. The rate follows
    // because the type is not unpacking and the rate is above 0. A code in a downloading report is
    // a wait, not a failure, so the screen stays.
    EXPECT_EQ(english.localized("INSTALLER_ERROR_TIMEOUT") + " " +
                  format_count(english.localized("INSTALLER_RETRY_COUNTDOWN"), 5) + "   -   2KB/s",
              window.transfer);
    ASSERT_TRUE(window.figures.has_value());
    EXPECT_TRUE(window.figures->waiting);
    // With a width of ten cells, 50 percent fills five.
    EXPECT_EQ("[#####.....]  50%  0 B / 100 B  2.0 KB/s  waiting to retry", vyro::appkit::progress_line(window, 10));
    window = report(Status::UPDATE_DOWNLOADING, 0, 60, 60, 100);
    ASSERT_TRUE(window.figures.has_value());
    EXPECT_FALSE(window.figures->waiting);
    // The 40 bytes left take far less than a second at 2048 bytes per second, yet the line says
    // "0:01": a remainder is not shown as no time at all. The countdown of the report before must
    // have been cleared as well.
    EXPECT_EQ("[######....]  60%  60 B / 100 B  2.0 KB/s  0:01 left", vyro::appkit::progress_line(window, 10));

    // An interactive run stops here and waits: the button comes back with its new title and
    // nothing is installed until it is pressed.
    window = report(Status::UPDATE_READY, 0, 100, 0, 0);
    EXPECT_EQ("downloaded", window.screen);
    EXPECT_EQ(ready_to_install, m_delegate->state());
    EXPECT_TRUE(window.button_visible);
    EXPECT_FALSE(window.progress_visible);
    EXPECT_EQ(english.localized("INSTALLER_INSTALL_AND_LAUNCH_BUTTON"), window.button_title);

    // The error also replaces a screen that was ready to install. error_message_key maps 601 to
    // the summary text, which follows the common prefix.
    window = report(Status::UPDATER_ERROR, 0, 0, 0, 0, 601);
    EXPECT_EQ("error", window.screen);
    EXPECT_EQ(failed, m_delegate->state());
    EXPECT_EQ(english.localized("INSTALLER_FAILURE_PREFIX") + english.localized("INSTALLER_ERROR_SUMMARY"),
              window.description);
    EXPECT_FALSE(window.logo_visible);
    EXPECT_FALSE(window.progress_visible);

    // After an error every report is ignored.
    const auto after_error = window.revision;
    EXPECT_EQ(after_error, report(Status::UPDATE_DOWNLOADING, 0, 80, 1, 2).revision);
    EXPECT_EQ(after_error, report(Status::UPDATE_READY, 0, 100, 0, 0).revision);
    // The second report above was UPDATE_READY, which must not bring a failed run to its install
    // step.
    EXPECT_EQ(0, log_count("Update installing!"));

    // Exit quits.
    EXPECT_TRUE(m_window->press_button());
    ASSERT_TRUE(wait_terminated());
}

// With the window the error screen stays until the user quits; a silent
// run ends, its last line naming the code and the pipeline's reason.
TEST_F(app_delegate_test, unreadable_summary_shows_the_error_screen_and_ends_a_silent_run)
{
    // The file is served, so the transfer succeeds and the failure comes from reading the summary.
    write_file(m_www / "pipeline/v1/update/quarvo6/osx/public/update.json", "this is not json");
    for (const bool silent : {false, true}) {
        SCOPED_TRACE(silent);
        launch(silent ? std::vector<std::string>{"quarvo_installer", "--silent"}
                      : std::vector<std::string>{"quarvo_installer"});
        if (!silent) {
            ASSERT_TRUE(wait_screen("welcome"));
            m_window->press_button();
        }
        ASSERT_TRUE(wait_screen("error"));
        EXPECT_EQ(failed, m_delegate->state());
        const auto description = m_window->snapshot().description;
        // Position 0 means that the text starts with the prefix. What follows is left open, since
        // more than one summary error could apply.
        EXPECT_EQ(0u, description.find(english.localized("INSTALLER_FAILURE_PREFIX"))) << description;
        EXPECT_EQ(description, m_delegate->error_message());
        EXPECT_EQ(silent ? 1 : 0, log_count("Silently installing..."));
        // Integer division drops the last two digits, so 601 becomes 600: the test asks for a code
        // in the 600s, not for a particular one.
        EXPECT_EQ(600, m_delegate->failure_code() / 100 * 100) << m_delegate->failure_code();
        // The status is already 1 while the error screen is open, before anyone quits.
        EXPECT_EQ(1, m_delegate->exit_status());
        if (silent) {
            ASSERT_TRUE(wait_terminated());
            const auto lines = log();
            ASSERT_FALSE(lines.empty());
            EXPECT_EQ("Installation failed: error " + std::to_string(m_delegate->failure_code()) + ": " +
                          m_delegate->failure_reason(),
                      lines.back());
            EXPECT_FALSE(m_delegate->failure_reason().empty());
        } else {
            // Flushing first lets a termination posted by mistake run, so that the count of 0
            // below means something.
            flush_main();
            EXPECT_EQ(0, terminations());
            // Quitting from the error screen ends with the line a silent run
            // ends with.
            EXPECT_TRUE(m_window->press_button());
            ASSERT_TRUE(wait_terminated());
            ASSERT_FALSE(log().empty());
            EXPECT_EQ("Installation failed: error " + std::to_string(m_delegate->failure_code()) + ": " +
                          m_delegate->failure_reason(),
                      log().back());
        }
    }
}

// A run whose storage folder has no channel file follows the built-in
// channel, whose hosts answer nowhere here: a failed download's last line
// names the folder and says so, where a reader would otherwise look for
// the channel file in vain. The statuses are the test's own; the window's
// run starts no check.
TEST_F(app_delegate_test, a_failed_download_without_a_channel_file_names_the_folder_and_the_built_in_channel)
{
    // Repeats the note's wording in full, with the scratch storage folder, so a change of the
    // message must be made here too.
    const std::string note = " (no channel file 'pipeline.json' in the storage folder '" + m_storage.string() +
                             "': the built-in channel was used)";
    const std::string reason = "Failed to download update summary! (https://quarvo-pipeline.storage.vyro.example/"
                               "pipeline/v1/update/quarvo6/osx/public/update.json: Could not resolve hostname)";
    struct channel_case {
        const char* name;
        bool channel_file;
        std::int32_t code;
        std::string expected;
    };
    // The note needs two things together: a download failure, here 7 or 905, and a missing channel
    // file. The last two rows each take one of them away and expect the bare reason.
    const std::vector<channel_case> cases = {
        {"no channel file, a transfer failed", false, 7, "Installation failed: error 7: " + reason + note},
        {"no channel file, the download stalled", false, error_stalled,
         "Installation failed: error 905: " + reason + note},
        {"a channel file", true, 7, "Installation failed: error 7: " + reason},
        // Not the download's failure: the channel has nothing to do with it.
        {"no channel file, the installer failed", false, error_installer_failed,
         "Installation failed: error 904: " + reason},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removed for each row because the third row plants the file and the fourth needs it gone.
        // It has to be settled before launch().
        fs::remove(m_storage / "pipeline.json");
        if (c.channel_file)
            plant_channel();
        launch();
        ASSERT_TRUE(wait_screen("welcome"));
        Status status;
        status.set_state(Status::UPDATER_ERROR);
        status.set_error_code(c.code);
        status.set_error_message(reason);
        // The report arrives on the welcome screen with no press before it, so the error is
        // accepted there as well and no transfer takes part.
        app_delegate_probe::on_status(*m_delegate, status);
        ASSERT_TRUE(wait_screen("error"));
        // The line can be asked for as soon as the error screen shows; the run need not have
        // ended.
        EXPECT_EQ(c.expected, m_delegate->final_line());
    }
}

// A published build from the channel check to its installer program: two
// presses in a normal run, none with "--silent".
TEST_F(app_delegate_test, published_build_is_downloaded_and_installed)
{
    const fs::path input = m_root / "build-input";
    const fs::path record = m_root / "record";
    // "{depot}" in the executable refers to the folder the build is unpacked into. The second
    // argument holds a blank and a semicolon, so a command line put together as text would split
    // it.
    write_file(input / "app/manifest.json",
               R"({"installer": {"installer": {"executable": "{depot}/install", "arguments": ["--from", "a b;c"]}}})");
    // The program writes each argument on a line of its own, which lets the test see where one
    // ends and the next begins. It needs the execute permission in its mode.
    write_file(input / "app/install",
               "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + record.string() + "'\n", 0755);
    // A fresh install downloads the required depots (and what they need).
    publish_required_build(input, m_www, m_service->url(), 7, m_root);

    for (const bool silent : {false, true}) {
        SCOPED_TRACE(silent ? "silent" : "with the window");
        boost::system::error_code ignored;
        // The record of the interactive round would otherwise satisfy the silent one, even if its
        // installer did not run.
        fs::remove(record, ignored);
        launch(silent ? std::vector<std::string>{"quarvo_installer", "--silent"}
                      : std::vector<std::string>{"quarvo_installer"});
        if (!silent) {
            ASSERT_TRUE(wait_screen("welcome"));
            // Every transfer line the window shows, in order.
            std::mutex lines_mutex;
            // Guarded by the mutex because the observer is called while the delegate works, not
            // only when this thread asks.
            std::vector<std::string> lines;
            // Registered before the press so that no early line is missed. Repeats in a row are
            // stored once, as the window also reports changes that leave the transfer text alone.
            const auto observer = m_window->add_observer([&](const vyro::appkit::window_state& state) {
                std::lock_guard<std::mutex> lock(lines_mutex);
                if (lines.empty() || lines.back() != state.transfer)
                    lines.push_back(state.transfer);
            });
            m_window->press_button();
            ASSERT_TRUE(wait_screen("downloaded"));
            // The observer refers to the mutex and the list of this block, so it must be gone
            // before they are.
            m_window->remove_observer(observer);
            {
                // After the transfer, the window says it unpacks, with how far.
                std::lock_guard<std::mutex> lock(lines_mutex);
                EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
                    return line.rfind(english.localized("INSTALLER_UNCOMPRESSING") + " - ", 0) == 0;
                })) << ::testing::PrintToString(lines);
            }
            ASSERT_NE(nullptr, m_delegate->pipeline());
            // Read between the two presses: the depots are present by now, and the pipeline no
            // longer exists once the application has terminated.
            const Depository next = m_delegate->pipeline()->next_depository();
            EXPECT_EQ("7", next.build_id());
            ASSERT_EQ(1, next.depots_size());
            EXPECT_EQ(Depot::PRESENT, next.depots(0).state());
            EXPECT_FALSE(fs::exists(record)) << "nothing is installed before the second press";
            EXPECT_TRUE(m_window->press_button());
        }
        ASSERT_TRUE(wait_terminated());
        EXPECT_EQ(1, log_count("Update available!"));
        // With the window as in silent mode, the run's last line says so.
        ASSERT_FALSE(log().empty());
        // The same last line is expected in both modes, so whoever reads the log need not know how
        // the run was started.
        EXPECT_EQ("Installation completed.", log().back());
        // The semicolon and the blank arrive inside one argument, on one line.
        EXPECT_EQ("--from\na b;c\n", read_file(record));
        EXPECT_EQ((std::vector<std::string>{"Install Complete|com.vyro.quarvo.installer"}), notifications());
    }
}

// ---- install step -------------------------------------------------------------

class install_step : public app_delegate_test {
protected:
    // A present depot unpacked by hand: its manifest names `program` (below
    // the depot folder) with `arguments`; the program records its arguments,
    // one per line, in "record" at the root.
    Depository unpacked_build(const std::string& folder_name, const std::string& program,
                              const std::vector<std::string>& arguments, int exit_code = 0)
    {
        // Lies in the storage folder under the build's id, which must agree with the id set on the
        // build below.
        const fs::path folder = m_storage / "depots/7" / folder_name;
        nlohmann::json manifest;
        // An absolute program is written to the manifest as it is, for the case that must be
        // refused; a relative one is placed below the depot. The name must not be empty, since its
        // first character is read.
        manifest["installer"]["installer"]["executable"] = program.front() == '/' ? program : "{depot}/" + program;
        manifest["installer"]["installer"]["arguments"] = arguments;
        // The JSON library escapes the quotes and backslashes of the hostile names, so they reach
        // the delegate unchanged.
        write_file(folder / "manifest.json", manifest.dump());
        if (program.front() != '/')
            write_file(folder / program,
                       "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + (m_root / "record").string() +
                           "'\nexit " + std::to_string(exit_code) + "\n",
                       0755);
        // Gives the delegate the description a finished download would: one depot, present, with
        // the folder it was unpacked into and the manifest among its files.
        Depository build;
        build.set_build_id("7");
        auto* depot = build.add_depots();
        depot->set_name("app");
        depot->set_state(Depot::PRESENT);
        depot->set_local_folder(folder.string());
        depot->add_files("manifest.json");
        return build;
    }

    // Looks for names that begin with "pwned". Searching anywhere in the name would be wrong, as
    // the hostile folder and program carry that word in the middle of their own names.
    void expect_nothing_planted()
    {
        for (const auto& entry : fs::recursive_directory_iterator(m_root))
            EXPECT_NE(0u, entry.path().filename().string().find("pwned")) << entry.path();
    }
};

// The arguments must reach the program exactly as the manifest lists them, except that empty ones
// are dropped. After a success come one notification and the end of the application.
TEST_F(install_step, runs_the_program_from_an_argument_vector_and_announces_the_end)
{
    struct install_case {
        std::string name, folder, program;
        std::vector<std::string> arguments;
        // What the program receives, when it is not `arguments`.
        std::optional<std::vector<std::string>> received = std::nullopt;
    };
    // "{depot}" within an argument is expected back unexpanded, unlike in the executable. In the
    // third row the empty strings vanish while the single blank stays. The hostile row has quotes,
    // semicolons and command substitutions in the folder, the program and the arguments; a shell
    // reading any of them as code could create a "pwned" file.
    const std::vector<install_case> cases = {
        {"plain", "app", "setup/install", {}},
        {"arguments as written", "app", "setup/install", {"--mode", "quiet now", "{depot}/log"}},
        {"an empty argument left out", "app", "setup/install", {"", "--mode", "", " ", ""}, {{"--mode", " "}}},
        {"hostile folder, program and arguments",
         "it's \"x\"; touch pwned1 $(touch pwned2)",
         "set up; touch pwned3 `touch pwned4`.sh",
         {"'; touch pwned5; '", "\"; touch pwned6\"", "\\\" $HOME"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        launch();
        boost::system::error_code ignored;
        // An old record would hide an installer that did not run in this row.
        fs::remove(m_root / "record", ignored);
        const auto build = unpacked_build(c.folder, c.program, c.arguments);
        // Enters at the install step itself, without the channel check, the download or the two
        // presses.
        app_delegate_probe::install_depository(*m_delegate, build);
        ASSERT_TRUE(wait_terminated());
        // Rebuilds what the recording program prints: one line for each argument, and nothing at
        // all for the first row.
        std::string expected;
        for (const auto& argument : c.received.value_or(c.arguments))
            expected += argument + "\n";
        EXPECT_EQ(expected, read_file(m_root / "record"));
        EXPECT_EQ((std::vector<std::string>{"Install Complete|com.vyro.quarvo.installer"}), notifications());
        EXPECT_EQ(1, log_count("Update installing!"));
        EXPECT_EQ(1, log_count("Shutting down..."));
        // The log says what ran, in words true of this process: no sudo.
        const std::string ran = vyro::elevation::runs_through_helper() ? "Running the installer through pkexec: '"
                                                                       : "Running the installer as root: '";
        // Counted and not merely found: a second such line would mean that the program was started
        // twice.
        int said = 0;
        for (const auto& line : log()) {
            said += line.rfind(ran, 0) == 0 ? 1 : 0;
            EXPECT_EQ(std::string::npos, line.find("sudo")) << line;
        }
        EXPECT_EQ(1, said);
        expect_nothing_planted();
    }
}

// The first three programs must not run at all, since each would leave its mark. The fourth does
// run, and its status of 3 has to count as a failure. In every case the error screen stays open.
TEST_F(install_step, refused_or_failing_installer_shows_the_error_screen_without_announcing)
{
    struct refusal_case {
        std::string name;
        std::function<Depository()> build;
    };
    const std::vector<refusal_case> cases = {
        {"program outside its depot",
         [&] { return unpacked_build("app", "/usr/bin/touch", {(m_root / "pwned").string()}); }},
        {"program leaves the depot through ..",
         [&] {
             // Creates the marker if it is ever started, so its absence afterwards shows that the
             // program outside the depot was refused.
             write_file(m_root / "elsewhere/run", "#!/bin/sh\ntouch '" + (m_root / "pwned").string() + "'\n", 0755);
             return unpacked_build("app", "../../../../../elsewhere/run", {});
         }},
        {"program is a link out of the depot",
         [&] {
             write_file(m_root / "elsewhere/run", "#!/bin/sh\ntouch '" + (m_root / "pwned").string() + "'\n", 0755);
             auto build = unpacked_build("app", "install", {});
             // The manifest still names "install" inside the depot and its path has no "..". Only
             // following the link reveals that the program lies elsewhere.
             fs::remove(m_storage / "depots/7/app/install");
             fs::create_symlink(m_root / "elsewhere/run", m_storage / "depots/7/app/install");
             return build;
         }},
        {"program ends with status 3", [&] { return unpacked_build("app", "install", {}, 3); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        launch();
        boost::system::error_code ignored;
        // Besides giving each row a new depot, this takes away the link of the third row.
        // Otherwise the fourth would write its own "install" through that link.
        fs::remove_all(m_storage / "depots", ignored);
        // The build function writes its files only when called here, after the old depots are
        // gone.
        app_delegate_probe::install_depository(*m_delegate, c.build());
        ASSERT_TRUE(wait_screen("error"));
        EXPECT_EQ(failed, m_delegate->state());
        // These failures have no text of their own in error_message_key, so the generic one
        // follows the prefix.
        EXPECT_EQ(english.localized("INSTALLER_FAILURE_PREFIX") + english.localized("INSTALLER_ERROR_GENERIC"),
                  m_window->snapshot().description);
        // Lets work already posted run first, so that a late notification or termination would be
        // seen by the checks below.
        flush_main();
        EXPECT_TRUE(notifications().empty());
        EXPECT_EQ(0, terminations());
        EXPECT_FALSE(fs::exists(m_root / "pwned"));
    }
}

// A build without depots names no installer program. The run still has to end by itself, but with
// no notification, as nothing was installed.
TEST_F(install_step, without_an_installer_nothing_runs_and_the_application_ends)
{
    launch();
    Depository build;
    build.set_build_id("7");
    app_delegate_probe::install_depository(*m_delegate, build);
    ASSERT_TRUE(wait_terminated());
    // Holds when the line was logged exactly once: the step is announced before it turns out that
    // there is nothing to run.
    EXPECT_EQ(0, log_count("Update installing!") - 1);
    for (const auto& line : log())
        EXPECT_NE(0u, line.find("Running the installer")) << line;
    EXPECT_TRUE(notifications().empty());
}

// The install step is asked for three times, by two clicks and one direct call. One request starts
// it; the other two must be turned away and logged, whichever of them comes first.
TEST_F(install_step, a_second_ready_report_or_press_never_starts_a_second_install)
{
    launch();
    Status ready;
    ready.set_state(Status::UPDATE_READY);
    app_delegate_probe::on_status(*m_delegate, ready);
    app_delegate_probe::on_status(*m_delegate, ready);
    ASSERT_TRUE(wait_screen("downloaded"));
    // Two ready reports alone start nothing, because an interactive run waits for the press.
    EXPECT_EQ(0, log_count("Update installing!"));
    // Both clicks are posted to the delegate's loop instead of being called from the test's
    // thread, so they run one after the other, where the window's own presses would.
    m_loop->post([this] { m_delegate->click_button(); });
    m_loop->post([this] { m_delegate->click_button(); });
    app_delegate_probe::install(*m_delegate);
    ASSERT_TRUE(wait_terminated());
    // A click may still be waiting when the termination is seen; its refusal has to be logged
    // before the lines are counted.
    flush_main();
    EXPECT_EQ(1, log_count("Update installing!"));
    EXPECT_EQ(2, log_count("The install step has already started"));
}

}  // namespace
}  // namespace vyro::osx::testing
