#include "user_shares.hpp"

#include <algorithm>

namespace vyro::api::detail {

namespace {

// Adds `amount` to `counter` unless that passes `limit`.
bool add_within(std::atomic<std::size_t>& counter, std::size_t amount, std::size_t limit)
{
    std::size_t now = counter.load();
    do {
        if (amount > limit || now > limit - amount)
            return false;
    } while (!counter.compare_exchange_weak(now, now + amount));
    return true;
}

}  // namespace

bool user_account::charge(std::size_t bytes)
{
    if (!add_within(m_bytes, bytes, m_limits.bytes_per_user))
        return false;
    if (!add_within(*m_total, bytes, m_limits.total_bytes)) {
        m_bytes -= bytes;
        return false;
    }
    return true;
}

void user_account::release(std::size_t bytes)
{
    m_bytes -= bytes;
    *m_total -= bytes;
}

std::size_t user_account::available() const
{
    const std::size_t mine = m_bytes.load();
    const std::size_t all = m_total->load();
    const std::size_t user_room = mine < m_limits.bytes_per_user ? m_limits.bytes_per_user - mine : 0;
    const std::size_t total_room = all < m_limits.total_bytes ? m_limits.total_bytes - all : 0;
    return std::min(user_room, total_room);
}

bool user_account::take_pending() { return add_within(m_pending, 1, m_limits.pending_per_user); }

connection_slot::connection_slot(std::shared_ptr<user_account> account) : m_account(std::move(account)) {}

connection_slot::~connection_slot() { --m_account->m_connections; }

user_shares::user_shares(const share_limits& limits)
    : m_limits(limits), m_total(std::make_shared<std::atomic<std::size_t>>(0))
{
}

std::shared_ptr<user_account> user_shares::account(std::uint32_t uid)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto& account = m_accounts[uid];
    if (!account)
        account = std::make_shared<user_account>(uid, m_total, m_limits);
    return account;
}

std::unique_ptr<connection_slot> user_shares::admit(std::uint32_t uid)
{
    auto held = account(uid);
    if (!add_within(held->m_connections, 1, m_limits.connections_per_user))
        return nullptr;
    return std::make_unique<connection_slot>(std::move(held));
}

}  // namespace vyro::api::detail
