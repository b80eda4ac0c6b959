/*
 * Keeps a table of named on/off flags and fills it from "features.cfg"-style files. A list_loader
 * finds the files, checks who owns and who may write them, splits the text into lines and hands
 * each definition to the shared features instance. Lookups and definitions take the same mutex
 * there, so flags can be queried while a load is running. A line that is no definition is skipped
 * without a message.
 */
#include "vyro/util/feature_flags.hpp"

#include "feature_line.hpp"
#include "posix_file.hpp"
#include "vyro/kit/logger.hpp"
#include "vyro/util/process.hpp"

#include <boost/filesystem/operations.hpp>

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace vyro::util::feature_flags {

const std::string s_default_filename = "features.cfg";
// Both ends of the name group need a character of their own, so a name has at least two: "ab = on"
// is a definition, "a=1" is not.
const std::string s_features_regex = "([a-z0-9]+[a-z0-9 ._]*[a-z0-9]+)\\s*=\\s*(0|1|false|true|off|on|yes|no)\\s*";

namespace fs = boost::filesystem;

namespace {

// The content of a flag file we may trust, or nothing. The checks run on the
// open file, so the file cannot be swapped between check and read.
bool read_trusted(const fs::path& candidate, std::string& content)
{
    util::detail::unique_fd fd = util::detail::open_regular_for_read(candidate);
    if (!fd) {
        VYRO_LOG_WARNING("util", "Failed to bin_read '%s': file not found or inaccessible. errno: %d\n",
                         candidate.c_str(), errno);
        return false;
    }
    // Owner and mode come from the descriptor that is read below, not from a second lookup of the
    // path.
    struct stat st;
    if (::fstat(fd.get(), &st) != 0)
        return false;
    if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
        VYRO_LOG_WARNING("util", "Ignoring flag file '%s': owned by user %u, neither root nor the running user.\n",
                         candidate.c_str(), static_cast<unsigned>(st.st_uid));
        return false;
    }
    // One write bit for group or others is enough to refuse: mode 0664 leaves 0020 here, while
    // 0644 leaves 0.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        VYRO_LOG_WARNING("util", "Ignoring flag file '%s': writable by its group or by others (mode %04o).\n",
                         candidate.c_str(), static_cast<unsigned>(st.st_mode & 07777));
        return false;
    }
    char buffer[16384];
    for (;;) {
        // A count below the buffer size marks the end of the file. A file of exactly 16384 bytes
        // therefore takes a second read, which returns 0 and appends nothing.
        const ssize_t n = util::detail::read_full(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            VYRO_LOG_WARNING("util", "Failed to bin_read '%s': %s\n", candidate.c_str(),
                             util::detail::errno_text(errno).c_str());
            return false;
        }
        content.append(buffer, static_cast<std::size_t>(n));
        if (static_cast<std::size_t>(n) < sizeof buffer)
            return true;
    }
}

}  // namespace

features::features() = default;
features::~features() = default;

// The use is counted for undefined names too, so the use table also shows which flags were asked
// for but never set.
bool features::is_enabled(const std::string& name, bool default_value)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_uses[name];
    const auto found = m_definitions.find(name);
    return found == m_definitions.end() ? default_value : found->second;
}

bool features::is_defined(const std::string& name)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_definitions.count(name) != 0;
}

// Returns a copy made under the lock, which the caller can walk while other threads go on adding
// definitions.
std::map<std::string, bool> features::feature_flags()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_definitions;
}

std::map<std::string, int> features::feature_flags_uses()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_uses;
}

// A later definition of the same name replaces the earlier one.
void features::add_feature_definition(const std::string& name, bool value)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_definitions[name] = value;
}

list_loader::list_loader(const std::string& filename) : m_filename(filename) {}

void list_loader::load() { load_path(process::executable_directory().parent_path(), true); }

void list_loader::load_path(const fs::path& folder, bool recursive)
{
    // Climbs from the folder to the root, where parent_path() becomes empty and ends the loop.
    // Since later definitions replace earlier ones, a name set in two files keeps the value from
    // the file nearer the root.
    for (fs::path current = folder; !current.empty(); current = current.parent_path()) {
        const fs::path candidate = current / m_filename;
        if (fs::exists(candidate)) {
            std::string content;
            if (read_trusted(candidate, content))
                load_string(content);
        }
        if (!recursive)
            break;
    }
}

void list_loader::load_string(const std::string& text)
{
    std::istringstream stream(text);
    load_stream(stream);
}

void list_loader::load_stream(std::istringstream& stream)
{
    std::string line;
    std::string name;
    std::string value;
    while (std::getline(stream, line, '\n')) {
        // The matcher takes a trailing carriage return as white space, so lines ending in CRLF
        // work. The name keeps its case, which makes "Dark" and "dark" two flags.
        if (detail::match_feature_line(line, name, value)) {
            features::instance()->add_feature_definition(name, to_bool(value));
        }
    }
}

// Any other word is false; after the matcher that leaves "false", "0", "no" and "off", in any
// case.
bool list_loader::to_bool(const std::string& text) const
{
    std::string lowered = text;
    for (char& c : lowered) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return lowered == "true" || lowered == "1" || lowered == "yes" || lowered == "on";
}

}  // namespace vyro::util::feature_flags
