#include "vyro/sysconfig/console_user.hpp"

#include <cstdlib>
#include <pwd.h>
#include <systemd/sd-login.h>
#include <unistd.h>
#include <vector>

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

}  // namespace

std::optional<console_user_info> console_user()
{
    malloced session;
    uid_t uid = 0;
    if (::sd_seat_get_active("seat0", &session.text, &uid) < 0 || session.text == nullptr)
        return std::nullopt;
    std::optional<std::string> name = account_name(uid);
    if (!name || name->empty())
        return std::nullopt;
    console_user_info result;
    result.name = *name;
    malloced session_class;
    if (::sd_session_get_class(session.text, &session_class.text) >= 0 && session_class.text != nullptr)
        result.sign_in_screen = std::string(session_class.text) == "greeter";
    return result;
}

}  // namespace vyro::sysconfig
