/*
 * Decrypts AES-128-GCM, either piece by piece through evp_decryptor or a whole file at once. The
 * order is initialize, then update as often as needed, then final_update, which checks the tag;
 * text from update is unverified until that returns. The file path expects the ciphertext followed
 * by its tag: it reads the tag from the end first, streams the text into an atomic file, and
 * commits that after the tag has matched.
 */
#include "vyro/pipeline/evp_decryptor.hpp"

#include <openssl/evp.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>

#include "vyro/kit/atomic_file.hpp"
#include "vyro/kit/directory.hpp"
#include "vyro/kit/logger.hpp"
#include "vyro/kit/positional_read.hpp"
#include "vyro/kit/unique_fd.hpp"
#include "vyro/util/string_helper.hpp"

namespace vyro::pipeline {

namespace {

// Pieces large enough for few system calls (four per MiB) and small enough
// that the text read, decrypted and written stays in the processor's cache
// between the three: 1 MiB pieces take half again as long per GiB.
constexpr std::size_t chunk_size = 256u << 10;

// Ties the context to its owner, so an exception halfway through initialize() does not leak it.
struct cipher_context_deleter {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using cipher_context = std::unique_ptr<EVP_CIPHER_CTX, cipher_context_deleter>;

const std::uint8_t* bytes_of(const std::string& s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }

}  // namespace

// m_ctx stays null until initialize() allocates it, and update() and final_update() test for that
// to refuse an object that was not set up.
struct evp_decryptor::impl {
    cipher_context m_ctx;
    byte_string m_key;
    byte_string m_iv;
    byte_string m_mac;
};

evp_decryptor::evp_decryptor() : m_impl(std::make_unique<impl>()) {}

evp_decryptor::~evp_decryptor() = default;

void evp_decryptor::initialize(const byte_string& key, const byte_string& iv, const byte_string& mac)
{
    impl& d = *m_impl;
    d.m_key = key;
    d.m_iv = iv;
    d.m_mac = mac;
    // A fresh context replaces the one of an earlier run, so no cipher state carries over when the
    // object is initialized again.
    d.m_ctx.reset(EVP_CIPHER_CTX_new());
    if (!d.m_ctx)
        throw evp_exception("Failed to allocate cipher context!");
    // The cipher is chosen without key or IV because GCM assumes a 12-byte IV until told
    // otherwise. The length must be set before the IV is handed over, or a 16-byte IV would count
    // for its first 12 bytes alone.
    if (EVP_DecryptInit_ex(d.m_ctx.get(), EVP_aes_128_gcm(), nullptr, nullptr, nullptr) != 1)
        throw evp_exception("Failed to initialize AES_GCM module.");
    if (d.m_iv.empty() || d.m_iv.size() > INT_MAX ||
        EVP_CIPHER_CTX_ctrl(d.m_ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(d.m_iv.size()), nullptr) != 1)
        throw evp_exception("Failed to set IV length.");
    // The cipher reads exactly 16 key bytes whatever it is given.
    if (d.m_key.size() != key_size)
        throw evp_exception("AES-128 key must be 16 bytes, got " + std::to_string(d.m_key.size()) + "!");
    // The null cipher argument keeps the one chosen above, together with the IV length set on it.
    if (EVP_DecryptInit_ex(d.m_ctx.get(), nullptr, nullptr, bytes_of(d.m_key), bytes_of(d.m_iv)) != 1)
        throw evp_exception("Failed to set KEY and IV.");
}

// The tag is not read before final_update(), so it may be replaced at any point up to then, for
// instance when it arrives after the ciphertext.
void evp_decryptor::set_mac(const byte_string& mac) { m_impl->m_mac = mac; }

void evp_decryptor::initialize_from_hex(const std::string& key, const std::string& iv, const std::string& mac)
{
    using util::string_helper::decode_hex;
    // All three are decoded before initialize() touches any state, so an exception from decoding
    // leaves an earlier setup as it was.
    const byte_string key_bytes = decode_hex(key);
    const byte_string iv_bytes = decode_hex(iv);
    const byte_string mac_bytes = decode_hex(mac);
    initialize(key_bytes, iv_bytes, mac_bytes);
}

// The caller provides room for `size` bytes at `out`: GCM works as a stream cipher and gives one
// byte for each byte taken.
std::size_t evp_decryptor::update(const std::uint8_t* in, std::size_t size, std::uint8_t* out)
{
    impl& d = *m_impl;
    if (!d.m_ctx)
        throw evp_exception("Failed to update decryption!");
    std::size_t written = 0;
    while (size > 0) {
        // OpenSSL takes lengths as int, so large input goes in slices of at most 1073741823 bytes.
        // An input of 3 GiB makes three full slices and one of 3 bytes.
        const int n = static_cast<int>(std::min<std::size_t>(size, INT_MAX / 2));
        int produced = 0;
        if (EVP_DecryptUpdate(d.m_ctx.get(), out + written, &produced, in, n) != 1)
            throw evp_exception("Failed to update decryption!");
        written += static_cast<std::size_t>(produced);
        in += n;
        size -= static_cast<std::size_t>(n);
    }
    return written;
}

evp_decryptor::byte_string evp_decryptor::update(const byte_string& chunk)
{
    // The spare byte gives even an empty chunk a buffer to point into; the resize then cuts the
    // string to what was produced.
    byte_string out(chunk.size() + 1, '\0');
    out.resize(update(bytes_of(chunk), chunk.size(), reinterpret_cast<std::uint8_t*>(&out[0])));
    return out;
}

evp_decryptor::byte_string evp_decryptor::final_update()
{
    impl& d = *m_impl;
    // The tag must be in the context before EVP_DecryptFinal_ex, which compares it with the
    // computed one. The const_cast satisfies the control call's signature; setting a tag only
    // reads the bytes.
    if (!d.m_ctx || d.m_mac.empty() || d.m_mac.size() > tag_size ||
        EVP_CIPHER_CTX_ctrl(d.m_ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(d.m_mac.size()),
                            const_cast<char*>(d.m_mac.data())) != 1)
        throw evp_exception("Failed to set mac during decryption!");
    // Final may write up to one block in general, hence the 16 bytes, but GCM holds nothing back,
    // so the result is normally empty. Returning at all is the sign that the tag matched.
    byte_string out(16, '\0');
    int produced = 0;
    if (EVP_DecryptFinal_ex(d.m_ctx.get(), reinterpret_cast<std::uint8_t*>(&out[0]), &produced) < 1)
        throw evp_exception("Failed to verify decrypted data!");
    out.resize(static_cast<std::size_t>(produced));
    return out;
}

namespace {

// Reads exactly `size` bytes at `offset`; false on a read error or an early
// end of the file.
bool read_at(int fd, std::uint8_t* out, std::size_t size, std::uint64_t offset)
{
    std::error_code ec;
    const std::size_t got = vyro::kit::read_at(fd, out, size, offset, ec);
    if (got == size)
        return true;
    // An early end of the file sets no error code, so EIO stands in and the message built from
    // errno in decrypt_into() still names a cause.
    errno = ec ? ec.value() : EIO;
    return false;
}

// `ciphertext_size` leaves out the trailing tag; counting it in would decrypt the tag as text and
// make verification fail.
void decrypt_into(int in, std::uint64_t ciphertext_size, vyro::kit::atomic_file& out, evp_decryptor& decryptor)
{
    std::unique_ptr<std::uint8_t[]> cipher(new std::uint8_t[chunk_size]);
    std::unique_ptr<std::uint8_t[]> plain(new std::uint8_t[chunk_size + 1]);
    std::uint64_t offset = 0;
    std::error_code ec;
    while (offset < ciphertext_size) {
        // The last piece takes what remains: 600 KiB are read as 256, 256 and 88 KiB.
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(ciphertext_size - offset, chunk_size));
        if (!read_at(in, cipher.get(), want, offset))
            throw evp_exception("Failed to read encrypted depot: " + std::string(std::strerror(errno)));
        const std::size_t n = decryptor.update(cipher.get(), want, plain.get());
        if (!out.write(plain.get(), n, ec))
            throw evp_exception("Failed to write decrypted depot: " + ec.message());
        offset += want;
    }
    // A tag mismatch throws here, after the text was written but before the caller's commit, so
    // the text does not get its final name.
    const auto last = decryptor.final_update();
    if (!out.write(last.data(), last.size(), ec))
        throw evp_exception("Failed to write decrypted depot: " + ec.message());
}

void decrypt_file(const boost::filesystem::path& input, const boost::filesystem::path& output,
                  const vyro::kit::directory& output_folder, const std::string& key_hex, const std::string& iv_hex)
{
    const evp_decryptor::byte_string key = util::string_helper::decode_hex(key_hex);
    const evp_decryptor::byte_string iv = util::string_helper::decode_hex(iv_hex);

    // Only a regular file is a depot; a link is followed only where no one
    // else could have put it.
    std::error_code ec;
    // Size, tag and text all come from this one descriptor, so they belong to the same file even
    // if the name is given to another meanwhile.
    const vyro::kit::unique_fd in = vyro::kit::open_file_for_read(input.string(), ec);
    struct stat st {};
    if (!in || ::fstat(in.get(), &st) != 0)
        throw evp_exception("Failed to open encrypted depot '" + input.string() + "'");
    const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
    // Without this check the unsigned `size - tag.size()` below would wrap round for a short file.
    // A file of exactly tag_size bytes passes as empty ciphertext, whose tag is still verified.
    if (size < evp_decryptor::tag_size)
        throw evp_exception("Encrypted depot of " + std::to_string(size) + " bytes is shorter than its " +
                            std::to_string(evp_decryptor::tag_size) + "-byte tag!");

    evp_decryptor::byte_string tag(evp_decryptor::tag_size, '\0');
    if (!read_at(in.get(), reinterpret_cast<std::uint8_t*>(&tag[0]), tag.size(), size - tag.size()))
        throw evp_exception("Failed to read the tag of encrypted depot '" + input.string() + "'");

    evp_decryptor decryptor;
    decryptor.initialize(key, iv, tag);

    // The plain text appears under its name only once it is complete and
    // verified.
    vyro::kit::atomic_file out;
    if (!output_folder || !out.open(output_folder, output.filename().string(), 0644, ec))
        throw evp_exception("Failed to open decrypted depot '" + output.string() + "'");
    decrypt_into(in.get(), size - tag.size(), out, decryptor);
    // An intermediate of the completion chain, checked again before it is
    // unpacked: atomic, but not worth a sync of the whole depot.
    if (!out.commit_without_sync(ec))
        throw evp_exception("Failed to write decrypted depot: " + ec.message());
}

}  // namespace

void decrypt_depot_file(const boost::filesystem::path& input, const boost::filesystem::path& output,
                        const std::string& key_hex, const std::string& iv_hex)
{
    // A bare name such as "depot.bin" has no parent path, so it is taken in the working directory.
    const boost::filesystem::path parent = output.has_parent_path() ? output.parent_path() : ".";
    std::error_code ec;
    // A failed open is not reported here: decrypt_file() tests the folder before it writes and
    // raises the error.
    const vyro::kit::directory output_folder = vyro::kit::directory::open(parent.string(), ec);
    try {
        decrypt_file(input, output, output_folder, key_hex, iv_hex);
    } catch (...) {
        // Whatever failed, nothing stays under the output's name: not the
        // partial text, and not an older file a caller could take for it.
        if (output_folder && !output_folder.remove(output.filename().string(), ec) && ec)
            VYRO_LOG_WARNING("pipeline", "Failed to remove decrypted depot '%s': %s\n", output.c_str(),
                             ec.message().c_str());
        // A failed removal is just logged, so the caller gets the original exception with its type
        // intact.
        throw;
    }
}

}  // namespace vyro::pipeline
