/*
 * Checks the two forms of encryption that the publisher uses. Documents get a key and IV derived
 * from a password and a seed and carry no tag, so they keep their length; depot files get a raw
 * key and IV from the caller and end in a 16-byte tag. Both are opened again with the pipeline
 * library's decryptor, and the document form is also compared with the openssl program, so that a
 * mistake shared by encryptor and decryptor would still show.
 */
#include "vyro/tools/publisher/gcm_encryptor.hpp"

#include <gtest/gtest.h>

#include "vyro/testing/files.hpp"
#include "vyro/testing/process.hpp"
#include "vyro/testing/scratch.hpp"
#include "vyro/pipeline/evp_decryptor.hpp"
#include "vyro/tools/publisher/names.hpp"
#include "vyro/util/string_helper.hpp"

namespace {

namespace fs = boost::filesystem;
using vyro::testing::read_file;
using vyro::testing::run_program;
using vyro::testing::scratch_folder;
using vyro::testing::write_file;
using namespace vyro::tools::publisher;
using vyro::util::string_helper::decode_hex;

// The SHA-256 of a text as openssl computes it, in hex.
std::string openssl_sha256(const scratch_folder& dir, const std::string& text)
{
    write_file(dir / "sha_in", text);
    EXPECT_EQ(0, run_program({"openssl", "dgst", "-sha256", "-r", "-out", (dir / "sha_out").string(),
                              (dir / "sha_in").string()}));
    // With -r the digest comes first on the line and the file name after it; 64 hex digits are the
    // 32 bytes of a SHA-256.
    return read_file(dir / "sha_out").substr(0, 64);
}

TEST(document_encryption, derives_key_and_iv_from_sha256_prefixes)
{
    scratch_folder dir;
    // The last password holds a two-byte UTF-8 character, which shows that the bytes are hashed as
    // they stand.
    for (const std::string password : {"", "secret", "p\xc3\xa4ss w0rd"}) {
        SCOPED_TRACE(password);
        // 32 hex digits are the 16 bytes of an AES-128 key.
        EXPECT_EQ(openssl_sha256(dir, password).substr(0, 32), document_key_hex(password));
    }
    // 24 hex digits are the 12 bytes of the usual GCM IV.
    EXPECT_EQ(openssl_sha256(dir, "quarvoiv").substr(0, 24), document_iv_hex("quarvoiv"));
}

TEST(document_encryption, decrypts_with_our_decryptor_and_with_openssl_as_gcm_keystream)
{
    scratch_folder dir;
    const std::string document = "{\n  \"buildId\": 1234,\n  \"version\": \"1.2\"\n}\n";
    for (const std::string password : {"", "channel password"}) {
        SCOPED_TRACE(password);
        const std::string cipher = encrypt_document(document, password, "quarvoiv");
        // Equal length means that neither padding nor a tag was added.
        ASSERT_EQ(document.size(), cipher.size());
        EXPECT_NE(document, cipher);

        // Our decryptor, as a client uses it: no tag, no final step.
        vyro::pipeline::evp_decryptor decryptor;
        decryptor.initialize_from_hex(document_key_hex(password), document_iv_hex("quarvoiv"), "");
        EXPECT_EQ(document, decryptor.update(cipher));

        // Independent reference: GCM's keystream is AES-CTR from the counter
        // block IV || 00000002.
        write_file(dir / "cipher", cipher);
        // For CTR mode openssl wants the whole 16-byte block: 12 bytes of IV and 4 of counter. GCM
        // keeps counter value 1 for the tag, so the data starts at 2.
        ASSERT_EQ(0, run_program({"openssl", "enc", "-d", "-aes-128-ctr", "-K", document_key_hex(password), "-iv",
                                  document_iv_hex("quarvoiv") + "00000002", "-in", (dir / "cipher").string(), "-out",
                                  (dir / "plain").string()}));
        EXPECT_EQ(document, read_file(dir / "plain"));
    }
    // Another seed gives another IV, and so other bytes.
    EXPECT_NE(encrypt_document(document, "pw", "quarvoiv"), encrypt_document(document, "pw", "otherseed"));
}

TEST(depot_encryption, appends_the_tag_that_our_decryptor_verifies)
{
    scratch_folder dir;
    const std::string key = random_bytes(16);
    const std::string iv = random_bytes(12);
    // The encryptor takes raw bytes, while the decryptor takes the same key and IV as hex.
    const std::string key_hex = vyro::util::string_helper::to_hex_string(key, false);
    const std::string iv_hex = vyro::util::string_helper::to_hex_string(iv, false);
    // Covers an empty file, a single byte, a multiple of AES's 16-byte block (131072 = 8192 * 16)
    // and a size one byte past a multiple (400001 = 25000 * 16 + 1).
    for (const std::size_t size : {std::size_t(0), std::size_t(1), std::size_t(131072), std::size_t(400001)}) {
        SCOPED_TRACE(size);
        std::string plain(size, '\0');
        for (std::size_t i = 0; i < size; ++i)
            plain[i] = static_cast<char>(i * 7 + 3);
        write_file(dir / "plain", plain);
        // Removes the previous round's output, so what is read below comes from this round.
        fs::remove(dir / "sealed");
        encrypt_depot_file(dir / "plain", dir / "sealed", key, iv);
        const std::string sealed = read_file(dir / "sealed");
        // The tag adds 16 bytes at any size, so an empty file becomes one of exactly 16 bytes.
        ASSERT_EQ(size + 16, sealed.size());

        fs::remove(dir / "opened");
        vyro::pipeline::decrypt_depot_file(dir / "sealed", dir / "opened", key_hex, iv_hex);
        EXPECT_EQ(plain, read_file(dir / "opened"));

        // A flipped tag bit is caught.
        std::string bad = sealed;
        // The last byte belongs to the tag. The encrypted data stays intact, so only the tag check
        // can refuse this file.
        bad.back() = static_cast<char>(bad.back() ^ 1);
        write_file(dir / "bad", bad);
        fs::remove(dir / "opened_bad");
        EXPECT_THROW(vyro::pipeline::decrypt_depot_file(dir / "bad", dir / "opened_bad", key_hex, iv_hex),
                     vyro::pipeline::evp_exception);
    }
    // The key has to be 16 bytes; 32 would be a valid AES-256 key but is refused here.
    EXPECT_THROW(encrypt_depot_file(dir / "plain", dir / "x", random_bytes(32), iv), publish_error);
    EXPECT_THROW(encrypt_depot_file(dir / "plain", dir / "x", key, ""), publish_error);
    // Both refusals have to come before the output file is created.
    EXPECT_FALSE(fs::exists(dir / "x"));
}

}  // namespace
