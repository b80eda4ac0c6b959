// The depot chain's lifecycle (depot_chain.hpp): its pools and channels,
// its steps started each on a thread of its own, its input, and the judgement
// of the capsule; the steps are in depot_chain_steps.cpp.

#include "depot_chain.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <map>
#include <mutex>
#include <system_error>
#include <utility>

#include "depot_chain_impl.hpp"
#include "staged_depot.hpp"
#include "vyro/kit/logger.hpp"
#include "vyro/paths/storage_names.hpp"
#include "vyro/pipeline/evp_decryptor.hpp"
#include "vyro/util/string_helper.hpp"

namespace vyro::pipeline {

namespace {

const char* const aes128_gcm = "id-aes128-GCM";

// The keys the live chains (and their staged trees) of this process work
// under, per download folder, with whose they are: a chain never starts
// over the files of another. The pipeline never runs two depots of one key
// at once; this names the cause should anything else try.
std::mutex claims_mutex;
std::map<std::string, std::string>& claims()
{
    static std::map<std::string, std::string> held;
    return held;
}

std::string holder_of(const depot_chain::context_t& context)
{
    return "depot '" + context.depot_name() + "' of build '" + context.build_id() + "'";
}

struct key_claim {
    explicit key_claim(std::string at) : where(std::move(at)) {}
    ~key_claim()
    {
        std::lock_guard<std::mutex> lock(claims_mutex);
        claims().erase(where);
    }
    key_claim(const key_claim&) = delete;
    key_claim& operator=(const key_claim&) = delete;
    std::string where;
};

// The claim on `where` for `context`'s depot, given back when the last copy
// goes; empty (and `*other` says whose it is) when another holds it.
std::shared_ptr<void> claim(const std::string& where, const depot_chain::context_t& context, std::string* other)
{
    std::lock_guard<std::mutex> lock(claims_mutex);
    const auto [it, fresh] = claims().emplace(where, holder_of(context));
    if (!fresh) {
        *other = it->second;
        return nullptr;
    }
    return std::make_shared<key_claim>(where);
}

}  // namespace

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
    d.claim.reset();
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
    std::string other;
    d.claim = claim(d.s.downloads.path() + "/" + key, d.s.context, &other);
    if (!d.claim) {
        const std::string names = d.s.downloads.path() + "/" + key;
        d.staging_name.clear();
        d.capsule_name.clear();
        throw std::runtime_error("Cannot start the chain of " + holder_of(d.s.context) + ": '" + names +
                                 ".staging' is in use by " + other +
                                 ", which fetches the same capsule from the same place");
    }
    std::error_code ec;
    // An earlier run's leftovers under these names go first: no chain of
    // this process holds them.
    d.remove_leftovers();
    d.staging = d.s.downloads.create_folder(d.staging_name, paths::readable_folder_mode, ec);
    if (!d.staging) {
        d.claim.reset();
        throw std::runtime_error("Failed to create staging folder '" + d.s.downloads.path() + "/" + d.staging_name +
                                 "': " + ec.message());
    }
    if (d.s.write_capsule) {
        d.capsule_file = d.s.downloads.create_file(d.capsule_name, 0600, ec);
        if (!d.capsule_file) {
            d.remove_leftovers();
            d.claim.reset();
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
        d.run_step("decryption", [&d] { d.decrypt_step(0, *d.plain, *d.plain_pool); });
    if (d.s.form == transfer_form::xz)
        d.run_step("decompression", [&d, before_decoding] { d.xz_step(*before_decoding, 0); });
    if (d.s.form == transfer_form::delta)
        d.run_step("patching", [&d, before_decoding] { d.patch_step(*before_decoding, 0); });
    // The plain capsule taken as it comes is counted by the hash; decoded
    // ones are counted where they are made.
    const bool hash_counts = !d.encrypted && !decodes;
    d.run_step("digest", [&d, hash_counts] { d.hash_step(0, hash_counts); });
    d.run_step("unpacking", [&d] { d.unpack_step(1); });
    if (d.s.write_capsule)
        d.run_step("capsule", [&d] { d.write_step(2); });
    if (d.writes_transfer)
        d.run_step("transfer file", [&d, input_readers] { d.transfer_step(input_readers - 1); });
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
        d.claim.reset();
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
            d.claim.reset();
            return out;
        }
        d.capsule_name.clear();
    }
    d.staging = vyro::kit::directory();
    out.ok = true;
    out.staged = std::make_shared<staged_depot>(d.s.context, std::move(d.s.downloads), d.staging_name, capsule,
                                                std::move(d.files), d.digest);
    // The staged tree keeps the key's names until it is published or gone.
    out.staged->hold(std::move(d.claim));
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
