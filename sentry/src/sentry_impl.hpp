#pragma once
// The reporter's implementation: state, consent question, the reporting road
// (scrub, build, queue or sample, ask, send), client set-up and shutdown, and
// manual reports.
//
// Locking: one reader/writer lock, m_lock. Breadcrumbs, the sending step,
// set-up, opt-in changes and destruction hold it as writers; the consent
// answers arrive on the router's callback queue, where the start-up answer
// takes it as a writer and each event's answer as a reader. m_in_flight
// counts consent questions not yet answered; destruction waits for it to
// reach zero before it takes the lock, and every answer lowers it once its
// callback has returned or thrown, so destruction cannot wait for ever.

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "vyro/crashkit/value.hpp"
#include "vyro/sentry/sentry.hpp"
#include "vyro/util/reference_counter.hpp"
#include "vyro/util/rw_lockable.hpp"

namespace vyro::crash_reporting {

// Carries the client's own diagnostics into the process logger under
// "global", prefixed "[Sentry Internal] ".
void klog_callback(int level, const char* format, va_list args, void* user_data);

class sentry::impl {
public:
    struct sentry_level_event_t {
        level_t level;
        vyro::crashkit::value event;
    };

    impl(const sentry_config& config, std::function<void(const char*)> observer);
    virtual ~impl();

    void startup();
    void on_opt_in_changed(bool opted_in);
    void register_user(const std::string& user_name);
    vyro::protocol::crash_reporting::UserInfo get_user();
    std::vector<boost::filesystem::path> get_attachments() const;

    void breadcrumb(level_t level, const std::string& category, const std::string& message);
    void simple_event(level_t level, const std::string& transaction, const std::string& message);
    void exception_event(level_t level, const std::string& origin, const std::string& exception_type,
                         const std::string& message);

    std::list<std::string> manual_event_begin();
    void manual_event_end(bool opted_in);

    // Asks the router for consent; `callback` runs once on the router's
    // callback queue with the answer (false for anything but a Status).
    void opt_in_check(std::function<void(bool)> callback);

    static std::string scrub_string(const std::string& text);
    static std::pair<std::string, std::string> get_release_and_build(const std::string& version);
    static int level_to_sentry_level(level_t level) { return static_cast<int>(level); }
    static const char* level_to_cstr(level_t level);

    // Sampling threshold: the single-precision 0.1 widened to double.
    static constexpr double s_sample_threshold = static_cast<double>(0.1f);
    static constexpr std::size_t s_max_pending_breadcrumbs = 100;

    // For tests.
    bool is_initialized();
    std::size_t pending_events();
    std::size_t pending_breadcrumbs();
    boost::filesystem::path database_path() const;
    // True once every consent question asked has been answered and its
    // callback has returned; false when `timeout` passed first.
    bool wait_for_consent_answers(std::chrono::milliseconds timeout);
    std::string manual_report_folder() const;

private:
    void _on_opt_in_changed(bool opted_in);
    void _initialize_sentry();
    void _shutdown_sentry();
    void _breadcrumb(level_t level, const std::string& category, const std::string& message);
    void _send_event(level_t level, vyro::crashkit::value event);

    const sentry_config m_config;
    vyro::util::rw_lockable m_lock;
    bool m_initialized = false;
    std::deque<sentry_level_event_t> m_pending_events;
    std::deque<vyro::crashkit::value> m_pending_breadcrumbs;
    const std::size_t m_max_pending_events = 10;
    vyro::util::reference_counter m_in_flight;
    std::mutex m_user_mutex;
    std::string m_user_name;
    std::mt19937 m_random_engine;
    std::uniform_real_distribution<double> m_roll{0.0, 1.0};
    const std::function<void(const char*)> m_observer;
    // Raised by every explicit opt-in change: a start-up answer asked before
    // the change is stale and changes nothing.
    std::atomic<std::uint64_t> m_opt_in_generation{0};
};

}  // namespace vyro::crash_reporting
