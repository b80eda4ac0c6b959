#include "scrub.hpp"

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "city_hash.hpp"

namespace vyro::crash_reporting::scrub {

const char* const email_placeholder = "redacted@example.invalid";

namespace {

bool is_word(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The range A-z: the letters and the six characters between Z and a.
bool in_a_to_z(char c) { return c >= 'A' && c <= 'z'; }
bool is_local_char(char c)
{
    return in_a_to_z(c) || is_digit(c) || c == '.' || c == '_' || c == '%' || c == '+' || c == '-';
}
bool is_domain_char(char c) { return in_a_to_z(c) || is_digit(c) || c == '.' || c == '-'; }

bool is_path_char(char c)
{
    return c == '\\' || is_word(c) || c == ' ' || c == '.' || c == '(' || c == ')' || c == '-';
}

bool word_boundary(const std::string& s, std::size_t at)
{
    const bool before = at > 0 && is_word(s[at - 1]);
    const bool after = at < s.size() && is_word(s[at]);
    return before != after;
}

bool matches_folded(const std::string& s, std::size_t at, const char* word)
{
    for (std::size_t i = 0; word[i]; ++i)
        if (at + i >= s.size() || lower(s[at + i]) != word[i])
            return false;
    return true;
}

// Moves `at` over a run of characters that pass `test`; answers the run length.
template <typename test_t>
std::size_t run(const std::string& s, std::size_t& at, test_t test)
{
    const std::size_t begin = at;
    while (at < s.size() && test(s[at]))
        ++at;
    return at - begin;
}

// machine name: the end of the prefix group at `at`, or npos. Each run is
// followed by a character that the run cannot hold, so the greedy run is the
// only one that can match and no backtracking is needed.
std::size_t machine_prefix_end(const std::string& s, std::size_t at)
{
    auto word_then = [&](char next) { return run(s, at, is_word) > 0 && at < s.size() && s[at++] == next; };
    auto digits_then = [&](char next) { return run(s, at, is_digit) > 0 && at < s.size() && s[at++] == next; };
    if (!word_then(' ') || !word_then(' ') || !word_then(' '))
        return std::string::npos;
    if (!digits_then(' ') || !digits_then(' '))
        return std::string::npos;
    if (!digits_then(':') || !digits_then(':') || !digits_then('.') || !digits_then(' '))
        return std::string::npos;
    if (!digits_then('.') || !digits_then(' '))
        return std::string::npos;
    if (!digits_then('.') || !digits_then(' '))
        return std::string::npos;
    return at;
}

// Appends "#" and the hash in lower-case hex without leading zeros.
void append_hex(std::string& out, std::uint64_t hash)
{
    char text[24];
    std::snprintf(text, sizeof text, "#%" PRIx64, hash);
    out += text;
}

// Windows path whose drive letter is `letter` and whose backslash is at
// s[at]: the length of the part from the backslash on, or 0 for no match.
// The run after the drive is greedy and gives back characters until it ends
// with a word character; it needs a backslash first and at least three
// characters in all.
std::size_t path_tail_length(const std::string& s, std::size_t at)
{
    if (at >= s.size() || s[at] != '\\')
        return 0;
    std::size_t end = at;
    run(s, end, is_path_char);
    for (std::size_t length = end - at; length >= 3; --length)
        if (is_word(s[at + length - 1]))
            return length;
    return 0;
}

}  // namespace

std::string credentials(const std::string& s)
{
    static const char* const words[] = {"password", "token", "username"};
    std::string out;
    out.reserve(s.size());
    std::size_t at = 0;
    while (at < s.size()) {
        const char* found = nullptr;
        for (const char* word : words)
            if (matches_folded(s, at, word)) {
                found = word;
                break;
            }
        if (!found) {
            out += s[at++];
            continue;
        }
        const std::size_t word_length = std::char_traits<char>::length(found);
        out += "[line clipped after '";
        out.append(s, at, word_length);
        out += "']";
        at += word_length;
        while (at < s.size() && s[at] != '\n' && s[at] != '\r')
            ++at;
    }
    return out;
}

std::string machine_name(const std::string& s)
{
    std::string out;
    out.reserve(s.size());
    std::size_t copied = 0;
    std::size_t at = 0;
    while (at < s.size()) {
        // A match can only begin where a word run begins: inside a run the
        // rest of the attempt is the same as from the run's start.
        if (!is_word(s[at]) || (at > 0 && is_word(s[at - 1]))) {
            ++at;
            continue;
        }
        const std::size_t prefix_end = machine_prefix_end(s, at);
        std::size_t name_end = prefix_end;
        if (prefix_end == std::string::npos || run(s, name_end, [](char c) { return !is_space(c); }) == 0) {
            ++at;
            continue;
        }
        out.append(s, copied, prefix_end - copied);
        out += "[machine-name]";
        copied = at = name_end;
    }
    out.append(s, copied, std::string::npos);
    return out;
}

std::string markup(const std::string& s)
{
    std::string out;
    out.reserve(s.size());
    std::size_t copied = 0;
    for (;;) {
        const std::size_t open = s.find('<', copied);
        if (open == std::string::npos)
            break;
        const std::size_t close = s.find('>', open + 1);
        if (close == std::string::npos)
            break;  // no later '<' has a '>' either
        out.append(s, copied, open - copied);
        out += "<html_tag_removed>";
        copied = close + 1;
    }
    out.append(s, copied, std::string::npos);
    return out;
}

std::string windows_paths(const std::string& s)
{
    // The rule replaces the leftmost match and searches again from the start
    // of the new text until nothing matches. Searching again finds nothing
    // new before a replacement, except where the replacement completes a
    // path: a drive, colon and backslash right in front of a token read as a
    // path with the token's "path" (the '#' ends it), which becomes a token
    // in front of the rest of the old one ("C:\D:\x" gives
    // "path#<hash of C:\path>#<hash of D:\x>"), again and again as long as
    // drives precede it; or a token ending in a hex letter right before
    // ":\" starts a path with that letter. So the text is built in one pass
    // with those two cases looked at where they arise.
    std::string out;
    out.reserve(s.size());
    bool out_ends_with_token = false;
    std::vector<std::uint64_t> chain;
    auto emit = [&](const std::string& matched) {
        chain.assign(1, city_hash64(matched.data(), matched.size()));
        while (out.size() >= 3 && is_ascii_letter(out[out.size() - 3]) && out[out.size() - 2] == ':' &&
               out.back() == '\\') {
            const std::string completed = out.substr(out.size() - 3) + "path";
            out.resize(out.size() - 3);
            chain.push_back(city_hash64(completed.data(), completed.size()));
        }
        out += "path";
        for (auto hash = chain.rbegin(); hash != chain.rend(); ++hash)
            append_hex(out, *hash);
        out_ends_with_token = true;
    };
    std::size_t at = 0;
    while (at < s.size()) {
        if (out_ends_with_token && is_ascii_letter(out.back()) && s[at] == ':') {
            const std::size_t tail = path_tail_length(s, at + 1);
            if (tail > 0) {
                std::string matched(1, out.back());
                out.pop_back();
                matched.append(s, at, 1 + tail);
                at += 1 + tail;
                emit(matched);
                continue;
            }
        }
        if (is_ascii_letter(s[at]) && at + 1 < s.size() && s[at + 1] == ':') {
            const std::size_t tail = path_tail_length(s, at + 2);
            if (tail > 0) {
                emit(s.substr(at, 2 + tail));
                at += 2 + tail;
                continue;
            }
        }
        out += s[at++];
        out_ends_with_token = false;
    }
    return out;
}

std::string user_folders(const std::string& s, const std::string& prefix)
{
    std::string out;
    out.reserve(s.size());
    std::size_t copied = 0;
    std::size_t search = 0;
    for (;;) {
        const std::size_t found = s.find(prefix, search);
        if (found == std::string::npos)
            break;
        std::size_t end = found + prefix.size();
        if (end >= s.size() || s[end] == '/') {
            search = found + 1;
            continue;
        }
        end = s.find('/', end);
        end = end == std::string::npos ? s.size() : end + 1;
        out.append(s, copied, found - copied);
        out += prefix;
        out += "<name>/";
        copied = search = end;
    }
    out.append(s, copied, std::string::npos);
    return out;
}

std::string emails(const std::string& s)
{
    std::string out;
    out.reserve(s.size());
    std::size_t copied = 0;
    // The local part is the whole run of local characters from the start
    // (an '@' must follow it), so every start inside one run shares the run's
    // end and the domain found after it; both are kept for the run.
    std::size_t cached_at = std::string::npos;   // the '@' whose domain is cached
    std::size_t cached_end = std::string::npos;  // match end after it, or npos
    std::size_t run_end = 0;                     // end of the local run holding `at`
    for (std::size_t at = 0; at < s.size(); ++at) {
        if (!is_local_char(s[at]) || !word_boundary(s, at))
            continue;
        if (at >= run_end) {
            run_end = at;
            run(s, run_end, is_local_char);
        }
        if (run_end >= s.size() || s[run_end] != '@')
            continue;
        if (cached_at != run_end) {
            cached_at = run_end;
            cached_end = std::string::npos;
            const std::size_t domain = run_end + 1;
            std::size_t domain_end = domain;
            run(s, domain_end, is_domain_char);
            // [domain]+ greedy, then '.', then [A-z]{2,} greedy, then \b:
            // try the dots from the right, and the top-level run from long
            // to short.
            for (std::size_t dot = domain_end; dot-- > domain + 1 && cached_end == std::string::npos;) {
                if (s[dot] != '.')
                    continue;
                std::size_t top_end = dot + 1;
                const std::size_t top = run(s, top_end, in_a_to_z);
                for (std::size_t length = top; length >= 2; --length)
                    if (word_boundary(s, dot + 1 + length)) {
                        cached_end = dot + 1 + length;
                        break;
                    }
            }
        }
        if (cached_end == std::string::npos)
            continue;
        out.append(s, copied, at - copied);
        out += email_placeholder;
        copied = cached_end;
        at = cached_end - 1;
        run_end = 0;
    }
    out.append(s, copied, std::string::npos);
    return out;
}

std::string all(const std::string& text)
{
    std::string s = credentials(text);
    s = machine_name(s);
    s = markup(s);
    s = windows_paths(s);
    s = user_folders(s, "/Users/");
    s = user_folders(s, "/home/");
    return emails(s);
}

}  // namespace vyro::crash_reporting::scrub
