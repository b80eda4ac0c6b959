#pragma once
// The process-wide logger manager.
//
// One manager per process. An entry is formatted and handed to the sinks only
// when the manager's current level is at least the entry's level; with no sink
// registered (the installer's case) a formatted entry is dropped. Sinks are
// called on the logging thread, one entry at a time (the manager serialises
// them), and must not log themselves.
//
// A message reaches the sinks shown by the kit's rule of what is safe to
// show (names.hpp: append_shown): controls, foreign bytes and characters
// that turn text around become escapes. Tabs stay, and so do the format's
// own newlines while the arguments bring none; newlines from the arguments
// make the whole entry one line.

#include <atomic>
#include <cstdarg>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vyro::kit {

enum log_level : int {
    log_error = 1,
    log_warning = 2,
    log_info = 3,
    log_debug = 4,
    log_development = 5,
};

struct log_entry {
    std::string subsystem;
    int level = 0;
    std::string file;
    std::string function;
    int line = 0;
    std::string build_time;
    std::string message;
};

class log_sink {
public:
    virtual ~log_sink() = default;
    virtual void write(const log_entry& entry) = 0;
};

class logger_manager {
public:
    static constexpr int default_level = log_info;

    static logger_manager& instance();

    int level() const { return m_level.load(std::memory_order_relaxed); }
    void set_level(int level) { m_level.store(level, std::memory_order_relaxed); }

    void add_sink(std::shared_ptr<log_sink> sink);
    void remove_sink(const std::shared_ptr<log_sink>& sink);
    void clear_sinks();

    // Never fails and never throws: a format error yields the format text
    // itself, and an entry that cannot be made or written (memory ran out, a
    // sink threw) is dropped and counted. Callers log from catch blocks and
    // noexcept functions, where a throw would end the process. The next entry
    // that goes through is preceded by one saying how many were dropped.
    void log(const char* subsystem, int level, const char* file, const char* function, int line, const char* build_time,
             const char* format, ...) noexcept __attribute__((format(printf, 8, 9)));
    void vlog(const char* subsystem, int level, const char* file, const char* function, int line,
              const char* build_time, const char* format, va_list args) noexcept;

    // Entries dropped since the last one that went through.
    std::size_t dropped() const { return m_dropped.load(std::memory_order_relaxed); }

private:
    logger_manager() = default;

    std::atomic<int> m_level{default_level};
    std::atomic<std::size_t> m_dropped{0};
    std::mutex m_mutex;
    std::vector<std::shared_ptr<log_sink>> m_sinks;
};

// Keeps every entry in memory; for tests.
class capture_sink : public log_sink {
public:
    void write(const log_entry& entry) override;
    std::vector<log_entry> entries() const;
    // Whether any entry's message contains the text.
    bool contains(const std::string& text) const;
    void clear();

private:
    mutable std::mutex m_mutex;
    std::vector<log_entry> m_entries;
};

// Writes "subsystem level message" lines to standard error; for tools.
class stderr_sink : public log_sink {
public:
    void write(const log_entry& entry) override;
};

}  // namespace vyro::kit

#define VYRO_LOG(subsystem_, level_, ...)                                                                              \
    do {                                                                                                               \
        auto& vyro_log_manager_ = ::vyro::kit::logger_manager::instance();                                             \
        if (vyro_log_manager_.level() >= (level_))                                                                     \
            vyro_log_manager_.log((subsystem_), (level_), __FILE__, __func__, __LINE__, __DATE__ " " __TIME__,         \
                                  __VA_ARGS__);                                                                        \
    } while (0)

#define VYRO_LOG_ERROR(subsystem, ...) VYRO_LOG(subsystem, ::vyro::kit::log_error, __VA_ARGS__)
#define VYRO_LOG_WARNING(subsystem, ...) VYRO_LOG(subsystem, ::vyro::kit::log_warning, __VA_ARGS__)
#define VYRO_LOG_INFO(subsystem, ...) VYRO_LOG(subsystem, ::vyro::kit::log_info, __VA_ARGS__)
#define VYRO_LOG_DEBUG(subsystem, ...) VYRO_LOG(subsystem, ::vyro::kit::log_debug, __VA_ARGS__)
#define VYRO_LOG_DEV(subsystem, ...) VYRO_LOG(subsystem, ::vyro::kit::log_development, __VA_ARGS__)
