// The content server as bench/api_http.sh runs it beside nginx: serves one
// file under "/<its name>" on a loopback port the system picks, prints the
// port on a line of its own, and stops when its standard input ends.

#include <cstdio>
#include <iostream>
#include <string>

#include <boost/filesystem/path.hpp>

#include "vyro/api/http_server.hpp"

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::cerr << "usage: api_http_bench <file to serve>\n";
        return 2;
    }
    const boost::filesystem::path file(argv[1]);
    vyro::api::http_limits limits;
    limits.max_connections = 1024;
    vyro::api::http_server server(0, 0, limits);
    server.add_local_content(file.filename().string(), file.string());
    server.start();
    if (server.port() == 0) {
        std::cerr << "api_http_bench: no port could be bound\n";
        return 1;
    }
    std::cout << server.port() << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    server.stop();
    return 0;
}
