#pragma once
// Feature flags: named on/off switches read once, at start-up, from
// "features.cfg" files in the folder above the program's own folder and in
// every folder above that, and held by the process-wide singleton
// vyro::util::feature_flags::features.
//
// A flag file holds lines of a flag name, "=" and one of 0, 1, false, true,
// off, on, yes, no (the value in any letter case). A line counts only when it
// matches s_features_regex as a whole, case-insensitively; the name is kept
// as written, so lookups are case-sensitive. Every other line is ignored
// without a word. Lines end at "\n"; a "\r" before it is trailing white space.
// A later definition overrides an earlier one, and files nearer the root are
// read later, so they win.
//
// One flag opens the local API to remote pages, so a flag file is read only
// when it is a regular file owned by root or by the running user and not
// writable by its group or by others; any other file is skipped with a
// level-2 log entry under "util".

#include "vyro/util/singleton.hpp"

#include <boost/filesystem/path.hpp>

#include <map>
#include <mutex>
#include <sstream>
#include <string>

namespace vyro::util::feature_flags {

// "features.cfg"
extern const std::string s_default_filename;
// The definition of a flag line (ECMAScript, matched case-insensitively as a
// whole): ([a-z0-9]+[a-z0-9 ._]*[a-z0-9]+)\s*=\s*(0|1|false|true|off|on|yes|no)\s*
// Lines are matched by linear code that accepts exactly these lines, so a
// line of any length is handled at once.
extern const std::string s_features_regex;

// The flag definitions and how often each flag was asked for. Every
// operation holds one mutex, so flags may be read from any thread while
// definitions are added.
class features : public singleton<features> {
public:
    ~features() override;

    // The flag's value, or `default_value` when it is not defined. Counts the
    // question for the name, defined or not.
    bool is_enabled(const std::string& name, bool default_value);
    // Whether the name is defined; not counted.
    bool is_defined(const std::string& name);
    std::map<std::string, bool> feature_flags();
    std::map<std::string, int> feature_flags_uses();
    // Defines the flag, or overrides its value.
    void add_feature_definition(const std::string& name, bool value);

private:
    friend class singleton<features>;
    features();

    std::mutex m_mutex;
    std::map<std::string, bool> m_definitions;
    std::map<std::string, int> m_uses;
};

// Reads flag files into the features singleton, which must exist before the
// first definition is read (else the singleton's assertion stops the
// program). Runs on the caller's thread.
class list_loader {
public:
    explicit list_loader(const std::string& filename);

    // Reads the flag file of the folder above the program's own folder and
    // of every folder above it, nearest first.
    void load();
    // Reads the flag file in `folder` and, when `recursive`, in every folder
    // above it up to the root, nearest first. An empty folder reads nothing.
    // Throws boost::filesystem::filesystem_error when a candidate's existence
    // cannot be determined; definitions read before it stay.
    void load_path(const boost::filesystem::path& folder, bool recursive);
    // Reads the lines of one file's content.
    void load_string(const std::string& text);
    // Reads lines from the stream to its end.
    void load_stream(std::istringstream& stream);
    // True for "true", "1", "yes" and "on" in any letter case.
    bool to_bool(const std::string& text) const;

private:
    std::string m_filename;
};

}  // namespace vyro::util::feature_flags
