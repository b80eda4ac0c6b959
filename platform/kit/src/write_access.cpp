#include "vyro/kit/write_access.hpp"

#include <acl/libacl.h>
#include <sys/acl.h>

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
