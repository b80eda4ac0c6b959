#pragma once
// Secondary compression of a window's sections, in the forms xdelta3 writes
// (its VCD_DECOMPRESS extension). A compressed section holds the size of its
// decompressed form as a VCDIFF integer, then the compressed bytes; the
// decompressed form must fill that size exactly and use every byte.

#include <cstddef>
#include <cstdint>
#include <memory>

namespace vyro::vcdiff::detail {

enum secondary_id : std::uint8_t {
    secondary_djw = 1,
    secondary_lzma = 2,
    secondary_fgk = 16,
};

class secondary_codec {
public:
    virtual ~secondary_codec() = default;
    // Decompresses `in` into exactly `out_size` bytes at `out`; raises
    // detail::failure otherwise.
    virtual void decode(const std::uint8_t* in, std::size_t in_size, std::uint8_t* out, std::size_t out_size) = 0;
};

// xdelta3 keeps one xz stream (LZMA2, no check) per section kind across all
// windows, flushed (LZMA_SYNC_FLUSH) at the end of each section: the codec
// keeps its stream state from one window to the next.
std::unique_ptr<secondary_codec> make_lzma_codec(std::uint64_t memory_limit);

// Multi-table Huffman coding; each section stands alone.
std::unique_ptr<secondary_codec> make_djw_codec();

// Adaptive Huffman coding: one code tree per section kind, carried on from
// window to window.
std::unique_ptr<secondary_codec> make_fgk_codec();

}  // namespace vyro::vcdiff::detail
