/*
 * Reads Steam's text format of quoted keys, quoted values and brace blocks into a tree of maps.
 * parse_file loads the file under a size limit and hands it to parse_text, which starts _parse at
 * depth 0; _parse then calls itself on the text of each block to fill a child object. Keys are
 * lowered both when stored and when looked up, so lookups ignore ASCII case. Unreadable files and
 * too deep nesting end in exceptions.
 */
#include <string>

#include "vyro/installer/steam_detection.hpp"
#include "vyro/kit/directory.hpp"
#include "vyro/kit/logger.hpp"
#include "vyro/kit/unique_fd.hpp"
#include "vyro/util/binary_stream.hpp"

namespace vyro::detection::steam {

namespace {

std::string lower_ascii(std::string text)
{
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

}  // namespace

void acf::parse_file(const boost::filesystem::path& path)
{
    std::error_code ec;
    vyro::kit::unique_fd fd = vyro::kit::open_file_for_read(path.string(), ec);
    if (!fd) {
        VYRO_LOG_ERROR("installer", "Cannot open Steam file %s: %s\n", path.string().c_str(), ec.message().c_str());
        throw vyro::util::binary_stream_exception("Failed to open file!");
    }
    std::string text;
    char buffer[65536];
    for (;;) {
        const std::size_t got = vyro::kit::read_full(fd.get(), buffer, sizeof buffer, ec);
        // The sum is checked before the append, so the text kept in memory never passes
        // file_size_limit.
        if (ec || text.size() + got > file_size_limit) {
            VYRO_LOG_ERROR("installer", "Cannot read Steam file %s: %s\n", path.string().c_str(),
                           ec ? ec.message().c_str() : "larger than 4 MiB");
            throw vyro::util::binary_stream_exception("Failed to read from file!");
        }
        text.append(buffer, got);
        // A short read marks the end of the file; a file of exactly 65536 bytes takes a second
        // read that gets 0.
        if (got < sizeof buffer)
            break;
    }
    parse_text(text);
}

void acf::parse_text(const std::string& text) { _parse(text, 0); }

void acf::_parse(const std::string& text, int depth)
{
    if (depth > depth_limit)
        throw format_error("Steam file nested deeper than " + std::to_string(depth_limit) + " levels");
    if (text.empty())
        return;

    enum class mode_t { outside, quoted, block };
    mode_t mode = mode_t::outside;
    bool comment = false;
    std::string token;
    std::string pending_key;
    std::string block_text;
    int block_depth = 0;
    std::map<std::string, std::string> values;
    std::map<std::string, acf> children;

    for (const char c : text) {
        if (mode == mode_t::quoted) {
            if (c != '"') {
                token += c;
                continue;
            }
            mode = mode_t::outside;
            // Strings pair up: with a key waiting, this one is its value, otherwise it becomes the
            // key for the next string or block. A repeated key keeps its last value.
            if (!pending_key.empty()) {
                values[lower_ascii(pending_key)] = token;
                pending_key.clear();
            } else {
                pending_key = token;
            }
            token.clear();
            continue;
        }
        if (mode == mode_t::block) {
            if (c == '{') {
                ++block_depth;
            } else if (c == '}') {
                // For { "a" { } } the inner braces take block_depth to 1 and back to 0, so only
                // the last brace closes the block. Its inner text, without the outer braces, is
                // parsed one level deeper.
                if (block_depth == 0) {
                    mode = mode_t::outside;
                    acf child;
                    child._parse(block_text, depth + 1);
                    children[lower_ascii(pending_key)] = std::move(child);
                    pending_key.clear();
                    block_text.clear();
                    continue;
                }
                --block_depth;
            }
            block_text += c;
            continue;
        }
        if (comment) {
            if (c == '\r' || c == '\n')
                comment = false;
            continue;
        }
        if (is_space(c))
            continue;
        if (c == '"') {
            mode = mode_t::quoted;
        } else if (c == '{') {
            if (pending_key.empty())
                return;
            mode = mode_t::block;
            block_depth = 0;
        } else if (c == '\\') {
            comment = true;
        }
    }
    // Assigned only after the whole text was walked: an exception or the early return above leaves
    // the object's former contents untouched.
    m_values = std::move(values);
    m_children = std::move(children);
}

bool acf::has_key(const std::string& key) const
{
    const std::string lowered = lower_ascii(key);
    return m_values.count(lowered) != 0 || m_children.count(lowered) != 0;
}

std::string acf::get_value(const std::string& key) const
{
    const auto found = m_values.find(lower_ascii(key));
    return found == m_values.end() ? std::string() : found->second;
}

acf acf::get_sub_value(const std::string& key) const
{
    const auto found = m_children.find(lower_ascii(key));
    // A missing block gives an empty acf, so a chained get_value on it yields an empty string
    // instead of failing.
    return found == m_children.end() ? acf() : found->second;
}

}  // namespace vyro::detection::steam
