/*
 * Formats a log entry once and hands it to the registered sinks in turn. Entries above the current
 * level are dropped before any formatting; the others are formatted and escaped first, and the
 * manager's mutex is taken only to write them. That mutex also guards the sink list, so a sink's
 * write must not log or change the sinks itself. An exception on the way is swallowed and counted,
 * and a later entry reports the count.
 */
#include "vyro/kit/logger.hpp"

#include <algorithm>
#include <cstdio>

#include "vyro/kit/format.hpp"
#include "vyro/kit/names.hpp"

namespace vyro::kit {

namespace {

// Text that a peer put into a message (a path, a name) must not be able to
// write a line of its own, move the cursor or turn text around: what is not
// safe to show is shown as escapes. Tabs, and the newlines of the format
// itself, stay, unless the arguments brought newlines too: then the entry
// becomes one line.
std::string escape_controls(const char* format, const std::string& message)
{
    std::size_t format_newlines = 0;
    for (const char* p = format; p && *p; ++p)
        format_newlines += *p == '\n';
    const auto newlines = static_cast<std::size_t>(std::count(message.begin(), message.end(), '\n'));
    // With the format "%s\n" and the argument "a\nb" the message has two newlines against one: the
    // inner one is escaped, the last one stays.
    const bool keep_newlines = newlines <= format_newlines;
    std::string out;
    out.reserve(message.size());
    for (std::size_t i = 0; i < message.size();) {
        const char c = message[i];
        const bool last = i + 1 == message.size();
        if (c == '\t' || (c == '\n' && (keep_newlines || last))) {
            out.push_back(c);
            ++i;
            continue;
        }
        // The answer is the number of bytes consumed, the only step forward on this path: it must
        // never be 0.
        i += append_shown(out, message, i);
    }
    return out;
}

}  // namespace

logger_manager& logger_manager::instance()
{
    // Never destroyed: threads and static destructors may log during exit.
    static logger_manager* manager = new logger_manager();
    return *manager;
}

void logger_manager::add_sink(std::shared_ptr<log_sink> sink)
{
    // Refused here because vlog calls through each pointer without a check.
    if (!sink)
        return;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_sinks.push_back(std::move(sink));
}

void logger_manager::remove_sink(const std::shared_ptr<log_sink>& sink)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // A sink added twice is removed twice; an unknown one changes nothing.
    m_sinks.erase(std::remove(m_sinks.begin(), m_sinks.end(), sink), m_sinks.end());
}

void logger_manager::clear_sinks()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_sinks.clear();
}

void logger_manager::log(const char* subsystem, int level, const char* file, const char* function, int line,
                         const char* build_time, const char* format, ...) noexcept
{
    va_list args;
    va_start(args, format);
    vlog(subsystem, level, file, function, line, build_time, format, args);
    va_end(args);
}

void logger_manager::vlog(const char* subsystem, int level, const char* file, const char* function, int line,
                          const char* build_time, const char* format, va_list args) noexcept
{
    // A higher number is less severe: at level 3, an entry of level 4 stops here.
    if (this->level() < level)
        return;
    // Drops taken from the counter but not yet reported, declared outside the try so that the
    // handler can put them back.
    std::size_t owed = 0;
    try {
        log_entry entry;
        entry.subsystem = subsystem ? subsystem : "";
        entry.level = level;
        entry.file = file ? file : "";
        entry.function = function ? function : "";
        entry.line = line;
        entry.build_time = build_time ? build_time : "";
        entry.message = escape_controls(format, vformat_string(format, args));

        std::lock_guard<std::mutex> lock(m_mutex);
        // Read and zeroed in one step, so that a drop counted by another thread meanwhile is not
        // lost.
        owed = m_dropped.exchange(0, std::memory_order_relaxed);
        if (owed > 0) {
            log_entry note = entry;
            note.level = log_error;
            note.message = std::to_string(owed) + " log entr" + (owed == 1 ? "y was" : "ies were") +
                           " dropped: there was no memory to make or write them\n";
            for (const auto& sink : m_sinks)
                sink->write(note);
            // With 3 owed, a throw before this point puts back 4, the current entry included; a
            // throw after it adds 1.
            owed = 0;
        }
        for (const auto& sink : m_sinks)
            sink->write(entry);
    } catch (...) {
        // Most likely std::bad_alloc: the entry is lost, not the thread.
        m_dropped.fetch_add(owed + 1, std::memory_order_relaxed);
    }
}

void capture_sink::write(const log_entry& entry)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_entries.push_back(entry);
}

std::vector<log_entry> capture_sink::entries() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // The copy is made under the lock, so the caller can read it while other threads log.
    return m_entries;
}

bool capture_sink::contains(const std::string& text) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return std::any_of(m_entries.begin(), m_entries.end(),
                       [&](const log_entry& e) { return e.message.find(text) != std::string::npos; });
}

void capture_sink::clear()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_entries.clear();
}

void stderr_sink::write(const log_entry& entry)
{
    static const char* const names[] = {"?", "error", "warning", "info", "debug", "dev"};
    // A level outside 1 to 5 shows as "?" and never indexes past the table.
    const char* name = entry.level >= 1 && entry.level <= 5 ? names[entry.level] : names[0];
    std::string text = entry.message;
    if (text.empty() || text.back() != '\n')
        text.push_back('\n');
    // One call for the whole line, since stdio locks the stream per call: other threads' output
    // cannot land inside it.
    std::fprintf(stderr, "[%s] %s: %s", entry.subsystem.c_str(), name, text.c_str());
}

}  // namespace vyro::kit
