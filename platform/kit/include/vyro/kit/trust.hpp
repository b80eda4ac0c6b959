#pragma once
// Whom the file operations trust, and the one rule that decides whether a
// folder or file another user could have made first may be used.
//
// Trusted owners: root, the effective user and, in a process whose
// effective user is root and that an elevation started on a user's behalf,
// that user as the elevation itself names them: pkexec's PKEXEC_UID or
// sudo's SUDO_UID (a decimal user id other than 0, of a user the password
// database knows). Nobody else. When both are set (only an environment
// handed on by hand, as `sudo -E` does, holds both) or the account database
// says the uid has no account, no user is believed: root works for itself
// alone (ignored_elevation says why). When the database cannot answer (a
// directory out of reach), no user is believed either, and root must not
// work at all: it cannot tell whose folders it would be in
// (elevation_lookup_error says why).
//
// One answer per run. The elevation's variables are judged, and the account
// the run works for (run_account below) is looked up, once per process, the
// first time any of these functions is asked, on whichever thread; every
// later call on every thread gets that same answer, failure included, and
// the account database is not asked again whatever it would answer now (a
// directory that loses the account or changes its home mid-run). Only a
// test changes what the answer is taken from: it sets the variables, or
// replaces the database (account_database.hpp), before it starts threads,
// and the next call takes a fresh answer.
//
// Why the elevation's variables are believed: pkexec and sudo set them for
// the program they start, after they checked who asked, and nothing else
// on a system sets them. A root process that starts programs for requests
// of other users (a service that passes a client's environment on) must
// remove both before it starts one of ours: this rule cannot tell who set
// them. No check of the process tree or the session does better (pkexec
// replaces itself with the program; sudo may sit between; containers have
// no login id), so none is made.
//
// A folder is trusted when fstat on its open descriptor shows a trusted
// owner and nobody else may write it (write_access.hpp: no write bit for
// others, a group write bit only for a group with no member but the owner,
// no ACL entry granting write to another user or group). A file is trusted
// when it is a regular file with a trusted owner, nobody else may write it
// and it has no other hard link. Checking the descriptor, never a
// path looked up again, is what makes the answer hold for what is used.
//
// What to do with a name that is not trusted is directory's
// open_trusted_folder (see directory.hpp): a root process renames it aside
// and never follows, uses or waits on it; any other process reports it.
//
// What root makes for the user an elevation names. A root process that an
// elevation started works in that user's folders; everything it creates
// directly in a folder that user owns is given to them (user and their
// primary group) as it is created (directory.hpp, atomic_file.hpp), so that
// their own runs can replace and remove it; nothing of root's is ever at a
// name there, even for a moment, and a folder of root's found there is not
// used (directory.hpp's trusted walk). Elsewhere what root creates is
// root's.

#include <cstdint>
#include <optional>
#include <string>
#include <system_error>

#include "vyro/kit/account_database.hpp"

namespace vyro::kit {

// The account a run works for, as the account database gave it at the
// run's start: the user an elevation names and that is believed, in a root
// process started for them; otherwise the effective user (root working
// alone included). `lookup_error` is set, and `account` empty, when that
// lookup failed: the elevation's error as elevation_lookup_error gives it,
// or "the account database cannot look up uid 1000: Input/output error" for
// the effective user's. Without an error, an empty `account` means the
// database has none for `uid` (a process of a uid without an entry). Every
// step that needs the account (the storage folder's home, the log file's
// folder) takes it from here, so one run never sees two answers.
struct run_account_answer {
    std::uint32_t uid = 0;
    std::optional<account_record> account;
    std::string lookup_error;
    int lookup_errno = 0;  // the failed lookup's errno
};
run_account_answer run_account();

// The user an elevation started this root process for; nothing when the
// effective user is not root or no elevation names a user.
std::optional<std::uint32_t> invoking_user_id();

// Why the elevation's variables name no user although one is set ("PKEXEC_UID
// (1000) and SUDO_UID (1001) are both set", "PKEXEC_UID names uid 4242,
// which has no account"); empty when they are believed or absent, or the
// effective user is not root.
std::string ignored_elevation();

// Why the elevation's user cannot be told, although one is named: its
// account lookup failed ("PKEXEC_UID names uid 1000, but the account
// database cannot look up uid 1000: Input/output error"). Empty otherwise,
// and when the effective user is not root. A run that gets a text here
// stops and names it: acting for nobody would leave the user's own run
// without what root did, acting alone would pick another folder.
std::string elevation_lookup_error();

// Root, the effective user and the invoking user.
bool is_trusted_owner(std::uint32_t uid);

// Whether the descriptor is a folder, or a regular file, that the rule above
// trusts. False when fstat fails. `why`, when given and the answer is no,
// receives what is wrong ("owned by uid 65534", "writable by every user
// (mode 0777)", "writable by ACL entry 'user:33:rwx'", "2 hard links"), for
// messages that name the path themselves.
bool is_trusted_folder(int fd, std::string* why = nullptr);
bool is_trusted_file(int fd, std::string* why = nullptr);

// User and group ids.
struct owner_ids {
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
};

// Who should own a file that root writes and the invoking user must read
// again (a state file of the storage folder): in an elevated root process,
// the invoking user with their primary group, as the lookup that made the
// user believed gave it; nothing otherwise (the file stays the effective
// user's).
std::optional<owner_ids> hand_over_owner();

// Who gets what root creates directly in a folder of owner `folder_uid`:
// hand_over_owner() when that user owns the folder, root:root otherwise;
// nothing when the effective user is not root (what a user creates is
// theirs).
std::optional<owner_ids> owner_for_new_entry(std::uint32_t folder_uid);

// Gives the open file to hand_over_owner() when there is one; true and
// nothing done otherwise. The mode is left as it is: a 0600 file becomes
// readable by that user and by no other.
bool hand_over(int fd, std::error_code& ec);

}  // namespace vyro::kit
