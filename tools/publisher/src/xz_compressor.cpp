/*
 * Compresses a file to xz with liblzma, passing it through two 64 KiB buffers so that memory for
 * the data does not grow with the file, and commits the output only after the encoder has finished
 * the stream.
 */
#include "vyro/tools/publisher/xz_compressor.hpp"

#include <lzma.h>

#include <vector>

#include "file_io.hpp"
#include "vyro/tools/publisher/names.hpp"

namespace vyro::tools::publisher {

void compress_xz(const boost::filesystem::path& input, const boost::filesystem::path& output, std::uint32_t preset,
                 std::uint32_t threads)
{
    input_file in(input);
    lzma_stream stream = LZMA_STREAM_INIT;
    lzma_mt mt{};
    mt.threads = threads;
    mt.preset = preset;
    mt.check = LZMA_CHECK_CRC64;
    // With 0 or 1 threads the single-threaded encoder runs. The threaded one splits the input into
    // blocks, so its output bytes can differ for the same input.
    const lzma_ret started =
        threads > 1 ? lzma_stream_encoder_mt(&stream, &mt) : lzma_easy_encoder(&stream, preset, LZMA_CHECK_CRC64);
    if (started != LZMA_OK)
        throw publish_error("Cannot start the xz encoder (liblzma result " + std::to_string(started) + ")");
    // Declared after the start check, so lzma_end runs on every way out from here on.
    struct ender {
        lzma_stream* s;
        ~ender() { lzma_end(s); }
    } end_stream{&stream};

    output_file out(output, 0644);
    std::vector<std::uint8_t> in_buffer(65536);
    std::vector<std::uint8_t> out_buffer(65536);
    lzma_action action = LZMA_RUN;
    stream.next_out = out_buffer.data();
    stream.avail_out = out_buffer.size();
    for (;;) {
        if (stream.avail_in == 0 && action == LZMA_RUN) {
            const std::size_t n = in.read(in_buffer.data(), in_buffer.size());
            stream.next_in = in_buffer.data();
            stream.avail_in = n;
            // A read of 0 bytes is the end of the input; from then on LZMA_FINISH is repeated
            // until the encoder reports the stream end.
            if (n == 0)
                action = LZMA_FINISH;
        }
        const lzma_ret result = lzma_code(&stream, action);
        // Written only when the buffer is full or the stream ends; the last piece is usually
        // shorter than the buffer.
        if (stream.avail_out == 0 || result == LZMA_STREAM_END) {
            out.write(out_buffer.data(), out_buffer.size() - stream.avail_out);
            stream.next_out = out_buffer.data();
            stream.avail_out = out_buffer.size();
        }
        if (result == LZMA_STREAM_END)
            break;
        if (result != LZMA_OK)
            throw publish_error("xz compression of '" + input.string() + "' failed (liblzma result " +
                                std::to_string(result) + ")");
    }
    out.commit();
}

}  // namespace vyro::tools::publisher
