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
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>

namespace vyro::pipeline {

class xz_exception : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The decoder itself, fed piece by piece: what the depot chain decompresses
// with as the bytes arrive, and what xz_decompression runs over a file.
// Several xz streams in a row decode into one output; stored integrity
// checks are not verified; memory is limited to
// xz_decompression::memory_limit and the output to `size_limit` bytes.
// Failures are xz_exceptions with the texts of xz_decompression. Used by one
// thread at a time.
class xz_stream_decoder {
public:
    struct step {
        std::size_t consumed = 0;  // input bytes taken
        std::size_t produced = 0;  // output bytes written
        bool finished = false;     // the last stream ended
    };

    explicit xz_stream_decoder(std::uint64_t size_limit = UINT64_MAX);
    ~xz_stream_decoder();
    xz_stream_decoder(const xz_stream_decoder&) = delete;
    xz_stream_decoder& operator=(const xz_stream_decoder&) = delete;

    // Decodes from `in` into `out` until either is used up. `last`: no input
    // follows `in` (the end of the data must then be reached).
    step decode(const std::uint8_t* in, std::size_t in_size, std::uint8_t* out, std::size_t out_size, bool last);
    std::uint64_t total_out() const;

private:
    struct impl;
    std::unique_ptr<impl> m_impl;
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
