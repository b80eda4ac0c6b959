/*
 * Counts the bytes, pending requests and connections of users and refuses what would pass a user's
 * share or the total. A user_account points at a ledger, shared by the uids counted as one, and at
 * a pool shared by all accounts; bytes are charged to the ledger first, then to the pool, and
 * taken back if the pool refuses. byte_charge owns charged bytes until it gives them back, and its
 * kind tells whether they count as coming back soon. Returned bytes wake the waiting side through
 * room_waker.
 */
#include "user_shares.hpp"

#include <algorithm>

#include "account_map.hpp"
#include "peer_owner.hpp"

namespace vyro::api::detail {

namespace {

// Adds `amount` to `counter` unless that passes `limit`.
bool add_within(std::atomic<std::size_t>& counter, std::size_t amount, std::size_t limit)
{
    std::size_t now = counter.load();
    do {
        // Comparing with limit - amount keeps the sum from wrapping: at 70 of 100, 30 more fits
        // and 31 does not, as 70 > 69. A failed exchange reloads now, and the test runs again.
        if (amount > limit || now > limit - amount)
            return false;
    } while (!counter.compare_exchange_weak(now, now + amount));
    return true;
}

}  // namespace

// Users without a reservation share the rest: 70 of a total of 100 with 30 reserved. The min turns
// a reservation above the total into 0 for them instead of a wrapped number.
std::size_t user_account::pool_limit() const
{
    if (m_reserved_user)
        return m_limits.total_bytes;
    return m_limits.total_bytes - std::min(m_limits.reserved_bytes, m_limits.total_bytes);
}

bool user_account::charge_pool(std::size_t bytes)
{
    if (!add_within(m_pool->bytes, bytes, m_limits.total_bytes))
        return false;
    if (!m_reserved_user && !add_within(m_pool->others_bytes, bytes, pool_limit())) {
        m_pool->bytes -= bytes;
        return false;
    }
    return true;
}

bool user_account::charge(std::size_t bytes)
{
    if (!add_within(m_ledger->bytes, bytes, m_limits.bytes_per_user))
        return false;
    if (!charge_pool(bytes)) {
        m_ledger->bytes -= bytes;
        return false;
    }
    return true;
}

namespace {

// The owe rule's share side: `held` (room granted to messages still
// arriving, `reserved`, not counted) is at most the share.
bool owes_within(std::size_t held, std::size_t reserved, std::size_t share)
{
    // With 120 held, 40 of it reserved and a share of 100, 80 counts and the answer is yes. The
    // counters are read at different moments, so the min covers a reserved count that is the
    // larger.
    return held - std::min(held, reserved) <= share;
}

}  // namespace

bool user_account::may_owe(std::size_t counted_out) const
{
    const std::size_t now = m_ledger->bytes.load();
    return owes_within(now - std::min(now, counted_out), m_ledger->reserved.load(), m_limits.bytes_per_user);
}

// May carry the user past its share: with a share of 100 and 90 held, a charge of 50 ends at 140
// and the next is refused. any_past skips the share test, but the pool's limits hold either way.
bool user_account::charge_owed(std::size_t bytes, bool any_past, std::size_t counted_out)
{
    // Never past the total, and never a count that wraps on its way.
    if (bytes > m_limits.total_bytes)
        return false;
    // One charge at most starts below the share and ends past it: each
    // sees what the ones before it added.
    std::size_t now = m_ledger->bytes.load();
    do {
        if (!any_past &&
            !owes_within(now - std::min(now, counted_out), m_ledger->reserved.load(), m_limits.bytes_per_user))
            return false;
    } while (!m_ledger->bytes.compare_exchange_weak(now, now + bytes));
    if (!charge_pool(bytes)) {
        m_ledger->bytes -= bytes;
        return false;
    }
    return true;
}

// The counters go down before the waker is told, so the woken side finds the room.
void user_account::release(std::size_t bytes, bool returns)
{
    m_ledger->bytes -= bytes;
    if (!m_reserved_user)
        m_pool->others_bytes -= bytes;
    m_pool->bytes -= bytes;
    if (returns)
        m_pool->waker.room_returned();
}

// The tightest limit that applies. Owed bytes can exceed the share, hence 0 instead of a wrapped
// difference. Nothing is set aside, so a later charge of this size can still be refused.
std::size_t user_account::available() const
{
    const auto room = [](std::size_t held, std::size_t limit) { return held < limit ? limit - held : 0; };
    std::size_t left = std::min(room(m_ledger->bytes.load(), m_limits.bytes_per_user),
                                room(m_pool->bytes.load(), m_limits.total_bytes));
    if (!m_reserved_user)
        left = std::min(left, room(m_pool->others_bytes.load(), pool_limit()));
    return left;
}

// True if room is due back: a request is pending, or some bytes are of no staying kind. Of 100
// held, 60 lasting, 20 waiting and 10 reserved leave 10 to return.
bool user_account::refills() const
{
    // The kinds first: bytes charged meanwhile then count as coming back,
    // and a caller that acts on the answer looks again.
    const std::size_t staying = m_ledger->lasting.load() + m_ledger->waiting.load() + m_ledger->reserved.load();
    return m_ledger->pending.load() != 0 || m_ledger->bytes.load() > staying;
}

bool user_account::total_refills(std::size_t also_staying) const
{
    // The staying part first: bytes charged meanwhile then count as coming
    // back.
    const std::size_t staying = m_pool->staying.load() + also_staying;
    return m_pool->bytes.load() > staying;
}

// Marks bytes as staying without charging them; a pause must be followed by a resume with the same
// count.
void user_account::stall(std::size_t bytes, bool paused)
{
    if (paused)
        m_pool->staying += bytes;
    else
        m_pool->staying -= bytes;
}

void room_waker::arm(post_t post)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_post = std::move(post);
    m_posted.store(false);
}

// _wake posts with this mutex held, so once disarm returns no post is running and none follows
// until the next arm. A post must therefore not call arm or disarm itself.
void room_waker::disarm()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_post = nullptr;
}

namespace {
// A depth, so that scopes can nest; it silences the returns made on this thread alone.
thread_local int t_quiet = 0;
}  // namespace

room_waker::quiet_scope::quiet_scope() { ++t_quiet; }
room_waker::quiet_scope::~quiet_scope() { --t_quiet; }

void room_waker::_returned()
{
    if (t_quiet != 0)
        return;
    ++m_returns;
    _wake();
}

void room_waker::_wake()
{
    // One wake until the waiting side takes it: it looks at every waiter.
    if (m_posted.exchange(true))
        return;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_post)
        return;
    ++m_wakes;
    m_post();
}

bool user_account::take_pending() { return add_within(m_ledger->pending, 1, m_limits.pending_per_user); }

// The source is left without account or bytes, so they are given back once, by the new owner.
byte_charge::byte_charge(byte_charge&& other) noexcept
    : m_account(std::move(other.m_account)), m_bytes(other.m_bytes), m_held(other.m_held), m_kind(other.m_kind),
      m_kept(std::move(other.m_kept))
{
    other.m_bytes = 0;
    other.m_held = true;
    other.m_kind = kind::passing;
}

byte_charge& byte_charge::operator=(byte_charge&& other) noexcept
{
    if (this != &other) {
        reset();
        m_account = std::move(other.m_account);
        m_bytes = other.m_bytes;
        m_held = other.m_held;
        m_kind = other.m_kind;
        m_kept = std::move(other.m_kept);
        other.m_bytes = 0;
        other.m_held = true;
        other.m_kind = kind::passing;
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
    if (!account->charge_owed(bytes, false))
        return byte_charge(nullptr, 0, false);
    return byte_charge(account, bytes, true);
}

byte_charge byte_charge::hold(const std::shared_ptr<user_account>& account, std::size_t bytes)
{
    if (!account)
        return byte_charge();
    if (!account->charge_owed(bytes, true))
        return byte_charge(nullptr, 0, false);
    return byte_charge(account, bytes, true);
}

// A refused charge has no account, so _as leaves it unchanged and the refusal reaches the caller.
byte_charge byte_charge::reserve(const std::shared_ptr<user_account>& account, std::size_t bytes, bool past_share)
{
    return std::move((past_share ? hold(account, bytes) : take(account, bytes))._as(kind::growing));
}

byte_charge byte_charge::take_lasting(const std::shared_ptr<user_account>& account, std::size_t bytes)
{
    return std::move(take(account, bytes)._as(kind::lasting));
}

byte_charge byte_charge::hold_waiting(const std::shared_ptr<user_account>& account, std::size_t bytes)
{
    return std::move(hold(account, bytes)._as(kind::waiting));
}

std::atomic<std::size_t>* byte_charge::_counter() const
{
    switch (m_kind) {
    case kind::growing:
        return &m_account->m_ledger->reserved;
    case kind::lasting:
        return &m_account->m_ledger->lasting;
    case kind::waiting:
        return &m_account->m_ledger->waiting;
    case kind::passing:
        break;
    }
    return nullptr;
}

// Adds to the new kind's counters but takes nothing off the old kind's, so the charge must be
// passing when this is called.
byte_charge& byte_charge::_as(kind as)
{
    if (m_account) {
        m_kind = as;
        if (auto* counter = _counter())
            *counter += m_bytes;
        if (m_kind == kind::lasting || m_kind == kind::waiting)
            m_account->m_pool->staying += m_bytes;
    }
    return *this;
}

void byte_charge::_give_back(std::size_t bytes)
{
    if (auto* counter = _counter())
        *counter -= bytes;
    if (m_kind == kind::lasting || m_kind == kind::waiting)
        m_account->m_pool->staying -= bytes;
    m_account->release(bytes, m_kind != kind::waiting);
    if (m_kind != kind::waiting && m_kind != kind::growing)
        ++m_account->m_ledger->returns;
}

void byte_charge::count_waiting(bool waiting)
{
    const kind to = waiting ? kind::waiting : kind::passing;
    if (!m_account || m_kind == to)
        return;
    if (auto* counter = _counter())
        *counter -= m_bytes;
    if (m_kind == kind::lasting || m_kind == kind::waiting)
        m_account->m_pool->staying -= m_bytes;
    m_kind = kind::passing;
    _as(to);
}

// Resizes a passing charge under the owe rule, leaving its own bytes out of the test. With a share
// of 100 and 150 held, 80 of them here, 70 counts, so it may grow to 120 and the ledger to 190. A
// refusal changes nothing.
bool byte_charge::to_owed(std::size_t bytes)
{
    if (!m_account || m_kind != kind::passing)
        return false;
    if (bytes > m_bytes) {
        if (!m_account->charge_owed(bytes - m_bytes, false, m_bytes))
            return false;
        m_bytes = bytes;
        return true;
    }
    if (!m_account->may_owe(m_bytes))
        return false;
    shrink_to(bytes);
    return true;
}

void byte_charge::shrink_to(std::size_t keep)
{
    if (m_account && keep < m_bytes) {
        _give_back(m_bytes - keep);
        m_bytes = keep;
    }
}

// Ends a reservation at its real size: 1000 reserved and 600 kept gives back 400, and the 600 stay
// charged but now count against the share in the owe rule.
void byte_charge::settle(std::size_t keep)
{
    shrink_to(keep);
    if (m_account && m_kind == kind::growing) {
        m_account->m_ledger->reserved -= m_bytes;
        m_kind = kind::passing;
    }
}

// No counter moves, since both charges have the same account and kind. The source loses its
// account, so it cannot give the bytes back a second time.
void byte_charge::merge(byte_charge&& other)
{
    if (!other.m_account)
        return;
    if (!m_account) {
        m_account = other.m_account;
        m_kind = other.m_kind;
    }
    // Accounts or kinds differ only by a caller's mistake; the bytes then
    // stay with the charge that holds them.
    if (m_account != other.m_account || m_kind != other.m_kind)
        return;
    m_bytes += other.m_bytes;
    other.m_bytes = 0;
    other.m_account.reset();
    if (!m_kept)
        m_kept = std::move(other.m_kept);
}

void byte_charge::reset()
{
    if (m_account && m_bytes != 0)
        _give_back(m_bytes);
    m_account.reset();
    m_bytes = 0;
    m_held = true;
    m_kind = kind::passing;
    m_kept.reset();
}

namespace {
thread_local prepaid_scope* t_prepaid = nullptr;
}  // namespace

prepaid_scope::prepaid_scope(byte_charge charge) : m_previous(t_prepaid), m_charge(std::move(charge))
{
    t_prepaid = this;
}

prepaid_scope::~prepaid_scope() { t_prepaid = m_previous; }

// Hands out the innermost scope's charge once: moving it out clears its account, so a second call
// finds no match and gets an empty charge.
byte_charge prepaid_scope::take(const std::shared_ptr<user_account>& account)
{
    if (!t_prepaid || !account || t_prepaid->m_charge.account() != account)
        return byte_charge();
    return std::move(t_prepaid->m_charge);
}

// Counts nothing itself: admit has already added what the destructor takes off.
connection_slot::connection_slot(std::shared_ptr<user_account> account, std::shared_ptr<share_pool> pool)
    : m_account(std::move(account)), m_pool(std::move(pool))
{
}

connection_slot::~connection_slot()
{
    --m_account->m_ledger->connections;
    if (!m_account->reserved())
        --m_pool->others_connections;
}

user_shares::user_shares(const share_limits& limits, std::shared_ptr<account_map> accounts)
    : m_limits(limits), m_map(std::move(accounts)), m_pool(std::make_shared<share_pool>())
{
}

bool user_shares::_reserved(std::uint32_t uid) const
{
    const auto& reserved = m_limits.reserved_uids;
    return std::find(reserved.begin(), reserved.end(), uid) != reserved.end();
}

std::uint32_t user_shares::counted_as(std::uint32_t uid) const
{
    if (!m_map || uid == unknown_owner || _reserved(uid))
        return uid;
    const std::uint32_t account = m_map->account_of(uid);
    // A map that knew other reserved users than these could name one:
    // never let another uid into a reserved user's room.
    return _reserved(account) ? uid : account;
}

// A uid whose mapping changed gets a new account, while charges on the old one still go back to
// the old ledger. Ledgers are held weakly here, so one lasts as long as an account uses it.
std::shared_ptr<user_account> user_shares::account(std::uint32_t uid)
{
    const std::uint32_t counted = counted_as(uid);
    std::lock_guard<std::mutex> lock(m_mutex);
    auto& account = m_accounts[uid];
    if (!account || account->counted_as() != counted) {
        auto& known = m_ledgers[counted];
        auto ledger = known.lock();
        if (!ledger) {
            ledger = std::make_shared<account_ledger>();
            known = ledger;
        }
        account = std::make_shared<user_account>(uid, counted, std::move(ledger), m_pool, m_limits, _reserved(uid));
    }
    return account;
}

// Null when a limit is reached. With 100 connections in total and 10 reserved, the other users get
// 90 between them. A total of 0 sets no limit, but the connection is still counted, because the
// slot's destructor subtracts it.
std::unique_ptr<connection_slot> user_shares::admit(std::uint32_t uid)
{
    auto held = account(uid);
    if (!add_within(held->m_ledger->connections, 1, m_limits.connections_per_user))
        return nullptr;
    if (!held->reserved() && m_limits.total_connections != 0) {
        const std::size_t theirs =
            m_limits.total_connections - std::min(m_limits.reserved_connections, m_limits.total_connections);
        if (!add_within(m_pool->others_connections, 1, theirs)) {
            --held->m_ledger->connections;
            return nullptr;
        }
    } else if (!held->reserved()) {
        ++m_pool->others_connections;
    }
    return std::make_unique<connection_slot>(std::move(held), m_pool);
}

}  // namespace vyro::api::detail
