#pragma once
// One HTTP request head as the content server receives it: the request line
// and the header lines, exactly as sent. Bodies are never read.

#include <string>
#include <utility>
#include <vector>

namespace vyro::api {

struct http_header {
    http_header() = default;
    http_header(std::string header_name, std::string header_value)
        : name(std::move(header_name)), value(std::move(header_value))
    {
    }

    std::string name;
    std::string value;
};

struct http_request {
    std::string method;  // any token, as sent
    std::string uri;     // the target as sent: no percent-decoding, query included
    int version_major = 0;
    int version_minor = 0;
    std::vector<http_header> headers;  // in arrival order, duplicates included
};

}  // namespace vyro::api
