// A process that ends while the process-wide downloader still holds jobs:
// four transfers stalled on a server that accepts and never answers, and
// two more waiting behind them, each with its temporary file in FOLDER. It
// drops its own references and returns from main. The downloader tests run
// it and look at FOLDER afterwards.
//
//   downloader_exit_probe FOLDER
//
// Exit status: 0 when the stage was set (the exit itself is what is tested),
// 2 on a set-up failure, 3 when a job's temporary file was missing, 4 when
// the four transfers did not reach the server within 30 s.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/filesystem/operations.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vyro/downloader/downloader.hpp"

namespace {

// Accepts connections and keeps them open without a word.
struct silent_server {
    int listener = -1;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<int> connections;
};

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
        std::fputs("usage: downloader_exit_probe FOLDER\n"
                   "Starts six transfers from a server that never answers, their temporary files\n"
                   "in FOLDER, and returns from main while the downloader holds them (for the\n"
                   "downloader's tests). Exit status: 0 when set, 2 on a set-up failure, 3 when a\n"
                   "temporary file is missing, 4 when the transfers did not reach the server.\n",
                   stdout);
        return 0;
    }
    if (argc != 2)
        return 2;
    const boost::filesystem::path folder = argv[1];

    // Left to the end of the process, like the thread that uses it.
    auto* server = new silent_server;
    server->listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (server->listener < 0 || ::bind(server->listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(server->listener, 16) != 0 ||
        ::getsockname(server->listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return 2;
    std::thread([server] {
        for (;;) {
            const int connection = ::accept4(server->listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0)
                return;
            std::lock_guard<std::mutex> lock(server->mutex);
            server->connections.push_back(connection);
            server->changed.notify_all();
        }
    }).detach();

    const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/depot";
    auto& downloader = vyro::downloader::downloader::instance();
    std::vector<std::shared_ptr<vyro::downloader::download_job>> jobs;
    for (int i = 0; i < 6; ++i) {
        auto job = std::make_shared<vyro::downloader::download_job>(vyro::downloader::download_config{{1, 1, 1}, -1});
        job->set_url(url);
        job->set_temp_folder(folder);
        downloader.download_to_file(job);
        jobs.push_back(job);
    }
    for (const auto& job : jobs) {
        if (job->get_tempfile_path().empty() || !boost::filesystem::is_regular_file(job->get_tempfile_path()))
            return 3;
    }
    {
        std::unique_lock<std::mutex> lock(server->mutex);
        if (!server->changed.wait_for(lock, std::chrono::seconds(30),
                                      [server] { return server->connections.size() >= 4; }))
            return 4;
    }
    // The queue's references are the only ones left.
    jobs.clear();
    return 0;
}
