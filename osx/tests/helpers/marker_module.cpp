// A toolkit module that leaves a mark when a process loads it: the empty
// file "module-loaded-by-<effective uid>" in the folder
// VYRO_MODULE_MARKER_FOLDER names. Loading is what counts: the mark is made
// by the loader's constructor call, before the toolkit looks for its entry.

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace {

__attribute__((constructor)) void leave_mark()
{
    const char* folder = std::getenv("VYRO_MODULE_MARKER_FOLDER");
    if (folder == nullptr)
        return;
    const std::string path = std::string(folder) + "/module-loaded-by-" + std::to_string(::geteuid());
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd >= 0)
        ::close(fd);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void gtk_module_init(int*, char***) {}
