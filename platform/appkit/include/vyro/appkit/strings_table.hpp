#pragma once
// Localised window texts: a ".strings" table of `"KEY" = "text";` entries.
//
// Syntax read: entries `"key" = "value";`, white space anywhere between
// tokens, `/* ... */` and `// ...` comments, and in quoted texts the escapes
// \" \\ \n \t \r and \uXXXX (written out as UTF-8). A later entry of the same
// key replaces the earlier one. Anything else is an error naming the line.
//
// Limits: a table larger than 1 MiB is refused before it is read; parsing is
// one linear pass without recursion. Stateless parse; a table is a value and
// may be read from any thread once built.

#include <map>
#include <optional>
#include <string>

namespace vyro::appkit {

class strings_table {
public:
    strings_table() = default;
    explicit strings_table(std::map<std::string, std::string> entries) : m_entries(std::move(entries)) {}

    // The table in `text`; nothing (and `error` set to a text naming the
    // line) when it is malformed or too large.
    static std::optional<strings_table> parse(const std::string& text, std::string* error = nullptr);
    // The table in a file; nothing when it cannot be read or parsed.
    static std::optional<strings_table> load(const std::string& path, std::string* error = nullptr);
    // The installer's built-in English table.
    static const strings_table& english();

    // The text of `key`; the empty text when the table has none (the
    // platform's lookup with an empty default value).
    std::string localized(const std::string& key) const;
    bool contains(const std::string& key) const { return m_entries.count(key) != 0; }
    const std::map<std::string, std::string>& entries() const { return m_entries; }

    static constexpr std::size_t max_size = 1024 * 1024;

private:
    std::map<std::string, std::string> m_entries;
};

}  // namespace vyro::appkit
