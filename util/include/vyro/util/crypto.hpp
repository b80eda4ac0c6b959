#pragma once
// SHA-256 digests in their 64-digit lower-case hexadecimal form, and a short
// non-cryptographic text hash.
//
// Stateless and reentrant: any thread, any number at once. Nothing throws.

#include <boost/filesystem/path.hpp>

#include <cstddef>
#include <memory>
#include <string>

namespace vyro::util::crypto {

// SHA-256 over bytes that arrive in pieces (a download, a file read in
// chunks). One object belongs to one thread.
class sha256_hasher {
public:
    sha256_hasher();
    ~sha256_hasher();
    sha256_hasher(const sha256_hasher&) = delete;
    sha256_hasher& operator=(const sha256_hasher&) = delete;

    // Adds the next bytes.
    void update(const void* data, std::size_t size);
    // The digest of every byte given since construction or the last finish,
    // as 64 lower-case hexadecimal digits (finish_hex) or 32 bytes
    // (finish_bytes); the hasher then starts over. The empty text when the
    // cryptographic library failed (it could not allocate): never the digest
    // of part of the input.
    std::string finish_hex();
    std::string finish_bytes();

private:
    struct state;
    std::unique_ptr<state> m_state;
};

// The SHA-256 of a regular file's whole content. The empty text when the file
// cannot be opened, is not a regular file, or cannot be read to its end: a
// read error never yields the digest of part of the file. Failures are
// logged under "util". Memory use does not depend on the file's size.
std::string sha256(boost::filesystem::path file);

// The SHA-256 of the text's bytes (embedded zero bytes included).
std::string sha256(const std::string& text);

// A literal is a text, not a path.
inline std::string sha256(const char* text) { return sha256(std::string(text)); }

// The djb2-style hash of the text (h = h * 33 ^ c over its signed bytes,
// from 5381, modulo 2^64 - 1) in lower-case hexadecimal without leading
// zeros. Not cryptographic.
std::string to_hash(const std::string& text);

}  // namespace vyro::util::crypto
