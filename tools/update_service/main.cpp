// vyro_update_service: serves a folder on 127.0.0.1 for tests and demos.
// See tools/README.md for the options and the fault syntax.

#include "vyro/tools/update_service.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include <signal.h>

namespace {

void usage()
{
    std::fprintf(stderr, "usage: vyro_update_service --root DIR [--port N] [--fault PATH:SPEC]... [--verbose]\n"
                         "  SPEC: comma-separated status=N, location=URL, cut_after=N, ignore_range,\n"
                         "        throttle=BYTES_PER_SECOND, stall_ms=N, stall_after=N, times=N\n"
                         "  PATH: a request path such as /depot.bin, or * for every path\n"
                         "Prints the base URL (http://127.0.0.1:PORT) on the first line of stdout and\n"
                         "serves until SIGINT or SIGTERM.\n");
}

}  // namespace

int main(int argc, char** argv)
{
    std::string root;
    long port = 0;
    bool verbose = false;
    struct pending {
        std::string path;
        vyro::tools::fault value;
    };
    std::vector<pending> faults;

    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) {
                usage();
                std::exit(2);
            }
            return argv[++i];
        };
        if (arg == "--root") {
            root = next();
        } else if (arg == "--port") {
            char* end = nullptr;
            const std::string text = next();
            port = std::strtol(text.c_str(), &end, 10);
            if (text.empty() || *end != '\0' || port < 0 || port > 65535) {
                std::fprintf(stderr, "vyro_update_service: bad port '%s'\n", text.c_str());
                return 2;
            }
        } else if (arg == "--fault") {
            const std::string text = next();
            const auto colon = text.find(':');
            pending p;
            if (colon == std::string::npos || colon == 0 ||
                !vyro::tools::parse_fault(text.substr(colon + 1), p.value)) {
                std::fprintf(stderr, "vyro_update_service: bad fault '%s'\n", text.c_str());
                return 2;
            }
            p.path = text.substr(0, colon);
            faults.push_back(p);
        } else if (arg == "--verbose") {
            verbose = true;
        } else if (arg == "--help" || arg == "-h") {
            usage();
            return 0;
        } else {
            usage();
            return 2;
        }
    }
    if (root.empty()) {
        usage();
        return 2;
    }

    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // Blocked before any thread starts, so only sigwait below sees them.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    vyro::tools::update_service service(root);
    service.set_verbose(verbose);
    for (const auto& f : faults)
        service.add_fault(f.path, f.value);
    try {
        service.start(static_cast<std::uint16_t>(port));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vyro_update_service: cannot listen on 127.0.0.1:%ld: %s\n", port, e.what());
        return 1;
    }
    std::printf("%s\n", service.url().c_str());
    std::fflush(stdout);

    int received = 0;
    sigwait(&signals, &received);
    service.stop();
    return 0;
}
