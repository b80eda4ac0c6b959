// Any bytes as the header lines of answers to the downloader, one line per
// '\n' as libcurl hands them over: status lines, Content-Range lines of every
// form, garbage.
//
// Checks besides crashes: a Content-Range the parser accepts is consistent
// (first <= last, both before a known size, "*" only with a size) and reads
// back the same from its canonical text; the headers' state after each line
// is what that line alone says (a status line forgets the range, a
// Content-Range line replaces it, other lines leave it).

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "http_answer.hpp"

namespace {

using vyro::downloader::detail::answer_headers;
using vyro::downloader::detail::content_range;
using vyro::downloader::detail::parse_content_range;
using vyro::downloader::detail::starts_with_ci;

void check(bool condition, const char* what)
{
    if (!condition) {
        std::fprintf(stderr, "answer headers: %s\n", what);
        std::abort();
    }
}

bool same(const content_range& a, const content_range& b)
{
    return a.first == b.first && a.last == b.last && a.size == b.size;
}

std::string canonical(const content_range& r)
{
    std::string text = "Content-Range: bytes ";
    text += r.first < 0 ? "*" : std::to_string(r.first) + "-" + std::to_string(r.last);
    text += "/" + (r.size < 0 ? std::string("*") : std::to_string(r.size)) + "\r\n";
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const char* text = reinterpret_cast<const char*>(data);
    answer_headers headers;
    std::size_t start = 0;
    while (start < size) {
        std::size_t end = start;
        while (end < size && text[end] != '\n')
            ++end;
        if (end < size)
            ++end;  // the line keeps its terminator, as libcurl gives it
        const char* line = text + start;
        const std::size_t length = end - start;

        const content_range before = headers.range;
        const bool given_before = headers.range_given;
        headers.on_line(line, length);

        content_range parsed;
        const bool accepted = parse_content_range(line, length, parsed);
        if (accepted) {
            check(parsed.first >= -1 && parsed.size >= -1, "negative figures");
            check(parsed.first >= 0 || parsed.size >= 0, "neither range nor size");
            if (parsed.first >= 0) {
                check(parsed.last >= parsed.first, "last before first");
                check(parsed.size < 0 || parsed.last < parsed.size, "range beyond the size");
            } else {
                check(parsed.last == -1, "a last byte without a first");
            }
            content_range again;
            const std::string back = canonical(parsed);
            check(parse_content_range(back.data(), back.size(), again), "canonical form refused");
            check(same(parsed, again), "canonical form reads otherwise");
        }

        if (starts_with_ci(line, length, "http/")) {
            check(!headers.range_given && same(headers.range, content_range()), "a status line kept the range");
        } else if (starts_with_ci(line, length, "content-range:")) {
            check(headers.range_given, "a Content-Range line not noted");
            check(same(headers.range, accepted ? parsed : content_range()), "range differs from the line's");
        } else {
            check(headers.range_given == given_before && same(headers.range, before), "an unrelated line changed it");
        }
        start = end;
    }
    return 0;
}
