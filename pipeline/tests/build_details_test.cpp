/*
 * Tests how build details in JSON become a Depository message, and how depots in it are found and
 * locked. The reading tests feed documents to read_build and check either the resulting fields or
 * that the error text names the faulty member. The locking tests skip JSON: they build messages
 * directly, mark a depot through its key and check the count and the states that lock_depots
 * leaves behind.
 */
#include "build_details.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace up = vyro::protocol::updates;
namespace details = vyro::pipeline::build_details;
using nlohmann::json;

// The members around the depots are valid, so a refusal of such a document must come from the
// depots passed in.
json details_with(json depots)
{
    return json{{"version", "2.0"}, {"buildId", 4711}, {"branch", "main"}, {"depots", std::move(depots)}};
}

TEST(build_details, reads_build_and_depots_in_order)
{
    // The size is 2^64 - 1, the largest unsigned 64-bit value, which would be lost if it passed
    // through a signed or floating-point type. "ignored" is an unknown member and must not cause a
    // refusal.
    const json document = json::parse(R"({
        "version": "2.0.1", "buildId": 4711, "branch": "main", "ignored": true,
        "depots": [
          {"name": "core", "url": "https://cdn/core", "size": 18446744073709551615, "cipherSuite": "id-aes128-GCM",
           "iv": "00", "key": "11", "mac": "22", "required": true, "dependsOn": ["base", "fonts"], "state": "PRESENT"},
          {"name": "base", "url": "https://cdn/base", "size": 0, "cipherSuite": "none"}
        ]})");
    const up::Depository build = details::read_build(document);
    EXPECT_EQ(build.version(), "2.0.1");
    // The document holds the build id as a number, the message as text.
    EXPECT_EQ(build.build_id(), "4711");
    EXPECT_EQ(build.branch(), "main");
    ASSERT_EQ(build.depots_size(), 2);

    const up::Depot& core = build.depots(0);
    EXPECT_EQ(core.name(), "core");
    EXPECT_EQ(core.url(), "https://cdn/core");
    EXPECT_EQ(core.size(), 18446744073709551615ull);
    EXPECT_EQ(core.cipher_suite(), "id-aes128-GCM");
    EXPECT_EQ(core.iv(), "00");
    EXPECT_EQ(core.key(), "11");
    EXPECT_EQ(core.mac(), "22");
    EXPECT_TRUE(core.required());
    // "fonts" is not a depot of this document: reading keeps the names of dependencies without
    // requiring that they exist.
    ASSERT_EQ(core.depends_on_size(), 2);
    EXPECT_EQ(core.depends_on(1), "fonts");
    EXPECT_EQ(core.state(), up::Depot::ABSENT) << "the details' own state is not read";
    EXPECT_TRUE(core.local_folder().empty());
    EXPECT_EQ(core.files_size(), 0);

    // Optional members missing: empty texts, not required, no dependencies.
    const up::Depot& base = build.depots(1);
    EXPECT_EQ(base.iv(), "");
    EXPECT_EQ(base.key(), "");
    EXPECT_EQ(base.mac(), "");
    EXPECT_FALSE(base.required());
    EXPECT_EQ(base.depends_on_size(), 0);
    EXPECT_EQ(base.state(), up::Depot::ABSENT);
}

TEST(build_details, build_ids_and_missing_depots)
{
    // 0 and 2147483647 are the two ends of the accepted range. None of these documents has a
    // "depots" member, which must read as an empty list rather than as an error.
    const struct {
        const char* text;
        const char* build_id;
    } cases[] = {
        {R"({"version":"v","buildId":4711,"branch":"b"})", "4711"},
        {R"({"version":"v","buildId":0,"branch":"b"})", "0"},
        {R"({"version":"v","buildId":2147483647,"branch":"b"})", "2147483647"},
        {R"({"version":"v","buildId":4711.0,"branch":"b"})", "4711"},
        // A fraction is dropped, as for every 32-bit member of the documents.
        {R"({"version":"v","buildId":1.5,"branch":"b"})", "1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const up::Depository build = details::read_build(json::parse(c.text));
        EXPECT_EQ(build.build_id(), c.build_id);
        EXPECT_EQ(build.depots_size(), 0);
    }
}

// Every refusal names the member at fault (the pipeline's error text carries
// it). Depot names become folder names, and build ids too: what is not one
// plain path component is refused here, before anything reaches the disk.
TEST(build_details, refuses_bad_documents_naming_the_member)
{
    // A depot with just the members that must be present. The two helpers below change a copy of
    // it, so each case differs from a valid depot in one member and the cases do not affect each
    // other.
    const json depot = {{"name", "d"}, {"url", "u"}, {"size", 1}, {"cipherSuite", "none"}};
    auto without = [&](const char* key) {
        json copy = depot;
        copy.erase(key);
        return copy;
    };
    auto with = [&](const char* key, json value) {
        json copy = depot;
        copy[key] = std::move(value);
        return copy;
    };
    // Each row holds a label for the failure trace, the document, and a fragment the error text
    // must contain. The build id rows sit just outside the limits: 2147483648 is one above the
    // 32-bit range and -2147483649 one below, while -1 fits in 32 bits and must still be refused.
    // The duplicate rows show that a name counts as repeated even when the URL differs or another
    // depot stands between.
    const struct {
        const char* label;
        json document;
        const char* names;
    } cases[] = {
        {"not an object", json::array(), "document"},
        {"no version", json{{"buildId", 1}, {"branch", "b"}}, "version"},
        {"no build id", json{{"version", "v"}, {"branch", "b"}}, "buildId"},
        {"no branch", json{{"version", "v"}, {"buildId", 1}}, "branch"},
        {"build id as text", json{{"version", "v"}, {"buildId", "1"}, {"branch", "b"}}, "buildId"},
        {"build id beyond 32 bits", json{{"version", "v"}, {"buildId", 2147483648u}, {"branch", "b"}}, "buildId"},
        {"build id below 32 bits", json{{"version", "v"}, {"buildId", -2147483649ll}, {"branch", "b"}}, "buildId"},
        {"negative build id", json{{"version", "v"}, {"buildId", -1}, {"branch", "b"}}, "buildId"},
        {"version as number", json{{"version", 2}, {"buildId", 1}, {"branch", "b"}}, "version"},
        {"depots not a list", details_with(json::object()), "depots"},
        {"depot not an object", details_with(json::array({"core"})), "depot entry"},
        {"depot without name", details_with(json::array({without("name")})), "name"},
        {"depot without url", details_with(json::array({depot, without("url")})), "url"},
        {"depot without size", details_with(json::array({without("size")})), "size"},
        {"depot without cipher suite", details_with(json::array({without("cipherSuite")})), "cipherSuite"},
        {"negative size", details_with(json::array({with("size", -1)})), "size"},
        {"size as text", details_with(json::array({with("size", "12")})), "size"},
        {"iv as number", details_with(json::array({with("iv", 5)})), "iv"},
        {"required as text", details_with(json::array({with("required", "yes")})), "required"},
        {"dependencies not a list", details_with(json::array({with("dependsOn", "base")})), "dependsOn"},
        {"dependency not a text", details_with(json::array({with("dependsOn", json::array({"a", 1}))})), "dependsOn"},
        {"empty depot name", details_with(json::array({with("name", "")})), "depot name ''"},
        {"depot name '.'", details_with(json::array({with("name", ".")})), "depot name '.'"},
        {"depot name '..'", details_with(json::array({with("name", "..")})), "depot name '..'"},
        {"depot name with a slash", details_with(json::array({with("name", "a/b")})), "depot name 'a/b'"},
        {"absolute depot name", details_with(json::array({with("name", "/etc")})), "depot name '/etc'"},
        {"depot name with a NUL", details_with(json::array({with("name", std::string("a\0b", 3))})), "depot name"},
        {"two depots of one name", details_with(json::array({depot, with("url", "v"), with("name", "e")})),
         "depot name 'd' appears more than once"},
        {"a name repeated after others", details_with(json::array({with("name", "app"), depot, with("name", "app")})),
         "depot name 'app' appears more than once"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Reaching ADD_FAILURE means the document was accepted. It records the failure without
        // leaving the test, so the remaining rows still run.
        try {
            details::read_build(c.document);
            ADD_FAILURE() << "accepted";
        } catch (const std::exception& error) {
            EXPECT_NE(std::string(error.what()).find(c.names), std::string::npos) << error.what();
        }
    }
}

// Builds a message from pairs of a depot name and the names it depends on, keeping the given
// order. Depots start ABSENT and without a key, so a test sets just the key or state it is about.
up::Depository build_of(const std::vector<std::pair<std::string, std::vector<std::string>>>& depots)
{
    up::Depository build;
    for (const auto& [name, depends_on] : depots) {
        up::Depot* depot = build.add_depots();
        depot->set_name(name);
        depot->set_state(up::Depot::ABSENT);
        for (const auto& dependency : depends_on)
            depot->add_depends_on(dependency);
    }
    return build;
}

// Q depends on P and R on Q, so marking P must lock three depots, while S stands alone and stays
// ABSENT. In the order R, Q, P, S a single pass from front to back would look at R before Q is
// locked and miss it; running all 24 orders catches such a dependence on position.
TEST(build_details, locks_the_undisclosed_and_every_chain_on_them_in_any_order)
{
    std::vector<std::pair<std::string, std::vector<std::string>>> depots = {
        {"P", {}}, {"Q", {"P"}}, {"R", {"Q"}}, {"S", {}}};
    // next_permutation visits every order only when it starts from the sorted one; it returns
    // false after the last.
    std::sort(depots.begin(), depots.end());
    do {
        up::Depository build = build_of(depots);
        details::find_depot(build, "P")->set_key("undisclosed");
        // The order of names goes into the trace, so a failure shows which permutation broke.
        std::string order;
        for (const auto& d : depots)
            order += d.first;
        SCOPED_TRACE(order);
        EXPECT_EQ(details::lock_depots(build), 3);
        EXPECT_EQ(details::find_depot(build, "P")->state(), up::Depot::LOCKED);
        EXPECT_EQ(details::find_depot(build, "Q")->state(), up::Depot::LOCKED);
        EXPECT_EQ(details::find_depot(build, "R")->state(), up::Depot::LOCKED);
        EXPECT_EQ(details::find_depot(build, "S")->state(), up::Depot::ABSENT);
    } while (std::next_permutation(depots.begin(), depots.end()));
}

TEST(build_details, locking_leaves_missing_names_and_non_absent_depots_alone)
{
    // Q has a dependency that does not exist ahead of the locked P, so the search must go on past
    // the missing name. T depends on a missing name alone and must stay ABSENT.
    up::Depository build = build_of({{"P", {}}, {"Q", {"missing", "P"}}, {"T", {"missing"}}, {"U", {"P"}}});
    details::find_depot(build, "P")->set_key("undisclosed");
    details::find_depot(build, "P")->set_state(up::Depot::PRESENT);
    details::find_depot(build, "U")->set_state(up::Depot::PRESENT);
    // The two are P, locked by its own key although it was PRESENT, and Q, locked through P. U
    // depends on P as well but is PRESENT, and a dependency locks only depots that are ABSENT.
    EXPECT_EQ(details::lock_depots(build), 2);
    EXPECT_EQ(details::find_depot(build, "P")->state(), up::Depot::LOCKED) << "undisclosed locks whatever the state";
    EXPECT_EQ(details::find_depot(build, "Q")->state(), up::Depot::LOCKED);
    EXPECT_EQ(details::find_depot(build, "T")->state(), up::Depot::ABSENT);
    EXPECT_EQ(details::find_depot(build, "U")->state(), up::Depot::PRESENT);
    // A key that only resembles the marker locks nothing.
    up::Depository other = build_of({{"A", {}}});
    // The capital letter is the sole difference from the marker, so the comparison must be exact
    // in case.
    other.mutable_depots(0)->set_key("Undisclosed");
    EXPECT_EQ(details::lock_depots(other), 0);
}

// Two depots share the name "a", which read_build would refuse but a message built by hand can
// hold.
TEST(build_details, find_depot_returns_the_first_of_that_name)
{
    up::Depository build = build_of({{"a", {}}, {"b", {}}, {"a", {"x"}}});
    // The const reference selects the overload for a build that must not be changed; the calls
    // with build itself use the other one.
    const up::Depository& constant = build;
    ASSERT_NE(details::find_depot(constant, "a"), nullptr);
    // Comparing addresses shows that the result points at the depot stored in the build, not at a
    // copy, and that it is the first of the two. A name that is not there gives a null pointer.
    EXPECT_EQ(details::find_depot(constant, "a"), &build.depots(0));
    EXPECT_EQ(details::find_depot(build, "c"), nullptr);
}

}  // namespace
