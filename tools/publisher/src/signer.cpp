/*
 * Creates RSA key pairs and signs files with them through OpenSSL. A depot_signer loads and checks
 * one PEM private key when constructed, so a live object holds a usable RSA key; sign_file then
 * returns raw signature bytes, and signature_document gathers the signatures of several keys into
 * one JSON text. OpenSSL objects sit in unique_ptr with their own free functions, so they are
 * released when a publish_error is thrown.
 */
#include "vyro/tools/publisher/signer.hpp"

#include <boost/filesystem/operations.hpp>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <nlohmann/json.hpp>

#include "file_io.hpp"
#include "vyro/tools/publisher/names.hpp"
#include "vyro/util/depot_verifier.hpp"
#include "vyro/util/string_helper.hpp"

namespace vyro::tools::publisher {

namespace {

using bio_ptr = std::unique_ptr<BIO, decltype(&BIO_free)>;
using key_ptr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// The pointer from BIO_get_mem_data belongs to the BIO, so the text is copied before the BIO is
// freed.
std::string bio_text(BIO* bio)
{
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    return size > 0 ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

std::string public_pem(EVP_PKEY* key)
{
    bio_ptr bio(BIO_new(BIO_s_mem()), &BIO_free);
    if (!bio || PEM_write_bio_PUBKEY(bio.get(), key) != 1)
        throw publish_error("Cannot write a public key as PEM");
    return bio_text(bio.get());
}

}  // namespace

void depot_signer::key_deleter::operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }

void generate_key_pair(unsigned bits, const boost::filesystem::path& private_key,
                       const boost::filesystem::path& public_key)
{
    if (bits < 2048 || bits > 16384)
        throw publish_error("RSA key size " + std::to_string(bits) + " is outside 2048 to 16384 bits");
    // Compares the paths as written, before the slow key generation.
    if (private_key == public_key)
        throw publish_error("The private and the public key need two files");
    key_ptr key(EVP_RSA_gen(bits), &EVP_PKEY_free);
    if (!key)
        throw publish_error("Cannot generate an RSA key of " + std::to_string(bits) + " bits");
    bio_ptr bio(BIO_new(BIO_s_mem()), &BIO_free);
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
        throw publish_error("Cannot write the private key as PEM");
    // Both texts are complete in memory before a file is created, so a failed conversion leaves
    // nothing on disk.
    const std::string private_text = bio_text(bio.get());
    const std::string public_text = public_pem(key.get());
    write_new_file(private_key, private_text, 0600);
    try {
        write_new_file(public_key, public_text, 0644);
    } catch (...) {
        // A private key without its public half is removed again. The error_code form keeps a
        // failed removal from replacing the original exception.
        boost::system::error_code ec;
        boost::filesystem::remove(private_key, ec);
        throw;
    }
}

depot_signer::depot_signer(const boost::filesystem::path& private_key) : m_path(private_key)
{
    const std::string text = read_file(private_key);
    // The BIO reads straight from text without copying it, so text must stay alive and unchanged
    // until the key is parsed.
    bio_ptr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), &BIO_free);
    if (!bio)
        throw publish_error("Cannot read key '" + private_key.string() + "'");
    m_key.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    if (!m_key)
        throw publish_error("'" + private_key.string() + "' holds no PEM private key");
    if (EVP_PKEY_is_a(m_key.get(), "RSA") != 1)
        throw publish_error("'" + private_key.string() + "' holds a key that is not RSA");
}

depot_signer::~depot_signer() = default;

std::string depot_signer::public_key_pem() const { return public_pem(m_key.get()); }

std::string depot_signer::sign_file(const boost::filesystem::path& file) const
{
    const std::string digest = util::depot_verifier_rsa::calc_digest(file);
    if (digest.size() != 32)
        throw publish_error("Cannot digest '" + file.string() + "' for its signature");
    // ctx owns the key_ctx that EVP_DigestSignInit hands out, so key_ctx is not freed separately.
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    EVP_PKEY_CTX* key_ctx = nullptr;
    // The digest is itself the message here: SHA-256 runs again over its 32 bytes, and a verifier
    // has to do the same.
    if (!ctx || EVP_DigestSignInit(ctx.get(), &key_ctx, EVP_sha256(), nullptr, m_key.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(key_ctx, RSA_PKCS1_PADDING) != 1)
        throw publish_error("Cannot start signing with '" + m_path.string() + "'");
    std::size_t size = 0;
    const auto* data = reinterpret_cast<const unsigned char*>(digest.data());
    // With a null buffer the call only reports the largest possible signature size, for example
    // 256 bytes for a 2048-bit key.
    if (EVP_DigestSign(ctx.get(), nullptr, &size, data, digest.size()) != 1)
        throw publish_error("Cannot sign '" + file.string() + "'");
    std::string signature(size, '\0');
    if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(&signature[0]), &size, data, digest.size()) != 1)
        throw publish_error("Cannot sign '" + file.string() + "'");
    // The second call stores the real length in size, which may be smaller than the space
    // reserved.
    signature.resize(size);
    return signature;
}

std::string signature_document(const std::vector<std::string>& signatures)
{
    nlohmann::json list = nlohmann::json::array();
    for (const auto& signature : signatures)
        list.push_back({{"signature", util::string_helper::to_hex_string(signature, false)}});
    return nlohmann::json{{"signatures", std::move(list)}, {"version", 1}}.dump(2) + "\n";
}

}  // namespace vyro::tools::publisher
