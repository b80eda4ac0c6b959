#pragma once
// Compresses a file into one xz stream (liblzma, CRC-64 check), file to file
// through 64 KiB buffers. The output is a new file (mode 0644); on failure
// nothing is left there and publish_error is raised. Caller's thread; with
// `threads` above 1, liblzma's own threads compress blocks of three times
// the preset's dictionary side by side (the stream then holds several
// blocks, each decoded as any xz stream's, at the same cost per byte).

#include <boost/filesystem/path.hpp>

#include <cstdint>

namespace vyro::tools::publisher {

void compress_xz(const boost::filesystem::path& input, const boost::filesystem::path& output, std::uint32_t preset = 6,
                 std::uint32_t threads = 1);

}  // namespace vyro::tools::publisher
