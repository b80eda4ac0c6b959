// libFuzzer target: any bytes as a delta against a fixed 100000-byte source,
// fed in pieces whose size the input's first byte chooses. The decoder must
// end in a result, never crash or read outside a buffer.

#include <cstddef>
#include <cstring>
#include <cstdint>
#include <vector>

#include "vyro/vcdiff/decoder.hpp"

namespace {

const std::vector<std::uint8_t>& source()
{
    // Every input meets the same bytes, so a failing input can be replayed. x wraps modulo 2^32,
    // and the byte comes from bits 16 to 23 because the low bits of such a generator repeat
    // quickly. The first x is 1103527590, which gives 198.
    static const std::vector<std::uint8_t> bytes = [] {
        std::vector<std::uint8_t> b(100000);
        std::uint32_t x = 1;
        for (auto& v : b) {
            x = x * 1103515245u + 12345u;
            v = static_cast<std::uint8_t>(x >> 16);
        }
        return b;
    }();
    return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    // From 1 (first byte 0) to 16321 (first byte 255), never 0, so the feeding always advances.
    const std::size_t piece = 1 + data[0] * 64u;
    ++data;
    --size;

    vyro::vcdiff::decoder_options options;
    options.max_window_size = 1u << 20;
    vyro::vcdiff::decoder decoder(options);
    std::size_t fed = 0;
    for (;;) {
        const std::size_t n = size - fed < piece ? size - fed : piece;
        decoder.feed(data + fed, n);
        fed += n;
        // Told before decode() runs, so the decoder can tell a delta that ends here from one
        // awaiting more. A one-byte input gets here with an empty piece.
        if (fed == size)
            decoder.finish_input();
        for (;;) {
            const vyro::vcdiff::result r = decoder.decode();
            if (r == vyro::vcdiff::result::need_source) {
                const auto& s = source();
                const std::uint64_t start = decoder.source_offset();
                // start is compared first, so the subtraction cannot wrap. A request for 50 bytes
                // at 99990 gets 10, and one at 100000 gets 0; the short count then makes the next
                // decode() fail.
                const std::size_t got = start >= s.size() ? 0
                                        : s.size() - start < decoder.source_size()
                                            ? static_cast<std::size_t>(s.size() - start)
                                            : decoder.source_size();
                if (got != 0)
                    std::memcpy(decoder.source_destination(), s.data() + start, got);
                decoder.source_copied(got);
            } else if (r == vyro::vcdiff::result::output_ready) {
                // The volatile sink keeps the compiler from dropping this read of the piece's last
                // byte; an empty piece has none to read.
                volatile std::uint8_t sink =
                    decoder.output_size() ? decoder.output_data()[decoder.output_size() - 1] : 0;
                (void)sink;
                decoder.consume_output();
            } else if (r == vyro::vcdiff::result::need_input) {
                break;
            } else if (r == vyro::vcdiff::result::got_header || r == vyro::vcdiff::result::window_start ||
                       r == vyro::vcdiff::result::window_finish) {
                continue;
            } else {
                return 0;  // finished or failed
            }
        }
        // Without this, a need_input after the end would feed empty pieces forever.
        if (fed == size)
            return 0;
    }
}
