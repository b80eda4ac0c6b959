/*
 * Answers who is at the console, either from the platform's user lookup or from a replacement
 * function that a mutex guards.
 */
#include "console_user.hpp"

#include <mutex>

#include "vyro/util/platform_osx.hpp"

namespace vyro::installer::detail {

namespace {

std::mutex source_mutex;
std::function<console_user()> source_override;

}  // namespace

console_user current_console_user()
{
    // The source is copied so that it runs without the lock; a source that itself called
    // set_console_user_source would otherwise deadlock.
    std::function<console_user()> source;
    {
        std::lock_guard<std::mutex> guard(source_mutex);
        source = source_override;
    }
    if (source)
        return source();
    console_user user;
    user.name = vyro::util::platform::username(&user.lookup_error);
    if (!user.name.empty())
        user.uid = vyro::util::platform::userid(user.name, &user.lookup_error);
    return user;
}

void set_console_user_source(std::function<console_user()> source)
{
    std::lock_guard<std::mutex> guard(source_mutex);
    source_override = std::move(source);
}

}  // namespace vyro::installer::detail
