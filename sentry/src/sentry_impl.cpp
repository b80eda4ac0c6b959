/*
 * Turns reports into scrubbed client values and sends them only while the client runs and the user
 * consents. Until set-up, breadcrumbs and events wait in bounded queues; set-up flushes both, and
 * shutdown makes later reports queue again. An event passes a sampling roll, then a consent
 * question to the router, and is captured in the answer, where the state is checked once more.
 * Methods with a leading underscore expect the caller to hold m_lock as a writer, and their
 * counterparts without it take the lock.
 */
#include "sentry_impl.hpp"

#include <system_error>

#include <boost/filesystem/operations.hpp>

#include "scrub.hpp"
#include "vyro/crashkit/client.hpp"
#include "vyro/kit/directory.hpp"
#include "vyro/kit/logger.hpp"
#include "vyro/kit/system_info.hpp"
#include "vyro/protocol/crash_reporting.pb.h"
#include "vyro/router/router.hpp"
#include "vyro/sentry/crash_reporting_routes.hpp"
#include "vyro/util/feature_decisions.hpp"
#include "vyro/util/platform_osx.hpp"
#include "vyro/util/process.hpp"

namespace vyro::crash_reporting {

namespace {

constexpr const char* subsystem = "global";

// Lowers the in-flight count when the answer's work is over, also when it
// threw.
class in_flight_release {
public:
    explicit in_flight_release(vyro::util::reference_counter& counter) : m_counter(counter) {}
    ~in_flight_release()
    {
        // A destructor is noexcept by default, so an exception leaving it would end the process; a
        // failed decrement is logged instead.
        try {
            m_counter.decrement();
        } catch (const std::exception& e) {
            VYRO_LOG_ERROR(subsystem, "%s\n", e.what());
        }
    }
    // A copy would lower the count a second time for the same question.
    in_flight_release(const in_flight_release&) = delete;
    in_flight_release& operator=(const in_flight_release&) = delete;

private:
    vyro::util::reference_counter& m_counter;
};

}  // namespace

// Only stores its arguments. The client is not touched until a start-up answer or an opt-in change
// sets it up.
sentry::impl::impl(const sentry_config& config, std::function<void(const char*)> observer)
    : m_config(config), m_observer(std::move(observer))
{
}

sentry::impl::~impl()
{
    // The wait comes before the lock because outstanding answers need m_lock themselves: holding
    // it here would block them, and the count would never reach zero.
    m_in_flight.wait_for_zero();
    vyro::util::writer_lock_guard guard(m_lock);
    if (m_initialized)
        _shutdown_sentry();
    // Reports still queued at this point are dropped unsent, as happens when consent was never
    // given.
    m_pending_events.clear();
    m_pending_breadcrumbs.clear();
}

const char* sentry::impl::level_to_cstr(level_t level)
{
    switch (level) {
    case level_t::debug:
        return "debug";
    case level_t::info:
        return "info";
    case level_t::warning:
        return "warning";
    case level_t::error:
        return "error";
    case level_t::fatal:
        return "fatal";
    // Reached by values cast from outside the enumeration, such as static_cast<level_t>(7).
    default:
        return "unknown";
    }
}

std::string sentry::impl::scrub_string(const std::string& text) { return scrub::all(text); }

std::pair<std::string, std::string> sentry::impl::get_release_and_build(const std::string& version)
{
    // The leftmost match of (\d+\.\d+)\.(\d+): each digit run is followed by
    // a character it cannot hold, so trying the start of every digit run is
    // enough and the greedy runs are the only ones that can match.
    auto digits = [&](std::size_t& at) {
        // Moves `at` past a run of digits and tells whether there was at least one. It works on
        // the caller's position, so successive calls walk through the version.
        const std::size_t begin = at;
        while (at < version.size() && version[at] >= '0' && version[at] <= '9')
            ++at;
        return at > begin;
    };
    for (std::size_t start = 0; start < version.size(); ++start) {
        const bool digit = version[start] >= '0' && version[start] <= '9';
        if (!digit || (start > 0 && version[start - 1] >= '0' && version[start - 1] <= '9'))
            continue;
        // Each attempt has its own position, so the increments in the tests below may step past a
        // character that did not match without disturbing the next attempt.
        std::size_t at = start;
        if (!digits(at) || at >= version.size() || version[at++] != '.')
            continue;
        if (!digits(at))
            continue;
        // For "2020.11.1234" the release ends at 7, the build begins at 8 and `at` finishes at 12,
        // which gives substr(0, 7) and substr(8, 4).
        const std::size_t release_end = at;
        if (at >= version.size() || version[at++] != '.')
            continue;
        const std::size_t build_begin = at;
        if (!digits(at))
            continue;
        return {version.substr(start, release_end - start), version.substr(build_begin, at - build_begin)};
    }
    return {};
}

// Maps the client's levels to the logger's: -1 is debug, 0 info, 1 warning, 2 and 3 error. Other
// levels return before any formatting is done.
void klog_callback(int level, const char* format, va_list args, void*)
{
    int logger_level = 0;
    switch (level) {
    case -1:
        logger_level = vyro::kit::log_debug;
        break;
    case 0:
        logger_level = vyro::kit::log_info;
        break;
    case 1:
        logger_level = vyro::kit::log_warning;
        break;
    case 2:
    case 3:
        logger_level = vyro::kit::log_error;
        break;
    default:
        return;
    }
    const std::string text = "[Sentry Internal] " + sentry::format_message(format, args) + "\n";
    // The text is scrubbed like a report and passed as an argument, not as the format, so percent
    // signs in it are not interpreted.
    VYRO_LOG(subsystem, logger_level, "%s", sentry::impl::scrub_string(text).c_str());
}

// Consent --------------------------------------------------------------------

void sentry::impl::opt_in_check(std::function<void(bool)> callback)
{
    // Counted before the request leaves. If the answer did the counting, destruction could find
    // zero while a question was still on its way.
    m_in_flight.increment();
    try {
        vyro::router::send_get(s_crash_reporting_status, [this, callback = std::move(callback)](
                                                             std::shared_ptr<vyro::router::request> request) {
            // Declared first and so destroyed last: once the count drops, destruction may go on,
            // and nothing after that point in the body may use this object.
            in_flight_release release(m_in_flight);
            vyro::protocol::crash_reporting::Status status;
            bool consent = false;
            // A missing request or a payload that does not unpack leaves consent at false.
            if (request && request->unpack_payload(&status)) {
                consent = status.enabled();
            } else {
                VYRO_LOG_ERROR(subsystem, "Received an unexpected response from %s.\n",
                               s_crash_reporting_status.c_str());
            }
            try {
                callback(consent);
            } catch (const std::exception& e) {
                // Set-up can throw from inside the callback, for instance when the database folder
                // cannot be created. The exception ends here, and its text is scrubbed because it
                // can contain a path.
                VYRO_LOG_ERROR(subsystem, "Handling the consent answer failed: %s\n", scrub_string(e.what()).c_str());
            }
        });
    } catch (...) {
        // The request was not sent, so no answer will lower the count; without this, destruction
        // would wait for ever.
        m_in_flight.decrement();
        throw;
    }
}

void sentry::impl::startup()
{
    if (m_config.dsn.empty())
        return;
    // Read before the question is asked, so that any later opt-in change shows up as a difference.
    // If 0 is read here and a withdrawal raises the counter to 1, a late "yes" compares 0 with 1
    // and starts nothing.
    const std::uint64_t generation = m_opt_in_generation.load();
    opt_in_check([this, generation](bool consent) {
        vyro::util::writer_lock_guard guard(m_lock);
        if (m_initialized) {
            VYRO_LOG_INFO(subsystem, "%s", "Sentry already started (did we just resume from sleep?)\n");
        } else if (!consent) {
            VYRO_LOG_INFO(subsystem, "%s", "Not opted-in, skipping Sentry init.\n");
        } else if (generation != m_opt_in_generation.load()) {
            VYRO_LOG_INFO(subsystem, "%s", "Opt-in changed while consent was asked, skipping Sentry init.\n");
        } else if (vyro::util::feature_decisions::is_sentry_disabled()) {
            VYRO_LOG_INFO(subsystem, "%s", "Sentry disabled through feature flag, not initializing.\n");
        } else {
            _initialize_sentry();
        }
    });
}

void sentry::impl::on_opt_in_changed(bool opted_in)
{
    vyro::util::writer_lock_guard guard(m_lock);
    // Raised under the lock and for either choice. A start-up answer waiting for the lock
    // therefore sees the new number when its turn comes.
    ++m_opt_in_generation;
    _on_opt_in_changed(opted_in);
}

// Acts only on a real change of state: repeating the present choice neither sets the client up
// twice nor shuts it down twice. The caller holds m_lock as a writer.
void sentry::impl::_on_opt_in_changed(bool opted_in)
{
    if (vyro::util::feature_decisions::is_sentry_disabled()) {
        VYRO_LOG_INFO(subsystem, "%s", "Sentry disabled through feature flag, ignoring opt-in change.\n");
    } else if (opted_in && !m_initialized) {
        VYRO_LOG_INFO(subsystem, "%s", "Opted in, starting Sentry.\n");
        _initialize_sentry();
    } else if (!opted_in && m_initialized) {
        VYRO_LOG_INFO(subsystem, "%s", "Opt in refused, stopping Sentry.\n");
        _shutdown_sentry();
    }
}

// Client set-up -----------------------------------------------------------------

boost::filesystem::path sentry::impl::database_path() const
{
    // The process name keeps programs with different names apart under one root; a process called
    // sentry_tests uses sentry_db_sentry_tests.
    return m_config.database_root / ("sentry_db_" + vyro::util::process::process_name());
}

// Lists the configured files that exist, with attachment_4 ahead of 1, 2 and 3. Empty paths are
// skipped, and so are files whose existence cannot be determined, because the error_code overload
// returns false instead of throwing.
std::vector<boost::filesystem::path> sentry::impl::get_attachments() const
{
    std::vector<boost::filesystem::path> result;
    for (const auto* path :
         {&m_config.attachment_4, &m_config.attachment_1, &m_config.attachment_2, &m_config.attachment_3}) {
        boost::system::error_code ec;
        if (!path->empty() && boost::filesystem::exists(*path, ec))
            result.push_back(*path);
    }
    return result;
}

// Starts the client, fills its scope, then releases what was queued. The caller holds m_lock as a
// writer, so answers to events flushed here cannot run their callback until set-up is over.
void sentry::impl::_initialize_sentry()
{
    std::random_device device("/dev/urandom");
    // Seeded ahead of the flush below, which already rolls for the queued events.
    m_random_engine.seed(device());

    vyro::crashkit::options options;
    options.dsn = m_config.dsn;
    const std::string database = database_path().string();
    std::error_code ec;
    vyro::kit::directory::create(database, 0700, ec);
    // Throwing here leaves m_initialized false and both queues as they were, so a later opt-in can
    // try again.
    if (ec)
        throw std::system_error(ec, "cannot create the crash database folder " + database);
    options.database_path = database;
    options.handler_path = m_config.handler_path.string();
    options.debug = vyro::util::feature_decisions::is_logging_enabled();
    options.logger = &klog_callback;
    options.environment = "Production";
    const auto release = get_release_and_build(m_config.release);
    options.release = release.first;
    options.dist = release.second;
    for (const auto& attachment : get_attachments())
        options.attachments.push_back(attachment.string());
    const int result = vyro::crashkit::init(std::move(options));
    if (result != 0)
        VYRO_LOG_ERROR(subsystem, "Failed to initialize Sentry, API returned %d\n", result);

    // Gives the scope its machine id and resets the name: one registered before set-up is replaced
    // by the empty string. m_user_mutex is taken inside m_lock here, so code that holds
    // m_user_mutex must not go on to take m_lock.
    register_user("");
    auto os = vyro::crashkit::value::new_object();
    os.set_by_key("name", vyro::crashkit::value::new_string("macOS"));
    os.set_by_key("version", vyro::crashkit::value::new_string(vyro::util::platform::version()));
    vyro::crashkit::set_context("os", std::move(os));
    vyro::crashkit::set_tag("coreCount",
                            std::to_string(static_cast<std::int32_t>(vyro::kit::system_info::cpu_count())));
    // Shifting by 20 divides by 1048576: 17179869184 bytes become "16384".
    vyro::crashkit::set_tag("memoryMB",
                            std::to_string(static_cast<std::int32_t>(vyro::crashkit::physical_memory_bytes() >> 20)));
    // A crash of an earlier run is reported now that this run's scope is set
    // up; its record keeps the scope of the run that crashed.
    const std::size_t crashes = vyro::crashkit::report_crashes();
    if (crashes > 0)
        VYRO_LOG_INFO(subsystem, "Reported %zu crash(es) of earlier runs.\n", crashes);

    // Set before the flush, since _send_event puts events back in the queue while this is false.
    m_initialized = true;
    while (!m_pending_breadcrumbs.empty()) {
        // Goes straight to the client: queued breadcrumbs were already scrubbed, logged and shown
        // to the observer when they were made.
        vyro::crashkit::add_breadcrumb(std::move(m_pending_breadcrumbs.front()));
        m_pending_breadcrumbs.pop_front();
    }
    std::deque<sentry_level_event_t> pending;
    // Swapped out so that the member queue is empty before sending starts. The roll happens now,
    // not when the event was queued, so a queued warning can still be sampled out.
    pending.swap(m_pending_events);
    for (auto& entry : pending)
        _send_event(entry.level, std::move(entry.event));
    // The variant without locking, because the caller already holds m_lock.
    _breadcrumb(level_t::info, "sentry_singleton", "Sentry started");
    VYRO_LOG_INFO(subsystem, "%s", "Sentry initialized.\n");
}

void sentry::impl::_shutdown_sentry()
{
    const int result = vyro::crashkit::shutdown();
    if (result != 0)
        VYRO_LOG_ERROR(subsystem, "Unclean Sentry shutdown, API returned %d", result);
    // Cleared whatever the client returned, so that later reports queue and a new opt-in runs
    // set-up again.
    m_initialized = false;
}

void sentry::impl::register_user(const std::string& user_name)
{
    // Covers the client call as well as the name, so two concurrent registrations cannot leave the
    // member and the client's scope with different names.
    std::lock_guard<std::mutex> guard(m_user_mutex);
    m_user_name = user_name;
    auto user = vyro::crashkit::value::new_object();
    user.set_by_key("id", vyro::crashkit::value::new_string(vyro::util::platform::get_machine_uuid()));
    user.set_by_key("username", vyro::crashkit::value::new_string(user_name));
    vyro::crashkit::set_user(std::move(user));
}

vyro::protocol::crash_reporting::UserInfo sentry::impl::get_user()
{
    vyro::protocol::crash_reporting::UserInfo info;
    info.set_user_id(vyro::util::platform::get_machine_uuid());
    std::lock_guard<std::mutex> guard(m_user_mutex);
    info.set_user_name(m_user_name);
    return info;
}

// Reports -------------------------------------------------------------------------

void sentry::impl::breadcrumb(level_t level, const std::string& category, const std::string& message)
{
    vyro::util::writer_lock_guard guard(m_lock);
    _breadcrumb(level, category, message);
}

void sentry::impl::_breadcrumb(level_t level, const std::string& category, const std::string& message)
{
    // Scrubbed once at the start, so that the log, the observer and the client get the same text.
    const std::string scrubbed = scrub_string(message);
    VYRO_LOG_INFO(subsystem, "Registering new breadcrumb (%d - %s): %s\n", static_cast<int>(level), category.c_str(),
                  scrubbed.c_str());
    auto crumb = vyro::crashkit::value::new_breadcrumb("default", scrubbed);
    crumb.set_by_key("category", vyro::crashkit::value::new_string(category));
    crumb.set_by_key("level", vyro::crashkit::value::new_string(level_to_cstr(level)));
    if (m_observer)
        m_observer(crumb.to_json().c_str());
    if (m_initialized) {
        vyro::crashkit::add_breadcrumb(std::move(crumb));
        return;
    }
    m_pending_breadcrumbs.push_back(std::move(crumb));
    // Trimmed after the push, so the oldest entry goes: of 150 breadcrumbs numbered from 0,
    // numbers 50 to 149 remain.
    if (m_pending_breadcrumbs.size() > s_max_pending_breadcrumbs)
        m_pending_breadcrumbs.pop_front();
}

void sentry::impl::simple_event(level_t level, const std::string& transaction, const std::string& message)
{
    const std::string scrubbed = scrub_string(message);
    auto event = vyro::crashkit::value::new_message_event(level_to_sentry_level(level), "sentry_singleton", scrubbed);
    event.set_by_key("transaction", vyro::crashkit::value::new_string(transaction));
    VYRO_LOG_INFO(subsystem, "Sentry simple event %s %s - %s\n", level_to_cstr(level), transaction.c_str(),
                  scrubbed.c_str());
    // User feedback is rolled as fatal and so is never sampled out, while the event keeps the
    // level it was built with. compare() clips the range to the text, so messages shorter than 15
    // characters simply do not match.
    const level_t sampling_level = message.compare(0, 15, "User Feedback: ") == 0 ? level_t::fatal : level;
    vyro::util::writer_lock_guard guard(m_lock);
    _send_event(sampling_level, std::move(event));
}

void sentry::impl::exception_event(level_t level, const std::string& origin, const std::string& exception_type,
                                   const std::string& message)
{
    const std::string scrubbed = scrub_string(message);
    auto exception = vyro::crashkit::value::new_object();
    exception.set_by_key("type", vyro::crashkit::value::new_string(exception_type));
    exception.set_by_key("value", vyro::crashkit::value::new_string(scrubbed));
    exception.set_by_key("module", vyro::crashkit::value::new_string(origin));
    auto event = vyro::crashkit::value::new_event();
    event.set_by_key("exception", std::move(exception));
    VYRO_LOG_INFO(subsystem, "Sentry exception event %s %s - %s\n", level_to_cstr(level), exception_type.c_str(),
                  scrubbed.c_str());
    vyro::util::writer_lock_guard guard(m_lock);
    _send_event(level, std::move(event));
}

// Queues the event, or samples it and asks for consent. The caller holds m_lock as a writer, which
// also guards the random engine; the answer needs the same lock and so must not run inside the
// call that asks.
void sentry::impl::_send_event(level_t level, vyro::crashkit::value event)
{
    if (m_config.dsn.empty())
        return;
    if (!m_initialized) {
        m_pending_events.push_back({level, std::move(event)});
        // At the limit of 10 the newest event pushes out the oldest.
        if (m_pending_events.size() > m_max_pending_events)
            m_pending_events.pop_front();
        return;
    }
    // An event passes when its roll is at most about 0.1. Warnings and errors roll between 0 and
    // 1, so about one in ten passes; info rolls ten times as high, so about one in a hundred does.
    // Fatal gets 0.0 and always passes, while debug and unknown levels keep 1.0 and never do.
    double roll = 1.0;
    switch (level) {
    case level_t::info:
        roll = 10.0 * m_roll(m_random_engine);
        break;
    case level_t::warning:
    case level_t::error:
        roll = m_roll(m_random_engine);
        break;
    case level_t::fatal:
        roll = 0.0;
        break;
    default:
        break;
    }
    if (roll > s_sample_threshold) {
        VYRO_LOG_INFO(subsystem, "Sentry roll %.3f > %.3f - not sending.\n", roll, s_sample_threshold);
        return;
    }
    // Taken before the question is asked: inside the answer, the stack would be that of the
    // router's callback queue.
    event.add_stacktrace();
    // std::function requires a copyable target. With shared ownership, copies of the callback
    // refer to one event.
    auto held = std::make_shared<vyro::crashkit::value>(std::move(event));
    opt_in_check([this, held](bool consent) {
        vyro::util::reader_lock_guard guard(m_lock);
        // Checked again because the client may have been shut down or the flag set between
        // question and answer. With an observer the event goes to it instead of the client.
        // Answers hold the lock only as readers and do not exclude each other, so the observer
        // must cope with concurrent calls.
        if (!consent) {
            VYRO_LOG_INFO(subsystem, "%s", "Sentry not opted in, not sending Sentry event.\n");
        } else if (!m_initialized) {
            VYRO_LOG_WARNING(subsystem, "%s", "Sentry not initialized, not sending Sentry event.\n");
        } else if (vyro::util::feature_decisions::is_sentry_disabled()) {
            VYRO_LOG_INFO(subsystem, "%s", "Sentry disabled through feature flag, not sending Sentry event.\n");
        } else if (m_observer) {
            m_observer(held->to_json().c_str());
        } else {
            vyro::crashkit::capture_event(std::move(*held));
        }
    });
}

// For tests -----------------------------------------------------------------------

bool sentry::impl::is_initialized()
{
    vyro::util::reader_lock_guard guard(m_lock);
    return m_initialized;
}

std::size_t sentry::impl::pending_events()
{
    vyro::util::reader_lock_guard guard(m_lock);
    return m_pending_events.size();
}

bool sentry::impl::wait_for_consent_answers(std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Waits in slices of 100 ms and looks at the clock only after each, so the timeout can be
    // overrun by about one slice: 250 ms ends at roughly 300.
    while (!m_in_flight.wait_for_zero(std::chrono::milliseconds(100))) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
    }
    return true;
}

std::size_t sentry::impl::pending_breadcrumbs()
{
    vyro::util::reader_lock_guard guard(m_lock);
    return m_pending_breadcrumbs.size();
}

}  // namespace vyro::crash_reporting
