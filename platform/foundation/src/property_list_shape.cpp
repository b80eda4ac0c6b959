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

// The binary form keeps its objects in a table and containers refer to them
// by index. Walked without recursion before the parser (which recurses once
// per level and parses an object again for every reference to it) sees the
// bytes: a container reached twice (a cycle, or a shared branch that would
// multiply on expansion), nesting beyond the limit, or an expansion with too
// many values or too many bytes of text and data is refused. Scalars may be
// shared: writers store equal strings and numbers once.
class binary_shape_reader {
public:
    explicit binary_shape_reader(const std::string& bytes) : m_bytes(bytes), m_size(bytes.size()) {}

    bool acceptable() { return read_trailer() && walk(); }

private:
    struct object_info {
        bool container = false;
        std::size_t start = 0;      // first reference of a container, first byte of a scalar's payload
        std::uint64_t refs = 0;     // references of a container
        std::uint64_t keys = 0;     // of which the first `keys` are a dictionary's keys
        unsigned type = 0;          // the marker's high nibble
        std::uint64_t length = 0;   // of a string or data: bytes, or UTF-16 units
        std::uint64_t payload = 0;  // bytes of text or data a scalar expands to
    };
    struct frame {
        object_info info;
        std::uint64_t next;
    };

    unsigned byte(std::size_t at) const { return static_cast<unsigned char>(m_bytes[at]); }

    std::uint64_t big_endian(std::size_t at, std::size_t width) const
    {
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < width; ++i)
            value = (value << 8) | byte(at + i);
        return value;
    }

    std::uint64_t offset_of(std::uint64_t object) const
    {
        return big_endian(m_table + object * m_offset_size, m_offset_size);
    }

    // The last 32 bytes: the widths of offsets and references, the count of
    // objects, the top object and where the offset table starts. False when
    // they cannot describe a table inside the document.
    bool read_trailer()
    {
        if (m_size < 8 + 32)
            return false;
        m_trailer = m_size - 32;
        m_offset_size = byte(m_trailer + 6);
        m_ref_size = byte(m_trailer + 7);
        m_count = big_endian(m_trailer + 8, 8);
        m_top = big_endian(m_trailer + 16, 8);
        m_table = big_endian(m_trailer + 24, 8);
        return !(m_offset_size < 1 || m_offset_size > 8 || m_ref_size < 1 || m_ref_size > 8 || m_count == 0 ||
                 m_count > m_size || m_top >= m_count || m_table > m_trailer ||
                 (m_trailer - m_table) / m_offset_size < m_count);
    }

    // Types whose marker's low nibble is a count: strings, data and containers.
    static bool counted(unsigned type)
    {
        return type == 0x4 || type == 0x5 || type == 0x6 || type == 0xA || type == 0xB || type == 0xC || type == 0xD;
    }

    // At `pos`, just after a marker whose count did not fit its low nibble:
    // the count as an integer object, leaving `pos` after it.
    bool read_long_count(std::uint64_t& pos, std::uint64_t& n) const
    {
        if (pos >= m_table || (byte(pos) >> 4) != 0x1)
            return false;
        std::size_t width = std::size_t(1) << (byte(pos) & 0x0F);
        if (width > 8 || pos + 1 + width > m_table)
            return false;
        n = big_endian(pos + 1, width);
        pos += 1 + width;
        return true;
    }

    // False for a malformed object.
    bool inspect(std::uint64_t object, object_info& info) const
    {
        std::uint64_t at = offset_of(object);
        info = object_info{};
        if (at < 8 || at >= m_table)
            return false;
        unsigned marker = byte(at);
        unsigned type = marker >> 4;
        info.type = type;
        if (!counted(type))
            return true;
        std::uint64_t n = marker & 0x0F;
        std::uint64_t pos = at + 1;
        if (n == 0x0F && !read_long_count(pos, n))
            return false;
        if (n > m_size)
            return false;
        if (type == 0x4 || type == 0x5 || type == 0x6) {
            if (pos + (type == 0x6 ? 2 * n : n) > m_table)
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
        if (pos + n * m_ref_size > m_table)
            return false;
        info.container = true;
        info.start = static_cast<std::size_t>(pos);
        info.refs = n;
        return true;
    }

    bool holds_nul(const object_info& info) const
    {
        if (info.type == 0x5)
            return std::memchr(m_bytes.data() + info.start, 0, static_cast<std::size_t>(info.length)) != nullptr;
        if (info.type == 0x6) {
            for (std::uint64_t i = 0; i < info.length; ++i)
                if (byte(info.start + 2 * i) == 0 && byte(info.start + 2 * i + 1) == 0)
                    return true;
        }
        return false;
    }

    // Every reference from the top object down, depth first.
    bool walk()
    {
        m_reached.assign(static_cast<std::size_t>(m_count), false);
        frame first{{}, 0};
        if (!inspect(m_top, first.info))
            return false;
        m_reached[m_top] = true;
        m_payload += first.info.payload;
        if (first.info.container)
            m_stack.push_back(first);
        while (!m_stack.empty()) {
            frame& current = m_stack.back();
            if (current.next == current.info.refs) {
                m_stack.pop_back();
                continue;
            }
            std::uint64_t child = big_endian(current.info.start + current.next * m_ref_size, m_ref_size);
            ++current.next;
            const bool is_key = current.next <= current.info.keys;
            if (!enter(child, is_key))
                return false;
        }
        return true;
    }

    // Counts one reference to `child` (a dictionary's key when `is_key`) and
    // puts a container on the stack. False when the object is malformed or
    // a limit is passed.
    bool enter(std::uint64_t child, bool is_key)
    {
        if (child >= m_count || ++m_nodes > max_nodes)
            return false;
        frame next{{}, 0};
        if (!inspect(child, next.info))
            return false;
        // libplist stops the program on a key that holds NUL.
        if (is_key && holds_nul(next.info))
            return false;
        m_payload += next.info.payload;
        if (m_payload > max_payload)
            return false;
        if (!next.info.container)
            return true;
        if (m_reached[child] || m_stack.size() >= static_cast<std::size_t>(max_depth))
            return false;
        m_reached[child] = true;
        m_stack.push_back(next);
        return true;
    }

    const std::string& m_bytes;
    const std::size_t m_size;
    std::size_t m_trailer = 0;
    std::size_t m_offset_size = 0;
    std::size_t m_ref_size = 0;
    std::uint64_t m_count = 0;
    std::uint64_t m_top = 0;
    std::uint64_t m_table = 0;
    std::vector<bool> m_reached;
    std::vector<frame> m_stack;
    std::uint64_t m_nodes = 1;
    std::uint64_t m_payload = 0;
};

}  // namespace

bool binary_shape_acceptable(const std::string& bytes) { return binary_shape_reader(bytes).acceptable(); }

bool xml_shape_acceptable(const std::string& bytes) { return xml_shape_reader(bytes).acceptable(); }

}  // namespace vyro::foundation
