/*
 * Unpacks .xz data with liblzma, either step by step between buffers of the caller or from one
 * file to another. The file path is a loop over the step decoder: it refills the input buffer once
 * that is used up, lets the decoder fill the output up to the next progress mark, and writes the
 * output buffer when it is full or the data ends. The decoder object carries the liblzma stream
 * and the size limit from step to step, so its steps must be fed in input order. Failures surface
 * as xz_exception.
 */
#include "vyro/pipeline/xz_decompression.hpp"

#include <lzma.h>

#include <memory>
#include <string>

#include "vyro/kit/directory.hpp"
#include "vyro/kit/logger.hpp"
#include "vyro/kit/unique_fd.hpp"

namespace vyro::pipeline {

namespace {

// Progress is reported per 10000 bytes of output; the files are read and
// written in pieces of about 256 KiB: few system calls, and the pieces stay
// in the processor's cache between liblzma and the kernel (1 MiB pieces
// spent twice the system time).
constexpr std::size_t piece_size = 10000;
// This must stay a multiple of piece_size: the last progress mark then falls exactly on the end of
// the buffer (25 * 10000 = 250000), so a piece never runs past it.
constexpr std::size_t output_buffer_size = 25 * piece_size;
constexpr std::size_t input_buffer_size = 256u << 10;

const char* init_error_text(lzma_ret ret)
{
    switch (ret) {
    case LZMA_MEM_ERROR:
        return "Failed to initialize LZMA decompressor: could not allocate memory required!";
    case LZMA_OPTIONS_ERROR:
        return "Failed to initialize LZMA decompressor: options error encountered!";
    default:
        return "Failed to initialize LZMA decompressor: internal bug/error encountered!";
    }
}

const char* decode_error_text(lzma_ret ret)
{
    switch (ret) {
    case LZMA_MEM_ERROR:
        return "LZMA Decompressor: Memory allocation failed!";
    case LZMA_MEMLIMIT_ERROR:
        return "LZMA Decompressor: Memory usage limit exceeded!";
    case LZMA_FORMAT_ERROR:
        return "LZMA Decompressor: File format not recognized, ensure this is a .xz file!";
    case LZMA_OPTIONS_ERROR:
        return "LZMA Decompressor: File contained unsupported compressor options!";
    case LZMA_DATA_ERROR:
        return "LZMA Decompressor: File data is corrupted!";
    case LZMA_BUF_ERROR:
        return "LZMA Decompressor: File data is truncated/incomplete!";
    default:
        return "LZMA Decompressor: Internal bug/error encountered!";
    }
}

// The input, a regular file; a link is followed only where no one else
// could have put it.
vyro::kit::unique_fd open_input(const boost::filesystem::path& path)
{
    std::error_code ec;
    vyro::kit::unique_fd fd = vyro::kit::open_file_for_read(path.string(), ec);
    if (!fd)
        VYRO_LOG_ERROR("pipeline", "Failed to open '%s' with mode '%s': %s\n", path.c_str(), "rb",
                       ec.message().c_str());
    return fd;
}

// A new output file: whatever was at the name (a link included) is removed
// first, never written through.
vyro::kit::unique_fd open_output(const boost::filesystem::path& path)
{
    std::error_code ec;
    // A bare file name has no parent path and is created in the working directory.
    const boost::filesystem::path parent = path.has_parent_path() ? path.parent_path() : ".";
    const std::string name = path.filename().string();
    const vyro::kit::directory folder = vyro::kit::directory::open(parent.string(), ec);
    vyro::kit::unique_fd fd;
    if (folder) {
        // A folder at the name is left in place. An error from the lookup or the removal skips the
        // creation, so fd stays empty and the failure is logged below.
        const vyro::kit::entry_info info = folder.info(name, ec);
        if (!ec && info.kind != vyro::kit::entry_info::kind_t::folder)
            folder.remove(name, ec);
        if (!ec)
            fd = folder.create_file(name, 0644, ec);
    }
    if (!fd)
        VYRO_LOG_ERROR("pipeline", "Failed to open '%s' with mode '%s': %s\n", path.c_str(), "wb",
                       ec ? ec.message().c_str() : "no such folder");
    return fd;
}

}  // namespace

struct xz_stream_decoder::impl {
    // The initializer puts the stream in a state that lzma_end accepts, so the destructor may run
    // even when setting up the decoder failed.
    lzma_stream stream = LZMA_STREAM_INIT;
    std::uint64_t size_limit = 0;
    bool finished = false;
    ~impl() { lzma_end(&stream); }
};

xz_stream_decoder::xz_stream_decoder(std::uint64_t size_limit) : m_impl(std::make_unique<impl>())
{
    m_impl->size_limit = size_limit;
    // LZMA_CONCATENATED decodes several .xz streams placed one after another as one output. In
    // this mode liblzma reports the end only once it is called with LZMA_FINISH, which is why
    // callers must say when the input is the last. If the constructor throws here, m_impl is
    // already built and its destructor releases the stream.
    const lzma_ret init =
        lzma_stream_decoder(&m_impl->stream, xz_decompression::memory_limit, LZMA_CONCATENATED | LZMA_IGNORE_CHECK);
    if (init != LZMA_OK)
        throw xz_exception(init_error_text(init));
}

xz_stream_decoder::~xz_stream_decoder() = default;

std::uint64_t xz_stream_decoder::total_out() const { return m_impl->stream.total_out; }

// Hands both buffers to liblzma for this one call and derives the step from what it left over:
// with 100 bytes given and 30 still available, 70 were consumed. Input not consumed must be passed
// again in the next call. Once the end has been reached, further calls decode nothing and report
// finished again.
xz_stream_decoder::step xz_stream_decoder::decode(const std::uint8_t* in, std::size_t in_size, std::uint8_t* out,
                                                  std::size_t out_size, bool last)
{
    impl& d = *m_impl;
    step s;
    if (d.finished) {
        s.finished = true;
        return s;
    }
    d.stream.next_in = in;
    d.stream.avail_in = in_size;
    d.stream.next_out = out;
    d.stream.avail_out = out_size;
    const lzma_ret ret = lzma_code(&d.stream, last ? LZMA_FINISH : LZMA_RUN);
    s.consumed = in_size - d.stream.avail_in;
    s.produced = out_size - d.stream.avail_out;
    // The limit itself is allowed: with a limit of 100, the 100th byte passes and the 101st
    // throws. This comes before the result code is looked at, so it also applies to the step that
    // ends the data, and the caller gets no step to write out.
    if (d.stream.total_out > d.size_limit)
        throw xz_exception("LZMA Decompressor: Output exceeds the announced size of " + std::to_string(d.size_limit) +
                           " bytes!");
    if (ret == LZMA_STREAM_END) {
        d.finished = true;
        s.finished = true;
        return s;
    }
    if (ret != LZMA_OK)
        throw xz_exception(decode_error_text(ret));
    return s;
}

// Holds no state between calls: every decompression starts a new decoder.
struct xz_decompression::impl {
    void run(const boost::filesystem::path& input, const boost::filesystem::path& output,
             const progress_function& progress, std::uint64_t size_limit);
};

void xz_decompression::impl::run(const boost::filesystem::path& input, const boost::filesystem::path& output,
                                 const progress_function& progress, std::uint64_t size_limit)
{
    // The order matters: the decoder is set up and the input opened before open_output removes
    // what was at the output name, so a failure in either leaves an earlier output untouched.
    xz_stream_decoder decoder(size_limit);

    const vyro::kit::unique_fd in = open_input(input);
    if (!in)
        throw xz_exception("Failed to open input file for decompressor");
    vyro::kit::unique_fd out = open_output(output);
    if (!out)
        throw xz_exception("Failed to open output file for decompressor");

    // Our own two buffers, read and written whole: the decoder fills the
    // output one progress piece at a time, and a full buffer goes out in one
    // write.
    std::unique_ptr<std::uint8_t[]> in_buffer(new std::uint8_t[input_buffer_size]);
    std::unique_ptr<std::uint8_t[]> out_buffer(new std::uint8_t[output_buffer_size]);
    std::size_t filled = 0;
    std::size_t in_begin = 0;
    std::size_t in_end = 0;
    bool last = false;
    std::error_code ec;

    for (;;) {
        // New input is read only when the old is used up, so nothing unread is overwritten. A
        // short read marks the end; a file of exactly 256 KiB fills the buffer once, and the next
        // read returns 0 and sets last.
        if (in_begin == in_end && !last) {
            const std::size_t n = vyro::kit::read_full(in.get(), in_buffer.get(), input_buffer_size, ec);
            if (ec)
                throw xz_exception("LZMA Decompressor: Read error:" + std::to_string(ec.value()));
            in_begin = 0;
            in_end = n;
            if (n < input_buffer_size)
                last = true;
        }

        // The next multiple of piece_size above filled: 0 gives 10000, 12345 gives 20000. It is
        // always greater than filled, so the decoder has room for at least one byte in each step.
        const std::size_t piece_end = (filled / piece_size + 1) * piece_size;
        const auto step = decoder.decode(in_buffer.get() + in_begin, in_end - in_begin, out_buffer.get() + filled,
                                         piece_end - filled, last);
        in_begin += step.consumed;
        filled += step.produced;

        // Progress is reported at each mark, but the buffer is written only when full or at the
        // end, when it may be partly filled. Resetting filled after the write keeps the next mark
        // inside the buffer.
        if (filled == piece_end || step.finished) {
            if (progress)
                progress(decoder.total_out());
            if (filled == output_buffer_size || step.finished) {
                if (!vyro::kit::write_all(out.get(), out_buffer.get(), filled, ec))
                    throw xz_exception("LZMA Decompressor: Write error:" + std::to_string(ec.value()));
                filled = 0;
            }
        }
        if (!step.finished) {
            // LZMA_FINISH with nothing left that makes progress: the data
            // ended too soon.
            if (last && in_begin == in_end && step.produced == 0 && step.consumed == 0)
                throw xz_exception("LZMA Decompressor: File data is truncated/incomplete!");
            continue;
        }

        const std::uint64_t total = decoder.total_out();
        // Closing explicitly lets an error that shows up only at close fail the call. The final
        // total is then reported once more, after the close has succeeded.
        if (!out.close(ec))
            throw xz_exception("LZMA Decompressor: Write error:" + std::to_string(ec.value()));
        if (progress)
            progress(total);
        return;
    }
}

xz_decompression::xz_decompression() : m_impl(std::make_unique<impl>()) {}

xz_decompression::~xz_decompression() = default;

void xz_decompression::decompress(boost::filesystem::path input, boost::filesystem::path output,
                                  const progress_function& progress, std::uint64_t size_limit)
{
    // Errors raised as xz_exception pass through with their own text; other standard exceptions
    // are wrapped, so callers need to handle one type.
    try {
        m_impl->run(input, output, progress, size_limit);
    } catch (const xz_exception&) {
        throw;
    } catch (const std::exception& e) {
        // A progress function that raised, or memory running out.
        throw xz_exception(std::string("LZMA Decompressor: Interrupted: ") + e.what());
    }
}

}  // namespace vyro::pipeline
