// Depot mounting through the content server: the names the adapter refuses,
// and a real pipeline's promoted build served over loopback to curl.

#include "vyro/api/http_pipeline_content.hpp"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <map>
#include <stdexcept>
#include <string>

#include "http_test_support.hpp"
#include "vyro/testing/files.hpp"
#include "pipeline_test_support.hpp"
#include "vyro/api/http_server.hpp"
#include "vyro/tools/publisher/publisher.hpp"

namespace vyro::api {
namespace {

namespace fs = boost::filesystem;
namespace publisher = vyro::tools::publisher;
using S = vyro::protocol::updates::Status;

// Two fixtures check how pipeline_content registers depot files with an http_server and turns
// registered paths into URLs. This one lays out a depot by hand and calls the adapter directly,
// with a file named secret outside the depot as the target no request may reach. The second gets
// its depot by publishing, downloading and promoting a build, and lets a started pipeline do the
// mounting. Replies are read back over loopback, so a file must pass two checks: one when it is
// mounted and one when it is asked for.
class pipeline_content_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        // unique_path puts random hex digits in place of the percent signs, so runs side by side
        // do not share a tree.
        m_root = fs::temp_directory_path() / fs::unique_path("api-http-mount-%%%%-%%%%");
        m_depot = m_root / "depots" / "5" / "app";
        vyro::testing::write_file(m_depot / "a.json", "[1]");
        vyro::testing::write_file(m_depot / "sub" / "b.html", "<b>");
        vyro::testing::write_file(m_root / "secret", "secret");
        m_server.start();
    }
    void TearDown() override
    {
        // The server stops before its files go. The error_code overload keeps a failed clean-up
        // from throwing out of the tear-down.
        m_server.stop();
        boost::system::error_code ignored;
        fs::remove_all(m_root, ignored);
    }

    // Joined as text, not with the path operator, so a name reaches the adapter exactly as
    // written: "/etc/passwd" becomes the depot folder followed by "//etc/passwd".
    std::string in_depot(const std::string& name) const { return m_depot.string() + "/" + name; }

    fs::path m_root;
    fs::path m_depot;
    // Declared before m_content, which is built from it: members are constructed in this order and
    // destroyed in reverse.
    http_server m_server{0, 0};
    pipeline_content m_content{m_server};
};

TEST_F(pipeline_content_test, mounts_files_inside_their_depot_and_serves_them)
{
    // The key is the depot's name and then the file's name within the depot; the second argument
    // is the same file on disk. The path handed back is the key behind a slash.
    const std::string path = m_content.add_local_content("app/sub/b.html", in_depot("sub/b.html"));
    EXPECT_EQ("/app/sub/b.html", path);
    const std::string url = m_content.get_proper_url(path);
    EXPECT_EQ("http://127.0.0.1:" + std::to_string(m_server.port()) + "/app/sub/b.html", url);
    const std::string reply = testing::exchange(m_server.port(), "GET /app/sub/b.html HTTP/1.0\r\n\r\n");
    EXPECT_EQ("HTTP/1.0 200 OK", testing::status_line(reply));
    EXPECT_EQ("<b>", testing::body_of(reply));

    // A link swapped in after mounting is not followed when asked for.
    fs::remove(m_depot / "sub" / "b.html");
    // The target exists and the name is still registered, so neither can explain a failure here:
    // the 500 comes from opening the file at request time. A name that was not registered would
    // give 404.
    fs::create_symlink(m_root / "secret", m_depot / "sub" / "b.html");
    const std::string swapped = testing::exchange(m_server.port(), "GET /app/sub/b.html HTTP/1.0\r\n\r\n");
    EXPECT_EQ("HTTP/1.0 500 Internal Server Error", testing::status_line(swapped));
    EXPECT_EQ(std::string::npos, swapped.find("secret"));
}

TEST_F(pipeline_content_test, refuses_names_that_leave_their_depot_folder)
{
    // Both links lead to a file that really exists, one as the last component and one through a
    // folder, so these two cases cannot be refused for a missing target.
    fs::create_symlink(m_root / "secret", m_depot / "link");
    fs::create_directory_symlink(m_root, m_depot / "up");
    const std::string outside = m_root.string() + "/secret";
    // Key and path have to agree. "app/a.json" is a good key but is refused with a path outside
    // the depot, and a good path is refused with the key "a.json", which names no depot.
    struct {
        const char* what;
        std::string key;
        std::string path;
    } cases[] = {
        {"parent component", "app/../secret", in_depot("../secret")},
        {"parent inside", "app/sub/../../../secret", in_depot("sub/../../../secret")},
        {"absolute name", "app//etc/passwd", in_depot("/etc/passwd")},
        {"path not the depot's", "app/a.json", outside},
        {"name without depot", "a.json", in_depot("a.json")},
        {"empty name", "app/", m_depot.string() + "/"},
        {"dot component", "app/./a.json", in_depot("./a.json")},
        {"link to a file", "app/link", in_depot("link")},
        {"link to a folder", "app/up/secret", in_depot("up/secret")},
        {"missing file", "app/none", in_depot("none")},
        {"folder", "app/sub", in_depot("sub")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_THROW(m_content.add_local_content(c.key, c.path), std::invalid_argument);
        // A refusal must leave nothing behind: the server has no URL for a key whose mounting
        // threw.
        EXPECT_EQ("", m_server.get_proper_url("/" + c.key));
    }
}

// A build published and downloaded for real, promoted, then mounted by a
// started pipeline.
class pipeline_mount_test : public vyro::pipeline::testing::pipeline_fixture {};

TEST_F(pipeline_mount_test, promoted_build_is_served_to_curl)
{
    const fs::path input = m_root / "input" / "5";
    const std::string large(300000, 'L');
    vyro::testing::write_file(input / "app" / "a.json", "{\"a\":1}");
    vyro::testing::write_file(input / "app" / "sub" / "large.bin", large);
    vyro::testing::write_file(input / "app" / "sub" / "planted", "the depot's own");
    vyro::testing::write_file(m_root / "secret", "secret");

    // Build id 5 comes back below as the folder of the promoted depot, depots/5/app.
    publisher::publish_options options;
    options.input = input;
    options.output = m_www;
    options.base_url = m_service->url();
    options.build_id = 5;
    options.version = "1.5";
    options.channels = {"public"};
    options.depots = {{"app", publisher::depot_settings{true, {}, false, false}}};
    options.archive = m_root / "archive";
    options.work_folder = m_root / "work";
    fs::create_directories(options.work_folder);
    publisher::publish(options);

    // Declared outside the block so that it outlives the pipeline that calls back into it.
    vyro::pipeline::testing::status_recorder recorder;
    {
        vyro::pipeline::pipeline downloading;
        downloading.set_status_callback(recorder.callback());
        ASSERT_TRUE(downloading.check_for_updates());
        ASSERT_TRUE(recorder.wait_for(S::UPDATE_READY));
        downloading.promote_build();
    }
    const fs::path depot = m_storage / "depots" / "5" / "app";
    // Checked first so that a failure further down points at mounting and not at the download or
    // the promotion.
    ASSERT_TRUE(fs::exists(depot / "sub" / "large.bin"));
    // Another user swaps a file of the depot for a link before mounting.
    fs::remove(depot / "sub" / "planted");
    fs::create_symlink(m_root / "secret", depot / "sub" / "planted");

    http_server server(0, 0);
    server.start();
    // Server, content and pipeline are declared in the order they depend on each other. The
    // pipeline is given a pointer to content, so content must be destroyed after it.
    pipeline_content content(server);
    vyro::pipeline::pipeline serving;
    serving.set_local_content(&content);
    // Until start() has mounted the build, a pipeline address maps to an empty string.
    EXPECT_EQ("", serving.pipeline_uri_to_local_url("pipeline://app/a.json"));
    serving.start();

    const std::map<std::string, std::string> files = {{"a.json", "{\"a\":1}"}, {"sub/large.bin", large}};
    for (const auto& [name, bytes] : files) {
        SCOPED_TRACE(name);
        const std::string url = serving.pipeline_uri_to_local_url("pipeline://app/" + name);
        ASSERT_EQ("http://127.0.0.1:" + std::to_string(server.port()) + "/app/" + name, url);
        const auto fetched = testing::curl(url, m_root);
        ASSERT_EQ(0, fetched.exit_code);
        EXPECT_EQ("HTTP/1.0 200 OK", testing::status_line(fetched.head));
        EXPECT_EQ(bytes, vyro::testing::read_file(fetched.body));
    }
    // One refused file does not stop the mount: the two files above were served from the same
    // depot.
    EXPECT_EQ("", serving.pipeline_uri_to_local_url("pipeline://app/sub/planted"));
    EXPECT_TRUE(log_contains("Failed to mount 'sub/planted' of depot 'app'"));
    // 404 and not the 500 of the link swapped in later in the first test: this link was there
    // before mounting, so its name was never registered.
    const std::string refused = testing::exchange(server.port(), "GET /app/sub/planted HTTP/1.0\r\n\r\n");
    EXPECT_EQ("HTTP/1.0 404 Not Found", testing::status_line(refused));

    serving.stop();
    server.stop();
}

}  // namespace
}  // namespace vyro::api
