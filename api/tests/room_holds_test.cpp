// The rules of what waits for room (waiting_room.hpp), against a model of a
// server: two users' accounts counted in units of one request, the router
// holding what was sent until it is answered, the room waker and the
// timer, and connections with real read gates. User A's connection A1
// sends requests while A holds its share, its count of waiting requests or
// the server's total; A2 is another connection of A, A3 one whose next
// frame waits for room, A4 one with a request parked and its next frame
// waiting for room; B is another user.
//
// Whatever the order of the events a waiting request sees (A's answers
// coming back, B's, A2 closing, A1 closing, the look that room coming back
// posts, the timer, the room time-out passing, A1 and A2 sending more):
// every request read is sent on or refused at most once, in order per
// connection; no look leaves a parked request waiting past its room
// time-out, whatever else its connection waits for; whenever a connection waits, the looker watches it, counts
// as a waiter of the room waker and has its timer armed or a look posted.
// Once the events run out, what the rules' own wakes bring (the looks, the
// timer, the router answering what it holds) leaves nothing waiting with no
// connection sending anything; then every request of an open connection
// has been sent on or refused exactly once, and every unit charged for
// waiting has come back.
#include "waiting_room.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vyro::api::detail {
namespace {

using reason = read_gate::reason;
using time_point = std::chrono::steady_clock::time_point;
constexpr std::chrono::milliseconds room_timeout{1000};

struct model_user {
    int share = 0;
    int pending_cap = 0;
    // Units of requests in the router, and the requests: they come back
    // when answered.
    int in_flight = 0;
    int requests = 0;
    // Units of messages charged as they arrived (they come back by
    // themselves) and of requests that wait (which wait on the rest).
    int passing = 0;
    int waiting = 0;
    // Units of routes and subscriptions: they stay.
    int lasting = 0;
    std::uint64_t returns = 0;
    int held() const { return in_flight + passing + waiting + lasting; }
};

struct model_connection {
    std::string name;
    int user = 0;
    read_gate gate;
    bool open = true;
    // The messages it sends, whether each arrived charged (`paid`) and
    // whether each was let in past the share (`owed`); the next to read.
    struct message {
        bool paid = false;
        bool owed = false;
    };
    std::vector<message> messages;
    std::size_t next = 0;
    // A frame that waits for room before its message (the last) is read.
    bool frame_waits = false;
    // What became of each message read: its number, sent on or refused.
    std::vector<std::pair<std::size_t, bool>> outcomes;
};

struct model_world;

// A request's units, given back when it goes (a waiting request's
// silently: it only makes way for itself).
struct model_request {
    model_world* world = nullptr;
    model_connection* from = nullptr;
    std::size_t number = 0;
    int passing = 0;
    int waiting = 0;
    model_request() = default;
    model_request(model_world* w, model_connection* c, std::size_t n, int paid) : world(w), from(c), number(n)
    {
        passing = paid;
    }
    model_request(model_request&& other) noexcept { *this = std::move(other); }
    model_request& operator=(model_request&& other) noexcept;
    ~model_request() { give_back(); }
    void give_back();
};

struct model_world {
    int total = 0;
    model_user users[2];
    // What the router holds: whose request, its units, and the connection
    // it was forwarded to (answered only while that one is read, or once
    // it closed), if any; or the bytes of an answer made at once, while
    // they wait to be written (`answered`).
    struct routed {
        int user = 0;
        int units = 0;
        const model_connection* answerer = nullptr;
        bool answered = false;
        bool answerable() const { return !answerer || !answerer->open || !answerer->gate.held(); }
    };
    std::deque<routed> router;
    // The route answers at once, inside the call that sends it on (a quick
    // handler run on the I/O thread): its user's count of waiting requests
    // goes down there, inside the look's quiet scope when the look sent it.
    bool quick_route = false;
    std::size_t waiters = 0;
    bool posted = false;
    std::uint64_t any_returns = 0;
    int quiet = 0;
    std::optional<time_point> timer;
    time_point now{};
    std::string faults;

    int held() const { return users[0].held() + users[1].held(); }
    bool refilling() const { return users[0].in_flight + users[0].passing + users[1].in_flight + users[1].passing > 0; }
    void wake()
    {
        if (!posted)
            posted = true;
    }
    // Room came back to `user`.
    void returned(int user)
    {
        ++users[user].returns;
        if (quiet == 0 && waiters != 0) {
            ++any_returns;
            wake();
        }
    }
    // One request of `user` (-1: anybody's) that can be answered now is;
    // false when none can.
    bool answer(int user)
    {
        for (auto it = router.begin(); it != router.end(); ++it) {
            if ((user >= 0 && it->user != user) || !it->answerable())
                continue;
            const int whose = it->user;
            users[whose].in_flight -= it->units;
            if (!it->answered)
                --users[whose].requests;
            router.erase(it);
            returned(whose);
            return true;
        }
        return false;
    }
    // A request into the router for `user`: within the share, or with what
    // it arrived with past it, within the total and the count of waiting
    // requests either way.
    bool inject(int user, model_request* item)
    {
        auto& u = users[user];
        if (u.requests >= u.pending_cap)
            return false;
        if (u.held() + 1 <= u.share && held() + 1 <= total) {
            route(user, 1);
            if (item)
                item->give_back();
            return true;
        }
        const int arrived = item ? item->passing + item->waiting : 0;
        if (arrived == 0 || held() + 1 > total)
            return false;
        u.passing -= item->passing;
        u.waiting -= item->waiting;
        item->passing = item->waiting = 0;
        route(user, arrived + 1);
        return true;
    }
    void route(int user, int units)
    {
        users[user].in_flight += units;
        if (!quick_route) {
            ++users[user].requests;
            router.push_back({user, units, nullptr, false});
            return;
        }
        router.push_back({user, units, nullptr, true});
        returned(user);
    }
};

model_request& model_request::operator=(model_request&& other) noexcept
{
    give_back();
    world = other.world;
    from = other.from;
    number = other.number;
    passing = std::exchange(other.passing, 0);
    waiting = std::exchange(other.waiting, 0);
    return *this;
}

void model_request::give_back()
{
    if (!world)
        return;
    auto& u = world->users[from->user];
    u.waiting -= waiting;
    waiting = 0;
    if (passing != 0) {
        u.passing -= passing;
        passing = 0;
        world->returned(from->user);
    }
}

// The environment of the rules: the model's accounts, router and waker.
struct model_env {
    using connection = model_connection;
    using request = model_request;
    struct quiet {
        quiet() : world(*current) { ++world.quiet; }
        ~quiet() { --world.quiet; }
        model_world& world;
    };
    static model_world* current;
    model_world& world;

    read_gate& gate(connection& c) { return c.gate; }
    room_facts facts(connection& c, const request*)
    {
        const auto& u = world.users[c.user];
        room_facts f;
        f.full = u.held() >= u.share;
        f.refills = u.in_flight + u.passing > 0;
        f.pending_full = u.requests >= u.pending_cap;
        f.total_room_can_come = world.refilling();
        f.own_returns = u.returns;
        f.any_returns = world.any_returns;
        return f;
    }
    std::size_t owed_answers(const std::shared_ptr<connection>& c)
    {
        std::size_t owed = 0;
        for (const auto& r : world.router)
            owed += r.answerer == c.get() ? 1 : 0;
        return owed;
    }
    bool take_on_arrival(const std::shared_ptr<connection>& c, request& item)
    {
        return sent(*c, item, world.inject(c->user, &item));
    }
    bool hold_waiting(connection& c, request& item, bool& paid)
    {
        auto& u = world.users[c.user];
        paid = item.passing != 0;
        if (paid) {
            u.passing -= item.passing;
            u.waiting += item.passing;
            item.waiting += std::exchange(item.passing, 0);
            return true;
        }
        return hold_unit(c, item);
    }
    bool take(const std::shared_ptr<connection>& c, request& item, bool paid)
    {
        if (!paid)
            item.give_back();
        return sent(*c, item, world.inject(c->user, paid ? &item : nullptr));
    }
    bool hold_again(connection& c, request& item, bool paid) { return paid ? true : hold_unit(c, item); }
    void refuse(const std::shared_ptr<connection>& c, request& item) { c->outcomes.emplace_back(item.number, false); }
    bool charge_waiting_frame(const std::shared_ptr<connection>& c)
    {
        auto& u = world.users[c->user];
        if (u.held() + 1 > u.share || world.held() + 1 > world.total)
            return false;
        u.passing += 1;
        c->frame_waits = false;
        c->gate.release(reason::frame_room);
        return true;
    }
    bool stopping() { return false; }
    void count_waiter(bool counted)
    {
        if (counted)
            ++world.waiters;
        else
            --world.waiters;
    }
    void wake() { world.wake(); }
    void take_wake() { world.posted = false; }
    bool wake_room_jobs() { return false; }
    void arm(time_point when) { world.timer = when; }
    void disarm() { world.timer.reset(); }

    bool hold_unit(connection& c, request& item)
    {
        if (world.held() + 1 > world.total)
            return false;
        world.users[c.user].waiting += 1;
        item.waiting += 1;
        return true;
    }
    static bool sent(connection& c, request& item, bool taken)
    {
        if (taken)
            c.outcomes.emplace_back(item.number, true);
        return taken;
    }
};
model_world* model_env::current = nullptr;

struct scenario {
    const char* name;
    int total;
    int share_a;
    int pending_a;
    // Units A and B have in the router at the start (one request each), of
    // which A's first `a2_answers` wait for A2's answer; A's routes.
    int in_flight_a;
    int in_flight_b;
    int a2_answers;
    int lasting_a;
    std::vector<model_connection::message> a1;
    std::vector<model_connection::message> a2;
    // A3: one message whose frame waits for room at the start.
    bool a3;
    bool quick_route = false;
    // A4: a request parked at the start, and its next message's frame
    // waiting for room.
    bool a4 = false;
};

// One run: the world, its connections and the rules.
struct model_server {
    model_world world;
    model_env env{world};
    waiting_room<model_env> room{env, room_timeout};
    std::vector<std::shared_ptr<model_connection>> connections;

    explicit model_server(const scenario& s)
    {
        model_env::current = &world;
        world.total = s.total;
        world.users[0].share = s.share_a;
        world.users[0].pending_cap = s.pending_a;
        world.users[1].share = s.total;
        world.users[1].pending_cap = 100;
        world.users[0].lasting = s.lasting_a;
        world.quick_route = s.quick_route;
        add("A1", 0, s.a1);
        add("A2", 0, s.a2);
        for (int i = 0; i < s.in_flight_a; ++i)
            put_in_router(0, i < s.a2_answers ? connections[1].get() : nullptr);
        for (int i = 0; i < s.in_flight_b; ++i)
            put_in_router(1, nullptr);
        if (s.a3) {
            auto& a3 = add("A3", 0, {{true, false}});
            a3.frame_waits = true;
            room.hold(connections.back(), reason::frame_room);
        }
        if (s.a4) {
            auto& a4 = add("A4", 0, {{false, false}, {true, false}});
            const auto& c = connections.back();
            a4.next = 1;
            room.park(c, model_request(&world, &a4, 0, 0), world.now);
            room.hold_after_message(c, false);
            a4.frame_waits = true;
            room.hold(c, reason::frame_room);
        }
        // What arrived charged was charged before any of this.
        for (const auto& c : connections)
            for (const auto& m : c->messages)
                if (m.paid && !c->frame_waits)
                    world.users[c->user].passing += 1;
    }
    ~model_server() { model_env::current = nullptr; }

    void put_in_router(int user, const model_connection* answerer)
    {
        world.users[user].in_flight += 1;
        world.users[user].requests += 1;
        world.router.push_back({user, 1, answerer, false});
    }
    model_connection& add(const char* name, int user, std::vector<model_connection::message> messages)
    {
        auto c = std::make_shared<model_connection>();
        c->name = name;
        c->user = user;
        c->messages = std::move(messages);
        connections.push_back(c);
        return *c;
    }

    // The connection's next message, read only while its gate is open: what
    // the server does with a request (server_dispatch.cpp), then its flow
    // control.
    bool send(const std::shared_ptr<model_connection>& c)
    {
        if (!c->open || c->gate.held() || c->frame_waits || c->next >= c->messages.size())
            return false;
        const auto message = c->messages[c->next];
        model_request item(&world, c.get(), c->next++, message.paid ? 1 : 0);
        if (room.parks(c))
            room.park(c, std::move(item), world.now);
        else if (!model_env::sent(*c, item, world.inject(c->user, &item)))
            room.park(c, std::move(item), world.now);
        room.hold_after_message(c, message.owed);
        return true;
    }
    bool close(const std::shared_ptr<model_connection>& c)
    {
        if (!c->open)
            return false;
        c->open = false;
        c->gate.close();
        room.forget(c);
        // A frame charged for a message never read goes with it.
        if (!c->frame_waits && c->next < c->messages.size())
            for (std::size_t i = c->next; i < c->messages.size(); ++i)
                if (c->messages[i].paid) {
                    world.users[c->user].passing -= 1;
                    world.returned(c->user);
                }
        c->next = c->messages.size();
        return true;
    }
    bool look()
    {
        if (!world.posted)
            return false;
        looked();
        return true;
    }
    bool fire_timer()
    {
        if (!world.timer)
            return false;
        world.now = std::max(world.now, *world.timer);
        world.timer.reset();
        looked();
        return true;
    }
    // A look: no parked request is left waiting past its time-out.
    void looked()
    {
        room.look(world.now);
        for (const auto& c : connections)
            if (const auto* first = room.first_parked(c); first && c->open && world.now - first->since >= room_timeout)
                world.faults += c->name + " keeps a request parked past its room time-out; ";
    }

    // What must hold after every step; "" when it does.
    std::string check()
    {
        std::string faults = std::exchange(world.faults, std::string());
        for (const auto& c : connections) {
            for (std::size_t i = 1; i < c->outcomes.size(); ++i)
                if (c->outcomes[i].first <= c->outcomes[i - 1].first)
                    faults += c->name + ": message " + std::to_string(c->outcomes[i].first) + " out of order; ";
            if (!c->open)
                continue;
            if (!room.parks(c) && !room.waits_for_room(*c))
                continue;
            if (!room.watches(c))
                faults += c->name + " waits unwatched; ";
            if (!room.counted() || world.waiters == 0)
                faults += c->name + " waits with no waiter counted; ";
            if (!world.timer && !world.posted)
                faults += c->name + " waits with no timer and no look posted; ";
        }
        // Each parked request holds one unit while it waits, and nothing
        // else does.
        for (int user = 0; user < 2; ++user) {
            std::size_t parked = 0;
            for (const auto& c : connections)
                if (c->user == user)
                    parked += room.parked_count(c);
            if (static_cast<std::size_t>(world.users[user].waiting) != parked)
                faults += "user " + std::to_string(user) + " holds " + std::to_string(world.users[user].waiting) +
                          " units for " + std::to_string(parked) + " waiting requests; ";
        }
        return faults;
    }
    bool anything_waits()
    {
        for (const auto& c : connections)
            if (c->open && (room.parks(c) || room.waits_for_room(*c)))
                return true;
        return false;
    }
    // Runs what the rules' own wakes bring (looks, the timer, the router
    // answering), and, with `sending`, the connections' remaining messages
    // as they are read; false when that did not settle.
    bool settle(bool sending, std::string& faults)
    {
        for (int step = 0; step < 400; ++step) {
            if (world.posted)
                look();
            else if (sending && send_any())
                ;
            else if (world.answer(-1))
                ;
            else if (world.timer)
                fire_timer();
            else
                return true;
            faults += check();
            if (!faults.empty())
                return false;
        }
        return false;
    }
    bool send_any()
    {
        for (const auto& c : connections)
            if (send(c))
                return true;
        return false;
    }
};

enum class event { send_a1, send_a2, answer_a, answer_b, close_a2, close_a1, look, timer, time_out };
constexpr std::size_t event_kinds = 9;
const char* const event_names[] = {"A1-sends ",  "A2-sends ", "A-answered ", "B-answered ", "A2-closes ",
                                   "A1-closes ", "look ",     "timer ",      "time-out "};

// False when the event could not happen now (nothing to look at, no timer,
// a connection not read or closed already): the order is then the same as
// a shorter one, tried on its own.
bool apply(model_server& m, event e)
{
    switch (e) {
    case event::send_a1:
        return m.send(m.connections[0]);
    case event::send_a2:
        return m.send(m.connections[1]);
    case event::answer_a:
        return m.world.answer(0);
    case event::answer_b:
        return m.world.answer(1);
    case event::close_a2:
        return m.close(m.connections[1]);
    case event::close_a1:
        return m.close(m.connections[0]);
    case event::look:
        return m.look();
    case event::timer:
        return m.fire_timer();
    case event::time_out:
        m.world.now += room_timeout;
        return true;
    }
    return false;
}

// Runs one order of events and what follows it; "" when every rule held.
// `ran`: whether every event could happen.
std::string run(const scenario& s, const std::vector<event>& events, bool& ran)
{
    model_server m(s);
    std::string faults = m.check();
    ran = false;
    for (const auto e : events) {
        if (!apply(m, e))
            return "";
        faults += m.check();
        if (!faults.empty())
            return faults;
    }
    // Nothing is sent: the rules' own wakes release every connection.
    if (!m.settle(false, faults))
        return faults.empty() ? "did not settle" : faults;
    if (m.anything_waits())
        return "still waits once nothing more came";
    // The rest is read and settles too.
    if (!m.settle(true, faults))
        return faults.empty() ? "did not settle while sending" : faults;
    if (m.anything_waits())
        return "still waits after the rest was read";
    for (const auto& c : m.connections) {
        if (!c->open)
            continue;
        if (c->outcomes.size() != c->messages.size())
            return c->name + ": " + std::to_string(c->outcomes.size()) + " of " + std::to_string(c->messages.size()) +
                   " messages sent on or refused";
    }
    for (int user = 0; user < 2; ++user) {
        const auto& u = m.world.users[user];
        if (u.held() != u.lasting || u.requests != 0)
            return "user " + std::to_string(user) + " still holds " + std::to_string(u.held()) + " units";
    }
    if (m.world.waiters != 0 || m.room.counted())
        return "still counted as a waiter";
    if (m.world.timer)
        return "timer still armed";
    ran = true;
    return "";
}

using message = model_connection::message;
const message plain{false, false};
const message arrived_charged{true, false};
const message past_the_share{false, true};

const scenario scenarios[] = {
    // A holds its share in requests the router holds: A1's wait for them.
    {"its user's share", 10, 2, 8, 1, 1, 0, 0, {plain, past_the_share, plain}, {plain}, true},
    // A has as many requests in the router as it may, both forwarded to
    // A2, which must be read to answer them.
    {"its user's count of waiting requests", 10, 8, 2, 2, 1, 2, 0, {plain, plain, plain}, {plain}, false},
    // The server holds all it may; A1's first messages were charged as
    // they arrived and wait for the total only.
    {"the server's total", 6, 3, 8, 1, 2, 0, 0, {arrived_charged, arrived_charged, plain}, {plain}, false},
    // A's share is its routes: once its one request is answered nothing of
    // A comes back by itself, and its connections are read on.
    {"a share held by what stays", 10, 2, 8, 1, 1, 0, 2, {plain, past_the_share, plain}, {plain}, false},
    // Requests answered at once, as the pipelining clients' GETs are: what
    // they give back inside a look wakes nobody; their answers' bytes,
    // written later, do.
    {"answers made at once", 10, 2, 2, 1, 1, 0, 0, {plain, past_the_share, plain}, {plain, plain}, true, true},
    // A's share is its request in the router and A4's parked one: A4's
    // frame waits for the same room its parked request does.
    {"a request parked behind a frame waiting for room", 10, 2, 8, 1, 1, 0, 0, {plain}, {plain}, false, false, true},
};

// Tries `events` and every order that extends it by up to `more` events; an
// order with an event that could not happen is the same as a shorter one,
// and so is every order that extends it. Counts the orders tried whole.
void sweep(const scenario& s, std::vector<event>& events, std::size_t more, std::size_t& orders)
{
    bool ran = false;
    const std::string faults = run(s, events, ran);
    if (!faults.empty()) {
        std::string name;
        for (const auto e : events)
            name += event_names[static_cast<int>(e)];
        FAIL() << faults << " after: " << name;
    }
    if (!ran)
        return;
    ++orders;
    if (more == 0)
        return;
    for (std::size_t kind = 0; kind < event_kinds; ++kind) {
        events.push_back(static_cast<event>(kind));
        sweep(s, events, more - 1, orders);
        events.pop_back();
        if (::testing::Test::HasFatalFailure())
            return;
    }
}

TEST(room_holds, every_order_of_the_events_a_waiting_request_sees)
{
    for (const auto& s : scenarios) {
        SCOPED_TRACE(s.name);
        std::vector<event> events;
        std::size_t orders = 0;
        sweep(s, events, 6, orders);
        ASSERT_FALSE(HasFatalFailure());
        // Most orders can happen: the events are not all refused at once.
        EXPECT_LT(20000u, orders);
    }
}

}  // namespace
}  // namespace vyro::api::detail
