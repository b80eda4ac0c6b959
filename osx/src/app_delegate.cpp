#include "vyro/osx/app_delegate.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <exception>
#include <limits>

#include "vyro/installer/installer_lookup.hpp"
#include "vyro/kit/child_process.hpp"
#include "vyro/kit/names.hpp"
#include "vyro/kit/run_loop.hpp"
#include "vyro/notifications/distributed_center.hpp"
#include "vyro/osx/launch_checks.hpp"
#include "vyro/osx/window_texts.hpp"
#include "vyro/pipeline/pipeline.hpp"
#include "vyro/paths/storage_folders.hpp"
#include "vyro/util/dispatch.hpp"
#include "vyro/util/feature_flags.hpp"
#include "vyro/util/process_control.hpp"

namespace vyro::osx {

using vyro::protocol::updates::Depository;
using vyro::protocol::updates::Depot;
using vyro::protocol::updates::Status;

namespace {

float to_float(std::uint64_t value) { return static_cast<float>(value); }

// Shown in the log only: the argument vector with each element in single
// quotes, so a reader sees where each begins and ends. It is never run.
std::string display_command(const std::string& path, const std::vector<std::string>& arguments)
{
    auto quote = [](const std::string& text) {
        std::string out = "'";
        for (const char c : text)
            out += c == '\'' ? std::string("'\\''") : std::string(1, c);
        return out + "'";
    };
    std::string out = quote(path);
    for (const auto& argument : arguments)
        out += " " + quote(argument);
    return out;
}

std::string install_failure_text(std::int32_t code, const std::string& reason)
{
    // Reasons quote what servers and files said: never raw bytes on a
    // terminal or in the log.
    return "Installation failed: error " + std::to_string(code) + ": " +
           (reason.empty() ? "no reason given" : vyro::kit::printable_text(reason));
}

// When the storage folder in use has no channel file, so that the pipeline
// follows its built-in channel: a sentence naming that folder, for the last
// line of a run whose download failed. Empty otherwise.
std::string built_in_channel_note()
{
    std::error_code ec;
    const vyro::kit::directory folder = vyro::paths::find_storage_folder(ec);
    if (!folder)
        return {};
    const auto info = folder.info(vyro::paths::channel_file_name, ec);
    if (ec || info.kind != vyro::kit::entry_info::kind_t::missing)
        return {};
    return std::string("no channel file '") + vyro::paths::channel_file_name + "' in the storage folder '" +
           folder.path() + "': the built-in channel was used";
}

}  // namespace

app_delegate::app_delegate(vyro::appkit::window_model& window, app_options options)
    : m_window(window), m_options(std::move(options)),
      m_strings(m_options.strings != nullptr ? m_options.strings : &vyro::appkit::strings_table::english())
{
}

app_delegate::~app_delegate()
{
    // A host that never ran the tear-down still must not leave the pipeline
    // reporting into a destroyed delegate.
    if (m_launched && !m_terminated.load())
        terminate();
    {
        std::lock_guard<std::mutex> lock(m_stall_mutex);
        m_stall_armed = false;
        m_stall_stop = true;
    }
    m_stall_changed.notify_all();
    if (m_stall_thread.joinable())
        m_stall_thread.join();
}

int app_delegate::exit_status() const { return failure_code() != 0 ? 1 : 0; }

std::int32_t app_delegate::failure_code() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_failure_code;
}

std::string app_delegate::failure_reason() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_failure_reason;
}

std::string app_delegate::brand() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_brand;
}

std::string app_delegate::error_message() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_error_message;
}

void app_delegate::_log(const std::string& line) const
{
    if (m_options.log) {
        m_options.log(line);
        return;
    }
    const std::time_t now = std::time(nullptr);
    char stamp[32];
    std::tm local{};
    localtime_r(&now, &local);
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    // Lines carry texts from outside (a manifest's program path, a URL).
    std::fprintf(stderr, "%s quarvo_installer: %s\n", stamp, vyro::kit::printable_text(line).c_str());
}

void app_delegate::_post_job(std::function<void()> job)
{
    m_jobs.increment();
    vyro::util::dp_async([this, job = std::move(job)] {
        struct done_t {
            vyro::util::reference_counter& jobs;
            ~done_t() { jobs.decrement(); }
        } done{m_jobs};
        if (!m_terminating.load())
            job();
    });
}

// ---- launch -----------------------------------------------------------------

void app_delegate::application_did_finish_launching()
{
    for (std::size_t i = 0; i < m_options.arguments.size(); ++i)
        if (m_options.arguments[i] == silent_switch)
            m_silent = true;

    // One installer at a time on the storage folder, before anything is
    // deleted, ended or downloaded.
    {
        std::error_code ec;
        std::string problem;
        m_instance_lock = std::make_unique<vyro::util::single_instance_lock>();
        const auto storage = vyro::paths::open_storage_folder(ec, &problem);
        if (!storage || !m_instance_lock->try_lock(storage, process_name, problem)) {
            const std::string reason =
                !storage ? (problem.empty() ? "cannot open the storage folder: " + ec.message() : problem)
                         : (problem.empty() ? "another installer is running on " + storage.path() : problem);
            _log(reason);
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_failure_code = storage && problem.empty() ? error_already_running : error_storage_unusable;
                m_failure_reason = reason;
            }
            m_options.post_to_main([this] { terminate(); });
            return;
        }
    }
    m_launched = true;

    {
        const std::string looked_up = look_up_brand(m_options.brand_url, m_options.brand_time_limit_ms);
        std::lock_guard<std::mutex> lock(m_mutex);
        m_brand = looked_up;
    }

    if (already_installed()) {
        _log("Already installed!");
        m_state = nothing_to_do;
        _show_already_installed_ui();
    } else if (legacy_software_installed()) {
        _log("Legacy software installed!");
        m_state = nothing_to_do;
        _show_legacy_installed_ui();
    } else {
        clean_up_before_install(m_options.product_process_names.empty() ? product_process_names()
                                                                        : m_options.product_process_names);
        m_state = welcome;
        _show_startup_ui();
    }

    vyro::kit::run_loop::main(process_name);
    vyro::util::dp_initialize();
    vyro::util::feature_flags::features::create_singleton();
    vyro::util::feature_flags::list_loader(vyro::util::feature_flags::s_default_filename).load();
    m_process_controller = std::make_unique<vyro::util::process_control>(process_name);
    m_process_controller->initialize();

    if (m_silent && (already_installed() || legacy_software_installed())) {
        _quit();
        return;
    }

    m_pipeline = std::make_unique<vyro::pipeline::pipeline>();
    {
        const std::string note = built_in_channel_note();
        std::lock_guard<std::mutex> lock(m_mutex);
        m_channel_note = note;
    }

    if (m_silent) {
        _log("Silently installing...");
        _download();
    } else {
        _log("Displaying application...");
        m_options.post_to_main(
            [this] { m_window.update([](vyro::appkit::window_state& s) { s.ordered_front = true; }); });
    }
}

// ---- button, download, status -------------------------------------------------

void app_delegate::click_button()
{
    switch (m_state.load()) {
    case welcome:
        _show_downloading_ui();
        _download();
        break;
    case ready_to_install:
        _install();
        break;
    case nothing_to_do:
    case failed:
        _quit();
        break;
    default:
        break;
    }
}

void app_delegate::_download()
{
    if (!m_pipeline) {
        _log("No pipeline to download with");
        return;
    }
    m_pipeline->set_status_callback([this](Status& status) { _on_status(status); });
    if (m_silent)
        _arm_stall_watch();
    _log("Checking pipeline for updates...");
    m_pipeline->check_for_updates();
}

// ---- silent mode's watch over the download -----------------------------------

void app_delegate::_arm_stall_watch()
{
    std::lock_guard<std::mutex> lock(m_stall_mutex);
    m_stall_armed = true;
    m_stall_deadline = std::chrono::steady_clock::now() + m_options.stall_limit;
    if (!m_stall_thread.joinable())
        m_stall_thread = std::thread([this] {
            std::unique_lock<std::mutex> watch(m_stall_mutex);
            while (!m_stall_stop) {
                if (!m_stall_armed) {
                    m_stall_changed.wait(watch);
                    continue;
                }
                m_stall_changed.wait_until(watch, m_stall_deadline);
                if (m_stall_armed && !m_stall_stop && std::chrono::steady_clock::now() >= m_stall_deadline) {
                    m_stall_armed = false;
                    const auto seconds =
                        std::chrono::duration_cast<std::chrono::seconds>(m_options.stall_limit).count();
                    watch.unlock();
                    m_options.post_to_main([this, seconds] { _stalled(seconds); });
                    watch.lock();
                }
            }
        });
    m_stall_changed.notify_all();
}

void app_delegate::_stalled(std::int64_t seconds)
{
    if (m_terminating.load())
        return;
    std::string reason = "the download made no progress for " + std::to_string(seconds) + " seconds";
    const std::string transfers = m_pipeline ? m_pipeline->describe_transfers() : std::string();
    if (!transfers.empty())
        reason += ": " + transfers;
    _fail(error_stalled, reason);
}

void app_delegate::_disarm_stall_watch()
{
    std::lock_guard<std::mutex> lock(m_stall_mutex);
    m_stall_armed = false;
    m_stall_changed.notify_all();
}

void app_delegate::_on_status(const Status& report)
{
    const Status status = report;
    if (m_state.load() == failed)
        return;
    {
        // Only progress re-arms the watch: a new state, or more bytes or a
        // higher percentage in the same one. A transfer retried over and over
        // reports without getting anywhere.
        std::lock_guard<std::mutex> lock(m_stall_mutex);
        const auto& progress = status.progress();
        const bool moved = status.state() != m_stall_state || progress.type() != m_stall_type ||
                           progress.download_size() > m_stall_bytes || progress.percent() > m_stall_percent;
        if (moved) {
            if (status.state() != m_stall_state || progress.type() != m_stall_type) {
                m_stall_bytes = 0;
                m_stall_percent = 0.0f;
            }
            m_stall_state = status.state();
            m_stall_type = progress.type();
            m_stall_bytes = std::max(m_stall_bytes, progress.download_size());
            m_stall_percent = std::max(m_stall_percent, progress.percent());
        }
        if (m_stall_armed && moved) {
            m_stall_deadline = std::chrono::steady_clock::now() + m_options.stall_limit;
            m_stall_changed.notify_all();
        }
    }
    switch (status.state()) {
    case Status::NO_UPDATES:
    case Status::UPDATE_READY:
        _disarm_stall_watch();
        m_state = ready_to_install;
        if (m_silent)
            _install();
        else
            _show_downloaded_ui();
        break;
    case Status::UPDATE_AVAILABLE:
        _log("Update available!");
        _log("Starting the download...");
        _post_job([this] {
            if (m_pipeline)
                m_pipeline->download_updates();
        });
        break;
    case Status::UPDATE_DOWNLOADING:
    case Status::UPDATE_UNPACKING: {
        const auto& progress = status.progress();
        _update_progress(progress.type(), progress.percent(), progress.rate(), to_float(progress.download_size()),
                         to_float(progress.expected_size()), status.error_code(), status.retry_countdown());
        break;
    }
    case Status::UPDATER_ERROR:
        _fail(status.error_code(), status.error_message());
        break;
    default:
        break;
    }
}

// ---- install ------------------------------------------------------------------

void app_delegate::_install()
{
    if (m_install_posted.exchange(true)) {
        _log("The install step has already started");
        return;
    }
    _post_job([this] {
        Depository next;
        if (m_pipeline)
            next = m_pipeline->next_depository();
        _install_depository(next);
    });
}

void app_delegate::_fail(std::int32_t code, const std::string& reason)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_failure_code != 0 || m_completed)
            return;
        // A failure always carries a code other than 0.
        m_failure_code = code != 0 ? code : error_installer_failed;
        m_failure_reason = reason;
        m_error_message = L("INSTALLER_FAILURE_PREFIX") + _get_error_message_text(code);
    }
    _disarm_stall_watch();
    // The window's log shows it while the error screen stays; every run
    // says it again as its last line (terminate).
    if (!m_silent)
        _say_last_line();
    // The state changes before the screen is posted: a press on the error
    // screen's button must find `failed`, never the old state.
    m_state = failed;
    _show_error_ui();
    if (m_silent)
        _quit();
}

void app_delegate::_install_depository(const Depository& depository)
{
    _log("Update installing!");
    const auto found = vyro::installer::find_installer_program(depository);
    if (!found.named) {
        // Nothing runs and the application ends, as without a build; its
        // status says that nothing was installed, and why: a build with no
        // depot to fetch is not one whose depots lack an installer.
        std::string present;
        for (const auto& depot : depository.depots())
            if (depot.state() == Depot::PRESENT)
                present += (present.empty() ? "" : ", ") + depot.name();
        const std::string reason =
            present.empty() ? "build '" + depository.build_id() +
                                  "' has no present depot to install: none of its depots is required (a build "
                                  "published without --required downloads nothing)"
                            : "no present depot of build '" + depository.build_id() +
                                  "' names an installer in its manifest.json (present: " + present + ")";
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_failure_code == 0) {
                m_failure_code = error_no_installer;
                m_failure_reason = reason;
            }
        }
        _quit();
        return;
    }
    if (!found.usable) {
        _fail(error_unusable_installer, found.problem);
        return;
    }
    const vyro::kit::child_process& program = found.command;
    // The log says what runs: the program itself as root, else pkexec.
    const bool helper = vyro::elevation::runs_through_helper();
    try {
        const vyro::kit::child_process shown = vyro::elevation::elevated_command(program, !helper, !m_silent);
        _log(std::string(helper ? "Running the installer through pkexec: " : "Running the installer as root: ") +
             display_command(shown.path(), shown.arguments()));
    } catch (const std::exception& e) {
        // What an older pkexec cannot carry (a path env would take for a
        // variable) starts nothing.
        _fail(error_installer_not_started, "cannot start the installer '" + program.path() + "': " + e.what());
        return;
    }
    const auto result = m_options.run_installer ? m_options.run_installer(program)
                                                : vyro::elevation::run_as_administrator(program, !m_silent);
    if (!result.succeeded()) {
        if (!result.started)
            _fail(error_installer_not_started, "cannot start the installer '" + program.path() + "': " + result.error);
        else if (!result.route_error.empty())
            _fail(error_installer_not_started,
                  "cannot start the installer '" + program.path() + "': " + result.route_error);
        else if (result.helper_failed())
            _fail(error_installer_not_started, "pkexec could not ask for administrator rights for '" + program.path() +
                                                   "' (status " + std::to_string(result.exit_code) + "): " +
                                                   result.error_output.substr(0, result.error_output.find('\n')));
        else if (result.refused())
            _fail(error_elevation_refused, "administrator rights for '" + program.path() + "' were refused (status " +
                                               std::to_string(result.exit_code) + ")");
        else
            _fail(error_installer_failed,
                  "the installer '" + program.path() + "' ended with status " + std::to_string(result.exit_code));
        return;
    }
    if (m_options.post_notification)
        m_options.post_notification(install_complete_name, install_complete_object);
    else
        vyro::notifications::distributed_center::default_center().post(install_complete_name, install_complete_object,
                                                                       std::nullopt);
    // The build is installed: what older builds left in the storage folder
    // goes (their depot folders and cache entries).
    if (m_pipeline)
        m_pipeline->remove_older_builds();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_completed = true;
    }
    _quit();
}

// ---- ending -------------------------------------------------------------------

void app_delegate::_quit()
{
    _log("Shutting down...");
    m_options.post_to_main([this] { terminate(); });
}

void app_delegate::terminate()
{
    if (m_terminated.exchange(true))
        return;
    application_will_terminate();
    // The last line says how the run ended, in every mode.
    _say_last_line();
    if (m_options.on_terminated)
        m_options.on_terminated();
}

void app_delegate::_say_last_line()
{
    const std::string last = final_line();
    if (last.empty())
        return;
    _log(last);
    if (m_options.last_line)
        m_options.last_line(last);
}

std::string app_delegate::final_line() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Where the run worked, when that is not where a reader would look.
    const std::string storage = vyro::paths::storage_choice_note();
    const std::string storage_note = storage.empty() ? std::string() : " (" + storage + ")";
    if (m_failure_code != 0) {
        // A failure of a run that passed over the shared folder's channel
        // file often comes from the built-in channel it used instead: the
        // first log line alone said so.
        // A download that failed on the built-in channel, for want of a
        // channel file in the folder in use, says so: the built-in channel's
        // hosts answer nowhere but on the product's network.
        std::string note = vyro::paths::unread_channel_file_note();
        if (note.empty() && (m_failure_code < error_no_installer || m_failure_code == error_stalled))
            note = m_channel_note;
        return install_failure_text(
            m_failure_code, (note.empty() ? m_failure_reason : m_failure_reason + " (" + note + ")") + storage_note);
    }
    return m_completed ? "Installation completed." + storage_note : std::string();
}

void app_delegate::input_closed()
{
    if (m_terminated.load() || m_install_posted.load())
        return;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_failure_code == 0 && !m_completed && m_state.load() != nothing_to_do) {
            m_failure_code = error_input_closed;
            m_failure_reason = "the terminal's input ended before the install";
        }
    }
    _log("Input closed");
    terminate();
}

void app_delegate::application_will_terminate()
{
    m_terminating = true;
    _disarm_stall_watch();
    if (!m_launched)
        return;
    if (m_pipeline) {
        // Waits for the writer lock, so a report in progress has ended; no
        // report reaches the delegate after this.
        m_pipeline->set_status_callback({});
    }
    // Jobs already posted find m_terminating set and return; a running one
    // (a download request, the install job) is waited for.
    m_jobs.wait_for_zero();
    m_pipeline.reset();
    m_process_controller.reset();
    vyro::util::feature_flags::features::destroy_singleton();
    vyro::util::dp_shutdown();
}

// ---- screens ------------------------------------------------------------------

std::string app_delegate::_with_brand(const std::string& text) const { return with_brand(text, brand()); }

std::string app_delegate::_get_error_message_text(std::int32_t code) const { return L(error_message_key(code)); }

void app_delegate::_show_startup_ui()
{
    const std::string header = _with_brand(L("INSTALLER_APPLICATION_NAME"));
    vyro::appkit::link tos{L("INSTALLER_TERMS_OF_SERVICE_AGREEMENT_LINK_TEXT"),
                           L("INSTALLER_TERMS_OF_SERVICE_AGREEMENT_LINK")};
    const std::string description = L("INSTALLER_TERMS_OF_SERVICE_AGREEMENT_TEXT");
    const std::string button = L("INSTALLER_INSTALL_BUTTON");
    const std::string about = L("INSTALLER_MENU_ABOUT"), quit = L("INSTALLER_MENU_QUIT"),
                      close = L("INSTALLER_MENU_CLOSE");
    m_options.post_to_main([=] {
        m_window.update([&](vyro::appkit::window_state& s) {
            s.screen = "welcome";
            s.header = header;
            s.description = description;
            s.description_link = tos;
            s.transfer.clear();
            s.button_title = button;
            s.menu_about = about;
            s.menu_quit = quit;
            s.menu_close = close;
            s.logo_has_player = true;
        });
    });
}

void app_delegate::_show_already_installed_ui()
{
    const std::string header = _with_brand(L("INSTALLER_APPLICATION_NAME"));
    const std::string description = L("INSTALLER_DESCRIPTION_ALREADY_INSTALLED");
    const std::string button = L("INSTALLER_EXIT_BUTTON");
    m_options.post_to_main([=] {
        m_window.update([&](vyro::appkit::window_state& s) {
            s.screen = "already_installed";
            s.header = header;
            s.transfer.clear();
            s.description = description;
            s.description_link.reset();
            s.button_title = button;
        });
    });
}

void app_delegate::_show_legacy_installed_ui()
{
    const std::string header = _with_brand(L("INSTALLER_APPLICATION_NAME"));
    const std::string description = _with_brand(L("INSTALLER_DESCRIPTION_LEGACY_INSTALLED"));
    const std::string button = L("INSTALLER_EXIT_BUTTON");
    m_options.post_to_main([=] {
        m_window.update([&](vyro::appkit::window_state& s) {
            s.screen = "legacy_installed";
            s.header = header;
            s.transfer.clear();
            s.description = description;
            s.description_link.reset();
            s.button_title = button;
        });
    });
}

void app_delegate::_show_downloading_ui()
{
    const std::string header = _with_brand(L("INSTALLER_HEADER_DOWNLOADING"));
    const std::string description = _with_brand(L("INSTALLER_DESCRIPTION_DOWNLOADING"));
    const std::string transfer = _with_brand(L("INSTALLER_STEP_INITIALIZE"));
    m_options.post_to_main([=] {
        m_window.update([&](vyro::appkit::window_state& s) {
            s.screen = "downloading";
            s.header = header;
            s.description = description;
            s.description_link.reset();
            s.transfer = transfer;
            s.button_visible = false;
            s.progress_visible = true;
            s.logo_visible = true;
            s.logo_playing = s.logo_has_player;
        });
    });
}

void app_delegate::_show_error_ui()
{
    const std::string description = error_message();
    const std::string button = L("INSTALLER_EXIT_BUTTON");
    m_options.post_to_main([=] {
        m_window.update([&](vyro::appkit::window_state& s) {
            s.screen = "error";
            s.logo_playing = false;
            s.logo_visible = false;
            s.header.clear();
            s.description = description;
            s.description_link.reset();
            s.progress_visible = false;
            s.transfer.clear();
            s.button_title = button;
            s.button_visible = true;
        });
    });
}

void app_delegate::_show_downloaded_ui()
{
    const std::string header = L("INSTALLER_HEADER_DOWNLOADED");
    const std::string description = L("INSTALLER_DESCRIPTION_DOWNLOADED");
    const std::string button = L("INSTALLER_INSTALL_AND_LAUNCH_BUTTON");
    m_options.post_to_main([=] {
        m_window.update([&](vyro::appkit::window_state& s) {
            s.screen = "downloaded";
            s.header = header;
            s.description = description;
            s.description_link.reset();
            s.button_title = button;
            s.transfer.clear();
            s.button_visible = true;
            s.progress_visible = false;
            s.logo_visible = false;
        });
    });
}

void app_delegate::_update_progress(std::int32_t type, float percent, float rate, float downloaded, float total,
                                    std::int32_t error_code, std::uint32_t retry_countdown)
{
    {
        // A line is written when what it says changes: a cool-down shows its
        // error and its length once, not each of its seconds.
        std::lock_guard<std::mutex> lock(m_progress_log_mutex);
        char line[96];
        std::snprintf(line, sizeof line, "Downloaded %f", static_cast<double>(percent));
        std::string progress = line;
        std::snprintf(line, sizeof line, "Rate %f", static_cast<double>(rate));
        progress += '\n';
        progress += line;
        if (progress != m_logged_progress) {
            m_logged_progress = progress;
            _log(progress.substr(0, progress.find('\n')));
            _log(line);
        }
        if (error_code != 0 && error_code != m_logged_error)
            _log("Error Code " + std::to_string(error_code));
        m_logged_error = error_code;
        // A new cool-down starts at its longest.
        if (retry_countdown != 0 && (m_logged_countdown == 0 || retry_countdown > m_logged_countdown))
            _log("Retry Countdown " + std::to_string(retry_countdown));
        m_logged_countdown = retry_countdown;
    }

    const auto texts =
        make_progress_texts(*m_strings, type, percent, rate, downloaded, total, error_code, retry_countdown);
    // A report with an error code comes while a transfer waits to retry; the
    // rate is the others' (the pipeline reports 0 while every transfer
    // waits). A report without figures (a new state's first) leaves the
    // figures shown: bytes and total never go back to nothing.
    const bool waiting = error_code != 0;
    const bool has_figures = type != 0 || total > 0.0f;
    const vyro::appkit::transfer_figures figures{type, percent, rate, downloaded, total, waiting};
    m_options.post_to_main([=] {
        m_window.update([&](vyro::appkit::window_state& s) {
            if (!texts.description.empty()) {
                s.description = texts.description;
                s.description_link.reset();
            }
            if (!texts.transfer.empty())
                s.transfer = texts.transfer;
            s.progress_value = next_progress_value(s.progress_value, percent);
            if (has_figures)
                s.figures = figures;
            else if (s.figures)
                s.figures->waiting = waiting;
        });
    });
}

}  // namespace vyro::osx
