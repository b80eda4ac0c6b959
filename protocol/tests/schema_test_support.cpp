/*
 * Builds messages from type names and short texts, and checks their binary and JSON forms against
 * expected values. A case's text becomes a message through from_text, which starts from the empty
 * object new_message makes, while unhex and hex convert between readable bytes and raw ones. The
 * wire and read checks also send their data through run_protoc, so that the binary form is judged
 * by a second program and not only by the library linked into the test. Problems are recorded as
 * GoogleTest failures, and the two message makers then return null, so a caller has to test the
 * pointer before its first use.
 */
#include "schema_test_support.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>

#include "vyro/protocol/registration.hpp"
#include "vyro/testing/files.hpp"
#include "vyro/testing/scratch.hpp"
#include "vyro/util/protobuf.hpp"

namespace vyro::protocol::testing {

namespace gp = google::protobuf;

// The factory keeps ownership of the prototype; only the object made by New() belongs to the
// caller.
std::unique_ptr<gp::Message> new_message(const std::string& full_name)
{
    const gp::Descriptor* descriptor = gp::DescriptorPool::generated_pool()->FindMessageTypeByName(full_name);
    if (descriptor == nullptr) {
        ADD_FAILURE() << "type not registered: " << full_name;
        return nullptr;
    }
    return std::unique_ptr<gp::Message>(gp::MessageFactory::generated_factory()->GetPrototype(descriptor)->New());
}

// Outside quotes two hex digits make one byte, and nibble holds the first of them, or -1 when none
// is pending. "0A '42'" gives 0A 34 32: the quoted digits are copied as characters. Characters
// that are neither quotes nor hex digits are skipped, not only blanks.
std::string unhex(const std::string& text)
{
    std::string out;
    int nibble = -1;
    bool quoted = false;
    for (char c : text) {
        // Quotes are tested before anything else so that the closing one is seen. A quoted run
        // therefore cannot contain a quote itself; write that byte as 27.
        if (c == '\'') {
            quoted = !quoted;
            continue;
        }
        if (quoted) {
            out.push_back(c);
            continue;
        }
        int v;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else
            continue;
        if (nibble < 0) {
            nibble = v;
        } else {
            out.push_back(static_cast<char>(nibble * 16 + v));
            nibble = -1;
        }
    }
    // These checks record a failure but do not stop, so the caller still receives the bytes
    // decoded so far.
    EXPECT_LT(nibble, 0) << "odd number of hex digits in: " << text;
    EXPECT_FALSE(quoted) << "unclosed quote in: " << text;
    return out;
}

std::string hex(const std::string& bytes)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    // The loop variable must be unsigned: with a signed char, FF would be -1 and the shift would
    // give a negative index into digits.
    for (unsigned char c : bytes) {
        if (!out.empty())
            out.push_back(' ');
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

std::unique_ptr<gp::Message> from_text(const std::string& type, const std::string& text)
{
    auto message = new_message(type);
    if (message && !gp::TextFormat::ParseFromString(text, message.get())) {
        ADD_FAILURE() << "text format does not parse as " << type << ":\n" << text;
        return nullptr;
    }
    return message;
}

// The layout has to match what protoc --decode prints, because the checks below compare the two
// texts exactly.
std::string to_text(const gp::Message& message)
{
    std::string text;
    gp::TextFormat::PrintToString(message, &text);
    return text;
}

using vyro::testing::read_file;

protoc_result run_protoc(const std::vector<std::string>& arguments, const std::string& input)
{
    const vyro::testing::scratch_folder scratch("protoc");
    // With regular files the parent can simply wait for the child. With pipes, a child whose
    // output fills a pipe would block while the parent is still waiting for it to exit.
    const std::string in = (scratch / "in").string(), out = (scratch / "out").string(),
                      err = (scratch / "err").string();
    vyro::testing::write_file(in, input);
    std::vector<std::string> argv_text{VYRO_PROTOC};
    argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
    argv_text.push_back(std::string("-I") + VYRO_PROTOCOL_SCHEMA_ROOT);
    for (const std::string& file : vyro::protocol::schema_file_names())
        argv_text.push_back(file);
    // The pointers refer to the strings in argv_text, so that vector must be complete by now:
    // adding to it later could move the strings and leave the pointers dangling.
    std::vector<char*> argv;
    for (auto& a : argv_text)
        argv.push_back(a.data());
    // The spawned program finds the end of its arguments by this null pointer.
    argv.push_back(nullptr);

    protoc_result result;
    // posix_spawn rather than fork: forking a sanitizer-instrumented test
    // process copies its huge shadow mappings and takes far longer.
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    // The program is taken as a path, without a search through PATH. The call returns the error
    // number itself rather than setting errno.
    int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        ADD_FAILURE() << "cannot run " << argv[0] << ": error " << spawned;
        return result;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child ended by a signal has no exit code and is reported as -1, the value that also stands
    // for a failed start.
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.out = read_file(out);
    result.err = read_file(err);
    return result;
}

::testing::AssertionResult same_message(const gp::Message& a, const gp::Message& b)
{
    // Types from one pool have one descriptor each, so comparing pointers is enough. The check
    // comes first because the differencer expects two messages of the same type.
    if (a.GetDescriptor() != b.GetDescriptor())
        return ::testing::AssertionFailure() << a.GetTypeName() << " vs " << b.GetTypeName();
    std::string report;
    gp::util::MessageDifferencer differencer;
    differencer.ReportDifferencesToString(&report);
    if (differencer.Compare(a, b))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << report;
}

void check_wire_case(const wire_case& c)
{
    SCOPED_TRACE(c.label);
    auto message = from_text(c.type, c.text);
    ASSERT_TRUE(message);
    const std::string expected = unhex(c.bytes);

    std::string ours;
    ASSERT_TRUE(message->SerializeToString(&ours));
    // Both sides go through hex so that a failure shows readable bytes.
    EXPECT_EQ(hex(ours), hex(expected)) << "our serialiser";

    // protoc gets the original text, not our message printed again, so a mistake in our text
    // parsing cannot hide on both sides.
    auto encoded = run_protoc({"--encode=" + std::string(c.type)}, c.text);
    ASSERT_EQ(encoded.exit_code, 0) << encoded.err;
    EXPECT_EQ(hex(encoded.out), hex(expected)) << "protoc --encode";

    auto decoded = run_protoc({"--decode=" + std::string(c.type)}, ours);
    ASSERT_EQ(decoded.exit_code, 0) << decoded.err;
    EXPECT_EQ(decoded.out, to_text(*message)) << "protoc --decode";

    // No null check is needed, since from_text has already made a message of this type.
    auto parsed = new_message(c.type);
    ASSERT_TRUE(parsed->ParseFromString(expected));
    EXPECT_TRUE(same_message(*parsed, *message));
}

void check_read_case(const read_case& c)
{
    SCOPED_TRACE(c.label);
    auto parsed = new_message(c.type);
    ASSERT_TRUE(parsed);
    const std::string input = unhex(c.bytes);
    ASSERT_TRUE(parsed->ParseFromString(input));
    // Passing the expected text through unhex and hex brings it to one spelling: "0A 01 'x'"
    // becomes "0A 01 78".
    EXPECT_EQ(hex(parsed->SerializeAsString()), hex(unhex(c.written))) << "written back";

    auto decoded = run_protoc({"--decode=" + std::string(c.type)}, input);
    ASSERT_EQ(decoded.exit_code, 0) << decoded.err;
    EXPECT_EQ(decoded.out, c.protoc_text != nullptr ? std::string(c.protoc_text) : to_text(*parsed))
        << "protoc --decode";

    auto expected = from_text(c.type, c.text);
    ASSERT_TRUE(expected);
    // The case's text describes known fields only, and the differencer would count unknown ones as
    // a difference. They are dropped from a copy, leaving the parsed message as it was read.
    std::unique_ptr<gp::Message> known(parsed->New());
    known->CopyFrom(*parsed);
    known->DiscardUnknownFields();
    EXPECT_TRUE(same_message(*known, *expected));
}

void check_json_case(const json_case& c)
{
    SCOPED_TRACE(c.label);
    auto message = from_text(c.type, c.text);
    ASSERT_TRUE(message);
    // Printed defaults do no harm to the way back: a plain proto3 field that is set to its default
    // equals one that is unset.
    EXPECT_EQ(vyro::util::protobuf::to_string(*message, c.print_defaults, c.indent), c.json);

    auto parsed = new_message(c.type);
    ASSERT_TRUE(vyro::util::protobuf::proto_from_json_string(c.json, parsed.get(), false, false));
    EXPECT_TRUE(same_message(*parsed, *message));
}

}  // namespace vyro::protocol::testing
