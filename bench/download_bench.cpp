// Downloads one URL through the downloader into OUTPUT: the job writes its
// temporary file in OUTPUT's folder, and on success the file is renamed to
// OUTPUT. bench/download.sh runs it beside `curl -o` against the local
// update service and compares the file with the served one.
//
//   download_bench URL OUTPUT
//   -> result=200 bytes=N seconds=S peak_rss_kib=K

#include <sys/resource.h>

#include <boost/filesystem/operations.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>

#include "vyro/downloader/downloader.hpp"

namespace {

class bench_job : public vyro::downloader::download_job {
public:
    explicit bench_job(boost::filesystem::path output)
        : download_job(vyro::downloader::download_config{{1, 1, 1}, 0}), m_output(std::move(output))
    {
    }

    void on_complete(int result) override
    {
        if (result == vyro::downloader::result::ok) {
            boost::system::error_code ec;
            boost::filesystem::rename(get_tempfile_path(), m_output, ec);
            if (ec) {
                std::fprintf(stderr, "download_bench: %s\n", ec.message().c_str());
                result = vyro::downloader::result::write_error;
            } else {
                set_tempfile_path(boost::filesystem::path());
            }
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        m_result = result;
        m_done = true;
        m_condition.notify_all();
    }

    int wait()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_condition.wait(lock, [this] { return m_done; });
        return m_result;
    }

private:
    boost::filesystem::path m_output;
    std::mutex m_mutex;
    std::condition_variable m_condition;
    bool m_done = false;
    int m_result = 0;
};

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: download_bench URL OUTPUT\n");
        return 2;
    }
    const boost::filesystem::path output = boost::filesystem::absolute(argv[2]);
    auto& downloader = vyro::downloader::downloader::instance();
    auto job = std::make_shared<bench_job>(output);
    job->set_url(argv[1]);
    job->set_temp_folder(output.parent_path());
    const auto start = std::chrono::steady_clock::now();
    downloader.download_to_file(job);
    const int result = job->wait();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    const auto bytes = job->bytes_written();

    struct rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("result=%d bytes=%lld seconds=%.6f peak_rss_kib=%ld\n", result, static_cast<long long>(bytes),
                took.count(), usage.ru_maxrss);
    return result == vyro::downloader::result::ok ? 0 : 1;
}
