#pragma once
// Pipeline URIs: "pipeline://" + depot name + "/" + file path within the
// depot, naming one file of the downloaded build wherever its depot was
// unpacked.
//
// The accepted texts are exactly those of the pattern s_pipeline_regex
// (ECMAScript, case-sensitive, [[:alnum:]] of the classic locale): a depot
// name of letters, digits and "_", and a file path of letters, digits, "_",
// "/" and ".". They are matched by linear code, so that a text of any length
// is handled at once; the pattern text is kept as the definition.
//
// A pipeline_uri is an immutable value and may be read from several threads.
// A scanner belongs to one thread at a time.

#include <cstddef>
#include <regex>
#include <string>

namespace vyro::util {

// "pipeline:\/\/([[:alnum:]_]*)\/([[:alnum:]_\/\.]*)"
extern const char s_pipeline_regex[];

class pipeline_uri {
public:
    // Parses a whole text. A text that is not a pipeline URI as a whole gives
    // an invalid URI with empty parts, and so does one whose file path has a
    // ".." part: joined to the depot's folder it would name a file outside
    // it. One with an empty depot name or file path keeps the other part and
    // is invalid.
    explicit pipeline_uri(const std::string& uri);
    // Stores the parts unchanged. Such a URI is never validated: is_valid()
    // is false whatever the parts hold.
    pipeline_uri(const std::string& depot, std::string filepath);

    bool is_valid() const { return m_valid; }
    std::string depot() const { return m_depot; }
    std::string filepath() const { return m_filepath; }
    // "pipeline://" + depot + "/" + file path, whatever is_valid() says.
    std::string uri() const;

private:
    void validate();

    bool m_valid = false;
    std::string m_depot;
    std::string m_filepath;
};

// Where a scan found a URI: sub-match 0 is the whole URI, 1 the depot name,
// 2 the file path. The iterators point into the text of that scan, which the
// caller keeps alive and unchanged while it uses them. Empty when nothing was
// found.
class pipeline_uri_match {
public:
    using sub_match = std::sub_match<std::string::const_iterator>;

    bool empty() const { return !m_found; }
    std::size_t size() const { return m_found ? 3 : 0; }
    // An unmatched sub-match for an index past the end, or when empty.
    const sub_match& operator[](std::size_t n) const;
    std::string str(std::size_t n = 0) const { return (*this)[n].str(); }
    // Offset of a sub-match from the start of the scanned text.
    std::ptrdiff_t position(std::size_t n = 0) const;
    std::ptrdiff_t length(std::size_t n = 0) const { return (*this)[n].length(); }

private:
    friend class pipeline_uri_scanner;

    bool m_found = false;
    std::string::const_iterator m_text_begin{};
    sub_match m_subs[3];
    sub_match m_unmatched;
};

class pipeline_uri_scanner {
public:
    pipeline_uri_scanner() = default;

    // Finds the leftmost pipeline URI in the text, each part taking the
    // longest run of its characters (so a directly following "." joins the
    // file path). Only the first URI of a text is found. The result refers
    // into `text`: keep it alive and unchanged while using uri() or match().
    bool scan(const std::string& text);
    // A temporary text would be gone before the result is read.
    bool scan(std::string&& text) = delete;

    // The URI found by the last scan, parsed again from its text; an invalid
    // URI with empty parts when the last scan found nothing.
    pipeline_uri uri() const;

    pipeline_uri_match match() const { return m_match; }

private:
    pipeline_uri_match m_match;
};

}  // namespace vyro::util
