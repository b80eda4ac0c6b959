#pragma once
// The depot capsule: the container every depot travels in, and its
// unpacking into the depot's folder.
//
// The layout and its constants: vyro/util/capsule_format.hpp.

#include <boost/filesystem/path.hpp>

#include "vyro/kit/directory.hpp"
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

namespace vyro::pipeline {

// Failures of the capsule itself: it cannot be opened, its magic is wrong, it
// is shorter than it declares, its header is beyond the limit, or an entry
// would land (or point) outside the depot folder.
class capsule_exception : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct file_entry {
    std::string name;
    std::int32_t mode = 0;
    std::string link;  // empty for a file
};

using buffer = std::vector<std::uint8_t>;

// Reads one capsule, in the order open, verify_header, read_header, files,
// then for each entry read_size and, for a file, its content. Each
// operation raises capsule_exception on failure ("Failed to open capsule!",
// "Capsule magic header mismatch!", "Failed to read_size() from capsule!",
// "Failed to read_at_least() from capsule!", or a header beyond the limit);
// a header that is not JSON or lacks "files", "name" or "mode" raises the
// JSON library's exception. The file is read through one buffer of
// `buffer_size` bytes of the reader's own; larger contents bypass it.
// Belongs to one thread.
class kelvra_capsule {
public:
    static constexpr std::size_t buffer_size = 1u << 20;

    explicit kelvra_capsule(boost::filesystem::path path);
    virtual ~kelvra_capsule();
    kelvra_capsule(const kelvra_capsule&) = delete;
    kelvra_capsule& operator=(const kelvra_capsule&) = delete;

    void open();
    void verify_header();
    std::uint32_t read_size();
    // Exactly the next `size` bytes.
    buffer read_at_least(std::size_t size);
    // The same into `out`, reusing its storage, or into `size` bytes at `out`.
    void read_into(buffer& out, std::size_t size);
    void read_into(std::uint8_t* out, std::size_t size);
    // Passes over the next `size` bytes without reading them and returns
    // where they start in the file, for a reader by position (pread on
    // native_handle(), from any thread) while this one goes on. A capsule
    // that ends first (by its size when opened) raises "Failed to
    // read_at_least() from capsule!".
    std::uint64_t skip(std::uint64_t size);
    int native_handle() const { return m_fd; }
    // How much a refill reads: from one byte to `buffer_size` (the start).
    // A caller that skips most contents reads little ahead.
    void set_read_ahead(std::size_t bytes);
    void read_header();
    std::vector<file_entry> files() const;
    void close();

private:
    // Refills the buffer; false at the end of the file.
    bool fill();

    boost::filesystem::path m_path;
    int m_fd = -1;
    std::uint64_t m_size = 0;    // of the file when opened
    std::uint64_t m_offset = 0;  // file offset just after the buffered bytes
    std::size_t m_read_ahead = buffer_size;
    std::unique_ptr<std::uint8_t[]> m_buffer;
    std::size_t m_begin = 0;  // unread bytes of the buffer: [m_begin, m_end)
    std::size_t m_end = 0;
    nlohmann::json m_header;
};

// Unpacks `capsule` into `folder` (created with its parents), on the
// caller's thread; `files` receives each entry's name, in capsule order, as
// the entry is reached. Nothing already in the folder is removed; files are
// rewritten, existing links stay. The capsule is read once, front to back,
// and contents are written from what was read by a few threads of the
// unpacking's own (every check and every creation stays on the caller's
// thread); they have ended when it returns or raises.
//
// The folder and its parents are reached as vyro::kit::directory::create
// reaches a path: a link that another user could have planted on the way
// (in a folder others can write) is never followed, and the unpacking then
// fails.
//
// Nothing is created or changed outside `folder`: an entry name that is
// absolute, contains "." or ".." components, runs through a link or is
// nested deeper than 128 folders, and a link whose target is absolute or
// climbs out of the folder, are refused; files are created without
// following links, and their mode is the entry's mode masked to 0777 (set on
// the file itself, never through a link; links keep their own): set-id and
// sticky bits are cleared, with a log line. Run as root (an administrator
// install), files and folders are root's and the group and world write bits
// are cleared.
//
// A capsule_exception is logged, handed to `report` (when set; the crash
// report), the folder is removed with everything in it (through the folder
// that holds it, without following links), and the exception
// raised again. Other failures (the JSON library's on a bad header, the file
// system's while writing) are raised unchanged and leave what was unpacked.
void unpack_capsule(const boost::filesystem::path& capsule, const boost::filesystem::path& folder,
                    std::vector<std::string>& files, const std::function<void(const capsule_exception&)>& report = {});

// The same from the open capsule `capsule` (read from where it stands) into
// the open folder `folder` (`folder_path` names it in messages), with no log
// line, report or removal of its own: failures are raised as they are. From
// a regular file the contents are copied by the kernel, file to file.
void unpack_capsule(int capsule, const vyro::kit::directory& folder, const std::string& folder_path,
                    std::vector<std::string>& files);

}  // namespace vyro::pipeline
