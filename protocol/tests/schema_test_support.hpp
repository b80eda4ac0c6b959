#pragma once
// Shared pieces of the schema tests: messages by type name, hex text, the
// protobuf text format, and the reference compiler protoc.
//
// Each schema file's tests hold tables of cases:
// - wire cases: a message in protobuf text format and the bytes it must
//   encode to. The bytes are checked against our serialiser, against
//   `protoc --encode` of the same text, and read back; `protoc --decode` of
//   our bytes must print the message back.
// - JSON cases: a message in text format, the printer options and the exact
//   JSON text; the text must also parse back to the message.

#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/message.h>
#include <gtest/gtest.h>

namespace vyro::protocol::testing {

// A new, empty message of a type registered in the generated pool; fails the
// test (and returns null) when the type is unknown.
std::unique_ptr<google::protobuf::Message> new_message(const std::string& full_name);

// "0A 02 34 32" <-> bytes. Blanks between bytes are optional; text between
// single quotes stands for its own bytes ("0A 02 '42'").
std::string unhex(const std::string& hex);
std::string hex(const std::string& bytes);

// The message of `type` described by protobuf text format `text`; an
// unparsable text fails the test.
std::unique_ptr<google::protobuf::Message> from_text(const std::string& type, const std::string& text);
std::string to_text(const google::protobuf::Message& message);

struct protoc_result {
    int exit_code = -1;
    std::string out;
    std::string err;
};

// Runs protoc over every schema file with `arguments` first, feeding `input`
// on standard input. No shell is involved.
protoc_result run_protoc(const std::vector<std::string>& arguments, const std::string& input);

struct wire_case {
    const char* label;
    const char* type;   // full name
    const char* text;   // protobuf text format
    const char* bytes;  // hex
};

// Checks one wire case as described above.
void check_wire_case(const wire_case& c);

struct json_case {
    const char* label;
    const char* type;
    const char* text;
    bool print_defaults;
    bool indent;
    const char* json;
};

// Read cases: bytes a reader may meet that are not what a writer of the same
// message produces (repeats, other wire types, unknown numbers, non-minimal
// values). The bytes must parse; the known fields must equal the message in
// `text`; writing the parsed message must give `written`, and `protoc
// --decode` of the bytes must print what our parser kept, unknown fields
// included. protoc reads a map as the list of its entries, keeping repeated
// keys and unknown fields inside an entry; where that differs, `protoc_text`
// gives what protoc prints.
struct read_case {
    const char* label;
    const char* type;
    const char* bytes;    // hex
    const char* text;     // the known fields, protobuf text format
    const char* written;  // hex
    const char* protoc_text = nullptr;
};

void check_read_case(const read_case& c);

// Prints the message with the project's JSON helper and compares the text;
// then parses the text back and compares the messages.
void check_json_case(const json_case& c);

// Messages equal field by field (unknown fields included in the bytes).
::testing::AssertionResult same_message(const google::protobuf::Message& a, const google::protobuf::Message& b);

}  // namespace vyro::protocol::testing
