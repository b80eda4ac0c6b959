// Any bytes as a depot capsule, unpacked into a folder two levels inside a
// scratch folder. Besides not crashing, nothing may appear in the scratch
// folder outside the depot folder, and every link inside it must point
// within it.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "vyro/pipeline/kelvra_capsule.hpp"

namespace fs = boost::filesystem;

namespace {

const fs::path& scratch()
{
    static const fs::path root = [] {
        std::atexit([] { fs::remove_all(scratch()); });
        return fs::temp_directory_path() / fs::unique_path("fuzz-capsule-%%%%-%%%%");
    }();
    return root;
}

void check(bool condition, const char* what, const fs::path& where)
{
    if (!condition) {
        std::fprintf(stderr, "capsule escape: %s: %s\n", what, where.c_str());
        std::abort();
    }
}

// Whether `target`, read from a link in `link_folder`, stays inside `folder`
// (lexically; the unpacker creates no link that leads through another).
bool stays_inside(const fs::path& folder, const fs::path& link_folder, const fs::path& target)
{
    if (target.is_absolute())
        return false;
    std::vector<std::string> parts;
    for (const auto& part : link_folder.lexically_relative(folder))
        if (part != ".")
            parts.push_back(part.string());
    for (const auto& part : target) {
        const std::string name = part.string();
        if (name == "..") {
            if (parts.empty())
                return false;
            parts.pop_back();
        } else if (name != "." && !name.empty()) {
            parts.push_back(name);
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const fs::path capsule = scratch() / "capsule";
    const fs::path outer = scratch() / "a" / "b";
    const fs::path folder = outer / "depot";
    fs::create_directories(outer);
    {
        std::ofstream out(capsule.string(), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    std::vector<std::string> files;
    try {
        vyro::pipeline::unpack_capsule(capsule, folder, files);
    } catch (const std::exception&) {
    }

    boost::system::error_code error;
    for (fs::recursive_directory_iterator it(scratch(), error), end; !error && it != end; it.increment(error)) {
        const fs::path path = it->path();
        const auto status = fs::symlink_status(path);
        const std::string relative = path.lexically_relative(scratch()).string();
        if (relative == "capsule" || relative == "a" || relative == "a/b" || relative == "a/b/depot")
            continue;
        check(relative.compare(0, 10, "a/b/depot/") == 0, "created outside the depot folder", path);
        if (fs::is_symlink(status))
            check(stays_inside(folder, path.parent_path(), fs::read_symlink(path)), "link out of the depot", path);
    }
    // A folder the capsule made unreadable is the harness's problem, not a
    // finding: it is left for the next run to replace.
    fs::remove_all(folder, error);
    return 0;
}
