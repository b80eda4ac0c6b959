#include "vyro/paths/storage_folders.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <vector>

#include "vyro/kit/account_database.hpp"
#include "vyro/kit/fs_root.hpp"
#include "vyro/kit/logger.hpp"
#include "vyro/kit/names.hpp"
#include "vyro/kit/trust.hpp"
#include "vyro/paths/paths.hpp"
#include "vyro/paths/storage_names.hpp"

namespace vyro::paths {

namespace {

using vyro::kit::directory;

constexpr unsigned shared_mode = readable_folder_mode;
constexpr unsigned own_mode = private_folder_mode;
constexpr unsigned roots_own_mode = readable_folder_mode;
// Folders made above a storage folder.
constexpr int parent_mode = readable_folder_mode;
// What lies between a user's home and their storage folder.
const char* const own_folder_parents = "Library/Application Support/QUARVO";
// A machine's persistent folder that every user may add to (sticky).
const char* const machine_sticky_folder = "/var/tmp";

// The shared folder; a user's own below their home; the own folder of an
// account without a usable home, named by its uid beside the shared one;
// root's own.
enum class place { shared, users_own, uid_own, roots_own };

struct choice {
    std::string key;
    place where = place::shared;
    std::string path;
    // Why the shared folder is not the one in use: it cannot be used (this
    // says why), or an own folder an earlier run made is kept (empty).
    std::string shared_not_used;
    bool kept_own = false;
    // What the run's last line should say of where it works: a folder by uid
    // in the machine's sticky folder since the one beside the shared folder
    // is out of reach, or an older shared folder put aside.
    std::string note;
    // The user's own folder when the trust rule refused it or its home (the
    // shared folder is then in use), and why.
    std::string own_refused_path;
    std::string own_refused;
};

std::mutex g_mutex;
std::optional<choice> g_choice;

std::error_code error_of(int value) { return std::error_code(value, std::generic_category()); }

void set_problem(std::string* problem, const std::string& text)
{
    if (problem != nullptr)
        *problem = text;
}

// Whose storage folder this process works in: the effective user, or for
// root raised by a user, that user; root alone otherwise. The run's one
// account answer says which (trust.hpp).
std::uint32_t folder_user()
{
    const std::uint32_t effective = vyro::kit::effective_user_id();
    return effective != 0 ? effective : vyro::kit::invoking_user_id().value_or(0);
}

std::string choice_key()
{
    const auto invoking = vyro::kit::invoking_user_id();
    return vyro::kit::fs_root().string() + "\n" + std::to_string(vyro::kit::effective_user_id()) + "\n" +
           (invoking ? std::to_string(*invoking) : std::string("-")) + "\n" +
           std::to_string(vyro::kit::accounts_replacements());
}

// Who gets a folder root makes: root's own, or the user root works for
// (with the group the elevation's lookup gave). A user's process owns what
// it makes.
std::optional<vyro::kit::owner_ids> owner_of_folder(std::uint32_t user)
{
    if (user == 0)
        return vyro::kit::owner_ids{};
    return vyro::kit::hand_over_owner();
}

// `user`'s home as the run's account answer gives it: empty when the
// account has none (or no absolute one); false with `ec` and `problem` when
// the run's lookup failed, which never counts as "no home".
bool home_of(std::uint32_t user, std::string& home, std::error_code& ec, std::string& problem)
{
    home.clear();
    const vyro::kit::run_account_answer answer = vyro::kit::run_account();
    if (answer.uid != user) {
        // Only the run's own account is ever asked for.
        ec = error_of(EINVAL);
        problem = "uid " + std::to_string(user) + " is not the account this run works for";
        return false;
    }
    if (!answer.lookup_error.empty()) {
        ec = error_of(answer.lookup_errno);
        problem = answer.lookup_error;
        return false;
    }
    if (answer.account && !answer.account->home.empty() && answer.account->home[0] == '/')
        home = answer.account->home;
    return true;
}

std::string uid_folder_name(std::uint32_t user)
{
    return updater_storage_directory().filename().string() + "-" + std::to_string(user);
}

// The folder `leaf` below `parent` when it is a trusted folder of `user`;
// when missing, made at once (with `mode`, given to `user`) if `create`,
// ENOENT otherwise. `taken` tells that the name holds something else:
// another owner's folder, an untrusted entry, or names that kept changing
// while we looked.
directory open_leaf(const directory& parent, const std::string& leaf, unsigned mode, std::uint32_t user, bool create,
                    bool& taken, std::error_code& ec, std::string* problem)
{
    taken = false;
    const std::string shown = parent.path() + "/" + leaf;
    for (int attempt = 0; attempt < 3; ++attempt) {
        std::string why;
        directory folder = parent.find_trusted_folder(leaf, ec, &why, directory::untrusted_entries::report);
        if (folder) {
            struct stat st {};
            if (::fstat(folder.native_handle(), &st) == 0 && st.st_uid == user)
                return folder;
            taken = true;
            ec = error_of(EPERM);
            set_problem(problem, "'" + shown + "' is a folder of uid " + std::to_string(st.st_uid));
            return {};
        }
        if (ec.value() == EPERM) {
            taken = true;
            set_problem(problem, why);
            return {};
        }
        if (ec.value() != ENOENT || !create) {
            set_problem(problem, why);
            return {};
        }
        folder = parent.make_folder_at_once(leaf, mode, owner_of_folder(user), ec);
        if (folder)
            return folder;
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
// root's to put aside: once, never in a loop. `note` says where it went,
// and that a channel file went with it.
bool put_aside_roots_own(const directory& parent, const std::string& leaf, std::string* note)
{
    std::error_code ec;
    const vyro::kit::entry_info info = parent.info(leaf, ec);
    if (ec || info.kind != vyro::kit::entry_info::kind_t::folder || info.owner != 0)
        return false;
    // Whether a channel file is in it, looked at through its descriptor
    // without following anything; before the move, which keeps the folder.
    bool had_channel = false;
    {
        std::error_code open_ec;
        const directory old = parent.open_folder(leaf, open_ec);
        std::error_code info_ec;
        had_channel =
            old && old.info(channel_file_name, info_ec).kind != vyro::kit::entry_info::kind_t::missing && !info_ec;
    }
    const std::string aside = parent.rename_aside(leaf, ec);
    if (aside.empty())
        return false;
    if (note != nullptr && had_channel)
        *note = "the shared folder '" + parent.path() + "/" + leaf +
                "' (root's, writable by every user) was put aside as '" + parent.path() + "/" + aside +
                "' with its channel file, which this run does not read";
    return true;
}

// The shared folder for `user`. The folders above it are the machine's: a
// machine without them (a plain Linux one has no "/Users") has no shared
// folder, and nobody makes them.
directory open_shared(std::uint32_t user, bool create, std::error_code& ec, std::string* problem,
                      std::string* note = nullptr)
{
    const bool root_alone = user == 0;
    const boost::filesystem::path shared = updater_storage_directory();
    const directory parent = directory::open_checked(shared.parent_path().string(), -1, ec, problem);
    if (!parent)
        return {};
    const std::string leaf = shared.filename().string();
    bool taken = false;
    directory folder = open_leaf(parent, leaf, shared_mode, user, create, taken, ec, problem);
    if (folder || !create || !taken || !root_alone || !put_aside_roots_own(parent, leaf, note))
        return folder;
    return open_leaf(parent, leaf, shared_mode, user, true, taken, ec, problem);
}

directory open_roots_own(bool create, std::error_code& ec, std::string* problem)
{
    const boost::filesystem::path own = root_updater_storage_directory();
    const directory parent =
        directory::open_checked(own.parent_path().string(), create ? parent_mode : -1, ec, problem);
    if (!parent)
        return {};
    bool taken = false;
    return open_leaf(parent, own.filename().string(), roots_own_mode, 0, create, taken, ec, problem);
}

directory open_users_own(std::uint32_t user, bool create, std::error_code& ec, std::string* problem)
{
    std::string home_text;
    std::string lookup_problem;
    if (!home_of(user, home_text, ec, lookup_problem)) {
        set_problem(problem, lookup_problem);
        return {};
    }
    if (home_text.empty()) {
        ec = error_of(ENOENT);
        set_problem(problem, "uid " + std::to_string(user) + " has no home folder in the password database");
        return {};
    }
    const boost::filesystem::path own = user_updater_storage_directory(home_text);
    const directory home = directory::open_checked(vyro::kit::system_path(home_text).string(), -1, ec, problem);
    if (!home)
        return {};
    // The check that chose this home holds at every open: a home handed to
    // another account since is not this user's to keep a folder below.
    struct stat home_st {};
    if (::fstat(home.native_handle(), &home_st) != 0 || home_st.st_uid != user) {
        ec = error_of(EPERM);
        set_problem(problem, "its home '" + home.path() + "' is uid " + std::to_string(home_st.st_uid) + "'s");
        return {};
    }
    const directory parent =
        create ? home.open_trusted_folder(own_folder_parents, parent_mode, ec, problem,
                                          directory::untrusted_entries::report)
               : home.find_trusted_folder(own_folder_parents, ec, problem, directory::untrusted_entries::report);
    if (!parent)
        return {};
    bool taken = false;
    return open_leaf(parent, own.filename().string(), own_mode, user, create, taken, ec, problem);
}

// Where the folders named by uid lie: beside the shared folder, or where
// that folder is out of reach (a plain Linux machine has no "/Users"; a
// "Users/Shared" that every user may write is no place for a private
// folder), in the machine's persistent sticky folder "/var/tmp", which
// every such machine has and keeps across restarts. Neither is ever made.
// `why_not_shared` says why the second was taken, when a "Users/Shared"
// is there but refused.
directory open_uid_folders_parent(bool beside_shared, std::error_code& ec, std::string* problem,
                                  std::string* why_not_shared = nullptr)
{
    if (beside_shared) {
        const boost::filesystem::path shared_parent = updater_storage_directory().parent_path();
        std::string why;
        directory parent = directory::open_checked(shared_parent.string(), -1, ec, &why);
        if (parent)
            return parent;
        if (ec.value() != ENOENT && ec.value() != EPERM) {
            set_problem(problem, why);
            return {};
        }
        if (ec.value() == EPERM && why_not_shared != nullptr)
            *why_not_shared = why;
    }
    return directory::open_checked(vyro::kit::system_path(machine_sticky_folder).string(), -1, ec, problem);
}

// "<shared folder's name>-<uid>" in the folder above, made and judged as the
// user's own folder is: a name no other user's ordinary use takes. Found
// beside the shared folder first, then in the sticky folder, where a run
// made it while "Users/Shared" was refused; made where the folder above
// may be used. `note` says why a folder in use is not beside the shared
// one although "Users/Shared" is there.
directory open_uid_own(std::uint32_t user, bool create, std::error_code& ec, std::string* problem,
                       std::string* note = nullptr)
{
    std::string why_not_shared;
    const auto in = [&](const directory& parent, bool make) {
        bool taken = false;
        directory folder = open_leaf(parent, uid_folder_name(user), own_mode, user, make, taken, ec, problem);
        if (folder && note != nullptr && !why_not_shared.empty())
            *note = "uid " + std::to_string(user) + " has no usable home and works in '" + folder.path() + "', since " +
                    why_not_shared;
        return folder;
    };
    const directory parent = open_uid_folders_parent(true, ec, problem, &why_not_shared);
    if (!parent)
        return {};
    directory folder = in(parent, create);
    if (folder || create || ec.value() != ENOENT || parent.path() != updater_storage_directory().parent_path().string())
        return folder;
    // Not beside the shared folder: where a run made it while that was out
    // of reach.
    why_not_shared.clear();
    const directory sticky = open_uid_folders_parent(false, ec, problem);
    return sticky ? in(sticky, false) : directory();
}

enum class home_state { usable, unusable, refused, unknown };

// Whether `user` has a home of their own to keep a storage folder below:
// a folder the account database names, owned by them and trusted. A home
// that is missing or another's (nobody's "/nonexistent", www-data's
// "/var/www") is unusable; one of theirs that the trust rule refuses (others
// may write it) is refused, and `why` says why. A lookup that failed leaves
// it unknown: no folder can be chosen without it.
home_state judge_home(std::uint32_t user, std::string& why, std::error_code& lookup_ec)
{
    std::string home_text;
    if (!home_of(user, home_text, lookup_ec, why))
        return home_state::unknown;
    if (home_text.empty()) {
        why = "uid " + std::to_string(user) + " has no home folder in the password database";
        return home_state::unusable;
    }
    const boost::filesystem::path home = vyro::kit::system_path(home_text);
    std::error_code ec;
    const directory folder = directory::open_checked(home.string(), -1, ec, &why);
    if (folder) {
        struct stat st {};
        if (::fstat(folder.native_handle(), &st) == 0 && st.st_uid == user)
            return home_state::usable;
        why = "its home '" + home.string() + "' is uid " + std::to_string(st.st_uid) + "'s";
        return home_state::unusable;
    }
    if (ec.value() == ENOENT)
        return home_state::unusable;
    if (ec.value() == EPERM) {
        // Refused on its own account or on the way there: only a folder of
        // the user's own that others may write is theirs to mend.
        std::error_code above_ec;
        const directory above = directory::open_checked(home.parent_path().string(), -1, above_ec);
        const auto info = above ? above.info(home.filename().string(), above_ec) : vyro::kit::entry_info{};
        if (above && !above_ec && info.kind == vyro::kit::entry_info::kind_t::folder && info.owner != user) {
            why = "its home '" + home.string() + "' is uid " + std::to_string(info.owner) + "'s";
            return home_state::unusable;
        }
    }
    return home_state::refused;
}

// The folder of place `where`; `chosen`, once a choice is recorded, is the
// path it gave, which a folder by uid keeps: the folder above it is not
// chosen again.
directory open_place(place where, bool create, std::error_code& ec, std::string* problem,
                     const std::string& chosen = {}, std::string* note = nullptr)
{
    const std::uint32_t user = folder_user();
    switch (where) {
    case place::shared:
        return open_shared(user, create, ec, problem, note);
    case place::roots_own:
        return open_roots_own(create, ec, problem);
    case place::uid_own:
        if (!chosen.empty()) {
            const boost::filesystem::path path(chosen);
            const directory parent = directory::open_checked(path.parent_path().string(), -1, ec, problem);
            if (!parent)
                return {};
            bool taken = false;
            return open_leaf(parent, path.filename().string(), own_mode, user, create, taken, ec, problem);
        }
        return open_uid_own(user, create, ec, problem, note);
    case place::users_own:
        break;
    }
    return open_users_own(user, create, ec, problem);
}

std::string own_name(place where, std::uint32_t user)
{
    if (where == place::roots_own)
        return "root's own folder";
    return "uid " + std::to_string(user) + "'s own folder";
}

// What the owner of a refused own folder can do about it. Whatever refused
// it (a link on the way, a folder others may write, one of another owner)
// lies on the path from the home down, which the message before names.
std::string own_remedy(place where, std::uint32_t user)
{
    const std::string whose = where == place::roots_own ? "root's" : "uid " + std::to_string(user) + "'s";
    return "to use it, make each folder on its way a real folder (not a link: no run follows one there) of " + whose +
           " that nobody else may write";
}

// The sentence naming a refused own folder, why and what to do.
std::string refused_own_note(place where, std::uint32_t user, const std::string& path, const std::string& why)
{
    return own_name(where, user) + (path.empty() ? std::string() : " '" + path + "'") + " is not used: " + why + "; " +
           own_remedy(where, user);
}

// The first choice of a process. An own folder that an earlier run made
// stays in use, whatever became of the shared name since. Otherwise the
// shared folder when the rules allow, else the own one, made now. Logged
// once. Without `create` the same choice among what is there, nothing made
// or logged: ENOENT when the chosen folder is missing.
directory choose(choice& chosen, bool create, std::error_code& ec, std::string* problem)
{
    const std::uint32_t user = folder_user();
    // An elevation whose user cannot be looked up leaves no folder to
    // choose: root alone would pick its own, and the user's next run would
    // not find what this one did.
    if (const std::string failed = user == 0 ? vyro::kit::elevation_lookup_error() : std::string(); !failed.empty()) {
        ec = error_of(EIO);
        set_problem(problem, "no storage folder can be chosen: " + failed);
        return {};
    }
    // An elevation that names nobody it can believe leaves root alone in its
    // own folder: the shared one may be the very user's who set the
    // variables.
    const std::string ignored = user == 0 ? vyro::kit::ignored_elevation() : std::string();
    if (!ignored.empty() && create)
        VYRO_LOG_WARNING("pipeline", "Root works alone in its own folder: %s\n", ignored.c_str());
    place own = place::roots_own;
    std::string own_note;
    std::string own_problem;
    if (user != 0) {
        std::string why_home;
        std::error_code lookup_ec;
        switch (judge_home(user, why_home, lookup_ec)) {
        case home_state::unknown:
            ec = lookup_ec;
            set_problem(problem, "no storage folder can be chosen: " + why_home);
            return {};
        case home_state::usable:
            own = place::users_own;
            break;
        case home_state::unusable:
            own = place::uid_own;
            own_note = " (no usable home: " + why_home + ")";
            break;
        case home_state::refused: {
            own = place::users_own;
            own_problem = why_home;
            std::string home_text;
            std::string ignored_problem;
            std::error_code ignored_ec;
            if (home_of(user, home_text, ignored_ec, ignored_problem) && !home_text.empty())
                chosen.own_refused_path = user_updater_storage_directory(home_text).string();
            break;
        }
        }
    }
    if (own_problem.empty()) {
        std::error_code find_ec;
        std::string why;
        directory folder = open_place(own, false, find_ec, &why, {}, &chosen.note);
        if (folder) {
            chosen.where = own;
            chosen.path = folder.path();
            chosen.kept_own = true;
            if (create)
                VYRO_LOG_INFO("pipeline", "Storage folder '%s': %s%s, made by an earlier run\n", chosen.path.c_str(),
                              own_name(own, user).c_str(), own_note.c_str());
            return folder;
        }
        if (find_ec.value() != ENOENT) {
            // Refused below a usable home: a link of hers on the way (her
            // own run refuses it as root's run for her does: the two work
            // in one folder, and root never follows a link in her folders,
            // so hers may not either, or her run and root's would part), or
            // a folder others may write.
            own_problem = why;
            if (own == place::users_own && chosen.own_refused_path.empty()) {
                std::string home_text;
                std::string ignored_problem;
                std::error_code ignored_ec;
                if (home_of(user, home_text, ignored_ec, ignored_problem) && !home_text.empty())
                    chosen.own_refused_path = user_updater_storage_directory(home_text).string();
            }
        }
    }
    std::string why_not = ignored;
    directory folder = ignored.empty() ? open_shared(user, create, ec, &why_not, &chosen.note) : directory();
    std::string reason;
    if (folder) {
        chosen.where = place::shared;
        reason = "the shared folder";
        chosen.own_refused = own_problem;
        if (!own_problem.empty()) {
            // Said in the storage line and in the run's last line: a run
            // that passes over her folder would otherwise look as if it had
            // never seen it (nor the channel file in it).
            const std::string refused = refused_own_note(own, user, chosen.own_refused_path, own_problem);
            reason += ", since " + refused;
            chosen.note = chosen.note.empty() ? refused : chosen.note + "; " + refused;
        }
    } else if (!create) {
        ec = error_of(ENOENT);
        set_problem(problem, "no storage folder is there yet: the shared one cannot be used (" + why_not + "), nor " +
                                 own_name(own, user) + own_note + (own_problem.empty() ? "" : ": " + own_problem));
        return {};
    } else {
        chosen.where = own;
        std::string why_own = own_problem;
        if (own_problem.empty())
            folder = open_place(own, true, ec, &why_own, {}, &chosen.note);
        if (!folder) {
            if (!ec)
                ec = error_of(EPERM);
            set_problem(problem, "the shared storage folder cannot be used (" + why_not + "), nor " +
                                     own_name(own, user) + own_note + ": " + why_own +
                                     (own_problem.empty() ? std::string() : "; " + own_remedy(own, user)));
            return {};
        }
        reason = own_name(own, user) + own_note + ", since " + why_not;
        chosen.shared_not_used = why_not;
    }
    chosen.path = folder.path();
    if (create)
        VYRO_LOG_INFO("pipeline", "Storage folder '%s': %s\n", chosen.path.c_str(), reason.c_str());
    return folder;
}

// The folder of this process's choice, made first when missing with
// `create`. A choice is recorded (and logged) only once `create` made it
// or found its folder: a reader leaves the choice, and its log line, to
// the first run that works there.
directory open_chosen(bool create, std::error_code& ec, std::string* problem)
{
    const std::string key = choice_key();
    std::optional<place> where;
    std::string path;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (g_choice && g_choice->key == key) {
            where = g_choice->where;
            path = g_choice->path;
        } else {
            choice chosen;
            chosen.key = key;
            directory folder = choose(chosen, create, ec, problem);
            if (folder && create)
                g_choice = chosen;
            return folder;
        }
    }
    return open_place(*where, create, ec, problem, path);
}

}  // namespace

vyro::kit::directory open_storage_folder(std::error_code& ec, std::string* problem)
{
    return open_chosen(true, ec, problem);
}

vyro::kit::directory find_storage_folder(std::error_code& ec, std::string* problem)
{
    return open_chosen(false, ec, problem);
}

boost::filesystem::path storage_folder_path()
{
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (g_choice && g_choice->key == choice_key())
            return g_choice->path;
    }
    std::error_code ec;
    const directory folder = open_storage_folder(ec);
    return folder ? boost::filesystem::path(folder.path()) : updater_storage_directory();
}

boost::filesystem::path storage_file(const std::string& name) { return storage_folder_path() / name; }

std::string unread_channel_file_note()
{
    choice chosen;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (!g_choice || g_choice->key != choice_key())
            return {};
        chosen = *g_choice;
    }
    // Only whether a file is at each name: nothing there is read, and the
    // folders on the way are walked as the kit walks a path, so a link that
    // another user planted in a folder they may write is never followed.
    const auto present = [](const std::string& folder) {
        std::error_code ec;
        const directory opened = directory::open(folder, ec);
        if (!opened)
            return false;
        const auto info = opened.info(channel_file_name, ec);
        return !ec && info.kind != vyro::kit::entry_info::kind_t::missing;
    };
    const std::string shared = updater_storage_directory().string();
    if (chosen.where == place::shared) {
        // The user's own folder refused and the shared one free: a channel
        // file left in the own folder is not read either.
        if (chosen.own_refused.empty() || chosen.own_refused_path.empty() || present(chosen.path) ||
            !present(chosen.own_refused_path))
            return {};
        return "the channel file in '" + chosen.own_refused_path + "' was not read: that folder is not used (" +
               chosen.own_refused + "); this run works in the shared folder '" + chosen.path +
               "', which has no channel file";
    }
    if (present(chosen.path) || !present(shared))
        return {};
    const std::string own = own_name(chosen.where, folder_user()) + " '" + chosen.path + "'";
    if (chosen.kept_own)
        return "the channel file in '" + shared + "' was not read: this run works in " + own +
               ", made by an earlier run, which has no channel file (remove that folder, or put a channel file "
               "there, to use it)";
    return "the channel file in '" + shared + "' was not read: that folder is not used (" + chosen.shared_not_used +
           "); this run works in " + own + ", which has no channel file";
}

std::string storage_choice_note()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_choice || g_choice->key != choice_key())
        return {};
    return g_choice->note;
}

std::vector<boost::filesystem::path> storage_folders_to_remove()
{
    std::error_code ec;
    const directory folder = open_storage_folder(ec);
    if (!folder)
        return {};
    return {boost::filesystem::path(folder.path())};
}

namespace {

// A place below the storage folder, made with `mode` when missing.
directory open_place_below(const std::string& relative, unsigned mode, std::error_code& ec, std::string* problem)
{
    const auto storage = open_storage_folder(ec, problem);
    if (!storage)
        return {};
    return storage.open_trusted_folder(relative, mode, ec, problem);
}

std::string without_trailing_slashes(std::string text)
{
    while (text.size() > 1 && text.back() == '/')
        text.pop_back();
    return text;
}

std::string depots_prefix()
{
    return without_trailing_slashes(storage_folder_path().string()) + "/" + depots_folder_name + "/";
}

}  // namespace

vyro::kit::directory open_download_folder(std::error_code& ec, std::string* problem)
{
    return open_place_below(download_folder_name, private_folder_mode, ec, problem);
}

vyro::kit::directory open_cache_folder(std::error_code& ec, std::string* problem)
{
    return open_place_below(cache_folder_name, private_folder_mode, ec, problem);
}

vyro::kit::directory open_depots_folder(std::error_code& ec, std::string* problem)
{
    return open_place_below(depots_folder_name, readable_folder_mode, ec, problem);
}

vyro::kit::directory open_build_folder(const std::string& build, std::error_code& ec, std::string* problem)
{
    if (!vyro::kit::is_one_path_component(build)) {
        ec = error_of(EINVAL);
        set_problem(problem, "'" + build + "' is not a build's name");
        return {};
    }
    return open_place_below(std::string(depots_folder_name) + "/" + build, readable_folder_mode, ec, problem);
}

vyro::kit::directory find_cache_folder(std::error_code& ec, std::string* problem)
{
    const auto storage = find_storage_folder(ec, problem);
    if (!storage)
        return {};
    return storage.find_trusted_folder(cache_folder_name, ec, problem);
}

vyro::kit::directory find_depot_folder(const std::string& build, const std::string& depot, std::error_code& ec,
                                       std::string* problem)
{
    if (!vyro::kit::is_one_path_component(build) || !vyro::kit::is_one_path_component(depot)) {
        ec = error_of(EINVAL);
        set_problem(problem, "'" + build + "/" + depot + "' is not a build's depot");
        return {};
    }
    const auto storage = open_storage_folder(ec, problem);
    if (!storage)
        return {};
    return storage.find_trusted_folder(std::string(depots_folder_name) + "/" + build + "/" + depot, ec, problem);
}

boost::filesystem::path depot_folder_path(const std::string& build, const std::string& depot)
{
    if (!vyro::kit::is_one_path_component(build) || !vyro::kit::is_one_path_component(depot))
        return {};
    return depots_prefix() + build + "/" + depot;
}

bool depot_of_path(const std::string& path, std::string& build, std::string& depot, std::string& below)
{
    const std::string prefix = depots_prefix();
    const std::string text = without_trailing_slashes(path);
    build.clear();
    depot.clear();
    below.clear();
    if (text.compare(0, prefix.size(), prefix) != 0)
        return false;
    const std::string rest = text.substr(prefix.size());
    const std::size_t first = rest.find('/');
    const std::size_t second = first == std::string::npos ? std::string::npos : rest.find('/', first + 1);
    const std::string build_part = rest.substr(0, first);
    const std::string depot_part =
        first == std::string::npos ? std::string() : rest.substr(first + 1, second - first - 1);
    if (vyro::kit::is_one_path_component(build_part) && vyro::kit::is_one_path_component(depot_part)) {
        build = build_part;
        depot = depot_part;
        if (second != std::string::npos)
            below = rest.substr(second + 1);
    }
    return true;
}

}  // namespace vyro::paths
