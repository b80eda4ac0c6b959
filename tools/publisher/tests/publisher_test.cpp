/*
 * Publishes small depot trees and reads the result back as a consumer would: decrypting documents,
 * following their URLs to files, unpacking capsules, applying deltas and checking signatures. Each
 * test gets a fresh input tree and takes its options from first_build, which describes build 100;
 * the RSA keys are shared by the suite. A test that needs deltas has to publish build 100 first,
 * into the same output and archive, because the next build reads the old capsules from there. The
 * remaining tests expect publish_error and then check that the output was left alone.
 */
#include "vyro/tools/publisher/publisher.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <functional>

#include "vyro/testing/files.hpp"
#include "vyro/testing/process.hpp"
#include "vyro/testing/scratch.hpp"
#include "vyro/pipeline/evp_decryptor.hpp"
#include "vyro/pipeline/kelvra_capsule.hpp"
#include "vyro/pipeline/xdelta_patcher.hpp"
#include "vyro/pipeline/xz_decompression.hpp"
#include "vyro/tools/publisher/gcm_encryptor.hpp"
#include "vyro/tools/publisher/signer.hpp"
#include "vyro/util/crypto.hpp"
#include "vyro/util/depot_verifier.hpp"
#include "vyro/util/string_helper.hpp"

namespace {

namespace fs = boost::filesystem;
using vyro::testing::read_file;
using vyro::testing::run_program;
using vyro::testing::scratch_folder;
using vyro::testing::write_file;
using namespace vyro::tools::publisher;
using nlohmann::json;

const std::string base_url = "http://127.0.0.1:8080";

// The same size and seed give the same bytes on every run. The bytes hardly compress, which
// matters for the delta test: a small delta can then come only from reusing the old capsule, not
// from packing the new one well.
std::string pseudo_random(std::size_t size, unsigned seed)
{
    std::string out(size, '\0');
    // A xorshift state of zero would stay zero for good, hence the + 1. The seed used here, 1,
    // starts it at 2654435762.
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& c : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return out;
}

// The file a URL of the published folder names (the service decodes %XX).
fs::path file_for(const fs::path& output, const std::string& url)
{
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(0u, url.rfind(base_url + "/", 0)) << url;
    std::string path;
    const std::string rest = url.substr(base_url.size() + 1);
    for (std::size_t i = 0; i < rest.size(); ++i) {
        if (rest[i] == '%') {
            // Each escape gives one byte: %C3%A9 becomes the two bytes of é in two rounds. The two
            // digits are skipped here, and the loop's own step passes the percent sign.
            path.push_back(static_cast<char>(std::stoi(rest.substr(i + 1, 2), nullptr, 16)));
            i += 2;
        } else {
            path.push_back(rest[i]);
        }
    }
    return output / path;
}

// Lists every file below a folder with its content, links as "-> target".
std::map<std::string, std::string> tree(const fs::path& folder)
{
    // Folders themselves are not recorded, so comparing two of these maps covers paths, file
    // contents and link targets, but neither empty folders nor file modes.
    std::map<std::string, std::string> out;
    for (fs::recursive_directory_iterator it(folder), end; it != end; ++it) {
        // Looks at the link itself. Following it would list a link as a second copy of its target,
        // and a capsule that turned links into files would go unnoticed.
        const auto status = fs::symlink_status(it->path());
        const std::string name = it->path().lexically_relative(folder).generic_string();
        if (fs::is_symlink(status))
            out[name] = "-> " + fs::read_symlink(it->path()).string();
        else if (fs::is_regular_file(status))
            out[name] = read_file(it->path());
    }
    return out;
}

// Copies a folder tree, links as links.
void copy_tree(const fs::path& from, const fs::path& to)
{
    fs::create_directories(to);
    // The iterator yields a folder before its contents, so the parent of each target already
    // exists when a file or link is copied.
    for (fs::recursive_directory_iterator it(from), end; it != end; ++it) {
        const fs::path target = to / it->path().lexically_relative(from);
        const auto status = fs::symlink_status(it->path());
        if (fs::is_directory(status)) {
            fs::create_directories(target);
        } else if (fs::is_symlink(status)) {
            fs::copy_symlink(it->path(), target);
        } else {
            fs::copy_file(it->path(), target);
            // Sets the mode explicitly, so the 0755 of bin/setup carries over to the copy.
            fs::permissions(target, status.permissions());
        }
    }
}

// Gives each test its own scratch folder with two depots: core, a small plain one with an
// executable, and app, with 200000 bytes of data and a link. The key pairs are made once for the
// whole suite, because generating RSA keys is slow.
class publisher_test : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        keys = new scratch_folder;
        generate_key_pair(2048, *keys / "sign.pem", *keys / "sign.pub");
        // The second pair is used only where a build is signed with two keys.
        generate_key_pair(2048, *keys / "next.pem", *keys / "next.pub");
    }
    static void TearDownTestSuite()
    {
        delete keys;
        keys = nullptr;
    }

    void SetUp() override
    {
        write_file(dir / "in1/core/manifest.json", R"({"installer": "bin/setup"})"
                                                   "\n");
        write_file(dir / "in1/core/bin/setup", "#!/bin/sh\nexit 0\n", 0755);
        // Kept in a member so that a later build can be derived from it with small edits.
        app_data = pseudo_random(200000, 1);
        write_file(dir / "in1/app/data.bin", app_data);
        // The link target is relative, so it still points to the right file after copy_tree has
        // moved the tree elsewhere.
        ASSERT_EQ(0, ::symlink("data.bin", (dir / "in1/app/current").c_str()));
    }

    // Returns new options on each call, so a test can change its copy freely. Two calls share the
    // same input, output, archive and work folders unless the test redirects them, which is what
    // lets a second build find the first.
    publish_options first_build()
    {
        publish_options o;
        o.input = dir / "in1";
        o.output = dir / "out";
        o.archive = dir / "archive";
        o.base_url = base_url + "/";
        o.build_id = 100;
        o.version = "1.0";
        // One plain and one encrypted depot, so a single publish covers both forms.
        o.depots["core"].required = true;
        o.depots["app"].depends_on = {"core"};
        o.depots["app"].encrypt = true;
        o.signing_keys = {*keys / "sign.pem"};
        o.work_folder = dir / "work";
        fs::create_directories(o.work_folder);
        return o;
    }

    // The plain capsule behind a served file of a depot.
    std::string opened(const json& depot, const fs::path& file)
    {
        // Only encrypted entries carry a usable key and IV. The same pair opens the depot's other
        // forms too, its xz file and its deltas, so callers pass the entry together with whichever
        // file they want.
        if (depot.at("cipherSuite") != cipher_suite_aes128_gcm)
            return read_file(file);
        const fs::path out = dir / "opened";
        // The name is reused by each call within a test, so the previous result is cleared first.
        fs::remove(out);
        vyro::pipeline::decrypt_depot_file(file, out, depot.at("key").get<std::string>(),
                                           depot.at("iv").get<std::string>());
        return read_file(out);
    }

    // Created before the first test of the suite and deleted after the last. The tests only read
    // the keys in it.
    static scratch_folder* keys;
    scratch_folder dir;
    std::string app_data;
};
scratch_folder* publisher_test::keys = nullptr;

TEST_F(publisher_test, a_second_build_round_trips_through_our_readers)
{
    // This has to come first: build 100 puts the capsules into the archive that delta_from names
    // below, and its details supply the old digests and URLs.
    const publish_result first = publish(first_build());

    // The second build changes both depots a little and adds a locked one.
    copy_tree(dir / "in1", dir / "in2");
    std::string new_data = app_data;
    // Five bytes are overwritten in place and four appended, so the data grows from 200000 to
    // 200004 bytes and nearly all of it can be copied from the old capsule.
    new_data.replace(1000, 5, "patch");
    new_data += "more";
    write_file(dir / "in2/app/data.bin", new_data);
    write_file(dir / "in2/core/manifest.json", R"({"installer": "bin/setup", "v": 2})"
                                               "\n");
    // The space and the é in the name make its URL depend on escaping, which file_for has to undo.
    write_file(dir / "in2/extra \xc3\xa9/readme", "locked\n");

    publish_options o = first_build();
    o.input = dir / "in2";
    o.build_id = 101;
    o.version = "1.1";
    o.branch = "beta";
    o.password = "channel pw";
    o.delta_from = {100};
    // Only undisclosed is set, not encrypt; the depot must come out encrypted all the same.
    o.depots["extra \xc3\xa9"].undisclosed = true;
    const publish_result second = publish(o);

    // Channel documents: encrypted without tag under the derived key and IV.
    const fs::path channel = dir / "out/pipeline/v1/update/quarvo6/osx/public";
    // The branch is beta, yet the folder is public: the branch is recorded in the details, while
    // the folder follows the channel, left at its default here.
    ASSERT_EQ(std::vector<fs::path>{channel}, second.channel_folders);
    for (const auto& [file, plain] : {std::pair<std::string, std::string>{"update.json", second.update_json},
                                      {"details.json", second.details_json}}) {
        SCOPED_TRACE(file);
        const std::string served = read_file(channel / file);
        // The served bytes must not be readable as JSON, which would mean that the document went
        // out unencrypted.
        EXPECT_FALSE(json::accept(served));
        vyro::pipeline::evp_decryptor decryptor;
        // The seed was not set in the options, so this also pins the default one.
        decryptor.initialize_from_hex(document_key_hex("channel pw"), document_iv_hex("quarvoiv"), "");
        EXPECT_EQ(plain, decryptor.update(served));
    }
    EXPECT_EQ(json::parse(R"({"buildId": 101, "version": "1.1"})"), json::parse(second.update_json));

    const json details = json::parse(second.details_json);
    EXPECT_EQ(101, details.at("buildId"));
    EXPECT_TRUE(details.at("buildId").is_number_integer());
    EXPECT_EQ("1.1", details.at("version"));
    EXPECT_EQ("beta", details.at("branch"));
    const json old_details = json::parse(first.details_json);
    ASSERT_EQ(3u, details.at("depots").size());

    std::map<std::string, std::string> new_capsules;
    for (const json& depot : details.at("depots")) {
        const std::string name = depot.at("name");
        SCOPED_TRACE(name);
        const fs::path file = file_for(dir / "out", depot.at("url"));
        ASSERT_TRUE(fs::is_regular_file(file));
        // The locked depot's entry has no real key, so it cannot be opened from here; its branch
        // below fetches the key from the archive.
        const std::string capsule = name == "extra \xc3\xa9" ? "" : opened(depot, file);
        if (name == "extra \xc3\xa9") {
            // Locked: published encrypted, its key withheld (kept in the archive).
            EXPECT_EQ("undisclosed", depot.at("key"));
            EXPECT_EQ(cipher_suite_aes128_gcm, depot.at("cipherSuite"));
            const json archived = json::parse(read_file(dir / "archive/101/details.json"));
            // Depots are listed by name, app, core and then the extra one, so it has index 2. The
            // next line confirms that before the key is used.
            json real = archived.at("depots")[2];
            ASSERT_EQ(name, real.at("name"));
            // The digest covers the plain capsule even though the published entry offers no way to
            // decrypt it.
            EXPECT_EQ(vyro::util::crypto::sha256(opened(real, file)), depot.at("mac"));
            // This depot did not exist in build 100, so there is no delta to check for it.
            continue;
        }
        EXPECT_EQ(name == "app" ? cipher_suite_aes128_gcm : cipher_suite_none, depot.at("cipherSuite"));
        EXPECT_EQ(name == "app", depot.contains("key") && depot.contains("iv"));
        EXPECT_EQ(name == "core", depot.at("required").get<bool>());
        EXPECT_EQ(name == "app" ? json::array({"core"}) : json::array(), depot.at("dependsOn"));

        // The plain form: digest, size and content.
        EXPECT_EQ(vyro::util::crypto::sha256(capsule), depot.at("mac"));
        // The size is that of the plain capsule, not of the served file, which is longer when a
        // tag is attached.
        EXPECT_EQ(capsule.size(), depot.at("size").get<std::uint64_t>());
        write_file(dir / "capsule", capsule);
        std::vector<std::string> files;
        vyro::pipeline::unpack_capsule(dir / "capsule", dir / "unpacked" / name, files);
        // The link in app is compared as a link, so unpacking has to recreate it and not copy its
        // target.
        EXPECT_EQ(tree(dir / "in2" / name), tree(dir / "unpacked" / name));
        new_capsules[name] = capsule;

        // The xz form.
        write_file(dir / "xz", opened(depot, file.string() + ".xz"));
        fs::remove(dir / "unxz");
        // The order is compress, then encrypt, so the file had to be opened before it can be
        // decompressed here.
        vyro::pipeline::xz_decompression().decompress(dir / "xz", dir / "unxz");
        EXPECT_EQ(capsule, read_file(dir / "unxz"));

        // The delta against the first build's capsule of the same name.
        json old_depot;
        for (const json& d : old_details.at("depots"))
            if (d.at("name") == name)
                old_depot = d;
        const std::string old_mac = old_depot.at("mac");
        // The delta's name ends in the digest of the old capsule, so the name alone tells which
        // capsule it applies to.
        const fs::path delta_file = file.string() + ".delta-" + old_mac;
        ASSERT_TRUE(fs::is_regular_file(delta_file));
        // Old capsule and delta are opened with different entries: the first with the key from
        // build 100's details, the second with the key of the new build.
        std::istringstream old_capsule(opened(old_depot, file_for(dir / "out", old_depot.at("url"))));
        std::istringstream delta(opened(depot, delta_file));
        // Only app is large enough for this to mean something. Its data hardly compresses, so a
        // delta below a tenth of the capsule's size must have copied from the old one.
        if (name == "app") {
            EXPECT_LT(delta.str().size(), capsule.size() / 10) << "the delta is not against the old capsule";
        }
        std::ostringstream patched;
        vyro::pipeline::xdelta_patcher().patch(&old_capsule, &delta, &patched);
        EXPECT_EQ(capsule, patched.str());

        // The signature of the plain capsule.
        const json sig = json::parse(read_file(file.string() + ".sig"));
        EXPECT_EQ(1, sig.at("version"));
        ASSERT_EQ(1u, sig.at("signatures").size());
        vyro::util::depot_verifier_rsa verifier;
        ASSERT_TRUE(verifier.set_public_key(read_file(*keys / "sign.pub")));
        // The signature is checked against the decrypted capsule written above, not against the
        // served file. The document stores it as hex, and the verifier takes raw bytes.
        EXPECT_TRUE(verifier.verify_depot(
            dir / "capsule",
            vyro::util::string_helper::decode_hex(sig["signatures"][0].at("signature").get<std::string>())));
    }
    // The locked depot is skipped before it is recorded, which leaves app and core. The check also
    // shows that the loop really went through both.
    ASSERT_EQ(2u, new_capsules.size());

    // The archive keeps the plain capsules for the next build's deltas.
    EXPECT_EQ(new_capsules["app"], read_file(dir / "archive/101/capsules/app"));
    // The first build's files stay where its details point.
    EXPECT_TRUE(fs::is_regular_file(dir / "out/depots/100/core.xz"));
    // Nothing temporary is left behind.
    EXPECT_TRUE(fs::is_empty(dir / "work"));
    std::vector<std::string> builds;
    for (fs::directory_iterator it(dir / "out/depots"), end; it != end; ++it)
        builds.push_back(it->path().filename().string());
    // Directory iteration has no fixed order. After sorting, the exact comparison also rules out a
    // leftover temporary folder beside the builds.
    std::sort(builds.begin(), builds.end());
    EXPECT_EQ((std::vector<std::string>{"100", "101"}), builds);
}

TEST_F(publisher_test, the_first_build_is_plain_json_with_no_delta_and_one_signature_per_key)
{
    publish_options o = first_build();
    o.signing_keys = {*keys / "sign.pem", *keys / "next.pem"};
    const publish_result result = publish(o);
    const fs::path channel = dir / "out/pipeline/v1/update/quarvo6/osx/public";
    // Without a password the documents are served as plain text, byte for byte as returned.
    EXPECT_EQ(result.update_json, read_file(channel / "update.json"));
    EXPECT_EQ(result.details_json, read_file(channel / "details.json"));
    const json details = json::parse(result.details_json);
    // The options gave the base URL with a trailing slash, and the result must still have a single
    // one before depots.
    EXPECT_EQ(base_url + "/depots/100/app", details["depots"][0].at("url"));
    for (const auto& depot : result.depots)
        EXPECT_TRUE(depot.delta_from_macs.empty());
    for (fs::directory_iterator it(dir / "out/depots/100"), end; it != end; ++it)
        EXPECT_EQ(std::string::npos, it->path().string().find(".delta-"));

    // Signatures in the order of the keys, each under its own key only.
    const json sig = json::parse(read_file(dir / "out/depots/100/core.sig"));
    ASSERT_EQ(2u, sig.at("signatures").size());
    for (std::size_t k = 0; k < 2; ++k) {
        SCOPED_TRACE(k);
        const std::string signature =
            vyro::util::string_helper::decode_hex(sig["signatures"][k].at("signature").get<std::string>());
        // Tries both signatures against both public keys. Of the four pairs only those with equal
        // index may verify, which proves the order and that no signature is repeated under the
        // wrong key.
        for (std::size_t key = 0; key < 2; ++key) {
            vyro::util::depot_verifier_rsa verifier;
            ASSERT_TRUE(verifier.set_public_key(read_file(*keys / (key == 0 ? "sign.pub" : "next.pub"))));
            // The core depot is not encrypted, so its served file is the very capsule that was
            // signed.
            EXPECT_EQ(k == key, verifier.verify_depot(dir / "out/depots/100/core", signature));
        }
    }
}

TEST_F(publisher_test, a_damaged_archive_is_refused_before_a_delta_is_made)
{
    publish(first_build());
    std::string capsule = read_file(dir / "archive/100/capsules/core");
    // Flipping one bit keeps the size the same, so only the digest can reveal the change.
    capsule.back() = static_cast<char>(capsule.back() ^ 1);
    write_file(dir / "archive/100/capsules/core", capsule);
    publish_options o = first_build();
    o.build_id = 101;
    o.delta_from = {100};
    try {
        publish(o);
        // FAIL leaves the test at once, so the checks below run only after a refusal.
        FAIL() << "accepted";
    } catch (const publish_error& e) {
        EXPECT_NE(std::string(e.what()).find("does not match its digest"), std::string::npos) << e.what();
    }
    // Neither folder of the new build may exist: the archive has to be checked before anything is
    // put in place.
    EXPECT_FALSE(fs::exists(dir / "out/depots/101"));
    EXPECT_FALSE(fs::exists(dir / "archive/101"));
}

TEST_F(publisher_test, bad_input_is_refused_and_leaves_the_output_as_it_was)
{
    struct row {
        const char* label;
        // Each row gets the options and the input folder, so it can spoil either one.
        std::function<void(publish_options&, const fs::path& input)> change;
        const char* reason;
    };
    // A folder named core.xz collides because the xz form of core is published under that name.
    // The alias points to a real depot, so it is refused for being a link and not for being
    // broken. The id 2147483648 is 2^31, one more than a signed 32-bit integer can hold.
    const row rows[] = {
        {"missing input", [](publish_options& o, const fs::path&) { o.input = o.input / "missing"; }, "does not exist"},
        {"a file among the depots", [](publish_options&, const fs::path& in) { write_file(in / "stray", "x"); },
         "is not a depot folder"},
        {"a linked depot folder",
         [](publish_options&, const fs::path& in) { ASSERT_EQ(0, ::symlink("core", (in / "alias").c_str())); },
         "is not a depot folder"},
        {"a name that is not UTF-8",
         [](publish_options&, const fs::path& in) { fs::create_directories(in / "bad\xfe"); }, "not valid UTF-8"},
        {"a name with a control character",
         [](publish_options&, const fs::path& in) { fs::create_directories(in / "tab\there"); }, "control character"},
        {"names that collide", [](publish_options&, const fs::path& in) { fs::create_directories(in / "core.xz"); },
         "collide"},
        {"a depot folder with a fifo",
         [](publish_options&, const fs::path& in) { ASSERT_EQ(0, ::mkfifo((in / "app/pipe").c_str(), 0644)); },
         "neither a file"},
        {"an unknown required depot", [](publish_options& o, const fs::path&) { o.depots["../etc"].required = true; },
         "No depot folder"},
        {"a dependency that is no depot",
         [](publish_options& o, const fs::path&) {
             // The depot core does exist, so gone alone is the reason for the refusal.
             o.depots["app"].depends_on = {"core", "gone"};
         },
         "which is not a depot"},
        {"a depot depending on itself",
         [](publish_options& o, const fs::path&) { o.depots["core"].depends_on = {"core"}; }, "depends on itself"},
        {"a negative build id", [](publish_options& o, const fs::path&) { o.build_id = -1; }, "outside"},
        {"a build id past 32 bits", [](publish_options& o, const fs::path&) { o.build_id = 2147483648LL; }, "outside"},
        {"no version", [](publish_options& o, const fs::path&) { o.version.clear(); }, "Version"},
        {"a base URL that is not http", [](publish_options& o, const fs::path&) { o.base_url = "file:///srv"; },
         "Base URL"},
        {"a base URL with a space", [](publish_options& o, const fs::path&) { o.base_url = "http://a b"; }, "Base URL"},
        {"a channel that climbs", [](publish_options& o, const fs::path&) { o.channels = {".."}; }, "Channel"},
        {"a channel with a slash", [](publish_options& o, const fs::path&) { o.channels = {"a/b"}; }, "Channel"},
        {"deltas without an archive",
         [](publish_options& o, const fs::path&) {
             // The fixture sets an archive, so it has to be cleared here; otherwise this would be
             // the same case as the next row.
             o.archive.clear();
             o.delta_from = {7};
         },
         "archive"},
        {"a delta from a build never archived", [](publish_options& o, const fs::path&) { o.delta_from = {7}; },
         "is not in the archive"},
        {"a missing signing key", [](publish_options& o, const fs::path&) { o.signing_keys = {o.input / "none.pem"}; },
         "Cannot open"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.label);
        // A fresh folder for each row keeps the damage done by one from reaching the next, or the
        // fixture's own input.
        scratch_folder local;
        copy_tree(dir / "in1", local / "in");
        publish_options o = first_build();
        // The options from first_build point into the fixture, so each folder is redirected to the
        // row's own. The signing key stays the shared one.
        o.input = local / "in";
        o.output = local / "out";
        o.archive = local / "archive";
        o.work_folder = local.path();
        // Runs last, because some rows build on the final paths: "missing" and "none.pem" are
        // appended to the redirected input.
        r.change(o, local / "in");
        try {
            publish(o);
            ADD_FAILURE() << "accepted";
        } catch (const publish_error& e) {
            EXPECT_NE(std::string(e.what()).find(r.reason), std::string::npos) << e.what();
        }
        EXPECT_FALSE(fs::exists(local / "out/depots/100"));
        EXPECT_FALSE(fs::exists(local / "out/pipeline"));
        // The depots folder itself may have been created before the refusal, but it must not hold
        // a partial or temporary build.
        if (fs::exists(local / "out/depots")) {
            EXPECT_TRUE(fs::is_empty(local / "out/depots"));
        }
    }
}

TEST_F(publisher_test, a_published_build_is_never_replaced)
{
    publish(first_build());
    // Holds the served core capsule of the first publish, to be compared after the second attempt.
    const std::string details = read_file(dir / "out/depots/100/core");
    publish_options again = first_build();
    // Without an archive the second call can be refused only because of what is already in the
    // output folder.
    again.archive.clear();
    // Changes the input under the same build id, so a replaced capsule would differ from the one
    // read above.
    write_file(dir / "in1/core/manifest.json", "changed");
    EXPECT_THROW(publish(again), publish_error);
    EXPECT_EQ(details, read_file(dir / "out/depots/100/core"));
}

}  // namespace
