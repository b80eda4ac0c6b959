#pragma once
// The delegate's private steps, for tests that drive one step at a time
// (a status report, the install job of a given build, a screen) without the
// platform callbacks around them.

#include "vyro/osx/app_delegate.hpp"

namespace vyro::osx {

struct app_delegate_probe {
    static void on_status(app_delegate& d, const vyro::protocol::updates::Status& status) { d._on_status(status); }
    static void install(app_delegate& d) { d._install(); }
    static void install_depository(app_delegate& d, const vyro::protocol::updates::Depository& build)
    {
        d._install_depository(build);
    }
    static void show_startup_ui(app_delegate& d) { d._show_startup_ui(); }
    static void show_already_installed_ui(app_delegate& d) { d._show_already_installed_ui(); }
    static void show_legacy_installed_ui(app_delegate& d) { d._show_legacy_installed_ui(); }
    static void show_downloading_ui(app_delegate& d) { d._show_downloading_ui(); }
};

}  // namespace vyro::osx
