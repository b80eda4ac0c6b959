#pragma once
// Every log entry written while a log_capture is alive, at the level given
// (every level by default); the previous level comes back afterwards.
// Captures may nest: each sees what is written during its own life.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "vyro/kit/logger.hpp"
#include "vyro/testing/eventually.hpp"

namespace vyro::testing {

class log_capture {
public:
    // The level in force when the capture starts, left as it is.
    static constexpr int keep_level = -1;

    // `subsystem`, when given, is the only one `has` looks at.
    explicit log_capture(int level = vyro::kit::log_development, std::string subsystem = {})
        : m_sink(std::make_shared<vyro::kit::capture_sink>()), m_subsystem(std::move(subsystem)),
          m_previous(vyro::kit::logger_manager::instance().level())
    {
        if (level != keep_level)
            vyro::kit::logger_manager::instance().set_level(level);
        vyro::kit::logger_manager::instance().add_sink(m_sink);
    }
    ~log_capture()
    {
        vyro::kit::logger_manager::instance().remove_sink(m_sink);
        vyro::kit::logger_manager::instance().set_level(m_previous);
    }
    log_capture(const log_capture&) = delete;
    log_capture& operator=(const log_capture&) = delete;

    // Whether a message contains the text.
    bool contains(const std::string& text) const { return m_sink->contains(text); }
    // Messages that contain the text.
    std::vector<std::string> lines_with(const std::string& text) const
    {
        std::vector<std::string> lines;
        for (const auto& entry : m_sink->entries())
            if (entry.message.find(text) != std::string::npos)
                lines.push_back(entry.message);
        return lines;
    }
    std::size_t count(const std::string& text) const { return lines_with(text).size(); }
    // Whether an entry has exactly this level and message.
    bool has(int level, const std::string& message) const
    {
        for (const auto& e : m_sink->entries())
            if (e.level == level && e.message == message && (m_subsystem.empty() || e.subsystem == m_subsystem))
                return true;
        return false;
    }
    // Waits until a message contains the text.
    bool wait_for(const std::string& text, std::chrono::milliseconds timeout = default_deadline) const
    {
        return eventually([&] { return contains(text); }, timeout);
    }
    std::size_t size() const { return m_sink->entries().size(); }
    std::vector<vyro::kit::log_entry> entries() const { return m_sink->entries(); }
    void clear() { m_sink->clear(); }
    const std::shared_ptr<vyro::kit::capture_sink>& sink() const { return m_sink; }

private:
    std::shared_ptr<vyro::kit::capture_sink> m_sink;
    std::string m_subsystem;
    int m_previous;
};

}  // namespace vyro::testing
