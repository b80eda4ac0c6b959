// Dispatch-queue throughput beside boost::asio::thread_pool, and the
// reader/writer lock under 8 readers and 1 writer beside glibc's
// writer-preferring pthread_rwlock. bench/dispatch.sh prints the ratios.

#include <benchmark/benchmark.h>
#include <pthread.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "vyro/util/dispatch.hpp"
#include "vyro/util/rw_lockable.hpp"

namespace {

// Two pairs of benchmarks, each giving one load to two implementations. The queue pair posts
// job_count tiny jobs per iteration and blocks on a completion until the last has run, so the time
// covers posting, hand-over and execution. The lock pair passes a read and a write lambda to
// contend, which starts new threads for each iteration, holds them at a gate and joins them, so
// thread creation is timed on both sides alike.
constexpr int job_count = 1'000'000;
constexpr int reader_count = 8;
constexpr int reads_per_reader = 200'000;
constexpr int writes = 20'000;

// hardware_concurrency() may return 0 when the count is unknown; 0 or 1 becomes 2, while 16 stays
// 16.
unsigned worker_count() { return std::max(2u, std::thread::hardware_concurrency()); }

// Counts finished jobs; the last one wakes the poster.
class completion {
public:
    // Takes no lock, so it may run only while no job is outstanding: before the first round, or
    // after wait() has returned.
    void reset()
    {
        m_done.store(0);
        m_all_done = false;
    }
    void job_done()
    {
        // fetch_add returns the count before the addition, so just one job, the one that gets
        // 999,999, enters the branch. Relaxed order is enough for the counter, as the flag is
        // handed over under the mutex.
        if (m_done.fetch_add(1, std::memory_order_relaxed) + 1 == job_count) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_all_done = true;
            // Notified with the mutex held: the poster cannot leave wait() and destroy this object
            // before the call is over.
            m_condition.notify_all();
        }
    }
    void wait()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // The predicate covers jobs that all finish before the poster gets here, as well as
        // spurious wake-ups.
        m_condition.wait(lock, [this] { return m_all_done; });
    }

private:
    std::atomic<int> m_done{0};
    std::mutex m_mutex;
    std::condition_variable m_condition;
    bool m_all_done = false;
};

void BM_dispatch_dp_queue(benchmark::State& state)
{
    auto queue = std::make_shared<vyro::util::dp_queue>("bench", static_cast<int>(worker_count()));
    completion done;
    for (auto _ : state) {
        done.reset();
        for (int i = 0; i < job_count; ++i)
            queue->async([&done] { done.job_done(); });
        // The jobs hold a reference to done, so each round must end here before done is reset or
        // goes out of scope.
        done.wait();
    }
    state.SetItemsProcessed(state.iterations() * job_count);
}

void BM_dispatch_asio_thread_pool(benchmark::State& state)
{
    boost::asio::thread_pool pool(worker_count());
    completion done;
    for (auto _ : state) {
        done.reset();
        for (int i = 0; i < job_count; ++i)
            boost::asio::post(pool, [&done] { done.job_done(); });
        done.wait();
    }
    pool.join();
    state.SetItemsProcessed(state.iterations() * job_count);
}

// Runs the readers and the writer together from one starting line.
template <typename read_t, typename write_t>
void contend(read_t read, write_t write)
{
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int r = 0; r < reader_count; ++r)
        threads.emplace_back([&] {
            ++ready;
            while (!go.load())
                std::this_thread::yield();
            for (int i = 0; i < reads_per_reader; ++i)
                read();
        });
    threads.emplace_back([&] {
        ++ready;
        while (!go.load())
            std::this_thread::yield();
        for (int i = 0; i < writes; ++i)
            write();
    });
    // Waits for all 8 readers and the writer, 9 in all, so that no thread runs uncontended while
    // others are still being created.
    while (ready.load() != reader_count + 1)
        std::this_thread::yield();
    go = true;
    for (auto& t : threads)
        t.join();
}

void BM_lock_rw_lockable(benchmark::State& state)
{
    vyro::util::rw_lockable lock;
    long value = 0;
    for (auto _ : state) {
        contend(
            [&] {
                vyro::util::reader_lock_guard guard(lock);
                // Forces a real use of value inside the lock; without it the compiler could leave
                // the read section empty.
                benchmark::DoNotOptimize(value);
            },
            [&] {
                vyro::util::writer_lock_guard guard(lock);
                ++value;
            });
    }
    // 8 * 200,000 reads + 20,000 writes = 1,620,000 items per iteration.
    state.SetItemsProcessed(state.iterations() * (reader_count * reads_per_reader + writes));
}

void BM_lock_pthread_rwlock(benchmark::State& state)
{
    pthread_rwlockattr_t attributes;
    pthread_rwlockattr_init(&attributes);
    // Must precede pthread_rwlock_init, which takes the kind from the attributes. With this kind a
    // thread must not take the read lock again while holding it.
    pthread_rwlockattr_setkind_np(&attributes, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_t lock;
    pthread_rwlock_init(&lock, &attributes);
    long value = 0;
    for (auto _ : state) {
        contend(
            [&] {
                pthread_rwlock_rdlock(&lock);
                benchmark::DoNotOptimize(value);
                pthread_rwlock_unlock(&lock);
            },
            [&] {
                pthread_rwlock_wrlock(&lock);
                ++value;
                pthread_rwlock_unlock(&lock);
            });
    }
    pthread_rwlock_destroy(&lock);
    pthread_rwlockattr_destroy(&attributes);
    state.SetItemsProcessed(state.iterations() * (reader_count * reads_per_reader + writes));
}

}  // namespace

// Real time, because the work runs on other threads and the main thread's CPU time would miss it.
BENCHMARK(BM_dispatch_dp_queue)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_dispatch_asio_thread_pool)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_lock_rw_lockable)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_lock_pthread_rwlock)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

BENCHMARK_MAIN();
