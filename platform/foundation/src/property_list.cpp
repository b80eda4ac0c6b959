#include "vyro/foundation/property_list.hpp"

#include <cerrno>
#include <climits>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <fcntl.h>
#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vyro::foundation {

namespace {

constexpr std::size_t max_bytes = 16u << 20;
constexpr int max_depth = 512;
// Values in one document: far above any bundle's, far below what exhausts
// memory once libplist and the converted copy each hold them.
constexpr std::uint64_t max_nodes = 1u << 17;
// Bytes of text and data a binary document may expand to.
constexpr std::uint64_t max_payload = 32u << 20;

struct plist_holder {
    plist_t node = nullptr;
    ~plist_holder()
    {
        if (node != nullptr)
            plist_free(node);
    }
};

struct malloced {
    char* text = nullptr;
    ~malloced() { std::free(text); }
};

std::optional<plist_value> convert(plist_t node, int depth)
{
    if (node == nullptr || depth > max_depth)
        return std::nullopt;
    switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
        std::uint8_t value = 0;
        plist_get_bool_val(node, &value);
        return plist_value::make_boolean(value != 0);
    }
    case PLIST_UINT: {
        // libplist keeps every integer as 64 bits; negative ones come back
        // as their two's complement.
        std::uint64_t value = 0;
        plist_get_uint_val(node, &value);
        return plist_value::make_integer(static_cast<std::int64_t>(value));
    }
    case PLIST_REAL: {
        double value = 0;
        plist_get_real_val(node, &value);
        return plist_value::make_real(value);
    }
    case PLIST_STRING: {
        // By pointer and length: a string may hold NUL (a binary list's does
        // on request), where plist_get_string_val stops on an assertion.
        std::uint64_t length = 0;
        const char* text = plist_get_string_ptr(node, &length);
        return plist_value::make_string(text != nullptr ? std::string(text, length) : std::string());
    }
    case PLIST_DATA: {
        malloced bytes;
        std::uint64_t length = 0;
        plist_get_data_val(node, &bytes.text, &length);
        return plist_value::make_data(bytes.text != nullptr ? std::string(bytes.text, length) : std::string());
    }
    case PLIST_DATE: {
        std::int32_t seconds = 0;
        std::int32_t microseconds = 0;
        plist_get_date_val(node, &seconds, &microseconds);
        return plist_value::make_date(seconds + microseconds / 1e6);
    }
    case PLIST_UID: {
        std::uint64_t value = 0;
        plist_get_uid_val(node, &value);
        return plist_value::make_uid(value);
    }
    case PLIST_ARRAY: {
        std::vector<plist_value> items;
        std::uint32_t size = plist_array_get_size(node);
        items.reserve(size);
        for (std::uint32_t i = 0; i < size; ++i) {
            auto item = convert(plist_array_get_item(node, i), depth + 1);
            if (!item)
                return std::nullopt;
            items.push_back(std::move(*item));
        }
        return plist_value::make_array(std::move(items));
    }
    case PLIST_DICT: {
        std::vector<std::pair<std::string, plist_value>> entries;
        plist_dict_iter it = nullptr;
        plist_dict_new_iter(node, &it);
        if (it == nullptr)
            return std::nullopt;
        for (;;) {
            malloced key;
            plist_t value = nullptr;
            plist_dict_next_item(node, it, &key.text, &value);
            if (value == nullptr)
                break;
            auto converted = convert(value, depth + 1);
            if (!converted || key.text == nullptr) {
                std::free(it);
                return std::nullopt;
            }
            entries.emplace_back(key.text, std::move(*converted));
        }
        std::free(it);
        return plist_value::make_dictionary(std::move(entries));
    }
    default:
        return std::nullopt;
    }
}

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

}  // namespace

plist_value plist_value::make_boolean(bool value)
{
    plist_value v;
    v.m_kind = kind::boolean;
    v.m_boolean = value;
    return v;
}

plist_value plist_value::make_integer(std::int64_t value)
{
    plist_value v;
    v.m_kind = kind::integer;
    v.m_integer = value;
    return v;
}

plist_value plist_value::make_real(double value)
{
    plist_value v;
    v.m_kind = kind::real;
    v.m_real = value;
    return v;
}

plist_value plist_value::make_string(std::string value)
{
    plist_value v;
    v.m_kind = kind::string;
    v.m_text = std::move(value);
    return v;
}

plist_value plist_value::make_data(std::string bytes)
{
    plist_value v;
    v.m_kind = kind::data;
    v.m_text = std::move(bytes);
    return v;
}

plist_value plist_value::make_date(double seconds)
{
    plist_value v;
    v.m_kind = kind::date;
    v.m_real = seconds;
    return v;
}

plist_value plist_value::make_uid(std::uint64_t value)
{
    plist_value v;
    v.m_kind = kind::uid;
    v.m_integer = static_cast<std::int64_t>(value);
    return v;
}

plist_value plist_value::make_array(std::vector<plist_value> items)
{
    plist_value v;
    v.m_kind = kind::array;
    v.m_items = std::move(items);
    return v;
}

plist_value plist_value::make_dictionary(std::vector<std::pair<std::string, plist_value>> entries)
{
    plist_value v;
    v.m_kind = kind::dictionary;
    v.m_keys.reserve(entries.size());
    v.m_items.reserve(entries.size());
    for (auto& entry : entries) {
        v.m_keys.push_back(std::move(entry.first));
        v.m_items.push_back(std::move(entry.second));
    }
    return v;
}

const std::string* plist_value::as_string() const
{
    return m_kind == kind::string ? &m_text : nullptr;
}

const std::string* plist_value::as_data() const
{
    return m_kind == kind::data ? &m_text : nullptr;
}

std::optional<std::int64_t> plist_value::as_integer() const
{
    if (m_kind != kind::integer)
        return std::nullopt;
    return m_integer;
}

std::optional<double> plist_value::as_real() const
{
    if (m_kind != kind::real)
        return std::nullopt;
    return m_real;
}

std::optional<bool> plist_value::as_boolean() const
{
    if (m_kind != kind::boolean)
        return std::nullopt;
    return m_boolean;
}

int plist_value::int_value() const
{
    switch (m_kind) {
    case kind::boolean:
        return m_boolean ? 1 : 0;
    case kind::integer:
        // Truncation to the low 32 bits, as a C cast of the 64-bit number.
        return static_cast<int>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(m_integer)));
    case kind::real:
        if (std::isnan(m_real))
            return 0;
        if (m_real >= static_cast<double>(INT_MAX))
            return INT_MAX;
        if (m_real <= static_cast<double>(INT_MIN))
            return INT_MIN;
        return static_cast<int>(m_real);
    case kind::string: {
        std::size_t i = 0;
        while (i < m_text.size() && (m_text[i] == ' ' || m_text[i] == '\t' || m_text[i] == '\n' ||
                                     m_text[i] == '\r' || m_text[i] == '\f' || m_text[i] == '\v'))
            ++i;
        bool negative = false;
        if (i < m_text.size() && (m_text[i] == '+' || m_text[i] == '-'))
            negative = m_text[i++] == '-';
        long long value = 0;
        for (; i < m_text.size() && m_text[i] >= '0' && m_text[i] <= '9'; ++i) {
            value = value * 10 + (m_text[i] - '0');
            if (value > static_cast<long long>(INT_MAX) + 1)
                break;
        }
        if (negative)
            value = -value;
        if (value > INT_MAX)
            return INT_MAX;
        if (value < INT_MIN)
            return INT_MIN;
        return static_cast<int>(value);
    }
    default:
        return 0;
    }
}

std::string plist_value::text() const
{
    switch (m_kind) {
    case kind::string:
        return m_text;
    case kind::integer:
        return std::to_string(m_integer);
    case kind::real: {
        char buffer[64];
        std::snprintf(buffer, sizeof(buffer), "%.17g", m_real);
        return buffer;
    }
    default:
        return {};
    }
}

const plist_value* plist_value::find(const std::string& key) const
{
    if (m_kind != kind::dictionary)
        return nullptr;
    for (std::size_t i = 0; i < m_keys.size(); ++i) {
        if (m_keys[i] == key)
            return &m_items[i];
    }
    return nullptr;
}

std::optional<plist_value> parse_property_list(const std::string& bytes)
{
    if (bytes.empty() || bytes.size() > max_bytes)
        return std::nullopt;
    bool binary = bytes.compare(0, 8, "bplist00") == 0;
    if (binary ? !binary_shape_acceptable(bytes) : !xml_shape_reader(bytes).acceptable())
        return std::nullopt;
    plist_holder root;
    if (binary)
        plist_from_bin(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &root.node);
    else
        plist_from_xml(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &root.node);
    return convert(root.node, 0);
}

std::optional<plist_value> read_property_list(const boost::filesystem::path& file)
{
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return std::nullopt;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < 0 ||
        static_cast<std::uint64_t>(info.st_size) > max_bytes) {
        ::close(fd);
        return std::nullopt;
    }
    std::string bytes(static_cast<std::size_t>(info.st_size), '\0');
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::read(fd, &bytes[done], bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (done != bytes.size())
        return std::nullopt;
    return parse_property_list(bytes);
}

}  // namespace vyro::foundation
