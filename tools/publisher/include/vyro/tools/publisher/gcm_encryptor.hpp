#pragma once
// AES-128-GCM encryption of what the update service serves (OpenSSL EVP).
//
// Depot files: the ciphertext followed by the 16-byte GCM tag, under the
// depot's own key and IV (both listed in the build details). Channel
// documents ("update.json", "details.json"): the ciphertext alone, with no
// tag, under a key and IV that clients derive themselves: the key is the
// first 32 hex digits of the SHA-256 of the channel password, the IV the
// first 24 hex digits of the SHA-256 of the IV seed.
//
// Stateless; any thread. Failures raise publish_error; an output file is
// left only when complete.

#include <boost/filesystem/path.hpp>

#include <cstddef>
#include <string>

namespace vyro::tools::publisher {

// `size` bytes from OpenSSL's random generator.
std::string random_bytes(std::size_t size);

// The document key and IV as hexadecimal text (32 and 24 digits).
std::string document_key_hex(const std::string& password);
std::string document_iv_hex(const std::string& iv_seed);

// The document's ciphertext, as long as the document, without a tag.
std::string encrypt_document(const std::string& document, const std::string& password, const std::string& iv_seed);

// Encrypts `input` into the new file `output` (mode 0644) as ciphertext
// followed by the tag. `key` is 16 bytes, `iv` at least one byte.
void encrypt_depot_file(const boost::filesystem::path& input, const boost::filesystem::path& output,
                        const std::string& key, const std::string& iv);

}  // namespace vyro::tools::publisher
