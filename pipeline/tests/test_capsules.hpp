#pragma once
// The bytes of capsules made by tests, in the layout the unpacking reads:
// magic, header length, JSON header, then each entry's length and content.

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vyro::pipeline::test_capsules {

// Little-endian, as the capsule's length fields are.
inline std::string le32(std::uint32_t v)
{
    return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 24)};
}

// A capsule of the header's `files` and the entries' contents, in order.
inline std::string capsule_from(const nlohmann::json& files, const std::vector<std::string>& contents)
{
    const std::string header = nlohmann::json{{"files", files}}.dump();
    std::string out = le32(0x20170110) + le32(static_cast<std::uint32_t>(header.size())) + header;
    for (const auto& content : contents)
        out += le32(static_cast<std::uint32_t>(content.size())) + content;
    return out;
}

// One entry: a file with its content, or a link (content empty) to `link`.
struct entry {
    std::string name;
    int mode;
    std::string content;
    std::string link;
};

inline std::string make_capsule(const std::vector<entry>& entries)
{
    nlohmann::json files = nlohmann::json::array();
    std::vector<std::string> contents;
    for (const auto& e : entries) {
        nlohmann::json item{{"name", e.name}, {"mode", e.mode}};
        if (!e.link.empty())
            item["link"] = e.link;
        files.push_back(item);
        contents.push_back(e.link.empty() ? e.content : std::string());
    }
    return capsule_from(files, contents);
}

}  // namespace vyro::pipeline::test_capsules
