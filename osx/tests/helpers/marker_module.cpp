// A module that leaves a mark when a process loads it, whoever asks it to
// load (a toolkit's Gtk/Modules, OpenSSL's provider section): the empty
// file "module-loaded-by-<effective uid>" in the folder the module's own
// file lies in. Loading is what counts: the mark is made by the loader's
// constructor call, before the toolkit or OpenSSL looks for its entry. The
// folder comes from the file itself, not from the environment, so that a
// process that keeps nothing of its environment still leaves the mark.
// Tests copy the module into a folder of the user who offers it.

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>

namespace {

__attribute__((constructor)) void leave_mark()
{
    Dl_info self{};
    if (::dladdr(reinterpret_cast<void*>(&leave_mark), &self) == 0 || self.dli_fname == nullptr)
        return;
    const std::string file = self.dli_fname;
    const auto slash = file.rfind('/');
    if (slash == std::string::npos)
        return;
    const std::string path = file.substr(0, slash) + "/module-loaded-by-" + std::to_string(::geteuid());
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd >= 0)
        ::close(fd);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void gtk_module_init(int*, char***) {}
