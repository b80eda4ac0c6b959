/*
 * Keeps the running connections alive in a set guarded by one mutex. Connections are started and
 * stopped with that mutex held, so neither call may come back into the manager on the same thread.
 */
#include "vyro/api/http_connection_manager.hpp"

#include "vyro/api/http_connection.hpp"
#include "vyro/kit/assert.hpp"

namespace vyro::api {

void http_connection_manager::start(connection_ptr connection)
{
    VYRO_ASSERT(connection);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_connections.insert(connection);
    connection->start();
}

void http_connection_manager::stop(connection_ptr connection)
{
    VYRO_ASSERT(connection);
    // Copied under the lock but run after it, so the callback may itself call size() or
    // set_on_removed().
    std::function<void()> on_removed;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Only the call that really removes the connection reports it; once stop_all() has emptied
        // the set, a late stop() reports nothing.
        if (m_connections.erase(connection) != 0)
            on_removed = m_on_removed;
        connection->stop();
    }
    if (on_removed)
        on_removed();
}

void http_connection_manager::stop_all()
{
    std::set<connection_ptr> connections;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const auto& connection : m_connections)
            connection->stop();
        connections.swap(m_connections);
    }
    // The connections are released outside the mutex: their destructors
    // close sockets only.
}

std::size_t http_connection_manager::size() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_connections.size();
}

void http_connection_manager::set_on_removed(std::function<void()> callback)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_on_removed = std::move(callback);
}

}  // namespace vyro::api
