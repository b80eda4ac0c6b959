#include "vyro/kit/trust.hpp"

#include "vyro/kit/account_database.hpp"
#include "vyro/kit/write_access.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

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
    std::string pkexec_text;
    std::string sudo_text;
    const account_database* accounts = nullptr;
    std::optional<owner_ids> user;
    std::string ignored;
    std::string lookup_error;
};

// What the elevation's variables say, judged once per thread for each
// pair of texts and database: they only change when a test sets them.
const elevation& read_elevation()
{
    const char* pkexec = std::getenv("PKEXEC_UID");
    const char* sudo = std::getenv("SUDO_UID");
    const std::string pkexec_text = pkexec != nullptr ? pkexec : "";
    const std::string sudo_text = sudo != nullptr ? sudo : "";
    const account_database* accounts = &current_accounts();
    thread_local std::optional<elevation> last;
    if (last && last->pkexec_text == pkexec_text && last->sudo_text == sudo_text && last->accounts == accounts)
        return *last;
    elevation out;
    out.pkexec_text = pkexec_text;
    out.sudo_text = sudo_text;
    out.accounts = accounts;
    const auto by_pkexec = parse_uid(pkexec);
    const auto by_sudo = parse_uid(sudo);
    if (by_pkexec && by_sudo) {
        // Only an environment handed on by hand (sudo -E) holds both:
        // neither can be told to be the one that checked who asked.
        out.ignored = "PKEXEC_UID (" + pkexec_text + ") and SUDO_UID (" + sudo_text + ") are both set";
    } else if (by_pkexec || by_sudo) {
        const std::uint32_t uid = by_pkexec ? *by_pkexec : *by_sudo;
        const std::string named =
            std::string(by_pkexec ? "PKEXEC_UID" : "SUDO_UID") + " names uid " + std::to_string(uid);
        std::optional<account_record> account;
        if (const int error = accounts->find_account(uid, account))
            out.lookup_error = named + ", but " + account_lookup_error(uid, error);
        else if (account)
            out.user = owner_ids{uid, account->gid};
        else
            out.ignored = named + ", which has no account";
    }
    last = std::move(out);
    return *last;
}

}  // namespace

std::optional<std::uint32_t> invoking_user_id()
{
    if (::geteuid() != 0)
        return std::nullopt;
    const auto& user = read_elevation().user;
    return user ? std::optional<std::uint32_t>(user->uid) : std::nullopt;
}

std::string ignored_elevation()
{
    if (::geteuid() != 0)
        return {};
    return read_elevation().ignored;
}

std::string elevation_lookup_error()
{
    if (::geteuid() != 0)
        return {};
    return read_elevation().lookup_error;
}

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

std::optional<owner_ids> hand_over_owner()
{
    if (::geteuid() != 0)
        return std::nullopt;
    return read_elevation().user;
}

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
