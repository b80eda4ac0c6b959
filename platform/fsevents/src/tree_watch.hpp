#pragma once
// One folder tree under inotify, turned into the folders that changed.
// Single-threaded: its owner reads events when fd() is readable, and calls
// rearm() once rearm_due() has passed.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace vyro::fsevents::detail {

// Folders in the order first seen, each once.
class change_set {
public:
    void add(const std::string& folder)
    {
        if (m_seen.insert(folder).second)
            m_order.push_back(folder);
    }
    bool empty() const { return m_order.empty(); }
    std::vector<std::string> take()
    {
        m_seen.clear();
        return std::move(m_order);
    }

private:
    std::vector<std::string> m_order;
    std::unordered_set<std::string> m_seen;
};

class tree_watch {
public:
    explicit tree_watch(std::string root);
    ~tree_watch();
    tree_watch(const tree_watch&) = delete;
    tree_watch& operator=(const tree_watch&) = delete;

    using clock = std::chrono::steady_clock;

    // Turns of watching a path that keeps changing under the watch before
    // the tree gives up for a while: a process renaming the root back and
    // forth would otherwise hold its owner's thread for as long as it runs.
    static constexpr int max_arm_turns = 32;
    // The pause after a turn given up, doubled after each one that fails
    // again up to the longest; the first success starts it over.
    static constexpr std::chrono::milliseconds first_rearm_pause{10};
    static constexpr std::chrono::milliseconds longest_rearm_pause{1000};

    // Creates the inotify instance and watches the tree as it is now (or
    // waits for the root to appear); reports nothing. False, after a log
    // line, when inotify is unavailable. A path that kept changing leaves
    // the tree unwatched with rearm_due() set.
    bool open();
    int fd() const { return m_fd; }

    // Reads every waiting event and adds the folders they concern.
    void read_events(change_set& changed);

    // Adds the folders one event concerns; read_events calls it for each
    // event read. Tests call it to take events one at a time.
    void handle(int wd, unsigned mask, const std::string& name, change_set& changed);

    // When the tree, given up on because its path kept changing, is to be
    // watched again; none while it is watched (or waited for).
    std::optional<clock::time_point> rearm_due() const { return m_rearm_due; }
    // Watches the tree afresh, as open() does, and reports the root: what
    // changed while nothing was watched is not known. Given up again, the
    // next pause is twice as long.
    void rearm(change_set& changed);

    // Called with each path just before its watch is added, inside the
    // window between the check that the folder is there and its watch;
    // tests change the tree there.
    void set_before_watch(std::function<void(const std::string& path)> hook) { m_before_watch = std::move(hook); }

    // The number of folders watched; for tests.
    std::size_t watched_folders() const { return m_folders.size(); }

private:
    // False when the path kept changing for max_arm_turns turns: the root
    // is then reported (with `changed`) and rearm_due() set.
    bool arm(change_set* changed);
    int add_tree(const std::string& relative, change_set* changed);
    int watch(const std::string& path, unsigned mask);
    void forget_subtree(const std::string& relative);
    void clear();
    std::string full(const std::string& relative) const;
    std::string report(const std::string& relative) const;

    std::string m_root;
    int m_fd = -1;
    std::unordered_map<int, std::string> m_folders;  // watch -> path below the root ("" is the root)
    int m_pending_wd = -1;                           // watch on an ancestor while the root is missing
    bool m_warned_limit = false;
    std::optional<clock::time_point> m_rearm_due;
    std::chrono::milliseconds m_rearm_pause = first_rearm_pause;
    std::function<void(const std::string&)> m_before_watch;
};

}  // namespace vyro::fsevents::detail
