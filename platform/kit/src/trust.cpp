#include "vyro/kit/trust.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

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

std::optional<std::uint32_t> primary_group(std::uint32_t uid)
{
    const auto user = find_user(uid);
    if (!user)
        return std::nullopt;
    return user->gid;
}

// Owner and write bits of an entry, as both folders and files are judged.
bool trusted_owner_and_mode(const struct stat& st, std::string* why)
{
    if (!is_trusted_owner(st.st_uid)) {
        if (why != nullptr)
            *why = "owned by uid " + std::to_string(st.st_uid);
        return false;
    }
    if ((st.st_mode & S_IWOTH) != 0) {
        if (why != nullptr)
            *why = "writable by others";
        return false;
    }
    if (writable_by_others(st.st_mode, st.st_uid, st.st_gid)) {
        if (why != nullptr)
            *why = "writable by group " + std::to_string(st.st_gid);
        return false;
    }
    return true;
}

}  // namespace

std::optional<user_entry> find_user(std::uint32_t uid)
{
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    for (;;) {
        struct passwd entry;
        struct passwd* found = nullptr;
        const int error = ::getpwuid_r(static_cast<uid_t>(uid), &entry, buffer.data(), buffer.size(), &found);
        if (error == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (error != 0 || found == nullptr)
            return std::nullopt;
        user_entry out;
        out.uid = static_cast<std::uint32_t>(found->pw_uid);
        out.gid = static_cast<std::uint32_t>(found->pw_gid);
        out.home = found->pw_dir != nullptr ? found->pw_dir : "";
        return out;
    }
}

bool writable_by_others(unsigned mode, std::uint32_t uid, std::uint32_t gid)
{
    if ((mode & S_IWOTH) != 0)
        return true;
    return (mode & S_IWGRP) != 0 && primary_group(uid) != std::optional<std::uint32_t>(gid);
}

std::optional<std::uint32_t> invoking_user_id()
{
    if (::geteuid() != 0)
        return std::nullopt;
    if (auto uid = parse_uid(std::getenv("PKEXEC_UID")))
        return uid;
    return parse_uid(std::getenv("SUDO_UID"));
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
    return trusted_owner_and_mode(st, why);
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
    if (!trusted_owner_and_mode(st, why))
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
    const auto uid = invoking_user_id();
    if (!uid)
        return std::nullopt;
    owner_ids out;
    out.uid = *uid;
    out.gid = primary_group(*uid).value_or(static_cast<std::uint32_t>(-1));
    return out;
}

std::optional<owner_ids> owner_for_new_entry(std::uint32_t folder_uid)
{
    if (::geteuid() != 0)
        return std::nullopt;
    if (folder_uid == 0 || invoking_user_id() != std::optional<std::uint32_t>(folder_uid))
        return owner_ids{};
    // An unpacking makes thousands of entries: the group is looked up once
    // per thread and user.
    thread_local std::optional<owner_ids> last;
    if (!last || last->uid != folder_uid)
        last = hand_over_owner();
    return last;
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
