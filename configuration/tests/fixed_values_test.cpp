// The configuration's fixed values: update-channel defaults, signature keys
// and crash-report addresses. The product's names, ports and folders are
// tested with paths.

#include "vyro/configuration/servers.hpp"
#include "vyro/configuration/application.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>

namespace {

namespace servers = vyro::configuration::servers;
namespace application = vyro::configuration::application;

TEST(fixed_names, every_configuration_name_is_the_products)
{
    // Each accessor returns std::string, so the comparison with the expected literal below goes by
    // content and not by address.
    const struct {
        const char* accessor;
        std::function<std::string()> get;
        const char* expected;
    } cases[] = {
        {"pipeline_default_channel", servers::pipeline_default_channel, "public"},
        {"pipeline_application", servers::pipeline_application, "quarvo6"},
        {"release_notes_depot_name", application::release_notes_depot_name, "release_notes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.accessor);
        EXPECT_EQ(c.get(), c.expected);
    }
}

// Accepts a bare host only: at least one character, and nothing but lower-case letters, digits,
// dots and hyphens. A colon or slash is refused, so "a.example:443" and "a.example/x" both fail,
// and so does an upper-case letter.
bool is_host(const std::string& text)
{
    return !text.empty() && text.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789.-") == std::string::npos;
}

TEST(channel_defaults, host_is_an_https_origin_without_path)
{
    // The storage host and the content-delivery host in front of it.
    for (const std::string& host : {servers::pipeline_default_host(), servers::pipeline_accelerated_host()}) {
        SCOPED_TRACE(host);
        ASSERT_EQ(host.rfind("https://", 0), 0u);
        EXPECT_TRUE(is_host(host.substr(8)));
    }
    EXPECT_NE(servers::pipeline_default_host(), servers::pipeline_accelerated_host());
    // No settings store is created in this test, so the accessor takes its path without a store
    // and returns the built-in default.
    EXPECT_EQ(servers::pipeline_default_password(), "");
}

TEST(signature_keys, both_keys_are_the_same_rsa_4096_public_key_in_pem_form)
{
    for (const auto& [name, key] :
         {std::pair{"current", servers::current_public_key()}, std::pair{"next", servers::next_public_key()}}) {
        SCOPED_TRACE(name);
        // Stops the test on a wrong length, since back() below needs a text that is not empty.
        ASSERT_EQ(key.size(), 800u);
        EXPECT_EQ(key.back(), '\n');
        // One line end each for the BEGIN line, the 12 lines of base64 and the END line: 1 + 12 +
        // 1 = 14.
        EXPECT_EQ(std::count(key.begin(), key.end(), '\n'), 14);
        EXPECT_EQ(key.rfind("-----BEGIN PUBLIC KEY-----\n", 0), 0u);

        // The BIO reads the bytes of key in place without copying them, so key has to outlive it.
        // The length is passed explicitly, so no terminating zero is needed.
        std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(key.data(), static_cast<int>(key.size())),
                                                      &BIO_free);
        std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
            PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
        // The reader returns null when the text does not parse as a public key, and the two
        // getters below need a real one.
        ASSERT_NE(pkey, nullptr);
        EXPECT_EQ(EVP_PKEY_get_base_id(pkey.get()), EVP_PKEY_RSA);
        EXPECT_EQ(EVP_PKEY_get_bits(pkey.get()), 4096);
    }
    EXPECT_EQ(servers::current_public_key(), servers::next_public_key());
}

TEST(crash_report_addresses, dsns_have_the_collectors_form_and_differ)
{
    // "https://", 32 lower-case hex digits, "@", the host, "/", seven digits.
    auto has_dsn_form = [](const std::string& dsn) {
        // The order of the conditions matters. The prefix test comes first, so substr(8, 32) is
        // never asked to start past the end, which would throw. The "@" must then sit at 8 + 32 =
        // 40, and slash > at keeps the host length, slash - at - 1, from wrapping below zero.
        const auto at = dsn.find('@');
        const auto slash = dsn.rfind('/');
        return dsn.rfind("https://", 0) == 0 && at == 8 + 32 &&
               dsn.substr(8, 32).find_first_not_of("0123456789abcdef") == std::string::npos &&
               slash != std::string::npos && slash > at && is_host(dsn.substr(at + 1, slash - at - 1)) &&
               dsn.size() - slash - 1 == 7 &&
               dsn.substr(slash + 1).find_first_not_of("0123456789") == std::string::npos;
    };
    const std::string agent = application::get_agent_sentry_dsn();
    const std::string updater = application::get_updater_sentry_dsn();
    EXPECT_TRUE(has_dsn_form(agent)) << agent;
    EXPECT_TRUE(has_dsn_form(updater)) << updater;
    // The 32 hex digits and the seven closing digits are compared separately, so sharing either
    // one between the two addresses fails.
    EXPECT_NE(agent.substr(8, 32), updater.substr(8, 32));
    EXPECT_NE(agent.substr(agent.size() - 7), updater.substr(updater.size() - 7));
}

}  // namespace
