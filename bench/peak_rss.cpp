// peak_rss FILE PROGRAM [ARGS...]
//
// Runs PROGRAM and writes its peak resident memory in KiB (the kernel's
// ru_maxrss) to FILE; exits with PROGRAM's status (128 + the signal that
// ended it). The kernel counts in a child's peak the memory of the process
// that forked it, up to the exec; the benchmark harness is a Python process
// of about 14 MiB, so a program it starts directly never reports less. This
// launcher is a small program with no C++ runtime, so what it adds is about
// 1 MiB.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s FILE PROGRAM [ARGS...]\n", argv[0]);
        return 2;
    }
    const pid_t child = ::fork();
    if (child < 0) {
        std::perror("peak_rss: fork");
        return 1;
    }
    if (child == 0) {
        ::execvp(argv[2], argv + 2);
        std::perror("peak_rss: exec");
        ::_exit(127);
    }
    int status = 0;
    struct rusage usage {};
    while (::wait4(child, &status, 0, &usage) < 0) {
        if (errno != EINTR) {
            std::perror("peak_rss: wait4");
            return 1;
        }
    }
    std::FILE* out = std::fopen(argv[1], "we");
    if (out == nullptr || std::fprintf(out, "%ld\n", usage.ru_maxrss) < 0 || std::fclose(out) != 0) {
        std::perror("peak_rss: cannot write the figure");
        return 1;
    }
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}
