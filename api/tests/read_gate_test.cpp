// The read gate: a connection is paused when its first reason comes and
// resumed exactly when its last one goes, whatever the order of holds and
// releases, repeated or not; a refused connection is never resumed.
#include "read_gate.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace vyro::api::detail {
namespace {

using reason = read_gate::reason;

// Both callbacks append to one string, so a comparison checks how many pauses and resumes came and
// in what order. They capture this, so a copied or moved recorder would have a gate still writing
// to the old object; each test builds its own in place. The string is declared before the gate, so
// it outlives it.
struct recorder {
    std::string actions;
    read_gate gate{[this] { actions += 'P'; }, [this] { actions += 'R'; }};
};

struct step {
    bool hold;
    reason why;
};

// Builds the failure text for a sequence: a sign for hold or release, then the reason's enum value
// as a number.
std::string name_of(const std::vector<step>& steps)
{
    std::string text;
    for (const auto& s : steps)
        text += (s.hold ? "+" : "-") + std::to_string(static_cast<int>(s.why)) + " ";
    return text;
}

TEST(read_gate, named_orders_pause_once_and_resume_once_the_last_reason_goes)
{
    struct example {
        const char* name;
        std::vector<step> steps;
        std::string actions;
        bool held;
    };
    const std::vector<example> examples = {
        {"nothing held", {}, "", false},
        {"one reason held and released", {{true, reason::turn}, {false, reason::turn}}, "PR", false},
        {"a release of a reason not held", {{false, reason::share}}, "", false},
        {"a second reason does not pause again",
         {{true, reason::turn}, {true, reason::throttle}, {false, reason::turn}},
         "P",
         true},
        {"the last reason resumes whatever the order",
         {{true, reason::turn}, {true, reason::throttle}, {false, reason::turn}, {false, reason::throttle}},
         "PR",
         false},
        {"a reason held twice goes with one release",
         {{true, reason::share}, {true, reason::share}, {false, reason::share}},
         "PR",
         false},
        {"releasing another reason keeps the hold",
         {{true, reason::parked}, {false, reason::share}, {false, reason::frame_room}},
         "P",
         true},
        {"held again after resuming pauses again",
         {{true, reason::owed}, {false, reason::owed}, {true, reason::frame_room}},
         "PRP",
         true},
        {"refused is never released",
         {{true, reason::refused}, {false, reason::refused}, {true, reason::turn}, {false, reason::turn}},
         "P",
         true},
        {"refused keeps a connection whose other reasons go",
         {{true, reason::turn}, {true, reason::refused}, {false, reason::turn}},
         "P",
         true},
    };
    for (const auto& e : examples) {
        // Adds the row's name to a failure, since the expectations below are shared by all rows.
        SCOPED_TRACE(e.name);
        recorder r;
        for (const auto& s : e.steps)
            s.hold ? r.gate.hold(s.why) : r.gate.release(s.why);
        EXPECT_EQ(e.actions, r.actions);
        EXPECT_EQ(e.held, r.gate.held());
    }
}

// Every sequence of up to six holds and releases of three reasons, checked
// against the set of reasons it leaves: the gate pauses exactly when the set
// stops being empty and resumes exactly when it becomes empty again.
TEST(read_gate, every_order_of_holds_and_releases_of_three_reasons)
{
    const reason reasons[] = {reason::turn, reason::share, reason::throttle};
    // One letter is one possible step: three reasons, each held or released.
    const std::size_t letters = 6;
    std::size_t sequences = 0;
    for (std::size_t length = 0; length <= 6; ++length) {
        // Becomes 6 to the power of length; at length 0 it stays 1, so the empty sequence is tried
        // too.
        std::size_t count = 1;
        for (std::size_t i = 0; i < length; ++i)
            count *= letters;
        for (std::size_t code = 0; code < count; ++code) {
            std::vector<step> steps;
            // Reads code as base-6 digits, lowest first: digits 0 to 2 hold, 3 to 5 release, and
            // the remainder by 3 picks the reason. With length 2, code 9 gives digit 3, a release
            // of turn, then digit 1, a hold of share.
            for (std::size_t rest = code, i = 0; i < length; ++i, rest /= letters)
                steps.push_back({rest % letters < 3, reasons[rest % 3]});
            recorder r;
            std::set<reason> model;
            std::string expected;
            for (const auto& s : steps) {
                // Taken before the model changes, because afterwards a first hold looks the same
                // as a later one.
                const bool was_empty = model.empty();
                bool changed;
                if (s.hold) {
                    model.insert(s.why);
                    if (was_empty)
                        expected += 'P';
                    changed = r.gate.hold(s.why);
                    ASSERT_EQ(was_empty, changed) << name_of(steps);
                } else {
                    // Erasing a reason that is not held gives 0. Without this check, a release on
                    // an already empty set would count as a resume.
                    const bool had = model.erase(s.why) > 0;
                    if (had && model.empty())
                        expected += 'R';
                    changed = r.gate.release(s.why);
                    ASSERT_EQ(had && model.empty(), changed) << name_of(steps);
                }
                ASSERT_EQ(!model.empty(), r.gate.held()) << name_of(steps);
                for (const auto why : reasons)
                    ASSERT_EQ(model.count(why) > 0, r.gate.holds(why)) << name_of(steps);
            }
            // The steps above check what the calls return; this checks that the callbacks really
            // ran, in the same order.
            ASSERT_EQ(expected, r.actions) << name_of(steps);
            ++sequences;
        }
    }
    // The sum of 6^0 to 6^6: 1 + 6 + 36 + 216 + 1296 + 7776 + 46656. It fails if the loops skip
    // any sequence.
    EXPECT_EQ(55987u, sequences);
}

TEST(read_gate, a_closed_gate_neither_pauses_nor_resumes_and_stays_held)
{
    recorder r;
    r.gate.hold(reason::turn);
    // The single P comes from the hold before this call. Releasing turn, the only reason held,
    // would otherwise add an R.
    r.gate.close();
    r.gate.release(reason::turn);
    r.gate.hold(reason::share);
    r.gate.release(reason::share);
    EXPECT_EQ("P", r.actions);
    EXPECT_TRUE(r.gate.held());
}

}  // namespace
}  // namespace vyro::api::detail
