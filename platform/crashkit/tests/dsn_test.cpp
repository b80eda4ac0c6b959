#include "vyro/crashkit/dsn.hpp"

#include <gtest/gtest.h>

namespace {

using vyro::crashkit::dsn;

TEST(dsn, accepted_forms_give_their_parts_and_envelope_url)
{
    struct row {
        const char* text;
        const char* host;
        unsigned port;
        const char* path;
        const char* project;
        const char* url;
    };
    const row rows[] = {
        {"https://key@o1.example.com/7", "o1.example.com", 443, "", "7", "https://o1.example.com:443/api/7/envelope/"},
        {"http://key:secret@127.0.0.1:8080/42", "127.0.0.1", 8080, "", "42", "http://127.0.0.1:8080/api/42/envelope/"},
        {"http://key@host/sub/path/9", "host", 80, "/sub/path", "9", "http://host:80/sub/path/api/9/envelope/"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.text);
        std::string error;
        const auto parsed = dsn::parse(r.text, error);
        ASSERT_TRUE(parsed) << error;
        EXPECT_EQ(parsed->public_key(), "key");
        EXPECT_EQ(parsed->host(), r.host);
        EXPECT_EQ(parsed->port(), r.port);
        EXPECT_EQ(parsed->path(), r.path);
        EXPECT_EQ(parsed->project_id(), r.project);
        EXPECT_EQ(parsed->envelope_url(), r.url);
    }
}

TEST(dsn, refused_forms_say_why_without_the_secret)
{
    const char* rows[] = {
        "",
        "key@host/1",
        "ftp://key:hunter2@host/1",
        "http://host/1",
        "http://:hunter2@host/1",
        "http://key:hunter2@/1",
        "http://key:hunter2@host",
        "http://key:hunter2@host/abc",
        "http://key:hunter2@host:0/1",
        "http://key:hunter2@host:65536/1",
        "http://key:hunter2@host:80x/1",
        "http://key:hunter2@host/1?x=1",
        "http://key:hunter2@ho st/1",
        "http://key:hunter2@host/a/../1",
        "http://key:hunter2\r\nX-Injected: 1@host/1",
        "http://key:hunter2,sentry_key=other@host/1",
    };
    for (const char* text : rows) {
        SCOPED_TRACE(text);
        std::string error;
        EXPECT_FALSE(dsn::parse(text, error));
        EXPECT_FALSE(error.empty());
        EXPECT_EQ(error.find("hunter2"), std::string::npos);
    }
}

TEST(dsn, secret_reaches_only_the_authentication_header)
{
    std::string error;
    const auto parsed = dsn::parse("https://pub:hunter2@host:9000/5", error);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->redacted(), "https://pub@host:9000/5");
    EXPECT_EQ(parsed->envelope_url().find("hunter2"), std::string::npos);
    EXPECT_NE(parsed->auth_header("c/1").find("sentry_key=pub"), std::string::npos);
    EXPECT_NE(parsed->auth_header("c/1").find("sentry_secret=hunter2"), std::string::npos);
}

}  // namespace
