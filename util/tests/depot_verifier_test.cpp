/*
 * Checks the RSA depot verifier with signatures that the openssl tool makes from test keys. A
 * signature covers the raw 32-byte SHA-256 digest of a file, not the file, so the data is hashed
 * twice in all. A key must be set before verify_depot can accept anything; a refused key leaves
 * the earlier one working, and a good one replaces it. The log checks separate a failed
 * verification from one that was never attempted.
 */
#include "vyro/util/depot_verifier.hpp"

#include "vyro/testing/files.hpp"
#include "vyro/testing/log_capture.hpp"
#include "vyro/testing/process.hpp"
#include "vyro/testing/scratch.hpp"
#include "vyro/util/crypto.hpp"
#include "vyro/util/string_helper.hpp"

#include <gtest/gtest.h>

using vyro::util::depot_verifier_rsa;
namespace fs = boost::filesystem;
using vyro::testing::scratch_folder;
using vyro::testing::shell_quote;

namespace {

const fs::path data_dir = VYRO_TEST_DATA_DIR;

std::string fixture(const std::string& name) { return vyro::testing::read_file(data_dir / name); }

// Signs the way the update service does: RSASSA-PKCS1-v1_5 with SHA-256 over
// the file's raw 32-byte SHA-256 digest.
std::string sign_digest_of(const fs::path& file, const std::string& key, const fs::path& work)
{
    const fs::path digest = work / "digest.bin";
    const fs::path signature = work / "signature.bin";
    int status = -1;
    // The first command writes the digest as raw bytes, because signing its hexadecimal text would
    // give a different signature. The second hashes those 32 bytes again and signs the result; it
    // runs only if the first succeeded.
    vyro::testing::shell_output("openssl dgst -sha256 -binary -out " + shell_quote(digest.string()) + " " +
                                    shell_quote(file.string()) + " && openssl dgst -sha256 -sign " +
                                    shell_quote((data_dir / key).string()) + " -out " +
                                    shell_quote(signature.string()) + " " + shell_quote(digest.string()),
                                &status);
    // Stops here because an empty or stale signature would let the tests that expect a refusal
    // pass for the wrong reason.
    if (status != 0)
        throw std::runtime_error("openssl failed");
    return vyro::testing::read_file(signature);
}

// Gives each test its own 300000-byte depot and a matching signature from the main test key. Tests
// that need another key sign the same depot again.
class depot_verifier_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_depot = m_dir / "depot.bin";
        vyro::testing::write_file(m_depot, vyro::testing::random_bytes(300000, 11));
        m_signature = sign_digest_of(m_depot, "depot_signing_key.pem", m_dir.path());
        // An RSA signature is as long as the key's modulus, so 512 bytes means a 4096-bit key. The
        // shortened signature in a later test relies on this length.
        ASSERT_EQ(512u, m_signature.size());
    }

    scratch_folder m_dir;
    fs::path m_depot;
    std::string m_signature;
};

TEST_F(depot_verifier_test, accepts_a_signature_over_the_raw_digest_and_logs_it)
{
    depot_verifier_rsa verifier;
    ASSERT_TRUE(verifier.set_public_key(fixture("depot_signing_pub.pem")));
    vyro::testing::log_capture log(vyro::kit::log_development, "util");
    EXPECT_TRUE(verifier.verify_depot(m_depot, m_signature));
    EXPECT_TRUE(log.has(3, "capsule: " + m_depot.string() + "\n"));
    EXPECT_TRUE(log.has(3, "digest of depot:\n"));
    // The log shows the digest as hexadecimal text, although the signature is checked over its raw
    // bytes.
    EXPECT_TRUE(log.has(3, vyro::util::crypto::sha256(m_depot) + "\n"));
    EXPECT_TRUE(log.has(3, "Signature successfully verified.\n"));
    // A verifier checks any number of files.
    EXPECT_TRUE(verifier.verify_depot(m_depot, m_signature));
}

TEST_F(depot_verifier_test, refuses_every_signature_that_does_not_fit)
{
    depot_verifier_rsa verifier;
    ASSERT_TRUE(verifier.set_public_key(fixture("depot_signing_pub.pem")));

    // Flips one bit in the middle and keeps the length, so a verifier that looked only at the size
    // or the start of the file would be caught.
    vyro::testing::write_file(m_dir / "changed.bin", [&] {
        std::string bytes = vyro::testing::read_file(m_depot);
        bytes[150000] ^= 0x01;
        return bytes;
    }());
    int status = -1;
    // Signs the depot itself, which leaves out one of the two hashing steps. The signature is
    // genuine and from the right key, yet it must not be accepted.
    vyro::testing::shell_output("openssl dgst -sha256 -sign " +
                                    shell_quote((data_dir / "depot_signing_key.pem").string()) + " -out " +
                                    shell_quote((m_dir / "direct.sig").string()) + " " + shell_quote(m_depot.string()),
                                &status);
    ASSERT_EQ(0, status);

    struct row {
        const char* name;
        fs::path file;
        std::string signature;
    };
    // Each row spoils one thing and keeps the rest valid, so a wrong acceptance points at its
    // cause: content, signing scheme, encoding, length, key or file. The shortened signature has
    // 511 of its 512 bytes.
    const row rows[] = {
        {"one byte of the file changed", m_dir / "changed.bin", m_signature},
        {"signed over the file, not its digest", m_depot, vyro::testing::read_file(m_dir / "direct.sig")},
        {"hexadecimal text of the signature", m_depot, vyro::util::string_helper::to_hex_string(m_signature, false)},
        {"signature cut short", m_depot, m_signature.substr(0, 511)},
        {"signature with a byte flipped", m_depot,
         [&] {
             // Changes the value but not the length, so a length check alone cannot refuse it.
             std::string s = m_signature;
             s[100] ^= 0x40;
             return s;
         }()},
        {"signature of another key", m_depot, sign_digest_of(m_depot, "other_key.pem", m_dir.path())},
        {"missing file", m_dir / "missing.bin", m_signature},
        {"folder", m_dir.path(), m_signature},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // A new capture for each row keeps one row's failure message from satisfying the next
        // row's check.
        vyro::testing::log_capture log(vyro::kit::log_development, "util");
        EXPECT_FALSE(verifier.verify_depot(r.file, r.signature));
        EXPECT_TRUE(log.has(1, "Failed to verify message!\n"));
        EXPECT_FALSE(log.contains("Signature successfully verified."));
    }
}

TEST_F(depot_verifier_test, without_a_key_or_signature_nothing_is_accepted_or_logged)
{
    depot_verifier_rsa verifier;
    vyro::testing::log_capture log(vyro::kit::log_development, "util");
    // The signature is valid here, so only the absent key can cause the refusal.
    EXPECT_FALSE(verifier.verify_depot(m_depot, m_signature));
    ASSERT_TRUE(verifier.set_public_key(fixture("depot_signing_pub.pem")));
    // From here the capture holds only what the call with the empty signature logs.
    log.clear();
    EXPECT_FALSE(verifier.verify_depot(m_depot, ""));
    EXPECT_EQ(0u, log.size());
}

TEST_F(depot_verifier_test, only_an_rsa_subject_public_key_info_is_taken)
{
    depot_verifier_rsa verifier;
    // A good key goes in first, so that every row below can show that a refused key did not
    // disturb it.
    ASSERT_TRUE(verifier.set_public_key(fixture("depot_signing_pub.pem")));
    struct row {
        const char* name;
        std::string text;
    };
    const row rows[] = {
        {"PKCS#1 RSA PUBLIC KEY", fixture("depot_signing_pub_pkcs1.pem")},
        {"private key", fixture("depot_signing_key.pem")},
        {"certificate", fixture("other_cert.pem")},
        {"EC public key", fixture("ec_pub.pem")},
        {"arbitrary text", "not a key at all"},
        {"empty text", ""},
        {"key cut short",
         [] {
             std::string pem = fixture("depot_signing_pub.pem");
             // Removes the first base64 line, 64 characters and its line break. The header and
             // footer stay intact, so the text still looks like a public key and the fault shows
             // only when its content is parsed.
             return pem.erase(pem.find('\n') + 1, 65);
         }()},
        {"key with trailing bytes", fixture("depot_signing_pub_trailing.pem")},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        vyro::testing::log_capture log(vyro::kit::log_development, "util");
        EXPECT_FALSE(verifier.set_public_key(r.text));
        EXPECT_TRUE(log.has(1, "Failed to set the public key.\n"));
        // The key set before keeps working.
        EXPECT_TRUE(verifier.verify_depot(m_depot, m_signature));
    }
}

TEST_F(depot_verifier_test, a_new_key_replaces_the_old_one)
{
    depot_verifier_rsa verifier;
    ASSERT_TRUE(verifier.set_public_key(fixture("depot_signing_pub.pem")));
    ASSERT_TRUE(verifier.set_public_key(fixture("other_pub.pem")));
    // The old signature must now fail. If keys were added up instead of replaced, it would still
    // be accepted.
    EXPECT_FALSE(verifier.verify_depot(m_depot, m_signature));
    EXPECT_TRUE(verifier.verify_depot(m_depot, sign_digest_of(m_depot, "other_key.pem", m_dir.path())));
}

TEST(depot_verifier_digest, is_the_raw_sha256_of_the_whole_file)
{
    scratch_folder dir;
    // An empty file must still give 32 bytes, not the empty string of a failure. The other sizes
    // are exactly 128 KiB, one byte more, and a length that ends partway through a fourth 128 KiB
    // stretch.
    for (std::size_t size : {std::size_t(0), std::size_t(131072), std::size_t(131073), std::size_t(400000)}) {
        SCOPED_TRACE(size);
        const fs::path file = dir / ("f" + std::to_string(size));
        vyro::testing::write_file(file, vyro::testing::random_bytes(size, 7));
        const std::string digest = depot_verifier_rsa::calc_digest(file);
        EXPECT_EQ(32u, digest.size());
        EXPECT_EQ(vyro::util::crypto::sha256(file), vyro::util::string_helper::to_hex_string(digest, false));
    }
    vyro::testing::log_capture log(vyro::kit::log_development, "util");
    EXPECT_EQ("", depot_verifier_rsa::calc_digest(dir / "missing"));
    EXPECT_TRUE(log.has(1, "Error reading file " + (dir / "missing").string() + ": Failed to open file!"));

    // This file opens but fails on read, so it reaches a different message than the missing file,
    // and no digest of a partial read may come back.
    const auto failing = vyro::testing::failing_regular_file();
    if (failing.empty())
        GTEST_SKIP() << "no regular file with a failing read on this kernel";
    log.clear();
    EXPECT_EQ("", depot_verifier_rsa::calc_digest(failing));
    EXPECT_TRUE(log.has(1, "Error reading file " + failing.string() + ": Failed to read from file!"));
}

}  // namespace
