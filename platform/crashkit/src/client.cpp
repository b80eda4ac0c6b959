#include "vyro/crashkit/client.hpp"

#include <unistd.h>

#include <algorithm>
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

// Completes `event` with the scope; the caller holds the mutex. With
// `keep_own`, what the event already has (a crash report's scope of the run
// that crashed) stays, and the scope only fills what it lacks.
void apply_scope(client_state& s, nlohmann::json& event, bool keep_own)
{
    if (!event.is_object())
        event = nlohmann::json::object();
    if (!event.contains("event_id"))
        event["event_id"] = new_event_id();
    if (!event.contains("platform"))
        event["platform"] = "native";
    auto set = [&](const char* key, nlohmann::json item) {
        if (!keep_own || !event.contains(key))
            event[key] = std::move(item);
    };
    if (!s.opts.release.empty())
        set("release", s.opts.release);
    if (!s.opts.dist.empty())
        set("dist", s.opts.dist);
    if (!s.opts.environment.empty())
        set("environment", s.opts.environment);
    if (!s.user.is_null())
        set("user", s.user);
    for (const auto& [key, context] : s.contexts)
        if (!keep_own || !event["contexts"].contains(key))
            event["contexts"][key] = context;
    for (const auto& [key, text] : s.tags)
        if (!keep_own || !event["tags"].contains(key))
            event["tags"][key] = text;
    if (!s.breadcrumbs.empty()) {
        nlohmann::json values = nlohmann::json::array();
        for (const auto& crumb : s.breadcrumbs)
            values.push_back(crumb);
        set("breadcrumbs", {{"values", std::move(values)}});
    }
    event["sdk"] = {{"name", sdk_name}, {"version", sdk_version}};
}

std::string dump(const nlohmann::json& json)
{
    return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Copies the scope to the crash handler; the caller holds the mutex. The
// oldest breadcrumbs give way when the whole does not fit the handler's
// buffer.
void publish_scope(client_state& s)
{
    nlohmann::json scope = nlohmann::json::object();
    if (!s.opts.release.empty())
        scope["release"] = s.opts.release;
    if (!s.opts.dist.empty())
        scope["dist"] = s.opts.dist;
    if (!s.opts.environment.empty())
        scope["environment"] = s.opts.environment;
    if (!s.user.is_null())
        scope["user"] = s.user;
    for (const auto& [key, context] : s.contexts)
        scope["contexts"][key] = context;
    for (const auto& [key, text] : s.tags)
        scope["tags"][key] = text;
    std::size_t first = 0;
    for (;;) {
        nlohmann::json values = nlohmann::json::array();
        for (std::size_t i = first; i < s.breadcrumbs.size(); ++i)
            values.push_back(s.breadcrumbs[i]);
        if (values.empty())
            scope.erase("breadcrumbs");
        else
            scope["breadcrumbs"] = {{"values", std::move(values)}};
        std::string text = dump(scope);
        if (text.size() <= max_crash_scope_size || first >= s.breadcrumbs.size()) {
            set_crash_scope(text);  // a scope too large even without breadcrumbs is not taken
            return;
        }
        first += std::max<std::size_t>(1, (s.breadcrumbs.size() - first) / 4);
    }
}

// Makes the envelope of a completed event with the attachment files; notes
// every attachment cut or left out in the event's "extra".
std::string make_event_envelope(client_state& s, value& event, bool with_attachments, const char* left_out_reason)
{
    std::vector<attachment_item> items;
    nlohmann::json cut = nlohmann::json::array();
    nlohmann::json left_out = nlohmann::json::array();
    for (const auto& path : s.opts.attachments) {
        const auto slash = path.rfind('/');
        const std::string filename = slash == std::string::npos ? path : path.substr(slash + 1);
        std::error_code read_error;
        std::uint64_t size = 0;
        auto bytes = read_file_tail(path, s.opts.max_attachment_size, read_error, &size);
        if (!bytes) {
            if (read_error != std::errc::no_such_file_or_directory)
                log_line(s.opts, 1, "attachment %s cannot be read, sent without it: %s", path.c_str(),
                         read_error.message().c_str());
            continue;
        }
        if (!with_attachments) {
            left_out.push_back({{"filename", filename}, {"size", size}, {"reason", left_out_reason}});
            continue;
        }
        if (bytes->size() < size)
            cut.push_back({{"filename", filename}, {"size", size}, {"sent", bytes->size()}, {"kept", "end"}});
        items.push_back({filename, std::move(*bytes)});
    }
    auto& json = event.json();
    if (!cut.empty())
        json["extra"]["attachments_cut"] = std::move(cut);
    else if (json.contains("extra"))
        json["extra"].erase("attachments_cut");
    if (!left_out.empty())
        json["extra"]["attachments_left_out"] = std::move(left_out);
    return make_envelope(event, items, s.target ? s.target->redacted() : std::string());
}

// Stores the completed event; the caller holds the mutex.
std::string store_event(client_state& s, value event, bool keep_own_scope = false)
{
    apply_scope(s, event.json(), keep_own_scope);
    const auto level = event.json().find("level");
    const bool fatal = level != event.json().end() && *level == "fatal";
    const std::string id = event.json()["event_id"].get<std::string>();
    std::string envelope = make_event_envelope(s, event, true, "");
    std::error_code ec;
    if (fatal) {
        // A fatal event is always kept; when the outbox is full it is kept
        // small, without its attachments.
        const auto usage = s.box.usage(ec);
        if (!ec && usage.fatal_bytes + envelope.size() > s.box.max_bytes())
            envelope = make_event_envelope(s, event, false, "the outbox is full");
        ec.clear();
    }
    std::size_t dropped = 0;
    if (!s.box.store(id, envelope, fatal, ec, &dropped)) {
        log_line(s.opts, 2, "event %s cannot be kept in the outbox: %s", id.c_str(), ec.message().c_str());
        return {};
    }
    if (dropped > 0)
        log_line(s.opts, 1, "the outbox is full: %zu older events dropped for event %s", dropped, id.c_str());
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

// The fatal event of a crash record, with the scope of the run that crashed
// as far as the record keeps it.
value crash_event(const crash_record& record)
{
    value event = value::new_event();
    auto& json = event.json();
    const nlohmann::json scope = nlohmann::json::parse(record.scope, nullptr, false);
    if (scope.is_object()) {
        for (const char* key : {"release", "dist", "environment"})
            if (scope.contains(key) && scope[key].is_string())
                json[key] = scope[key];
        for (const char* key : {"user", "contexts", "tags", "breadcrumbs"})
            if (scope.contains(key) && scope[key].is_object())
                json[key] = scope[key];
    }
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
    auto box = outbox::open(opts.database_path + "/outbox", ec, opts.max_outbox_bytes);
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

    // Reported by report_crashes() once the host has set the scope up; until
    // then the record waits beside this run's.
    if (set_aside_last_crash(s.database, ec))
        log_line(s.opts, 0, "%s", "the last run ended with a crash; it is reported after set-up");
    else if (ec)
        log_line(s.opts, 1, "the record of the last run cannot be set aside: %s", ec.message().c_str());
    ec.clear();
    publish_scope(s);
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
    publish_scope(s);
}

void set_context(const std::string& key, value context)
{
    client_state& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.contexts[key] = std::move(context.json());
    publish_scope(s);
}

void set_tag(const std::string& key, const std::string& text)
{
    client_state& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.tags[key] = text;
    publish_scope(s);
}

void add_breadcrumb(value breadcrumb)
{
    client_state& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.breadcrumbs.push_back(std::move(breadcrumb.json()));
    const std::size_t limit = s.started ? s.opts.max_breadcrumbs : options{}.max_breadcrumbs;
    while (s.breadcrumbs.size() > limit)
        s.breadcrumbs.pop_front();
    publish_scope(s);
}

std::string capture_event(value event)
{
    client_state& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.started || !s.target)
        return {};
    return store_event(s, std::move(event));
}

std::size_t report_crashes()
{
    client_state& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.started)
        return 0;
    std::error_code ec;
    std::size_t reported = 0;
    for (const auto& name : pending_crashes(s.database, ec)) {
        std::error_code read_error;
        const auto record = read_crash(s.database, name, read_error);
        if (!record) {
            log_line(s.opts, 1, "crash record %s cannot be read: %s", name.c_str(), read_error.message().c_str());
            continue;
        }
        // Kept in the outbox even without a collector: a later start with
        // one delivers it.
        if (store_event(s, crash_event(*record), true).empty())
            continue;  // the record stays for the next start
        ++reported;
        std::error_code remove_error;
        if (!s.database.remove(name, remove_error) && remove_error)
            log_line(s.opts, 1, "crash record %s cannot be removed: %s", name.c_str(), remove_error.message().c_str());
    }
    if (ec)
        log_line(s.opts, 1, "crash records cannot be listed: %s", ec.message().c_str());
    return reported;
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
