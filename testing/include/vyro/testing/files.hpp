#pragma once
// Files for tests: write and read whole files, make a tree of them, read a
// mode, make reproducible bytes. Writers throw when a byte or the close
// fails, naming the file, so a fixture never goes on half-written.

#include <sys/stat.h>

#include <cstddef>
#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>

#include <boost/filesystem.hpp>

namespace vyro::testing {

// Writes `content` to `path` (its folders made first) and gives it `mode`.
inline void write_file(const boost::filesystem::path& path, const std::string& content, unsigned mode = 0644)
{
    if (path.has_parent_path())
        boost::filesystem::create_directories(path.parent_path());
    {
        std::ofstream out(path.string(), std::ios::binary | std::ios::trunc);
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
        out.close();
        if (!out)
            throw std::runtime_error("cannot write test file " + path.string());
    }
    if (::chmod(path.c_str(), mode) != 0)
        throw std::runtime_error("cannot set the mode of test file " + path.string());
}

// The whole content of `path`; empty when it cannot be read.
inline std::string read_file(const boost::filesystem::path& path)
{
    std::ifstream in(path.string(), std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Writes each relative name -> content below `root`.
inline void make_tree(const boost::filesystem::path& root, const std::map<std::string, std::string>& files)
{
    for (const auto& entry : files)
        write_file(root / entry.first, entry.second);
}

// The permission bits of `path` itself (a link is not followed); 0 when it
// does not exist.
inline unsigned file_mode(const boost::filesystem::path& path)
{
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0)
        return 0;
    return info.st_mode & 07777;
}

// `size` pseudo-random bytes, the same for the same seed.
inline std::string random_bytes(std::size_t size, unsigned seed = 1)
{
    std::mt19937 engine(seed);
    std::string bytes(size, '\0');
    for (auto& c : bytes)
        c = static_cast<char>(engine() & 0xff);
    return bytes;
}

// A regular file whose read() fails (EINVAL) when the kernel has no security
// module answering it; empty otherwise, and the caller skips.
inline boost::filesystem::path failing_regular_file()
{
    const boost::filesystem::path candidate = "/proc/self/attr/current";
    std::FILE* file = std::fopen(candidate.c_str(), "rbe");
    if (file == nullptr)
        return boost::filesystem::path();
    char c;
    const bool fails = std::fread(&c, 1, 1, file) == 0 && std::ferror(file);
    std::fclose(file);
    return fails ? candidate : boost::filesystem::path();
}

}  // namespace vyro::testing
