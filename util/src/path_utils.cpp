#include "vyro/util/path_utils.hpp"

#include "vyro/kit/logger.hpp"

#include <boost/filesystem/directory.hpp>
#include <boost/filesystem/operations.hpp>

namespace vyro::util::path_utils {

namespace fs = boost::filesystem;

namespace {

// Paths hold bytes; only the classic locale's letters change, whatever the
// global locale says.
std::string ascii_lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// The caller's code ends up holding the last failure.
void note(boost::system::error_code& error, const boost::system::error_code& step) {
    if (step) error = step;
}

void copy_entry(const fs::path& source, const fs::path& destination, boost::system::error_code& error,
                bool top) {
    boost::system::error_code step;
    if (!top && fs::is_symlink(fs::symlink_status(source, step))) {
        fs::copy_symlink(source, destination, step);
        note(error, step);
        return;
    }
    if (fs::is_directory(source, step)) {
        fs::create_directories(destination, step);
        note(error, step);
        for (fs::directory_iterator it(source, step), end; !step && it != end; it.increment(step)) {
            copy_entry(it->path(), destination / it->path().filename(), error, false);
        }
        note(error, step);
    } else if (fs::is_regular_file(source, step)) {
        fs::copy(source, destination, step);
        note(error, step);
    } else {
        note(error, step);
    }
    fs::permissions(destination, fs::status(source).permissions(), step);
    note(error, step);
}

}  // namespace

std::string to_lower_path(const fs::path& path) {
    if (path.empty()) return std::string();
    return ascii_lower(path.native());
}

std::string to_lower_path(const std::string& path) { return to_lower_path(fs::path(path)); }

std::string to_preferred_path(const std::string& path) {
    if (path.empty()) return std::string();
    fs::path preferred(path);
    preferred.make_preferred();
    return preferred.string();
}

std::string standardize_path(const fs::path& path) {
    fs::path preferred = path;
    preferred.make_preferred();
    return to_lower_path(preferred);
}

std::string standardize_path(const std::string& path) {
    if (path.empty()) return std::string();
    return standardize_path(fs::path(path));
}

bool create_directories(const fs::path& path) {
    if (path.empty() || fs::is_directory(path)) return false;
    boost::system::error_code error;
    if (fs::create_directories(path, error)) return true;
    VYRO_LOG_ERROR("util", "Failed to create directories with path: %s. Error: %s", path.c_str(),
                   error ? error.message().c_str() : "nothing was created");
    return false;
}

void recursive_copy(const fs::path& source, const fs::path& destination, boost::system::error_code& error) {
    copy_entry(source, destination, error, true);
}

}  // namespace vyro::util::path_utils
