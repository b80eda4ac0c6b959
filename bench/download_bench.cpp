// Downloads one URL through the downloader into a temporary file and reports
// the time it took and the process's peak resident memory. bench/download.sh
// runs it beside `curl -o` against the local update service.
//
//   download_bench URL
//   -> result=200 bytes=N seconds=S peak_rss_kib=K

#include <sys/resource.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>

#include "vyro/downloader/downloader.hpp"

namespace {

class bench_job : public vyro::downloader::download_job {
public:
    bench_job() : download_job(vyro::downloader::download_config{{1, 1, 1}, 0}) {}

    void on_complete(int result) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_result = result;
        m_done = true;
        m_condition.notify_all();
    }

    int wait() {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_condition.wait(lock, [this] { return m_done; });
        return m_result;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_condition;
    bool m_done = false;
    int m_result = 0;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: download_bench URL\n");
        return 2;
    }
    auto& downloader = vyro::downloader::downloader::instance();
    auto job = std::make_shared<bench_job>();
    job->set_url(argv[1]);
    const auto start = std::chrono::steady_clock::now();
    downloader.download_to_file(job);
    const int result = job->wait();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    const auto bytes = job->bytes_written();

    struct rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("result=%d bytes=%lld seconds=%.3f peak_rss_kib=%ld\n", result,
                static_cast<long long>(bytes), took.count(), usage.ru_maxrss);
    return result == vyro::downloader::result::ok ? 0 : 1;
}
