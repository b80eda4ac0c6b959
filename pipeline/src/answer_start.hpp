#pragma once
// What an answer that is not the expected content holds, told from its
// first bytes, in words for a log line: a transfer that refuses an answer
// at its first bytes (a depot form without its magic, a signature document
// that opens no JSON object) says what came instead. Nothing of the answer
// is quoted (a service's page may echo the address, signature and all):
// only its kind, or for bytes of no known kind the first few in hex.
// Pure; any thread.

#include <string>
#include <string_view>

namespace vyro::pipeline {

// The kind of content `first_bytes` begin: "no content" (none), "the full
// form's capsule" (the capsule's magic), "an HTML page", "an XML document",
// "JSON text", "text" (printable characters, white space and UTF-8 alone),
// else "bytes beginning 1f 8b 08" (at most eight of them). A byte-order
// mark and white space before the first character are skipped.
std::string describe_answer_start(std::string_view first_bytes);

// Whether `first_bytes` begin with a capsule's magic: the plain depot.
bool begins_as_capsule(std::string_view first_bytes);

// How many of an answer's first bytes describe_answer_start is given where
// more have arrived.
inline constexpr std::size_t described_answer_bytes = 64;

}  // namespace vyro::pipeline
