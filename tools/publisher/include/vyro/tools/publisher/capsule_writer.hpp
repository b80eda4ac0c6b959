#pragma once
// Writes a folder as a depot capsule, the container our unpacker reads:
//   magic 0x20170110 | header length n | n bytes of JSON header | entries
// (numbers unsigned 32-bit little-endian). The header is
// {"files": [{"mode": m, "name": "a/b"}, {"link": "t", "mode": m, "name": "l"}]};
// each entry record is its content size and content; a link entry has a size
// of 0 and no content.
//
// The capsule is deterministic: entries sorted by name (byte order), the
// mode is the permission bits (masked to 0777), nothing of the time. Every
// regular file and every link below the folder becomes one entry, found
// without following links; folders are not entries (empty ones are lost).
//
// Refused with publish_error, naming the entry: a name that is not UTF-8 or
// holds a control character, a file of 4 GiB or more, a link whose target
// is empty, absolute or leaves the folder (the unpacker refuses those), any
// other kind of file (socket, fifo, device), a file that changes size while
// it is read, a header past the unpacker's limit. On failure nothing is left
// at `output`. Runs on the caller's thread.

#include <boost/filesystem/path.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace vyro::tools::publisher {

struct capsule_entry {
    std::string name;  // relative, "/" between folders
    std::uint32_t mode = 0;
    std::string link;  // empty for a file
    std::uint64_t size = 0;
};

// The entries of `folder` in capsule order (the checks above included).
std::vector<capsule_entry> list_capsule_entries(const boost::filesystem::path& folder);

// Writes the capsule of `folder` to the new file `output` (mode 0644) and
// returns its entries.
std::vector<capsule_entry> write_capsule(const boost::filesystem::path& folder, const boost::filesystem::path& output);

}  // namespace vyro::tools::publisher
