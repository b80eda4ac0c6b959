// What a crash or a power loss may take, end to end: the order in which a
// road makes its depot and its saved state durable (recorded through the
// kit's durability observer), a "next.json" cut short the way an unflushed
// save can be, a cache entry cut short, and the removal of older builds once
// a build is installed.

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "pipeline_publish_support.hpp"
#include "vyro/kit/durability.hpp"

namespace vyro::pipeline::testing {
namespace {

using S = updates::Status;
using kind_t = vyro::kit::durability_event::kind_t;

bool ends_with(const std::string& text, const std::string& end)
{
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Every flush and rename of the process, in order, with the thread that made
// it; for a rename of "next.json", the depot states the file held right
// after it (the save runs under the pipeline's lock, so no other save can
// change the file before it is read here).
class durability_record {
public:
    struct event {
        kind_t kind;
        std::string path;
        std::thread::id thread;
        std::map<std::string, int> states;  // renames of "next.json" only
    };

    durability_record()
    {
        vyro::kit::set_durability_observer([this](const vyro::kit::durability_event& e) {
            event recorded{e.kind, e.path, std::this_thread::get_id(), {}};
            if (e.kind == kind_t::renamed && ends_with(e.path, "/next.json")) {
                const auto saved = pipeline::load_depository(e.path);
                for (const auto& depot : saved.depots())
                    recorded.states[depot.name()] = depot.state();
            }
            std::lock_guard<std::mutex> lock(m_mutex);
            m_events.push_back(std::move(recorded));
        });
    }
    ~durability_record() { vyro::kit::set_durability_observer({}); }

    std::vector<event> events() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_events;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<event> m_events;
};

// Whether the save renamed at `at` was flushed: its own thread's event just
// before the rename is the sync of its temporary file.
bool flushed(const std::vector<durability_record::event>& events, std::size_t at, const std::string& target)
{
    for (std::size_t i = at; i-- > 0;)
        if (events[i].thread == events[at].thread)
            return events[i].kind == kind_t::file_synced &&
                   events[i].path.find("/." + target + ".tmp") != std::string::npos;
    return false;
}

bool in_flight(int state)
{
    return state == updates::Depot::REQUESTED || state == updates::Depot::DOWNLOADING ||
           state == updates::Depot::DOWNLOADED || state == updates::Depot::VERIFYING;
}

class durability_test : public published_build_fixture {
protected:
    std::unique_ptr<pipeline> run_until(int state)
    {
        m_recorder.clear();
        auto p = std::make_unique<pipeline>();
        p->set_status_callback(m_recorder.callback());
        EXPECT_TRUE(p->check_for_updates());
        EXPECT_TRUE(m_recorder.wait_for(state));
        return p;
    }

    std::set<std::string> cache_entries() const
    {
        std::set<std::string> found;
        if (fs::exists(m_storage / "cache"))
            for (fs::directory_iterator it(m_storage / "cache"), end; it != end; ++it)
                found.insert(it->path().filename().string());
        return found;
    }

    status_recorder m_recorder;
};

TEST_F(durability_test, a_depot_is_on_the_disk_before_the_state_that_names_it_and_in_flight_saves_are_not_flushed)
{
    const depot_files files = {{"app.dat", noise(300000, 1)}, {"bin/tool", "tool"}, {"doc/deep/readme", "hi"}};
    make_depot(5, "app", files);
    publish(5, {{"app", {true, {}, false, false}}});

    std::vector<durability_record::event> events;
    {
        durability_record record;
        auto p = run_until(S::UPDATE_READY);
        p.reset();
        events = record.events();
    }
    EXPECT_EQ(files, file_tree(depot_path(5, "app")));

    // The saves of "next.json", by what they say of the depot.
    std::size_t first_published = events.size();
    std::size_t present_save = events.size();
    int in_flight_saves = 0;
    for (std::size_t i = 0; i < events.size(); ++i) {
        const auto& e = events[i];
        if (e.kind != kind_t::renamed || !ends_with(e.path, "/next.json") || e.states.count("app") == 0)
            continue;
        const int state = e.states.at("app");
        SCOPED_TRACE("save " + std::to_string(i) + " with the depot in state " + std::to_string(state));
        if (in_flight(state)) {
            ++in_flight_saves;
            EXPECT_FALSE(flushed(events, i, "next.json"));
            continue;
        }
        if (state == updates::Depot::VERIFIED || state == updates::Depot::PRESENT) {
            EXPECT_TRUE(flushed(events, i, "next.json"));
            first_published = std::min(first_published, i);
            if (state == updates::Depot::PRESENT && present_save == events.size())
                present_save = i;
        }
    }
    EXPECT_GT(in_flight_saves, 0);
    ASSERT_LT(present_save, events.size()) << "no save said the depot was present";

    // Before the first save that names the published depot: each file's
    // write-back started, then the staged tree's file system synced (its
    // files' data and every folder of the tree).
    const auto tree_synced = std::find_if(events.begin(), events.end(), [](const durability_record::event& e) {
        return e.kind == kind_t::file_system_synced && e.path.find(".staging") != std::string::npos;
    });
    ASSERT_NE(events.end(), tree_synced);
    EXPECT_LT(static_cast<std::size_t>(tree_synced - events.begin()), first_published);
    for (const auto& [name, content] : files) {
        SCOPED_TRACE(name);
        const auto started =
            std::find_if(events.begin(), events.end(), [&name = name](const durability_record::event& e) {
                return e.kind == kind_t::writeback_started && e.path.find(".staging/" + name) != std::string::npos &&
                       ends_with(e.path, "/" + name);
            });
        ASSERT_NE(events.end(), started);
        EXPECT_LT(started, tree_synced);
    }
    // The build's folder, which the tree was renamed into, as well.
    const auto build_folder = std::find_if(events.begin(), events.end(), [&](const durability_record::event& e) {
        return e.kind == kind_t::folder_synced && ends_with(e.path, "/depots/5");
    });
    ASSERT_NE(events.end(), build_folder);
    EXPECT_LT(static_cast<std::size_t>(build_folder - events.begin()), first_published);
    // Every save of "current.json" is flushed.
    for (std::size_t i = 0; i < events.size(); ++i) {
        if (events[i].kind == kind_t::renamed && ends_with(events[i].path, "/current.json")) {
            EXPECT_TRUE(flushed(events, i, "current.json")) << "save " << i;
        }
    }
}

// "next.json" as a crash may leave an unflushed save: the next start reads
// an empty build, and the next check fetches the build again and it can be
// installed.
TEST_F(durability_test, a_next_json_cut_short_loads_as_an_empty_build_and_the_next_check_recovers)
{
    const depot_files files = {{"a", "one"}, {"sub/b", noise(70000, 2)}};
    make_depot(5, "app", files);
    publish(5, {{"app", {true, {}, false, false}}});
    {
        auto p = run_until(S::UPDATE_READY);
    }
    const std::string whole = read_file(storage("next.json"));
    ASSERT_FALSE(whole.empty());
    struct cut_case {
        const char* name;
        std::size_t size;
    };
    for (const cut_case& cut : {cut_case{"zero bytes", 0}, cut_case{"half", whole.size() / 2}}) {
        SCOPED_TRACE(cut.name);
        write_file(storage("next.json"), whole.substr(0, cut.size));
        EXPECT_TRUE(pipeline::load_depository(storage("next.json")).build_id().empty());
        {
            pipeline started;
            EXPECT_TRUE(started.next_depository().build_id().empty());
        }
        auto p = run_until(S::UPDATE_READY);
        const auto next = p->next_depository();
        EXPECT_EQ("5", next.build_id());
        ASSERT_EQ(1, next.depots_size());
        EXPECT_EQ(updates::Depot::PRESENT, next.depots(0).state());
        EXPECT_EQ(files, file_tree(depot_path(5, "app")));
        EXPECT_EQ(updates::Depot::PRESENT, pipeline::load_depository(storage("next.json")).depots(0).state());
    }
    {
        pipeline p;
        p.promote_build();
        EXPECT_EQ("5", p.current_depository().build_id());
    }
    EXPECT_EQ("5", pipeline::load_depository(storage("current.json")).build_id());
    EXPECT_EQ(files, file_tree(depot_path(5, "app")));
}

// A cached capsule is never flushed on its own: whatever a crash left of it
// is checked against its mac when it is used, and a damaged one is fetched
// again.
TEST_F(durability_test, a_cache_entry_cut_short_is_not_used_and_the_depot_is_fetched)
{
    const depot_files files = {{"a", noise(50000, 3)}};
    make_depot(5, "app", files);
    const auto published = publish(5, {{"app", {true, {}, false, false}}});
    ASSERT_EQ(1u, published.depots.size());
    const std::string mac = published.depots.front().mac;
    {
        auto p = run_until(S::UPDATE_READY);
    }
    const fs::path entry = m_storage / "cache" / mac;
    ASSERT_TRUE(fs::exists(entry));
    const std::string capsule = read_file(entry);
    for (const std::size_t size : {std::size_t{0}, capsule.size() / 2}) {
        SCOPED_TRACE("cache entry cut to " + std::to_string(size) + " bytes");
        // The same depot in a new build: the cache would serve it.
        const int build = size == 0 ? 6 : 7;
        make_depot(build, "app", files);
        const auto again = publish(build, {{"app", {true, {}, false, false}}});
        ASSERT_EQ(mac, again.depots.front().mac) << "the same tree makes the same capsule";
        write_file(entry, capsule.substr(0, size), 0600);
        m_service->clear_requests();
        auto p = run_until(S::UPDATE_READY);
        EXPECT_EQ(files, file_tree(depot_path(build, "app")));
        bool fetched = false;
        for (const auto& request : m_service->requests())
            fetched = fetched || request.path.rfind("/depots/" + std::to_string(build) + "/app", 0) == 0;
        EXPECT_TRUE(fetched) << "the damaged entry was taken as it was";
        p.reset();
        // The fetched capsule replaced the damaged one.
        EXPECT_EQ(capsule, read_file(entry));
    }
}

// The installer's launch forgets the installed build; the promotion of the
// next one still leaves only its own folder below "depots" and only its
// capsules in the cache. A link there goes as a link.
TEST_F(durability_test, promotion_removes_older_builds_folders_and_cache_entries)
{
    make_depot(5, "app", {{"a", "five"}});
    make_depot(5, "lib", {{"l", "lib five"}});
    const auto five = publish(5, {{"app", {true, {}, false, false}}, {"lib", {true, {}, false, false}}});
    {
        auto p = run_until(S::UPDATE_READY);
        p->promote_build();
    }
    ASSERT_TRUE(fs::exists(depot_path(5, "app")));
    // As the installer's launch leaves it: no installed build recorded.
    ASSERT_TRUE(pipeline::save_depository({}, storage("current.json")));
    const fs::path outside = m_root / "outside";
    write_file(outside / "keep", "not the pipeline's");
    fs::create_symlink(outside, m_storage / "depots" / "4");

    make_depot(6, "app", {{"a", "six"}});
    make_depot(6, "lib", {{"l", "lib five"}});  // unchanged: its capsule stays
    const auto six = publish(6, {{"app", {true, {}, false, false}}, {"lib", {true, {}, false, false}}});
    {
        auto p = run_until(S::UPDATE_READY);
        p->promote_build();
    }  // the background removal ends with the pipeline
    std::set<std::string> builds;
    for (fs::directory_iterator it(m_storage / "depots"), end; it != end; ++it)
        builds.insert(it->path().filename().string());
    EXPECT_EQ((std::set<std::string>{"6"}), builds);
    EXPECT_EQ("six", read_file(depot_path(6, "app") / "a"));
    EXPECT_EQ("not the pipeline's", read_file(outside / "keep"));
    std::map<std::string, std::string> macs_five;
    std::map<std::string, std::string> macs_six;
    for (const auto& depot : five.depots)
        macs_five[depot.name] = depot.mac;
    for (const auto& depot : six.depots)
        macs_six[depot.name] = depot.mac;
    ASSERT_NE(macs_five["app"], macs_six["app"]);
    ASSERT_EQ(macs_five["lib"], macs_six["lib"]);
    EXPECT_EQ((std::set<std::string>{macs_six["app"], macs_six["lib"]}), cache_entries());
    expect_clean_storage();
}

}  // namespace
}  // namespace vyro::pipeline::testing
