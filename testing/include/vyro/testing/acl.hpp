#pragma once
// Extended POSIX ACLs for tests, as `setfacl -m u:<uid>:rwx` would give
// them: written as the kernel's "system.posix_acl_access" attribute, so
// that a test needs neither the acl tools nor the library.
//
//     vyro::testing::grant_by_acl(home, {{vyro::testing::acl_who::user, 33, 7}});

#include <sys/stat.h>
#include <sys/xattr.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

namespace vyro::testing {

enum class acl_who : std::uint16_t { user = 0x02, group = 0x08 };

struct acl_grant {
    acl_who who;
    std::uint32_t id;
    std::uint16_t permissions;  // 4 read, 2 write, 1 execute
};

// Gives `path` an access ACL: its mode's owner, group and other entries, the
// named `grants`, and a mask of rwx (so the grants take full effect and the
// mode's group bits read rwx). Throws when the file system refuses.
inline void grant_by_acl(const boost::filesystem::path& path, std::vector<acl_grant> grants)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        throw std::runtime_error("cannot stat " + path.string());
    constexpr std::uint32_t undefined_id = 0xffffffffu;
    struct entry {
        std::uint16_t tag;
        std::uint16_t permissions;
        std::uint32_t id;
    };
    std::vector<entry> entries{{0x01, static_cast<std::uint16_t>((st.st_mode >> 6) & 7), undefined_id},
                               {0x04, static_cast<std::uint16_t>((st.st_mode >> 3) & 7), undefined_id},
                               {0x10, 7, undefined_id},
                               {0x20, static_cast<std::uint16_t>(st.st_mode & 7), undefined_id}};
    for (const auto& grant : grants)
        entries.push_back({static_cast<std::uint16_t>(grant.who), grant.permissions, grant.id});
    std::sort(entries.begin(), entries.end(),
              [](const entry& a, const entry& b) { return a.tag != b.tag ? a.tag < b.tag : a.id < b.id; });
    std::string value(4 + entries.size() * 8, '\0');
    const std::uint32_t version = 2;
    std::memcpy(&value[0], &version, 4);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        std::memcpy(&value[4 + i * 8], &entries[i].tag, 2);
        std::memcpy(&value[6 + i * 8], &entries[i].permissions, 2);
        std::memcpy(&value[8 + i * 8], &entries[i].id, 4);
    }
    if (::setxattr(path.c_str(), "system.posix_acl_access", value.data(), value.size(), 0) != 0)
        throw std::runtime_error("cannot give " + path.string() + " an ACL");
}

}  // namespace vyro::testing
