#pragma once
// Property lists (Info.plist and the like), XML or binary.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/filesystem/path.hpp>

namespace vyro::foundation {

// One value of a property list. Dictionaries keep their keys in file order.
class plist_value {
public:
    enum class kind { boolean, integer, real, string, date, data, array, dictionary, uid };

    plist_value() = default;
    static plist_value make_boolean(bool value);
    static plist_value make_integer(std::int64_t value);
    static plist_value make_real(double value);
    static plist_value make_string(std::string value);
    static plist_value make_data(std::string bytes);
    // Seconds since 2001-01-01 00:00:00 UTC, the property-list epoch.
    static plist_value make_date(double seconds);
    static plist_value make_uid(std::uint64_t value);
    static plist_value make_array(std::vector<plist_value> items);
    static plist_value make_dictionary(std::vector<std::pair<std::string, plist_value>> entries);

    kind type() const { return m_kind; }
    bool is_string() const { return m_kind == kind::string; }
    bool is_dictionary() const { return m_kind == kind::dictionary; }
    bool is_array() const { return m_kind == kind::array; }

    // The text of a string, the bytes of data; null for other kinds.
    const std::string* as_string() const;
    const std::string* as_data() const;
    std::optional<std::int64_t> as_integer() const;
    std::optional<double> as_real() const;
    std::optional<bool> as_boolean() const;

    // The value read as a 32-bit integer the way Foundation's `intValue`
    // reads numbers and strings: a number is truncated (a real is clamped);
    // a string is read from its start (leading blanks, a sign, decimal
    // digits), clamping to the int range, 0 when it holds no number;
    // booleans give 0 or 1; every other kind gives 0.
    int int_value() const;

    // A string as is; an integer or real in decimal; empty otherwise.
    std::string text() const;

    // Array items and dictionary values (in file order); empty for scalars.
    const std::vector<plist_value>& items() const { return m_items; }
    // Dictionary keys, parallel to items(); empty for other kinds.
    const std::vector<std::string>& keys() const { return m_keys; }
    // The value of a dictionary key; null when absent or not a dictionary.
    const plist_value* find(const std::string& key) const;

private:
    kind m_kind = kind::dictionary;
    bool m_boolean = false;
    std::int64_t m_integer = 0;
    double m_real = 0;
    std::string m_text;
    std::vector<std::string> m_keys;
    std::vector<plist_value> m_items;
};

// Parses XML or binary property-list bytes. Empty on malformed input,
// input over 16 MiB, nesting deeper than 512 levels, or more than 131072
// values. A binary list may refer to one string or number from many places
// (writers store equal scalars once) but to a container from one place only,
// and its text and data may expand to 32 MiB at most.
std::optional<plist_value> parse_property_list(const std::string& bytes);

// Reads and parses a regular file (a folder or device is refused). Empty
// when the file cannot be read or does not parse.
std::optional<plist_value> read_property_list(const boost::filesystem::path& file);

}  // namespace vyro::foundation
