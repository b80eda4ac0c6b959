// The content registry: paths it hands out and the replies it gives, files
// included (missing, unreadable, reached through a link).

#include "vyro/api/http_request_handler.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <stdexcept>
#include <string>
#include <vector>

#include "http_test_support.hpp"
#include "vyro/kit/unique_fd.hpp"
#include "vyro/testing/files.hpp"
#include "vyro/util/crypto.hpp"

namespace vyro::api {
namespace {

namespace fs = boost::filesystem;
using vyro::testing::write_file;

// Calls http_request_handler directly, with no server or socket: each test registers content, asks
// for it with a request from get() and inspects the reply. Content is either bytes held in memory
// or the path of a file. Files are looked at when a request comes in, which is why the tests can
// change the disk between registering and asking. header_texts() and body() turn a reply into
// plain values to compare, body() reading through the descriptor the reply carries.
http_request get(const std::string& uri)
{
    http_request request;
    request.method = "GET";
    request.uri = uri;
    request.version_major = 1;
    return request;
}

// Keeps the reply's order, so comparing the result pins the order of the headers as well as their
// values.
std::vector<std::string> header_texts(const http_reply& reply)
{
    std::vector<std::string> out;
    for (const auto& header : reply.headers())
        out.push_back(header.name + ": " + header.value);
    return out;
}

// The body a reply sends: its in-memory part and then its file.
std::string body(const http_reply& reply)
{
    std::string out = reply.content();
    if (reply.has_file_body()) {
        // Sized by what the reply announces, so a file that yields fewer bytes than that fails the
        // check below.
        std::string file(reply.file_body_size(), '\0');
        std::error_code ec;
        EXPECT_EQ(file.size(), vyro::kit::read_full(reply.file_body(), &file[0], file.size(), ec));
        out += file;
    }
    return out;
}

// Each test gets a fresh instance, and with it an empty registry and a folder of its own.
class http_request_handler_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_root = fs::temp_directory_path() / fs::unique_path("api-http-handler-%%%%-%%%%");
        fs::create_directories(m_root);
    }
    void TearDown() override
    {
        boost::system::error_code ignored;
        fs::remove_all(m_root, ignored);
    }

    fs::path m_root;
    http_request_handler m_handler;
};

// The lookup does not normalise: "image/jpg" is known but "image/jpeg" is not, and a capital
// letter or a trailing space is enough to fall back to "bin".
TEST(extension_from_mime_type, maps_exactly_and_defaults_to_bin)
{
    const std::pair<const char*, const char*> cases[] = {
        {"image/jpg", "jpg"},  {"image/png", "png"},  {"image/gif", "gif"}, {"text/json", "json"},
        {"text/html", "html"}, {"video/mp4", "mp4"},  {"image/bmp", "bmp"}, {"image/jpeg", "bin"},
        {"IMAGE/PNG", "bin"},  {"text/html ", "bin"}, {"", "bin"},
    };
    for (const auto& [mime, extension] : cases)
        EXPECT_EQ(extension, extension_from_mime_type(mime)) << mime;
}

TEST_F(http_request_handler_test, content_paths_are_digests_and_the_first_entry_stays)
{
    // The digest covers the bytes alone; the type adds just the extension.
    const std::string digest = vyro::util::crypto::sha256(std::string("{\"a\":1}"));
    EXPECT_EQ("/" + digest + ".json", m_handler.add_content("{\"a\":1}", "text/json"));
    EXPECT_EQ("/" + digest + ".json", m_handler.add_content("{\"a\":1}", "text/json"));

    const std::string bin = m_handler.add_content("raw", "application/x-one");
    // Both types are unknown and map to ".bin", so the same bytes give the same path and the two
    // registrations collide. The Content-Type below shows that the first one's type was kept.
    EXPECT_EQ(bin, m_handler.add_content("raw", "application/x-two"));
    EXPECT_EQ("/" + vyro::util::crypto::sha256(std::string("raw")) + ".bin", bin);
    const auto reply = m_handler.handle_request(get(bin));
    EXPECT_EQ((std::vector<std::string>{"Content-Length: 3", "Content-Type: application/x-one",
                                        "Access-Control-Allow-Origin: *"}),
              header_texts(reply));
}

TEST_F(http_request_handler_test, answers_by_the_key_before_the_query)
{
    // Under a chosen key the later entry replaces the earlier one, unlike add_content. The last
    // argument is replaced with it: the reply carries "Cache-Control: no-cache", which goes with
    // the true of the second call.
    m_handler.add_content_at("logo.png", "old", "image/png", false);
    EXPECT_EQ("/logo.png", m_handler.add_content_at("logo.png", "new", "image/png", true));
    write_file(m_root / "one.html", "file one");
    write_file(m_root / "two.json", "file two");
    m_handler.add_local_content("file.json", (m_root / "one.html").string());
    EXPECT_EQ("/file.json", m_handler.add_local_content("file.json", (m_root / "two.json").string()));
    m_handler.add_local_content("logo.png", (m_root / "one.html").string());  // memory wins

    // The key is what stands between the leading slash and the question mark, taken literally.
    // "/logo.png?v=2" finds logo.png, while "/file%2Ejson" is not decoded to file.json and
    // "logo.png" lacks its slash, so both give 404.
    struct {
        const char* uri;
        int status;
        std::string body;
        std::vector<std::string> headers;
    } cases[] = {
        {"/logo.png",
         200,
         "new",
         {"Content-Length: 3", "Content-Type: image/png", "Access-Control-Allow-Origin: *", "Cache-Control: no-cache"}},
        {"/logo.png?v=2",
         200,
         "new",
         {"Content-Length: 3", "Content-Type: image/png", "Access-Control-Allow-Origin: *", "Cache-Control: no-cache"}},
        {"/file.json",
         200,
         "file two",
         {"Content-Length: 8", "Content-Type: text/json", "Access-Control-Allow-Origin: *"}},
        {"/file%2Ejson", 404, "", {}},
        {"logo.png", 404, "", {}},
        {"/", 404, "", {}},
        {"", 404, "", {}},
        {"/unknown?x", 404, "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uri);
        const auto reply = m_handler.handle_request(get(c.uri));
        EXPECT_EQ(c.status, reply.status());
        if (c.status == 200) {
            EXPECT_EQ(c.body, body(reply));
            EXPECT_EQ(c.headers, header_texts(reply));
        } else {
            EXPECT_EQ(stock_replies::s_not_found, reply.content());
        }
    }
    EXPECT_TRUE(m_handler.content_exists("/logo.png"));
    EXPECT_TRUE(m_handler.content_exists("/file.json"));
    // Unlike handle_request, content_exists does not cut off the query: it wants the bare path.
    EXPECT_FALSE(m_handler.content_exists("/logo.png?v=2"));
    EXPECT_FALSE(m_handler.content_exists(""));
}

TEST_F(http_request_handler_test, files_that_vanish_are_404_and_unreadable_ones_500)
{
    write_file(m_root / "depot" / "sub" / "a.html", "<p>");
    fs::create_directories(m_root / "depot" / "folder");
    // Opening a FIFO for reading normally blocks until a writer comes, and there is none here, so
    // getting any reply shows that the handler does not wait on it.
    ASSERT_EQ(0, ::mkfifo((m_root / "depot" / "fifo").c_str(), 0600));
    write_file(m_root / "elsewhere", "secret");
    fs::create_symlink(m_root / "elsewhere", m_root / "depot" / "link");
    // Covers a link in the middle of a path; the link before it covers the last component.
    fs::create_directory_symlink(m_root / "depot" / "sub", m_root / "depot" / "linked_sub");

    const std::string folder = (m_root / "depot").string();
    // What is not there gives 404, including a path that runs through a regular file
    // ("sub/a.html/x"). What is there but is a folder, a FIFO or reached through a link gives 500.
    struct {
        const char* relative;
        int status;
    } cases[] = {
        {"sub/a.html", 200}, {"missing", 404}, {"sub/missing", 404}, {"sub/a.html/x", 404},
        {"folder", 500},     {"fifo", 500},    {"link", 500},        {"linked_sub/a.html", 500},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.relative);
        // Registering succeeds for every row, even for missing files: this call judges the name,
        // and the disk is judged when the request is handled.
        const std::string path = m_handler.add_local_content_below(std::string("d/") + c.relative, folder, c.relative);
        const auto reply = m_handler.handle_request(get(path));
        EXPECT_EQ(c.status, reply.status());
        if (c.status == 200) {
            EXPECT_EQ("<p>", body(reply));
            EXPECT_EQ("Content-Type: text/html", header_texts(reply).at(1));
        }
    }

    // A file registered by its whole path: gone is 404, a folder is 500.
    m_handler.add_local_content("whole", (m_root / "elsewhere").string());
    EXPECT_EQ(http_reply::ok, m_handler.handle_request(get("/whole")).status());
    fs::remove(m_root / "elsewhere");
    EXPECT_EQ(http_reply::not_found, m_handler.handle_request(get("/whole")).status());
    // Registering the key again swaps its target, so the 404 just seen turns into the folder's
    // 500.
    m_handler.add_local_content("whole", (m_root / "depot" / "folder").string());
    EXPECT_EQ(http_reply::internal_server_error, m_handler.handle_request(get("/whole")).status());
}

TEST_F(http_request_handler_test, names_that_leave_their_folder_are_refused)
{
    // Refused by their text: nothing was created under m_root, and the test above shows that a
    // missing file alone does not throw. An empty, "." or ".." component is enough, even in
    // "a/..", which would not leave the folder.
    const char* refused[] = {"", "/etc/passwd", "..", "../x", "a/../../x", "a/..", "./a", "a/./b", "a//b", "a/"};
    for (const char* name : refused) {
        SCOPED_TRACE(name);
        EXPECT_THROW(m_handler.add_local_content_below("d/x", m_root.string(), name), std::invalid_argument);
    }
    EXPECT_FALSE(m_handler.content_exists("/d/x"));
    // Dots inside a longer component are fine: neither "a..b" nor "..c" equals "..", so the name
    // is accepted although no such file exists.
    EXPECT_EQ("/d/x", m_handler.add_local_content_below("d/x", m_root.string(), "a..b/..c"));
}

}  // namespace
}  // namespace vyro::api
