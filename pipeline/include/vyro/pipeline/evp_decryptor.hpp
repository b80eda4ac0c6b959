#pragma once
// AES-128-GCM decryption of an encrypted depot, piece by piece, over
// OpenSSL's EVP cipher interface.
//
// Calling order: initialize() or initialize_from_hex(), then update() any
// number of times (also none), then final_update() once; initialize() again
// starts over. Bytes returned by update() are not authenticated until
// final_update() has returned: a caller that writes them out removes them
// when final_update() raises. A decryptor keeps nothing of the data and is
// used by one thread at a time.
//
// Encrypted depot files are laid out as the ciphertext followed by the
// 16-byte GCM tag; the key (16 bytes) and the IV come from the build
// details, while the depot's `mac` stays the SHA-256 of the final capsule.
// decrypt_depot_file() applies that layout.

#include <boost/filesystem/path.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

namespace vyro::pipeline {

// Every failure of the decryptor itself. Texts: "Failed to allocate cipher
// context!", "Failed to initialize AES_GCM module.", "Failed to set IV
// length.", "Failed to set KEY and IV.", "Failed to update decryption!",
// "Failed to set mac during decryption!", "Failed to verify decrypted data!",
// and, for a key that is not 16 bytes long, "AES-128 key must be 16 bytes,
// got <n>!".
class evp_exception : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class evp_decryptor {
public:
    // Bytes, as the core utilities' binary streams and hex decoding hold them.
    using byte_string = std::string;

    static constexpr std::size_t key_size = 16;
    static constexpr std::size_t tag_size = 16;

    evp_decryptor();
    ~evp_decryptor();
    evp_decryptor(const evp_decryptor&) = delete;
    evp_decryptor& operator=(const evp_decryptor&) = delete;

    // `mac` is the GCM tag expected by final_update() (1 to 16 bytes).
    void initialize(const byte_string& key, const byte_string& iv, const byte_string& mac);
    // The same from hexadecimal texts, decoded with
    // vyro::util::string_helper::decode_hex in the order key, IV, mac; a
    // text that does not decode raises its std::runtime_error ("hex_string
    // has an odd number of digits!" or "not a hexadecimal digit!") and
    // initialises nothing.
    void initialize_from_hex(const std::string& key, const std::string& iv, const std::string& mac);

    // Replaces the tag final_update() expects: for a stream whose tag comes
    // after its ciphertext.
    void set_mac(const byte_string& mac);

    // Returns the plaintext of `chunk` (as many bytes as it has).
    byte_string update(const byte_string& chunk);
    // The same into `out`, which has room for `size` + 1 bytes; returns the
    // number of bytes written.
    std::size_t update(const std::uint8_t* in, std::size_t size, std::uint8_t* out);
    // Verifies the tag; returns the last plaintext bytes (none for GCM).
    byte_string final_update();

private:
    struct impl;
    std::unique_ptr<impl> m_impl;
};

// Decrypts `input` (ciphertext followed by its 16-byte tag) into `output` in
// pieces of 256 KiB (read with pread, each written whole), on the caller's
// thread. The plain text is written beside `output` and renamed over it once
// complete and verified (a link at `output` is replaced, never followed). On
// success `output` is complete (renamed into place without an fsync: it is an
// intermediate that the caller checks again); `input` is left as it is. On
// any failure, also one before decrypting starts (a short file, a bad key or
// IV), nothing is left at `output` (an older file or link there is removed)
// and the failure raised: evp_exception (also for a file shorter than its
// tag and for read and write errors) or the std::runtime_error of a key or
// IV text that is not hexadecimal.
void decrypt_depot_file(const boost::filesystem::path& input, const boost::filesystem::path& output,
                        const std::string& key_hex, const std::string& iv_hex);

}  // namespace vyro::pipeline
