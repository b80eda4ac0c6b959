// Records as the log shows them: a channel's password, a depot's key and
// the secrets of a signed address (user information, query values,
// fragment) are masked; everything else of the record stays.
#include "loggable.hpp"

#include <gtest/gtest.h>

#include <string>

#include "vyro/kit/printable_url.hpp"

namespace vyro::pipeline {
namespace {

namespace updates = vyro::protocol::updates;

const char signed_url[] = "http://user:secret1@127.0.0.1:8080/depots/9/app?sig=secret2&exp=secret3#secret4";
const char shown_url[] = "http://***@127.0.0.1:8080/depots/9/app?sig=***&exp=***#***";

updates::Depot signed_depot(const std::string& key)
{
    updates::Depot depot;
    depot.set_name("app");
    depot.set_url(signed_url);
    depot.set_key(key);
    depot.set_mac(std::string(64, 'a'));
    return depot;
}

TEST(loggable, records_show_no_key_password_or_secret_of_a_signed_address)
{
    updates::Channel channel;
    channel.set_name("public");
    channel.set_password("secret5");
    channel.set_pipeline_host("https://reader:secret6@updates.example:8443");
    updates::Depository build;
    build.set_build_id("9");
    *build.add_depots() = signed_depot("secret7");
    *build.add_depots() = signed_depot("undisclosed");

    const struct {
        const char* what;
        std::string text;
        std::vector<std::string> holds;
    } cases[] = {
        {"channel", loggable::text(channel), {"public", "https://***@updates.example:8443", loggable::mask}},
        {"build", loggable::text(build), {shown_url, "\"undisclosed\"", loggable::mask, std::string(64, 'a')}},
        {"depot", loggable::text(build.depots(0)), {shown_url, loggable::mask}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.what) + ": " + c.text);
        EXPECT_EQ(std::string::npos, c.text.find("secret"));
        for (const auto& held : c.holds)
            EXPECT_NE(std::string::npos, c.text.find(held)) << held;
    }
    // The records themselves are left as they were.
    EXPECT_EQ(signed_url, build.depots(0).url());
    EXPECT_EQ("secret5", channel.password());
    // An empty key and URL stay empty: nothing is made up.
    EXPECT_EQ(std::string::npos, loggable::text(updates::Depot()).find(loggable::mask));
    EXPECT_EQ(shown_url, vyro::kit::printable_url(signed_url));
}

}  // namespace
}  // namespace vyro::pipeline
