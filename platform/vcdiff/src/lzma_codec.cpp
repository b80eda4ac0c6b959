/*
 * Wraps liblzma's streaming decoder as a secondary_codec that has to fill each output buffer
 * exactly. The first decode() call sets up m_stream and later calls go on with it, so sections
 * must arrive in the order they were compressed. make_lzma_codec() gives out the class, which is
 * otherwise private to this file.
 */
#include <lzma.h>

#include "detail.hpp"
#include "secondary.hpp"

namespace vyro::vcdiff::detail {
namespace {

class lzma_codec : public secondary_codec {
public:
    explicit lzma_codec(std::uint64_t memory_limit) : m_memory_limit(memory_limit) {}
    ~lzma_codec() override { lzma_end(&m_stream); }

    void decode(const std::uint8_t* in, std::size_t in_size, std::uint8_t* out, std::size_t out_size) override
    {
        if (!m_started) {
            // LZMA_TELL_NO_CHECK: xdelta3 writes its streams without a check.
            const lzma_ret ret = lzma_stream_decoder(&m_stream, m_memory_limit, LZMA_TELL_NO_CHECK);
            if (ret != LZMA_OK)
                fail(result::invalid_input, "lzma stream init failed (%d)", static_cast<int>(ret));
            // Set only after a successful init. The stream is not reset afterwards, since a later
            // section may refer back to bytes of an earlier one.
            m_started = true;
        }
        m_stream.next_in = in;
        m_stream.avail_in = in_size;
        m_stream.next_out = out;
        m_stream.avail_out = out_size;
        // Ends when the output is full, not when the stream ends, because a section stops at a
        // flush and the stream goes on. LZMA_NO_CHECK is just the notice asked for at init, so it
        // loops again.
        while (m_stream.avail_out != 0) {
            const lzma_ret ret = lzma_code(&m_stream, LZMA_RUN);
            if (ret == LZMA_OK || ret == LZMA_NO_CHECK)
                continue;
            if (ret == LZMA_MEMLIMIT_ERROR)
                fail(result::limit_exceeded, "lzma section stream needs more than %llu bytes of memory",
                     static_cast<unsigned long long>(m_memory_limit));
            if (ret == LZMA_STREAM_END || ret == LZMA_BUF_ERROR)
                fail(result::invalid_input, "secondary decoder short output: %zu of %zu bytes",
                     out_size - m_stream.avail_out, out_size);
            fail(result::invalid_input, "lzma decoding error (%d)", static_cast<int>(ret));
        }
        if (m_stream.avail_in != 0)
            fail(result::invalid_input, "secondary decoder finished with %zu bytes of unused input", m_stream.avail_in);
    }

private:
    lzma_stream m_stream = LZMA_STREAM_INIT;
    std::uint64_t m_memory_limit;
    bool m_started = false;
};

}  // namespace

std::unique_ptr<secondary_codec> make_lzma_codec(std::uint64_t memory_limit)
{
    return std::make_unique<lzma_codec>(memory_limit);
}

}  // namespace vyro::vcdiff::detail
