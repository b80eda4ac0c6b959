#include "vyro/kit/spin_rw_lock.hpp"

#include <algorithm>
#include <thread>
#include <vector>

#include "cpu_relax.hpp"
#include "vyro/kit/assert.hpp"

#if !defined(NDEBUG) || defined(VYRO_KIT_LOCK_CHECKS)
#define VYRO_KIT_CHECK_REENTRY 1
#else
#define VYRO_KIT_CHECK_REENTRY 0
#endif

namespace vyro::kit {

namespace {

// One word holds the whole lock so that a reader's admission and a writer's
// announcement cannot cross: bits 0-30 count readers inside, bit 31 is the
// writer inside, bits 32-63 count writers waiting.
constexpr std::uint64_t reader_mask = 0x7fffffffu;
constexpr std::uint64_t writer_bit = 0x80000000u;
constexpr std::uint64_t waiting_one = std::uint64_t{1} << 32;
constexpr std::uint64_t waiting_mask = ~(reader_mask | writer_bit);

bool blocks_reader(std::uint64_t state) { return (state & (writer_bit | waiting_mask)) != 0; }
bool blocks_writer(std::uint64_t state) { return (state & (writer_bit | reader_mask)) != 0; }

// Growing pauses, then yields; false once the waiter should sleep instead.
class back_off {
public:
    explicit back_off(unsigned max_yields) : m_max_yields(max_yields) {}

    bool pause()
    {
        constexpr unsigned spin_rounds = 7;  // 1 + 2 + ... + 64 pauses
        if (m_round < spin_rounds) {
            for (unsigned i = 0; i < (1u << m_round); ++i)
                detail::cpu_relax();
            ++m_round;
            return true;
        }
        if (m_yields < m_max_yields) {
            ++m_yields;
            std::this_thread::yield();
            return true;
        }
        return false;
    }

private:
    const unsigned m_max_yields;
    unsigned m_round = 0;
    unsigned m_yields = 0;
};

#if VYRO_KIT_CHECK_REENTRY
// Trivially destructible on purpose: singletons are destroyed by exit() after
// the main thread's thread_local objects, and their destructors still lock.
// Holds beyond the capacity are simply not tracked.
struct held_lock_set {
    static constexpr std::size_t capacity = 64;
    const spin_rw_lock* locks[capacity];
    std::size_t size;
    std::size_t untracked;
};

held_lock_set& held_locks()
{
    thread_local held_lock_set set{};
    return set;
}

bool held_by_this_thread(const spin_rw_lock* lock)
{
    const auto& set = held_locks();
    return std::find(set.locks, set.locks + set.size, lock) != set.locks + set.size;
}

void note_acquired(const spin_rw_lock* lock)
{
    auto& set = held_locks();
    if (set.size < held_lock_set::capacity)
        set.locks[set.size++] = lock;
    else
        ++set.untracked;
}

void note_released(const spin_rw_lock* lock)
{
    auto& set = held_locks();
    for (std::size_t i = set.size; i-- > 0;) {
        if (set.locks[i] == lock) {
            std::copy(set.locks + i + 1, set.locks + set.size, set.locks + i);
            --set.size;
            return;
        }
    }
    if (set.untracked > 0)
        --set.untracked;
}
#else
bool held_by_this_thread(const spin_rw_lock*) { return false; }
void note_acquired(const spin_rw_lock*) {}
void note_released(const spin_rw_lock*) {}
#endif

}  // namespace

spin_rw_lock::spin_rw_lock(unsigned max_pending_yields) : m_max_pending_yields(max_pending_yields) {}

spin_rw_lock::~spin_rw_lock() = default;

bool spin_rw_lock::reentry_checks_enabled() { return VYRO_KIT_CHECK_REENTRY != 0; }

// Sleeps until `blocked` no longer holds for the lock's state. A releaser
// changes the state first and then looks for sleepers; a sleeper registers
// first and then looks at the state, both sequentially consistent, so one of
// the two always sees the other and no wake-up is lost.
template <typename blocked_t>
void spin_rw_lock::_park(blocked_t blocked)
{
    std::unique_lock<std::mutex> lock(m_park_mutex);
    m_sleepers.fetch_add(1, std::memory_order_seq_cst);
    while (blocked(m_state.load(std::memory_order_seq_cst))) {
        const std::uint64_t epoch = m_epoch;
        m_park_condition.wait(lock, [&] { return m_epoch != epoch; });
    }
    m_sleepers.fetch_sub(1, std::memory_order_seq_cst);
}

void spin_rw_lock::_wake_sleepers()
{
    if (m_sleepers.load(std::memory_order_seq_cst) == 0)
        return;
    {
        std::lock_guard<std::mutex> lock(m_park_mutex);
        ++m_epoch;
    }
    m_park_condition.notify_all();
}

void spin_rw_lock::lock()
{
    VYRO_ASSERT(!held_by_this_thread(this));
    std::uint64_t state = 0;
    if (!m_state.compare_exchange_strong(state, writer_bit, std::memory_order_acquire, std::memory_order_relaxed)) {
        // Announce the wait first: from here on no new reader gets in.
        state = m_state.fetch_add(waiting_one, std::memory_order_seq_cst) + waiting_one;
        back_off waiting(m_max_pending_yields);
        for (;;) {
            if (!blocks_writer(state)) {
                if (m_state.compare_exchange_weak(state, state - waiting_one + writer_bit, std::memory_order_acquire,
                                                  std::memory_order_relaxed))
                    break;
                continue;
            }
            if (!waiting.pause())
                _park(blocks_writer);
            state = m_state.load(std::memory_order_relaxed);
        }
    }
    note_acquired(this);
}

bool spin_rw_lock::try_lock()
{
    VYRO_ASSERT(!held_by_this_thread(this));
    std::uint64_t state = m_state.load(std::memory_order_relaxed);
    while (!blocks_writer(state)) {
        if (m_state.compare_exchange_weak(state, state + writer_bit, std::memory_order_acquire,
                                          std::memory_order_relaxed)) {
            note_acquired(this);
            return true;
        }
    }
    return false;
}

void spin_rw_lock::unlock()
{
    note_released(this);
    m_state.fetch_sub(writer_bit, std::memory_order_seq_cst);
    _wake_sleepers();
}

void spin_rw_lock::lock_shared()
{
    VYRO_ASSERT(!held_by_this_thread(this));
    back_off waiting(m_max_pending_yields);
    std::uint64_t state = m_state.load(std::memory_order_relaxed);
    for (;;) {
        if (!blocks_reader(state)) {
            if (m_state.compare_exchange_weak(state, state + 1, std::memory_order_acquire, std::memory_order_relaxed))
                break;
            continue;
        }
        if (!waiting.pause())
            _park(blocks_reader);
        state = m_state.load(std::memory_order_relaxed);
    }
    note_acquired(this);
}

bool spin_rw_lock::try_lock_shared()
{
    VYRO_ASSERT(!held_by_this_thread(this));
    std::uint64_t state = m_state.load(std::memory_order_relaxed);
    while (!blocks_reader(state)) {
        if (m_state.compare_exchange_weak(state, state + 1, std::memory_order_acquire, std::memory_order_relaxed)) {
            note_acquired(this);
            return true;
        }
    }
    return false;
}

void spin_rw_lock::unlock_shared()
{
    note_released(this);
    const std::uint64_t before = m_state.fetch_sub(1, std::memory_order_seq_cst);
    // Only the last reader out can let anyone in (a writer).
    if ((before & reader_mask) == 1)
        _wake_sleepers();
}

unsigned spin_rw_lock::waiting_writers() const
{
    return static_cast<unsigned>(m_state.load(std::memory_order_relaxed) >> 32);
}

unsigned spin_rw_lock::readers() const
{
    return static_cast<unsigned>(m_state.load(std::memory_order_relaxed) & reader_mask);
}

bool spin_rw_lock::has_writer() const { return (m_state.load(std::memory_order_relaxed) & writer_bit) != 0; }

}  // namespace vyro::kit
