// The program's command line: the main path once, and its errors.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "vyro/testing/files.hpp"
#include "vyro/testing/process.hpp"
#include "vyro/testing/scratch.hpp"
#include "vyro/pipeline/evp_decryptor.hpp"
#include "vyro/tools/publisher/gcm_encryptor.hpp"

namespace {

namespace fs = boost::filesystem;
using vyro::testing::read_file;
using vyro::testing::run_program;
using vyro::testing::scratch_folder;
using vyro::testing::write_file;

// The tests start the built executable as a child process, so what they can judge is its exit
// status, the text it logs and the files it leaves behind.
const std::string program = std::string(VYRO_BINARY_DIR) + "/tools/publisher/vyro_publisher";

// The order matters: keygen runs first because publish takes the new private key through
// --sign-key. The result is then read back with the decryptor from the pipeline library, so the
// test covers the whole way from options to a document that can be decrypted.
TEST(publisher_program, generates_a_key_and_publishes_an_encrypted_channel)
{
    // Two depots are laid out, one folder each: core stays plain, and app is the one that
    // --required, --depends and --encrypt name.
    scratch_folder dir;
    write_file(dir / "in/core/manifest.json", "{}\n");
    write_file(dir / "in/app/a", "a\n");
    write_file(dir / "pw", "secret\n");
    // ASSERT stops the test here, since publish cannot sign without the key and its failure would
    // only hide this one.
    ASSERT_EQ(0, run_program({program, "keygen", "--private", (dir / "k.pem").string(), "--bits", "2048"}, dir / "log"))
        << read_file(dir / "log");
    // No --public was given, so the public key lands beside the private one under the same name
    // with .pub added.
    ASSERT_TRUE(fs::exists(dir / "k.pem.pub"));
    // Depots are named by their folder below --input. The pair app=core reads as DEPOT=DEP: app
    // depends on core.
    ASSERT_EQ(0, run_program({program,           "publish",
                              "--input",         (dir / "in").string(),
                              "--output",        (dir / "out").string(),
                              "--base-url",      "http://127.0.0.1:9",
                              "--build-id",      "7",
                              "--version",       "0.7",
                              "--channel",       "beta",
                              "--password-file", (dir / "pw").string(),
                              "--iv-seed",       "seedseed",
                              "--required",      "app",
                              "--depends",       "app=core",
                              "--encrypt",       "app",
                              "--sign-key",      (dir / "k.pem").string()},
                             dir / "log"))
        << read_file(dir / "log");

    // The last component is the --channel value. The components quarvo6 and osx were not passed
    // above, so this path also pins the program's defaults for them.
    const fs::path channel = dir / "out/pipeline/v1/update/quarvo6/osx/beta";
    const std::string served = read_file(channel / "details.json");
    vyro::pipeline::evp_decryptor decryptor;
    // The password file's final newline is not part of the password.
    decryptor.initialize_from_hex(vyro::tools::publisher::document_key_hex("secret"),
                                  vyro::tools::publisher::document_iv_hex("seedseed"), "");
    // Decryption without a tag yields bytes even under a wrong key or IV. It is the parse that
    // notices, by throwing on text that is not JSON, which gtest reports as a failure.
    const auto details = nlohmann::json::parse(decryptor.update(served));
    EXPECT_EQ(7, details.at("buildId"));
    // Index 0 is app although core was written first: the depots are listed by name.
    EXPECT_EQ("app", details["depots"][0].at("name"));
    EXPECT_EQ(true, details["depots"][0].at("required"));
    EXPECT_EQ(nlohmann::json::array({"core"}), details["depots"][0].at("dependsOn"));
    EXPECT_EQ("id-aes128-GCM", details["depots"][0].at("cipherSuite"));
    // Depot files are grouped under the build id, here 7, and the signature takes the depot's name
    // with .sig added.
    EXPECT_TRUE(fs::is_regular_file(dir / "out/depots/7/app.sig"));
    EXPECT_TRUE(fs::is_regular_file(channel / "update.json"));
}

// The expected status tells two kinds of failure apart: 2 for a command line that is itself wrong,
// 1 for a well-formed one whose input or files are not usable. The message is looked up as a
// substring, so a row gives only the telling part.
TEST(publisher_program, explains_bad_command_lines_and_bad_input)
{
    scratch_folder dir;
    // One real depot exists, so the rows that pass this folder fail for their own reason and not
    // for an empty input.
    write_file(dir / "in/core/f", "x");
    // The --input option is left out on purpose: with({}) is thereby the missing input case, and
    // other rows add the folder they need.
    const std::vector<std::string> base = {program,      "publish",  "--output",   (dir / "out").string(),
                                           "--base-url", "http://h", "--build-id", "1",
                                           "--version",  "1"};
    struct row {
        const char* label;
        std::vector<std::string> argv;
        int status;
        const char* message;
    };
    // Appends to a copy, so base stays as it is for the next row.
    auto with = [&](std::vector<std::string> extra) {
        std::vector<std::string> argv = base;
        argv.insert(argv.end(), extra.begin(), extra.end());
        return argv;
    };
    // The row with 12a spells out its own line because base already carries a valid --build-id.
    // The thread counts 0 and 1025 lie just outside the accepted range of 1 to 1024. The value
    // core=../../etc has the right DEPOT=DEP form, so it passes the parser and is refused only
    // when depots are matched, hence status 1.
    const row rows[] = {
        {"no command", {program}, 2, "no command"},
        {"unknown command", {program, "launch"}, 2, "unknown command 'launch'"},
        {"unknown option", with({"--input", (dir / "in").string(), "--colour"}), 2, "unknown option '--colour'"},
        {"option without value", with({"--input"}), 2, "--input needs a value"},
        {"missing input option", with({}), 2, "publish needs --input"},
        {"build id not a number", {program, "publish", "--build-id", "12a"}, 2, "decimal number"},
        {"bad --depends", with({"--input", (dir / "in").string(), "--depends", "core"}), 2, "DEPOT=DEP"},
        {"no xz threads", with({"--input", (dir / "in").string(), "--xz-threads", "0"}), 2,
         "--xz-threads needs 1 to 1024, got 0"},
        {"too many xz threads", with({"--input", (dir / "in").string(), "--xz-threads", "1025"}), 2,
         "--xz-threads needs 1 to 1024, got 1025"},
        {"missing input folder", with({"--input", (dir / "nowhere").string()}), 1, "does not exist"},
        {"dependency outside the build", with({"--input", (dir / "in").string(), "--depends", "core=../../etc"}), 1,
         "which is not a depot"},
        {"missing password file", with({"--input", (dir / "in").string(), "--password-file", (dir / "pw").string()}), 1,
         "Cannot open"},
        {"keygen without a file", {program, "keygen"}, 2, "--private"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.label);
        EXPECT_EQ(r.status, run_program(r.argv, dir / "log"));
        EXPECT_NE(std::string::npos, read_file(dir / "log").find(r.message)) << read_file(dir / "log");
    }
    // The build id in base is 1, so this one check after the loop covers the rows built with it,
    // including those that get past parsing.
    EXPECT_FALSE(fs::exists(dir / "out/depots/1"));
}

TEST(publisher_program, help_lists_every_option_and_does_nothing_else)
{
    scratch_folder dir;
    // Anywhere on the line, with or without a command: nothing is published.
    const std::vector<std::vector<std::string>> lines = {
        {program, "--help"},
        {program, "help"},
        {program, "publish", "--input", (dir / "in").string(), "--output", (dir / "out").string(), "-h"},
    };
    // The folder "in" is never created here. If -h did not take precedence over publish, the third
    // line would fail on its input instead of returning 0.
    for (const auto& argv : lines) {
        SCOPED_TRACE(argv.back());
        EXPECT_EQ(0, run_program(argv, dir / "log"));
        const std::string text = read_file(dir / "log");
        // The trailing space asks for a usage line that goes on with arguments, not a bare mention
        // of the command.
        for (const char* command : {"vyro_publisher keygen ", "vyro_publisher publish "})
            EXPECT_NE(std::string::npos, text.find(command)) << command << " in\n" << text;
        // The two leading spaces match the indentation of an entry in the option list, so a name
        // mentioned in running text after a single space does not count.
        for (const char* option : {"--private",     "--public",     "--bits",          "--input",       "--output",
                                   "--base-url",    "--build-id",   "--version",       "--branch",      "--channel",
                                   "--application", "--platform",   "--password-file", "--iv-seed",     "--required",
                                   "--depends",     "--encrypt",    "--encrypt-all",   "--undisclosed", "--sign-key",
                                   "--archive",     "--delta-from", "--xdelta3",       "--work-dir",    "--xz-threads"})
            EXPECT_NE(std::string::npos, text.find(std::string("  ") + option)) << option << " in\n" << text;
        // And every option the short usage of a bad command line names.
        ASSERT_EQ(2, run_program({program, "publish", "--no-such-option"}, dir / "usage"));
        const std::string usage = read_file(dir / "usage");
        // Walks through the "[--name" groups of the short usage, so an option added there but not
        // to the help text fails without this test being edited.
        for (std::size_t at = usage.find("[--"); at != std::string::npos; at = usage.find("[--", at + 1)) {
            // Takes the text after the bracket up to the first space or closing bracket. For
            // "[--bits N]" found at 0, the end is at 7 and the length 7 - 0 - 1 = 6, which gives
            // "--bits".
            const std::string option = usage.substr(at + 1, usage.find_first_of(" ]", at + 1) - at - 1);
            // The space after the name keeps a short option from being satisfied by a longer one:
            // "--encrypt " does not occur in "--encrypt-all ".
            EXPECT_NE(std::string::npos, text.find("  " + option + " ")) << option << " in\n" << text;
        }
        // What --required means for the installer is said.
        EXPECT_NE(std::string::npos, text.find("downloads only\n                         required depots")) << text;
        EXPECT_FALSE(fs::exists(dir / "out"));
    }
}

}  // namespace
