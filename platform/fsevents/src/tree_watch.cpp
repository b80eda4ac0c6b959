#include "tree_watch.hpp"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include "vyro/kit/logger.hpp"

namespace vyro::fsevents::detail {

namespace {

constexpr unsigned folder_events = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY | IN_ATTRIB |
                                   IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
constexpr unsigned ancestor_events = IN_CREATE | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

bool is_directory(const std::string& path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// A watch refused for a folder that the same lookup found a moment before:
// the path changed in between.
bool changed_again(int error) { return error == ENOENT || error == ENOTDIR; }

std::string parent_of(const std::string& path)
{
    std::string::size_type slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

}  // namespace

tree_watch::tree_watch(std::string root) : m_root(std::move(root))
{
    while (m_root.size() > 1 && m_root.back() == '/')
        m_root.pop_back();
    if (m_root.empty())
        m_root = ".";
}

tree_watch::~tree_watch()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

bool tree_watch::open()
{
    m_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (m_fd < 0) {
        VYRO_LOG_ERROR("util", "cannot watch %s: inotify unavailable, errno %d\n", m_root.c_str(), errno);
        return false;
    }
    arm(nullptr);
    return true;
}

std::string tree_watch::full(const std::string& relative) const
{
    if (relative.empty())
        return m_root;
    return m_root == "/" ? "/" + relative : m_root + "/" + relative;
}

std::string tree_watch::report(const std::string& relative) const
{
    std::string path = full(relative);
    if (path.back() != '/')
        path += '/';
    return path;
}

void tree_watch::clear()
{
    for (const auto& entry : m_folders)
        ::inotify_rm_watch(m_fd, entry.first);
    m_folders.clear();
    if (m_pending_wd >= 0)
        ::inotify_rm_watch(m_fd, m_pending_wd);
    m_pending_wd = -1;
}

// Watches the root when it exists; otherwise its nearest existing ancestor,
// until the path toward the root grows. With `changed`, a root that has
// just appeared is reported with every non-empty folder in it.
//
// A folder found and then watched can go in between: the watch fails with
// ENOENT, or ENOTDIR when a file took its place, although the same lookup
// found a folder a moment before. The path has changed again, so look once
// more; giving up there would leave the stream deaf for good. Every turn
// follows such a change or a step toward the root, so the loop would end
// once the path stops changing; a path that never stops (a process renaming
// it back and forth) is given up after max_arm_turns turns, its root
// reported ("look at everything again"), and watched again after a pause
// (rearm_due), the thread free meanwhile.
bool tree_watch::arm(change_set* changed)
{
    m_rearm_due.reset();
    for (int turn = 0;; ++turn) {
        if (turn == max_arm_turns) {
            clear();
            VYRO_LOG_WARNING("util",
                             "cannot watch %s: its path changed under each of %d watches; trying again in %lld ms\n",
                             m_root.c_str(), max_arm_turns, static_cast<long long>(m_rearm_pause.count()));
            if (changed != nullptr)
                changed->add(report(""));
            m_rearm_due = clock::now() + m_rearm_pause;
            m_rearm_pause = std::min(m_rearm_pause * 2, longest_rearm_pause);
            return false;
        }
        if (is_directory(m_root)) {
            int error = add_tree("", changed);
            if (error == 0) {
                if (changed != nullptr)
                    changed->add(report(""));
                m_rearm_pause = first_rearm_pause;
                return true;
            }
            if (changed_again(error))
                continue;
            VYRO_LOG_WARNING("util", "cannot watch %s, errno %d\n", m_root.c_str(), error);
            return true;
        }
        std::string ancestor = parent_of(m_root);
        std::string toward = m_root;
        while (!is_directory(ancestor) && ancestor != "/" && ancestor != ".") {
            toward = ancestor;
            ancestor = parent_of(ancestor);
        }
        int wd = watch(ancestor, ancestor_events);
        if (wd < 0) {
            int error = errno;
            if (changed_again(error) && ancestor != "/" && ancestor != ".")
                continue;
            VYRO_LOG_WARNING("util", "cannot watch %s for %s to appear, errno %d\n", ancestor.c_str(), m_root.c_str(),
                             error);
            return true;
        }
        m_pending_wd = wd;
        // The next step toward the root may have appeared before the watch.
        if (!is_directory(toward)) {
            m_rearm_pause = first_rearm_pause;
            return true;
        }
        ::inotify_rm_watch(m_fd, m_pending_wd);
        m_pending_wd = -1;
    }
}

void tree_watch::rearm(change_set& changed)
{
    clear();
    // Whatever happened while nothing was watched.
    changed.add(report(""));
    arm(&changed);
}

int tree_watch::watch(const std::string& path, unsigned mask)
{
    if (m_before_watch)
        m_before_watch(path);
    return ::inotify_add_watch(m_fd, path.c_str(), mask);
}

// Watches `relative` and every folder below it. Returns 0 when `relative`
// itself is watched, else the error of its watch; a folder below that goes
// meanwhile is left out, as its parent reports it gone.
int tree_watch::add_tree(const std::string& relative, change_set* changed)
{
    int top_error = 0;
    std::vector<std::string> stack{relative};
    while (!stack.empty()) {
        std::string folder = std::move(stack.back());
        stack.pop_back();
        std::string path = full(folder);
        // Below the root a link is an entry, not a folder to enter.
        unsigned mask = folder_events | (folder.empty() ? 0u : static_cast<unsigned>(IN_DONT_FOLLOW));
        int wd = watch(path, mask);
        if (wd < 0) {
            int error = errno;
            if ((error == ENOSPC || error == ENOMEM) && !m_warned_limit) {
                m_warned_limit = true;
                VYRO_LOG_ERROR("util", "cannot watch %s: the system's watch limit is reached\n", path.c_str());
            }
            if (folder == relative)
                top_error = error;
            continue;
        }
        m_folders[wd] = folder;
        DIR* listing = ::opendir(path.c_str());
        if (listing == nullptr)
            continue;
        bool has_entries = false;
        while (dirent* entry = ::readdir(listing)) {
            std::string name = entry->d_name;
            if (name == "." || name == "..")
                continue;
            has_entries = true;
            std::string child = folder.empty() ? name : folder + "/" + name;
            bool directory = entry->d_type == DT_DIR;
            if (entry->d_type == DT_UNKNOWN) {
                struct stat info {};
                directory = ::lstat(full(child).c_str(), &info) == 0 && S_ISDIR(info.st_mode);
            }
            if (directory)
                stack.push_back(std::move(child));
        }
        ::closedir(listing);
        if (changed != nullptr && has_entries)
            changed->add(report(folder));
    }
    return top_error;
}

void tree_watch::forget_subtree(const std::string& relative)
{
    const std::string prefix = relative + "/";
    for (auto it = m_folders.begin(); it != m_folders.end();) {
        if (it->second == relative || it->second.compare(0, prefix.size(), prefix) == 0) {
            ::inotify_rm_watch(m_fd, it->first);
            it = m_folders.erase(it);
        } else {
            ++it;
        }
    }
}

void tree_watch::read_events(change_set& changed)
{
    alignas(inotify_event) char buffer[64 * 1024];
    for (;;) {
        ssize_t n = ::read(m_fd, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        for (char* p = buffer; p < buffer + n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(p);
            std::string name = event->len > 0 ? std::string(event->name) : std::string();
            handle(event->wd, event->mask, name, changed);
            p += sizeof(inotify_event) + event->len;
        }
    }
}

void tree_watch::handle(int wd, unsigned mask, const std::string& name, change_set& changed)
{
    if (mask & IN_Q_OVERFLOW) {
        // Changes were lost, the root's own going among them perhaps: say
        // "everything" and watch the tree afresh.
        changed.add(report(""));
        clear();
        arm(nullptr);
        return;
    }
    if (wd == m_pending_wd && m_pending_wd >= 0) {
        clear();
        arm(&changed);
        return;
    }
    auto it = m_folders.find(wd);
    if (it == m_folders.end())
        return;
    const std::string folder = it->second;
    if (mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) {
        if (folder.empty()) {
            // The root itself went away (or was moved): report it and wait
            // for a folder to appear at its path again.
            changed.add(report(""));
            clear();
            arm(&changed);
        } else if (mask & IN_IGNORED) {
            m_folders.erase(it);
        }
        return;
    }
    // The folder comes before anything found inside a new sub-folder.
    changed.add(report(folder));
    const std::string child = folder.empty() ? name : folder + "/" + name;
    if ((mask & IN_ISDIR) && !name.empty()) {
        if (mask & (IN_MOVED_FROM | IN_DELETE))
            forget_subtree(child);
        if (mask & (IN_CREATE | IN_MOVED_TO))
            add_tree(child, &changed);
    }
}

}  // namespace vyro::fsevents::detail
