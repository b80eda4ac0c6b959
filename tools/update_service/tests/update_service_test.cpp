/*
 * Tests run a live update_service over a loopback of real HTTP requests made with libcurl, then
 * compare what the client received with what the service recorded. The fixture builds a small
 * served tree and starts one service per test; fetch() sends a request and gathers status, headers
 * and body into an answer. Tests shape the service's replies through fault objects, through query
 * parameters or through signature grants. Where a reply stalls or is held, the request runs on a
 * second thread, and that thread is joined before its answer is read.
 */
#include "vyro/tools/update_service.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>
#include "vyro/testing/eventually.hpp"
#include "vyro/testing/files.hpp"
#include "vyro/testing/process.hpp"
#include "vyro/testing/scratch.hpp"

namespace {

namespace fs = boost::filesystem;
using vyro::tools::fault;
using vyro::tools::update_service;

// What one request brought back. The defaults double as the "nothing arrived" state: status stays
// 0 when the connection ends before a response head, and content_range stays empty when no such
// header came, which the range test relies on for its 200 rows.
struct answer {
    CURLcode code = CURLE_OK;
    long status = 0;
    std::string body;
    std::string content_range;
    std::string headers;  // every header line as received
};

// The write callback's target. The body string belongs to the thread that runs the transfer, so
// another thread that wants to follow the progress must read the atomic counter instead; it is
// null when nobody watches.
struct collector {
    std::string* body;
    std::atomic<std::size_t>* received;
};

// libcurl calls this once per piece of body, with bytes that are not zero-terminated, so the
// length has to come from size * count. The counter is raised after the append, so a count of 100
// means that 100 bytes are already in the body.
size_t collect(char* data, size_t size, size_t count, void* user)
{
    auto* c = static_cast<collector*>(user);
    c->body->append(data, size * count);
    if (c->received)
        *c->received += size * count;
    // Any other return value makes libcurl abort the transfer with a write error, which would look
    // like a failure of the service.
    return size * count;
}

// libcurl passes one complete header line per call, the status line and the closing blank line
// included. The name is compared in lower case because header names are case-insensitive;
// "Content-Range: bytes 0-9/100000" with its line end is stored as "bytes 0-9/100000".
size_t header_line(char* data, size_t size, size_t count, void* user)
{
    const std::string line(data, size * count);
    static_cast<answer*>(user)->headers += line;
    const std::string name = "content-range:";
    if (line.size() > name.size()) {
        std::string lower = line.substr(0, name.size());
        // The cast to unsigned char is needed because std::tolower is undefined for negative
        // values, which a plain char can hold.
        for (auto& c : lower)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (lower == name) {
            auto value = line.substr(name.size());
            while (!value.empty() && (value.front() == ' '))
                value.erase(0, 1);
            while (!value.empty() && (value.back() == '\r' || value.back() == '\n'))
                value.pop_back();
            static_cast<answer*>(user)->content_range = value;
        }
    }
    return size * count;
}

// Performs one blocking GET with its own handle, so concurrent calls from different threads share
// nothing but what the caller passes as `received`. Redirects are not followed, as libcurl does
// not follow them unless told to: a 302 is returned as the answer itself.
answer fetch(const std::string& url, const std::string& range = "", bool path_as_is = false,
             std::atomic<std::size_t>* received = nullptr)
{
    answer a;
    // Both the sink and the answer are handed to libcurl by address and so must live until the
    // transfer has ended.
    collector sink{&a.body, received};
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, header_line);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &a);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "service-test/1");
    if (!range.empty())
        curl_easy_setopt(curl, CURLOPT_RANGE, range.c_str());
    // Without this option libcurl resolves "/../" itself before sending, and the service would
    // never see the path that the traversal test is about.
    if (path_as_is)
        curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
    a.code = curl_easy_perform(curl);
    // The status is read even after a failed transfer, so a test can see a 200 head together with
    // a body that was cut short. It must be read before the cleanup frees the handle.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &a.status);
    curl_easy_cleanup(curl);
    return a;
}

// Gives each test its own folder and its own running service, so faults, grants and records do not
// carry over from one test to the next.
class update_service_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directories(m_root / "sub");
        // Because 7 and 26 share no factor, the text runs through all 26 letters before it
        // repeats: "ahov...". A slice that starts a few bytes off therefore differs from the
        // expected one, which a file of one repeated letter would not show.
        for (int i = 0; i < 100000; ++i)
            m_content += static_cast<char>('a' + (i * 7) % 26);
        // The temporary stream closes at the end of the statement, so the whole file is on disk
        // before the service starts.
        std::ofstream((m_root / "sub" / "file.bin").string(), std::ios::binary) << m_content;
        // With the root "www" this creates "www-outside" next to it, holding the word that the
        // traversal test searches for in the replies.
        std::ofstream((m_root.parent_path() / (m_root.filename().string() + "-outside")).string()) << "secret";
        m_service = std::make_unique<update_service>(m_root);
        m_service->start();
    }
    // Ends the service while its folder still exists; the scratch folder goes later, with the
    // fixture object.
    void TearDown() override { m_service.reset(); }

    // The served folder sits in a scratch folder, beside a file that must
    // stay out of reach.
    const vyro::testing::scratch_folder m_scratch{"update-service"};
    // Initialised from m_scratch, so it has to be declared after it.
    const fs::path m_root = m_scratch.path() / "www";
    std::string m_content;
    std::unique_ptr<update_service> m_service;
};

TEST_F(update_service_test, serves_whole_file_and_records_the_request)
{
    const auto a = fetch(m_service->url("/sub/file.bin"));
    EXPECT_EQ(a.code, CURLE_OK);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, m_content);
    m_service->stop();  // the body count is final once the connection ended
    const auto log = m_service->requests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].method, "GET");
    EXPECT_EQ(log[0].path, "/sub/file.bin");
    EXPECT_EQ(log[0].user_agent, "service-test/1");
    EXPECT_EQ(log[0].status, 200);
    EXPECT_EQ(log[0].body_bytes, m_content.size());
    EXPECT_EQ(log[0].host, m_service->host());
}

TEST_F(update_service_test, answers_byte_ranges)
{
    // `first` and `length` name the slice of m_content that the body must equal. For the 416 row
    // both are 0, so the body must be empty; "-5" means the last five bytes, hence 100000 - 5 =
    // 99995 as the first.
    struct row {
        const char* range;
        long status;
        std::size_t first;
        std::size_t length;
        const char* content_range;
    } rows[] = {
        {"0-9", 206, 0, 10, "bytes 0-9/100000"},
        {"99990-", 206, 99990, 10, "bytes 99990-99999/100000"},
        {"99999-200000", 206, 99999, 1, "bytes 99999-99999/100000"},
        {"-5", 206, 99995, 5, "bytes 99995-99999/100000"},
        {"100000-", 416, 0, 0, "bytes */100000"},
        {"5-2", 200, 0, 100000, ""},      // malformed: ignored
        {"0-1,5-6", 200, 0, 100000, ""},  // several ranges: whole file
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.range);
        const auto a = fetch(m_service->url("/sub/file.bin"), r.range);
        EXPECT_EQ(a.status, r.status);
        EXPECT_EQ(a.body, m_content.substr(r.first, r.length));
        EXPECT_EQ(a.content_range, r.content_range);
    }
}

// Asks for the outside file in plain and in percent-encoded form, and for folders and a missing
// name. All get the same 404, so the reply does not tell a forbidden path from an absent one.
TEST_F(update_service_test, refuses_paths_outside_the_root)
{
    // For the root "www" this is "/../www-outside". The encoded variant starts in "/sub", so it
    // needs two steps up to reach the same file.
    const std::string outside = "/../" + m_root.filename().string() + "-outside";
    for (const std::string& path :
         {outside, std::string("/sub/%2e%2e/%2e%2e/") + m_root.filename().string() + "-outside", std::string("/sub"),
          std::string("/missing"), std::string("/")}) {
        SCOPED_TRACE(path);
        const auto a = fetch(m_service->url(path), "", true);
        EXPECT_EQ(a.status, 404);
        EXPECT_EQ(a.body.find("secret"), std::string::npos);
    }
}

TEST_F(update_service_test, injected_status_fails_the_first_requests_only)
{
    fault f;
    f.status = 503;
    // The fault is used up after two requests, so the third one must receive the untouched file.
    f.times = 2;
    m_service->add_fault("/sub/file.bin", f);
    for (int i = 0; i < 2; ++i) {
        const auto a = fetch(m_service->url("/sub/file.bin"));
        EXPECT_EQ(a.status, 503);
        EXPECT_NE(a.body.find("<html>"), std::string::npos);
    }
    const auto a = fetch(m_service->url("/sub/file.bin"));
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, m_content);
}

TEST_F(update_service_test, cut_ends_the_body_early)
{
    // The values cover no body at all, a single byte, a middle position and one byte short of the
    // full 100000.
    for (std::int64_t cut : {0, 1, 4096, 99999}) {
        SCOPED_TRACE(cut);
        fault f;
        f.cut_after = cut;
        // One use per fault, so a round's cut is spent before the next round adds its own under
        // the same "*" pattern.
        f.times = 1;
        m_service->add_fault("*", f);
        const auto a = fetch(m_service->url("/sub/file.bin"));
        // libcurl reports this code when the connection closes before the announced length has
        // arrived, so the head must still have promised more than was sent.
        EXPECT_EQ(a.code, CURLE_PARTIAL_FILE);
        EXPECT_EQ(a.body, m_content.substr(0, static_cast<std::size_t>(cut)));
    }
}

TEST_F(update_service_test, ignore_range_sends_the_whole_file)
{
    fault f;
    f.ignore_range = true;
    m_service->add_fault("/sub/file.bin", f);
    // Honoured, "10-" would give a 206 with 99990 bytes; the fault must turn it into a plain 200
    // with all 100000.
    const auto a = fetch(m_service->url("/sub/file.bin"), "10-");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, m_content);
}

// A fault in the query needs no add_fault() call and does not linger: the request after the 429 is
// shaped by its own query alone.
TEST_F(update_service_test, faults_from_the_query)
{
    auto a = fetch(m_service->url("/sub/file.bin?status=429"));
    EXPECT_EQ(a.status, 429);
    a = fetch(m_service->url("/sub/file.bin?cut_after=10"));
    EXPECT_EQ(a.code, CURLE_PARTIAL_FILE);
    EXPECT_EQ(a.body, m_content.substr(0, 10));
    // The same target is sent twice on purpose. The service has to remember between requests that
    // the first failure was given, so the second one succeeds.
    a = fetch(m_service->url("/sub/file.bin?status=500&fail_first=1"));
    EXPECT_EQ(a.status, 500);
    a = fetch(m_service->url("/sub/file.bin?status=500&fail_first=1"));
    EXPECT_EQ(a.status, 200);
    a = fetch(m_service->url("/sub/file.bin?location=/sub/file.bin&status=302"));
    EXPECT_EQ(a.status, 302);
}

// Below a protected folder only a live grant's "sig" and "exp" open a path
// its policy covers; the rest of the tree and the other query parameters
// are as without signatures.
TEST_F(update_service_test, signed_paths_need_a_live_grant_that_covers_them)
{
    // A second file whose name begins with the first one's, so that a grant for the exact path can
    // be told from one that matches by prefix.
    std::ofstream((m_root / "sub" / "file.bin.xz").string(), std::ios::binary) << "xz";
    std::ofstream((m_root / "open.txt").string()) << "open";
    m_service->require_signatures("/sub/");
    const std::string folder = m_service->grant_signature("/sub/", vyro::tools::signature_scope::folder);
    const std::string exact = m_service->grant_signature("/sub/file.bin", vyro::tools::signature_scope::exact_path);
    ASSERT_NE(folder, exact);
    // A grant is query text of the form "sig=...&exp=...". This keeps the signature and swaps the
    // expiry for 1, to show that the two parts are only accepted as issued together.
    const std::string other_expiry = folder.substr(0, folder.find("&exp=")) + "&exp=1";
    struct row {
        const char* what;
        std::string target;
        long status;
    };
    // The fault row expects 429, not 403: the grant is accepted and the extra parameter still acts
    // as a fault. The "/open.txt" row shows that requiring signatures for "/sub/" leaves the rest
    // open.
    const std::vector<row> rows = {
        {"folder grant, the file", "/sub/file.bin?" + folder, 200},
        {"folder grant, another form", "/sub/file.bin.xz?" + folder, 200},
        {"folder grant and a fault key", "/sub/file.bin?" + folder + "&status=429", 429},
        {"exact grant, its path", "/sub/file.bin?" + exact, 200},
        {"exact grant, another form", "/sub/file.bin.xz?" + exact, 403},
        {"no signature", "/sub/file.bin", 403},
        {"a signature without its expiry", "/sub/file.bin?" + folder.substr(0, folder.find('&')), 403},
        {"another expiry", "/sub/file.bin?" + other_expiry, 403},
        {"outside the protected folder", "/open.txt", 200},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.what) + ": " + r.target);
        EXPECT_EQ(r.status, fetch(m_service->url(r.target)).status);
    }
    // Withdraws grants already handed out; the same folder text that gave 200 above must now give
    // 403.
    m_service->revoke_signatures();
    EXPECT_EQ(403, fetch(m_service->url("/sub/file.bin?" + folder)).status);
    const std::string renewed = m_service->grant_signature("/sub/", vyro::tools::signature_scope::folder);
    // The new grant must carry a different expiry even though it is issued right after the old
    // one, otherwise its text could match the revoked one.
    EXPECT_NE(renewed.substr(renewed.find("&exp=")), folder.substr(folder.find("&exp=")));
    EXPECT_EQ(200, fetch(m_service->url("/sub/file.bin?" + renewed)).status);
}

// A service that names its files in the query: "/get" serves the file its
// parameter names, with the signature check and faults by that file; the
// path forms a client may try first are not there.
TEST_F(update_service_test, a_query_keyed_path_serves_the_file_its_parameter_names)
{
    std::ofstream((m_root / "sub" / "file.bin.xz").string(), std::ios::binary) << "xz";
    m_service->serve_by_query("/get", "f");
    m_service->require_signatures("/sub/");
    const std::string folder = m_service->grant_signature("/sub/", vyro::tools::signature_scope::folder);
    // The fault is registered under the file's path, not under "/get", and lasts for one request.
    // The first row uses it up and gets 10 bytes, so the second row can expect the whole file; the
    // order of these rows matters.
    fault cut;
    cut.cut_after = 10;
    cut.times = 1;
    m_service->add_fault("/sub/file.bin", cut);
    struct row {
        const char* what;
        std::string target;
        long status;
        std::string file;  // recorded as asked for
        std::string body;  // of a 200 answer
    };
    // The recorded file is the one named by the parameter, with a leading "/" added when it is
    // missing, or the request path when no file was named. The name outside the folder gives 404
    // without a signature, because it does not lie below "/sub/".
    const std::vector<row> rows = {
        {"a fault by the named file", "/get?" + folder + "&f=sub/file.bin", 200, "/sub/file.bin",
         m_content.substr(0, 10)},
        {"the named file", "/get?b=9&" + folder + "&f=sub/file.bin", 200, "/sub/file.bin", m_content},
        {"its xz form named", "/get?" + folder + "&f=sub/file.bin.xz", 200, "/sub/file.bin.xz", "xz"},
        {"a leading '/' in the name", "/get?" + folder + "&f=%2Fsub%2Ffile.bin.xz", 200, "/sub/file.bin.xz", "xz"},
        {"the suffix on the path", "/get.xz?" + folder + "&f=sub/file.bin", 404, "/get.xz", ""},
        {"no parameter", "/get?" + folder, 404, "/get", ""},
        {"a named file without signature", "/get?f=sub/file.bin", 403, "/sub/file.bin", ""},
        {"a name outside the folder", "/get?f=../www-outside", 404, "/../www-outside", ""},
        {"another path is a path", "/sub/file.bin.xz?" + folder, 200, "/sub/file.bin.xz", "xz"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.what) + ": " + r.target);
        // Leaves exactly this row's request in the log, so index 0 is the right record.
        m_service->clear_requests();
        const auto a = fetch(m_service->url(r.target));
        EXPECT_EQ(r.status, a.status);
        if (r.status == 200)
            EXPECT_EQ(r.body, a.body);
        const auto log = m_service->requests();
        ASSERT_EQ(1u, log.size());
        EXPECT_EQ(r.file, log[0].file);
    }
}

// Decoded control characters in a location could end the header line and begin another. The test
// expects the location to be dropped whole, not shortened at the break, which is why "/elsewhere"
// must be absent as well.
TEST_F(update_service_test, line_breaks_in_a_decoded_location_never_reach_the_headers)
{
    for (const char* encoded : {"%0D%0A", "%0A", "%0D", "%00"}) {
        SCOPED_TRACE(encoded);
        const auto a = fetch(m_service->url(std::string("/sub/file.bin?status=302&location=/elsewhere") + encoded +
                                            "X-Injected:%20yes"));
        EXPECT_EQ(a.code, CURLE_OK);
        EXPECT_EQ(a.headers.find("X-Injected"), std::string::npos) << a.headers;
        EXPECT_EQ(a.headers.find("/elsewhere"), std::string::npos) << a.headers;
    }
    // The counterpart: harmless escapes are decoded and sent, so "%3Fa%3D1" arrives as "?a=1".
    // Without this check, a service that never sent a location would pass the loop above.
    const auto plain = fetch(m_service->url("/sub/file.bin?status=302&location=/elsewhere%3Fa%3D1"));
    EXPECT_NE(plain.headers.find("/elsewhere?a=1"), std::string::npos) << plain.headers;

    fault f;
    // The same rule holds for a fault given as text: the parser refuses the line break itself, and
    // the same object can be used for a valid text afterwards.
    EXPECT_FALSE(vyro::tools::parse_fault(std::string("location=/a\r\nX: y"), f));
    EXPECT_TRUE(vyro::tools::parse_fault("location=/a", f));
    EXPECT_EQ(f.location, "/a");
}

TEST_F(update_service_test, throttle_limits_the_rate)
{
    fault f;
    f.throttle = 200000;  // 100000 bytes take about half a second
    m_service->add_fault("*", f);
    const auto start = std::chrono::steady_clock::now();
    const auto a = fetch(m_service->url("/sub/file.bin"));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(a.body, m_content);
    // 100000 bytes at 200000 per second take 0.5 s; 400 ms leaves room for a first burst. There is
    // no upper bound, so a slow machine cannot fail the test.
    EXPECT_GE(took, std::chrono::milliseconds(400));
}

TEST_F(update_service_test, stop_ends_stalled_connections)
{
    fault f;
    // The stall is far longer than the 5 seconds allowed below, so a stop() that merely waited for
    // it to run out would fail the test.
    f.stall_ms = 60000;
    f.stall_after = 100;
    m_service->add_fault("*", f);
    answer a;
    std::atomic<std::size_t> received{0};
    std::thread client([&] { a = fetch(m_service->url("/sub/file.bin"), "", false, &received); });
    // Wait until the client sits in the stall.
    EXPECT_TRUE(vyro::testing::eventually([&] { return received >= 100; }, std::chrono::seconds(30)));
    const auto start = std::chrono::steady_clock::now();
    m_service->stop();
    // The join must come before `a` is read, since the client thread writes it until fetch()
    // returns.
    client.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_NE(a.code, CURLE_OK);
    EXPECT_EQ(a.body, m_content.substr(0, 100));
}

// An answer still being sent counts its body into its own record when it
// ends: after clear_requests() into none, never into a later request's
// record that took its place in the list.
TEST_F(update_service_test, a_stalled_answer_counts_into_its_own_record_or_none_once_cleared)
{
    std::ofstream((m_root / "small.txt").string()) << "small";
    for (const bool clear : {false, true}) {
        SCOPED_TRACE(clear ? "cleared while stalled" : "kept");
        // A fresh service per round, so the second round starts without the first one's fault and
        // records.
        m_service = std::make_unique<update_service>(m_root);
        m_service->start();
        fault f;
        f.stall_ms = 60000;
        f.stall_after = 100;
        m_service->add_fault("/sub/file.bin", f);
        answer stalled;
        std::atomic<std::size_t> received{0};
        std::thread client([&] { stalled = fetch(m_service->url("/sub/file.bin"), "", false, &received); });
        ASSERT_TRUE(vyro::testing::eventually([&] { return received >= 100; }, std::chrono::seconds(30)));
        const auto before = m_service->requests();
        ASSERT_EQ(1u, before.size());
        // The record exists while the answer is still running, but its byte count stays 0 until
        // the end, although the client already holds 100 bytes.
        EXPECT_EQ(0u, before[0].body_bytes);
        if (clear)
            m_service->clear_requests();
        // Served while the other answer is stalled. In the cleared round this record takes index
        // 0, the place that the stalled answer's record had.
        EXPECT_EQ(200, fetch(m_service->url("/small.txt")).status);
        // The stall ends with stop(), which returns once every answer ended.
        m_service->stop();
        client.join();
        EXPECT_EQ(m_content.substr(0, 100), stalled.body);
        const auto log = m_service->requests();
        // Kept: the stalled request and the small one. Cleared: only the small one, whose count
        // must be its own 5 bytes and not 5 + 100.
        ASSERT_EQ(clear ? 1u : 2u, log.size());
        if (!clear) {
            EXPECT_EQ(before[0].serial, log[0].serial);
            EXPECT_EQ(100u, log[0].body_bytes);
        }
        EXPECT_EQ("/small.txt", log.back().path);
        EXPECT_EQ(5u, log.back().body_bytes);
        // Serial numbers go on rising across clear_requests(), so a serial identifies a record
        // where its position in the list does not.
        EXPECT_LT(before[0].serial, log.back().serial);
    }
}

// Covers the two ways out of a hold: release_held() lets the waiting answer go out complete, while
// stop() ends the connection with no body sent.
TEST_F(update_service_test, a_held_answer_waits_for_its_release_or_stop)
{
    fault f;
    f.hold = true;
    m_service->add_fault("/sub/file.bin", f);
    answer held;
    std::thread client([&] { held = fetch(m_service->url("/sub/file.bin")); });
    // held() is the signal that the request has reached the service and is waiting; releasing
    // before that would not test a waiting request.
    EXPECT_TRUE(vyro::testing::eventually([&] { return m_service->held() == 1; }, std::chrono::seconds(30)));
    // Nothing was answered while it is held: not even the head.
    EXPECT_TRUE(m_service->requests().empty());
    m_service->release_held();
    client.join();
    EXPECT_EQ(CURLE_OK, held.code);
    EXPECT_EQ(200, held.status);
    EXPECT_EQ(m_content, held.body);
    EXPECT_EQ(0u, m_service->held());
    // Once released, a hold lets every request pass.
    EXPECT_EQ(m_content, fetch(m_service->url("/sub/file.bin")).body);

    // stop() ends a held connection.
    update_service other(m_root);
    other.start();
    other.add_fault("*", f);
    answer stopped;
    std::thread waiting([&] { stopped = fetch(other.url("/sub/file.bin")); });
    EXPECT_TRUE(vyro::testing::eventually([&] { return other.held() == 1; }, std::chrono::seconds(30)));
    other.stop();
    waiting.join();
    EXPECT_NE(CURLE_OK, stopped.code);
    EXPECT_TRUE(stopped.body.empty());
}

// The numbers are all different, so a value stored in the wrong field shows up. The key
// ignore_range stands alone, without a value.
TEST(update_service_parse_fault, reads_every_key_and_refuses_unknown_ones)
{
    fault f;
    ASSERT_TRUE(vyro::tools::parse_fault(
        "status=503,cut_after=7,ignore_range,throttle=9,stall_ms=11,stall_after=13,times=2", f));
    EXPECT_EQ(f.status, 503);
    EXPECT_EQ(f.cut_after, 7);
    EXPECT_TRUE(f.ignore_range);
    EXPECT_EQ(f.throttle, 9u);
    EXPECT_EQ(f.stall_ms, 11u);
    EXPECT_EQ(f.stall_after, 13);
    EXPECT_EQ(f.times, 2);
    EXPECT_FALSE(vyro::tools::parse_fault("bogus=1", f));
    EXPECT_FALSE(vyro::tools::parse_fault("status=abc", f));
    // A number alone is not enough: 5 parses but is refused as a status.
    EXPECT_FALSE(vyro::tools::parse_fault("status=5", f));
}

}  // namespace

namespace {

// The program answers --help with its options and nothing else: it binds
// no port and prints no URL.
TEST(update_service_program, help_lists_every_option_and_does_nothing_else)
{
    const std::string program = std::string(VYRO_BINARY_DIR) + "/tools/update_service/vyro_update_service";
    vyro::testing::scratch_folder dir;
    // The second command line also names a root and a port, so help must win even when the program
    // has been given what it needs to serve.
    for (const std::vector<std::string>& argv :
         {std::vector<std::string>{program, "--help"}, {program, "--root", dir.string(), "--port", "1", "-h"}}) {
        SCOPED_TRACE(argv.back());
        EXPECT_EQ(0, vyro::testing::run_program(argv, dir / "log"));
        const std::string text = vyro::testing::read_file(dir / "log");
        for (const char* option :
             {"--root", "--port", "--fault", "--by-query", "--verbose", "--help",
              "status=", "location=", "cut_after=", "ignore_range", "throttle=", "stall_ms=", "stall_after=", "times="})
            EXPECT_NE(std::string::npos, text.find(option)) << option << " in\n" << text;
        // The line a serving program begins with, its base URL, is not there.
        EXPECT_NE(0u, text.rfind("http://", 0)) << text;
        // The check above looks only at the very start of the output, this one at the start of
        // later lines. A URL in the middle of a help line is still allowed.
        EXPECT_EQ(std::string::npos, text.find("\nhttp://")) << text;
    }
}

}  // namespace
