#include "vyro/kit/trust.hpp"

#include "vyro/kit/account_database.hpp"
#include "vyro/kit/write_access.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string_view>

namespace vyro::kit {

namespace {

// A user id as an elevation writes it: decimal digits only, not root.
std::optional<std::uint32_t> parse_uid(const char* text)
{
    if (text == nullptr || *text == '\0')
        return std::nullopt;
    std::uint64_t value = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9')
            return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(*p - '0');
        // (uid_t)-1 means "no user" to the kernel.
        if (value >= 0xffffffffull)
            return std::nullopt;
    }
    if (value == 0)
        return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

// Owner and who else may write, as both folders and files are judged.
bool trusted_owner_and_writers(int fd, const struct stat& st, std::string* why)
{
    if (!is_trusted_owner(st.st_uid)) {
        if (why != nullptr)
            *why = "owned by uid " + std::to_string(st.st_uid);
        return false;
    }
    const std::string writers = who_else_may_write(fd, st);
    if (!writers.empty()) {
        if (why != nullptr)
            *why = "writable by " + writers;
        return false;
    }
    return true;
}

struct elevation {
    std::optional<owner_ids> user;
    std::string ignored;
    std::string lookup_error;
    run_account_answer account;
};

// What an elevation's variables say and whose account the run works for,
// with the texts and the database it was taken from.
struct run_answer {
    std::string pkexec_text;
    std::string sudo_text;
    std::uint64_t replacements = 0;
    std::uint32_t effective = 0;
    elevation answer;
};

// The account `uid` as the run's answer holds it.
run_account_answer account_answer(const account_database& accounts, std::uint32_t uid)
{
    run_account_answer out;
    out.uid = uid;
    if (const int error = accounts.find_account(uid, out.account)) {
        out.lookup_error = account_lookup_error(uid, error);
        out.lookup_errno = error;
    }
    return out;
}

elevation judge(const char* pkexec, const char* sudo, std::uint32_t effective, const account_database& accounts)
{
    elevation out;
    const std::string pkexec_text = pkexec != nullptr ? pkexec : "";
    const std::string sudo_text = sudo != nullptr ? sudo : "";
    const auto by_pkexec = effective == 0 ? parse_uid(pkexec) : std::nullopt;
    const auto by_sudo = effective == 0 ? parse_uid(sudo) : std::nullopt;
    if (by_pkexec && by_sudo) {
        // Only an environment handed on by hand (sudo -E) holds both:
        // neither can be told to be the one that checked who asked.
        out.ignored = "PKEXEC_UID (" + pkexec_text + ") and SUDO_UID (" + sudo_text + ") are both set";
    } else if (by_pkexec || by_sudo) {
        const std::uint32_t uid = by_pkexec ? *by_pkexec : *by_sudo;
        const std::string named =
            std::string(by_pkexec ? "PKEXEC_UID" : "SUDO_UID") + " names uid " + std::to_string(uid);
        run_account_answer account = account_answer(accounts, uid);
        if (!account.lookup_error.empty()) {
            out.lookup_error = named + ", but " + account.lookup_error;
            account.lookup_error = out.lookup_error;
            out.account = std::move(account);
            return out;
        }
        if (account.account) {
            out.user = owner_ids{uid, account.account->gid};
            out.account = std::move(account);
            return out;
        }
        out.ignored = named + ", which has no account";
    }
    out.account = account_answer(accounts, effective);
    return out;
}

std::mutex g_answer_mutex;
std::shared_ptr<const run_answer> g_answer;

// The run's answer: taken at the first call, kept for the process. The
// variables and the database are compared, not re-judged, at each call: only
// a test changes them, and then it wants a fresh answer.
std::shared_ptr<const run_answer> read_answer()
{
    const char* pkexec = std::getenv("PKEXEC_UID");
    const char* sudo = std::getenv("SUDO_UID");
    const std::string_view pkexec_text = pkexec != nullptr ? pkexec : "";
    const std::string_view sudo_text = sudo != nullptr ? sudo : "";
    const std::uint64_t replacements = accounts_replacements();
    const auto effective = static_cast<std::uint32_t>(::geteuid());
    std::lock_guard<std::mutex> lock(g_answer_mutex);
    if (g_answer && g_answer->pkexec_text == pkexec_text && g_answer->sudo_text == sudo_text &&
        g_answer->replacements == replacements && g_answer->effective == effective)
        return g_answer;
    auto fresh = std::make_shared<run_answer>();
    fresh->pkexec_text = std::string(pkexec_text);
    fresh->sudo_text = std::string(sudo_text);
    fresh->replacements = replacements;
    fresh->effective = effective;
    // Held while the database answers: every thread waits for the one
    // lookup instead of making its own.
    fresh->answer = judge(pkexec, sudo, effective, current_accounts());
    g_answer = std::move(fresh);
    return g_answer;
}

}  // namespace

run_account_answer run_account() { return read_answer()->answer.account; }

std::optional<std::uint32_t> invoking_user_id()
{
    const auto answer = read_answer();
    const auto& user = answer->answer.user;
    return user ? std::optional<std::uint32_t>(user->uid) : std::nullopt;
}

std::string ignored_elevation() { return read_answer()->answer.ignored; }

std::string elevation_lookup_error() { return read_answer()->answer.lookup_error; }

bool is_trusted_owner(std::uint32_t uid)
{
    const auto effective = static_cast<std::uint32_t>(::geteuid());
    if (uid == 0 || uid == effective)
        return true;
    return effective == 0 && invoking_user_id() == std::optional<std::uint32_t>(uid);
}

bool is_trusted_folder(int fd, std::string* why)
{
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        if (why != nullptr)
            *why = "not readable";
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        if (why != nullptr)
            *why = "not a folder";
        return false;
    }
    return trusted_owner_and_writers(fd, st, why);
}

bool is_trusted_file(int fd, std::string* why)
{
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        if (why != nullptr)
            *why = "not readable";
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        if (why != nullptr)
            *why = "not a regular file";
        return false;
    }
    if (!trusted_owner_and_writers(fd, st, why))
        return false;
    if (st.st_nlink != 1) {
        if (why != nullptr)
            *why = std::to_string(st.st_nlink) + " hard links";
        return false;
    }
    return true;
}

std::optional<owner_ids> hand_over_owner() { return read_answer()->answer.user; }

std::optional<owner_ids> owner_for_new_entry(std::uint32_t folder_uid)
{
    if (::geteuid() != 0)
        return std::nullopt;
    if (folder_uid == 0 || invoking_user_id() != std::optional<std::uint32_t>(folder_uid))
        return owner_ids{};
    return hand_over_owner();
}

bool hand_over(int fd, std::error_code& ec)
{
    ec.clear();
    const auto owner = hand_over_owner();
    if (!owner)
        return true;
    if (::fchown(fd, static_cast<uid_t>(owner->uid), static_cast<gid_t>(owner->gid)) != 0) {
        ec = std::error_code(errno, std::generic_category());
        return false;
    }
    return true;
}

}  // namespace vyro::kit
