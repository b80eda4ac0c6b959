/*
 * Checks AES-128-GCM decryption, both by evp_decryptor on bytes in memory and by
 * decrypt_depot_file on whole files that end in a 16-byte tag. The fixture gives each test a
 * scratch folder and fills it with pairs of plaintext and sealed files made by a Python script.
 * Results are compared with that plaintext, with openssl's CTR output or with fixed text. The
 * class is driven in the order initialize, update, final_update, and a wrong tag shows only in the
 * last call. Other tests pin the failure messages and what is left at the output path, also when
 * another user put a link there.
 */
#include "vyro/pipeline/evp_decryptor.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "vyro/testing/other_user.hpp"
#include "vyro/testing/scratch.hpp"
#include "vyro/util/string_helper.hpp"

#include <sys/stat.h>
#include "vyro/testing/files.hpp"

namespace {

using vyro::pipeline::decrypt_depot_file;
using vyro::pipeline::evp_decryptor;
using vyro::pipeline::evp_exception;
using bytes = evp_decryptor::byte_string;

int run(const std::string& command)
{
    // system() returns a wait status, not an exit code: a command that exits with 1 is reported by
    // it as 256 on Linux. A command ended by a signal, or never started, gives -1 here, so only 0
    // means success.
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bytes unhex(const std::string& s) { return vyro::util::string_helper::decode_hex(s); }

// Catches std::runtime_error and what derives from it; an exception of another kind passes through
// and fails the test by itself. When nothing is thrown the returned text matches none of the
// expected messages, so the comparison at the call fails.
std::string expect_failure(const std::function<void()>& f)
{
    try {
        f();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "no exception";
}

class evp_decryptor_test : public ::testing::Test {
protected:
    std::string path(const std::string& name) const { return m_dir + "/" + name; }
    std::string read(const std::string& name) const { return vyro::testing::read_file(path(name)); }
    void write(const std::string& name, const std::string& data) const { vyro::testing::write_file(path(name), data); }

    // For each (size, IV): writes `size` pseudo-random bytes to "plain<i>"
    // and their AES-128-GCM encryption by python3-cryptography (ciphertext,
    // then tag) to "sealed<i>". One interpreter for all: it starts slowly.
    void seal_all(const std::vector<std::pair<std::size_t, std::string>>& items, const std::string& key)
    {
        // The key and the IVs are pasted into Python string literals, so they must be plain hex
        // digits without quotes.
        std::string script = "import random, sys\n"
                             "from cryptography.hazmat.primitives.ciphers.aead import AESGCM\n"
                             "folder = sys.argv[1]\n"
                             "aes = AESGCM(bytes.fromhex('" +
                             key + "'))\n";
        for (std::size_t i = 0; i < items.size(); ++i) {
            const std::string n = std::to_string(items[i].first), index = std::to_string(i);
            // Seeding with the size makes the data depend on the size alone: two items of equal
            // size get the same plaintext, and a rerun gets the same bytes again.
            script += "random.seed(" + n + ")\ndata = random.randbytes(" + n +
                      ")\n"
                      "open(folder + '/plain" +
                      index +
                      "', 'wb').write(data)\n"
                      "open(folder + '/sealed" +
                      index + "', 'wb').write(aes.encrypt(bytes.fromhex('" + items[i].second + "'), data, None))\n";
        }
        write("seal.py", script);
        // ASSERT_EQ may only be used in a function returning void, so the results reach the caller
        // as files in the folder.
        ASSERT_EQ(0, run("python3 '" + path("seal.py") + "' '" + m_dir + "'"));
    }
    void seal(std::size_t size, const std::string& key, const std::string& iv)
    {
        // A single item gets index 0, hence the two renames. They replace any "plain" and "sealed"
        // of an earlier call in the same test.
        seal_all({{size, iv}}, key);
        ASSERT_EQ(0, std::rename(path("plain0").c_str(), path("plain").c_str()));
        ASSERT_EQ(0, std::rename(path("sealed0").c_str(), path("sealed").c_str()));
    }

    const vyro::testing::scratch_folder m_scratch{"evp-decryptor"};
    // Must stay declared after m_scratch: members are initialized in declaration order, and this
    // one reads the folder's path.
    const std::string m_dir = m_scratch.string();
};

const std::string key_hex = "000102030405060708090a0b0c0d0e0f";

TEST_F(evp_decryptor_test, decrypts_files_sealed_by_python_cryptography)
{
    struct row {
        std::size_t size;
        const char* iv;
    };
    // The IVs cover 12 bytes (24 digits), the size GCM uses directly, as well as 8 and 16 bytes,
    // which GCM hashes into its first counter block. One row has upper-case digits. With 262143
    // bytes of ciphertext the tag starts one byte before the 262144 mark and crosses it; with
    // 262144 it starts right on it.
    const row rows[] = {
        {0, "a0a1a2a3a4a5a6a7a8a9aaab"},
        {1, "a0a1a2a3a4a5a6a7a8a9aaab"},
        {131071, "a0a1a2a3a4a5a6a7a8a9aaab"},
        {131072, "A0A1A2A3A4A5A6A7A8A9AAAB"},
        {300001, "0011223344556677"},
        {70000, "00112233445566778899aabbccddeeff"},
        // Around the 256 KiB pieces the file is read and written in.
        {262143, "a0a1a2a3a4a5a6a7a8a9aaab"},
        {262144, "a0a1a2a3a4a5a6a7a8a9aaab"},
        {262145, "a0a1a2a3a4a5a6a7a8a9aaab"},
        {1048575, "a0a1a2a3a4a5a6a7a8a9aaab"},
        {1048576, "a0a1a2a3a4a5a6a7a8a9aaab"},
        {2097153, "a0a1a2a3a4a5a6a7a8a9aaab"},
    };
    // Filled in the order of rows, so one index names the row, its plain file and its sealed file.
    std::vector<std::pair<std::size_t, std::string>> items;
    for (const auto& r : rows)
        items.emplace_back(r.size, r.iv);
    seal_all(items, key_hex);
    for (std::size_t i = 0; i < items.size(); ++i) {
        SCOPED_TRACE(testing::Message() << rows[i].size << " bytes, IV " << rows[i].iv);
        const std::string index = std::to_string(i);
        // Each round writes to the same "opened", so from the second round on the output replaces
        // an existing file, at times a longer one: 300001 bytes are followed by 70000.
        decrypt_depot_file(path("sealed" + index), path("opened"), key_hex, rows[i].iv);
        // Comparing inside EXPECT_TRUE keeps megabytes of binary data out of the failure message.
        EXPECT_TRUE(read("opened") == read("plain" + index));
        EXPECT_EQ(rows[i].size + 16, read("sealed" + index).size()) << "input left as it was";
    }
}

TEST_F(evp_decryptor_test, agrees_with_openssl_ctr_on_the_ciphertext)
{
    // GCM with a 96-bit IV encrypts the payload in CTR mode from the
    // counter block IV || 00000002.
    const std::string iv = "cafebabefacedbaddecaf888";
    seal(200000, key_hex, iv);
    const std::string sealed = read("sealed");
    // The tag has to go first: CTR knows no tag and would turn it into 16 extra bytes of output.
    write("ciphertext", sealed.substr(0, sealed.size() - 16));
    // The 24 digits of the IV and the 8 of the counter make the 16-byte block openssl expects.
    // Counting starts at 2 because GCM keeps block 1 for masking the tag.
    ASSERT_EQ(0, run("openssl enc -d -aes-128-ctr -K " + key_hex + " -iv " + iv + "00000002 -in '" +
                     path("ciphertext") + "' -out '" + path("ctr") + "'"));
    decrypt_depot_file(path("sealed"), path("opened"), key_hex, iv);
    EXPECT_TRUE(read("opened") == read("ctr"));
}

TEST_F(evp_decryptor_test, decrypts_the_committed_fixture)
{
    // tests/data/gcm_hello.bin: see tests/data/README.md.
    const std::string fixture = std::string(VYRO_TEST_DATA_DIR) + "/gcm_hello.bin";
    // Needs neither python3 nor the openssl command, as the sealed bytes are already there. The
    // expected text is 10 lines of 13 bytes, 130 in all.
    decrypt_depot_file(fixture, path("opened"), key_hex, "a0a1a2a3a4a5a6a7a8a9aaab");
    std::string expected;
    for (int i = 0; i < 10; ++i)
        expected += "hello, depot\n";
    EXPECT_EQ(expected, read("opened"));
}

TEST_F(evp_decryptor_test, a_wrong_tag_fails_after_yielding_the_plaintext)
{
    const std::string iv = "a0a1a2a3a4a5a6a7a8a9aaab";
    seal(1000, key_hex, iv);
    const std::string sealed = read("sealed");
    // The sealed file has 1016 bytes: 1000 of ciphertext, then the tag. Only the tag is altered,
    // so the plaintext still comes out right.
    const bytes ciphertext(sealed.begin(), sealed.end() - 16);
    bytes tag(sealed.end() - 16, sealed.end());
    tag[3] ^= 1;

    evp_decryptor decryptor;
    decryptor.initialize(unhex(key_hex), unhex(iv), tag);
    // Each update hands back plaintext before anything is verified, so a caller must not act on it
    // until final_update has returned without throwing.
    const bytes first = decryptor.update(bytes(ciphertext.begin(), ciphertext.begin() + 400));
    const bytes second = decryptor.update(bytes(ciphertext.begin() + 400, ciphertext.end()));
    const std::string plain = read("plain");
    EXPECT_EQ(plain.substr(0, 400), std::string(first.begin(), first.end()));
    EXPECT_EQ(plain.substr(400), std::string(second.begin(), second.end()));
    EXPECT_EQ("Failed to verify decrypted data!", expect_failure([&] { decryptor.final_update(); }));

    // At file level the partial output is removed.
    std::string broken = sealed;
    // The last byte of the file belongs to the tag, so the ciphertext is intact and only the
    // verification can fail.
    broken[broken.size() - 1] ^= 1;
    write("broken", broken);
    EXPECT_EQ("Failed to verify decrypted data!",
              expect_failure([&] { decrypt_depot_file(path("broken"), path("opened"), key_hex, iv); }));
    EXPECT_NE(0, access(path("opened").c_str(), F_OK));
}

TEST_F(evp_decryptor_test, edge_cases_of_key_iv_and_tag)
{
    const bytes key = unhex(key_hex);
    const bytes iv = unhex("a0a1a2a3a4a5a6a7a8a9aaab");
    // Sealing no data leaves a file that is nothing but the 16-byte tag, which can therefore be
    // used whole.
    seal(0, key_hex, "a0a1a2a3a4a5a6a7a8a9aaab");
    const std::string sealed = read("sealed");
    const bytes empty_message_tag(sealed.begin(), sealed.end());

    {
        SCOPED_TRACE("the tag of the empty message, no update at all");
        evp_decryptor d;
        d.initialize(key, iv, empty_message_tag);
        EXPECT_TRUE(d.final_update().empty());
    }
    struct row {
        const char* name;
        std::function<void(evp_decryptor&)> call;
        const char* text;
    };
    const row rows[] = {
        {"32-byte tag",
         [&](evp_decryptor& d) {
             // GCM tags have at most 16 bytes. Both calls sit in one lambda, so this row pins the
             // message but not which of the two calls throws it.
             d.initialize(key, iv, bytes(32, '\x07'));
             d.final_update();
         },
         "Failed to set mac during decryption!"},
        {"empty tag",
         [&](evp_decryptor& d) {
             d.initialize(key, iv, bytes());
             d.final_update();
         },
         "Failed to set mac during decryption!"},
        {"empty IV", [&](evp_decryptor& d) { d.initialize(key, bytes(), empty_message_tag); },
         "Failed to set IV length."},
        {"15-byte key", [&](evp_decryptor& d) { d.initialize(bytes(15, '\x01'), iv, empty_message_tag); },
         "AES-128 key must be 16 bytes, got 15!"},
        {"32-byte key", [&](evp_decryptor& d) { d.initialize(bytes(32, '\x01'), iv, empty_message_tag); },
         "AES-128 key must be 16 bytes, got 32!"},
        {"odd hex key", [&](evp_decryptor& d) { d.initialize_from_hex("abc", "00", "00"); },
         "hex_string has an odd number of digits!"},
        {"not hex", [&](evp_decryptor& d) { d.initialize_from_hex(key_hex, "zz", "00"); }, "not a hexadecimal digit!"},
        {"update before initialize", [&](evp_decryptor& d) { d.update(bytes(10, '\0')); },
         "Failed to update decryption!"},
        {"final before initialize", [&](evp_decryptor& d) { d.final_update(); },
         "Failed to set mac during decryption!"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // A new decryptor for each row, so that the rows calling update or final_update first
        // really meet an uninitialized one.
        evp_decryptor d;
        EXPECT_EQ(r.text, expect_failure([&] { r.call(d); }));
    }
}

TEST_F(evp_decryptor_test, files_shorter_than_the_tag_or_unreadable_fail)
{
    // One byte too few to hold a tag. A file of exactly 16 bytes would be long enough, being the
    // sealed form of an empty message.
    write("short", std::string(15, 'x'));
    EXPECT_EQ("Encrypted depot of 15 bytes is shorter than its 16-byte tag!",
              expect_failure([&] { decrypt_depot_file(path("short"), path("out"), key_hex, "00"); }));
    // The input is a directory here. Only a fragment of the message is looked for, so the text
    // around it may vary.
    EXPECT_NE(std::string::npos, expect_failure([&] {
                                     decrypt_depot_file(m_dir, path("out"), key_hex, "00");
                                 }).find("Failed to open encrypted depot"));
    // Input, key and IV are all good, which leaves the missing parent folders of the output as the
    // one cause of failure.
    seal(10, key_hex, "0011223344556677");
    EXPECT_NE(std::string::npos, expect_failure([&] {
                                     decrypt_depot_file(path("sealed"), path("no/such/dir/out"), key_hex,
                                                        "0011223344556677");
                                 }).find("Failed to open decrypted depot"));
}

TEST_F(evp_decryptor_test, any_failure_leaves_nothing_at_the_output_path)
{
    seal(1000, key_hex, "0011223344556677");
    write("short", std::string(15, 'x'));
    struct failure_case {
        const char* name;
        std::string input;
        std::string key;
        std::string iv;
    };
    // Each case spoils one argument of the call that succeeds at the end. The last one changes the
    // final IV digit from 7 to 8, so its failure comes from the tag check and not from a malformed
    // argument.
    const failure_case cases[] = {
        {"input shorter than its tag", path("short"), key_hex, "0011223344556677"},
        {"missing input", path("missing"), key_hex, "0011223344556677"},
        {"key not hexadecimal", path("sealed"), "zz", "0011223344556677"},
        {"key of the wrong length", path("sealed"), "0011", "0011223344556677"},
        {"empty IV", path("sealed"), key_hex, ""},
        {"wrong IV: the tag does not verify", path("sealed"), key_hex, "0011223344556678"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Written anew each round because the failure before has removed it. It shows that an
        // older file goes too, even when the input could not be opened at all.
        write("out", "an older plain text");
        EXPECT_ANY_THROW(decrypt_depot_file(c.input, path("out"), c.key, c.iv));
        struct stat st;
        // lstat does not follow links, so even a dangling link at the path would count as
        // something left.
        EXPECT_NE(0, ::lstat(path("out").c_str(), &st)) << "something is left at the output path";
        EXPECT_EQ(0, ::lstat(path("sealed").c_str(), &st));
    }
    // The same input and output path work once the arguments are right, so the failures above did
    // not come from the sealed file.
    decrypt_depot_file(path("sealed"), path("out"), key_hex, "0011223344556677");
    EXPECT_EQ(read("plain"), read("out"));
}

TEST_F(evp_decryptor_test, a_link_planted_at_the_output_is_replaced_never_written_through)
{
    if (const std::string why = vyro::testing::other_user_unavailable(); !why.empty())
        GTEST_SKIP() << why;
    vyro::testing::scratch_folder scratch;
    const std::string shared = scratch.shared("shared").string();
    const std::string victim = scratch.string() + "/victim";
    // The temporary stream is closed at the end of the statement, so the text is on disk before
    // any decryption starts.
    std::ofstream(victim) << "precious";
    seal(1000, key_hex, "0011223344556677");
    for (const bool succeeds : {true, false}) {
        SCOPED_TRACE(succeeds);
        const std::string output = shared + "/depot.capsule";
        // Creating a link fails if the name is taken, so the path must be free again for the
        // second round; the first round unlinks its output below.
        ASSERT_TRUE(vyro::testing::as_other_user().symlink(victim, output).run());
        if (succeeds)
            decrypt_depot_file(path("sealed"), output, key_hex, "0011223344556677");
        else
            EXPECT_ANY_THROW(decrypt_depot_file(path("sealed"), output, key_hex, "0011223344556678"));
        // Read in both rounds: writing through the link would have changed this text, whether or
        // not the decryption succeeded.
        std::ifstream in(victim);
        EXPECT_EQ("precious", std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
        struct stat st;
        if (succeeds) {
            // lstat looks at the path itself, so a link still in place would fail the regular-file
            // check. Owner 0 shows the file is root's and not the other user's. The mask 022 picks
            // the write bits of group and others: 0644 passes, 0664 leaves 020 and fails.
            ASSERT_EQ(0, ::lstat(output.c_str(), &st));
            EXPECT_TRUE(S_ISREG(st.st_mode));
            EXPECT_EQ(0u, st.st_uid);
            EXPECT_EQ(0u, st.st_mode & 022);
            ::unlink(output.c_str());
        } else {
            // After a failure the link itself has to be gone, not just its target left alone.
            EXPECT_NE(0, ::lstat(output.c_str(), &st));
        }
    }
}

}  // namespace
