#pragma once
// The installer application's delegate: the launch sequence with its checks,
// the window's screens, the download through the update pipeline, the
// install step and the tear-down.
//
// Threads. The "main loop" is the host's: every screen change is posted to
// it through `post_to_main`, and application_did_finish_launching,
// click_button, terminate and the tear-down run on it. The pipeline's status
// reports arrive on its threads with its lock held; the delegate copies what
// it needs there and posts the rest (the download request and the install
// job run on the background dispatch queue). `state` is atomic and
// `error_message` is guarded by a mutex, so any thread may read them.
//
// Install step: the build's installer program named by its manifest is
// opened once, through trusted folders from the shared storage folder down
// (vyro::installer::find_installer_program), and run from that open file
// with administrator rights (`run_installer`, by default
// vyro::elevation::run_as_administrator); no shell text is ever made from
// the manifest and its path is never looked up again. Only one install job
// is ever started. "Install Complete" is posted, and the application quits,
// only when the program ran and ended with status 0.
//
// How a run ends. Every failure is recorded once, with a code (the
// pipeline's: 1-9 transfers, 600-602 summary, 700-703 details, 800-805
// depots, storage folder and channel file; or one of install_error below)
// and a reason (the pipeline's text, which names the document's URL and the
// transport's cause, or what went wrong, naming the path). With the window
// the error screen shows it, and the application stays until the user
// quits, as before. In silent mode the application ends at once; it never
// waits for input, and a download that makes no progress (no new state, no
// more bytes or percent) for `stall_limit` is a failure whose reason names
// the depot transfers under way, their URLs and their last failures. In
// every mode the last line logged is final_line(): "Installation failed:
// error <code>: <reason>" (bytes that are not UTF-8 written as "\xNN"), or
// "Installation completed." after success; it also goes to the host's
// `last_line` (the window's standard error). exit_status() is
// the program's status: 0 after success or when there is nothing to do, 1
// after a failure.
//
// One installer at a time: before anything else the launch takes the
// single-instance lock in the shared storage folder
// (vyro::util::single_instance_lock); a second copy logs that another
// installer is running and ends with status 1 without touching anything, as
// does a copy that finds no storage folder it may use.
//
// Lifetime: the delegate outlives its pipeline. Tear-down removes the
// pipeline's status callback (waiting out a running report), stops the
// stall watch, waits until the delegate's jobs on the background queue have
// ended, then deletes the pipeline, the process controller, the feature
// flags, and shuts the background queue down. The host keeps the window
// model and the delegate alive until the main loop has ended.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vyro/appkit/strings_table.hpp"
#include "vyro/appkit/window_model.hpp"
#include "vyro/elevation/elevation.hpp"
#include "vyro/kit/child_process.hpp"
#include "vyro/protocol/updates.pb.h"
#include "vyro/util/reference_counter.hpp"

namespace vyro::pipeline {
class pipeline;
}
namespace vyro::util {
class process_control;
class single_instance_lock;
}  // namespace vyro::util

namespace vyro::osx {

// The installer's own failure codes, beside the pipeline's (which stay
// below 900).
enum install_error : std::int32_t {
    error_no_installer = 900,           // no present depot of the build names an installer program
    error_unusable_installer = 901,     // the named program is not a trusted file inside its depot
    error_installer_not_started = 902,  // the program (or the elevation) could not be started
    error_elevation_refused = 903,      // the user refused or is not authorised
    error_installer_failed = 904,       // the program ended with another status than 0
    error_stalled = 905,                // silent mode: the download stopped reporting
    error_already_running = 906,        // another installer holds the storage folder's lock
    error_input_closed = 907,           // terminal mode: input ended before the install did
    error_storage_unusable = 908,       // the shared storage folder cannot be opened by the trust rule
};

// Window states.
enum window_state_value : std::int32_t { welcome = 0, ready_to_install = 2, nothing_to_do = 3, failed = 4 };

inline constexpr char silent_switch[] = "--silent";
inline constexpr char process_name[] = "quarvo_installer";
inline constexpr char install_complete_name[] = "Install Complete";
inline constexpr char install_complete_object[] = "com.vyro.quarvo.installer";
inline constexpr char default_brand_url[] = "http://geo.vyro.example/brand";

struct app_options {
    // The process's arguments (argument zero included).
    std::vector<std::string> arguments;
    std::string brand_url = default_brand_url;
    long brand_time_limit_ms = 10000;
    // Texts; the built-in English table when null. Must outlive the delegate.
    const vyro::appkit::strings_table* strings = nullptr;
    // Runs `work` on the main loop, after the current turn. Required.
    std::function<void(std::function<void()>)> post_to_main;
    // Called on the main loop once the tear-down is done: end the main loop.
    std::function<void()> on_terminated;
    // The delegate's log lines; stderr when empty.
    std::function<void(const std::string&)> log;
    // Where final_line() goes besides the log, each time it is logged: a
    // host whose log is a file (the window's) shows it on standard error
    // with the file's path. Nowhere else when empty.
    std::function<void(const std::string&)> last_line;
    // Runs the installer program (a description that runs its checked file);
    // vyro::elevation::run_as_administrator when empty, without the
    // helper's own prompt on the terminal in silent mode. Called on a
    // background worker.
    std::function<vyro::elevation::result(const vyro::kit::child_process&)> run_installer;
    // The executable names of the programs the clean-up before a fresh
    // installation ends; the product's (product_process_names()) when empty.
    // Tests give names of their own, so that no real program is ever ended.
    std::vector<std::string> product_process_names;
    // Silent mode: how long the download may go without progress (a new
    // state, more bytes or a higher percentage) before the run fails.
    std::chrono::milliseconds stall_limit{std::chrono::minutes(10)};
    // Posts the end-of-install notification; the distributed notification
    // center when empty.
    std::function<void(const std::string& name, const std::string& object)> post_notification;
};

class app_delegate {
public:
    app_delegate(vyro::appkit::window_model& window, app_options options);
    ~app_delegate();
    app_delegate(const app_delegate&) = delete;
    app_delegate& operator=(const app_delegate&) = delete;

    // Platform callbacks, on the main loop.
    void application_did_finish_launching();
    void application_will_terminate();
    static bool application_should_terminate_after_last_window_closed() { return true; }
    // The button's action.
    void click_button();
    // Ends the application: the tear-down (once), then on_terminated.
    void terminate();
    // The terminal's input ended: unless the install step runs (which ends
    // the application itself), a run that has not completed fails with
    // error_input_closed; the application ends.
    void input_closed();
    // The program's exit status: 1 after a recorded failure, else 0.
    int exit_status() const;
    // The recorded failure's code (0 when none) and reason.
    std::int32_t failure_code() const;
    std::string failure_reason() const;

    // Properties.
    std::int32_t state() const { return m_state.load(); }
    bool silent() const { return m_silent; }
    std::string brand() const;
    std::string error_message() const;
    vyro::pipeline::pipeline* pipeline() const { return m_pipeline.get(); }
    bool terminated() const { return m_terminated.load(); }

    // The last line of a run that ended with an install or a failure:
    // "Installation completed." or "Installation failed: error <code>:
    // <reason>"; "" for a run that had nothing to do. Every mode logs it last.
    // A failed download (a pipeline's code, or a stall) of a run whose
    // storage folder had no channel file at launch adds, in parentheses,
    // that folder and that the built-in channel was used.
    std::string final_line() const;

private:
    // Tests drive the steps below through a probe of their own
    // (tests/delegate_probe.hpp); the host reaches them only through the
    // platform callbacks and the button above.
    friend struct app_delegate_probe;

    // The download request: sets the status callback and starts the check.
    void _download();
    // Posts the install job (at most once in the delegate's life).
    void _install();
    // The install job's work for a given build, on the calling thread.
    void _install_depository(const vyro::protocol::updates::Depository& depository);
    // The status callback's work.
    void _on_status(const vyro::protocol::updates::Status& status);
    // Logs and posts terminate to the main loop; any thread.
    void _quit();

    // Screens: each posts its change to the main loop; any thread.
    void _show_startup_ui();
    void _show_already_installed_ui();
    void _show_legacy_installed_ui();
    void _show_downloading_ui();
    void _show_error_ui();
    void _show_downloaded_ui();
    void _update_progress(std::int32_t type, float percent, float rate, float downloaded, float total,
                          std::int32_t error_code, std::uint32_t retry_countdown);
    std::string _get_error_message_text(std::int32_t code) const;
    std::string _with_brand(const std::string& text) const;

    std::string L(const std::string& key) const { return m_strings->localized(key); }
    void _log(const std::string& line) const;
    void _post_job(std::function<void()> job);
    // Records the failure (the first one wins) and logs it; with the window
    // shows the error screen, in silent mode ends the application.
    void _fail(std::int32_t code, const std::string& reason);
    // Logs final_line() and hands it to the host's last_line.
    void _say_last_line();
    // Silent mode's watch over the download: armed by _download, re-armed by
    // every report, disarmed when the build is ready or the run ends.
    void _arm_stall_watch();
    void _disarm_stall_watch();
    // The watch fired: on the main loop, where the pipeline stays alive, the
    // failure names the depot transfers under way and what they met.
    void _stalled(std::int64_t seconds);

    vyro::appkit::window_model& m_window;
    app_options m_options;
    const vyro::appkit::strings_table* m_strings;

    std::unique_ptr<vyro::util::process_control> m_process_controller;
    std::unique_ptr<vyro::pipeline::pipeline> m_pipeline;
    std::atomic<std::int32_t> m_state{welcome};
    bool m_silent = false;
    mutable std::mutex m_mutex;
    std::string m_brand = "Dravenco";
    std::string m_error_message;

    bool m_launched = false;
    std::atomic<bool> m_install_posted{false};
    std::atomic<bool> m_terminating{false};
    std::atomic<bool> m_terminated{false};
    // The delegate's jobs on the background queue not yet ended.
    vyro::util::reference_counter m_jobs;

    // How the run ended (guarded by m_mutex).
    std::int32_t m_failure_code = 0;
    std::string m_failure_reason;
    bool m_completed = false;
    // Set at launch when the storage folder has no channel file: what a
    // failed download's last line adds (built_in_channel_note).
    std::string m_channel_note;

    std::unique_ptr<vyro::util::single_instance_lock> m_instance_lock;

    // The stall watch (its own lock: reports arrive with the pipeline's held).
    std::mutex m_stall_mutex;
    std::condition_variable m_stall_changed;
    bool m_stall_armed = false;
    bool m_stall_stop = false;
    std::chrono::steady_clock::time_point m_stall_deadline;
    // The furthest the download got in its current state.
    int m_stall_state = -1;
    int m_stall_type = -1;
    std::uint64_t m_stall_bytes = 0;
    float m_stall_percent = 0.0f;
    std::thread m_stall_thread;

    // What the progress log said last: its lines are written when they
    // change, not with every report (reports come every second, also
    // through a cool-down).
    std::mutex m_progress_log_mutex;
    std::string m_logged_progress;
    std::int32_t m_logged_error = 0;
    std::uint32_t m_logged_countdown = 0;
};

}  // namespace vyro::osx
