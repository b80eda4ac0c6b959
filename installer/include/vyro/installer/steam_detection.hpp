#pragma once
// Finding the folder of an installed Steam game from its app id, by reading
// Steam's own files: the user's Steam folder ("Library/Application
// Support/Steam" in the home folder), its library list
// "steamapps/libraryfolders.vdf" and the app manifest
// "steamapps/appmanifest_<app id>.acf" of each library. Nothing is written;
// nothing is kept between calls; any thread, each call on its own objects.
//
// The files belong to the user and are read by the engine running as root,
// so they are outside input:
// - a file is opened without following a link another user could have
//   planted, must be a regular file of at most 4 MiB, and is read to its
//   end: a read error, a folder, a link or an oversized file ends detect()
//   with an exception (vyro::util::binary_stream_exception), never a
//   silent "not found";
// - blocks nest at most 16 levels: deeper text throws steam::format_error;
// - a library path must be absolute and hold no ".." (an empty or relative
//   one is passed over, never taken against the working folder);
// - "installdir" must be one path component (not empty, ".", ".." and
//   without "/"): anything else means the game is not in that library.
// Existence queries that fail for another reason than absence throw
// boost::filesystem::filesystem_error.

#include <map>
#include <stdexcept>
#include <string>

#include <boost/filesystem/path.hpp>

namespace vyro::detection::steam {

class format_error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One block of Steam's KeyValues text: its key/value pairs and its nested
// blocks, each under its key lower-cased (ASCII letters only). A key may
// name a value and a block at once. A value type.
class acf {
public:
    static constexpr int depth_limit = 16;
    static constexpr std::size_t file_size_limit = 4u << 20;

    // Parses the whole file with parse_text. Throws
    // vyro::util::binary_stream_exception ("Failed to open file!" when it
    // cannot be opened or is not a regular file, "Failed to read from
    // file!" on a read error or past file_size_limit) and format_error.
    void parse_file(const boost::filesystem::path& path);

    // Replaces this object's content with what the text holds when the
    // parse runs to the end of the text; keeps it when the text is empty or
    // the parse stops at an opening brace that has no key. Malformed text is
    // no error: what could be read is kept. Throws format_error when blocks
    // nest deeper than depth_limit (the object is then unchanged).
    void parse_text(const std::string& text);

    bool has_key(const std::string& key) const;
    // The value under the key; empty when there is none.
    std::string get_value(const std::string& key) const;
    // The block under the key; an empty object when there is none.
    acf get_sub_value(const std::string& key) const;

private:
    void _parse(const std::string& text, int depth);

    std::map<std::string, std::string> m_values;
    std::map<std::string, acf> m_children;
};

// The game's folder in the library: library/steamapps/common/<installdir>
// when the library's app manifest names one; an empty path when the
// manifest is missing, lacks "AppState", or names no acceptable folder.
// Whether the folder exists is left to the caller.
boost::filesystem::path get_app_path_from_library(const boost::filesystem::path& library, const std::string& app_id);

// The game's folder for the app id, or the empty text when the app id is
// not a number (nothing is read then) or no library holds the game. The
// Steam folder's own library is searched first, then the libraries the list
// names under "LibraryFolders" as "1", "2", ... up to the first missing
// number (a doubled backslash in a path counts as one).
std::string detect(const std::string& app_id);

}  // namespace vyro::detection::steam
