/*
 * Decides in which folder a process keeps its storage and opens that folder under the kit's trust
 * rule. The first successful open_storage_folder tries the shared folder, and falls back to the
 * user's own or root's own only when the shared name is held by something unusable. The decision
 * stays in g_choice, so later opens go back to the same place instead of choosing again. The path
 * and work folder functions build on that call, while find_depot_folder looks below a storage
 * folder its caller has already opened.
 */
#include "vyro/pipeline/storage_folders.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <mutex>
#include <optional>

#include "vyro/kit/fs_root.hpp"
#include "vyro/kit/logger.hpp"
#include "vyro/kit/names.hpp"
#include "vyro/kit/trust.hpp"
#include "vyro/paths/paths.hpp"
#include "vyro/pipeline/storage_names.hpp"

namespace vyro::pipeline {

namespace {

namespace paths = vyro::paths;
using vyro::kit::directory;

constexpr unsigned shared_mode = 0755;
constexpr unsigned own_mode = 0700;
constexpr unsigned roots_own_mode = 0755;
// Folders made above a storage folder.
constexpr int parent_mode = 0755;
// What lies between a user's home and their storage folder.
const char* const own_folder_parents = "Library/Application Support/QUARVO";

enum class place { shared, users_own, roots_own };

// The remembered decision. `key` tells for which root and users it was made, `where` is what later
// opens follow, and `path` lets storage_folder_path answer without opening the folder.
struct choice {
    std::string key;
    place where = place::shared;
    std::string path;
};

// Guards g_choice and is held through the whole first choice, so threads arriving together share
// one decision. It is not recursive: nothing called from choose may use open_storage_folder or
// storage_folder_path.
std::mutex g_mutex;
std::optional<choice> g_choice;

std::error_code error_of(int value) { return std::error_code(value, std::generic_category()); }

void set_problem(std::string* problem, const std::string& text)
{
    if (problem != nullptr)
        *problem = text;
}

// Whose storage folder this process works in: the effective user, or for
// root raised by a user, that user; root alone otherwise.
std::uint32_t folder_user()
{
    const std::uint32_t effective = vyro::kit::effective_user_id();
    return effective != 0 ? effective : vyro::kit::invoking_user_id().value_or(0);
}

// Joins everything the choice depends on: root process 0 raised by uid 501 gives "<fs
// root>\n0\n501", root alone ends in "-". When one part changes, the remembered choice no longer
// matches and a new one is made.
std::string choice_key()
{
    const auto invoking = vyro::kit::invoking_user_id();
    return vyro::kit::fs_root().string() + "\n" + std::to_string(vyro::kit::effective_user_id()) + "\n" +
           (invoking ? std::to_string(*invoking) : std::string("-"));
}

vyro::kit::owner_ids owner_of_folder(std::uint32_t user)
{
    // A user without a database entry still gets an owner: group 0 for root, otherwise 4294967295,
    // the value chown takes as "leave the group alone".
    const auto entry = vyro::kit::find_user(user);
    return {user, entry ? entry->gid : (user == 0 ? 0u : static_cast<std::uint32_t>(-1))};
}

// The folder `leaf` below `parent` when it is a trusted folder of `user`,
// made at once (with `mode`, given to `user`) when missing. `taken` tells
// that the name holds something else: another owner's folder, an untrusted
// entry, or names that kept changing while we looked.
directory open_leaf(const directory& parent, const std::string& leaf, unsigned mode, std::uint32_t user, bool& taken,
                    std::error_code& ec, std::string* problem)
{
    taken = false;
    const std::string shown = parent.path() + "/" + leaf;
    for (int attempt = 0; attempt < 3; ++attempt) {
        std::string why;
        // Asks for a report, so that an untrusted entry stays where it is; whether root may move
        // it is decided in open_shared.
        directory folder = parent.find_trusted_folder(leaf, ec, &why, directory::untrusted_entries::report);
        if (folder) {
            struct stat st {};
            // Trusted is not enough, since the trust rule accepts more than one owner. For user
            // 501 a folder of root's passes the lookup but counts as taken here.
            if (::fstat(folder.native_handle(), &st) == 0 && st.st_uid == user)
                return folder;
            taken = true;
            ec = error_of(EPERM);
            set_problem(problem, "'" + shown + "' is a folder of uid " + std::to_string(st.st_uid));
            return {};
        }
        // Only a refusal by the trust rule marks the name as taken, which lets choose fall back.
        // Other errors, apart from a missing folder, end the attempt with `taken` still false.
        if (ec.value() == EPERM) {
            taken = true;
            set_problem(problem, why);
            return {};
        }
        if (ec.value() != ENOENT) {
            set_problem(problem, why);
            return {};
        }
        folder = parent.make_folder_at_once(leaf, mode, owner_of_folder(user), ec);
        if (folder)
            return folder;
        // EEXIST means the name appeared between the lookup and the making, so the next round
        // judges what is there now.
        if (ec.value() != EEXIST) {
            set_problem(problem, "cannot make '" + shown + "': " + ec.message());
            return {};
        }
    }
    taken = true;
    ec = error_of(EBUSY);
    set_problem(problem, "'" + shown + "' kept changing while it was being made");
    return {};
}

// An older installation's shared folder, root's and open to others, is
// root's to put aside: once, never in a loop.
bool put_aside_roots_own(const directory& parent, const std::string& leaf)
{
    std::error_code ec;
    const vyro::kit::entry_info info = parent.info(leaf, ec);
    // Only a real folder owned by uid 0 is moved; a link, a file or another user's folder stays
    // and keeps the name taken.
    if (ec || info.kind != vyro::kit::entry_info::kind_t::folder || info.owner != 0)
        return false;
    return !parent.rename_aside(leaf, ec).empty();
}

// Tries the name once, and a second time only after root's own unusable folder was moved away. If
// the move is not allowed or fails, the first attempt's `ec`, `problem` and `taken` are what the
// caller sees. An unopenable parent leaves `taken` false.
directory open_shared(std::uint32_t user, bool may_put_aside, bool& taken, std::error_code& ec, std::string* problem)
{
    taken = false;
    const boost::filesystem::path shared = paths::updater_storage_directory();
    const directory parent = directory::open_checked(shared.parent_path().string(), parent_mode, ec, problem);
    if (!parent)
        return {};
    const std::string leaf = shared.filename().string();
    directory folder = open_leaf(parent, leaf, shared_mode, user, taken, ec, problem);
    if (folder || !taken || !may_put_aside || !put_aside_roots_own(parent, leaf))
        return folder;
    return open_leaf(parent, leaf, shared_mode, user, taken, ec, problem);
}

directory open_roots_own(std::error_code& ec, std::string* problem)
{
    const boost::filesystem::path own = paths::root_updater_storage_directory();
    const directory parent = directory::open_checked(own.parent_path().string(), parent_mode, ec, problem);
    if (!parent)
        return {};
    // Not passed on: there is no further place to fall back to.
    bool taken = false;
    return open_leaf(parent, own.filename().string(), roots_own_mode, 0, taken, ec, problem);
}

directory open_users_own(std::uint32_t user, std::error_code& ec, std::string* problem)
{
    const auto entry = vyro::kit::find_user(user);
    // A relative home would be resolved against the working directory, so it is treated like a
    // missing one.
    if (!entry || entry->home.empty() || entry->home[0] != '/') {
        ec = error_of(ENOENT);
        set_problem(problem, "uid " + std::to_string(user) + " has no home folder in the password database");
        return {};
    }
    const boost::filesystem::path own = paths::user_updater_storage_directory(entry->home);
    const directory home = directory::open_checked(vyro::kit::system_path(entry->home).string(), -1, ec, problem);
    if (!home)
        return {};
    const directory parent =
        home.open_trusted_folder(own_folder_parents, parent_mode, ec, problem, directory::untrusted_entries::report);
    if (!parent)
        return {};
    bool taken = false;
    return open_leaf(parent, own.filename().string(), own_mode, user, taken, ec, problem);
}

// Reopens the remembered place, checking it anew, and does not fall back: a failure is reported
// rather than splitting one process's state over two folders.
directory open_place(place where, std::error_code& ec, std::string* problem)
{
    bool taken = false;
    switch (where) {
    case place::shared:
        // Root's own folder made open to others is still root's to put
        // aside, once per call.
        return open_shared(folder_user(), folder_user() == 0, taken, ec, problem);
    case place::roots_own:
        return open_roots_own(ec, problem);
    case place::users_own:
        break;
    }
    return open_users_own(folder_user(), ec, problem);
}

// The first choice of a process: the shared folder when the rules allow,
// else the user's own or root's own. Logged once.
directory choose(choice& chosen, std::error_code& ec, std::string* problem)
{
    const std::uint32_t user = folder_user();
    const bool root_alone = user == 0;
    bool taken = false;
    std::string why_not;
    directory folder = open_shared(user, root_alone, taken, ec, &why_not);
    std::string reason;
    if (folder) {
        chosen.where = place::shared;
        reason = "the shared folder";
    } else if (!taken) {
        // The shared name is not held by anything unusable, something else failed. No other place
        // is tried, and the next call starts over.
        set_problem(problem, why_not);
        return {};
    } else {
        chosen.where = root_alone ? place::roots_own : place::users_own;
        std::string why_own;
        folder = root_alone ? open_roots_own(ec, &why_own) : open_users_own(user, ec, &why_own);
        if (!folder) {
            // Both reasons are kept, as the second place was tried only because of the first.
            set_problem(problem, "the shared storage folder cannot be used (" + why_not + "), nor " +
                                     (root_alone ? std::string("root's own: ")
                                                 : "a folder of uid " + std::to_string(user) + "'s own: ") +
                                     why_own);
            return {};
        }
        reason = (root_alone ? std::string("root's own folder") : "uid " + std::to_string(user) + "'s own folder") +
                 ", since " + why_not;
    }
    chosen.path = folder.path();
    VYRO_LOG_INFO("pipeline", "Storage folder '%s': %s\n", chosen.path.c_str(), reason.c_str());
    return folder;
}

}  // namespace

vyro::kit::directory open_storage_folder(std::error_code& ec, std::string* problem)
{
    const std::string key = choice_key();
    std::optional<place> where;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (g_choice && g_choice->key == key) {
            where = g_choice->where;
        } else {
            choice chosen;
            chosen.key = key;
            directory folder = choose(chosen, ec, problem);
            // Only a success is remembered, so a failed choice is tried again by the next call.
            if (folder)
                g_choice = chosen;
            return folder;
        }
    }
    // Runs outside the lock on a copy of the place, so reopening does not hold up other threads.
    return open_place(*where, ec, problem);
}

// Can open, and even make, the folder when no choice matches yet. The lock is released before
// that, as open_storage_folder takes it again. On failure the shared path is returned, so a path
// from here does not prove that the folder is usable.
boost::filesystem::path storage_folder_path()
{
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (g_choice && g_choice->key == choice_key())
            return g_choice->path;
    }
    std::error_code ec;
    const directory folder = open_storage_folder(ec);
    return folder ? boost::filesystem::path(folder.path()) : paths::updater_storage_directory();
}

boost::filesystem::path storage_file(const std::string& name) { return storage_folder_path() / name; }

vyro::kit::directory open_work_folder(const std::string& relative, unsigned mode, std::error_code& ec,
                                      std::string* problem)
{
    const auto storage = open_storage_folder(ec, problem);
    if (!storage)
        return {};
    return storage.open_trusted_folder(relative, mode, ec, problem);
}

vyro::kit::directory find_depot_folder(const vyro::kit::directory& storage, const std::string& build_id,
                                       const std::string& depot_name, std::error_code& ec, std::string* problem)
{
    // Both names are checked before they are joined with "/", so each stands for exactly one
    // level. A bad name gives EINVAL and leaves `problem` untouched.
    if (!vyro::kit::is_one_path_component(build_id) || !vyro::kit::is_one_path_component(depot_name)) {
        ec = std::error_code(EINVAL, std::generic_category());
        return {};
    }
    return storage.find_trusted_folder(s_foldername_depots + "/" + build_id + "/" + depot_name, ec, problem);
}

}  // namespace vyro::pipeline
