#pragma once
// The faults the update service plays and which request gets which: the
// fault keys of a request's own query come first (counted per request target
// when they set `times`), then the first rule registered for the request's
// path, or for "*", that has uses left. Connection threads take faults while
// the service's owner adds and clears rules: every call may come from any
// thread.

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "vyro/tools/update_service.hpp"

namespace vyro::tools::detail {

// Applies one "key=value" of a fault to `f`; false on an unknown key, a bad
// number or a location that may not go into a header.
bool apply_fault_key(const std::string& key, const std::string& value, fault& f);

class fault_table {
public:
    void add(const std::string& path, const fault& f);
    // Forgets the rules and the counts of query faults.
    void clear();
    // The fault for a request of decoded `path`, raw `target` and decoded
    // `query`; a default fault (none) when nothing applies.
    fault take(const std::string& path, const std::string& target, const std::map<std::string, std::string>& query);

private:
    struct rule {
        std::string path;
        fault value;
    };

    std::mutex m_mutex;
    std::vector<rule> m_rules;
    std::map<std::string, int> m_query_uses;  // target -> requests failed so far
};

}  // namespace vyro::tools::detail
