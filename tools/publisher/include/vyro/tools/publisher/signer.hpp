#pragma once
// Depot signatures: RSA key pairs, signing, and the ".sig" document.
//
// A depot's signature is RSASSA-PKCS1-v1_5 with SHA-256 over the 32-byte
// raw SHA-256 digest of the plain capsule (the capsule is hashed twice),
// which is what the pipeline's depot verifier checks. The ".sig" document is
// {"signatures": [{"signature": "<hex>"}, ...], "version": 1}, one element
// per signing key, in the order the keys were given.
//
// Keys are PEM: the private key PKCS#8 ("PRIVATE KEY", written mode 0600),
// the public key SubjectPublicKeyInfo ("PUBLIC KEY", mode 0644), the form
// the verifier and the configuration take. Failures raise publish_error.
// A signer belongs to one thread at a time.

#include <boost/filesystem/path.hpp>

#include <memory>
#include <string>
#include <vector>

typedef struct evp_pkey_st EVP_PKEY;

namespace vyro::tools::publisher {

// Generates an RSA key pair of `bits` (2048 to 16384) and writes both PEM
// files; neither may exist yet (an existing key is never overwritten).
void generate_key_pair(unsigned bits, const boost::filesystem::path& private_key,
                       const boost::filesystem::path& public_key);

class depot_signer {
public:
    // Loads an RSA private key from a PEM file; other key types are refused.
    explicit depot_signer(const boost::filesystem::path& private_key);
    ~depot_signer();
    depot_signer(const depot_signer&) = delete;
    depot_signer& operator=(const depot_signer&) = delete;

    // The PEM "PUBLIC KEY" text of the key.
    std::string public_key_pem() const;
    // The raw signature bytes of the file.
    std::string sign_file(const boost::filesystem::path& file) const;

private:
    struct key_deleter {
        void operator()(EVP_PKEY* key) const;
    };
    std::unique_ptr<EVP_PKEY, key_deleter> m_key;
    boost::filesystem::path m_path;
};

// The ".sig" document for raw signatures, as JSON text ending in a newline.
std::string signature_document(const std::vector<std::string>& signatures);

}  // namespace vyro::tools::publisher
