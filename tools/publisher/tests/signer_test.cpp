#include "vyro/tools/publisher/signer.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include "vyro/testing/files.hpp"
#include "vyro/testing/process.hpp"
#include "vyro/testing/scratch.hpp"
#include "vyro/tools/publisher/names.hpp"
#include "vyro/util/depot_verifier.hpp"
#include "vyro/util/string_helper.hpp"

namespace {

namespace fs = boost::filesystem;
using vyro::testing::read_file;
using vyro::testing::run_program;
using vyro::testing::scratch_folder;
using vyro::testing::write_file;
using namespace vyro::tools::publisher;

class signer_test : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        keys = new scratch_folder;
        generate_key_pair(2048, *keys / "a.pem", *keys / "a.pub");
        generate_key_pair(2048, *keys / "b.pem", *keys / "b.pub");
    }
    static void TearDownTestSuite()
    {
        delete keys;
        keys = nullptr;
    }
    static scratch_folder* keys;
    scratch_folder dir;
};
scratch_folder* signer_test::keys = nullptr;

TEST_F(signer_test, generated_keys_are_pem_with_a_private_file_only_the_owner_reads)
{
    struct stat st {};
    ASSERT_EQ(0, ::stat((*keys / "a.pem").c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    ASSERT_EQ(0, ::stat((*keys / "a.pub").c_str(), &st));
    EXPECT_EQ(0644u, st.st_mode & 0777);
    EXPECT_EQ(0u, read_file(*keys / "a.pub").rfind("-----BEGIN PUBLIC KEY-----\n", 0));
    EXPECT_EQ(0u, read_file(*keys / "a.pem").rfind("-----BEGIN PRIVATE KEY-----\n", 0));
    EXPECT_EQ(read_file(*keys / "a.pub"), depot_signer(*keys / "a.pem").public_key_pem());

    // An existing key is never overwritten.
    const std::string before = read_file(*keys / "a.pem");
    EXPECT_THROW(generate_key_pair(2048, *keys / "a.pem", dir / "new.pub"), publish_error);
    EXPECT_EQ(before, read_file(*keys / "a.pem"));
    EXPECT_FALSE(fs::exists(dir / "new.pub"));
    EXPECT_THROW(generate_key_pair(1024, dir / "small.pem", dir / "small.pub"), publish_error);
}

TEST_F(signer_test, signatures_verify_with_our_verifier_and_with_openssl_under_their_key_only)
{
    write_file(dir / "capsule", std::string(100000, 'c') + "tail");
    const std::string signature = depot_signer(*keys / "a.pem").sign_file(dir / "capsule");
    ASSERT_EQ(256u, signature.size());

    vyro::util::depot_verifier_rsa right;
    ASSERT_TRUE(right.set_public_key(read_file(*keys / "a.pub")));
    EXPECT_TRUE(right.verify_depot(dir / "capsule", signature));
    vyro::util::depot_verifier_rsa wrong;
    ASSERT_TRUE(wrong.set_public_key(read_file(*keys / "b.pub")));
    EXPECT_FALSE(wrong.verify_depot(dir / "capsule", signature));
    write_file(dir / "changed", std::string(100000, 'c') + "tall");
    EXPECT_FALSE(right.verify_depot(dir / "changed", signature));

    // Independent reference: PKCS#1 v1.5 with SHA-256 over the file's raw
    // SHA-256 digest.
    write_file(dir / "digest", vyro::util::depot_verifier_rsa::calc_digest(dir / "capsule"));
    write_file(dir / "sig", signature);
    EXPECT_EQ(0, run_program({"openssl", "dgst", "-sha256", "-verify", (*keys / "a.pub").string(), "-signature",
                              (dir / "sig").string(), (dir / "digest").string()}));
    EXPECT_NE(0, run_program({"openssl", "dgst", "-sha256", "-verify", (*keys / "b.pub").string(), "-signature",
                              (dir / "sig").string(), (dir / "digest").string()}));
}

TEST_F(signer_test, the_signature_document_lists_each_signature_in_hex)
{
    const auto document = nlohmann::json::parse(signature_document({"\x01\xab", std::string("\0\xff", 2)}));
    EXPECT_EQ(1, document.at("version").get<int>());
    ASSERT_EQ(2u, document.at("signatures").size());
    EXPECT_EQ("01ab", document["signatures"][0].at("signature").get<std::string>());
    EXPECT_EQ("00ff", document["signatures"][1].at("signature").get<std::string>());
}

TEST_F(signer_test, refuses_keys_that_are_not_rsa_private_keys)
{
    ASSERT_EQ(0, run_program({"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out",
                              (dir / "ec.pem").string()}));
    EXPECT_THROW(depot_signer(dir / "ec.pem"), publish_error);
    EXPECT_THROW(depot_signer(*keys / "a.pub"), publish_error);
    EXPECT_THROW(depot_signer(dir / "missing.pem"), publish_error);
}

}  // namespace
