#pragma once
// What each local account's clients make a server hold, counted per account
// and in total, so that one account cannot take what another account's
// client needs to connect and be answered.
//
// Who is an account: a client is known by its kernel uid, but an account
// may run processes under its subordinate uids as well (/etc/subuid), as
// many as it was given. So every count here (connections, waiting
// requests, bytes, the one message past the share) is kept per account, and
// a uid counts as the account account_map.hpp says (the owner of the range
// it is in, by the rule in vyro/kit/subordinate_ids.hpp); the codec turns,
// the inline decode clock and a link's turns ask the same
// (user_account::counted_as). Who a client is for anything else stays its
// own uid (user_account::uid): root's room, what it may reach, the peer
// checks. Root and the server's own user always count as themselves, and
// their ranges as one account of their own, never as them.
//
// An account counts its open connections (handshakes included), the
// requests forwarded to its clients that wait for their answers, and bytes:
// every kind of memory a client makes the server keep (unfinished messages,
// routes and subscriptions, answers queued for sending, requests it sent
// into the router that are not yet answered). Bytes are charged against the
// account's share and against the server's total budget at once; a charge
// that would pass either is refused whole. What was charged is given back
// by whoever ends the holding, exactly once, to the account it was charged
// to (a uid that counts as another account after the file changes keeps
// what it holds where it was charged).
//
// Root's room: the reserved users (root and the server's own user) may use
// the whole total and every connection slot; all the other users together
// may use the total less `reserved_bytes` and the slots less
// `reserved_connections`. So no number of other users at their shares can
// take what a reserved user's client needs, whether or not that user has
// been seen yet.
//
// Threads: every operation is thread-safe (atomics only, but for the room
// waker's leaf mutex while a wake is posted, and the registry's leaf mutex
// while an account is found); accounts are held by shared pointers and
// outlive the registry, and the server, if need be.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace vyro::api::detail {

struct share_limits {
    std::size_t connections_per_user = 0;
    std::size_t pending_per_user = 0;
    std::size_t bytes_per_user = 0;
    std::size_t total_bytes = 0;
    // Connections of all users together (0: no bound here).
    std::size_t total_connections = 0;
    // Kept out of what the users not reserved may hold together.
    std::size_t reserved_bytes = 0;
    std::size_t reserved_connections = 0;
    std::vector<std::uint32_t> reserved_uids;
};

// Tells whoever waits for room that some came back: bytes given back (but
// a waiting request's, which only makes way for itself), a request
// answered, a user's one message past its share let go. Releases happen on
// every thread, some under the server's locks: while nobody waits a release
// costs one atomic load; with waiters it posts one wake through `post`
// (armed by the waiting side), coalesced until that side takes it
// (take_wake) and looks again.
//
// A waiter counts itself (add_waiter) before it looks at the room a last
// time: a release that comes before that look is seen by the look, one
// after it sees the waiter and wakes (both sides' steps are sequentially
// consistent).
//
// Threads: any. `post` runs under the waker's mutex, a leaf but for what
// `post` takes (the I/O thread's mailbox, itself a leaf); disarm() waits
// for a post under way, and no post runs after it returns.
class room_waker {
public:
    using post_t = std::function<void()>;
    void arm(post_t post);
    void disarm();
    void add_waiter() { ++m_waiters; }
    void remove_waiter() { --m_waiters; }
    std::size_t waiters() const { return m_waiters.load(); }
    // Room came back.
    void room_returned()
    {
        if (m_waiters.load() != 0)
            _returned();
    }
    // Wakes the waiting side whether or not room came back (it counted
    // itself and wants one look more).
    void wake() { _wake(); }
    // The waiting side, before it looks: room coming back later wakes it
    // again.
    void take_wake() { m_posted.store(false); }
    // Counts room coming back while anyone waits (a waiter that saw no
    // change for a while may give up).
    std::uint64_t returns() const { return m_returns.load(); }
    // Wakes posted so far.
    std::uint64_t wakes() const { return m_wakes.load(); }

    // While it lives, what the calling thread gives back wakes nobody: the
    // waiting side's own look, whose tries charge and give back again (a
    // request taken and let go for want of a slot), would otherwise wake
    // itself without end.
    class quiet_scope {
    public:
        quiet_scope();
        ~quiet_scope();
        quiet_scope(const quiet_scope&) = delete;
        quiet_scope& operator=(const quiet_scope&) = delete;
    };

private:
    void _returned();
    void _wake();
    std::atomic<std::size_t> m_waiters{0};
    std::atomic<bool> m_posted{false};
    std::atomic<std::uint64_t> m_returns{0};
    std::atomic<std::uint64_t> m_wakes{0};
    std::mutex m_mutex;
    post_t m_post;
};

// What all accounts of one server hold together (shared by them).
struct share_pool {
    std::atomic<std::size_t> bytes{0};
    // Of which the users not reserved hold these.
    std::atomic<std::size_t> others_bytes{0};
    std::atomic<std::size_t> others_connections{0};
    // Of `bytes`, those that come back only once more room has come: routes
    // and subscriptions, requests waiting for room, and messages paused
    // half-way while they wait for room (user_account::stall).
    std::atomic<std::size_t> staying{0};
    room_waker waker;
};

class user_shares;
class connection_slot;

// What one account holds: the counts of every uid that counts as it.
struct account_ledger {
    std::atomic<std::size_t> bytes{0};
    // Of `bytes`: room granted to messages still arriving, routes and
    // subscriptions, requests waiting for room.
    std::atomic<std::size_t> reserved{0};
    std::atomic<std::size_t> lasting{0};
    std::atomic<std::size_t> waiting{0};
    std::atomic<std::uint64_t> returns{0};
    std::atomic<std::size_t> pending{0};
    std::atomic<std::size_t> connections{0};
    std::atomic<bool> overdraft{false};
    std::atomic<bool> hand_over{false};
};

// One uid as the server sees it: who it is (uid, reserved) and the account
// whose ledger its clients are counted in.
class user_account {
public:
    // A uid that is an account of its own.
    user_account(std::uint32_t uid, std::shared_ptr<share_pool> pool, const share_limits& limits, bool reserved)
        : user_account(uid, uid, std::make_shared<account_ledger>(), std::move(pool), limits, reserved)
    {
    }
    // A uid counted as account `counted_as`, in that account's `ledger`.
    user_account(std::uint32_t uid, std::uint32_t counted_as, std::shared_ptr<account_ledger> ledger,
                 std::shared_ptr<share_pool> pool, const share_limits& limits, bool reserved)
        : m_uid(uid), m_counted_as(counted_as), m_ledger(std::move(ledger)), m_pool(std::move(pool)), m_limits(limits),
          m_reserved_user(reserved)
    {
    }

    // The client's own uid: who it is.
    std::uint32_t uid() const { return m_uid; }
    // The account it counts as, for everything kept per user for fairness:
    // the shares and slots here, codec turns, inline decode time, a link's
    // turns. Equal for every uid of one account, and never a reserved uid
    // but for that uid itself.
    std::uint32_t counted_as() const { return m_counted_as; }
    // Root's room is kept for this user (see the top of this file).
    bool reserved() const { return m_reserved_user; }
    // What the user could still be charged now (within both bounds).
    std::size_t available() const;
    std::size_t bytes() const { return m_ledger->bytes.load(); }
    // The user holds its whole share in bytes it has made the server keep
    // (what messages still arriving were granted to grow to not counted: a
    // paused connection may hold such a grant): the server reads none of
    // its connections until bytes are given back.
    bool full() const { return m_ledger->bytes.load() - m_ledger->reserved.load() >= m_limits.bytes_per_user; }
    // Something the user holds comes back without its clients sending
    // anything more: answers and frames being written, requests waiting for
    // answers. Routes and subscriptions stay until withdrawn; requests that
    // wait for room wait on the rest; a message still arriving ends only if
    // its connection is read, which may be what waits: a user holding only
    // these has no room coming.
    bool refills() const;
    // Counts each time room came back: bytes other than waiting requests'
    // and growing messages' given back, or a request answered.
    std::uint64_t room_returns() const { return m_ledger->returns.load(); }

    bool take_pending();
    void release_pending(std::size_t count)
    {
        m_ledger->pending -= count;
        ++m_ledger->returns;
        m_pool->waker.room_returned();
    }
    // The user's clients have as many requests waiting for answers as they
    // may: further ones would only be refused.
    bool pending_full() const { return m_ledger->pending.load() >= m_limits.pending_per_user; }

    std::size_t connections() const { return m_ledger->connections.load(); }

    // One message of the user at a time may grow past its share (so that
    // messages paused half-way on all its connections, each waiting for
    // room the others hold, do not wait for one another for ever): true
    // when the caller's message is that one now, until it gives it back.
    bool take_overdraft()
    {
        bool taken = false;
        return m_ledger->overdraft.compare_exchange_strong(taken, true);
    }
    void release_overdraft()
    {
        m_ledger->overdraft.store(false);
        m_pool->waker.room_returned();
    }
    // Likewise one request of the user at a time, forwarded to a link, may
    // be handed to the library past its share (its frame, already made).
    bool take_hand_over()
    {
        bool taken = false;
        return m_ledger->hand_over.compare_exchange_strong(taken, true);
    }
    void release_hand_over() { m_ledger->hand_over.store(false); }

    // Some of what the server holds, for any user, comes back without more
    // room being given first: false when all it holds stays until room
    // comes (see share_pool::staying), `also_staying` of the caller's
    // included, so that waiting for room could never end.
    bool total_refills(std::size_t also_staying = 0) const;
    // `bytes` of a message paused half-way now wait for room (`paused`), or
    // no longer do.
    void stall(std::size_t bytes, bool paused);
    // Whether the user may be owed an answer now, as byte_charge::owe
    // decides: it holds at most its share (room granted to messages still
    // arriving not counted, nor `counted_out` of what it holds: a charge
    // that is to become the answer's). When it may, an owed charge that
    // fails meets the server's total, not the user's share.
    bool may_owe(std::size_t counted_out = 0) const;
    // Whether `bytes` more could ever be charged to this user past its
    // share: within the total (for a user not reserved, what the others may
    // hold together). A transient charge larger than that is refused at
    // once rather than waited for.
    bool could_hold(std::size_t bytes) const { return bytes <= pool_limit(); }
    // Room can come at the server's total for `bytes` more past the share:
    // the total could ever hold them, and something held comes back by
    // itself (`also_staying`: the caller's own that stay until then). The
    // one rule of what waits for the total: a message's frames as they
    // arrive (message_admission.hpp), parked requests charged as they
    // arrived (waiting_room.hpp), codec jobs in their users' lines
    // (codec_service.cpp) and answers owed (server_connections.cpp).
    bool total_room_can_come(std::size_t bytes, std::size_t also_staying = 0) const
    {
        return could_hold(bytes) && total_refills(also_staying);
    }
    // Who waits for room of this server (the accounts' pool's).
    room_waker& waker() const { return m_pool->waker; }

private:
    friend class user_shares;
    friend class connection_slot;
    friend class byte_charge;
    // Both the user's share and the total allow `bytes` more: charged.
    bool charge(std::size_t bytes);
    // The total allows `bytes` more and the user holds less than its share
    // (`any_past`: whatever it holds): charged, past the share if need be.
    // `counted_out`: of what the user holds, not counted for the share.
    bool charge_owed(std::size_t bytes, bool any_past, std::size_t counted_out = 0);
    // The total (for a user not reserved, what the others may hold
    // together) allows `bytes` more: charged there.
    bool charge_pool(std::size_t bytes);
    // `returns`: the bytes are room coming back (a waiting request's only
    // make way for itself).
    void release(std::size_t bytes, bool returns);
    std::size_t pool_limit() const;
    const std::uint32_t m_uid;
    const std::uint32_t m_counted_as;
    const std::shared_ptr<account_ledger> m_ledger;
    std::shared_ptr<share_pool> m_pool;
    const share_limits m_limits;
    const bool m_reserved_user;
};

// Bytes charged to one account while the object holds them; given back
// when it is destroyed or shrunk. Movable, not copyable; an empty charge
// (no account) holds nothing.
class byte_charge {
public:
    byte_charge() = default;
    ~byte_charge() { reset(); }
    byte_charge(byte_charge&& other) noexcept;
    byte_charge& operator=(byte_charge&& other) noexcept;
    byte_charge(const byte_charge&) = delete;
    byte_charge& operator=(const byte_charge&) = delete;

    // `bytes` within the user's share and the total; empty when they do not
    // fit (nothing is then charged). A null account gives an empty charge
    // that counts as held (`held()`): what no user is charged for.
    static byte_charge take(const std::shared_ptr<user_account>& account, std::size_t bytes);
    // An answer the server owes: charged past the user's share by this one
    // charge at most (it passes while the user holds at most its share,
    // room granted to messages still arriving not counted;
    // the user's reading then waits, see user_account::full), never past
    // the total; empty otherwise. So what a user is owed stays within its
    // share plus one message.
    static byte_charge owe(const std::shared_ptr<user_account>& account, std::size_t bytes);
    // Bytes already in memory that the user made the server read (a frame
    // whose request waits for room, a short refusal): charged past the
    // share whatever the user holds, never past the total; empty when the
    // total is spent. The callers bound how much of this a user can have.
    static byte_charge hold(const std::shared_ptr<user_account>& account, std::size_t bytes);
    // Room a message still arriving may grow into, charged as take does
    // (`past_share`: as hold does); not counted as held by
    // user_account::full, nor by owe.
    static byte_charge reserve(const std::shared_ptr<user_account>& account, std::size_t bytes,
                               bool past_share = false);
    // A route or subscription, charged as take does; held until withdrawn,
    // so no room that waits on it (user_account::refills).
    static byte_charge take_lasting(const std::shared_ptr<user_account>& account, std::size_t bytes);
    // A request read that waits for its user's room, charged as hold does;
    // it waits on the rest (user_account::refills).
    static byte_charge hold_waiting(const std::shared_ptr<user_account>& account, std::size_t bytes);

    // Counts what it holds as a request that waits for room (as
    // hold_waiting charges it), or (false) as bytes held as hold holds
    // them. The bytes stay charged.
    void count_waiting(bool waiting);
    // Makes this charge (of bytes held as take or hold holds them) the
    // charge of an answer of `bytes`: allowed as owe allows it had this
    // charge been given back first, but only what passes this charge needs
    // room (so work that held the room an answer needs, and ends by making
    // it, needs none more). Grows or shrinks to `bytes`; false, and nothing
    // changed, when owe would refuse (or without an account).
    bool to_owed(std::size_t bytes);

    // Whether the charge was made (always so without an account).
    bool held() const { return m_held; }
    std::size_t bytes() const { return m_bytes; }
    const std::shared_ptr<user_account>& account() const { return m_account; }
    // Gives back all but `keep` bytes (what is still held).
    void shrink_to(std::size_t keep);
    // A message that has arrived whole: what its room was charged, given
    // back down to `keep` bytes, now held as take or hold holds bytes
    // (counted by user_account::full).
    void settle(std::size_t keep);
    // Takes over what `other` holds of the same account and kind (or of
    // none), and what it keeps if this keeps nothing.
    void merge(byte_charge&& other);
    void reset();
    // Something the charge keeps for as long as it holds its bytes, or
    // until let go: its user's one message past the share
    // (user_account::take_overdraft), while the bytes that message took
    // past the share are held as this charge, wherever they go (a request
    // waiting for its answer, or for room).
    void keep(std::shared_ptr<void> what) { m_kept = std::move(what); }
    void let_go_of_kept() { m_kept.reset(); }

private:
    // What the bytes are to their user's account beyond being held.
    enum class kind { passing, growing, lasting, waiting };
    byte_charge(std::shared_ptr<user_account> account, std::size_t bytes, bool held, kind as = kind::passing)
        : m_account(std::move(account)), m_bytes(bytes), m_held(held), m_kind(as)
    {
    }
    // Counts the charge's bytes as `as` in its account.
    byte_charge& _as(kind as);
    std::atomic<std::size_t>* _counter() const;
    void _give_back(std::size_t bytes);
    std::shared_ptr<user_account> m_account;
    std::size_t m_bytes = 0;
    bool m_held = true;
    kind m_kind = kind::passing;
    std::shared_ptr<void> m_kept;
};

// A charge handed to what the calling thread makes next for the same
// account, while the scope lives: a request's charge pays for its answer,
// made on the thread that completes it, so that its bytes are counted
// without a gap from the request to the answer written. What the scope
// still holds when it ends is given back.
class prepaid_scope {
public:
    explicit prepaid_scope(byte_charge charge);
    ~prepaid_scope();
    prepaid_scope(const prepaid_scope&) = delete;
    prepaid_scope& operator=(const prepaid_scope&) = delete;

    // What the innermost scope on this thread holds for `account` (taken
    // out of it), or an empty charge.
    static byte_charge take(const std::shared_ptr<user_account>& account);

private:
    prepaid_scope* m_previous = nullptr;
    byte_charge m_charge;
};

// A connection's place in its user's account: while it lives the user has
// one more connection open.
class connection_slot {
public:
    connection_slot(std::shared_ptr<user_account> account, std::shared_ptr<share_pool> pool);
    ~connection_slot();
    connection_slot(const connection_slot&) = delete;
    connection_slot& operator=(const connection_slot&) = delete;
    const std::shared_ptr<user_account>& account() const { return m_account; }

private:
    std::shared_ptr<user_account> m_account;
    std::shared_ptr<share_pool> m_pool;
};

class account_map;

class user_shares {
public:
    // `accounts`: which account each uid counts as; null, every uid is an
    // account of its own.
    explicit user_shares(const share_limits& limits, std::shared_ptr<account_map> accounts = nullptr);

    // A slot for one more connection of `uid`; null when its account holds
    // its share of connections already, or, for a user not reserved, the
    // users not reserved hold all the slots that are theirs.
    std::unique_ptr<connection_slot> admit(std::uint32_t uid);
    // `uid` as the server sees it, counted in its account's ledger (made on
    // first use; made again when the uid comes to count as another account).
    std::shared_ptr<user_account> account(std::uint32_t uid);
    // The account `uid` counts as now (user_account::counted_as).
    std::uint32_t counted_as(std::uint32_t uid) const;
    std::size_t total_bytes() const { return m_pool->bytes.load(); }
    // What stays held until room comes (share_pool::staying): messages
    // paused half-way among it.
    std::size_t staying_bytes() const { return m_pool->staying.load(); }
    const share_limits& limits() const { return m_limits; }
    room_waker& waker() { return m_pool->waker; }

private:
    bool _reserved(std::uint32_t uid) const;

    const share_limits m_limits;
    const std::shared_ptr<account_map> m_map;
    std::shared_ptr<share_pool> m_pool;
    std::mutex m_mutex;
    std::map<std::uint32_t, std::shared_ptr<user_account>> m_accounts;
    // By the account they count: kept while any uid's object holds them.
    std::map<std::uint32_t, std::weak_ptr<account_ledger>> m_ledgers;
};

}  // namespace vyro::api::detail
