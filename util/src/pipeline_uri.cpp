#include "vyro/util/pipeline_uri.hpp"

#include <cstring>

namespace vyro::util {

// match_at follows this pattern by hand, so the two must change together.
const char s_pipeline_regex[] = "pipeline:\\/\\/([[:alnum:]_]*)\\/([[:alnum:]_\\/\\.]*)";

namespace {

constexpr char scheme[] = "pipeline://";
constexpr std::size_t scheme_length = sizeof scheme - 1;

bool is_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_depot_char(char c) { return is_alnum(c) || c == '_'; }
bool is_path_char(char c) { return is_depot_char(c) || c == '/' || c == '.'; }

struct found_uri {
    std::size_t begin = 0;
    std::size_t depot_begin = 0;
    std::size_t depot_end = 0;
    std::size_t path_end = 0;
};

// The pattern anchored at `start`, each group greedy. Neither group can give
// characters back to what follows it (the depot name holds no "/", and the
// file path ends the pattern), so the greedy run is the only candidate.
bool match_at(const std::string& text, std::size_t start, found_uri& found)
{
    if (text.compare(start, scheme_length, scheme) != 0)
        return false;
    std::size_t i = start + scheme_length;
    const std::size_t depot_begin = i;
    while (i < text.size() && is_depot_char(text[i]))
        ++i;
    if (i == text.size() || text[i] != '/')
        return false;
    const std::size_t depot_end = i++;
    while (i < text.size() && is_path_char(text[i]))
        ++i;
    found = found_uri{start, depot_begin, depot_end, i};
    return true;
}

// Whether a "/"-separated path has a ".." part.
bool climbs(const std::string& text, std::size_t begin, std::size_t end)
{
    for (std::size_t part = begin; part <= end;) {
        std::size_t slash = text.find('/', part);
        if (slash == std::string::npos || slash > end)
            slash = end;
        // Only a whole part counts: "a/../b" climbs, "a..b" does not.
        if (slash - part == 2 && text.compare(part, 2, "..") == 0)
            return true;
        part = slash + 1;
    }
    return false;
}

}  // namespace

pipeline_uri::pipeline_uri(const std::string& uri)
{
    found_uri found;
    if (!match_at(uri, 0, found) || found.path_end != uri.size())
        return;
    if (climbs(uri, found.depot_end + 1, found.path_end))
        return;
    m_depot = uri.substr(found.depot_begin, found.depot_end - found.depot_begin);
    m_filepath = uri.substr(found.depot_end + 1);
    validate();
}

pipeline_uri::pipeline_uri(const std::string& depot, std::string filepath)
    : m_depot(depot), m_filepath(std::move(filepath))
{
}

void pipeline_uri::validate() { m_valid = !m_depot.empty() && !m_filepath.empty(); }

std::string pipeline_uri::uri() const { return scheme + m_depot + "/" + m_filepath; }

const pipeline_uri_match::sub_match& pipeline_uri_match::operator[](std::size_t n) const
{
    // An index past 2, or no match at all, gives the unmatched entry, which position() turns into
    // -1.
    return m_found && n < 3 ? m_subs[n] : m_unmatched;
}

std::ptrdiff_t pipeline_uri_match::position(std::size_t n) const
{
    const sub_match& sub = (*this)[n];
    return sub.matched ? sub.first - m_text_begin : -1;
}

// The match holds iterators into `text`, so `text` must outlive it unchanged.
bool pipeline_uri_scanner::scan(const std::string& text)
{
    m_match = pipeline_uri_match();
    for (std::size_t at = text.find(scheme); at != std::string::npos; at = text.find(scheme, at + 1)) {
        found_uri found;
        if (!match_at(text, at, found))
            continue;
        const auto begin = text.begin();
        const auto set = [begin](pipeline_uri_match::sub_match& sub, std::size_t from, std::size_t to) {
            sub.first = begin + static_cast<std::ptrdiff_t>(from);
            sub.second = begin + static_cast<std::ptrdiff_t>(to);
            sub.matched = true;
        };
        m_match.m_found = true;
        m_match.m_text_begin = begin;
        set(m_match.m_subs[0], found.begin, found.path_end);
        set(m_match.m_subs[1], found.depot_begin, found.depot_end);
        set(m_match.m_subs[2], found.depot_end + 1, found.path_end);
        return true;
    }
    return false;
}

pipeline_uri pipeline_uri_scanner::uri() const { return pipeline_uri(m_match.str(0)); }

}  // namespace vyro::util
