#pragma once
// A scratch root laid out as a real machine for tests with several local
// users: "Users" root's with mode 0755, "Users/Shared" root's with mode 1777
// (sticky), and the home folders the password database gives the users a
// test plays, each below the root and owned by its user.
//
//     vyro::testing::scratch_root root;
//     vyro::testing::lay_out_machine(root.root());
//     vyro::testing::make_home(root.root(), vyro::testing::www_uid);
//
// The users: root; uid 65534 ("nobody", home /nonexistent, other_user.hpp's
// other_uid) and uid 33 ("www-data", home /var/www), the second
// unprivileged user with an account. Helpers throw when they cannot make
// what they promise.

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>

#include <boost/filesystem.hpp>

namespace vyro::testing {

constexpr uid_t www_uid = 33;
constexpr gid_t www_gid = 33;

// A folder with its owner and exact mode.
inline void set_owner_and_mode(const boost::filesystem::path& path, uid_t uid, gid_t gid, mode_t mode)
{
    if (::chown(path.c_str(), uid, gid) != 0 || ::chmod(path.c_str(), mode) != 0)
        throw std::runtime_error("cannot give " + path.string() + " its owner and mode");
}

// "Users" (root, 0755) and "Users/Shared" (root, 1777) below `root`.
inline void lay_out_machine(const boost::filesystem::path& root)
{
    boost::filesystem::create_directories(root / "Users/Shared");
    set_owner_and_mode(root / "Users", 0, 0, 0755);
    set_owner_and_mode(root / "Users/Shared", 0, 0, 01777);
}

// The home folder of `uid` as the password database names it.
inline std::string home_of(uid_t uid)
{
    struct passwd* entry = ::getpwuid(uid);
    if (entry == nullptr || entry->pw_dir == nullptr || entry->pw_dir[0] != '/')
        throw std::runtime_error("uid " + std::to_string(uid) + " has no home folder");
    return entry->pw_dir;
}

// The user's home folder below `root`, theirs with mode 0755; the folders
// above it root's with mode 0755.
inline boost::filesystem::path make_home(const boost::filesystem::path& root, uid_t uid)
{
    const std::string home = home_of(uid);
    const boost::filesystem::path path = root / home.substr(1);
    boost::filesystem::create_directories(path);
    for (boost::filesystem::path above = path.parent_path();
         above != root && above.string().size() > root.string().size(); above = above.parent_path())
        set_owner_and_mode(above, 0, 0, 0755);
    struct passwd* entry = ::getpwuid(uid);
    set_owner_and_mode(path, uid, entry != nullptr ? entry->pw_gid : uid, 0755);
    return path;
}

// Where the user keeps their own updater storage folder below `root`.
inline boost::filesystem::path own_storage_folder(const boost::filesystem::path& root, uid_t uid)
{
    return root / home_of(uid).substr(1) / "Library/Application Support/QUARVO/Updates";
}

// A step for race_as_scenario (other_user.hpp): a user who takes the name
// `name` as a folder open to everyone, moves it away and removes it, again
// and again, racing whoever wants that name.
inline auto take_and_drop(const boost::filesystem::path& name)
{
    const boost::filesystem::path moved = name.parent_path() / (name.filename().string() + ".moved");
    return [name, moved] {
        ::mkdir(name.c_str(), 0777);
        ::chmod(name.c_str(), 0777);
        ::rename(name.c_str(), moved.c_str());
        ::rmdir(moved.c_str());
        return true;
    };
}

// Who runs the code under test: a user, or root (raised by a user through
// pkexec when `raised_by` is set).
struct runner {
    runner(uid_t user = 0, std::optional<uid_t> by = std::nullopt) : uid(user), raised_by(by) {}

    uid_t uid;
    std::optional<uid_t> raised_by;

    // The user's primary group.
    gid_t gid() const
    {
        struct passwd* entry = ::getpwuid(uid);
        return entry != nullptr ? entry->pw_gid : uid;
    }
    std::string name() const
    {
        if (uid != 0)
            return "uid " + std::to_string(uid);
        return raised_by ? "root raised by uid " + std::to_string(*raised_by) : "root";
    }
};

// The shared one, and root's own.
inline boost::filesystem::path shared_storage_folder(const boost::filesystem::path& root)
{
    return root / "Users/Shared/QUARVO";
}
inline boost::filesystem::path roots_storage_folder(const boost::filesystem::path& root)
{
    return root / "Library/Application Support/QUARVO";
}

// An id that neither the user nor the group database knows, from `from` up
// and not in `taken`: picked at run time, since any fixed id may be some
// machine's account.
inline std::uint32_t unused_id(std::uint32_t from, const std::set<std::uint32_t>& taken = {})
{
    for (std::uint32_t id = from;; ++id)
        if (taken.count(id) == 0 && ::getpwuid(id) == nullptr && ::getgrgid(id) == nullptr)
            return id;
}

// A local group, with its name, that lists no member and is no account's
// primary group (Debian's "staff"), when the machine has one: a group the
// databases can say nothing about, as a network directory's group.
inline std::optional<std::pair<gid_t, std::string>> unclaimed_local_group()
{
    std::set<gid_t> primary;
    ::setpwent();
    while (const struct passwd* entry = ::getpwent())
        primary.insert(entry->pw_gid);
    ::endpwent();
    std::optional<std::pair<gid_t, std::string>> found;
    ::setgrent();
    while (const struct group* entry = ::getgrent()) {
        const bool lists = entry->gr_mem != nullptr && entry->gr_mem[0] != nullptr;
        if (!lists && entry->gr_gid != 0 && primary.count(entry->gr_gid) == 0) {
            found = std::pair{entry->gr_gid, std::string(entry->gr_name)};
            break;
        }
    }
    ::endgrent();
    return found;
}

}  // namespace vyro::testing
