// The steps of a depot chain (depot_chain_impl.hpp): decryption, xz
// decompression, VCDIFF patching, hashing, the capsule's and the transfer's
// files, and unpacking.

#include "depot_chain_impl.hpp"

#include <algorithm>
#include <cstring>
#include <istream>
#include <ostream>
#include <streambuf>
#include <system_error>

#include "capsule_unpacker.hpp"
#include "file_writers.hpp"
#include "vyro/kit/positional_read.hpp"
#include "vyro/pipeline/evp_decryptor.hpp"
#include "vyro/pipeline/xdelta_patcher.hpp"
#include "vyro/pipeline/xz_decompression.hpp"
#include "vyro/util/crypto.hpp"
#include "vyro/util/string_helper.hpp"

namespace vyro::pipeline {

namespace {

// The old capsule of a delta, read by position: the patcher seeks to each
// stretch it copies, and a long stretch is read straight into its place.
class source_buffer : public std::streambuf {
public:
    explicit source_buffer(int fd) : m_fd(fd), m_buffer(new char[buffer_size]) {}

protected:
    int_type underflow() override
    {
        if (gptr() < egptr())
            return traits_type::to_int_type(*gptr());
        const std::size_t n = read_at(m_buffer.get(), buffer_size, m_position);
        if (n == 0)
            return traits_type::eof();
        setg(m_buffer.get(), m_buffer.get(), m_buffer.get() + n);
        m_position += n;
        return traits_type::to_int_type(*gptr());
    }

    std::streamsize xsgetn(char* out, std::streamsize count) override
    {
        std::streamsize done = 0;
        const std::streamsize buffered = std::min<std::streamsize>(count, egptr() - gptr());
        if (buffered > 0) {
            std::memcpy(out, gptr(), static_cast<std::size_t>(buffered));
            gbump(static_cast<int>(buffered));
            done = buffered;
        }
        if (done < count) {
            const std::size_t n = read_at(out + done, static_cast<std::size_t>(count - done), m_position);
            m_position += n;
            done += static_cast<std::streamsize>(n);
        }
        return done;
    }

    pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode which) override
    {
        if (dir != std::ios_base::beg)
            return pos_type(off_type(-1));
        return seekpos(pos_type(off), which);
    }

    pos_type seekpos(pos_type pos, std::ios_base::openmode) override
    {
        if (off_type(pos) < 0)
            return pos_type(off_type(-1));
        setg(nullptr, nullptr, nullptr);
        m_position = static_cast<std::uint64_t>(off_type(pos));
        return pos;
    }

private:
    static constexpr std::size_t buffer_size = 64u << 10;

    // Fewer bytes only at the end of the file; a read error throws, which
    // the stream turns into its bad state.
    std::size_t read_at(char* out, std::size_t size, std::uint64_t offset)
    {
        std::error_code ec;
        const std::size_t got = vyro::kit::read_at(m_fd, out, size, offset, ec);
        if (ec)
            throw std::system_error(ec, "Failed to read the delta's source");
        return got;
    }

    int m_fd;
    std::unique_ptr<char[]> m_buffer;
    std::uint64_t m_position = 0;
};

}  // namespace

// AES-128-GCM: the last 16 bytes of the input are the tag.
void depot_chain::impl::decrypt_step(std::size_t reader, chunk_channel& out, chunk_pool& pool)
{
    VYRO_LOG_DEV("pipeline", "OnComplete: Depot %s -> Decrypt\n", s.context.depot_name().c_str());
    evp_decryptor decryptor;
    // The tag is known only at the end (set_mac then).
    decryptor.initialize(vyro::util::string_helper::decode_hex(s.context.key()),
                         vyro::util::string_helper::decode_hex(s.context.iv()),
                         std::string(evp_decryptor::tag_size, '\0'));
    std::uint8_t tail[evp_decryptor::tag_size];
    std::size_t held = 0;
    std::uint64_t total = 0;
    while (const_chunk piece = input->pop(reader)) {
        total += piece->size;
        // What comes out is the held tail and the piece, but for the new
        // last 16 bytes.
        const std::size_t available = held + piece->size;
        if (available <= sizeof tail) {
            std::memcpy(tail + held, piece->data, piece->size);
            held = available;
            continue;
        }
        const std::size_t release = available - sizeof tail;
        chunk_ptr target = pool.acquire();
        std::size_t produced = 0;
        const std::size_t from_tail = std::min(held, release);
        produced += decryptor.update(tail, from_tail, target->data);
        const std::size_t from_piece = release - from_tail;
        // Ciphertext of one piece never outgrows a piece; pieces are of
        // equal capacity.
        produced += decryptor.update(piece->data, from_piece, target->data + produced);
        // The new tail: what the old one kept beyond the release, then
        // the rest of the piece.
        std::uint8_t next[sizeof tail];
        const std::size_t kept = held - from_tail;
        std::memcpy(next, tail + from_tail, kept);
        std::memcpy(next + kept, piece->data + from_piece, sizeof tail - kept);
        std::memcpy(tail, next, sizeof tail);
        held = sizeof tail;
        target->size = produced;
        if (&out == capsule)
            count_capsule(produced);
        out.push(std::move(target));
    }
    if (held < sizeof tail)
        throw evp_exception("Encrypted depot of " + std::to_string(total) + " bytes is shorter than its " +
                            std::to_string(sizeof tail) + "-byte tag!");
    decryptor.set_mac(std::string(reinterpret_cast<const char*>(tail), sizeof tail));
    const auto last = decryptor.final_update();
    if (!last.empty()) {
        chunk_ptr target = pool.acquire();
        std::memcpy(target->data, last.data(), last.size());
        target->size = last.size();
        out.push(std::move(target));
    }
    out.close();
}

void depot_chain::impl::xz_step(chunk_channel& in, std::size_t reader)
{
    VYRO_LOG_DEV("pipeline", "OnComplete: Depot %s -> Decompressing\n", s.context.depot_name().c_str());
    xz_stream_decoder decoder(s.context.size() > 0 ? s.context.size() : UINT64_MAX);
    chunk_ptr target = capsule_pool->acquire();
    auto emit = [&] {
        count_capsule(target->size);
        decoded->push(std::move(target));
        target = capsule_pool->acquire();
    };
    bool ended = false;
    const_chunk piece = in.pop(reader);
    while (!ended) {
        const_chunk next = piece ? in.pop(reader) : nullptr;
        const bool last = !next;
        const std::uint8_t* p = piece ? piece->data : nullptr;
        std::size_t left = piece ? piece->size : 0;
        for (;;) {
            const auto result =
                decoder.decode(p, left, target->data + target->size, target->capacity - target->size, last);
            p += result.consumed;
            left -= result.consumed;
            target->size += result.produced;
            if (result.finished) {
                ended = true;
                break;
            }
            if (target->size == target->capacity)
                emit();
            else if (left == 0 && !last)
                break;
            else if (left == 0 && result.produced == 0 && result.consumed == 0)
                throw xz_exception("LZMA Decompressor: File data is truncated/incomplete!");
        }
        piece = std::move(next);
        if (ended && piece) {
            // Bytes after the end of the last stream: the file is not
            // what its form says.
            throw xz_exception("LZMA Decompressor: File data is corrupted!");
        }
        if (!piece && !ended)
            throw xz_exception("LZMA Decompressor: File data is truncated/incomplete!");
    }
    if (target->size > 0)
        emit();
    decoded->close();
}

namespace {

// The patcher reads the delta through a stream; it waits here for the
// next piece.
class delta_buffer : public std::streambuf {
public:
    delta_buffer(chunk_channel& in, std::size_t reader) : m_in(in), m_reader(reader) {}

protected:
    int_type underflow() override
    {
        if (gptr() < egptr())
            return traits_type::to_int_type(*gptr());
        m_piece = m_in.pop(m_reader);
        if (!m_piece)
            return traits_type::eof();
        char* begin = reinterpret_cast<char*>(m_piece->data);
        setg(begin, begin, begin + m_piece->size);
        if (m_piece->size == 0)
            return underflow();
        return traits_type::to_int_type(*gptr());
    }

private:
    chunk_channel& m_in;
    std::size_t m_reader;
    const_chunk m_piece;
};

// The patcher writes the capsule through a stream: whole pieces go on to
// the chain (`owner_t`, the chain's state, counts and passes them on).
template <typename owner_t>
class capsule_buffer : public std::streambuf {
public:
    explicit capsule_buffer(owner_t& owner) : m_owner(owner) {}

    // Hands on the last, partial piece.
    void close()
    {
        if (m_piece && m_piece->size > 0) {
            m_owner.count_capsule(m_piece->size);
            m_owner.decoded->push(std::move(m_piece));
        }
        m_piece.reset();
    }

protected:
    std::streamsize xsputn(const char* data, std::streamsize count) override
    {
        std::streamsize done = 0;
        while (done < count) {
            if (!m_piece)
                m_piece = m_owner.capsule_pool->acquire();
            const std::size_t n =
                std::min<std::size_t>(static_cast<std::size_t>(count - done), m_piece->capacity - m_piece->size);
            std::memcpy(m_piece->data + m_piece->size, data + done, n);
            m_piece->size += n;
            done += static_cast<std::streamsize>(n);
            if (m_piece->size == m_piece->capacity) {
                m_owner.count_capsule(m_piece->size);
                m_owner.decoded->push(std::move(m_piece));
                m_piece.reset();
            }
        }
        return done;
    }

    int_type overflow(int_type c) override
    {
        if (traits_type::eq_int_type(c, traits_type::eof()))
            return traits_type::not_eof(c);
        const char byte = traits_type::to_char_type(c);
        return xsputn(&byte, 1) == 1 ? c : traits_type::eof();
    }

private:
    owner_t& m_owner;
    chunk_ptr m_piece;
};

}  // namespace

void depot_chain::impl::patch_step(chunk_channel& in, std::size_t reader)
{
    VYRO_LOG_DEV("pipeline", "OnComplete: Depot %s -> Handle differential download\n", s.context.depot_name().c_str());
    if (!s.delta_source)
        throw xdelta_exception("Failed to initialize XDelta3");
    source_buffer source_bytes(s.delta_source.get());
    std::istream source(&source_bytes);
    delta_buffer delta_bytes(in, reader);
    std::istream delta(&delta_bytes);
    capsule_buffer<impl> output_bytes(*this);
    std::ostream output(&output_bytes);
    try {
        xdelta_patcher patcher;
        patcher.patch(&source, &delta, &output);
    } catch (const xdelta_exception&) {
        // The chain's own failure (a cancelled wait, an oversized
        // capsule), when there is one, says more than the patcher's.
        if (has_failed)
            throw chain_cancelled();
        throw;
    }
    // A delta that ends before the patcher asked for all of it.
    while (in.pop(reader)) {
    }
    output_bytes.close();
    decoded->close();
}

void depot_chain::impl::hash_step(std::size_t reader, bool counts)
{
    VYRO_LOG_DEV("pipeline", "OnComplete: Depot %s -> Hashing\n", s.context.depot_name().c_str());
    vyro::util::crypto::sha256_hasher hasher;
    while (const_chunk piece = capsule->pop(reader)) {
        hasher.update(piece->data, piece->size);
        if (counts)
            count_capsule(piece->size);
    }
    digest = hasher.finish_bytes();
    if (digest.empty())
        throw std::runtime_error("Failed to compute the digest of depot '" + s.context.depot_name() + "'");
}

void depot_chain::impl::write_step(std::size_t reader)
{
    std::error_code ec;
    while (const_chunk piece = capsule->pop(reader)) {
        if (!vyro::kit::write_all(capsule_file.get(), piece->data, piece->size, ec))
            throw std::system_error(ec, "Failed to write capsule '" + s.downloads.path() + "/" + capsule_name + "'");
    }
    if (!capsule_file.close(ec))
        throw std::system_error(ec, "Failed to write capsule '" + s.downloads.path() + "/" + capsule_name + "'");
}

// The input as it comes, after the bytes the file holds already.
void depot_chain::impl::transfer_step(std::size_t reader)
{
    const std::string text = "Cannot write '" + s.downloads.path() + "/" + s.key + ".part'";
    std::uint64_t skip = s.transfer_held;
    std::uint64_t at = s.transfer_held;
    std::error_code ec;
    while (const_chunk piece = input->pop(reader)) {
        const auto held = static_cast<std::size_t>(std::min<std::uint64_t>(skip, piece->size));
        skip -= held;
        if (!pwrite_all(s.transfer_file.get(), piece->data + held, piece->size - held, at, ec))
            throw std::system_error(ec, text);
        at += piece->size - held;
        {
            std::lock_guard<std::mutex> lock(mutex);
            transfer_consumed += piece->size;
        }
        transfer_synced.notify_all();
    }
    if (!s.transfer_file.close(ec))
        throw std::system_error(ec, text);
}

void depot_chain::impl::unpack_step(std::size_t reader)
{
    VYRO_LOG_DEV("pipeline", "OnComplete: Depot %s -> Process depot\n", s.context.depot_name().c_str());
    capsule_unpacker unpacker(staging, s.downloads.path() + "/" + staging_name, files, file_writers::default_threads());
    while (const_chunk piece = capsule->pop(reader)) {
        if (!unpacker.complete())
            unpacker.feed(piece);
        capsule_unpacked += piece->size;
    }
    unpacker.finish();
}

}  // namespace vyro::pipeline
