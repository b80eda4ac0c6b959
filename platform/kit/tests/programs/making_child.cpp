// Root making what a run makes for a user in a folder of hers, killed at
// the n-th system call that can make or change an entry.
//
//     making_child <uid> <folder> <n>
//
// Works for <uid> as an elevation started it (PKEXEC_UID, and an account
// database that knows the uid: added_account.hpp). Each
// call of mkdirat, symlinkat, linkat, renameat2, unlinkat, fchown,
// fchownat, fchmod, fchmodat, an openat that creates, setfsuid, setfsgid
// and capset is stopped before it runs (seccomp's user notification) and
// counted by a watcher process; the n-th one is not let through: the watcher
// kills this process (SIGKILL) while it waits there, and prints "killed at
// call <n>". When the making ends first, it prints "made" and the watcher
// "finished after <calls>". n = 0 counts without killing. Exit 0, or 1 with
// a line saying what failed.
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stddef.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "added_account.hpp"
#include "vyro/kit/account_database.hpp"
#include "vyro/kit/directory.hpp"
#include "vyro/kit/trust.hpp"

namespace {

#if defined(__x86_64__)
constexpr unsigned this_arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned this_arch = AUDIT_ARCH_AARCH64;
#else
#error "making_child knows the system call numbers of x86-64 and AArch64 only"
#endif

int fail(const std::string& what)
{
    std::printf("failed: %s: %s\n", what.c_str(), std::strerror(errno));
    std::fflush(stdout);
    return 1;
}

// The filter: the calls above go to the watcher, everything else runs.
int install_filter()
{
    std::vector<sock_filter> code = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, this_arch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
    };
    const std::vector<long> stopped = {
        SYS_mkdirat,  SYS_symlinkat, SYS_linkat,   SYS_renameat2, SYS_unlinkat, SYS_fchown,
        SYS_fchownat, SYS_fchmod,    SYS_fchmodat, SYS_setfsuid,  SYS_setfsgid, SYS_capset,
#ifdef SYS_mkdir
        SYS_mkdir,    SYS_symlink,   SYS_link,     SYS_rename,    SYS_unlink,   SYS_rmdir,
        SYS_chown,    SYS_lchown,    SYS_chmod,    SYS_renameat,
#endif
    };
    for (const long nr : stopped) {
        code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(nr), 0, 1));
        code.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF));
    }
    // openat that creates (O_CREAT or O_TMPFILE in its flags).
    code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat, 0, 3));
    code.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[2])));
    code.push_back(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, O_CREAT | __O_TMPFILE, 0, 1));
    code.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF));
    code.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    sock_fprog program{static_cast<unsigned short>(code.size()), code.data()};
    return static_cast<int>(
        ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &program));
}

// One byte with room for one descriptor beside it, to send or receive.
struct fd_message {
    char byte = 0;
    iovec io{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr header{};

    fd_message()
    {
        header.msg_iov = &io;
        header.msg_iovlen = 1;
        header.msg_control = control;
        header.msg_controllen = sizeof control;
    }
    fd_message(const fd_message&) = delete;
    fd_message& operator=(const fd_message&) = delete;
};

bool send_fd(int socket, int fd)
{
    fd_message message;
    cmsghdr* part = CMSG_FIRSTHDR(&message.header);
    part->cmsg_level = SOL_SOCKET;
    part->cmsg_type = SCM_RIGHTS;
    part->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(part), &fd, sizeof(int));
    return ::sendmsg(socket, &message.header, 0) == 1;
}

int receive_fd(int socket)
{
    fd_message message;
    if (::recvmsg(socket, &message.header, 0) != 1)
        return -1;
    const cmsghdr* part = CMSG_FIRSTHDR(&message.header);
    if (part == nullptr || part->cmsg_type != SCM_RIGHTS)
        return -1;
    int fd = -1;
    std::memcpy(&fd, CMSG_DATA(part), sizeof(int));
    return fd;
}

// The watcher: lets each stopped call run, but the n-th.
[[noreturn]] void watch(int socket, pid_t maker, long kill_at)
{
    const int listener = receive_fd(socket);
    if (listener < 0)
        ::_exit(fail("receiving the filter's listener"));
    long calls = 0;
    for (;;) {
        pollfd ready{listener, POLLIN, 0};
        if (::poll(&ready, 1, -1) < 0)
            continue;
        if ((ready.revents & POLLIN) == 0)
            break;  // the maker is gone
        seccomp_notif request{};
        if (::ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &request) != 0)
            continue;
        if (++calls == kill_at) {
            ::kill(maker, SIGKILL);
            std::printf("killed at call %ld (system call %d)\n", calls, request.data.nr);
            std::fflush(stdout);
            ::_exit(0);
        }
        seccomp_notif_resp answer{};
        answer.id = request.id;
        answer.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
        ::ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &answer);
    }
    std::printf("finished after %ld\n", calls);
    std::fflush(stdout);
    ::_exit(0);
}

// What a run makes for her, each by a way of its own.
int make_all(const std::string& path)
{
    std::error_code ec;
    const vyro::kit::directory folder = vyro::kit::directory::open(path, ec);
    if (!folder)
        return fail("opening " + path + ": " + ec.message());
    if (!folder.open_trusted_folder("cache", 0700, ec))
        return fail("the trusted folder 'cache': " + ec.message());
    if (!folder.create_folder("downloads/staging", 0755, ec))
        return fail("the folders 'downloads/staging': " + ec.message());
    if (!folder.make_folder_at_once("depot", 0755, vyro::kit::hand_over_owner(), ec))
        return fail("the folder 'depot': " + ec.message());
    if (!folder.create_file("state.json", 0600, ec))
        return fail("the file 'state.json': " + ec.message());
    if (!folder.create_link("current", "depot", ec))
        return fail("the link 'current': " + ec.message());
    if (!folder.create_link("downloads/staging/link", "../../depot", ec))
        return fail("the link 'downloads/staging/link': " + ec.message());
    std::printf("made\n");
    std::fflush(stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 4)
        return 1;
    const auto uid = static_cast<std::uint32_t>(std::strtoul(argv[1], nullptr, 10));
    const long kill_at = std::strtol(argv[3], nullptr, 10);
    static const vyro::kit::testing::added_account accounts(uid);
    vyro::kit::replace_accounts_for_testing(&accounts);
    ::setenv("PKEXEC_UID", argv[1], 1);
    ::unsetenv("SUDO_UID");
    if (vyro::kit::invoking_user_id() != uid)
        return fail("uid " + std::string(argv[1]) + " is not believed: " + vyro::kit::ignored_elevation());

    int sockets[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0)
        return fail("socketpair");
    const pid_t maker = ::getpid();
    const pid_t watcher = ::fork();
    if (watcher < 0)
        return fail("fork");
    if (watcher == 0) {
        ::close(sockets[0]);
        watch(sockets[1], maker, kill_at);
    }
    ::close(sockets[1]);
    const int listener = install_filter();
    if (listener < 0 || !send_fd(sockets[0], listener))
        return fail("installing the filter");
    ::close(listener);
    ::close(sockets[0]);
    const int result = make_all(argv[2]);
    // The watcher says how many calls it counted once the filter's last
    // user is gone: this process, after it exits.
    return result;
}
