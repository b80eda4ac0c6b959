/*
 * Verifies an RSA signature over a file's SHA-256 digest. set_public_key has to succeed first;
 * until then both verify methods return false. verify_depot has calc_digest read the file in
 * chunks through binary_input_stream and passes the raw 32-byte digest to verify_digest, which
 * treats it as the signed message. Failures come back as false or, from calc_digest, as an empty
 * string.
 */
#include "vyro/util/depot_verifier.hpp"

#include "vyro/kit/logger.hpp"
#include "vyro/util/binary_stream.hpp"
#include "vyro/util/string_helper.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/crypto.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace vyro::util {

void depot_verifier_rsa::BIO_Deleter::operator()(BIO* bio) const { BIO_free(bio); }
void depot_verifier_rsa::EVP_MD_CTX_Deleter::operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
void depot_verifier_rsa::EVP_PKEY_Deleter::operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }

depot_verifier_rsa::depot_verifier_rsa() = default;
depot_verifier_rsa::~depot_verifier_rsa() = default;

namespace {

struct openssl_free {
    void operator()(void* p) const { OPENSSL_free(p); }
};

// The RSA key of exactly one PEM "PUBLIC KEY" block (SubjectPublicKeyInfo).
// OpenSSL 3's PEM_read_bio_PUBKEY also takes PKCS#1 "RSA PUBLIC KEY" blocks,
// so the label is checked here and the DER decoded as SubjectPublicKeyInfo.
EVP_PKEY* read_rsa_subject_public_key(BIO* bio)
{
    char* raw_name = nullptr;
    char* raw_header = nullptr;
    unsigned char* raw_data = nullptr;
    long length = 0;
    if (PEM_read_bio(bio, &raw_name, &raw_header, &raw_data, &length) != 1)
        return nullptr;
    // PEM_read_bio allocates these three with OpenSSL's allocator and leaves them to the caller,
    // so they get owners before the early returns below.
    std::unique_ptr<char, openssl_free> name(raw_name);
    std::unique_ptr<char, openssl_free> header(raw_header);
    std::unique_ptr<unsigned char, openssl_free> data(raw_data);
    // A non-empty header means the block carries PEM attributes, as an encrypted one does; a plain
    // public key has none.
    if (std::string(name.get()) != "PUBLIC KEY" || (header && header.get()[0] != '\0') || length <= 0)
        return nullptr;
    const unsigned char* cursor = data.get();
    std::unique_ptr<EVP_PKEY, depot_verifier_rsa::EVP_PKEY_Deleter> key(d2i_PUBKEY(nullptr, &cursor, length));
    // d2i_PUBKEY moves cursor past what it decoded. If it does not stop exactly at the end, extra
    // bytes follow the key and the block is refused, as is a key of another type such as EC.
    if (!key || cursor != data.get() + length || !EVP_PKEY_is_a(key.get(), "RSA"))
        return nullptr;
    return key.release();
}

}  // namespace

bool depot_verifier_rsa::set_public_key(const std::string& pem)
{
    // The memory BIO reads pem in place without copying it, which works because the BIO does not
    // outlive this call.
    std::unique_ptr<BIO, BIO_Deleter> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    std::unique_ptr<EVP_PKEY, EVP_PKEY_Deleter> key(bio ? read_rsa_subject_public_key(bio.get()) : nullptr);
    if (!key) {
        VYRO_LOG_ERROR("util", "Failed to set the public key.\n");
        return false;
    }
    // Replaced only after the new key has been parsed, so a refused PEM leaves the earlier key in
    // use.
    m_public_key = std::move(key);
    return true;
}

bool depot_verifier_rsa::verify_depot(const boost::filesystem::path& file, const std::string& signature)
{
    if (!m_public_key || signature.empty())
        return false;
    VYRO_LOG_INFO("util", "capsule: %s\n", file.c_str());
    const std::string digest = calc_digest(file);
    // Without a digest there is nothing that a valid signature could cover.
    if (digest.empty()) {
        VYRO_LOG_ERROR("util", "Failed to verify message!\n");
        return false;
    }
    return verify_digest(digest, signature);
}

bool depot_verifier_rsa::verify_digest(const std::string& digest, const std::string& signature)
{
    if (!m_public_key || signature.empty())
        return false;
    std::unique_ptr<EVP_MD_CTX, EVP_MD_CTX_Deleter> ctx(EVP_MD_CTX_new());
    // DigestVerify hashes its input with SHA-256 itself. The signer must therefore sign the 32 raw
    // digest bytes as a message, not the file's contents and not the hex text logged below. With
    // no padding set, OpenSSL uses PKCS#1 v1.5 for an RSA key.
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, m_public_key.get()) != 1) {
        VYRO_LOG_ERROR("util", "Failed to initialize DigestVerify()\n");
        return false;
    }
    VYRO_LOG_INFO("util", "digest of depot:\n");
    VYRO_LOG_INFO("util", "%s\n", string_helper::to_hex_string(digest, false).c_str());
    if (digest.empty()) {
        VYRO_LOG_ERROR("util", "Failed to verify message!\n");
        return false;
    }
    if (EVP_DigestVerifyUpdate(ctx.get(), digest.data(), digest.size()) != 1) {
        VYRO_LOG_ERROR("util", "Failed to update DigestVerify()\n");
        return false;
    }
    // The result is 1 for a match, 0 for a mismatch and possibly negative for other errors, so a
    // plain truth test would not do.
    if (EVP_DigestVerifyFinal(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size()) !=
        1) {
        VYRO_LOG_ERROR("util", "Failed to verify message!\n");
        return false;
    }
    VYRO_LOG_INFO("util", "Signature successfully verified.\n");
    return true;
}

// Returns the raw digest, not hex. An empty file is no failure: the loop ends at once and the
// 32-byte digest of no input comes back.
std::string depot_verifier_rsa::calc_digest(const boost::filesystem::path& file)
{
    try {
        binary_input_stream stream(file);
        stream.open();
        std::unique_ptr<EVP_MD_CTX, EVP_MD_CTX_Deleter> ctx(EVP_MD_CTX_new());
        const int init = ctx ? EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) : 0;
        VYRO_LOG_DEV("util", "Calc Digest: Init with code: %i", init);
        if (init != 1)
            return std::string();
        std::string chunk;
        // A read error throws out of the loop, so a partly read file yields no digest.
        while (stream.read_chunk(chunk)) {
            if (EVP_DigestUpdate(ctx.get(), chunk.data(), chunk.size()) != 1) {
                VYRO_LOG_ERROR("util", "Error computing digest for file %s: %s", file.c_str(),
                               "EVP_DigestUpdate failed");
                return std::string();
            }
        }
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = EVP_MAX_MD_SIZE;
        const int final = EVP_DigestFinal_ex(ctx.get(), digest, &length);
        VYRO_LOG_DEV("util", "Calc Digest: Final_ex with code: %i", final);
        if (final != 1)
            return std::string();
        return std::string(reinterpret_cast<const char*>(digest), length);
    } catch (const binary_stream_exception& e) {
        VYRO_LOG_ERROR("util", "Error reading file %s: %s", file.c_str(), e.what());
    } catch (const std::exception& e) {
        VYRO_LOG_ERROR("util", "Error computing digest for file %s: %s", file.c_str(), e.what());
    }
    return std::string();
}

}  // namespace vyro::util
