#pragma once
// The websocket library's logger, bridged to the process logger manager.
//
// websocketpp names the classes of its access and error loggers in its
// endpoint configuration; `websocketpp::log::klogger` is the one our
// websocket client and the local API server give it. Every entry the library
// writes on an enabled channel goes to the logger manager under the
// subsystem "global" as "[<channel name>] <text>\n", at a level taken from
// the channel: for an error logger 0x1 devel 5, 0x2 library 4, 0x4 info 3,
// 0x8 warning 2, 0x10 error 1, 0x20 fatal 1, anything else (also several
// bits at once) 3; every access-logger entry is level 3. The manager's own
// level decides whether the entry is kept.
//
// Channels: none is enabled at construction (the library's endpoint enables
// its defaults afterwards). set_channels adds channels; set_channels(0)
// disables all of them; clear_channels removes some. The constructor's
// static level is not used: every channel may be enabled.
//
// static_test answers for the channels enabled now. The library asks it
// before it builds a costly entry (hex dumps of every buffer it reads, on
// its development channel) and asks dynamic_test only when it writes: a
// static test true for every channel made it build those entries for each
// read only for write to drop them.
//
// Entries a peer can cause at will (one "handle_read_frame error: ... End of
// File" per client that drops its socket) are bounded per cause: the channel
// and the text up to its first ':' make the cause, each written at most
// twice a second; the next entry of a cause written after some were left out
// is followed by "[<channel name>] (N more like it were left out)". Entries
// below the manager's level cost nothing of their budget.
//
// Threads: the library logs from any thread that runs its handlers or calls
// into it. Channel changes and writes are serialised by the logger's lock,
// which write holds across the call into the manager; dynamic_test and
// static_test read without it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include <websocketpp/logger/levels.hpp>

#include "vyro/kit/logger.hpp"
#include "vyro/kit/spin_rw_lock.hpp"
#include "vyro/util/log_budget.hpp"

namespace websocketpp {
namespace log {

// Levels of the process logger for the library's error channels.
inline int zovev_level_error(level channel)
{
    switch (channel) {
    case elevel::devel:
        return ::vyro::kit::log_development;
    case elevel::library:
        return ::vyro::kit::log_debug;
    case elevel::info:
        return ::vyro::kit::log_info;
    case elevel::warn:
        return ::vyro::kit::log_warning;
    case elevel::rerror:
        return ::vyro::kit::log_error;
    case elevel::fatal:
        return ::vyro::kit::log_error;
    default:
        return ::vyro::kit::log_info;
    }
}

inline int zovev_level_access(level) { return ::vyro::kit::log_info; }

template <typename concurrency, typename names>
class klogger {
public:
    explicit klogger(channel_type_hint::value hint = channel_type_hint::access) : m_channel_type_hint(hint) {}
    klogger(level /*static_channels*/, channel_type_hint::value hint) : m_channel_type_hint(hint) {}

    // The library's endpoint moves its loggers while it is being built.
    klogger(klogger&& other) noexcept
        : m_channel_type_hint(other.m_channel_type_hint), m_dynamic_channels(other.m_dynamic_channels.load())
    {
    }
    klogger& operator=(klogger&& other) noexcept
    {
        m_channel_type_hint = other.m_channel_type_hint;
        m_dynamic_channels.store(other.m_dynamic_channels.load());
        return *this;
    }
    klogger(const klogger&) = delete;
    klogger& operator=(const klogger&) = delete;

    void set_channels(level channels)
    {
        if (channels == 0) {
            clear_channels(0xffffffff);
            return;
        }
        guard_t guard(m_lock, false);
        m_dynamic_channels.store(m_dynamic_channels.load() | (channels & m_static_channels));
    }

    void clear_channels(level channels)
    {
        guard_t guard(m_lock, false);
        m_dynamic_channels.store(m_dynamic_channels.load() & ~channels);
    }

    bool dynamic_test(level channel) const { return (m_dynamic_channels.load() & channel) != 0; }
    bool static_test(level channel) const { return (m_static_channels & m_dynamic_channels.load() & channel) != 0; }

    void write(level channel, const std::string& text) { write(channel, text.c_str()); }

    void write(level channel, const char* text)
    {
        guard_t guard(m_lock, false);
        if (!dynamic_test(channel))
            return;
        auto& manager = ::vyro::kit::logger_manager::instance();
        const int level = zovev_level(channel);
        if (manager.level() < level)
            return;
        const char* const shown = text ? text : "";
        std::size_t left_out = 0;
        if (!m_budgets->of(channel, shown).allow(left_out))
            return;
        manager.log("global", level, __FILE__, "write", __LINE__, __DATE__ " " __TIME__, "[%s] %s\n",
                    names::channel_name(channel), shown);
        if (left_out != 0)
            manager.log("global", level, __FILE__, "write", __LINE__, __DATE__ " " __TIME__,
                        "[%s] (%zu more like it were left out)\n", names::channel_name(channel), left_out);
    }

    int zovev_level(level channel) const
    {
        return m_channel_type_hint == channel_type_hint::access ? zovev_level_access(channel)
                                                                : zovev_level_error(channel);
    }

private:
    using guard_t = ::vyro::kit::rw_lock_guard<::vyro::kit::spin_rw_lock>;

    // Used under m_lock.
    class cause_budgets {
    public:
        ::vyro::util::log_budget& of(level channel, const char* text)
        {
            std::string cause = std::to_string(channel) + ' ';
            for (const char* c = text; *c != '\0' && *c != ':' && cause.size() < longest_cause; ++c)
                cause += *c;
            auto found = m_budgets.find(cause);
            if (found != m_budgets.end())
                return *found->second;
            // A peer that makes up causes shares one budget past these.
            if (m_budgets.size() >= most_causes)
                return m_others;
            return *m_budgets.emplace(cause, make()).first->second;
        }

    private:
        static constexpr std::size_t longest_cause = 80;
        static constexpr std::size_t most_causes = 64;
        static std::unique_ptr<::vyro::util::log_budget> make()
        {
            return std::make_unique<::vyro::util::log_budget>(std::chrono::seconds(1), 2);
        }

        std::map<std::string, std::unique_ptr<::vyro::util::log_budget>> m_budgets;
        ::vyro::util::log_budget m_others{std::chrono::seconds(1), 2};
    };

    std::uint32_t m_channel_type_hint;
    ::vyro::kit::spin_rw_lock m_lock{16};
    const std::uint32_t m_static_channels = 0xffffffff;
    std::atomic<std::uint32_t> m_dynamic_channels{0};
    std::unique_ptr<cause_budgets> m_budgets = std::make_unique<cause_budgets>();
};

}  // namespace log
}  // namespace websocketpp
