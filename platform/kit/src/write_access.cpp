#include "vyro/kit/write_access.hpp"

#include <acl/libacl.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/acl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "vyro/kit/account_database.hpp"

namespace vyro::kit {

namespace {

std::string group_shown(std::uint32_t gid, const std::optional<group_record>& group)
{
    std::string text = "group " + std::to_string(gid);
    if (group && !group->name.empty())
        text += " (" + group->name + ")";
    return text;
}

std::string error_text(int error) { return std::generic_category().message(error); }

std::string permission_text(acl_permset_t permset)
{
    std::string text;
    text += ::acl_get_perm(permset, ACL_READ) == 1 ? 'r' : '-';
    text += ::acl_get_perm(permset, ACL_WRITE) == 1 ? 'w' : '-';
    text += ::acl_get_perm(permset, ACL_EXECUTE) == 1 ? 'x' : '-';
    return text;
}

struct acl_holder {
    acl_t acl = nullptr;
    ~acl_holder()
    {
        if (acl != nullptr)
            ::acl_free(acl);
    }
};

// Who the extended ACL of `fd` lets write besides the owner; empty when
// nobody, or when there is no extended ACL (`extended` false then).
std::string acl_writers(int fd, const struct stat& st, bool& extended)
{
    extended = false;
    acl_holder held;
    held.acl = ::acl_get_fd(fd);
    if (held.acl == nullptr) {
        if (errno == ENOTSUP || errno == EOPNOTSUPP || errno == ENOSYS)
            return {};
        return std::string("an ACL that cannot be read (") + std::generic_category().message(errno) + ")";
    }
    struct named {
        acl_tag_t tag;
        std::uint32_t id;
        std::string permissions;
        bool writes;
    };
    std::vector<named> entries;
    bool mask_writes = true;
    acl_entry_t entry;
    for (int which = ACL_FIRST_ENTRY; ::acl_get_entry(held.acl, which, &entry) == 1; which = ACL_NEXT_ENTRY) {
        acl_tag_t tag = ACL_UNDEFINED_TAG;
        acl_permset_t permset = nullptr;
        if (::acl_get_tag_type(entry, &tag) != 0 || ::acl_get_permset(entry, &permset) != 0)
            return "an ACL that cannot be read";
        const bool writes = ::acl_get_perm(permset, ACL_WRITE) == 1;
        if (tag == ACL_MASK) {
            extended = true;
            mask_writes = writes;
            continue;
        }
        std::uint32_t id = static_cast<std::uint32_t>(st.st_gid);
        if (tag == ACL_USER || tag == ACL_GROUP) {
            extended = true;
            void* qualifier = ::acl_get_qualifier(entry);
            if (qualifier == nullptr)
                return "an ACL that cannot be read";
            id = tag == ACL_USER ? static_cast<std::uint32_t>(*static_cast<uid_t*>(qualifier))
                                 : static_cast<std::uint32_t>(*static_cast<gid_t*>(qualifier));
            ::acl_free(qualifier);
        } else if (tag != ACL_GROUP_OBJ) {
            continue;
        }
        entries.push_back({tag, id, permission_text(permset), writes});
    }
    if (!extended || !mask_writes)
        return {};
    const auto owner = static_cast<std::uint32_t>(st.st_uid);
    for (const auto& e : entries) {
        if (!e.writes)
            continue;
        if (e.tag == ACL_USER) {
            if (e.id != owner && e.id != 0)
                return "ACL entry 'user:" + std::to_string(e.id) + ":" + e.permissions + "'";
            continue;
        }
        const std::string others = others_in_group(e.id, owner);
        if (!others.empty())
            return "ACL entry '" + std::string(e.tag == ACL_GROUP ? "group:" + std::to_string(e.id) : "group:") + ":" +
                   e.permissions + "' for " + others;
    }
    return {};
}

// The numbers after `label` on a line of /proc/<pid>/status ("Uid:",
// "Gid:", "Groups:").
std::vector<std::uint32_t> status_numbers(const std::string& status, const char* label)
{
    std::vector<std::uint32_t> out;
    const std::string key = std::string("\n") + label;
    const std::size_t at = status.find(key);
    if (at == std::string::npos)
        return out;
    const char* p = status.c_str() + at + key.size();
    while (*p != '\0' && *p != '\n') {
        if (*p >= '0' && *p <= '9') {
            std::uint64_t value = 0;
            while (*p >= '0' && *p <= '9') {
                value = value * 10 + static_cast<std::uint64_t>(*p++ - '0');
                if (value > 0xffffffffull)
                    value = 0xffffffffull;
            }
            out.push_back(static_cast<std::uint32_t>(value));
            continue;
        }
        ++p;
    }
    return out;
}

// A process of another account (not `owner`, not root, who may write
// anyway) that holds group `gid` as a real, effective or supplementary
// group: it may write what the group may, whoever the group database lists
// now (a process keeps its groups after its user left the group). What the
// scan sees is each process's leader thread (/proc/<pid>/status) at the
// moment it is read: a thread of a process that alone changed its groups,
// and a process that takes the group after the scan (a set-group-id program
// of the owner's own group, started later), are not seen. Such a program
// is the owner's own grant of the group, as a group write bit is: the rule
// finds who holds the group now, it cannot stop the owner from handing it
// out. "process 4242 of uid 1001"; empty when none, or what could not be
// read when /proc cannot be listed.
std::string process_holding_group(std::uint32_t gid, std::uint32_t owner)
{
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr)
        return std::string("the processes cannot be listed (/proc: ") + error_text(errno) + ")";
    std::string found;
    while (const struct dirent* entry = ::readdir(proc)) {
        const char* name = entry->d_name;
        if (*name < '1' || *name > '9')
            continue;
        const int fd = ::openat(::dirfd(proc), (std::string(name) + "/status").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue;  // gone since the listing
        std::string status = "\n";
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n <= 0)
                break;
            status.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(fd);
        const auto uids = status_numbers(status, "Uid:");
        const bool other = std::any_of(uids.begin(), uids.end(), [&](std::uint32_t u) { return u != owner; }) &&
                           std::none_of(uids.begin(), uids.end(), [](std::uint32_t u) { return u == 0; });
        if (!other)
            continue;
        const auto gids = status_numbers(status, "Gid:");
        const auto groups = status_numbers(status, "Groups:");
        if (std::find(gids.begin(), gids.end(), gid) == gids.end() &&
            std::find(groups.begin(), groups.end(), gid) == groups.end())
            continue;
        const auto uid = std::find_if(uids.begin(), uids.end(), [&](std::uint32_t u) { return u != owner; });
        found = "process " + std::string(name) + " of uid " + std::to_string(*uid);
        break;
    }
    ::closedir(proc);
    return found;
}

}  // namespace

std::string others_in_group(std::uint32_t gid, std::uint32_t owner)
{
    const account_database& accounts = current_accounts();
    std::optional<group_record> group;
    if (const int error = accounts.find_group(gid, group))
        return "group " + std::to_string(gid) + ": its entry cannot be read (" + error_text(error) + ")";
    if (!group)
        return "group " + std::to_string(gid) + ", which the group database does not know";
    const std::string shown = group_shown(gid, group);
    std::optional<account_record> owner_entry;
    const int owner_error = accounts.find_account(owner, owner_entry);
    for (const auto& member : group->members) {
        if (member == "root" || (owner_entry && member == owner_entry->name))
            continue;
        return shown + ", which lists user '" + member + "'";
    }
    std::optional<std::uint32_t> other;
    const int walk_error = accounts.each_account([&](const account_record& account) {
        if (account.gid == gid && account.uid != 0 && account.uid != owner)
            other = account.uid;
        return !other;
    });
    if (other)
        return shown + ", also uid " + std::to_string(*other) + "'s primary group";
    if (walk_error != 0)
        return shown + ": its members cannot be listed (the accounts cannot be listed: " + error_text(walk_error) + ")";
    if (owner_error != 0)
        return shown + ": its members cannot be listed (uid " + std::to_string(owner) +
               "'s account cannot be read: " + error_text(owner_error) + ")";
    // Only the owner's user-private group is known to be theirs alone.
    if (!owner_entry || owner_entry->gid != gid || owner_entry->name.empty() || owner_entry->name != group->name) {
        // A group that lists the owner and nobody else is known: what it
        // lacks is being theirs.
        const bool lists_owner =
            owner_entry && !owner_entry->name.empty() &&
            std::find(group->members.begin(), group->members.end(), owner_entry->name) != group->members.end();
        if (!lists_owner)
            return shown + ": its members cannot be listed";
        const std::string& user = owner_entry->name;
        return shown + ", which lists only " + user + ", is not " + user + "'s user-private group: " +
               (owner_entry->gid != gid ? user + "'s primary group is gid " + std::to_string(owner_entry->gid)
                                        : "it is not named as " + user);
    }
    // The databases say the group is the owner's alone; a live process of
    // another account that holds it says otherwise.
    if (const std::string holder = process_holding_group(gid, owner); !holder.empty())
        return shown + ", held by " + holder;
    return {};
}

std::string who_else_may_write(int fd, const struct stat& st)
{
    const auto mode = static_cast<unsigned>(st.st_mode);
    if ((mode & S_IWOTH) != 0) {
        char text[48];
        std::snprintf(text, sizeof text, "every user (mode %04o)", mode & 07777);
        return text;
    }
    // With an extended ACL the group bits are its mask: without write there,
    // no named entry and not the owning group may write.
    if ((mode & S_IWGRP) == 0 || S_ISLNK(st.st_mode))
        return {};
    bool extended = false;
    std::string writers = acl_writers(fd, st, extended);
    if (extended || !writers.empty())
        return writers;
    return others_in_group(static_cast<std::uint32_t>(st.st_gid), static_cast<std::uint32_t>(st.st_uid));
}

}  // namespace vyro::kit
