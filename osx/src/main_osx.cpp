// quarvo_installer: the installer application. Draws its window with GTK
// when one can be opened, else as text on the terminal (press Enter for the
// button).
//
// Environment: QUARVO_BRAND_URL replaces the brand-lookup address (the demo
// points it at the local update service); VYRO_FS_ROOT as everywhere;
// QUARVO_INSTALLER_TERMINAL=1 forces the terminal rendering.

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "vyro/appkit/terminal_renderer.hpp"
#include "vyro/appkit/window_model.hpp"
#include "vyro/kit/run_loop.hpp"
#include "vyro/osx/app_delegate.hpp"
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

}  // namespace

int main(int argc, char** argv)
{
    vyro::util::process::set_arguments(argc, argv);
    vyro::protocol::check_schema_registration();

    vyro::appkit::window_model window;
    vyro::osx::app_options options;
    options.arguments = vyro::util::process::arguments();
    if (!environment("QUARVO_BRAND_URL").empty())
        options.brand_url = environment("QUARVO_BRAND_URL");

    bool use_gtk = false;
#ifdef VYRO_APPKIT_HAS_GTK
    use_gtk = environment("QUARVO_INSTALLER_TERMINAL") != "1" && vyro::appkit::gtk::init(&argc, &argv);
#endif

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

    vyro::osx::app_delegate delegate(window, options);
    window.set_button_action([&] { options.post_to_main([&] { delegate.click_button(); }); });
    window.set_close_action([&] { options.post_to_main([&] { delegate.terminate(); }); });
    options.post_to_main([&] { delegate.application_did_finish_launching(); });

    if (use_gtk) {
#ifdef VYRO_APPKIT_HAS_GTK
        vyro::appkit::gtk::run(window);
#endif
    } else {
        vyro::appkit::terminal_renderer renderer(window, stdout);
        // Enter presses the button. The reader polls so that it can be told
        // to stop once the loop has ended.
        std::atomic<bool> stop{false};
        std::thread reader([&] {
            char buffer[256];
            while (!stop.load()) {
                pollfd input{STDIN_FILENO, POLLIN, 0};
                if (::poll(&input, 1, 200) <= 0)
                    continue;
                const ssize_t length = ::read(STDIN_FILENO, buffer, sizeof buffer);
                if (length <= 0)
                    break;
                for (ssize_t i = 0; i < length; ++i)
                    if (buffer[i] == '\n')
                        window.press_button();
            }
        });
        loop->run();
        stop = true;
        reader.join();
    }
    return delegate.state() == vyro::osx::failed ? 1 : 0;
}
