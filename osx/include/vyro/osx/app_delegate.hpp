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
// Install step: the build's installer program named by its manifest is run
// from an argument vector with administrator rights (`run_installer`,
// by default vyro::elevation::run_as_administrator); no shell text is ever
// made from the manifest. The program must be a regular file (not a link)
// inside the folder of a present depot of the build. Only one install job is
// ever started. "Install Complete" is posted, and the application quits, only
// when the program ran and ended with status 0; otherwise the error screen
// is shown and the application stays until the user quits. When no depot
// names an installer nothing runs and the application quits.
//
// Lifetime: the delegate outlives its pipeline. Tear-down removes the
// pipeline's status callback (waiting out a running report), waits until the
// delegate's jobs on the background queue have ended, then deletes the
// pipeline, the process controller, the feature flags, and shuts the
// background queue down. The host keeps the window model and the delegate
// alive until the main loop has ended.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vyro/appkit/strings_table.hpp"
#include "vyro/appkit/window_model.hpp"
#include "vyro/elevation/elevation.hpp"
#include "vyro/protocol/updates.pb.h"
#include "vyro/util/reference_counter.hpp"

namespace vyro::pipeline {
class pipeline;
}
namespace vyro::util {
class process_control;
}

namespace vyro::osx {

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
    // Runs the installer program; vyro::elevation::run_as_administrator when
    // empty. Called on a background worker.
    std::function<vyro::elevation::result(const std::string&, const std::vector<std::string>&)> run_installer;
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

    // Properties.
    std::int32_t state() const { return m_state.load(); }
    bool silent() const { return m_silent; }
    std::string brand() const;
    std::string error_message() const;
    vyro::pipeline::pipeline* pipeline() const { return m_pipeline.get(); }
    bool terminated() const { return m_terminated.load(); }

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

private:
    std::string L(const std::string& key) const { return m_strings->localized(key); }
    void _log(const std::string& line) const;
    void _post_job(std::function<void()> job);
    void _fail_install(const std::string& reason);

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
};

}  // namespace vyro::osx
