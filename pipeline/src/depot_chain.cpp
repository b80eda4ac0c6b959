#include "depot_chain.hpp"

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <istream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <ostream>
#include <streambuf>
#include <system_error>
#include <thread>

#include "capsule_unpacker.hpp"
#include "file_writers.hpp"
#include "staged_depot.hpp"
#include "vyro/kit/logger.hpp"
#include "vyro/kit/positional_read.hpp"
#include "vyro/pipeline/evp_decryptor.hpp"
#include "vyro/pipeline/kelvra_capsule.hpp"
#include "vyro/pipeline/xdelta_patcher.hpp"
#include "vyro/pipeline/xz_decompression.hpp"
#include "vyro/util/crypto.hpp"
#include "vyro/util/string_helper.hpp"

namespace vyro::pipeline {

namespace {

const char* const aes128_gcm = "id-aes128-GCM";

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

struct depot_chain::impl {
    explicit impl(settings s_in) : s(std::move(s_in)) {}

    settings s;
    bool encrypted = false;
    std::string staging_name;
    std::string capsule_name;
    vyro::kit::directory staging;
    vyro::kit::unique_fd capsule_file;
    bool started = false;
    bool finished = false;

    std::shared_ptr<chunk_pool> input_pool;
    std::shared_ptr<chunk_pool> plain_pool;    // decrypted, before decoding
    std::shared_ptr<chunk_pool> capsule_pool;  // decoded
    std::unique_ptr<chunk_channel> input;
    std::unique_ptr<chunk_channel> plain;
    chunk_channel* capsule = nullptr;  // input, plain or decoded
    std::unique_ptr<chunk_channel> decoded;
    std::vector<std::thread> threads;
    std::size_t capsule_readers = 0;

    mutable std::mutex mutex;
    // The transfer file's writer is done with this many input bytes (under
    // `mutex`); `transfer_synced` tells each step, and a failure.
    std::condition_variable transfer_synced;
    std::uint64_t transfer_consumed = 0;
    bool writes_transfer = false;
    std::string failure;
    bool damaged = false;
    std::atomic<bool> has_failed{false};
    std::atomic<std::uint64_t> capsule_produced{0};
    std::atomic<std::uint64_t> capsule_unpacked{0};
    std::atomic<std::uint64_t> input_taken{0};

    // What the steps leave when they end well.
    std::string digest;
    std::vector<std::string> files;

    void fail(const std::string& text, bool is_damage)
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (failure.empty()) {
                failure = text;
                damaged = is_damage;
            }
            has_failed = true;
        }
        transfer_synced.notify_all();
        for (const auto& pool : {input_pool, plain_pool, capsule_pool})
            if (pool)
                pool->cancel();
        for (chunk_channel* channel : {input.get(), plain.get(), decoded.get()})
            if (channel)
                channel->cancel();
    }

    // Runs one step, turning its failures into the chain's.
    template <typename body_t>
    void step(const char* name, body_t body)
    {
        try {
            body();
        } catch (const chain_cancelled&) {
        } catch (const capsule_exception& e) {
            fail(e.what(), true);
        } catch (const nlohmann::json::exception& e) {
            fail(std::string("Capsule header is not the expected JSON: ") + e.what(), true);
        } catch (const std::exception& e) {
            fail(e.what(), false);
        } catch (...) {
            fail(std::string("unknown failure in ") + name, false);
        }
    }

    void spawn(const char* name, std::function<void()> body)
    {
        threads.emplace_back([this, name, body = std::move(body)] { step(name, body); });
    }

    // The capsule must never be larger than the build details say.
    void count_capsule(std::size_t n)
    {
        const std::uint64_t total = capsule_produced += n;
        const std::uint64_t size = s.context.size();
        if (size > 0 && total > size) {
            const std::string text = "Capsule of depot '" + s.context.depot_name() +
                                     "' exceeds its announced size of " + std::to_string(size) + " bytes!";
            // Recorded here: a step that reaches this through a stream (the
            // patcher's output) would report only that the stream failed.
            fail(text, true);
            throw capsule_exception(text);
        }
    }

    // AES-128-GCM: the last 16 bytes of the input are the tag.
    void decrypt_step(std::size_t reader, chunk_channel& out, chunk_pool& pool)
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

    void xz_step(chunk_channel& in, std::size_t reader)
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

    // The patcher writes the capsule through a stream: whole pieces go on.
    class capsule_buffer : public std::streambuf {
    public:
        explicit capsule_buffer(impl& owner) : m_owner(owner) {}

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
        impl& m_owner;
        chunk_ptr m_piece;
    };

    void patch_step(chunk_channel& in, std::size_t reader)
    {
        VYRO_LOG_DEV("pipeline", "OnComplete: Depot %s -> Handle differential download\n",
                     s.context.depot_name().c_str());
        if (!s.delta_source)
            throw xdelta_exception("Failed to initialize XDelta3");
        source_buffer source_bytes(s.delta_source.get());
        std::istream source(&source_bytes);
        delta_buffer delta_bytes(in, reader);
        std::istream delta(&delta_bytes);
        capsule_buffer output_bytes(*this);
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

    void hash_step(std::size_t reader, bool counts)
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

    void write_step(std::size_t reader)
    {
        std::error_code ec;
        while (const_chunk piece = capsule->pop(reader)) {
            if (!vyro::kit::write_all(capsule_file.get(), piece->data, piece->size, ec))
                throw std::system_error(ec,
                                        "Failed to write capsule '" + s.downloads.path() + "/" + capsule_name + "'");
        }
        if (!capsule_file.close(ec))
            throw std::system_error(ec, "Failed to write capsule '" + s.downloads.path() + "/" + capsule_name + "'");
    }

    // The input as it comes, after the bytes the file holds already.
    void transfer_step(std::size_t reader)
    {
        const std::string text = "Cannot write '" + s.key + ".part'";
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

    void unpack_step(std::size_t reader)
    {
        VYRO_LOG_DEV("pipeline", "OnComplete: Depot %s -> Process depot\n", s.context.depot_name().c_str());
        capsule_unpacker unpacker(staging, s.downloads.path() + "/" + staging_name, files,
                                  file_writers::default_threads());
        while (const_chunk piece = capsule->pop(reader)) {
            if (!unpacker.complete())
                unpacker.feed(piece);
            capsule_unpacked += piece->size;
        }
        unpacker.finish();
    }

    void remove_leftovers()
    {
        std::error_code ec;
        staging = vyro::kit::directory();
        capsule_file.reset();
        if (!s.downloads)
            return;
        for (const std::string& name : {staging_name, capsule_name}) {
            if (name.empty())
                continue;
            if (!s.downloads.remove_all(name, ec) && ec)
                VYRO_LOG_ERROR("pipeline", "Failed to remove '%s/%s': %s\n", s.downloads.path().c_str(), name.c_str(),
                               ec.message().c_str());
        }
    }

    void join()
    {
        for (auto& thread : threads)
            if (thread.joinable())
                thread.join();
        threads.clear();
    }
};

depot_chain::depot_chain(settings s) : m_impl(std::make_unique<impl>(std::move(s)))
{
    m_impl->encrypted = !m_impl->s.capsule_input && is_encrypted(m_impl->s.context);
    if (m_impl->s.capsule_input)
        m_impl->s.form = transfer_form::plain;
}

depot_chain::~depot_chain()
{
    impl& d = *m_impl;
    if (d.started && !d.finished) {
        d.fail("cancelled", false);
        d.join();
        d.remove_leftovers();
    }
}

bool depot_chain::is_encrypted(const context_t& context) { return context.cipher_suite() == aes128_gcm; }

std::int64_t depot_chain::transfer_bound(const context_t& context, transfer_form form)
{
    const auto size = static_cast<std::int64_t>(std::min<std::uint64_t>(context.size(), INT64_MAX / 2));
    if (size == 0)
        return 0;
    std::int64_t bound = size;
    if (form != transfer_form::plain)
        bound += size / 64 + (64 << 10);
    if (is_encrypted(context))
        bound += static_cast<std::int64_t>(evp_decryptor::tag_size);
    return bound;
}

void depot_chain::start()
{
    impl& d = *m_impl;
    const std::string& key = d.s.key;
    d.staging_name = key + ".staging";
    d.capsule_name = d.s.write_capsule ? key + ".capsule" : std::string();
    std::error_code ec;
    // An earlier run's leftovers under these names go first.
    d.remove_leftovers();
    d.staging = d.s.downloads.create_folder(d.staging_name, 0755, ec);
    if (!d.staging)
        throw std::runtime_error("Failed to create staging folder '" + d.s.downloads.path() + "/" + d.staging_name +
                                 "': " + ec.message());
    if (d.s.write_capsule) {
        d.capsule_file = d.s.downloads.create_file(d.capsule_name, 0600, ec);
        if (!d.capsule_file) {
            d.remove_leftovers();
            throw std::runtime_error("Failed to create capsule '" + d.s.downloads.path() + "/" + d.capsule_name +
                                     "': " + ec.message());
        }
    }
    d.started = true;

    // Who reads what: the capsule's readers are the hash, the unpacking and,
    // when the chain keeps the capsule, its writer.
    // The transfer file's writer, when there is one, reads the input last.
    d.capsule_readers = d.s.write_capsule ? 3 : 2;
    const bool decodes = d.s.form != transfer_form::plain;
    d.writes_transfer = static_cast<bool>(d.s.transfer_file);
    const std::size_t input_readers = (d.encrypted || decodes ? 1 : d.capsule_readers) + (d.writes_transfer ? 1 : 0);
    d.input_pool = chunk_pool::create(pieces_per_pool, piece_size);
    d.input = std::make_unique<chunk_channel>(input_readers);
    chunk_channel* before_decoding = d.input.get();
    if (d.encrypted) {
        d.plain_pool = chunk_pool::create(pieces_per_pool, piece_size);
        d.plain = std::make_unique<chunk_channel>(decodes ? 1 : d.capsule_readers);
        before_decoding = d.plain.get();
    }
    if (decodes) {
        d.capsule_pool = chunk_pool::create(pieces_per_pool, piece_size);
        d.decoded = std::make_unique<chunk_channel>(d.capsule_readers);
        d.capsule = d.decoded.get();
    } else {
        d.capsule = before_decoding;
    }

    if (d.encrypted)
        d.spawn("decryption", [&d] { d.decrypt_step(0, *d.plain, *d.plain_pool); });
    if (d.s.form == transfer_form::xz)
        d.spawn("decompression", [&d, before_decoding] { d.xz_step(*before_decoding, 0); });
    if (d.s.form == transfer_form::delta)
        d.spawn("patching", [&d, before_decoding] { d.patch_step(*before_decoding, 0); });
    // The plain capsule taken as it comes is counted by the hash; decoded
    // ones are counted where they are made.
    const bool hash_counts = !d.encrypted && !decodes;
    d.spawn("digest", [&d, hash_counts] { d.hash_step(0, hash_counts); });
    d.spawn("unpacking", [&d] { d.unpack_step(1); });
    if (d.s.write_capsule)
        d.spawn("capsule", [&d] { d.write_step(2); });
    if (d.writes_transfer)
        d.spawn("transfer file", [&d, input_readers] { d.transfer_step(input_readers - 1); });
}

chunk_ptr depot_chain::acquire() { return m_impl->input_pool->acquire(); }

void depot_chain::push(chunk_ptr piece)
{
    m_impl->input_taken += piece->size;
    m_impl->input->push(std::move(piece));
}

bool depot_chain::feed(int fd, std::string* error)
{
    try {
        for (;;) {
            chunk_ptr piece = acquire();
            std::error_code ec;
            piece->size = vyro::kit::read_full(fd, piece->data, piece->capacity, ec);
            if (ec) {
                const std::string text =
                    "Failed to read the input of depot '" + m_impl->s.context.depot_name() + "': " + ec.message();
                VYRO_LOG_ERROR("pipeline", "%s\n", text.c_str());
                if (error != nullptr)
                    *error = text;
                cancel(text);
                return false;
            }
            if (piece->size == 0)
                return true;
            push(std::move(piece));
        }
    } catch (const chain_cancelled&) {
        return true;
    }
}

bool depot_chain::sync_transfer_file()
{
    impl& d = *m_impl;
    std::unique_lock<std::mutex> lock(d.mutex);
    d.transfer_synced.wait(lock,
                           [&] { return d.has_failed || !d.writes_transfer || d.transfer_consumed >= d.input_taken; });
    return !d.has_failed;
}

depot_chain::result depot_chain::finish()
{
    impl& d = *m_impl;
    result out;
    if (!d.started) {
        out.error = "the depot chain did not start";
        return out;
    }
    d.input->close();
    d.join();
    d.finished = true;
    if (!d.has_failed) {
        // The capsule is the depot only when its digest is the mac.
        std::string expected;
        try {
            expected = vyro::util::string_helper::decode_hex(d.s.context.mac());
        } catch (const std::exception& e) {
            d.fail(e.what(), false);
        }
        if (!d.has_failed) {
            VYRO_LOG_DEV("pipeline", "OnComplete: Depot(%s) Digest: %s and Mac: %s\n", d.s.context.depot_name().c_str(),
                         vyro::util::string_helper::to_hex_string(d.digest, false).c_str(), d.s.context.mac().c_str());
            if (d.digest.size() != expected.size() || d.digest != expected)
                d.fail("SHA of the depot doesn't match mac: expected " + d.s.context.mac() + ", got " +
                           vyro::util::string_helper::to_hex_string(d.digest, false),
                       true);
        }
    }
    if (d.has_failed) {
        std::lock_guard<std::mutex> lock(d.mutex);
        out.error = d.failure;
        out.damaged = d.damaged;
    }
    if (!out.error.empty()) {
        d.remove_leftovers();
        return out;
    }
    // The verified capsule keeps its name across a restart: "<mac>".
    std::string capsule;
    if (d.s.write_capsule) {
        std::error_code ec;
        capsule = d.s.context.mac();
        if (!d.s.downloads.rename(d.capsule_name, capsule, ec)) {
            out.error = "Failed to keep the capsule of depot '" + d.s.context.depot_name() + "': " + ec.message();
            d.remove_leftovers();
            return out;
        }
        d.capsule_name.clear();
    }
    d.staging = vyro::kit::directory();
    out.ok = true;
    out.staged = std::make_shared<staged_depot>(d.s.context, std::move(d.s.downloads), d.staging_name, capsule,
                                                std::move(d.files), d.digest);
    d.staging_name.clear();
    return out;
}

void depot_chain::cancel(const std::string& why) { m_impl->fail(why, false); }

bool depot_chain::failed() const { return m_impl->has_failed; }

std::string depot_chain::failure() const
{
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    return m_impl->failure;
}

std::uint64_t depot_chain::capsule_bytes() const { return m_impl->capsule_produced; }

std::uint64_t depot_chain::unpacked_bytes() const { return m_impl->capsule_unpacked; }

std::uint64_t depot_chain::input_bytes() const { return m_impl->input_taken; }

}  // namespace vyro::pipeline
