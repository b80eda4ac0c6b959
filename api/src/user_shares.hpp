#pragma once
// What each local user's clients make a server hold, counted per user and in
// total, so that one user cannot take what another user's client needs to
// connect and be answered.
//
// A user's account counts its open connections (handshakes included), the
// requests forwarded to its clients that wait for their answers, and bytes:
// every kind of memory a client makes the server keep (unfinished messages,
// routes and subscriptions, answers queued for sending, requests it sent
// into the router that are not yet answered). Bytes are charged against the
// user's share and against the server's total budget at once; a charge that
// would pass either is refused whole. What was charged is given back by
// whoever ends the holding, exactly once.
//
// Threads: every operation is thread-safe (atomics only); accounts are held
// by shared pointers and outlive the registry if need be.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

namespace vyro::api::detail {

struct share_limits {
    std::size_t connections_per_user = 0;
    std::size_t pending_per_user = 0;
    std::size_t bytes_per_user = 0;
    std::size_t total_bytes = 0;
};

class user_shares;
class connection_slot;

class user_account {
public:
    user_account(std::uint32_t uid, std::shared_ptr<std::atomic<std::size_t>> total, const share_limits& limits)
        : m_uid(uid), m_total(std::move(total)), m_limits(limits)
    {
    }

    std::uint32_t uid() const { return m_uid; }
    // Both the user's share and the total allow `bytes` more: charged.
    bool charge(std::size_t bytes);
    void release(std::size_t bytes);
    // What the user could still be charged now (within both bounds).
    std::size_t available() const;
    std::size_t bytes() const { return m_bytes.load(); }

    bool take_pending();
    void release_pending(std::size_t count) { m_pending -= count; }

    std::size_t connections() const { return m_connections.load(); }

private:
    friend class user_shares;
    friend class connection_slot;
    const std::uint32_t m_uid;
    std::shared_ptr<std::atomic<std::size_t>> m_total;
    const share_limits m_limits;
    std::atomic<std::size_t> m_bytes{0};
    std::atomic<std::size_t> m_pending{0};
    std::atomic<std::size_t> m_connections{0};
};

// A connection's place in its user's account: while it lives the user has
// one more connection open.
class connection_slot {
public:
    explicit connection_slot(std::shared_ptr<user_account> account);
    ~connection_slot();
    connection_slot(const connection_slot&) = delete;
    connection_slot& operator=(const connection_slot&) = delete;
    const std::shared_ptr<user_account>& account() const { return m_account; }

private:
    std::shared_ptr<user_account> m_account;
};

class user_shares {
public:
    explicit user_shares(const share_limits& limits);

    // A slot for one more connection of `uid`; null when that user holds
    // its share of connections already.
    std::unique_ptr<connection_slot> admit(std::uint32_t uid);
    // The account of `uid` (made on first use).
    std::shared_ptr<user_account> account(std::uint32_t uid);
    std::size_t total_bytes() const { return m_total->load(); }
    const share_limits& limits() const { return m_limits; }

private:
    const share_limits m_limits;
    std::shared_ptr<std::atomic<std::size_t>> m_total;
    std::mutex m_mutex;
    std::map<std::uint32_t, std::shared_ptr<user_account>> m_accounts;
};

}  // namespace vyro::api::detail
