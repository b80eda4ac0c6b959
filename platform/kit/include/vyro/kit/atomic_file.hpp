#pragma once
// A file written beside its target and renamed over it in one step.
//
// open() creates a fresh file with a unique hidden name beside the target
// (".<name>.tmp<random>", never an existing name, no link followed); write()
// and the descriptor fill it; commit() syncs and closes it, renames it over
// the target and syncs the folder. Until commit() the target keeps its
// previous bytes, and at no moment is it missing. Whatever is at the target
// (a regular file, a link, a pipe) is replaced, never followed or written
// into; a folder at the target makes commit() fail with EISDIR. After a
// successful commit() the target holds exactly this object's bytes: when
// another writer's file took the place of the temporary file before the
// rename, commit() fails with EBUSY. The flushes and the rename are reported
// to the durability observer (durability.hpp), when one is set. Two objects writing the same target
// never share a temporary file; the last to commit wins.
//
// The new file has exactly `mode` (not masked by the umask). When the
// effective user is root, it belongs to root (user and group) and the group
// and world write bits are cleared, whatever `mode` asks for.
//
// A failure is reported through the std::error_code argument (errno values
// in std::generic_category()) and removes the temporary file; the object can
// then only be destroyed or opened again. Destroying or discarding an object
// that was not committed removes its temporary file and leaves the target
// as it was. One object belongs to one thread. Nothing throws but
// std::bad_alloc.

#include <cstddef>
#include <cstdint>
#include <string>
#include <system_error>

#include "vyro/kit/directory.hpp"
#include "vyro/kit/unique_fd.hpp"

namespace vyro::kit {

class atomic_file {
public:
    atomic_file() = default;
    atomic_file(const atomic_file&) = delete;
    atomic_file& operator=(const atomic_file&) = delete;
    ~atomic_file();

    // Prepares the replacement of `name` below `folder` (a relative name;
    // its folders must exist and are walked without following links). The
    // folder object need not outlive this one.
    bool open(const directory& folder, const std::string& name, unsigned mode, std::error_code& ec);
    // Prepares the replacement of the file at `path`: its parent folder is
    // opened as directory::create does, missing folders created with
    // `folder_mode`.
    bool open(const std::string& path, unsigned mode, std::error_code& ec, unsigned folder_mode = 0755);

    // Appends bytes to the temporary file.
    bool write(const void* data, std::size_t size, std::error_code& ec);
    // The temporary file's descriptor (open for reading and writing), for a
    // writer that streams into it itself; -1 when not open. Stays owned by
    // the object.
    int native_handle() const noexcept { return m_fd.get(); }

    // fsync and close of the file, rename over the target, fsync of the
    // folder. A failure before the rename leaves the target unchanged.
    bool commit(std::error_code& ec);
    // The same without either fsync: for an intermediate file that a crash
    // may lose or leave short because it is made again or checked before
    // use (a decrypted download), never for state. Atomic all the same.
    bool commit_without_sync(std::error_code& ec);
    // Drops what was written; the target is unchanged. Safe to call twice.
    void discard() noexcept;

    bool is_open() const noexcept { return static_cast<bool>(m_fd); }
    // The target's name and the temporary file's name, below the folder.
    const std::string& target_name() const noexcept { return m_target; }
    const std::string& temp_name() const noexcept { return m_temp; }

private:
    bool fail(int error, std::error_code& ec);
    bool finish(bool durable, std::error_code& ec);

    directory m_folder;
    unique_fd m_fd;
    std::string m_target;
    std::string m_temp;
    std::uint64_t m_device = 0;
    std::uint64_t m_inode = 0;
};

}  // namespace vyro::kit
