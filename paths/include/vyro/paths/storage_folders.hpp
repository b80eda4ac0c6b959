#pragma once
// The updater storage folder this process works in, and the folders of it,
// each opened by the kit's trust rule (vyro/kit/trust.hpp): the pipeline,
// the installation engine and the installer application reach what they
// use there only through these, from "/" down, one descriptor per folder.
//
// Which folder. Every local user who runs the installer gets a storage
// folder that user can trust and no other user can take or lock. A user U
// (or root started by an elevation for U, see below) has an own folder:
//  - below the home folder the password database gives for U, when that
//    home exists, is U's and is trusted (paths'
//    user_updater_storage_directory: "<home>/Library/Application
//    Support/QUARVO/Updates", mode 0700; the folders below the home are
//    made as needed);
//  - an account without a usable home (missing, as nobody's
//    "/nonexistent", or another's, as www-data's root-owned "/var/www")
//    has "/Users/Shared/QUARVO-<uid>" instead (mode 0700), or on a machine
//    without "/Users/Shared" (a plain Linux one has no "/Users"), or with
//    one the trust rule refuses (mode 0777, another's),
//    "/var/tmp/QUARVO-<uid>", the machine's persistent sticky folder; made
//    and judged as the other own folders: only someone who squats that
//    exact name keeps U out, and the error names them;
//  - root working for itself has "/Library/Application Support/QUARVO"
//    (paths' root_updater_storage_directory, mode 0755).
// The choice, in this order:
//  1. an own folder that an earlier run made stays in use, whatever became
//     of the shared name since (its maker removed it, or it became free);
//  2. otherwise the shared folder "/Users/Shared/QUARVO" when it is missing
//     (made, mode 0755) or a trusted folder of U's own (root's when root
//     works for itself: a folder of root's that others can write, an older
//     installation's 1777, is put aside once, logged, and made afresh).
//     The folders above it are the machine's: where it has none (a plain
//     Linux machine has no "/Users") nobody makes them;
//  3. otherwise (the shared folder is another's or untrusted, or cannot be
//     reached: no "/Users", a folder above it that others may write) the
//     own folder, made now.
// A home of U's that others may write (an ACL, a group shared with other
// accounts) is refused, never passed over: the error names who may write.
// A link on the way below the home ("Library", "Library/Application
// Support", the folder itself), even one of U's own to a folder of U's, is
// refused by U's own run as by root's run for U: the two always work in one
// folder, and root never follows a link in a user's folders. When the
// shared folder is then used, the storage line and storage_choice_note
// name U's folder, why it was refused and what U can do ("uid 33's own
// folder '<home>/Library/Application Support/QUARVO/Updates' is not used:
// '<home>/Library' is a link ...; to use it, make each folder on its way a
// real folder (not a link: ...) of uid 33's that nobody else may write").
// Root started by an elevation for user A (trust.hpp) works in exactly the
// folder A's own run would, trusted as A's: what it makes there is A's.
// When the elevation names no user it can believe (both PKEXEC_UID and
// SUDO_UID set, or a uid without an account), root works alone in its own
// folder, never the shared one, and logs why. An account lookup that fails
// (the elevation's user, or U's home) chooses nothing: no folder is made,
// and the error names the lookup and its error. Root never renames or
// removes a user's folder.
// A folder is made under a private name beside its place and moved there in
// one step (kit::directory::make_folder_at_once), so a user who creates the
// name in a loop can neither stop the run nor get it to use theirs; the
// loser's entry is never renamed, and nothing is left behind by a lost race.
//
// Every folder above the storage folder, from "/" down, is judged on its
// descriptor (kit::directory::open_checked): a trusted owner, and nobody
// else may write it (kit/write_access.hpp) unless it is sticky. One that fails is never renamed: the storage
// folder cannot be used, and the error names that folder and its owner.
//
// The choice is made once per process (per file-system root, effective user
// and invoking user, so that tests can change them), the first time a
// function below needs it, and logged in one line naming the folder and
// why. It takes the account's home from the run's one account answer
// (kit/trust.hpp's run_account): the account database is not asked again,
// whatever it would answer later. Later calls open the same folder by the
// same rules (the home still the user's, a folder by uid in the place it
// was made) and never choose another: a chosen folder that cannot be used
// any more is an error. Thread-safe.
//
// A run that works in an own folder while the shared folder holds the
// channel file would use the built-in channel without a word where it
// matters: unread_channel_file_note gives the sentence a failure's last
// line carries then.
//
// Nothing throws but std::bad_alloc; failures are reported through `ec`
// (errno values; EPERM for a folder the rule refuses) and `problem`, a
// sentence that names the path and what is wrong with it.

#include <string>
#include <system_error>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "vyro/kit/directory.hpp"
#include "vyro/paths/storage_names.hpp"

namespace vyro::paths {

// The storage folder of this process, chosen as described above. Every file
// of the storage (storage_names.hpp: the channel file "pipeline.json", the
// saved builds, the lock) lies in it: the fixed paths' pipeline_*_file()
// name the shared folder only.
vyro::kit::directory open_storage_folder(std::error_code& ec, std::string* problem = nullptr);

// The storage folder this process would work in when it is there already,
// for a reader: nothing is made (ENOENT when the folder the choice names
// does not exist yet) and no choice is recorded or logged while none is
// made; one already made is followed as open_storage_folder does.
vyro::kit::directory find_storage_folder(std::error_code& ec, std::string* problem = nullptr);

// The path of that folder (choosing it when no choice is made yet); the
// shared folder's path while none can be had (open_storage_folder then says
// why). For messages, for files named below it, and for depots' folders.
boost::filesystem::path storage_folder_path();
// storage_folder_path() / name: a state file (storage_names.hpp).
boost::filesystem::path storage_file(const std::string& name);

// When this process works in an own folder that has no channel file while
// the shared folder has one: a sentence naming the shared folder, why it is
// not used (it cannot be, and why; or an own folder an earlier run made is
// kept, and how to go back) and the folder in use. Likewise when it works in
// the shared folder, without a channel file, because the user's own home was
// refused while the own folder below it holds one: the own folder, why, and
// the shared folder. Empty otherwise, and before a folder is chosen. Only
// whether a file is at each name is looked at, through folders walked
// without following a link in any folder another user may write: nothing
// there is read.
std::string unread_channel_file_note();

// What the run's last line says of the folder it works in, whether it
// completed or failed, when that is not where the rules above would lead a
// reader to look: an account without a usable home in
// "/var/tmp/QUARVO-<uid>" because "Users/Shared" is there but refused ("uid
// 65534 has no usable home and works in '/var/tmp/QUARVO-65534', since
// '/Users/Shared' is not a trusted folder: ..."), or an older shared folder
// of root's that every user could write put aside with its channel file
// (naming both places), or the user's own folder refused while the shared
// one is used (the folder, why, and what the user can do). Empty
// otherwise, and before a folder is chosen.
std::string storage_choice_note();

// The places the pipeline works in below the storage folder, every
// component opened, and made with its mode (storage_names.hpp) when
// missing, by the trust rule, each time one is asked for; the storage
// folder above them first, as open_storage_folder does. The same errors as
// open_trusted_folder.
//  "downloads" (private): transfers, staging trees, replaced builds' folders;
vyro::kit::directory open_download_folder(std::error_code& ec, std::string* problem = nullptr);
//  "cache" (private): verified capsules;
vyro::kit::directory open_cache_folder(std::error_code& ec, std::string* problem = nullptr);
//  "depots" (readable): one folder per build;
vyro::kit::directory open_depots_folder(std::error_code& ec, std::string* problem = nullptr);
//  "depots/<build>" (readable); EINVAL when `build` is not one path
//  component.
vyro::kit::directory open_build_folder(const std::string& build, std::error_code& ec, std::string* problem = nullptr);

// The cache folder when it is there, found by the same rules and never
// made: ENOENT when it (or the storage folder) is missing.
vyro::kit::directory find_cache_folder(std::error_code& ec, std::string* problem = nullptr);

// "depots/<build>/<depot>" below the storage folder, every folder judged
// by the trust rule and none created: ENOENT when one is missing, EINVAL
// when a name is not a single component.
vyro::kit::directory find_depot_folder(const std::string& build, const std::string& depot, std::error_code& ec,
                                       std::string* problem = nullptr);

// The path of a depot's folder, as records and messages name it:
// "<storage folder>/depots/<build>/<depot>"; empty when `build` or `depot`
// is not one path component.
boost::filesystem::path depot_folder_path(const std::string& build, const std::string& depot);

// Where `path` lies in the layout: true when it lies below the depots
// folder, "<storage folder>/depots/" (trailing slashes ignored), with the
// names of the build and the depot it is in (each empty when `path` does not
// reach that far or that component is not a single name) and the rest below
// the depot's folder, as written (empty for the folder itself). False for
// anything else.
bool depot_of_path(const std::string& path, std::string& build, std::string& depot, std::string& below);

// What a full uninstall removes of the storage: the folder this process
// works in (chosen as above), never another user's; nothing when none can
// be had.
std::vector<boost::filesystem::path> storage_folders_to_remove();

}  // namespace vyro::paths
