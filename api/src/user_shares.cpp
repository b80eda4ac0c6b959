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

bool user_account::charge_owed(std::size_t bytes)
{
    if (!add_within(*m_total, bytes, m_limits.total_bytes))
        return false;
    m_bytes += bytes;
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

byte_charge::byte_charge(byte_charge&& other) noexcept
    : m_account(std::move(other.m_account)), m_bytes(other.m_bytes), m_held(other.m_held), m_reserved(other.m_reserved)
{
    other.m_bytes = 0;
    other.m_held = true;
    other.m_reserved = false;
}

byte_charge& byte_charge::operator=(byte_charge&& other) noexcept
{
    if (this != &other) {
        reset();
        m_account = std::move(other.m_account);
        m_bytes = other.m_bytes;
        m_held = other.m_held;
        m_reserved = other.m_reserved;
        other.m_bytes = 0;
        other.m_held = true;
        other.m_reserved = false;
    }
    return *this;
}

byte_charge byte_charge::take(const std::shared_ptr<user_account>& account, std::size_t bytes)
{
    if (!account)
        return byte_charge();
    if (!account->charge(bytes))
        return byte_charge(nullptr, 0, false);
    return byte_charge(account, bytes, true);
}

byte_charge byte_charge::owe(const std::shared_ptr<user_account>& account, std::size_t bytes)
{
    if (!account)
        return byte_charge();
    if (!account->charge_owed(bytes))
        return byte_charge(nullptr, 0, false);
    return byte_charge(account, bytes, true);
}

byte_charge byte_charge::reserve(const std::shared_ptr<user_account>& account, std::size_t bytes)
{
    auto charge = take(account, bytes);
    if (charge.m_account) {
        charge.m_reserved = true;
        account->m_reserved += bytes;
    }
    return charge;
}

void byte_charge::_give_back(std::size_t bytes)
{
    if (m_reserved)
        m_account->m_reserved -= bytes;
    m_account->release(bytes);
}

void byte_charge::shrink_to(std::size_t keep)
{
    if (m_account && keep < m_bytes) {
        _give_back(m_bytes - keep);
        m_bytes = keep;
    }
}

void byte_charge::merge(byte_charge&& other)
{
    if (!other.m_account)
        return;
    if (!m_account) {
        m_account = other.m_account;
        m_reserved = other.m_reserved;
    }
    // Accounts differ only by a caller's mistake; the bytes then stay with
    // the account that was charged.
    if (m_account != other.m_account || m_reserved != other.m_reserved)
        return;
    m_bytes += other.m_bytes;
    other.m_bytes = 0;
    other.m_account.reset();
}

void byte_charge::reset()
{
    if (m_account && m_bytes != 0)
        _give_back(m_bytes);
    m_account.reset();
    m_bytes = 0;
    m_held = true;
    m_reserved = false;
}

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

std::shared_ptr<user_account> user_shares::own_account(std::uint32_t uid, std::size_t bytes)
{
    share_limits limits = m_limits;
    limits.bytes_per_user = bytes;
    return std::make_shared<user_account>(uid, m_total, limits);
}

std::unique_ptr<connection_slot> user_shares::admit(std::uint32_t uid)
{
    auto held = account(uid);
    if (!add_within(held->m_connections, 1, m_limits.connections_per_user))
        return nullptr;
    return std::make_unique<connection_slot>(std::move(held));
}

}  // namespace vyro::api::detail
