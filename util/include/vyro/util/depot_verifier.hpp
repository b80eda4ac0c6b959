#pragma once
// Checks a downloaded depot's RSA signature, and computes a file's raw
// SHA-256 digest.
//
// A signature is RSASSA-PKCS1-v1_5 with SHA-256 over the 32-byte raw SHA-256
// digest of the file (the file is hashed twice), given as raw bytes. The key
// is an RSA public key in a PEM SubjectPublicKeyInfo block ("PUBLIC KEY");
// other forms are refused.
//
// One verifier belongs to one thread at a time (set_public_key replaces the
// key that verify_depot reads); calc_digest is static and reentrant. Nothing
// here throws. Log entries go to the "util" subsystem.

#include <boost/filesystem/path.hpp>

#include <memory>
#include <string>

typedef struct evp_pkey_st EVP_PKEY;
typedef struct bio_st BIO;
typedef struct evp_md_ctx_st EVP_MD_CTX;

namespace vyro::util {

class depot_verifier_rsa {
public:
    struct BIO_Deleter {
        void operator()(BIO* bio) const;
    };
    struct EVP_MD_CTX_Deleter {
        void operator()(EVP_MD_CTX* ctx) const;
    };
    struct EVP_PKEY_Deleter {
        void operator()(EVP_PKEY* key) const;
    };

    // A verifier without a key.
    depot_verifier_rsa();
    ~depot_verifier_rsa();
    depot_verifier_rsa(const depot_verifier_rsa&) = delete;
    depot_verifier_rsa& operator=(const depot_verifier_rsa&) = delete;

    // Takes the RSA public key of a PEM "PUBLIC KEY" block. False, with the
    // error "Failed to set the public key.\n", for any other text (a PKCS#1
    // "RSA PUBLIC KEY" block, a private key, a certificate, a key that is not
    // RSA); a key held before then stays in place.
    bool set_public_key(const std::string& pem);

    // Whether `signature` (raw bytes) is a valid signature of the file under
    // the held key. False without a key or with an empty signature (no log
    // entry), and false with an error entry for an unreadable file or a bad
    // signature.
    bool verify_depot(const boost::filesystem::path& file, const std::string& signature);
    // The same for a file whose raw SHA-256 `digest` (32 bytes) is known
    // already, e.g. computed while the file was written: the file is not
    // read again.
    bool verify_digest(const std::string& digest, const std::string& signature);

    // The raw 32-byte SHA-256 of a regular file's whole content; the empty
    // text, with an error entry, when the file cannot be opened or read to
    // its end, or the digest cannot be computed.
    static std::string calc_digest(const boost::filesystem::path& file);

private:
    std::unique_ptr<EVP_PKEY, EVP_PKEY_Deleter> m_public_key;
};

}  // namespace vyro::util
