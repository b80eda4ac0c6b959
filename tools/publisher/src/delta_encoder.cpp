/*
 * Makes a binary delta between two capsules by running the xdelta3 program as a child process.
 * find_xdelta3 searches PATH and returns an empty path when it finds nothing, which
 * encode_capsule_delta refuses. The encoder checks both inputs and the free output name first, and
 * accepts the result only if the program ended with status 0 and left a regular file.
 */
#include "vyro/tools/publisher/delta_encoder.hpp"

#include <boost/filesystem/operations.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "file_io.hpp"
#include "vyro/kit/child_process.hpp"
#include "vyro/kit/exception.hpp"
#include "vyro/tools/publisher/names.hpp"

namespace vyro::tools::publisher {

namespace fs = boost::filesystem;

namespace {

void require_capsule(const fs::path& path)
{
    input_file in(path);
    unsigned char magic[4] = {};
    std::size_t got = 0;
    // A read may return fewer bytes than asked for, so it is repeated until four are there. A
    // shorter file ends the loop early and is refused by the length test.
    while (got < sizeof magic) {
        const std::size_t n = in.read(magic + got, sizeof magic - got);
        if (n == 0)
            break;
        got += n;
    }
    if (got != sizeof magic || magic[0] != 0x10 || magic[1] != 0x01 || magic[2] != 0x17 || magic[3] != 0x20)
        throw publish_error("Refusing to make a delta from '" + path.string() +
                            "': it is not a plain capsule (xdelta3 would decompress xz or gzip input)");
}

}  // namespace

fs::path find_xdelta3()
{
    const char* path = std::getenv("PATH");
    if (path == nullptr)
        return {};
    const std::string text(path);
    std::size_t start = 0;
    for (;;) {
        const std::size_t colon = text.find(':', start);
        // At the last folder colon is npos, and the huge count makes substr take the rest of the
        // text.
        const std::string folder = text.substr(start, colon - start);
        // Empty parts are skipped: "/usr/bin::/bin" tries only /usr/bin and /bin, in that order.
        if (!folder.empty()) {
            const fs::path candidate = fs::path(folder) / "xdelta3";
            struct stat st {};
            // stat follows links, so a link to the program counts. The regular file test is needed
            // because folders can pass X_OK too.
            if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
                return candidate;
        }
        if (colon == std::string::npos)
            return {};
        start = colon + 1;
    }
}

void encode_capsule_delta(const fs::path& xdelta3, const fs::path& old_capsule, const fs::path& new_capsule,
                          const fs::path& delta)
{
    if (xdelta3.empty())
        throw publish_error("No xdelta3 program: install Debian's xdelta3 or name it with --xdelta3");
    require_capsule(old_capsule);
    require_capsule(new_capsule);
    boost::system::error_code ec;
    // Looks at the name itself, so even a dangling link counts as existing. This also means that
    // the removal after a failed run does not hit an older delta.
    if (fs::exists(fs::symlink_status(delta, ec)))
        throw publish_error("Delta '" + delta.string() + "' exists already");

    // Absolute paths, so that no argument can read as an option.
    vyro::kit::child_process process(xdelta3.string());
    // -e encodes, -D turns off decompression of the inputs, and -s takes the old capsule as the
    // source; the new capsule and the delta follow as input and output.
    for (const std::string& argument :
         {std::string("-e"), std::string("-D"), std::string("-s"), fs::absolute(old_capsule).string(),
          fs::absolute(new_capsule).string(), fs::absolute(delta).string()})
        process.add_argument(argument);
    int status = 0;
    try {
        status = vyro::kit::child_process::wait_for_exit(process.spawn());
    } catch (const std::exception& e) {
        throw publish_error("Cannot run '" + xdelta3.string() + "': " + e.what());
    }
    if (status != 0) {
        // A partial delta left here would make the next attempt fail as existing already.
        fs::remove(delta, ec);
        throw publish_error("'" + xdelta3.string() + " -e' from '" + old_capsule.string() + "' to '" +
                            new_capsule.string() + "' ended with status " + std::to_string(status));
    }
    if (!fs::is_regular_file(fs::symlink_status(delta, ec)))
        throw publish_error("xdelta3 left no delta at '" + delta.string() + "'");
}

}  // namespace vyro::tools::publisher
