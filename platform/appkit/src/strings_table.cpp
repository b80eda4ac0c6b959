/*
 * Reads a ".strings" table into a map and looks texts up in it. load() hands a file's bytes to
 * parse(), which checks the size and runs a parser over them; english() sends the built-in text
 * the same way. The parser moves one position forward through the text and counts lines. Its first
 * failure stops it and sets the message, which goes out through the optional error pointer.
 * Entries read before a failure are dropped, so a caller gets a whole table or none.
 */
#include "vyro/appkit/strings_table.hpp"

#include <fstream>
#include <sstream>

#include "english_strings.hpp"

namespace vyro::appkit {

namespace {

// Keeps a reference to the text, which must outlive it. The position and the error are not reset,
// so one object serves one run.
class parser {
public:
    explicit parser(const std::string& text) : m_text(text) {}

    bool run(std::map<std::string, std::string>& out)
    {
        for (;;) {
            if (!skip_blank())
                return false;
            // The text may end only here, between entries. An empty text, or one with only
            // comments, gives an empty table.
            if (m_pos == m_text.size())
                return true;
            std::string key;
            std::string value;
            // The chain stops at the first step that fails, and that step has already set the
            // error. The semicolon is required after the last entry too.
            if (!quoted(key) || !skip_blank() || !expect('=') || !skip_blank() || !quoted(value) || !skip_blank() ||
                !expect(';'))
                return false;
            out[key] = value;
        }
    }

    std::string error() const { return m_error; }

private:
    // Returns false so that callers can report and leave in one statement.
    bool fail(const std::string& what)
    {
        m_error = "strings table, line " + std::to_string(m_line) + ": " + what;
        return false;
    }

    // White space and comments; false on an unterminated comment.
    bool skip_blank()
    {
        while (m_pos < m_text.size()) {
            const char c = m_text[m_pos];
            if (c == '\n') {
                ++m_line;
                ++m_pos;
            } else if (c == ' ' || c == '\t' || c == '\r') {
                ++m_pos;
            } else if (m_text.compare(m_pos, 2, "/*") == 0) {
                const auto end = m_text.find("*/", m_pos + 2);
                if (end == std::string::npos)
                    return fail("comment without end");
                // The jump below skips the comment's line breaks, so they are counted here to keep
                // error lines right.
                for (auto i = m_pos; i < end; ++i)
                    if (m_text[i] == '\n')
                        ++m_line;
                m_pos = end + 2;
            } else if (m_text.compare(m_pos, 2, "//") == 0) {
                const auto end = m_text.find('\n', m_pos);
                // Stops at the line break, not after it, so that the loop counts it.
                m_pos = end == std::string::npos ? m_text.size() : end;
            } else {
                break;
            }
        }
        return true;
    }

    bool expect(char c)
    {
        if (m_pos < m_text.size() && m_text[m_pos] == c) {
            ++m_pos;
            return true;
        }
        return fail(std::string("expected '") + c + "'");
    }

    // Four hex digits reach at most 0xFFFF, so three bytes are enough. For example, 0xE9 becomes
    // the bytes C3 A9.
    static void append_utf8(std::string& out, unsigned code)
    {
        if (code < 0x80) {
            out += static_cast<char>(code);
        } else if (code < 0x800) {
            out += static_cast<char>(0xC0 | (code >> 6));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            out += static_cast<char>(0xE0 | (code >> 12));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        }
    }

    // Appends to `out`, which the caller passes empty; after a failure it may hold part of the
    // text.
    bool quoted(std::string& out)
    {
        if (!expect('"'))
            return false;
        while (m_pos < m_text.size()) {
            const char c = m_text[m_pos++];
            if (c == '"')
                return true;
            // A quoted text may span lines; the break is counted here and kept in the text below.
            if (c == '\n')
                ++m_line;
            if (c != '\\') {
                out += c;
                continue;
            }
            // A backslash as the very last character ends the loop and is reported as a missing
            // quote.
            if (m_pos == m_text.size())
                break;
            const char e = m_text[m_pos++];
            switch (e) {
            case '"':
                out += '"';
                break;
            case '\\':
                out += '\\';
                break;
            case 'n':
                out += '\n';
                break;
            case 't':
                out += '\t';
                break;
            case 'r':
                out += '\r';
                break;
            case 'u': {
                // The position never passes the end, so the subtraction cannot wrap.
                if (m_text.size() - m_pos < 4)
                    return fail("short \\u escape");
                unsigned code = 0;
                for (int i = 0; i < 4; ++i) {
                    const char h = m_text[m_pos++];
                    code <<= 4;
                    if (h >= '0' && h <= '9')
                        code |= static_cast<unsigned>(h - '0');
                    else if (h >= 'a' && h <= 'f')
                        code |= static_cast<unsigned>(h - 'a' + 10);
                    else if (h >= 'A' && h <= 'F')
                        code |= static_cast<unsigned>(h - 'A' + 10);
                    else
                        return fail("bad \\u escape");
                }
                // Half of a surrogate pair has no UTF-8 form, and pairs are not joined. A
                // character above U+FFFF can stand in the table directly, as its bytes are copied
                // unchanged.
                if (code >= 0xD800 && code <= 0xDFFF)
                    return fail("surrogate in \\u escape");
                append_utf8(out, code);
                break;
            }
            default:
                return fail(std::string("unknown escape \\") + e);
            }
        }
        return fail("text without closing quote");
    }

    const std::string& m_text;
    std::size_t m_pos = 0;
    int m_line = 1;
    std::string m_error;
};

}  // namespace

std::optional<strings_table> strings_table::parse(const std::string& text, std::string* error)
{
    if (text.size() > max_size) {
        if (error != nullptr)
            *error = "strings table of " + std::to_string(text.size()) + " bytes is larger than the limit";
        return std::nullopt;
    }
    std::map<std::string, std::string> entries;
    parser p(text);
    if (!p.run(entries)) {
        if (error != nullptr)
            *error = p.error();
        return std::nullopt;
    }
    return strings_table(std::move(entries));
}

std::optional<strings_table> strings_table::load(const std::string& path, std::string* error)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        if (error != nullptr)
            *error = "cannot open strings table " + path;
        return std::nullopt;
    }
    std::string text;
    // One byte above the limit is enough for parse() to refuse a larger file without reading it
    // all. Its message then gives 1048577 bytes, whatever the file's real size.
    text.resize(max_size + 1);
    in.read(&text[0], static_cast<std::streamsize>(text.size()));
    // A file shorter than the buffer sets the end and fail flags, which is normal here; only the
    // bad flag means a read error.
    if (in.bad()) {
        if (error != nullptr)
            *error = "cannot read strings table " + path;
        return std::nullopt;
    }
    // Cuts the buffer to the bytes really read, or the parser would meet the zeros behind them.
    text.resize(static_cast<std::size_t>(in.gcount()));
    return parse(text, error);
}

const strings_table& strings_table::english()
{
    // Parsed once, on first use; C++ makes this initialisation safe between threads. If the
    // built-in text did not parse, the table would be empty and each lookup would give an empty
    // text.
    static const strings_table table = [] {
        auto parsed = parse(detail::english_strings_text);
        return parsed ? *parsed : strings_table();
    }();
    return table;
}

std::string strings_table::localized(const std::string& key) const
{
    // find() leaves the map as it is, while operator[] would insert missing keys and does not work
    // on a const map.
    const auto found = m_entries.find(key);
    return found == m_entries.end() ? std::string() : found->second;
}

}  // namespace vyro::appkit
