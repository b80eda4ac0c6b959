#pragma once
// Unpacks a capsule as its bytes arrive: the capsule is read once, front to
// back, in pieces of any size, and each entry is created below the folder as
// soon as its name is known; contents are written from the pieces themselves
// by a few threads of the unpacker's own (file_writers), never read back.
//
// Rules (the same as unpack_capsule's, kelvra_capsule.hpp): names are
// relative paths of plain components, at most max_entry_depth deep, and
// reach their folder without passing a link; a link's target stays inside
// the folder; files are new files (one already at the name is replaced, a
// folder there fails), their mode is the entry's masked to 0777 (set-id and
// sticky bits are cleared, with a log line); created without following a
// link. Failures: capsule_exception with the reader's texts ("Capsule magic
// header mismatch!", "Failed to read_size() from capsule!" when the capsule
// ends inside a size field, "Failed to read_at_least() from capsule!" when it
// ends inside the header or a content, a header beyond the limit, a name or
// link that leaves the folder); the JSON library's exception for a header
// that is not the expected JSON; std::system_error for the file system.
// Nothing is removed on failure: that is the caller's (who owns the folder).
//
// One thread feeds it (the caller's); `files` receives each entry's name, in
// capsule order, as the entry is reached.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "chunk_stream.hpp"
#include "vyro/kit/directory.hpp"

namespace vyro::pipeline {

class capsule_unpacker {
public:
    static constexpr std::size_t max_entry_depth = 128;
    // The bits of a capsule entry's mode a file keeps.
    static constexpr unsigned unpacked_mode_mask = 0755;

    // Unpacks below `folder` (held open by the caller until finish() or the
    // unpacker's end); `folder_path` names it in messages.
    capsule_unpacker(const vyro::kit::directory& folder, std::string folder_path, std::vector<std::string>& files,
                     std::size_t writer_threads);
    ~capsule_unpacker();
    capsule_unpacker(const capsule_unpacker&) = delete;
    capsule_unpacker& operator=(const capsule_unpacker&) = delete;

    // The next bytes of the capsule. The piece is held until its contents
    // are written.
    void feed(const const_chunk& piece);
    // The capsule ended: raises when it ended before its last entry; waits
    // until every content is written and every file closed.
    void finish();
    // The whole capsule from a regular file, from where it stands, then
    // finish(): what precedes each content is read here, and the contents
    // are copied from the file into the new files by the kernel, never
    // through this process's memory. Instead of feed().
    void unpack_file(int fd);
    // Whether every entry has been reached (bytes after the last are not
    // read).
    bool complete() const;

private:
    struct impl;
    std::unique_ptr<impl> m_impl;
};

}  // namespace vyro::pipeline
