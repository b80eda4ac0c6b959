#include "vyro/pipeline/xdelta_patcher.hpp"

#include <algorithm>
#include <istream>
#include <limits>
#include <new>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "vyro/kit/logger.hpp"
#include "vyro/vcdiff/decoder.hpp"

namespace vyro::pipeline {

namespace {

using vyro::vcdiff::result;

// Larger windows would only cost memory.
constexpr std::size_t max_read_ahead = 64u << 20;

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

// The source as the decoder asks for it: 16 KiB blocks served from a few
// large windows, each filled with one seek and one read.
class source_windows {
public:
    source_windows(std::istream& source, std::size_t window_size) : m_source(source), m_window_size(window_size) {}

    // Block `k`: its bytes and length (fewer than a block at the end of the
    // source, 0 beyond it). Valid until the next call.
    std::pair<const std::uint8_t*, std::size_t> block(std::uint64_t k)
    {
        const std::uint64_t blocks_per_window = m_window_size / xdelta_patcher::block_size;
        const window& w = find(k / blocks_per_window, k);
        const std::size_t in_window = static_cast<std::size_t>(k % blocks_per_window) * xdelta_patcher::block_size;
        if (w.length <= in_window)
            return {w.data.get(), 0};
        return {w.data.get() + in_window, std::min<std::size_t>(xdelta_patcher::block_size, w.length - in_window)};
    }

private:
    static constexpr std::uint64_t no_window = UINT64_MAX;

    struct window {
        std::unique_ptr<std::uint8_t[]> data;
        std::uint64_t index = no_window;
        std::size_t length = 0;
        std::uint64_t last_use = 0;
    };

    const window& find(std::uint64_t index, std::uint64_t block)
    {
        ++m_clock;
        window* victim = &m_windows[0];
        for (auto& w : m_windows) {
            if (w.index == index) {
                w.last_use = m_clock;
                return w;
            }
            if (w.last_use < victim->last_use)
                victim = &w;
        }
        load(*victim, index, block);
        victim->last_use = m_clock;
        return *victim;
    }

    void load(window& w, std::uint64_t index, std::uint64_t block)
    {
        if (!w.data)
            w.data.reset(new std::uint8_t[m_window_size]);
        w.index = no_window;
        w.length = 0;
        const std::uint64_t max_offset = static_cast<std::uint64_t>(std::numeric_limits<std::streamoff>::max());
        if (index > max_offset / m_window_size) {
            // Beyond any file: no bytes.
            w.index = index;
            return;
        }
        // A read that hit the end of the source must not hinder the next one.
        m_source.clear();
        m_source.seekg(static_cast<std::streamoff>(index * m_window_size));
        std::size_t got = 0;
        if (m_source)
            got = read_up_to(m_source, w.data.get(), m_window_size);
        if (m_source.bad())
            throw xdelta_exception("Failed to read block " + std::to_string(block) + " of the source");
        w.index = index;
        w.length = got;
    }

    std::istream& m_source;
    const std::size_t m_window_size;
    window m_windows[xdelta_patcher::read_ahead_windows];
    std::uint64_t m_clock = 0;
};

}  // namespace

// Holds only settings: a patcher can apply any number of deltas.
struct xdelta_patcher::impl {
    std::size_t read_ahead;
    bool verify_checksums;

    void patch(std::istream& source, std::istream& delta, std::ostream& output, const progress_function& progress);
};

void xdelta_patcher::impl::patch(std::istream& source, std::istream& delta, std::ostream& output,
                                 const progress_function& progress)
{
    vcdiff::decoder_options options;
    options.source_block_size = block_size;
    options.verify_checksums = verify_checksums;
    vcdiff::decoder decoder(options);
    source_windows windows(source, read_ahead);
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
                const auto block = windows.block(k);
                decoder.set_source_block(k, block.first, block.second);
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

xdelta_patcher::xdelta_patcher(std::size_t read_ahead, bool verify_checksums)
    : m_impl(std::make_unique<impl>(impl{
          std::max<std::size_t>(1, (std::min<std::size_t>(read_ahead, max_read_ahead) + block_size - 1) / block_size) *
              block_size,
          verify_checksums}))
{
}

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
