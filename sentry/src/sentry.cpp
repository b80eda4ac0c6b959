#include "vyro/sentry/sentry.hpp"

#include <cstdio>
#include <stdexcept>
#include <vector>

#include "sentry_impl.hpp"

namespace vyro::crash_reporting {

sentry::sentry(const sentry_config& config, std::function<void(const char*)> observer)
    : m_impl(std::make_unique<impl>(config, std::move(observer)))
{
    if (!m_impl)
        throw std::runtime_error("sentry: internal implementation poniter failed to allocate.");
}

sentry::~sentry() = default;

void sentry::startup() { m_impl->startup(); }

std::list<std::string> sentry::manual_event_begin() { return m_impl->manual_event_begin(); }

void sentry::manual_event_end(bool opted_in) { m_impl->manual_event_end(opted_in); }

std::string sentry::format_message(const char* format, va_list args)
{
    va_list counting;
    va_copy(counting, args);
    const int count = std::vsnprintf(nullptr, 0, format, counting);
    va_end(counting);
    if (count < 0)
        return {};
    std::vector<char> buffer(static_cast<std::size_t>(count) + 1, '\0');
    std::vsnprintf(buffer.data(), buffer.size(), format, args);
    return std::string(buffer.data(), static_cast<std::size_t>(count));
}

void sentry::breadcrumb(level_t level, const char* category, const char* format, ...)
{
    if (!is_created())
        return;
    va_list args;
    va_start(args, format);
    const std::string message = format_message(format, args);
    va_end(args);
    instance()->m_impl->breadcrumb(level, std::string(category), message);
}

void sentry::simple_event(level_t level, const char* transaction, const char* format, ...)
{
    if (!is_created())
        return;
    va_list args;
    va_start(args, format);
    const std::string message = format_message(format, args);
    va_end(args);
    instance()->m_impl->simple_event(level, std::string(transaction), message);
}

void sentry::exception_event(level_t level, const char* origin, const char* exception_type, const char* format, ...)
{
    if (!is_created())
        return;
    va_list args;
    va_start(args, format);
    const std::string message = format_message(format, args);
    va_end(args);
    instance()->m_impl->exception_event(level, std::string(origin), std::string(exception_type), message);
}

void sentry::register_user(const std::string& user_name)
{
    if (is_created())
        instance()->m_impl->register_user(user_name);
}

vyro::protocol::crash_reporting::UserInfo sentry::get_user()
{
    if (!is_created())
        return {};
    return instance()->m_impl->get_user();
}

void sentry::on_opt_in_changed(bool opted_in)
{
    if (is_created())
        instance()->m_impl->on_opt_in_changed(opted_in);
}

}  // namespace vyro::crash_reporting
