// The read switch between a connection's read gate and the websocket
// library, against a model of the library's reading: at the end of each
// read's handler it issues the next read unless paused; its pause takes
// effect at once, its resume issues a read at once. Whatever the order of
// the gate's holds and releases, the looks posted by its releases and the
// ends of reads, the library never has two reads under way, issues no read
// while the gate holds, and, once the events have run out, reads exactly
// when the gate is open.
#include "read_switch.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "read_gate.hpp"

namespace vyro::api::detail {
namespace {

using reason = read_gate::reason;

// The library's reading of one connection, as websocketpp does it.
struct library_model {
    bool flag = true;
    int reads = 0;
    bool is_open = true;
    // Faults seen: a read issued beside another, or while the gate held.
    std::string faults;
    const read_gate* gate = nullptr;

    void issue()
    {
        if (reads != 0)
            faults += "a second read under way; ";
        if (gate && gate->held())
            faults += "a read issued while the gate holds; ";
        ++reads;
    }
    void pause() { flag = false; }
    void resume()
    {
        flag = true;
        issue();
    }
    bool reading() const { return reads != 0; }
    bool open() const { return is_open; }
    // The read under way ends: its handler issues the next one unless
    // paused; true when it issued none.
    bool end_read()
    {
        --reads;
        if (flag && is_open)
            issue();
        return reads == 0;
    }
};

// A connection: its gate, its switch, the looks its releases posted.
struct connection_model {
    library_model library;
    read_switch reading;
    int posted_looks = 0;
    read_gate gate{[this] { reading.pause(library); }, [this] { ++posted_looks; }};

    connection_model() { library.gate = &gate; }
    // The connection is open and read: one read under way.
    void start() { library.issue(); }
    void look() { reading.look(library, !gate.held()); }
    void run_posted_look()
    {
        if (posted_looks == 0)
            return;
        --posted_looks;
        look();
    }
    void end_read()
    {
        if (library.reads == 0)
            return;
        if (library.end_read())
            look();
    }
    // What follows once nothing else happens: every posted look runs, and
    // a read under way ends if the library would not read on after it.
    void settle()
    {
        for (int rounds = 0; rounds < 16; ++rounds) {
            while (posted_looks != 0)
                run_posted_look();
            if (library.reads == 0 || library.flag)
                return;
            end_read();
        }
    }
};

enum class event { hold_share, hold_turn, release_share, release_turn, look, read_ends };
const char* const event_names[] = {"+share ", "+turn ", "-share ", "-turn ", "look ", "end "};

void apply(connection_model& c, event e)
{
    switch (e) {
    case event::hold_share:
        c.gate.hold(reason::share);
        break;
    case event::hold_turn:
        c.gate.hold(reason::turn);
        break;
    case event::release_share:
        c.gate.release(reason::share);
        break;
    case event::release_turn:
        c.gate.release(reason::turn);
        break;
    case event::look:
        c.run_posted_look();
        break;
    case event::read_ends:
        c.end_read();
        break;
    }
}

// Every sequence of up to seven events: two reasons held and released, the
// looks the releases posted run late or early, reads ending between them.
TEST(read_switch, every_order_of_holds_releases_looks_and_read_ends)
{
    constexpr std::size_t kinds = 6;
    std::size_t sequences = 0;
    for (std::size_t length = 0; length <= 7; ++length) {
        std::size_t count = 1;
        for (std::size_t i = 0; i < length; ++i)
            count *= kinds;
        for (std::size_t code = 0; code < count; ++code) {
            std::vector<event> events;
            std::string name;
            for (std::size_t rest = code, i = 0; i < length; ++i, rest /= kinds) {
                events.push_back(static_cast<event>(rest % kinds));
                name += event_names[rest % kinds];
            }
            connection_model c;
            c.start();
            for (const auto e : events) {
                apply(c, e);
                ASSERT_EQ("", c.library.faults) << name;
                ASSERT_LE(c.library.reads, 1) << name;
            }
            c.settle();
            ASSERT_EQ("", c.library.faults) << name;
            if (c.gate.held()) {
                EXPECT_EQ(0, c.library.reads) << "read on while held: " << name;
            } else {
                // No lost wake-up: the library reads, and reads on.
                EXPECT_EQ(1, c.library.reads) << "not read once open: " << name;
                EXPECT_TRUE(c.library.flag) << name;
            }
            ++sequences;
        }
    }
    EXPECT_EQ(335923u, sequences);
}

// The orders that lost a connection's bytes when the library's own posted
// resume followed the gate: each now ends read once, or not at all.
TEST(read_switch, named_orders_that_raced_the_librarys_posted_resume)
{
    const struct {
        const char* name;
        std::vector<event> events;
        int reads_after;
    } rows[] = {
        // Released, then held again before the posted resume ran: that
        // resume must not read a connection the gate holds.
        {"a look that comes after the next hold",
         {event::hold_share, event::release_share, event::hold_turn, event::look},
         0},
        // ... and once the gate opens again, one read only.
        {"a stale look, then the gate opens",
         {event::hold_share, event::release_share, event::hold_turn, event::look, event::release_turn, event::look},
         1},
        // Held from outside the read under way, opened before it ended:
        // the library reads on after it, with nothing beside it.
        {"opened while the paused read is under way",
         {event::hold_share, event::release_share, event::look, event::read_ends},
         1},
        {"two looks for one opening",
         {event::hold_turn, event::release_turn, event::read_ends, event::look, event::look},
         1},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        connection_model c;
        c.start();
        for (const auto e : r.events)
            apply(c, e);
        EXPECT_EQ("", c.library.faults);
        c.settle();
        EXPECT_EQ(r.reads_after, c.library.reads);
    }
}

TEST(read_switch, a_closed_connection_is_not_resumed)
{
    connection_model c;
    c.start();
    c.gate.hold(reason::share);
    c.end_read();
    c.library.is_open = false;
    c.gate.release(reason::share);
    c.settle();
    EXPECT_EQ(0, c.library.reads);
    EXPECT_TRUE(c.reading.paused());
}

}  // namespace
}  // namespace vyro::api::detail
