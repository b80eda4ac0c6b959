// A run killed while it rewrote a state file leaves the hidden temporary
// sibling in the shared storage folder; the next pipeline removes those of
// its own and nothing else.

#include <unistd.h>

#include "pipeline_test_support.hpp"

namespace vyro::pipeline::testing {
namespace {

class interrupted_write_test : public pipeline_fixture {};

struct leftover_case {
    const char* name;
    std::string file;
    bool link;
    bool foreign;  // owned by another user (needs root to plant)
    bool removed;
};

TEST_F(interrupted_write_test, temporaries_of_a_killed_run_are_removed_at_start)
{
    const std::vector<leftover_case> cases = {
        {"next build", ".next.json.tmp0123456789ab", false, false, true},
        {"installed build", ".current.json.tmpabcdef012345", false, false, true},
        {"channel", ".pipeline.json.tmp0123456789ab", false, false, true},
        {"periodic check", ".periodic_check.json.tmp0123456789ab", false, false, true},
        {"another name", ".installation.json.tmp0123456789ab", false, false, false},
        {"not the temporary's length", ".next.json.tmp0123", false, false, false},
        {"a planted link", ".next.json.tmpfedcba987654", true, false, false},
        {"another user's file", ".next.json.tmp00000000000f", false, true, false},
    };
    const bool root = ::geteuid() == 0;
    for (const auto& c : cases) {
        const fs::path path = storage(c.file);
        if (c.link) {
            write_file(m_root / "target", "kept");
            fs::create_symlink(m_root / "target", path);
        } else {
            write_file(path, "{\"half\":");
            if (c.foreign && root) {
                ASSERT_EQ(0, ::lchown(path.c_str(), 65534, 65534));
            }
        }
    }
    {
        pipeline p;
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.foreign && !root)
            continue;
        EXPECT_EQ(!c.removed, fs::exists(fs::symlink_status(storage(c.file))));
    }
    EXPECT_EQ("kept", read_file(m_root / "target"));
}

}  // namespace
}  // namespace vyro::pipeline::testing
