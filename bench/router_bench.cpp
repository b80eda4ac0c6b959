// Router request round trip (post, handler on a router worker, future set)
// beside a two-hop condition-variable ping-pong between two threads, and
// callback throughput with 1, 4 and 16 senders, each to its own endpoint.
// bench/router.sh prints p50/p99 and the ratios.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vyro/kit/logger.hpp"
#include "vyro/router/endpoint_base.hpp"
#include "vyro/router/router.hpp"

namespace {

using clock_type = std::chrono::steady_clock;
using vyro::router::request;

// Number of echo endpoints that main registers, echo0 to echo15. Sender s posts to "/bench/echo" +
// s, so a larger Arg on the throughput benchmark needs this raised too, or the extra senders
// address paths that have no endpoint.
constexpr int max_senders = 16;

class echo_endpoint : public vyro::router::endpoint_base {
public:
    explicit echo_endpoint(const std::string& name) : endpoint_base(name, nullptr) {}
    void on_register() override
    {
        // The path ends in the endpoint's own name, so "echo3" answers at "/bench/echo3", the
        // string the senders build. The handler completes the request at once, which leaves the
        // router's own cost as what is timed.
        register_get_handler("/bench/" + endpoint_name(),
                             [](std::shared_ptr<request> request) { return request->complete_with_success(); });
    }
};

// Sorts the caller's samples in place and picks by index: with 200 samples p50 is element 100 and
// p99 is element 198.
void report_percentiles(benchmark::State& state, std::vector<double>& samples_us)
{
    // With no samples there is no element to read, and size() - 1 would wrap around.
    if (samples_us.empty())
        return;
    std::sort(samples_us.begin(), samples_us.end());
    state.counters["p50_us"] = samples_us[samples_us.size() / 2];
    state.counters["p99_us"] = samples_us[std::min(samples_us.size() - 1, samples_us.size() * 99 / 100)];
}

void BM_router_round_trip(benchmark::State& state)
{
    std::vector<double> samples;
    // Room for 65536 samples is made before the loop, so growing the vector does not disturb the
    // timings until that many are taken.
    samples.reserve(1 << 16);
    for (auto _ : state) {
        const auto began = clock_type::now();
        auto future = vyro::router::post_get("/bench/echo0");
        auto result = future->result();
        samples.push_back(std::chrono::duration<double, std::micro>(clock_type::now() - began).count());
        benchmark::DoNotOptimize(result);
    }
    report_percentiles(state, samples);
}
// The handler runs on another thread while this one waits, so wall time rather than this thread's
// CPU time has to decide the iteration count.
BENCHMARK(BM_router_round_trip)->UseRealTime();

// One request to another thread and one answer back, as the router's post
// makes one hop to a worker and one back through the future.
void BM_condvar_ping_pong(benchmark::State& state)
{
    std::mutex mutex;
    std::condition_variable condition;
    int turn = 0;  // 0 idle, 1 request, 2 answer, -1 stop
    std::thread peer([&] {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            // The predicate reads turn under the mutex, so a request made before this thread first
            // waits is still seen, and a spurious wake-up is ignored.
            condition.wait(lock, [&] { return turn == 1 || turn == -1; });
            if (turn == -1)
                return;
            // The answer is set with the lock held; the other side can go on only once the next
            // wait releases it.
            turn = 2;
            condition.notify_all();
        }
    });
    std::vector<double> samples;
    samples.reserve(1 << 16);
    for (auto _ : state) {
        const auto began = clock_type::now();
        std::unique_lock<std::mutex> lock(mutex);
        turn = 1;
        condition.notify_all();
        condition.wait(lock, [&] { return turn == 2; });
        turn = 0;
        lock.unlock();
        samples.push_back(std::chrono::duration<double, std::micro>(clock_type::now() - began).count());
    }
    {
        // The loop has left turn at 0, so the peer is waiting or about to. The scope releases the
        // mutex before join, because the peer needs it to wake and see -1.
        std::lock_guard<std::mutex> lock(mutex);
        turn = -1;
        condition.notify_all();
    }
    peer.join();
    report_percentiles(state, samples);
}
BENCHMARK(BM_condvar_ping_pong)->UseRealTime();

// Each sender keeps two requests in flight on its own endpoint's queue (more
// would make the queue's flow control pause the sender) and waits for its
// callbacks.
void BM_router_throughput(benchmark::State& state)
{
    const int senders = static_cast<int>(state.range(0));
    constexpr int per_sender = 5000;
    for (auto _ : state) {
        std::vector<std::thread> threads;
        for (int s = 0; s < senders; ++s)
            threads.emplace_back([s] {
                // These locals belong to one sender and the callback refers to them, so the thread
                // must not end while a request is outstanding.
                std::mutex mutex;
                std::condition_variable condition;
                int in_flight = 0;
                const std::string path = "/bench/echo" + std::to_string(s);
                auto callback = [&](std::shared_ptr<request>) {
                    std::lock_guard<std::mutex> lock(mutex);
                    --in_flight;
                    // Notifying under the lock keeps the sender from seeing zero and destroying
                    // the condition variable while this call still uses it.
                    condition.notify_all();
                };
                for (int i = 0; i < per_sender; ++i) {
                    {
                        std::unique_lock<std::mutex> lock(mutex);
                        condition.wait(lock, [&] { return in_flight < 2; });
                        // Counted before the send, since the callback may run before send_get
                        // returns and would otherwise take the count below zero. The lock is
                        // released first so that the callback can take it.
                        ++in_flight;
                    }
                    vyro::router::send_get(path, callback);
                }
                std::unique_lock<std::mutex> lock(mutex);
                // Drains the last requests before the locals they refer to go out of scope.
                condition.wait(lock, [&] { return in_flight == 0; });
            });
        for (auto& thread : threads)
            thread.join();
    }
    // One iteration with 4 senders counts 20000 requests. Starting and joining the threads is
    // inside the timed loop, spread over 5000 requests per sender.
    state.SetItemsProcessed(state.iterations() * senders * per_sender);
}
BENCHMARK(BM_router_throughput)->Arg(1)->Arg(4)->Arg(16)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv)
{
    // Set before the router is created, so its startup already runs at this level.
    vyro::kit::logger_manager::instance().set_level(vyro::kit::log_error);
    vyro::router::config configuration;
    configuration.worker_count = 0;
    vyro::util::singleton<vyro::router::router>::create_singleton(std::string("bench"), configuration);
    for (int s = 0; s < max_senders; ++s)
        vyro::router::register_endpoint(std::make_shared<echo_endpoint>("echo" + std::to_string(s)));
    // The singleton has to exist before endpoints register, and startup follows once all of them
    // are in. The end mirrors this: shutdown, then destruction, after the last benchmark has
    // returned.
    vyro::util::singleton<vyro::router::router>::instance()->perform_startup();

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    vyro::util::singleton<vyro::router::router>::instance()->perform_shutdown();
    vyro::util::singleton<vyro::router::router>::destroy_singleton();
    return 0;
}
