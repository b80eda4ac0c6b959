/*
 * Encrypts with AES-128-GCM in two forms that share start() and encrypt_chunk(). Documents are
 * handled in memory, with key and IV derived by hashing two strings, and give ciphertext of the
 * same length without a tag. Depot files are streamed from disk with a key and IV passed as raw
 * bytes, and the tag is appended to the ciphertext.
 */
#include "vyro/tools/publisher/gcm_encryptor.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>
#include <memory>
#include <vector>

#include "file_io.hpp"
#include "vyro/tools/publisher/names.hpp"
#include "vyro/util/crypto.hpp"
#include "vyro/util/string_helper.hpp"

namespace vyro::tools::publisher {

namespace {

constexpr std::size_t tag_size = 16;

using cipher_context = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// The pointer is valid only while the string lives unchanged.
const unsigned char* bytes(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Key and IV are raw bytes, not hex. The order is fixed: choose the cipher, set the IV length,
// then hand over key and IV; otherwise OpenSSL would assume its default IV length of 12 bytes.
cipher_context start(const std::string& key, const std::string& iv)
{
    if (key.size() != 16)
        throw publish_error("AES-128 key must be 16 bytes, got " + std::to_string(key.size()));
    // The upper limit is there because OpenSSL takes the length as an int.
    if (iv.empty() || iv.size() > INT_MAX)
        throw publish_error("GCM IV must not be empty");
    cipher_context ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv.size()), nullptr) != 1 ||
        EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, bytes(key), bytes(iv)) != 1)
        throw publish_error("Cannot set up AES-128-GCM encryption");
    return ctx;
}

// The size must fit an int, which callers ensure by passing at most 1 MiB. GCM adds no padding, so
// out needs room for as many bytes as go in.
std::size_t encrypt_chunk(EVP_CIPHER_CTX* ctx, const unsigned char* in, std::size_t size, unsigned char* out)
{
    int written = 0;
    if (EVP_EncryptUpdate(ctx, out, &written, in, static_cast<int>(size)) != 1)
        throw publish_error("AES-128-GCM encryption failed");
    return static_cast<std::size_t>(written);
}

}  // namespace

std::string random_bytes(std::size_t size)
{
    std::string out(size, '\0');
    if (size > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(&out[0]), static_cast<int>(size)) != 1)
        throw publish_error("The random generator failed");
    return out;
}

// 32 hex digits decode to 16 bytes, the key length that start() insists on.
std::string document_key_hex(const std::string& password) { return util::crypto::sha256(password).substr(0, 32); }

// 24 hex digits decode to 12 bytes, the usual IV length for GCM.
std::string document_iv_hex(const std::string& iv_seed) { return util::crypto::sha256(iv_seed).substr(0, 24); }

// Nothing random is involved: the same three arguments give the same bytes. GCM needs a different
// IV for each message under one key, so callers must vary iv_seed between documents with the same
// password. An empty document gives an empty result.
std::string encrypt_document(const std::string& document, const std::string& password, const std::string& iv_seed)
{
    cipher_context ctx = start(util::string_helper::decode_hex(document_key_hex(password)),
                               util::string_helper::decode_hex(document_iv_hex(iv_seed)));
    // The spare 16 bytes are cut off again by the resize below.
    std::string out(document.size() + 16, '\0');
    std::size_t done = 0;
    constexpr std::size_t chunk = 1 << 20;
    for (std::size_t at = 0; at < document.size(); at += chunk) {
        const std::size_t n = std::min(chunk, document.size() - at);
        // Output is placed by done, not by at; the two advance together because each chunk yields
        // as many bytes as it takes.
        done += encrypt_chunk(ctx.get(), bytes(document) + at, n, reinterpret_cast<unsigned char*>(&out[done]));
    }
    // GCM writes everything in the update steps; the tag is not sent.
    out.resize(done);
    if (done != document.size())
        throw publish_error("AES-128-GCM gave " + std::to_string(done) + " bytes for a document of " +
                            std::to_string(document.size()));
    return out;
}

void encrypt_depot_file(const boost::filesystem::path& input, const boost::filesystem::path& output,
                        const std::string& key, const std::string& iv)
{
    // Runs before the files are opened, so a wrong key or IV size creates no output.
    cipher_context ctx = start(key, iv);
    input_file in(input);
    output_file out(output, 0644);
    std::vector<unsigned char> plain(131072);
    std::vector<unsigned char> cipher(plain.size() + 16);
    for (;;) {
        const std::size_t n = in.read(plain.data(), plain.size());
        if (n == 0)
            break;
        out.write(cipher.data(), encrypt_chunk(ctx.get(), plain.data(), n, cipher.data()));
    }
    int written = 0;
    // The tag can be read only after this final step. GCM holds back no data, so there are
    // normally no bytes to write from it.
    if (EVP_EncryptFinal_ex(ctx.get(), cipher.data(), &written) != 1)
        throw publish_error("AES-128-GCM encryption of '" + input.string() + "' failed");
    out.write(cipher.data(), static_cast<std::size_t>(written));
    unsigned char tag[tag_size];
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(tag_size), tag) != 1)
        throw publish_error("Cannot read the GCM tag of '" + input.string() + "'");
    // The tag comes last: an input of 1000 bytes gives a file of 1016.
    out.write(tag, tag_size);
    // A throw anywhere above skips this, and the destructor of out removes the unfinished file.
    out.commit();
}

}  // namespace vyro::tools::publisher
