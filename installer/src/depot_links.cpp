/*
 * Decides whether a link would lead out of its base folder. link_stays_inside turns the link's own
 * folder into a stack of components, and resolve pushes and pops on that stack as it walks the
 * text, calling itself for a further link it meets. A pop from an empty stack is a step above the
 * base.
 */
#include "depot_links.hpp"

#include <vector>

#include "path_rules.hpp"

namespace vyro::installer::detail {

namespace {

constexpr int max_links_followed = 40;

// Walks `text` from the folder `where` (components below the base),
// leaving `where` at the place it names. False when it climbs above the
// base, meets an absolute link, or follows too many links.
bool resolve(const vyro::kit::directory& base, std::vector<std::string>& where, const std::string& text, int& hops)
{
    if (text.empty() || text[0] == '/')
        return false;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t slash = text.find('/', start);
        const std::size_t end = slash == std::string::npos ? text.size() : slash;
        const std::string part = text.substr(start, end - start);
        start = end + 1;
        if (part.empty() || part == ".") {
            if (slash == std::string::npos)
                break;
            continue;
        }
        if (part == "..") {
            if (where.empty())
                return false;
            where.pop_back();
        } else {
            where.push_back(part);
            std::error_code ec;
            const std::string candidate = join_relative(where, 0, where.size());
            const auto info = base.info(candidate, ec);
            if (!ec && info.kind == vyro::kit::entry_info::kind_t::link) {
                if (++hops > max_links_followed)
                    return false;
                // The link's own name comes off before its target is walked, as a target is
                // relative to the link's folder: a/l with the text ../b goes from {a, l} to {a}
                // and ends at {b}.
                const std::string target = base.read_link(candidate, ec);
                where.pop_back();
                if (ec || !resolve(base, where, target, hops))
                    return false;
            }
        }
        if (slash == std::string::npos)
            break;
    }
    return true;
}

}  // namespace

bool link_stays_inside(const vyro::kit::directory& base, const std::string& name, const std::string& text)
{
    // For the name a/b/l this becomes {a, b}, so the text ../../x ends at {x} and ../../../x is
    // refused.
    std::vector<std::string> where;
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = name.find('/', start);
        if (slash == std::string::npos)
            break;
        const std::string part = name.substr(start, slash - start);
        if (!part.empty() && part != ".")
            where.push_back(part);
        start = slash + 1;
    }
    // Shared by the nested calls, so a loop of links runs out of hops instead of recursing
    // forever.
    int hops = 0;
    return resolve(base, where, text, hops);
}

}  // namespace vyro::installer::detail
