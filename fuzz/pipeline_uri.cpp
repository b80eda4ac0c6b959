// Any text as a pipeline URI and as a text to scan. A valid URI has both
// parts, no ".." part in its file path, and prints back as the text; short
// texts must agree with the pattern itself (std::regex, which is only safe
// on short input).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>

#include "vyro/util/pipeline_uri.hpp"

namespace {

bool has_parent_part(const std::string& path)
{
    std::stringstream parts(path);
    std::string part;
    while (std::getline(parts, part, '/'))
        if (part == "..")
            return true;
    return false;
}

void check(bool condition)
{
    if (!condition)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const vyro::util::pipeline_uri uri(text);
    if (uri.is_valid()) {
        check(!uri.depot().empty() && !uri.filepath().empty());
        check(!has_parent_part(uri.filepath()));
        check(uri.uri() == text);
    }

    vyro::util::pipeline_uri_scanner scanner;
    const bool found = scanner.scan(text);
    if (found) {
        const auto match = scanner.match();
        check(match.position(0) >= 0 &&
              text.compare(static_cast<std::size_t>(match.position(0)), match.str(0).size(), match.str(0)) == 0);
        check(match.str(0).compare(0, 11, "pipeline://") == 0);
    }

    if (size <= 64) {
        static const std::regex pattern(vyro::util::s_pipeline_regex);
        std::smatch expected;
        const bool whole = std::regex_match(text, expected, pattern);
        const bool kept = whole && !has_parent_part(expected.str(2));
        check(uri.depot() == (kept ? expected.str(1) : ""));
        check(uri.filepath() == (kept ? expected.str(2) : ""));
        std::smatch searched;
        check(std::regex_search(text, searched, pattern) == found);
        if (found)
            check(searched.position(0) == scanner.match().position(0) && searched.str(0) == scanner.match().str(0));
    }
    return 0;
}
