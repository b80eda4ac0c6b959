/*
 * Turns property-list bytes into a tree of plist_value that owns its data, with libplist doing the
 * parsing. A file is read whole, then its size and shape are checked, and after that libplist
 * builds its own nodes, which convert() copies recursively before they are freed. The shape check
 * has to come before the parser, because it refuses input that libplist would stop the program on.
 * A failure at any depth discards the whole result, so a caller gets a complete tree or nothing.
 */
#include "vyro/foundation/property_list.hpp"

#include "property_list_shape.hpp"

#include <cerrno>
#include <climits>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vyro::foundation {

namespace {

constexpr std::size_t max_bytes = 16u << 20;
using plist_limits::max_depth;

// Owns the root node, and freeing it frees every node below. The nodes convert() walks are
// borrowed from it, so it must outlive the conversion. It must not be copied, or the tree would be
// freed twice.
struct plist_holder {
    plist_t node = nullptr;
    ~plist_holder()
    {
        if (node != nullptr)
            plist_free(node);
    }
};

// Owns a buffer that libplist allocated for the caller, such as a dictionary key or the bytes of a
// data node.
struct malloced {
    char* text = nullptr;
    ~malloced() { std::free(text); }
};

std::optional<plist_value> convert(plist_t node, int depth);

std::optional<plist_value> convert_array(plist_t node, int depth)
{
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

std::optional<plist_value> convert_dictionary(plist_t node, int depth)
{
    std::vector<std::pair<std::string, plist_value>> entries;
    plist_dict_iter it = nullptr;
    plist_dict_new_iter(node, &it);
    if (it == nullptr)
        return std::nullopt;
    for (;;) {
        // Declared inside the loop so that each round frees its own key, also when the loop ends
        // or returns early.
        malloced key;
        plist_t value = nullptr;
        plist_dict_next_item(node, it, &key.text, &value);
        // The iterator signals its end with a null value, not with a return code.
        if (value == nullptr)
            break;
        auto converted = convert(value, depth + 1);
        if (!converted || key.text == nullptr) {
            // The iterator is a plain allocation of its own, apart from the node tree, so both
            // ways out of the loop have to free it.
            std::free(it);
            return std::nullopt;
        }
        entries.emplace_back(key.text, std::move(*converted));
    }
    std::free(it);
    return plist_value::make_dictionary(std::move(entries));
}

std::optional<plist_value> convert(plist_t node, int depth)
{
    // A failed parse leaves the root null and ends here. The root has depth 0, so with a limit of
    // 512 the innermost of 512 nested arrays is at 511 and its scalars at 512, which still passes.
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
        // Unsigned values from 2^63 up turn negative as well: 18446744073709551615 is stored as
        // -1.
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
        // 5 seconds and 250000 microseconds become 5.25.
        return plist_value::make_date(seconds + microseconds / 1e6);
    }
    case PLIST_UID: {
        std::uint64_t value = 0;
        plist_get_uid_val(node, &value);
        return plist_value::make_uid(value);
    }
    case PLIST_ARRAY:
        return convert_array(node, depth);
    case PLIST_DICT:
        return convert_dictionary(node, depth);
    // A node of another type fails the whole document instead of being left out.
    default:
        return std::nullopt;
    }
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
    // Shares m_real with reals; as_real() checks the kind, so a date is not read as a number.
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

// Splits the pairs into two vectors that must stay the same length and order, since find() uses a
// key's index to pick its value. Duplicate keys are all kept.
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

// The pointer refers into this value, so it is good only while the value lives and is not assigned
// to.
const std::string* plist_value::as_string() const { return m_kind == kind::string ? &m_text : nullptr; }

const std::string* plist_value::as_data() const { return m_kind == kind::data ? &m_text : nullptr; }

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
    // 4294967298 gives 2, and 2147483648 gives -2147483648.
    case kind::integer:
        // Truncation to the low 32 bits, as a C cast of the 64-bit number.
        return static_cast<int>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(m_integer)));
    case kind::real:
        // NaN fails both comparisons below and would reach the cast, which is undefined for it, as
        // it is for numbers outside the int range.
        if (std::isnan(m_real))
            return 0;
        if (m_real >= static_cast<double>(INT_MAX))
            return INT_MAX;
        if (m_real <= static_cast<double>(INT_MIN))
            return INT_MIN;
        return static_cast<int>(m_real);
    case kind::string: {
        std::size_t i = 0;
        while (i < m_text.size() && (m_text[i] == ' ' || m_text[i] == '\t' || m_text[i] == '\n' || m_text[i] == '\r' ||
                                     m_text[i] == '\f' || m_text[i] == '\v'))
            ++i;
        bool negative = false;
        if (i < m_text.size() && (m_text[i] == '+' || m_text[i] == '-'))
            negative = m_text[i++] == '-';
        long long value = 0;
        for (; i < m_text.size() && m_text[i] >= '0' && m_text[i] <= '9'; ++i) {
            value = value * 10 + (m_text[i] - '0');
            // Stopping here keeps the next multiplication from overflowing on long digit runs. The
            // limit is one above INT_MAX so that "-2147483648" is still read exactly;
            // "-99999999999" stops at 9999999999, is negated and then clamped to INT_MIN.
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
        // 17 significant digits are enough to read back the same double, at the price of 0.1
        // showing as "0.10000000000000001".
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
    // A linear search in file order, so the first of several equal keys wins.
    for (std::size_t i = 0; i < m_keys.size(); ++i) {
        if (m_keys[i] == key)
            return &m_items[i];
    }
    return nullptr;
}

std::optional<plist_value> parse_property_list(const std::string& bytes)
{
    // The upper bound also keeps the casts of the size to 32 bits below from losing anything.
    if (bytes.empty() || bytes.size() > max_bytes)
        return std::nullopt;
    // Whatever lacks this signature, including input shorter than eight bytes, is taken as XML.
    bool binary = bytes.compare(0, 8, "bplist00") == 0;
    if (binary ? !binary_shape_acceptable(bytes) : !xml_shape_acceptable(bytes))
        return std::nullopt;
    plist_holder root;
    if (binary)
        plist_from_bin(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &root.node);
    else
        plist_from_xml(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &root.node);
    // The parser's return code is not needed, as convert() refuses a null root. The copy is
    // finished before root frees the nodes.
    return convert(root.node, 0);
}

std::optional<plist_value> read_property_list(const boost::filesystem::path& file)
{
    // Without O_NONBLOCK, opening a FIFO that has no writer would hang before the type check below
    // could refuse it.
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return std::nullopt;
    struct stat info {};
    // Checking the open descriptor, not the path, ensures that the file examined is the one read,
    // even if the path is replaced meanwhile.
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
        // Zero means the file became shorter after its size was taken; it ends the loop just as an
        // error does.
        if (n <= 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    // A short read is refused, since the rest of the buffer would still be zero bytes. An empty
    // file gets past this and is refused by parse_property_list().
    if (done != bytes.size())
        return std::nullopt;
    return parse_property_list(bytes);
}

}  // namespace vyro::foundation
