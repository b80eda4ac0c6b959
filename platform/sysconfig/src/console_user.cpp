#include "vyro/sysconfig/console_user.hpp"

#include <dlfcn.h>
#include <pwd.h>
#include <systemd/sd-login.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "vyro/kit/logger.hpp"

namespace vyro::sysconfig {

namespace {

struct malloced {
    char* text = nullptr;
    ~malloced() { std::free(text); }
};

std::optional<std::string> account_name(uid_t uid)
{
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 65536);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
        found->pw_name == nullptr)
        return std::nullopt;
    return std::string(found->pw_name);
}

// libsystemd's session queries, loaded the first time they are asked for:
// the library and the four it needs cost every program about 1.5 ms to bind
// at its start, and most programs never ask who holds the console.
struct login_library {
    decltype(&::sd_seat_get_active) seat_get_active = nullptr;
    decltype(&::sd_session_get_class) session_get_class = nullptr;

    login_library()
    {
        void* handle = ::dlopen("libsystemd.so.0", RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            const char* why = ::dlerror();
            VYRO_LOG_WARNING("sysconfig", "cannot load libsystemd, so no console user is known: %s\n",
                             why != nullptr ? why : "unknown error");
            return;
        }
        // Kept loaded for the process's life.
        seat_get_active = reinterpret_cast<decltype(seat_get_active)>(::dlsym(handle, "sd_seat_get_active"));
        session_get_class = reinterpret_cast<decltype(session_get_class)>(::dlsym(handle, "sd_session_get_class"));
    }
};

const login_library& login()
{
    static const login_library library;
    return library;
}

}  // namespace

std::optional<console_user_info> console_user()
{
    const login_library& sd = login();
    if (sd.seat_get_active == nullptr)
        return std::nullopt;
    malloced session;
    uid_t uid = 0;
    if (sd.seat_get_active("seat0", &session.text, &uid) < 0 || session.text == nullptr)
        return std::nullopt;
    std::optional<std::string> name = account_name(uid);
    if (!name || name->empty())
        return std::nullopt;
    console_user_info result;
    result.name = *name;
    malloced session_class;
    if (sd.session_get_class != nullptr && sd.session_get_class(session.text, &session_class.text) >= 0 &&
        session_class.text != nullptr)
        result.sign_in_screen = std::string(session_class.text) == "greeter";
    return result;
}

}  // namespace vyro::sysconfig
