#pragma once
// Scratch folders and scoped environment variables for tests.
//
//     vyro::testing::scratch_folder dir;             // fresh, removed afterwards
//     write_file(dir / "a.txt", "x");
//
//     vyro::testing::scratch_root root;              // VYRO_FS_ROOT for a scope
//     root.at("/Users/Shared/QUARVO")                // a product path under it
//
// Every helper throws when it cannot make what it promises, so a test never
// goes on with an empty or wrong path. Objects put the environment back and
// remove their folder when they go, in reverse order of construction.

#include <stdlib.h>
#include <sys/stat.h>

#include <optional>
#include <stdexcept>
#include <string>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "vyro/testing/log_capture.hpp"

namespace vyro::testing {

// A fresh folder under the system's temporary folder (mode 0755: children
// run as another user can reach what is inside), removed with everything in
// it on destruction.
class scratch_folder {
public:
    explicit scratch_folder(const std::string& stem = "vyro-test")
    {
        std::string pattern = (boost::filesystem::temp_directory_path() / (stem + "-XXXXXX")).string();
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("cannot make a scratch folder from " + pattern);
        m_path = pattern;
        ::chmod(m_path.c_str(), 0755);
    }
    ~scratch_folder()
    {
        boost::system::error_code ignored;
        boost::filesystem::remove_all(m_path, ignored);
    }
    scratch_folder(const scratch_folder&) = delete;
    scratch_folder& operator=(const scratch_folder&) = delete;

    const boost::filesystem::path& path() const { return m_path; }
    std::string string() const { return m_path.string(); }
    boost::filesystem::path operator/(const std::string& name) const { return m_path / name; }

    // Makes `name` below the folder with mode 0777, not masked and without
    // the sticky bit: the worst case for code that writes there as root.
    boost::filesystem::path shared(const std::string& name) const
    {
        const boost::filesystem::path folder = m_path / name;
        boost::filesystem::create_directories(folder);
        if (::chmod(folder.c_str(), 0777) != 0)
            throw std::runtime_error("cannot open " + folder.string() + " to every user");
        return folder;
    }

private:
    boost::filesystem::path m_path;
};

// One environment variable for a scope: its value at construction comes back
// (or it is unset again) on destruction.
class scoped_environment {
public:
    explicit scoped_environment(std::string name) : m_name(std::move(name))
    {
        if (const char* value = std::getenv(m_name.c_str()))
            m_saved = value;
    }
    scoped_environment(std::string name, const std::string& value) : scoped_environment(std::move(name)) { set(value); }
    ~scoped_environment()
    {
        if (m_saved)
            ::setenv(m_name.c_str(), m_saved->c_str(), 1);
        else
            ::unsetenv(m_name.c_str());
    }
    scoped_environment(const scoped_environment&) = delete;
    scoped_environment& operator=(const scoped_environment&) = delete;

    void set(const std::string& value) { ::setenv(m_name.c_str(), value.c_str(), 1); }
    void unset() { ::unsetenv(m_name.c_str()); }

private:
    std::string m_name;
    std::optional<std::string> m_saved;
};

// A scratch folder made the file-system root (VYRO_FS_ROOT) while alive.
// Objects that read the root when they write (stores with a write delay)
// must be gone before it is.
class scratch_root {
public:
    explicit scratch_root(const std::string& stem = "vyro-root") : m_folder(stem), m_variable("VYRO_FS_ROOT")
    {
        m_variable.set(m_folder.string());
    }

    const boost::filesystem::path& root() const { return m_folder.path(); }
    // A fixed absolute path of the product ("/Users/Shared/QUARVO") under the
    // root.
    boost::filesystem::path at(const std::string& absolute) const
    {
        return root() / (absolute.empty() || absolute[0] != '/' ? absolute : absolute.substr(1));
    }
    boost::filesystem::path operator()(const std::string& absolute) const { return at(absolute); }

private:
    scratch_folder m_folder;
    scoped_environment m_variable;
};

// A scratch root with a user's home folder in it: HOME names the fixed home
// "/home/tester", which the product's paths resolve under the root. HOME is
// put back afterwards.
class user_scratch_root : public scratch_root {
public:
    static constexpr char home[] = "/home/tester";

    user_scratch_root() : scratch_root("vyro-user"), m_home("HOME", home) {}

    // The user's storage folder of the product under the root.
    boost::filesystem::path user_storage() const
    {
        return at(std::string(home) + "/Library/Application Support/QUARVO");
    }
    scoped_environment& home_variable() { return m_home; }

private:
    scoped_environment m_home;
};

// A test fixture in a scratch root (`m_root` is the root's folder) that
// captures every log entry written at the level in force.
class scratch_root_test : public ::testing::Test {
protected:
    explicit scratch_root_test(const std::string& stem = "vyro-root") : m_scratch_root(stem) {}

    boost::filesystem::path at(const std::string& absolute) const { return m_scratch_root.at(absolute); }

    scratch_root m_scratch_root;
    const boost::filesystem::path m_root = m_scratch_root.root();
    log_capture m_log{log_capture::keep_level};
};

}  // namespace vyro::testing
