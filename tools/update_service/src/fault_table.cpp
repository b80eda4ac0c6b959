#include "fault_table.hpp"

#include "request_text.hpp"

namespace vyro::tools {

namespace detail {

bool apply_fault_key(const std::string& key, const std::string& value, fault& f)
{
    std::int64_t n = 0;
    if (key == "ignore_range") {
        f.ignore_range = value.empty() || value == "1" || value == "true";
        return true;
    }
    if (key == "location") {
        if (!header_safe(value))
            return false;
        f.location = value;
        return true;
    }
    if (!parse_int(value, n))
        return false;
    if (key == "status" && n >= 100 && n <= 999) {
        f.status = static_cast<int>(n);
    } else if (key == "cut_after" || key == "cut") {
        f.cut_after = n;
    } else if (key == "throttle" && n >= 0) {
        f.throttle = static_cast<std::uint64_t>(n);
    } else if (key == "stall_ms" || key == "stall") {
        if (n < 0 || n > 3600 * 1000)
            return false;
        f.stall_ms = static_cast<std::uint32_t>(n);
    } else if (key == "stall_after" && n >= 0) {
        f.stall_after = n;
    } else if (key == "times" || key == "fail_first") {
        f.times = static_cast<int>(n);
    } else {
        return false;
    }
    return true;
}

void fault_table::add(const std::string& path, const fault& f)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_rules.push_back({path, f});
}

void fault_table::clear()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_rules.clear();
    m_query_uses.clear();
}

fault fault_table::take(const std::string& path, const std::string& target,
                        const std::map<std::string, std::string>& query)
{
    fault f;
    bool from_query = false;
    bool any_key = false;
    for (const auto& [key, value] : query) {
        if (apply_fault_key(key, value, f))
            any_key = true;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    if (any_key) {
        from_query = true;
        if (f.times >= 0) {
            int& used = m_query_uses[target];
            if (used >= f.times)
                return fault{};
            ++used;
        }
    }
    if (from_query)
        return f;
    for (auto& rule : m_rules) {
        if ((rule.path == path || rule.path == "*") && rule.value.times != 0) {
            if (rule.value.times > 0)
                --rule.value.times;
            return rule.value;
        }
    }
    return fault{};
}

}  // namespace detail

bool parse_fault(const std::string& text, fault& out)
{
    out = fault{};
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find_first_of(",&", start);
        if (end == std::string::npos)
            end = text.size();
        const std::string pair = text.substr(start, end - start);
        if (!pair.empty()) {
            const auto eq = pair.find('=');
            const std::string key = pair.substr(0, eq);
            const std::string value = eq == std::string::npos ? "" : pair.substr(eq + 1);
            if (!detail::apply_fault_key(key, value, out))
                return false;
        }
        start = end + 1;
    }
    return true;
}

}  // namespace vyro::tools
