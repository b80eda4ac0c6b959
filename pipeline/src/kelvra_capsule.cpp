/*
 * Reads capsule files in two ways. The class is a sequential reader over one buffer: open() resets
 * its positions, and verify_header(), read_header() and skip() each take the next bytes, so their
 * calls must follow the layout of the file; files() then works from the header already parsed. The
 * free functions do not use that reader: they hand a descriptor to a capsule_unpacker, whole if it
 * is a regular file and piece by piece otherwise. The variant that takes paths also creates the
 * target folder and removes it again when the capsule turns out to be bad.
 */
#include "vyro/pipeline/kelvra_capsule.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <system_error>
#include <unordered_map>

#include "vyro/kit/directory.hpp"
#include "vyro/kit/logger.hpp"
#include "vyro/kit/names.hpp"
#include "vyro/kit/positional_read.hpp"
#include "vyro/kit/unique_fd.hpp"
#include "vyro/util/capsule_format.hpp"

#include "capsule_unpacker.hpp"
#include "chunk_stream.hpp"
#include "file_writers.hpp"

namespace vyro::pipeline {

namespace {

// The pieces a capsule file is read in for unpacking, and how many may be
// held at once while their contents are written.
constexpr std::size_t unpack_piece_size = 1u << 20;
// Together with the piece size this bounds the pool of a streamed capsule to 8 * 1 MiB = 8 MiB.
constexpr std::size_t unpack_pieces = 8;

// Reads up to `size` bytes at `offset` (by position: the reader keeps its
// own offset). Fewer bytes only at the end of the file or on a read error,
// which the caller then reports as a short capsule.
std::size_t read_at(int fd, std::uint8_t* out, std::size_t size, std::uint64_t offset)
{
    std::error_code ignored;
    return vyro::kit::read_at(fd, out, size, offset, ignored);
}

}  // namespace

kelvra_capsule::kelvra_capsule(boost::filesystem::path path) : m_path(std::move(path)) {}

kelvra_capsule::~kelvra_capsule() { close(); }

void kelvra_capsule::open()
{
    // Opening again starts over at the first byte; without this the previous descriptor would be
    // overwritten and leak.
    close();
    std::error_code ec;
    // Held by unique_fd until the release below, so the throw after a failed fstat still closes
    // it.
    vyro::kit::unique_fd fd = vyro::kit::open_file_for_read(m_path.string(), ec);
    if (!fd) {
        VYRO_LOG_ERROR("pipeline", "Failed to open '%s': %s\n", m_path.c_str(), ec.message().c_str());
        throw capsule_exception("Failed to open capsule!");
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        VYRO_LOG_ERROR("pipeline", "Failed to open '%s': %s\n", m_path.c_str(), std::strerror(errno));
        throw capsule_exception("Failed to open capsule!");
    }
    // Allocated at the first open and kept by close(), so reopening reuses it.
    if (!m_buffer)
        m_buffer.reset(new std::uint8_t[buffer_size]);
    m_size = static_cast<std::uint64_t>(st.st_size);
    m_fd = fd.release();
    m_offset = 0;
    m_begin = m_end = 0;
}

void kelvra_capsule::verify_header()
{
    if (read_size() != vyro::util::capsule_format::magic)
        throw capsule_exception("Capsule magic header mismatch!");
}

// Overwrites the buffer from its start, so call it only when the buffered bytes are used up.
// m_offset is the file position just behind the buffered bytes, not the position of the next byte
// handed out. False means the end of the file or a read error alike.
bool kelvra_capsule::fill()
{
    const std::size_t n = read_at(m_fd, m_buffer.get(), m_read_ahead, m_offset);
    m_begin = 0;
    m_end = n;
    m_offset += n;
    return n != 0;
}

// The number is little-endian whatever the machine: the bytes 10 01 00 00 (hex) give 0x10 + 0x100
// = 272.
std::uint32_t kelvra_capsule::read_size()
{
    std::uint8_t b[4];
    try {
        read_into(b, 4);
    } catch (const capsule_exception&) {
        throw capsule_exception("Failed to read_size() from capsule!");
    }
    return std::uint32_t(b[0]) | (std::uint32_t(b[1]) << 8) | (std::uint32_t(b[2]) << 16) | (std::uint32_t(b[3]) << 24);
}

buffer kelvra_capsule::read_at_least(std::size_t size)
{
    buffer out;
    read_into(out, size);
    return out;
}

void kelvra_capsule::read_into(buffer& out, std::size_t size)
{
    out.resize(size);
    read_into(out.data(), size);
}

// Empties the buffer first, then refills it or, for a remainder of at least buffer_size, reads
// past it. With 100 bytes buffered and 300 wanted, 100 are copied, fill() runs and the other 200
// come from the new content. On failure the bytes already taken stay consumed and `out` is partly
// written.
void kelvra_capsule::read_into(std::uint8_t* out, std::size_t size)
{
    if (size == 0)
        return;
    if (m_fd < 0)
        throw capsule_exception("Failed to read_at_least() from capsule!");
    for (;;) {
        const std::size_t n = std::min(size, m_end - m_begin);
        std::memcpy(out, m_buffer.get() + m_begin, n);
        m_begin += n;
        out += n;
        size -= n;
        if (size == 0)
            return;
        if (size >= buffer_size) {
            // Large pieces go straight into the caller's memory.
            const std::size_t got = read_at(m_fd, out, size, m_offset);
            m_offset += got;
            if (got != size)
                throw capsule_exception("Failed to read_at_least() from capsule!");
            return;
        }
        if (!fill())
            throw capsule_exception("Failed to read_at_least() from capsule!");
    }
}

// Moves on without reading and returns the file offset at which the skipped bytes begin. With
// m_offset 4096 and 1000 bytes buffered the start is 3096; skipping 5000 empties the buffer and
// sets m_offset to 8096.
std::uint64_t kelvra_capsule::skip(std::uint64_t size)
{
    if (m_fd < 0)
        throw capsule_exception("Failed to read_at_least() from capsule!");
    const std::size_t buffered = m_end - m_begin;
    const std::uint64_t start = m_offset - buffered;
    if (size <= buffered) {
        m_begin += static_cast<std::size_t>(size);
        return start;
    }
    // Compared by subtraction because start + size could wrap for a huge size; the first test
    // keeps the subtraction itself from going below zero.
    if (start > m_size || size > m_size - start)
        throw capsule_exception("Failed to read_at_least() from capsule!");
    m_begin = m_end = 0;
    m_offset = start + size;
    return start;
}

void kelvra_capsule::set_read_ahead(std::size_t bytes)
{
    // At least 1, since a read of 0 bytes would look like the end of the file to fill(); at most
    // what the buffer holds.
    m_read_ahead = std::clamp<std::size_t>(bytes, 1, buffer_size);
}

void kelvra_capsule::read_header()
{
    const std::uint32_t size = read_size();
    // Checked before the allocation: the four bytes come from the file and could ask for almost 4
    // GiB.
    if (size > vyro::util::capsule_format::max_header_size)
        throw capsule_exception("Capsule header of " + std::to_string(size) + " bytes exceeds the limit of " +
                                std::to_string(vyro::util::capsule_format::max_header_size) + " bytes!");
    const buffer text = read_at_least(size);
    m_header = nlohmann::json::parse(text.begin(), text.end());
}

std::vector<file_entry> kelvra_capsule::files() const
{
    std::vector<file_entry> entries;
    // A missing "files", "name" or "mode" throws out of at(); only "link" may be absent.
    for (const auto& item : m_header.at("files")) {
        file_entry entry;
        entry.name = item.at("name").get<std::string>();
        entry.mode = item.at("mode").get<std::int32_t>();
        if (item.contains("link"))
            entry.link = item.at("link").get<std::string>();
        entries.push_back(std::move(entry));
    }
    return entries;
}

void kelvra_capsule::close()
{
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
    m_begin = m_end = 0;
}

void unpack_capsule(int capsule, const vyro::kit::directory& folder, const std::string& folder_path,
                    std::vector<std::string>& files)
{
    capsule_unpacker unpacker(folder, folder_path, files, file_writers::default_threads());
    struct stat info {};
    // Anything but a regular file, such as a pipe, is read in order below.
    if (::fstat(capsule, &info) == 0 && S_ISREG(info.st_mode)) {
        unpacker.unpack_file(capsule);
        return;
    }
    const auto pool = chunk_pool::create(unpack_pieces, unpack_piece_size);
    while (!unpacker.complete()) {
        chunk_ptr piece = pool->acquire();
        std::error_code ec;
        piece->size = vyro::kit::read_full(capsule, piece->data, piece->capacity, ec);
        // A capsule that cannot be read is as short as one that ends early.
        if (ec)
            VYRO_LOG_ERROR("pipeline", "Failed to read capsule for '%s': %s\n", folder_path.c_str(),
                           ec.message().c_str());
        if (piece->size == 0 || ec)
            break;
        unpacker.feed(piece);
    }
    unpacker.finish();
}

void unpack_capsule(const boost::filesystem::path& capsule, const boost::filesystem::path& folder,
                    std::vector<std::string>& files, const std::function<void(const capsule_exception&)>& report)
{
    // The folder is reached without following a link another user could
    // have planted on the way (see vyro::kit::directory), and is later
    // removed through the folder that holds it, never by its path again.
    const boost::filesystem::path parent_path = folder.has_parent_path() ? folder.parent_path() : ".";
    const std::string leaf = folder.filename().string();
    std::error_code ec;
    const vyro::kit::directory parent = vyro::kit::directory::create(parent_path.string(), 0755, ec);
    vyro::kit::directory root;
    if (parent)
        root = parent.create_folder(leaf, 0755, ec);
    // Saved now because opening the capsule below reuses ec.
    const int root_error = ec.value();
    if (!root)
        VYRO_LOG_ERROR("pipeline", "Failed to create depot directory '%s' with %d\n", folder.c_str(), root_error);

    try {
        // Opened before the folder is judged, so a missing capsule is reported as a
        // capsule_exception even if the folder failed too. The folder's own std::system_error
        // passes the handler below: no report, no removal.
        vyro::kit::unique_fd fd = vyro::kit::open_file_for_read(capsule.string(), ec);
        if (!fd) {
            VYRO_LOG_ERROR("pipeline", "Failed to open '%s': %s\n", capsule.c_str(), ec.message().c_str());
            throw capsule_exception("Failed to open capsule!");
        }
        if (!root)
            throw std::system_error(root_error, std::generic_category(),
                                    "Failed to open depot directory '" + folder.string() + "'");
        unpack_capsule(fd.get(), root, folder.string(), files);
    } catch (const capsule_exception& e) {
        VYRO_LOG_ERROR("pipeline", "Something went wrong while unpacking: '%s'\n", e.what());
        if (report)
            report(e);
        // False without an error code is not taken as a failure. A removal that does fail replaces
        // the capsule's exception with its own.
        if (parent && !parent.remove_all(leaf, ec) && ec)
            throw std::system_error(ec, "Failed to remove depot directory '" + folder.string() + "'");
        throw;
    }
}

}  // namespace vyro::pipeline
