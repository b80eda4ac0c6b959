/*
 * Connects the process-wide problem-report channel to the reporter implementation. Construction
 * builds the implementation, wraps it in a sink and installs that sink; destruction takes the sink
 * out again while the implementation still exists. A static report call hands its format arguments
 * to the channel and reaches the implementation through the sink, whereas start-up and manual
 * reports go to it directly. The user and opt-in statics have no effect until a reporter has been
 * created.
 */
#include "vyro/sentry/sentry.hpp"

#include <stdexcept>

#include "sentry_impl.hpp"
#include "vyro/kit/format.hpp"

namespace vyro::crash_reporting {

namespace {

class reporter_sink final : public vyro::util::problem_reports::sink {
public:
    explicit reporter_sink(sentry::impl& target) : m_target(target) {}
    void breadcrumb(level_t level, const std::string& category, const std::string& message) override
    {
        m_target.breadcrumb(level, category, message);
    }
    void simple_event(level_t level, const std::string& transaction, const std::string& message) override
    {
        m_target.simple_event(level, transaction, message);
    }
    void exception_event(level_t level, const std::string& origin, const std::string& exception_type,
                         const std::string& message) override
    {
        m_target.exception_event(level, origin, exception_type, message);
    }

private:
    // Not owned. The implementation must outlive the sink, which is why the sink is built after it
    // and uninstalled in the destructor's body, before the members go.
    sentry::impl& m_target;
};

}  // namespace

sentry::sentry(const sentry_config& config, std::function<void(const char*)> observer)
    : m_impl(std::make_unique<impl>(config, std::move(observer)))
{
    if (!m_impl)
        throw std::runtime_error("sentry: internal implementation poniter failed to allocate.");
    m_sink = std::make_unique<reporter_sink>(*m_impl);
    // Installed last, because reports can arrive from here on and need a finished implementation.
    // If this throws, the destructor does not run, so no removal is attempted for a sink that was
    // never installed.
    if (!vyro::util::problem_reports::install(*m_sink))
        throw std::runtime_error("sentry: another problem-report sink is installed.");
}

sentry::~sentry()
{
    // Reports already inside the reporter finish before it goes.
    if (m_sink)
        vyro::util::problem_reports::remove(*m_sink);
}

void sentry::startup() { m_impl->startup(); }

std::list<std::string> sentry::manual_event_begin() { return m_impl->manual_event_begin(); }

void sentry::manual_event_end(bool opted_in) { m_impl->manual_event_end(opted_in); }

std::string sentry::format_message(const char* format, va_list args)
{
    return vyro::util::problem_reports::format_message(format, args);
}

// The statics report through the installed sink, which is this reporter's
// while it exists.
void sentry::breadcrumb(level_t level, const char* category, const char* format, ...)
{
    // With no sink installed the call ends before the variable arguments are opened.
    if (!vyro::util::problem_reports::installed())
        return;
    va_list args;
    va_start(args, format);
    // Declared before the reporting call so that its destructor also runs when that call throws.
    const vyro::kit::arguments_end end(args);
    vyro::util::problem_reports::vbreadcrumb(level, category, format, args);
}

void sentry::simple_event(level_t level, const char* transaction, const char* format, ...)
{
    if (!vyro::util::problem_reports::installed())
        return;
    va_list args;
    va_start(args, format);
    const vyro::kit::arguments_end end(args);
    vyro::util::problem_reports::vsimple_event(level, transaction, format, args);
}

void sentry::exception_event(level_t level, const char* origin, const char* exception_type, const char* format, ...)
{
    if (!vyro::util::problem_reports::installed())
        return;
    va_list args;
    va_start(args, format);
    const vyro::kit::arguments_end end(args);
    vyro::util::problem_reports::vexception_event(level, origin, exception_type, format, args);
}

void sentry::register_user(const std::string& user_name)
{
    if (is_created())
        instance()->m_impl->register_user(user_name);
}

vyro::protocol::crash_reporting::UserInfo sentry::get_user()
{
    // With no reporter the caller gets a default message, with neither user id nor name set.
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
