/*
 * Asks logind, through a libsystemd opened at run time, who holds seat0, and has the account
 * database turn that uid into a name. console_user passes the uid to console_user_of, and asks for
 * the session's class only once a name is found. The loaded function pointers are shared by all
 * callers and stay unchanged after loading.
 */
#include "vyro/sysconfig/console_user.hpp"

#include <dlfcn.h>
#include <systemd/sd-login.h>
#include <unistd.h>

#include <cstdlib>

#include "vyro/kit/account_database.hpp"
#include "vyro/kit/logger.hpp"

namespace vyro::sysconfig {

namespace {

// Owns a string that sd-login allocates with malloc for its caller to free, so that every early
// return releases it; free accepts the null of an unfilled one.
struct malloced {
    char* text = nullptr;
    ~malloced() { std::free(text); }
};

// libsystemd's session queries, loaded the first time they are asked for:
// the library and the four it needs cost every program about 1.5 ms to bind
// at its start, and most programs never ask who holds the console.
struct login_library {
    // decltype takes only the type from the header, so nothing here needs libsystemd at link time.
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
    // Built once, on the first call, even when threads race for it. A failed load is kept too: it
    // is neither retried nor logged again.
    static const login_library library;
    return library;
}

}  // namespace

std::optional<console_user_info> console_user_of(std::uint32_t uid)
{
    console_user_info result;
    result.uid = uid;
    std::optional<vyro::kit::account_record> account;
    // A failed lookup keeps the uid and leaves the name empty, whereas a missing account gives no
    // answer at all.
    if (const int error = vyro::kit::current_accounts().find_account(uid, account)) {
        result.lookup_error = vyro::kit::account_lookup_error(uid, error);
        return result;
    }
    if (!account || account->name.empty())
        return std::nullopt;
    result.name = account->name;
    return result;
}

std::optional<console_user_info> console_user()
{
    const login_library& sd = login();
    if (sd.seat_get_active == nullptr)
        return std::nullopt;
    malloced session;
    uid_t uid = 0;
    if (sd.seat_get_active("seat0", &session.text, &uid) < 0 || session.text == nullptr)
        return std::nullopt;
    std::optional<console_user_info> result = console_user_of(static_cast<std::uint32_t>(uid));
    // After a failed lookup the class is not asked for, so sign_in_screen stays false there.
    if (!result || result->name.empty())
        return result;
    malloced session_class;
    // When the class cannot be had, the user is still reported, as an ordinary session.
    if (sd.session_get_class != nullptr && sd.session_get_class(session.text, &session_class.text) >= 0 &&
        session_class.text != nullptr)
        result->sign_in_screen = std::string(session_class.text) == "greeter";
    return result;
}

}  // namespace vyro::sysconfig
