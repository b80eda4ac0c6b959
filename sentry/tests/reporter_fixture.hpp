/*
 * Gives each test its own feature flags and router, and leaves the rest to the test. A test first
 * calls start_router with a consent mode, then creates the reporter, whose questions reach the
 * endpoint over the router's threads. Results come back through the log capture, the observer
 * texts or a collector, mostly on other threads, so tests wait for them with a time limit.
 * Teardown removes the reporter before the router it depends on.
 */
#pragma once
// The reporter's test fixture: a real router with a consent endpoint the test
// steers, the feature flags, a scratch database root and a log capture.

#include "sentry_impl.hpp"

#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <future>
#include <set>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "scrub.hpp"
#include "vyro/crashkit/client.hpp"
#include "vyro/crashkit/testing/envelope_reader.hpp"
#include "vyro/crashkit/testing/receiver.hpp"
#include "vyro/kit/logger.hpp"
#include "vyro/testing/eventually.hpp"
#include "vyro/testing/log_capture.hpp"
#include "vyro/testing/scratch.hpp"
#include "vyro/router/endpoint_base.hpp"
#include "vyro/router/router.hpp"
#include "vyro/sentry/crash_reporting_routes.hpp"
#include "vyro/util/feature_flags.hpp"
#include "vyro/util/platform_osx.hpp"

namespace {

namespace fs = boost::filesystem;
using namespace std::chrono_literals;
using vyro::crash_reporting::level_t;
using vyro::crash_reporting::sentry;
using vyro::crash_reporting::sentry_config;
using vyro::testing::eventually;

// Serves the consent route: answers at once with the current choice, or
// holds the requests until the test answers them; "unserved" registers nothing.
class consent_endpoint : public vyro::router::endpoint_base {
public:
    enum class mode { yes, no, hold, unserved };
    explicit consent_endpoint(mode initial) : endpoint_base("consent", nullptr), m_mode(initial) {}

    void on_register() override
    {
        // With no handler registered the question still gets an answer, but one that carries no
        // Status, which the reporter takes as a refusal.
        if (m_mode == mode::unserved)
            return;
        register_get_handler(vyro::crash_reporting::s_crash_reporting_status,
                             [this](std::shared_ptr<vyro::router::request> request) {
                                 // Counted on arrival, so held questions are included.
                                 ++m_questions;
                                 // Read once, so that a concurrent set() cannot make one request
                                 // follow two modes.
                                 const mode current = m_mode;
                                 if (current == mode::hold) {
                                     std::lock_guard<std::mutex> lock(m_mutex);
                                     // Kept before the handler returns, so that answer_held can
                                     // complete the request later from the test's thread.
                                     m_held.push_back(request);
                                     return request->complete_later_process_next();
                                 }
                                 vyro::protocol::crash_reporting::Status status;
                                 status.set_enabled(current == mode::yes);
                                 return request->complete_with_payload(status);
                             });
    }
    void set(mode m) { m_mode = m; }
    // Questions this endpoint was asked.
    std::size_t questions() const { return m_questions; }
    std::size_t held()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_held.size();
    }
    void answer_held(bool enabled)
    {
        std::vector<std::shared_ptr<vyro::router::request>> held;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // Taken out under the lock and answered outside it. The handler can go on holding new
            // requests meanwhile, and none is completed twice.
            held.swap(m_held);
        }
        vyro::protocol::crash_reporting::Status status;
        status.set_enabled(enabled);
        for (auto& request : held)
            request->complete_with_payload(status);
    }

private:
    // Atomic because the test changes it while handlers read it on the router's threads.
    std::atomic<mode> m_mode;
    std::atomic<std::size_t> m_questions{0};
    std::mutex m_mutex;
    std::vector<std::shared_ptr<vyro::router::request>> m_held;
};

class reporter_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        vyro::util::feature_flags::features::create_singleton();
        vyro::router::config config;
        config.worker_count = 4;
        vyro::util::singleton<vyro::router::router>::create_singleton(std::string("tests"), config);
    }

    void TearDown() override
    {
        // The reporter goes first: its destructor waits for open consent questions, and only a
        // living router can answer them. A test in hold mode therefore has to answer its held
        // requests before it ends.
        sentry::destroy_singleton();
        auto& router = *vyro::util::singleton<vyro::router::router>::instance();
        // A test that never called start_router, or that put a fresh router in place, has nothing
        // to shut down.
        if (router.get_state() == "active")
            router.perform_shutdown();
        vyro::util::singleton<vyro::router::router>::destroy_singleton();
        vyro::util::feature_flags::features::destroy_singleton();
    }

    // The endpoint is registered before the router starts. Called once per router, since it also
    // performs the start-up.
    void start_router(consent_endpoint::mode mode)
    {
        m_consent = std::make_shared<consent_endpoint>(mode);
        auto& router = *vyro::util::singleton<vyro::router::router>::instance();
        router.register_endpoint(m_consent);
        router.perform_startup();
    }

    // Leaves all attachment paths empty, so none are sent unless a test sets them. The release has
    // the three-part form that set-up splits into "2020.11" and "1234".
    sentry_config config(const std::string& dsn) const
    {
        sentry_config c;
        c.dsn = dsn;
        c.release = "2020.11.1234";
        c.database_root = m_root / "db";
        return c;
    }

    void create(const sentry_config& c, std::function<void(const char*)> observer = {})
    {
        sentry::create_singleton(c, std::move(observer));
    }
    // Reaches behind the public class for the state queries and limits that the tests check.
    sentry::impl& reporter() { return sentry::instance()->implementation(); }
    // Waits, because many messages are written on the router's callback queue after the triggering
    // call has returned.
    bool logged(const std::string& text) { return m_log.wait_for(text, 20s); }

    // Must stay above m_root, which is initialised from it; members are built in declaration
    // order.
    const vyro::testing::scratch_folder m_scratch{"sentry-reporter"};
    const fs::path m_root = m_scratch.path();
    vyro::testing::log_capture m_log{vyro::kit::log_info};
    std::shared_ptr<consent_endpoint> m_consent;
};

// Collects observer texts.
struct observed {
    std::mutex mutex;
    std::vector<nlohmann::json> texts;
    std::function<void(const char*)> observer()
    {
        // Parses each text at once, since the pointer belongs to a temporary string of the
        // reporter. The mutex is needed because breadcrumbs come from the reporting thread and
        // events from the router's.
        return [this](const char* text) {
            std::lock_guard<std::mutex> lock(mutex);
            texts.push_back(nlohmann::json::parse(text));
        };
    }
    // Counts the texts with this top-level key. Breadcrumbs have "category" and events "event_id",
    // which tells the two apart.
    std::size_t count_with(const std::string& key)
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::size_t n = 0;
        for (const auto& t : texts)
            n += t.contains(key) ? 1 : 0;
        return n;
    }
    std::vector<nlohmann::json> all()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return texts;
    }
};

// The bytes of an attachment as the envelope reader gives them (Latin-1).
inline std::string latin1_bytes(const std::string& utf8)
{
    std::string bytes;
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        const auto c = static_cast<unsigned char>(utf8[i]);
        // Values from 0x80 up take two bytes in UTF-8: the lead byte gives the top two bits and
        // the next one the lower six. For 0xC3 0xBF that is (3 << 6) | 0x3F = 0xFF. The input must
        // hold no code point above U+00FF, which would not fit this form.
        bytes += c < 0x80 ? static_cast<char>(c)
                          : static_cast<char>(((c & 0x03) << 6) | (static_cast<unsigned char>(utf8[++i]) & 0x3f));
    }
    return bytes;
}

// Bytes that a text scrubber would change: a user folder without a
// closing slash, an e-mail address, a Windows path, markup, binary bytes.
const std::string binary_attachment =
    std::string("mail bob@example.com from /Users/bob\n<b>C:\\x y</b>\0\xff\x80\x01") +
    "/home/carol\r\ntoken=abc password";

}  // namespace
