// vyro_as_user: the other user's side of a test, as a process of its own.
//
//     vyro_as_user UID GID [--groups GID,GID...] STEP...
//
// Drops to UID/GID (holding only the groups given) and takes the steps in
// order, each a word and a fixed number of arguments; the first that fails
// ends the program with status 1 and a line on standard error naming the
// step and the cause. Status 0 when every step held, 3 when the ids could
// not be taken, 2 for a step it does not know, 127 when exec fails.
//
//     symlink TARGET LINK      mkdir PATH MODE (exactly MODE)
//     chmod PATH MODE          write PATH MODE TEXT (a new file)
//     rename FROM TO           link FROM TO
//     mkfifo PATH MODE         unlink PATH
//     readable PATH            executable PATH
//     writable PATH            contains PATH TEXT
//     exec ARGV... (the rest, run in this process)
//
// A test starts it as it starts any program (tests run as root and fork a
// process that may have other threads: this program is the fresh process
// the other user's side needs).
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

bool parse_id(const char* text, unsigned long& out)
{
    char* end = nullptr;
    errno = 0;
    out = std::strtoul(text, &end, 10);
    return errno == 0 && end != text && *end == '\0';
}

mode_t parse_mode(const std::string& text) { return static_cast<mode_t>(std::strtoul(text.c_str(), nullptr, 8)); }

std::string read_all(const std::string& path, bool& ok)
{
    std::string text;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ok = fd >= 0;
    if (!ok)
        return text;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<std::size_t>(n));
    ok = n == 0;
    ::close(fd);
    return text;
}

bool write_new(const std::string& path, mode_t mode, const std::string& text)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0)
        return false;
    const bool ok =
        ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fchmod(fd, mode) == 0;
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return ok;
}

}  // namespace

int main(int argc, char** argv)
{
    unsigned long uid = 0;
    unsigned long gid = 0;
    if (argc < 3 || !parse_id(argv[1], uid) || !parse_id(argv[2], gid)) {
        std::fprintf(stderr, "usage: vyro_as_user UID GID [--groups GID,...] STEP...\n");
        return 2;
    }
    std::vector<std::string> words(argv + 3, argv + argc);
    std::size_t at = 0;
    std::vector<gid_t> groups;
    if (at + 1 < words.size() && words[at] == "--groups") {
        std::string list = words[at + 1];
        at += 2;
        for (std::size_t start = 0; start < list.size();) {
            std::size_t comma = list.find(',', start);
            if (comma == std::string::npos)
                comma = list.size();
            unsigned long group = 0;
            if (!parse_id(list.substr(start, comma - start).c_str(), group)) {
                std::fprintf(stderr, "vyro_as_user: bad group list '%s'\n", list.c_str());
                return 2;
            }
            groups.push_back(static_cast<gid_t>(group));
            start = comma + 1;
        }
    }
    if (::setgroups(groups.size(), groups.data()) != 0 ||
        ::setresgid(static_cast<gid_t>(gid), static_cast<gid_t>(gid), static_cast<gid_t>(gid)) != 0 ||
        ::setresuid(static_cast<uid_t>(uid), static_cast<uid_t>(uid), static_cast<uid_t>(uid)) != 0) {
        std::fprintf(stderr, "vyro_as_user: cannot become uid %lu gid %lu: %s\n", uid, gid, std::strerror(errno));
        return 3;
    }

    static const struct {
        const char* name;
        std::size_t arity;
    } known[] = {{"symlink", 2}, {"mkdir", 2},  {"chmod", 2},    {"write", 3},      {"rename", 2},   {"link", 2},
                 {"mkfifo", 2},  {"unlink", 1}, {"readable", 1}, {"executable", 1}, {"writable", 1}, {"contains", 2}};
    for (int number = 1; at < words.size(); ++number) {
        const std::string step = words[at];
        if (step == "exec") {
            std::vector<char*> rest;
            for (std::size_t i = at + 1; i < words.size(); ++i)
                rest.push_back(argv[3 + i]);
            rest.push_back(nullptr);
            if (rest.size() > 1)
                ::execv(rest[0], rest.data());
            std::fprintf(stderr, "vyro_as_user: step %d (exec %s) failed: %s\n", number,
                         rest.size() > 1 ? rest[0] : "nothing", std::strerror(errno));
            return 127;
        }
        std::size_t arity = 0;
        bool found = false;
        for (const auto& k : known)
            if (step == k.name) {
                arity = k.arity;
                found = true;
            }
        if (!found) {
            std::fprintf(stderr, "vyro_as_user: step %d: no step '%s'\n", number, step.c_str());
            return 2;
        }
        if (at + arity >= words.size()) {
            std::fprintf(stderr, "vyro_as_user: step %d (%s) lacks arguments\n", number, step.c_str());
            return 2;
        }
        const std::string* a = &words[at + 1];
        bool ok = false;
        errno = 0;
        if (step == "symlink") {
            ok = ::symlink(a[0].c_str(), a[1].c_str()) == 0;
        } else if (step == "mkdir") {
            ok = ::mkdir(a[0].c_str(), 0700) == 0 && ::chmod(a[0].c_str(), parse_mode(a[1])) == 0;
        } else if (step == "chmod") {
            ok = ::chmod(a[0].c_str(), parse_mode(a[1])) == 0;
        } else if (step == "write") {
            ok = write_new(a[0], parse_mode(a[1]), a[2]);
        } else if (step == "rename") {
            ok = ::rename(a[0].c_str(), a[1].c_str()) == 0;
        } else if (step == "link") {
            ok = ::link(a[0].c_str(), a[1].c_str()) == 0;
        } else if (step == "mkfifo") {
            ok = ::mkfifo(a[0].c_str(), 0600) == 0 && ::chmod(a[0].c_str(), parse_mode(a[1])) == 0;
        } else if (step == "unlink") {
            ok = ::unlink(a[0].c_str()) == 0;
        } else if (step == "readable") {
            read_all(a[0], ok);
        } else if (step == "executable") {
            ok = ::access(a[0].c_str(), X_OK) == 0;
        } else if (step == "writable") {
            ok = ::access(a[0].c_str(), W_OK) == 0;
        } else if (step == "contains") {
            const std::string text = read_all(a[0], ok);
            if (ok && text.find(a[1]) == std::string::npos) {
                ok = false;
                errno = 0;
            }
        }
        if (!ok) {
            std::string described = step;
            for (std::size_t i = 0; i < arity; ++i)
                described += " '" + a[i] + "'";
            std::fprintf(stderr, "vyro_as_user: as uid %lu, step %d (%s) failed: %s\n", uid, number, described.c_str(),
                         errno != 0 ? std::strerror(errno) : "not as expected");
            return 1;
        }
        at += arity + 1;
    }
    return 0;
}
