#pragma once
// Applies a VCDIFF delta (as made by `xdelta3 -e`) to the installed build's
// capsule, producing the new build's capsule.
//
// patch() runs on the caller's thread (the downloader worker running a
// depot's completion chain) and returns when the delta has been decoded to
// its end. The streams stay the caller's and must be open in binary mode;
// the output is written on a thread of the patch's own while the next piece
// is decoded, and that thread has ended when patch() returns or raises.
// The decoder asks for the source one COPY at a time, in any order. A copy
// of 64 KiB or more is read straight into the decoder's target window; the
// short ones are served from read-ahead windows of `read_ahead` bytes
// (256 KiB by default, aligned to their size, at most four kept, the least
// recently used one replaced), each filled with one large read, except
// where windows do not pay: a short copy that does not go on within 4 KiB of
// where the last one ended (a match of a few bytes anywhere in the source,
// as a rewritten file's are), once the last window loaded for such a copy
// served fewer than sixteen others, is read alone. So the source is read about once, never a
// window per few bytes, and never loaded whole; a read that goes on where
// the last one ended needs no seek. Memory is the decoder's window
// state, the read-ahead windows and one 16 KiB delta buffer.
//
// Progress: after each read of the delta (16 KiB at a time), `progress`
// (when set) is called on the caller's thread with the number of delta
// bytes read so far.
//
// Every failure is an xdelta_exception: a delta that is not VCDIFF, is
// corrupt or truncated, or needs more source than there is ("XDelta library
// error <message> <code>"); a source or delta that cannot be read; an output
// that cannot be written; a progress function that raises. The Adler-32
// checksums in the delta are not verified: a wrong source of sufficient
// length gives a wrong output, which the caller's digest comparison catches.
// What was written before a failure stays in the output for the caller to
// remove. The output stream is flushed before patch() returns.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <stdexcept>

namespace vyro::pipeline {

class xdelta_exception : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class xdelta_patcher {
public:
    using progress_function = std::function<void(std::uint64_t)>;

    // Size of each read of the delta; read-ahead windows are a whole number
    // of it.
    static constexpr std::uint32_t block_size = 16384;
    static constexpr std::size_t default_read_ahead = 256u << 10;
    static constexpr unsigned read_ahead_windows = 4;

    // `read_ahead` is rounded up to a whole number of blocks (at least one).
    // With `verify_checksums`, a target window whose Adler-32 field does not
    // match fails the patch (the depot chain leaves this to its digest).
    explicit xdelta_patcher(std::size_t read_ahead = default_read_ahead, bool verify_checksums = false);
    ~xdelta_patcher();
    xdelta_patcher(const xdelta_patcher&) = delete;
    xdelta_patcher& operator=(const xdelta_patcher&) = delete;

    void patch(std::istream* source, std::istream* delta, std::ostream* output,
               const progress_function& progress = progress_function());

private:
    struct impl;
    std::unique_ptr<impl> m_impl;
};

}  // namespace vyro::pipeline
