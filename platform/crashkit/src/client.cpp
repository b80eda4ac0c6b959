#include "vyro/crashkit/client.hpp"

#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "vyro/crashkit/crash_handler.hpp"
#include "vyro/crashkit/dsn.hpp"
#include "vyro/crashkit/envelope.hpp"
#include "vyro/crashkit/files.hpp"
#include "vyro/crashkit/outbox.hpp"
#include "vyro/kit/directory.hpp"
#include "vyro/kit/unique_fd.hpp"

namespace vyro::crashkit {

namespace {

constexpr const char* sdk_name = "vyro.crashkit";
constexpr const char* sdk_version = "1.0.0";

struct client_state {
    std::mutex mutex;
    std::condition_variable changed;
    bool started = false;
    options opts;
    std::optional<dsn> target;
    vyro::kit::directory database;
    outbox box;

    nlohmann::json user;
    std::map<std::string, nlohmann::json> contexts;
    std::map<std::string, std::string> tags;
    std::deque<nlohmann::json> breadcrumbs;

    std::thread worker;
    bool stop = false;
    std::uint64_t requested_round = 0;
    std::uint64_t finished_round = 0;
    bool last_round_empty = true;
};

client_state& state()
{
    static client_state* instance = new client_state;  // lives until exit, also for late callers
    return *instance;
}

void log_line(const options& opts, int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
void log_line(const options& opts, int level, const char* format, ...)
{
    if (!opts.logger || (level < 0 && !opts.debug))
        return;
    va_list args;
    va_start(args, format);
    opts.logger(level, format, args, opts.logger_data);
    va_end(args);
}

// Completes `event` with the scope; the caller holds the mutex.
void apply_scope(client_state& s, nlohmann::json& event)
{
    if (!event.is_object())
        event = nlohmann::json::object();
    if (!event.contains("event_id"))
        event["event_id"] = new_event_id();
    if (!event.contains("platform"))
        event["platform"] = "native";
    if (!s.opts.release.empty())
        event["release"] = s.opts.release;
    if (!s.opts.dist.empty())
        event["dist"] = s.opts.dist;
    if (!s.opts.environment.empty())
        event["environment"] = s.opts.environment;
    if (!s.user.is_null())
        event["user"] = s.user;
    for (const auto& [key, context] : s.contexts)
        event["contexts"][key] = context;
    for (const auto& [key, text] : s.tags)
        event["tags"][key] = text;
    if (!s.breadcrumbs.empty()) {
        nlohmann::json values = nlohmann::json::array();
        for (const auto& crumb : s.breadcrumbs)
            values.push_back(crumb);
        event["breadcrumbs"] = {{"values", std::move(values)}};
    }
    event["sdk"] = {{"name", sdk_name}, {"version", sdk_version}};
}

// Stores the completed event; the caller holds the mutex.
std::string store_event(client_state& s, value event)
{
    apply_scope(s, event.json());
    std::vector<attachment_item> items;
    for (const auto& path : s.opts.attachments) {
        std::error_code read_error;
        auto bytes = read_file_tail(path, s.opts.max_attachment_size, read_error);
        if (!bytes) {
            log_line(s.opts, 1, "attachment %s cannot be read, sent without it", path.c_str());
            continue;
        }
        const auto slash = path.rfind('/');
        items.push_back({slash == std::string::npos ? path : path.substr(slash + 1),
                         s.opts.attachment_filter ? s.opts.attachment_filter(*bytes) : std::move(*bytes)});
    }
    const std::string id = event.json()["event_id"].get<std::string>();
    std::error_code ec;
    if (!s.box.store(id, make_envelope(event, items, s.target ? s.target->redacted() : std::string()), ec)) {
        log_line(s.opts, 2, "event %s cannot be kept in the outbox: %s", id.c_str(), ec.message().c_str());
        return {};
    }
    ++s.requested_round;
    s.changed.notify_all();
    return id;
}

void delivery_loop(client_state& s)
{
    std::unique_lock<std::mutex> lock(s.mutex);
    for (;;) {
        s.changed.wait(lock, [&] { return s.stop || s.requested_round > s.finished_round; });
        if (s.stop)
            return;
        const std::uint64_t round = s.requested_round;
        const dsn target = *s.target;
        const options opts = s.opts;
        lock.unlock();

        std::error_code ec;
        bool empty = true;
        for (const auto& name : s.box.list(ec)) {
            {
                std::lock_guard<std::mutex> check(s.mutex);
                if (s.stop)
                    break;
            }
            const std::string envelope = s.box.read(name, ec);
            if (ec)
                continue;  // damaged entries are removed by read()
            std::string error;
            const post_result result = post_envelope(target, envelope, error, opts.limits);
            if (result == post_result::retry) {
                log_line(opts, 1, "%s; kept for a later attempt", error.c_str());
                empty = false;
                break;
            }
            if (result == post_result::rejected)
                log_line(opts, 1, "%s; dropped", error.c_str());
            s.box.remove(name, ec);
        }

        lock.lock();
        s.finished_round = round;
        s.last_round_empty = empty;
        s.changed.notify_all();
    }
}

value crash_event(const crash_record& record)
{
    value event = value::new_event();
    auto& json = event.json();
    if (record.time > 0)
        json["timestamp"] = record.time;
    json["level"] = "fatal";
    char message[64];
    std::snprintf(message, sizeof message, "Fatal signal %d", record.signal);
    json["exception"] = {
        {"values", nlohmann::json::array({{{"type", signal_name(record.signal)},
                                           {"value", message},
                                           {"mechanism",
                                            {{"type", "signalhandler"},
                                             {"handled", false},
                                             {"meta", {{"signal", {{"number", record.signal}}}}}}}}})}};
    return event;
}

}  // namespace

int init(options opts)
{
    shutdown();
    client_state& s = state();
    std::unique_lock<std::mutex> lock(s.mutex);
    std::optional<dsn> target;
    if (!opts.dsn.empty()) {
        std::string error;
        target = dsn::parse(opts.dsn, error);
        if (!target) {
            log_line(opts, 1, "not starting: %s", error.c_str());
            return 1;
        }
    }
    std::error_code ec;
    auto database = vyro::kit::directory::create(opts.database_path, 0700, ec);
    if (ec) {
        log_line(opts, 1, "not starting: database folder %s: %s", opts.database_path.c_str(), ec.message().c_str());
        return 1;
    }
    auto box = outbox::open(opts.database_path + "/outbox", ec);
    if (ec) {
        log_line(opts, 1, "not starting: outbox %s/outbox: %s", opts.database_path.c_str(), ec.message().c_str());
        return 1;
    }
    s.opts = std::move(opts);
    s.target = std::move(target);
    s.database = std::move(database);
    s.box = std::move(box);
    s.breadcrumbs.clear();
    s.stop = false;
    s.started = true;

    const auto crashed = take_last_crash(s.database, ec);
    // Kept in the outbox even without a collector: a later start with one
    // delivers it.
    if (crashed) {
        log_line(s.opts, 0, "the last run ended with %s; reporting it", signal_name(crashed->signal));
        store_event(s, crash_event(*crashed));
    }
    if (!install_crash_handler(s.database, ec))
        log_line(s.opts, 1, "crashes of this run go unrecorded: %s", ec.message().c_str());

    if (s.target) {
        s.worker = std::thread([&s] { delivery_loop(s); });
        ++s.requested_round;  // deliver what earlier runs left
        s.changed.notify_all();
    }
    log_line(s.opts, -1, "started, collector %s", s.target ? s.target->redacted().c_str() : "none");
    return 0;
}

int shutdown()
{
    client_state& s = state();
    std::thread worker;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (!s.started)
            return 1;
        s.started = false;
        s.stop = true;
        s.changed.notify_all();
        worker = std::move(s.worker);
    }
    if (worker.joinable())
        worker.join();
    std::lock_guard<std::mutex> lock(s.mutex);
    uninstall_crash_handler();
    s.finished_round = s.requested_round;
    s.changed.notify_all();
    return 0;
}

bool is_initialized()
{
    client_state& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.started;
}

void set_user(value user)
{
    client_state& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.user = std::move(user.json());
}

void set_context(const std::string& key, value context)
{
    client_state& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.contexts[key] = std::move(context.json());
}

void set_tag(const std::string& key, const std::string& text)
{
    client_state& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.tags[key] = text;
}

void add_breadcrumb(value breadcrumb)
{
    client_state& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.breadcrumbs.push_back(std::move(breadcrumb.json()));
    const std::size_t limit = s.started ? s.opts.max_breadcrumbs : options{}.max_breadcrumbs;
    while (s.breadcrumbs.size() > limit)
        s.breadcrumbs.pop_front();
}

std::string capture_event(value event)
{
    client_state& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.started || !s.target)
        return {};
    return store_event(s, std::move(event));
}

bool flush(std::chrono::milliseconds timeout)
{
    client_state& s = state();
    std::unique_lock<std::mutex> lock(s.mutex);
    if (!s.started || !s.target)
        return false;
    const std::uint64_t round = ++s.requested_round;
    s.changed.notify_all();
    if (!s.changed.wait_for(lock, timeout, [&] { return s.finished_round >= round; }))
        return false;
    return s.last_round_empty;
}

unsigned long long physical_memory_bytes()
{
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page_size = ::sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || page_size <= 0)
        return 0;
    return static_cast<unsigned long long>(pages) * static_cast<unsigned long long>(page_size);
}

}  // namespace vyro::crashkit
