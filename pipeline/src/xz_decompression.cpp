#include "vyro/pipeline/xz_decompression.hpp"

#include <lzma.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "vyro/kit/directory.hpp"
#include "vyro/kit/logger.hpp"
#include "vyro/kit/unique_fd.hpp"

namespace vyro::pipeline {

namespace {

constexpr std::size_t buffer_size = 10000;
constexpr std::size_t stdio_buffer_size = 1 << 20;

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

// Closes what is still open when a failure leaves decompress().
struct open_files {
    std::FILE* input = nullptr;
    std::FILE* output = nullptr;
    lzma_stream* stream = nullptr;

    ~open_files()
    {
        if (input != nullptr)
            std::fclose(input);
        if (output != nullptr)
            std::fclose(output);
        if (stream != nullptr)
            lzma_end(stream);
    }
};

// The input, a regular file; a link is followed only where no one else
// could have put it.
std::FILE* open_input(const boost::filesystem::path& path)
{
    std::error_code ec;
    vyro::kit::unique_fd fd = vyro::kit::open_file_for_read(path.string(), ec);
    std::FILE* file = fd ? ::fdopen(fd.get(), "rb") : nullptr;
    if (file == nullptr) {
        VYRO_LOG_ERROR("pipeline", "Failed to open '%s' with mode '%s': %s\n", path.c_str(), "rb",
                       ec ? ec.message().c_str() : std::strerror(errno));
        return nullptr;
    }
    fd.release();
    return file;
}

// A new output file: whatever was at the name (a link included) is removed
// first, never written through.
std::FILE* open_output(const boost::filesystem::path& path)
{
    std::error_code ec;
    const boost::filesystem::path parent = path.has_parent_path() ? path.parent_path() : ".";
    const std::string name = path.filename().string();
    const vyro::kit::directory folder = vyro::kit::directory::open(parent.string(), ec);
    vyro::kit::unique_fd fd;
    if (folder) {
        const vyro::kit::entry_info info = folder.info(name, ec);
        if (!ec && info.kind != vyro::kit::entry_info::kind_t::folder)
            folder.remove(name, ec);
        if (!ec)
            fd = folder.create_file(name, 0644, ec);
    }
    std::FILE* file = fd ? ::fdopen(fd.get(), "wb") : nullptr;
    if (file == nullptr) {
        VYRO_LOG_ERROR("pipeline", "Failed to open '%s' with mode '%s': %s\n", path.c_str(), "wb",
                       ec ? ec.message().c_str() : std::strerror(errno));
        return nullptr;
    }
    fd.release();
    return file;
}

}  // namespace

// Holds no state between calls: every decompression starts a new decoder.
struct xz_decompression::impl {
    void run(const boost::filesystem::path& input, const boost::filesystem::path& output,
             const progress_function& progress, std::uint64_t size_limit);
};

void xz_decompression::impl::run(const boost::filesystem::path& input, const boost::filesystem::path& output,
                                 const progress_function& progress, std::uint64_t size_limit)
{
    lzma_stream stream = LZMA_STREAM_INIT;
    const lzma_ret init = lzma_stream_decoder(&stream, memory_limit, LZMA_CONCATENATED | LZMA_IGNORE_CHECK);
    if (init != LZMA_OK)
        throw xz_exception(init_error_text(init));
    open_files files;
    files.stream = &stream;

    files.input = open_input(input);
    if (files.input == nullptr)
        throw xz_exception("Failed to open input file for decompressor");
    files.output = open_output(output);
    if (files.output == nullptr)
        throw xz_exception("Failed to open output file for decompressor");
    // 10000-byte pieces are not a multiple of the page size: let stdio
    // gather them so that the system sees few, large reads and writes.
    std::setvbuf(files.input, nullptr, _IOFBF, stdio_buffer_size);
    std::setvbuf(files.output, nullptr, _IOFBF, stdio_buffer_size);

    std::uint8_t in_buffer[buffer_size];
    std::uint8_t out_buffer[buffer_size];
    lzma_action action = LZMA_RUN;
    stream.next_in = nullptr;
    stream.avail_in = 0;
    stream.next_out = out_buffer;
    stream.avail_out = buffer_size;

    for (;;) {
        if (stream.avail_in == 0 && action == LZMA_RUN) {
            const std::size_t n = std::fread(in_buffer, 1, buffer_size, files.input);
            if (std::ferror(files.input))
                throw xz_exception("LZMA Decompressor: Read error:" + std::to_string(errno));
            stream.next_in = in_buffer;
            stream.avail_in = n;
            if (std::feof(files.input))
                action = LZMA_FINISH;
        }

        const lzma_ret ret = lzma_code(&stream, action);

        if (stream.total_out > size_limit)
            throw xz_exception("LZMA Decompressor: Output exceeds the announced size of " +
                               std::to_string(size_limit) + " bytes!");

        if (stream.avail_out == 0 || ret == LZMA_STREAM_END) {
            if (progress)
                progress(stream.total_out);
            const std::size_t filled = buffer_size - stream.avail_out;
            if (std::fwrite(out_buffer, 1, filled, files.output) != filled)
                throw xz_exception("LZMA Decompressor: Write error:" + std::to_string(errno));
            stream.next_out = out_buffer;
            stream.avail_out = buffer_size;
        }

        if (ret == LZMA_OK)
            continue;
        if (ret != LZMA_STREAM_END)
            throw xz_exception(decode_error_text(ret));

        const std::uint64_t total = stream.total_out;
        std::FILE* out = files.output;
        files.output = nullptr;
        if (std::fclose(out) != 0)
            throw xz_exception("LZMA Decompressor: Write error:" + std::to_string(errno));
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
