/*
 * Checks the SHA-256 helpers against published vectors, the sha256sum tool and each other, and
 * pins the exact text that to_hash gives. Text, file and piecewise hashing must agree on the same
 * bytes. A file that cannot be read whole gives an empty string, which no real digest can equal.
 */
#include "vyro/util/crypto.hpp"

#include "vyro/testing/files.hpp"
#include "vyro/testing/log_capture.hpp"
#include "vyro/testing/process.hpp"
#include "vyro/testing/scratch.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace crypto = vyro::util::crypto;
using vyro::testing::scratch_folder;

namespace {

// The digest of zero bytes is a valid result, unlike the empty string that stands for failure.
const char* const empty_sha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TEST(crypto_sha256, text_digest_matches_fips_180_vectors)
{
    // FIPS 180-4 / NIST CSRC examples for SHA-256.
    EXPECT_EQ(empty_sha256, crypto::sha256(std::string()));
    EXPECT_EQ("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", crypto::sha256("abc"));
    EXPECT_EQ("248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1",
              crypto::sha256("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"));
    // Embedded zero bytes count.
    EXPECT_NE(crypto::sha256(std::string("a\0b", 3)), crypto::sha256("a"));
    EXPECT_EQ(64u, crypto::sha256(std::string("a\0b", 3)).size());
}

TEST(crypto_sha256_hasher, any_split_of_the_input_gives_the_whole_digest_and_then_starts_over)
{
    // FIPS 180-4 two-block example, fed in pieces of every size.
    const std::string text = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
    const std::string digest = "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1";
    // One hasher serves all rounds, so each finish must also reset it or the next round's digest
    // would be wrong.
    crypto::sha256_hasher hasher;
    for (std::size_t piece = 1; piece <= text.size(); ++piece) {
        SCOPED_TRACE(piece);
        // The last piece is trimmed to what is left: the text has 56 bytes, so pieces of 5 give
        // eleven full updates and one of a single byte.
        for (std::size_t at = 0; at < text.size(); at += piece)
            hasher.update(text.data() + at, std::min(piece, text.size() - at));
        EXPECT_EQ(digest, hasher.finish_hex());
    }
    EXPECT_EQ(empty_sha256, hasher.finish_hex());
    hasher.update("abc", 3);
    const std::string bytes = hasher.finish_bytes();
    ASSERT_EQ(32u, bytes.size());
    // The raw form keeps the order of the hexadecimal text: the digest of "abc" starts with ba and
    // ends with ad.
    EXPECT_EQ('\xba', bytes[0]);
    EXPECT_EQ('\xad', bytes[31]);
}

TEST(crypto_sha256, file_digest_equals_sha256sum_around_read_boundaries)
{
    scratch_folder dir;
    // The sizes sit on and beside the 64-byte SHA-256 block and larger powers of two, where a
    // reading loop could drop or repeat a partial chunk.
    const std::size_t sizes[] = {0,     1,      63,     64,     65,     2047,   2048,   2049,    4095,    4096,   65535,
                                 65536, 131071, 131072, 131073, 262143, 262144, 262145, 1048576, 8388608, 8388609};
    std::string command = "cd " + vyro::testing::shell_quote(dir.path().string()) + " && sha256sum";
    for (std::size_t size : sizes) {
        const auto name = "f" + std::to_string(size);
        vyro::testing::write_file(dir / name, vyro::testing::random_bytes(size, static_cast<unsigned>(size)));
        // Names consist of "f" and digits, so they need no shell quoting.
        command += " " + name;
    }
    int status = -1;
    std::istringstream lines(vyro::testing::shell_output(command, &status));
    ASSERT_EQ(0, status);
    std::string digest;
    std::string name;
    std::size_t checked = 0;
    while (lines >> digest >> name) {
        SCOPED_TRACE(name);
        const std::string contents = vyro::testing::read_file(dir / name);
        EXPECT_EQ(digest, crypto::sha256(dir / name));
        EXPECT_EQ(digest, crypto::sha256(contents));
        ++checked;
    }
    // Without this count, empty output from the tool would skip the loop and pass.
    EXPECT_EQ(sizeof sizes / sizeof sizes[0], checked);
}

TEST(crypto_sha256, file_digest_is_empty_when_the_file_cannot_be_read_whole)
{
    scratch_folder dir;
    vyro::testing::write_file(dir / "empty", "");
    EXPECT_EQ(empty_sha256, crypto::sha256(dir / "empty"));

    vyro::testing::log_capture log(vyro::kit::log_development, "util");
    EXPECT_EQ("", crypto::sha256(dir / "missing"));
    EXPECT_TRUE(log.contains("missing"));
    // A folder opens on Linux; it has no digest.
    EXPECT_EQ("", crypto::sha256(dir.path()));
    const auto failing = vyro::testing::failing_regular_file();
    if (failing.empty())
        GTEST_SKIP() << "no regular file with a failing read on this kernel";
    // Drops the entries of the two failures above, so that they cannot satisfy the check below.
    log.clear();
    // A read error must not give the digest of what was read before it.
    EXPECT_EQ("", crypto::sha256(failing));
    EXPECT_TRUE(log.contains("Failed to read"));
}

TEST(crypto_to_hash, follows_the_multiply_xor_steps_with_sign_extension)
{
    // With no input the start value 5381 comes out unchanged, and 5381 is 0x1505.
    EXPECT_EQ("1505", crypto::to_hash(""));
    // Each byte multiplies by 33, then xors: 0x2b5a5 ^ 0x61 = 0x2b5c4, then 0x596e44 ^ 0x62 =
    // 0x596e26, then 0xb8732e6 ^ 0x63 = 0xb873285.
    EXPECT_EQ("b873285", crypto::to_hash("abc"));
    // One byte of 0x80 or above is sign-extended and flips the upper bits:
    // 5381 * 33 = 0x2b5a5, xor 0xffffffffffffff80.
    EXPECT_EQ("fffffffffffd4a25", crypto::to_hash("\x80"));
    // Long texts wrap around modulo 2^64 and keep no leading zeros.
    const std::string hash = crypto::to_hash(std::string(1000, 'z'));
    EXPECT_FALSE(hash.empty());
    EXPECT_NE('0', hash.front());
    EXPECT_LE(hash.size(), 16u);
}

}  // namespace
