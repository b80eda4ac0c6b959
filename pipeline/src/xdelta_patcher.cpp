#include "vyro/pipeline/xdelta_patcher.hpp"

#include <istream>
#include <new>
#include <ostream>
#include <string>
#include <vector>

#include "vyro/kit/logger.hpp"
#include "vyro/vcdiff/decoder.hpp"

namespace vyro::pipeline {

namespace {

using vyro::vcdiff::result;

std::size_t read_up_to(std::istream& in, std::uint8_t* buffer, std::size_t size)
{
    in.read(reinterpret_cast<char*>(buffer), static_cast<std::streamsize>(size));
    return static_cast<std::size_t>(in.gcount());
}

[[noreturn]] void decoder_failure(const vcdiff::decoder& decoder, result r)
{
    const std::string& message = decoder.message();
    VYRO_LOG_ERROR("pipeline", "XDelta3 stream decode error %s %d\n", message.c_str(), static_cast<int>(r));
    throw xdelta_exception("XDelta library error " + message + " " + std::to_string(static_cast<int>(r)));
}

}  // namespace

// Holds no state: a patcher can apply any number of deltas.
struct xdelta_patcher::impl {
    void patch(std::istream& source, std::istream& delta, std::ostream& output, const progress_function& progress);
};

void xdelta_patcher::impl::patch(std::istream& source, std::istream& delta, std::ostream& output,
                                 const progress_function& progress)
{
    vcdiff::decoder_options options;
    options.source_block_size = block_size;
    vcdiff::decoder decoder(options);
    std::vector<std::uint8_t> block(block_size);
    std::vector<std::uint8_t> input(block_size);
    std::uint64_t delta_read = 0;

    for (;;) {
        const std::size_t n = read_up_to(delta, input.data(), input.size());
        if (delta.bad())
            throw xdelta_exception("Failed to read the delta after " + std::to_string(delta_read) + " bytes");
        const bool last = n < input.size();
        delta_read += n;
        if (progress)
            progress(delta_read);
        decoder.feed(input.data(), n);
        if (last)
            decoder.finish_input();

        for (bool more = true; more;) {
            const result r = decoder.decode();
            switch (r) {
            case result::got_header:
            case result::window_start:
            case result::window_finish:
                break;
            case result::need_source: {
                const std::uint64_t k = decoder.wanted_block();
                // A read that hit the end of the source must not hinder the
                // next one.
                source.clear();
                source.seekg(static_cast<std::streamoff>(k * block_size));
                std::size_t got = 0;
                if (source)
                    got = read_up_to(source, block.data(), block.size());
                if (source.bad())
                    throw xdelta_exception("Failed to read block " + std::to_string(k) + " of the source");
                decoder.set_source_block(k, block.data(), got);
                break;
            }
            case result::output_ready:
                output.write(reinterpret_cast<const char*>(decoder.output_data()),
                             static_cast<std::streamsize>(decoder.output_size()));
                if (!output)
                    throw xdelta_exception("Failed to write the patched output at offset " +
                                           std::to_string(decoder.output_offset()));
                decoder.consume_output();
                break;
            case result::need_input:
            case result::finished:
                more = false;
                break;
            default:
                decoder_failure(decoder, r);
            }
        }
        if (last)
            break;
    }

    output.flush();
    if (!output)
        throw xdelta_exception("Failed to flush the patched output");
}

xdelta_patcher::xdelta_patcher() : m_impl(std::make_unique<impl>()) {}

xdelta_patcher::~xdelta_patcher() = default;

void xdelta_patcher::patch(std::istream* source, std::istream* delta, std::ostream* output,
                           const progress_function& progress)
{
    if (source == nullptr || delta == nullptr || output == nullptr)
        throw xdelta_exception("Failed to initialize XDelta3");
    try {
        m_impl->patch(*source, *delta, *output, progress);
    } catch (const xdelta_exception&) {
        throw;
    } catch (const std::bad_alloc&) {
        throw xdelta_exception("Out of memory during XDelta3 patching");
    } catch (const std::exception& e) {
        // A progress function or a stream configured to throw.
        throw xdelta_exception(std::string("XDelta3 patching interrupted: ") + e.what());
    }
}

}  // namespace vyro::pipeline
