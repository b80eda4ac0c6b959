#include "vyro/installer/pipeline_builds.hpp"

#include <google/protobuf/util/json_util.h>

#include "engine_fixture.hpp"
#include "vyro/util/feature_flags.hpp"

namespace {

using namespace vyro::installer;
using namespace vyro::installer::testing;

class pipeline_builds_test : public engine_root {
protected:
    // Like every host of a pipeline, the engine's host creates the feature
    // flags first.
    void SetUp() override
    {
        engine_root::SetUp();
        vyro::util::feature_flags::features::create_singleton();
    }
    void TearDown() override
    {
        vyro::util::feature_flags::features::destroy_singleton();
        engine_root::TearDown();
    }
};

// The engine's builds are the pipeline's saved state: what the download left
// in "next.json" is the next build, and promoting it rewrites "current.json".
TEST_F(pipeline_builds_test, reads_the_saved_next_build_and_promotes_it)
{
    Depository next;
    next.set_build_id("8");
    next.set_version("1.8");
    std::string json;
    ASSERT_TRUE(google::protobuf::util::MessageToJsonString(next, &json).ok());
    const fs::path storage = m_root / "Users/Shared/QUARVO";
    write_file(storage / "next.json", json);

    auto builds = make_pipeline_builds();
    EXPECT_EQ(builds->next_depository().build_id(), "8");
    EXPECT_TRUE(builds->current_depository().build_id().empty());

    builds->promote_build();
    EXPECT_EQ(builds->current_depository().build_id(), "8");
    EXPECT_EQ(builds->current_depository().version(), "1.8");
    EXPECT_TRUE(builds->next_depository().build_id().empty());
    EXPECT_NE(read_file(storage / "current.json").find("\"8\""), std::string::npos);
}

}  // namespace
