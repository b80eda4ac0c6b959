// quarvo_installer: the installer application. Draws its window with GTK
// when one can be opened, else as text on the terminal (press Enter for the
// button); with "--silent" it reads no input and draws nothing on the
// terminal. The exit status is the delegate's: 0 after an install or when
// there is nothing to do, 1 after a failure (the last line on standard
// error, also with the window, where the log file's path follows it, names
// its code and reason).
// "--help" prints the options and the environment below and does nothing
// else.
//
// The log (every component's entries and the delegate's lines) goes to
// standard error in the terminal and silent modes and to the user's log
// file with the window (vyro/osx/installer_log.hpp).
//
// Environment: QUARVO_BRAND_URL replaces the brand-lookup address (the demo
// points it at the local update service); QUARVO_INSTALLER_STALL_SECONDS
// replaces how long a silent download may go without a report (ten
// minutes); QUARVO_DOWNLOAD_DEADLINE_SECONDS replaces the fixed part of
// every transfer's deadline (300 s, to which a transfer adds its size at
// 32 KiB/s); VYRO_FS_ROOT as everywhere; QUARVO_INSTALLER_TERMINAL=1 forces
// the terminal rendering.
//
// Root (effective uid 0) opens no window (vyro/appkit/renderer_choice.hpp):
// it draws on the terminal, its first line saying why, and keeps the
// window's log file. Nor does it keep the environment it was started with
// (`sudo -E` and `su -c` hand on someone's session): from its
// .preinit_array, before any library's initialiser, it starts itself again
// with root's list alone (vyro/kit/root_environment.hpp: a fixed PATH, TERM
// and the locale names, the elevation's variables, VYRO_FS_ROOT) and the
// settings below but QUARVO_BRAND_URL; then it sets HOME to root's own home
// as the account database gives it, and works below VYRO_FS_ROOT only when
// the trust rule trusts that folder and those above it; what it starts
// gets the same list. So
// nothing root opens, loads, writes, connects to or starts is found through
// a path, a module, an address or a display that whoever started it chose.

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "vyro/appkit/renderer_choice.hpp"
#include "vyro/appkit/terminal_renderer.hpp"
#include "vyro/appkit/window_model.hpp"
#include "vyro/downloader/download_job.hpp"
#include "vyro/kit/directory.hpp"
#include "vyro/kit/root_environment.hpp"
#include "vyro/kit/logger.hpp"
#include "vyro/kit/run_loop.hpp"
#include "vyro/osx/app_delegate.hpp"
#include "vyro/osx/installer_log.hpp"
#include "vyro/protocol/registration.hpp"
#include "vyro/util/process.hpp"

#ifdef VYRO_APPKIT_HAS_GTK
#include "vyro/appkit/gtk_window.hpp"
#endif

namespace {

std::string environment(const char* name)
{
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

// A positive whole number of seconds, or nothing.
std::optional<long> seconds_from(const std::string& text)
{
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    const long value = std::stol(text);
    return value > 0 ? std::optional<long>(value) : std::nullopt;
}

const char help_text[] = "usage: quarvo_installer [--silent]\n"
                         "\n"
                         "Checks the update channel, downloads the newest build into the storage folder\n"
                         "and runs that build's installer program with administrator rights.\n"
                         "\n"
                         "  --silent   install without asking: no window, no input read; the run ends at\n"
                         "             once, its last line on standard error \"Installation completed.\" or\n"
                         "             \"Installation failed: error <code>: <reason>\"; it quits at once when\n"
                         "             the product is already installed\n"
                         "  --help     print this text and do nothing else\n"
                         "\n"
                         "Without --silent the installer shows its window (GTK when a display opens,\n"
                         "otherwise on the terminal, where Enter presses the button and the end of the\n"
                         "input ends the run). Run as root it opens no window: it draws on the terminal\n"
                         "(its first line says why) and still logs to the log file below. Exit status:\n"
                         "0 after an install or when there is nothing to do, 1 after a failure.\n"
                         "\n"
                         "Root (sudo, pkexec, su) keeps nothing of the environment it was started with\n"
                         "but these: PATH, set to\n"
                         "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin; HOME, set to\n"
                         "root's own home from the account database; TERM, LANG, LANGUAGE and LC_* when\n"
                         "their value has no '/', '%' or '..'; SUDO_UID and PKEXEC_UID; and the\n"
                         "variables below but QUARVO_BRAND_URL (root asks the default address).\n"
                         "It starts itself again with only those before any library reads them, and\n"
                         "the build's installer program gets the same. Root works below VYRO_FS_ROOT\n"
                         "only when that folder and every folder above it belong to root (or to the\n"
                         "user SUDO_UID or PKEXEC_UID names) and nobody else may write them (sticky\n"
                         "folders such as /tmp aside); otherwise it ends at once with error 908.\n"
                         "\n"
                         "Files: the run logs one line \"Storage folder '<folder>': <why>\" naming the\n"
                         "folder it works in: /Users/Shared/QUARVO, or a folder of the user's own\n"
                         "(<home>/Library/Application Support/QUARVO/Updates; without a usable home\n"
                         "/Users/Shared/QUARVO-<uid>, or /var/tmp/QUARVO-<uid> where /Users/Shared is\n"
                         "missing or not trusted; root's /Library/Application Support/QUARVO). The\n"
                         "channel file pipeline.json lies in that folder: without one the built-in\n"
                         "channel is used. The log goes to standard error in the terminal and silent\n"
                         "modes, and to <home>/Library/Logs/QUARVO/quarvo_installer.log with the window.\n"
                         "\n"
                         "Environment:\n"
                         "  VYRO_FS_ROOT                      absolute folder every fixed path of the\n"
                         "                                    product resolves under (default /), the\n"
                         "                                    folders above among them; pkexec is looked\n"
                         "                                    up below it\n"
                         "  QUARVO_BRAND_URL                  where the brand name is asked for\n"
                         "                                    (default http://geo.vyro.example/brand;\n"
                         "                                    root always asks the default)\n"
                         "  QUARVO_INSTALLER_TERMINAL=1       draw on the terminal even when a display opens\n"
                         "  QUARVO_INSTALLER_STALL_SECONDS    how long a silent download may make no\n"
                         "                                    progress before the run fails (default 600)\n"
                         "  QUARVO_DOWNLOAD_DEADLINE_SECONDS  the fixed part of every transfer's deadline\n"
                         "                                    (default 300; a transfer adds its size at\n"
                         "                                    32 KiB/s, and a depot's forms share one)\n";

bool asks_for_help(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0)
            return true;
    return false;
}

// The product's settings that root takes from the environment besides the
// kit's list (vyro/kit/root_environment.hpp, VYRO_FS_ROOT among them):
// numbers and a switch, which change how long a run waits and where it
// draws, and name no file, module or address. QUARVO_BRAND_URL is not
// among them: root would connect where whoever set it chose. Constants:
// read before any initialiser has run.
const char* const roots_own_settings[] = {"QUARVO_INSTALLER_TERMINAL", "QUARVO_INSTALLER_STALL_SECONDS",
                                          "QUARVO_DOWNLOAD_DEADLINE_SECONDS", nullptr};

// Root takes root's environment before any library's initialiser reads the
// one it was started with: the dynamic loader calls the program's
// .preinit_array first, with main's arguments. This may start the program
// again.
void take_roots_environment(int, char** argv, char** envp)
{
    vyro::kit::restart_with_roots_environment(argv, envp, roots_own_settings);
}

[[gnu::used, gnu::section(".preinit_array")]] void (*take_roots_environment_first)(int, char**,
                                                                                   char**) = take_roots_environment;

// Root works below VYRO_FS_ROOT only when the trust rule lets it work
// there: the folder and every folder above it a trusted owner's (root's,
// or the user's an elevation names) and writable by nobody else but
// sticky. Otherwise whoever set it would choose the channel, the signature
// check's switch and the files root reads as root. Returns why not, or "".
std::string roots_fs_root_problem()
{
    const std::string named = environment("VYRO_FS_ROOT");
    if (named.empty())
        return {};
    std::error_code ec;
    std::string problem;
    if (vyro::kit::directory::open_checked(named, -1, ec, &problem))
        return {};
    return "VYRO_FS_ROOT '" + named + "' is not used by root: " + (problem.empty() ? ec.message() : problem);
}

// The settings the environment gives a run.
void read_environment(vyro::osx::app_options& options)
{
    if (!environment("QUARVO_BRAND_URL").empty())
        options.brand_url = environment("QUARVO_BRAND_URL");
    if (const auto stall = seconds_from(environment("QUARVO_INSTALLER_STALL_SECONDS")))
        options.stall_limit = std::chrono::seconds(*stall);
    if (const auto deadline = seconds_from(environment("QUARVO_DOWNLOAD_DEADLINE_SECONDS"))) {
        auto limits = vyro::downloader::default_transfer_limits();
        limits.deadline_base_s = static_cast<std::uint32_t>(*deadline);
        vyro::downloader::set_default_transfer_limits(limits);
    }
}

// Enter presses the button; the end of the input ends the run. The reader
// polls so that it can be told to stop once the loop has ended.
void run_on_terminal(vyro::appkit::window_model& window, vyro::osx::app_options& options,
                     std::unique_ptr<vyro::osx::app_delegate>& delegate, vyro::kit::run_loop& loop)
{
    vyro::appkit::terminal_renderer renderer(window, stdout);
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        char buffer[256];
        while (!stop.load()) {
            pollfd input{STDIN_FILENO, POLLIN, 0};
            if (::poll(&input, 1, 200) <= 0)
                continue;
            const ssize_t length = ::read(STDIN_FILENO, buffer, sizeof buffer);
            if (length <= 0) {
                options.post_to_main([&] { delegate->input_closed(); });
                break;
            }
            for (ssize_t i = 0; i < length; ++i)
                if (buffer[i] == '\n')
                    window.press_button();
        }
    });
    loop.run();
    stop = true;
    reader.join();
}

}  // namespace

int main(int argc, char** argv)
{
    if (asks_for_help(argc, argv)) {
        std::fputs(help_text, stdout);
        return 0;
    }
    // Root's environment was taken before main (take_roots_environment);
    // this keeps it so where that could not be done.
    const bool as_root = ::geteuid() == 0;
    const std::string restart_problem = as_root ? vyro::kit::keep_roots_environment() : std::string();
    if (as_root) {
        if (const std::string problem = roots_fs_root_problem(); !problem.empty()) {
            // Nothing is drawn, logged to a file or looked at below it.
            vyro::osx::installer_log().line("Installation failed: error " +
                                            std::to_string(vyro::osx::error_storage_unusable) + ": " + problem);
            return 1;
        }
    }
    const std::string roots_home_problem = as_root ? vyro::kit::settle_roots_home() : std::string();
    vyro::util::process::set_arguments(argc, argv);
    vyro::protocol::check_schema_registration();

    vyro::appkit::window_model window;
    vyro::osx::app_options options;
    options.arguments = vyro::util::process::arguments();
    const bool silent = std::find(options.arguments.begin(), options.arguments.end(), vyro::osx::silent_switch) !=
                        options.arguments.end();
    read_environment(options);

    // A silent run shows nothing: GTK is not even started (it would make
    // its cache folder in the user's real home, whatever VYRO_FS_ROOT says).
    // Root starts it in no case.
    const vyro::appkit::renderer_choice renderer =
        vyro::appkit::choose_renderer(silent, environment("QUARVO_INSTALLER_TERMINAL") == "1", ::geteuid());
    if (!renderer.first_line.empty()) {
        std::fputs((renderer.first_line + "\n").c_str(), stdout);
        std::fflush(stdout);
    }
    bool use_gtk = false;
#ifdef VYRO_APPKIT_HAS_GTK
    use_gtk = renderer.kind == vyro::appkit::renderer_kind::window && vyro::appkit::gtk::init(&argc, &argv);
#endif
    // The window's log file goes with the window mode, whoever draws it:
    // root's run drawn on the terminal in its stead keeps it.
    const bool window_mode = use_gtk || !renderer.first_line.empty();

    const auto log = window_mode ? std::make_shared<vyro::osx::installer_log>(vyro::osx::installer_log::user_log_file())
                                 : std::make_shared<vyro::osx::installer_log>();
    vyro::kit::logger_manager::instance().add_sink(log);
    options.log = [log](const std::string& line) { log->line(line); };
    if (!renderer.first_line.empty())
        options.log(renderer.first_line);
    if (!restart_problem.empty())
        options.log("Root's run keeps only root's environment, but " + restart_problem);
    if (!roots_home_problem.empty())
        options.log("Root's home cannot be told (" + roots_home_problem + "): HOME is unset");
    if (!log->file().empty()) {
        // The window's log is a file: how the run ended is also told where
        // it was started, with where to read the rest, once.
        struct said_t {
            std::mutex mutex;
            std::string line;
        };
        auto said = std::make_shared<said_t>();
        options.last_line = [log, said](const std::string& line) {
            std::lock_guard<std::mutex> lock(said->mutex);
            if (line == said->line)
                return;
            said->line = line;
            const std::string text = line + " (log file: " + log->file() + ")\n";
            std::fputs(text.c_str(), stderr);
        };
    }

    // The main run loop carries the program's name.
    std::shared_ptr<vyro::kit::run_loop> loop = vyro::kit::run_loop::main(vyro::osx::process_name);
    if (use_gtk) {
#ifdef VYRO_APPKIT_HAS_GTK
        options.post_to_main = [](std::function<void()> work) { vyro::appkit::gtk::post(std::move(work)); };
        options.on_terminated = [] { vyro::appkit::gtk::quit(); };
#endif
    } else {
        options.post_to_main = [loop](std::function<void()> work) { loop->post(std::move(work)); };
        options.on_terminated = [loop] { loop->stop(); };
    }

    auto delegate = std::make_unique<vyro::osx::app_delegate>(window, options);
    window.set_button_action([&] { options.post_to_main([&] { delegate->click_button(); }); });
    window.set_close_action([&] { options.post_to_main([&] { delegate->terminate(); }); });
    options.post_to_main([&] { delegate->application_did_finish_launching(); });

    if (use_gtk) {
#ifdef VYRO_APPKIT_HAS_GTK
        vyro::appkit::gtk::run(window);
#endif
    } else if (silent) {
        // Nobody watches: no window on the terminal, no input read.
        loop->run();
    } else {
        run_on_terminal(window, options, delegate, *loop);
    }
    const int status = delegate->exit_status();
    delegate.reset();
    vyro::kit::logger_manager::instance().remove_sink(log);
    return status;
}
