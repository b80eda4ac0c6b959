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

const char usage_text[] =
    "usage: vyro_update_service --root DIR [--port N] [--fault PATH:SPEC]... [--by-query PATH:NAME]\n"
    "       [--verbose]\n";

const char help_text[] = "vyro_update_service: serves the regular files below one folder over HTTP/1.1 on\n"
                         "127.0.0.1 only (GET and HEAD, single byte ranges, keep-alive), for tests and demos.\n"
                         "\n"
                         "usage: vyro_update_service --root DIR [--port N] [--fault PATH:SPEC]...\n"
                         "                           [--by-query PATH:NAME] [--verbose]\n"
                         "  --root DIR          the folder to serve (a publisher's --output)\n"
                         "  --port N            the port to listen on (default: an ephemeral one)\n"
                         "  --fault PATH:SPEC   misbehave for requests of PATH (a request path such as\n"
                         "                      /depots/7/app, or * for every path); repeatable. SPEC is\n"
                         "                      comma-separated keys:\n"
                         "                        status=N         answer status N instead of the file\n"
                         "                        location=URL     redirect there (302 unless status says)\n"
                         "                        cut_after=N      close the connection after N body bytes\n"
                         "                        ignore_range     answer 200 with the whole file to a range\n"
                         "                        throttle=N       send at most N body bytes per second\n"
                         "                        stall_ms=N       pause N ms once stall_after bytes went out\n"
                         "                        stall_after=N    where the pause comes (default 0)\n"
                         "                        times=N          only the first N matching requests\n"
                         "  --by-query PATH:NAME  serve a request of PATH (/get) the file its query\n"
                         "                      parameter NAME names (/get?f=depots/7/app), as a service\n"
                         "                      naming its files in the query does\n"
                         "  --verbose           log each request to standard error\n"
                         "  --help              print this text and do nothing else\n"
                         "\n"
                         "Prints the base URL (http://127.0.0.1:PORT) on the first line of standard output\n"
                         "and serves until SIGINT or SIGTERM.\n";

void usage() { std::fputs(usage_text, stderr); }

// A fault given on the command line.
struct pending {
    std::string path;
    vyro::tools::fault value;
};

// Serves until SIGINT or SIGTERM; the program's exit status.
int serve(const std::string& root, long port, bool verbose, const std::vector<pending>& faults,
          const std::string& by_query)
{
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
    if (const auto colon = by_query.find(':'); colon != std::string::npos)
        service.serve_by_query(by_query.substr(0, colon), by_query.substr(colon + 1));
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

bool asks_for_help(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0)
            return true;
    return false;
}

}  // namespace

int main(int argc, char** argv)
{
    if (asks_for_help(argc, argv)) {
        std::fputs(help_text, stdout);
        return 0;
    }
    std::string root;
    long port = 0;
    bool verbose = false;
    std::vector<pending> faults;
    std::string by_query;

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
        } else if (arg == "--by-query") {
            by_query = next();
            const auto colon = by_query.find(':');
            if (colon == std::string::npos || colon == 0 || colon + 1 == by_query.size()) {
                std::fprintf(stderr, "vyro_update_service: bad --by-query '%s' (PATH:NAME)\n", by_query.c_str());
                return 2;
            }
        } else if (arg == "--verbose") {
            verbose = true;
        } else {
            usage();
            return 2;
        }
    }
    if (root.empty()) {
        usage();
        return 2;
    }

    return serve(root, port, verbose, faults, by_query);
}
