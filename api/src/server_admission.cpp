// What a connection's routes and subscriptions are charged to its user,
// and the one line per connection that logs a refusal of that user's share.
#include "server_impl.hpp"

#include "io_thread.hpp"
#include "vyro/kit/logger.hpp"

namespace vyro::api {

bool server::impl::_charge_entry(const state_ptr& state, std::size_t cost, const std::string& path)
{
    VYRO_API_IO_THREAD_ONLY();
    if (path.size() > m_limits.max_path_bytes) {
        _log_share(state, "a path longer than the limit", path.size());
        return false;
    }
    auto charge = detail::byte_charge::take_lasting(state->account, cost);
    if (charge.held()) {
        state->table.merge(std::move(charge));
        return true;
    }
    _log_share(state, "a route or subscription past what its user may hold", cost);
    return false;
}

void server::impl::_settle_table(const state_ptr& state)
{
    VYRO_API_IO_THREAD_ONLY();
    state->table.shrink_to(m_subscriptions->bytes_of(state->handle));
}

void server::impl::_log_share(const state_ptr& state, const char* what, std::size_t bytes)
{
    VYRO_API_IO_THREAD_ONLY();
    if (state->share_logged)
        return;
    state->share_logged = true;
    VYRO_API_LOG_BOUNDED(::vyro::kit::log_warning,
                         "a client of user %u sent %s (%zu bytes): ignored, and logged once\n",
                         state->account ? static_cast<unsigned>(state->account->uid()) : 0u, what, bytes);
}

}  // namespace vyro::api
