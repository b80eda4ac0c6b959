#pragma once
// Streaming VCDIFF (RFC 3284) decoder, default code table, with the wire
// extensions xdelta3 writes: its application header (skipped), secondary
// compression of the data, instruction and address sections (LZMA, DJW and
// FGK), and the Adler-32 field of a window (read; verified only when asked).
//
// The decoder never reads a file. The caller feeds it the delta piece by
// piece and answers what decode() asks for:
//
//   need_input     feed() the next piece, or finish_input() at the end of the
//                  delta; the bytes of the previous feed() are no longer used
//   need_source    copy source_size() bytes of the source, starting at
//                  source_offset(), to source_destination(), then call
//                  source_copied() with the number of bytes copied (fewer
//                  only where the source ends, which fails the delta)
//   output_ready   output_data() / output_size() hold the next piece of the
//                  target, from output_offset(); consume_output() when
//                  written. A window is handed out in pieces of about
//                  output_piece_size bytes as it is built (its last piece
//                  may be empty), so that they are written while still in
//                  the processor's cache; a source copy is asked for in
//                  requests of at most that size for the same reason. A
//                  piece stays valid and unchanged until decode() is called
//                  after its window's window_finish, so another thread may
//                  write it while the window goes on
//   got_header, window_start, window_finish
//                  progress notices; call decode() again
//   finished       finish_input() was called and the delta ended cleanly
//
// Every other result is a failure (negative value); message() says what and
// where, and the decoder stays failed. A delta that is not VCDIFF, is
// corrupt, was made for another source or asks for more than the limits
// allow is a failure, never a crash or a read outside a buffer.
//
// Memory: one target window, its three sections (and their decompressed
// forms), the LZMA or FGK states of sections that use them, and, only for
// deltas with VCD_TARGET windows, the previous target window. Nothing else
// of the delta, the source or the target is kept. The source stays the
// caller's: each COPY from it becomes one request, which the caller can
// answer from a cache of its own (many are a few bytes long) or read
// straight into the target window (one read for a long copy, with no
// copy through a buffer of ours).
//
// One decoder decodes one delta, on one thread at a time.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace vyro::vcdiff {

enum class result : int {
    need_input = 1,
    need_source = 2,
    output_ready = 3,
    got_header = 4,
    window_start = 5,
    window_finish = 6,
    finished = 7,

    invalid_input = -1,   // not VCDIFF, corrupt, or made for another source
    unsupported = -2,     // valid VCDIFF using a feature this decoder lacks
    limit_exceeded = -3,  // a size beyond the decoder's limits
    truncated = -4,       // the delta ended inside its header or a window
    misuse = -5,          // the caller broke the calling protocol
};

// Short lower-case name of a result, for logs.
const char* result_name(result r);

inline bool is_failure(result r) { return static_cast<int>(r) < 0; }

struct decoder_options {
    // Largest target window accepted. xdelta3 writes at most 16 MiB.
    std::uint64_t max_window_size = 64ull << 20;
    // Memory limit of each LZMA section stream (xdelta3 uses presets up to
    // 9, which need about 65 MiB).
    std::uint64_t lzma_memory_limit = 128ull << 20;
    // Compare each window with its Adler-32 field when it carries one. The
    // pieces of a window are handed out before its end is reached: a
    // mismatch fails the decoder after them, before the window's last piece.
    bool verify_checksums = false;
    // Size of the output pieces and the longest source request; 0 hands out
    // each window whole and asks for each source copy whole.
    std::size_t output_piece_size = 256u << 10;
};

class decoder {
public:
    explicit decoder(const decoder_options& options = decoder_options());
    ~decoder();
    decoder(const decoder&) = delete;
    decoder& operator=(const decoder&) = delete;

    // Offers the next bytes of the delta. Allowed only when decode() has
    // asked for input (or before the first decode()); the bytes must stay
    // valid until decode() next returns need_input, finished or a failure.
    void feed(const void* data, std::size_t size);
    // The delta has no bytes beyond those fed so far.
    void finish_input();

    result decode();

    // After output_ready: the target window and its offset in the target.
    const std::uint8_t* output_data() const;
    std::size_t output_size() const;
    std::uint64_t output_offset() const;
    void consume_output();

    // After need_source: the source bytes [source_offset(), source_offset() +
    // source_size()) go to source_destination() (inside the target window;
    // source_size() is at least 1 and at most the window's length), then
    // source_copied() says how many were copied. Fewer than asked means the
    // source ends there: the next decode() fails. The request stays the same
    // until it is answered.
    std::uint64_t source_offset() const;
    std::size_t source_size() const;
    std::uint8_t* source_destination() const;
    void source_copied(std::size_t size);

    // The text of the failure, empty while none happened.
    const std::string& message() const;
    std::uint64_t total_in() const;
    std::uint64_t total_out() const;
    std::uint64_t window_count() const;

private:
    struct impl;
    std::unique_ptr<impl> m_impl;
};

}  // namespace vyro::vcdiff
