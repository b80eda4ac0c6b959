// A published folder served by our local update service: every URL a client
// forms from the channel and the details answers with the published bytes.

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "vyro/testing/files.hpp"
#include "vyro/testing/process.hpp"
#include "vyro/testing/scratch.hpp"
#include "vyro/tools/publisher/publisher.hpp"
#include "vyro/tools/update_service.hpp"

namespace {

namespace fs = boost::filesystem;
using vyro::testing::read_file;
using vyro::testing::run_program;
using vyro::testing::scratch_folder;
using vyro::testing::write_file;
using namespace vyro::tools::publisher;

std::size_t collect(char* data, std::size_t size, std::size_t count, void* user)
{
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

// The body of a 200 answer; fails the test otherwise.
std::string fetch(const std::string& url)
{
    std::string body;
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
    const CURLcode code = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(curl);
    EXPECT_EQ(CURLE_OK, code) << url;
    EXPECT_EQ(200, status) << url;
    return body;
}

TEST(served_build, every_url_of_the_details_answers_with_the_published_file)
{
    scratch_folder dir;
    write_file(dir / "in/core/manifest.json", "{}\n");
    write_file(dir / "in/caf\xc3\xa9 100%/a b", "spaces and percent\n");
    fs::create_directories(dir / "out");
    vyro::tools::update_service service(dir / "out");
    service.start();

    for (const std::int64_t build : {1, 2}) {
        SCOPED_TRACE(build);
        publish_options o;
        o.input = dir / "in";
        o.output = dir / "out";
        o.archive = dir / "archive";
        o.base_url = service.url();
        o.build_id = build;
        o.version = "v" + std::to_string(build);
        o.channels = {"public", "beta"};
        if (build == 2)
            o.delta_from = {1};
        const publish_result result = publish(o);

        for (const std::string channel : {"public", "beta"}) {
            const std::string base = service.url("/pipeline/v1/update/quarvo6/osx/" + channel);
            EXPECT_EQ(result.update_json, fetch(base + "/update.json"));
            EXPECT_EQ(result.details_json, fetch(base + "/details.json"));
        }
        for (const auto& depot : result.depots) {
            SCOPED_TRACE(depot.name);
            const fs::path file = result.build_folder / depot.name;
            EXPECT_EQ(read_file(file), fetch(depot.url));
            EXPECT_EQ(read_file(file.string() + ".xz"), fetch(depot.url + ".xz"));
            for (const auto& mac : depot.delta_from_macs)
                EXPECT_EQ(read_file(file.string() + ".delta-" + mac), fetch(depot.url + ".delta-" + mac));
            EXPECT_EQ(build == 2 ? 1u : 0u, depot.delta_from_macs.size());
        }
    }
    service.stop();
}

}  // namespace
