#pragma once
// Decompresses an xz-compressed depot file into the plain capsule with
// liblzma's stream decoder, file to file through two 10000-byte buffers.
//
// decompress() runs on the caller's thread (the downloader worker running a
// depot's completion chain) and returns when the output file is complete,
// closed and its close checked. Several xz streams in a row decode into one
// output; the integrity checks stored in the xz data are not verified (the
// caller compares the capsule's SHA-256 afterwards). Decoder memory is
// limited to `memory_limit`; output beyond `size_limit` bytes (the size the
// build details announce) stops the decompression at once, so a
// decompression bomb cannot fill the disk.
//
// Progress: `progress` (when set) is called on the caller's thread with the
// decoder's total output each time a 10000-byte buffer is written, and once
// more with the final total at the end.
//
// Every failure is an xz_exception; both files are closed before it is
// raised. A partial output file stays on disk for the caller to remove; the
// input file is never changed.

#include <boost/filesystem/path.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>

namespace vyro::pipeline {

class xz_exception : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class xz_decompression {
public:
    using progress_function = std::function<void(std::uint64_t)>;

    static constexpr std::uint64_t memory_limit = 256ull << 20;
    static constexpr std::uint64_t no_size_limit = UINT64_MAX;

    xz_decompression();
    ~xz_decompression();
    xz_decompression(const xz_decompression&) = delete;
    xz_decompression& operator=(const xz_decompression&) = delete;

    void decompress(boost::filesystem::path input, boost::filesystem::path output,
                    const progress_function& progress = progress_function(), std::uint64_t size_limit = no_size_limit);

private:
    struct impl;
    std::unique_ptr<impl> m_impl;
};

}  // namespace vyro::pipeline
