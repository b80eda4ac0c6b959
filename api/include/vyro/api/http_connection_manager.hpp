#pragma once
// The content server's set of open connections.
//
// start() adds a connection and starts it, stop() removes one and stops it,
// stop_all() stops and removes every one. Each holds the manager's mutex for
// its whole run, including the calls into the connection; the connections'
// own work runs on the server thread, and so do these calls. The callback
// given to set_on_removed runs after a connection was removed, without the
// mutex (the server resumes accepting there).

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <set>

#include "vyro/util/non_copyable.hpp"

namespace vyro::api {

class http_connection;

class http_connection_manager : public vyro::util::non_copyable {
public:
    using connection_ptr = std::shared_ptr<http_connection>;

    void start(connection_ptr connection);
    void stop(connection_ptr connection);
    void stop_all();
    // How many connections are open.
    std::size_t size() const;
    void set_on_removed(std::function<void()> callback);

private:
    mutable std::mutex m_mutex;
    std::set<connection_ptr> m_connections;
    std::function<void()> m_on_removed;
};

}  // namespace vyro::api
