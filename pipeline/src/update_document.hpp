#pragma once
// The update service's documents ("update.json", "details.json"): bounded
// JSON parsing, typed member reads that refuse what does not fit, and the
// decryption of an encrypted document.
//
// Stateless; any thread. Every failure is a std::exception whose text names
// the member or the limit.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>

namespace vyro::pipeline::update_document {

// Deepest nesting of arrays and objects accepted in a document.
constexpr std::size_t max_depth = 64;

// Parses `text` as JSON; throws std::runtime_error for nesting deeper than
// max_depth (before the JSON library sees the text) and the JSON library's
// parse_error for text that is not JSON.
nlohmann::json parse(const std::string& text);

// The member's value as a 32-bit signed integer: an integer in range, or a
// finite number in range whose fraction is dropped (1234.0 reads 1234).
// Throws std::runtime_error naming `name` for any other value.
std::int32_t read_int32(const nlohmann::json& value, const std::string& name);
// The same for an unsigned 64-bit value (negative numbers refused).
std::uint64_t read_uint64(const nlohmann::json& value, const std::string& name);

// The plaintext of an encrypted document: AES-128-GCM without a tag, under
// the key made of the first 32 hex digits of the SHA-256 of `password` and
// the IV made of the first 24 hex digits of the SHA-256 of `iv_seed`. The
// plaintext has the length of `text`. Throws vyro::pipeline::evp_exception.
std::string decrypt(const std::string& text, const std::string& password, const std::string& iv_seed);

}  // namespace vyro::pipeline::update_document
