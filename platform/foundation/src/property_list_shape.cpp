#include "property_list_shape.hpp"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <vector>

namespace vyro::foundation {

namespace {

using plist_limits::max_depth;
using plist_limits::max_nodes;
using plist_limits::max_payload;

// Reads an XML property list the way libplist's parser splits it (processing
// instructions, comments, the DOCTYPE with its internal subset, CDATA inside
// text, quoted attribute values) without building anything, so that a
// document too deep or too large is refused before the parser sees it.
// Whatever the parser would refuse is refused here too; where the two could
// disagree this reader counts more, never less.
class xml_shape_reader {
public:
    explicit xml_shape_reader(const std::string& bytes) : m_bytes(bytes) {}

    // True when the parser may see the document: well formed as far as
    // this reader looks, within the depth and the count of values.
    bool acceptable()
    {
        std::uint64_t nodes = 0;
        bool complete = false;
        std::vector<bool> open;  // true for a dictionary, false for an array
        const std::size_t n = m_bytes.size();
        while (m_pos < n) {
            m_pos = m_bytes.find('<', m_pos);
            if (m_pos == std::string::npos)
                break;
            if (starts_with("<?")) {
                if (!skip_past("?>", true))
                    return false;
            } else if (starts_with("<!--")) {
                m_pos += 4;
                if (!skip_past("-->", false))
                    return false;
            } else if (starts_with("<!DOCTYPE")) {
                if (!skip_doctype())
                    return false;
            } else if (starts_with("<!")) {
                return false;
            } else {
                std::string name;
                bool empty = false;
                if (!read_tag(name, empty))
                    return false;
                if (name == "plist" || name == "/plist")
                    continue;
                // One value per document: libplist would build a second
                // one apart from the result and never free it.
                if (complete)
                    return false;
                if (name == "array" || name == "dict") {
                    ++nodes;
                    if (!empty) {
                        open.push_back(name == "dict");
                        if (open.size() > static_cast<std::size_t>(max_depth))
                            return false;
                    }
                } else if (name == "/array" || name == "/dict") {
                    if (open.empty() || open.back() != (name == "/dict"))
                        return false;
                    open.pop_back();
                } else if (is_text_element(name)) {
                    ++nodes;
                    if (!empty && !skip_text(name))
                        return false;
                } else {
                    return false;
                }
                if (nodes > max_nodes)
                    return false;
                complete = open.empty();
            }
        }
        return true;
    }

private:
    static bool is_text_element(const std::string& name)
    {
        static const char* const names[] = {"key", "string", "integer", "real", "true", "false", "data", "date"};
        return std::find(std::begin(names), std::end(names), name) != std::end(names);
    }

    bool starts_with(const char* text) const { return m_bytes.compare(m_pos, std::strlen(text), text) == 0; }

    static bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

    // Moves past the next `marker`; with `quotes`, text in double quotes is
    // passed over whole. False when the marker never comes.
    bool skip_past(const char* marker, bool quotes)
    {
        const std::size_t length = std::strlen(marker);
        while (m_pos < m_bytes.size()) {
            if (m_bytes.compare(m_pos, length, marker) == 0) {
                m_pos += length;
                return true;
            }
            if (quotes && m_bytes[m_pos] == '"' && !skip_quoted())
                return false;
            ++m_pos;
        }
        return false;
    }

    // At an opening double quote: moves onto its closing quote.
    bool skip_quoted()
    {
        std::size_t close = m_bytes.find('"', m_pos + 1);
        if (close == std::string::npos)
            return false;
        m_pos = close;
        return true;
    }

    bool skip_doctype()
    {
        m_pos += 9;
        while (m_pos < m_bytes.size()) {
            char c = m_bytes[m_pos];
            if (c == '"') {
                if (!skip_quoted())
                    return false;
            } else if (c == '[') {
                return skip_past("]>", true);
            } else if (c == '>') {
                ++m_pos;
                return true;
            }
            ++m_pos;
        }
        return false;
    }

    // At '<' of an element tag: its name (a closing tag keeps its '/') and
    // whether it closes itself, leaving the position after '>'.
    bool read_tag(std::string& name, bool& empty)
    {
        const std::size_t start = ++m_pos;
        while (m_pos < m_bytes.size() && !blank(m_bytes[m_pos]) && m_bytes[m_pos] != '<' && m_bytes[m_pos] != '>')
            ++m_pos;
        if (m_pos >= m_bytes.size())
            return false;
        name.assign(m_bytes, start, m_pos - start);
        while (m_pos < m_bytes.size() && m_bytes[m_pos] != '>') {
            if (m_bytes[m_pos] == '<')
                return false;
            if (m_bytes[m_pos] == '"' && !skip_quoted())
                return false;
            ++m_pos;
        }
        if (m_pos >= m_bytes.size())
            return false;
        empty = m_bytes[m_pos - 1] == '/';
        if (empty && !name.empty() && name.back() == '/')
            name.pop_back();
        ++m_pos;
        return true;
    }

    // After the opening tag of a text element: text, comments and CDATA up
    // to its closing tag, which must follow.
    bool skip_text(const std::string& name)
    {
        for (;;) {
            m_pos = m_bytes.find('<', m_pos);
            if (m_pos == std::string::npos)
                return false;
            if (starts_with("<!--")) {
                m_pos += 4;
                if (!skip_past("-->", false))
                    return false;
            } else if (starts_with("<![CDATA[")) {
                m_pos += 9;
                if (!skip_past("]]>", false))
                    return false;
            } else if (starts_with("</")) {
                m_pos += 2;
                if (m_bytes.compare(m_pos, name.size(), name) != 0)
                    return false;
                m_pos += name.size();
                while (m_pos < m_bytes.size() && blank(m_bytes[m_pos]))
                    ++m_pos;
                if (m_pos >= m_bytes.size() || m_bytes[m_pos] != '>')
                    return false;
                ++m_pos;
                return true;
            } else {
                return false;
            }
        }
    }

    const std::string& m_bytes;
    std::size_t m_pos = 0;
};

}  // namespace

// The binary form keeps its objects in a table and containers refer to them
// by index. Walked without recursion before the parser (which recurses once
// per level and parses an object again for every reference to it) sees the
// bytes: a container reached twice (a cycle, or a shared branch that would
// multiply on expansion), nesting beyond the limit, or an expansion with too
// many values or too many bytes of text and data is refused. Scalars may be
// shared: writers store equal strings and numbers once.
bool binary_shape_acceptable(const std::string& bytes)
{
    const std::size_t size = bytes.size();
    if (size < 8 + 32)
        return false;
    auto byte = [&](std::size_t at) { return static_cast<unsigned char>(bytes[at]); };
    auto big_endian = [&](std::size_t at, std::size_t width) {
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < width; ++i)
            value = (value << 8) | byte(at + i);
        return value;
    };
    const std::size_t trailer = size - 32;
    const std::size_t offset_size = byte(trailer + 6);
    const std::size_t ref_size = byte(trailer + 7);
    const std::uint64_t count = big_endian(trailer + 8, 8);
    const std::uint64_t top = big_endian(trailer + 16, 8);
    const std::uint64_t table = big_endian(trailer + 24, 8);
    if (offset_size < 1 || offset_size > 8 || ref_size < 1 || ref_size > 8 || count == 0 || count > size ||
        top >= count || table > trailer || (trailer - table) / offset_size < count)
        return false;
    auto offset_of = [&](std::uint64_t object) { return big_endian(table + object * offset_size, offset_size); };

    struct object_info {
        bool container = false;
        std::size_t start = 0;      // first reference of a container, first byte of a scalar's payload
        std::uint64_t refs = 0;     // references of a container
        std::uint64_t keys = 0;     // of which the first `keys` are a dictionary's keys
        unsigned type = 0;          // the marker's high nibble
        std::uint64_t length = 0;   // of a string or data: bytes, or UTF-16 units
        std::uint64_t payload = 0;  // bytes of text or data a scalar expands to
    };
    // False for a malformed object.
    auto inspect = [&](std::uint64_t object, object_info& info) {
        std::uint64_t at = offset_of(object);
        info = object_info{};
        if (at < 8 || at >= table)
            return false;
        unsigned marker = byte(at);
        unsigned type = marker >> 4;
        info.type = type;
        if (type != 0x4 && type != 0x5 && type != 0x6 && type != 0xA && type != 0xB && type != 0xC &&
            type != 0xD)
            return true;
        std::uint64_t n = marker & 0x0F;
        std::uint64_t pos = at + 1;
        if (n == 0x0F) {
            if (pos >= table || (byte(pos) >> 4) != 0x1)
                return false;
            std::size_t width = std::size_t(1) << (byte(pos) & 0x0F);
            if (width > 8 || pos + 1 + width > table)
                return false;
            n = big_endian(pos + 1, width);
            pos += 1 + width;
        }
        if (n > size)
            return false;
        if (type == 0x4 || type == 0x5 || type == 0x6) {
            if (pos + (type == 0x6 ? 2 * n : n) > table)
                return false;
            // UTF-16 text grows to at most three bytes of UTF-8 per unit.
            info.payload = type == 0x6 ? n * 3 : n;
            info.start = static_cast<std::size_t>(pos);
            info.length = n;
            return true;
        }
        if (type == 0xD) {
            info.keys = n;
            n *= 2;
        }
        if (pos + n * ref_size > table)
            return false;
        info.container = true;
        info.start = static_cast<std::size_t>(pos);
        info.refs = n;
        return true;
    };

    auto holds_nul = [&](const object_info& info) {
        if (info.type == 0x5)
            return std::memchr(bytes.data() + info.start, 0, static_cast<std::size_t>(info.length)) != nullptr;
        if (info.type == 0x6) {
            for (std::uint64_t i = 0; i < info.length; ++i)
                if (byte(info.start + 2 * i) == 0 && byte(info.start + 2 * i + 1) == 0)
                    return true;
        }
        return false;
    };

    std::vector<bool> reached(static_cast<std::size_t>(count), false);
    struct frame {
        object_info info;
        std::uint64_t next;
    };
    std::vector<frame> stack;
    std::uint64_t nodes = 1;
    std::uint64_t payload = 0;
    frame first{{}, 0};
    if (!inspect(top, first.info))
        return false;
    reached[top] = true;
    payload += first.info.payload;
    if (first.info.container)
        stack.push_back(first);
    while (!stack.empty()) {
        frame& current = stack.back();
        if (current.next == current.info.refs) {
            stack.pop_back();
            continue;
        }
        std::uint64_t child = big_endian(current.info.start + current.next * ref_size, ref_size);
        ++current.next;
        if (child >= count || ++nodes > max_nodes)
            return false;
        const bool is_key = current.next <= current.info.keys;
        frame next{{}, 0};
        if (!inspect(child, next.info))
            return false;
        // libplist stops the program on a key that holds NUL.
        if (is_key && holds_nul(next.info))
            return false;
        payload += next.info.payload;
        if (payload > max_payload)
            return false;
        if (!next.info.container)
            continue;
        if (reached[child] || stack.size() >= static_cast<std::size_t>(max_depth))
            return false;
        reached[child] = true;
        stack.push_back(next);
    }
    return true;
}

bool xml_shape_acceptable(const std::string& bytes)
{
    return xml_shape_reader(bytes).acceptable();
}

}  // namespace vyro::foundation
