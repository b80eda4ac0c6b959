#include "vyro/osx/app_delegate.hpp"

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <limits>

#include <boost/filesystem/operations.hpp>

#include "vyro/installer/installer_lookup.hpp"
#include "vyro/kit/child_process.hpp"
#include "vyro/kit/run_loop.hpp"
#include "vyro/notifications/distributed_center.hpp"
#include "vyro/osx/launch_checks.hpp"
#include "vyro/osx/window_texts.hpp"
#include "vyro/pipeline/pipeline.hpp"
#include "vyro/util/dispatch.hpp"
#include "vyro/util/feature_flags.hpp"
#include "vyro/util/process_control.hpp"

namespace vyro::osx {

namespace fs = boost::filesystem;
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

// Whether `program` is a regular file (not a link) whose real location lies
// inside the real folder of one of the build's present depots.
bool inside_present_depot(const std::string& program, const Depository& depository, std::string* reason)
{
    const fs::path path(program);
    if (!path.is_absolute()) {
        *reason = "installer path '" + program + "' is not absolute";
        return false;
    }
    struct stat info {};
    if (::lstat(program.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        *reason = "installer '" + program + "' is not a regular file";
        return false;
    }
    boost::system::error_code error;
    const fs::path real = fs::canonical(path, error);
    if (error) {
        *reason = "installer '" + program + "' cannot be resolved";
        return false;
    }
    for (const auto& depot : depository.depots()) {
        if (depot.state() != Depot::PRESENT || depot.local_folder().empty())
            continue;
        const fs::path folder = fs::canonical(depot.local_folder(), error);
        if (error)
            continue;
        auto f = folder.begin();
        auto p = real.begin();
        for (; f != folder.end() && p != real.end() && *f == *p; ++f, ++p) {
        }
        if (f == folder.end() && p != real.end())
            return true;
    }
    *reason = "installer '" + program + "' lies outside the folders of the build's present depots";
    return false;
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
    std::fprintf(stderr, "%s quarvo_installer: %s\n", stamp, line.c_str());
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
    m_launched = true;
    for (std::size_t i = 0; i < m_options.arguments.size(); ++i)
        if (m_options.arguments[i] == silent_switch)
            m_silent = true;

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
        clean_up_before_install();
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
    _log("Checking pipeline for updates...");
    m_pipeline->check_for_updates();
}

void app_delegate::_on_status(const Status& report)
{
    const Status status = report;
    if (m_state.load() == failed)
        return;
    switch (status.state()) {
    case Status::NO_UPDATES:
    case Status::UPDATE_READY:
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
    case Status::UPDATER_ERROR: {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_error_message = L("INSTALLER_FAILURE_PREFIX") + _get_error_message_text(status.error_code());
        }
        // The state changes before the screen is posted: a press on the
        // error screen's button must find `failed`, never the old state.
        m_state = failed;
        _show_error_ui();
        break;
    }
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

void app_delegate::_fail_install(const std::string& reason)
{
    _log("Install failed: " + reason);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_error_message = L("INSTALLER_FAILURE_PREFIX") + L("INSTALLER_ERROR_GENERIC");
    }
    m_state = failed;
    _show_error_ui();
}

void app_delegate::_install_depository(const Depository& depository)
{
    _log("Update installing!");
    vyro::kit::child_process child("");
    if (vyro::installer::find_installer(depository, &child)) {
        const std::string path = child.path();
        const std::vector<std::string> arguments = child.arguments();
        std::string reason;
        if (!inside_present_depot(path, depository, &reason)) {
            _fail_install(reason);
            return;
        }
        _log("Running sudo command: " + display_command(path, arguments));
        const auto result = m_options.run_installer ? m_options.run_installer(path, arguments)
                                                    : vyro::elevation::run_as_administrator(path, arguments);
        if (!result.succeeded()) {
            _fail_install(result.started ? "the installer ended with status " + std::to_string(result.exit_code)
                                         : result.error);
            return;
        }
        if (m_options.post_notification)
            m_options.post_notification(install_complete_name, install_complete_object);
        else
            vyro::notifications::distributed_center::default_center().post(install_complete_name,
                                                                           install_complete_object, std::nullopt);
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
    if (m_options.on_terminated)
        m_options.on_terminated();
}

void app_delegate::application_will_terminate()
{
    m_terminating = true;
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
    char line[96];
    std::snprintf(line, sizeof line, "Downloaded %f", static_cast<double>(percent));
    _log(line);
    std::snprintf(line, sizeof line, "Rate %f", static_cast<double>(rate));
    _log(line);
    if (error_code != 0)
        _log("Error Code " + std::to_string(error_code));
    if (retry_countdown != 0)
        _log("Retry Countdown " + std::to_string(retry_countdown));

    const auto texts =
        make_progress_texts(*m_strings, type, percent, rate, downloaded, total, error_code, retry_countdown);
    const vyro::appkit::transfer_figures figures{type, percent, rate, downloaded, total};
    m_options.post_to_main([=] {
        m_window.update([&](vyro::appkit::window_state& s) {
            if (!texts.description.empty()) {
                s.description = texts.description;
                s.description_link.reset();
            }
            if (!texts.transfer.empty())
                s.transfer = texts.transfer;
            s.progress_value = next_progress_value(s.progress_value, percent, type);
            s.figures = figures;
        });
    });
}

}  // namespace vyro::osx
