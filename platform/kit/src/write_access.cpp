#include "vyro/kit/write_access.hpp"

#include "vyro/kit/trust.hpp"

#include <acl/libacl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/acl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <optional>
#include <vector>

namespace vyro::kit {

namespace {

// getpwent_r shares its position in the database with every other caller
// of the process: one walk at a time.
std::mutex g_walk_mutex;

std::vector<char> lookup_buffer(int which)
{
    const long size = ::sysconf(which);
    return std::vector<char>(size > 0 ? static_cast<std::size_t>(size) : 16384);
}

// The group's name and listed members; nothing when the database does not
// know it.
struct group_entry {
    std::string name;
    std::vector<std::string> members;
};

std::optional<group_entry> find_group(std::uint32_t gid)
{
    std::vector<char> buffer = lookup_buffer(_SC_GETGR_R_SIZE_MAX);
    for (;;) {
        struct group entry;
        struct group* found = nullptr;
        const int error = ::getgrgid_r(static_cast<gid_t>(gid), &entry, buffer.data(), buffer.size(), &found);
        if (error == ERANGE && buffer.size() < (1u << 22)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (error != 0 || found == nullptr)
            return std::nullopt;
        group_entry out;
        out.name = found->gr_name != nullptr ? found->gr_name : "";
        for (char** member = found->gr_mem; member != nullptr && *member != nullptr; ++member)
            out.members.emplace_back(*member);
        return out;
    }
}

// An account other than `owner` and root whose primary group is `gid`.
std::optional<std::uint32_t> other_primary_member(std::uint32_t gid, std::uint32_t owner)
{
    std::lock_guard<std::mutex> lock(g_walk_mutex);
    std::vector<char> buffer = lookup_buffer(_SC_GETPW_R_SIZE_MAX);
    std::optional<std::uint32_t> found_uid;
    ::setpwent();
    for (;;) {
        struct passwd entry;
        struct passwd* found = nullptr;
        const int error = ::getpwent_r(&entry, buffer.data(), buffer.size(), &found);
        if (error == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (error != 0 || found == nullptr)
            break;
        if (static_cast<std::uint32_t>(found->pw_gid) == gid && found->pw_uid != 0 &&
            static_cast<std::uint32_t>(found->pw_uid) != owner) {
            found_uid = static_cast<std::uint32_t>(found->pw_uid);
            break;
        }
    }
    ::endpwent();
    return found_uid;
}

std::string group_shown(std::uint32_t gid, const std::optional<group_entry>& group)
{
    std::string text = "group " + std::to_string(gid);
    if (group && !group->name.empty())
        text += " (" + group->name + ")";
    return text;
}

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
        std::string members;
        if (group_has_other_member(e.id, owner, &members))
            return "ACL entry '" + std::string(e.tag == ACL_GROUP ? "group:" + std::to_string(e.id) : "group:") + ":" +
                   e.permissions + "' for " + members;
    }
    return {};
}

}  // namespace

bool group_has_other_member(std::uint32_t gid, std::uint32_t owner, std::string* who)
{
    const auto group = find_group(gid);
    if (group && !group->members.empty()) {
        const auto owner_entry = find_user(owner);
        for (const auto& member : group->members) {
            if (member == "root" || (owner_entry && member == owner_entry->name))
                continue;
            if (who != nullptr)
                *who = group_shown(gid, group) + ", which lists user '" + member + "'";
            return true;
        }
    }
    if (const auto other = other_primary_member(gid, owner)) {
        if (who != nullptr)
            *who = group_shown(gid, group) + ", also uid " + std::to_string(*other) + "'s primary group";
        return true;
    }
    return false;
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
    std::string members;
    if (group_has_other_member(static_cast<std::uint32_t>(st.st_gid), static_cast<std::uint32_t>(st.st_uid), &members))
        return members;
    return {};
}

}  // namespace vyro::kit
