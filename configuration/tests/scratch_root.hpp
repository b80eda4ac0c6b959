#pragma once
// A scratch file-system root for one test: VYRO_FS_ROOT points at a fresh
// folder and HOME at a fixed home folder inside it; both variables are put
// back and the folder removed afterwards. Settings stores must be gone before
// it is destroyed (their writes read the environment).

#include <boost/filesystem.hpp>
#include <cstdlib>
#include <optional>
#include <string>

namespace vyro::testing {

class saved_environment_variable {
public:
    explicit saved_environment_variable(const char* name) : m_name(name)
    {
        if (const char* value = std::getenv(name))
            m_value = value;
    }
    ~saved_environment_variable()
    {
        if (m_value)
            ::setenv(m_name.c_str(), m_value->c_str(), 1);
        else
            ::unsetenv(m_name.c_str());
    }
    void set(const std::string& value) { ::setenv(m_name.c_str(), value.c_str(), 1); }
    void unset() { ::unsetenv(m_name.c_str()); }

private:
    std::string m_name;
    std::optional<std::string> m_value;
};

class scratch_root {
public:
    static constexpr char home[] = "/home/tester";

    scratch_root()
        : m_root(boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("vyro-config-%%%%-%%%%-%%%%"))
    {
        boost::filesystem::create_directories(m_root);
        m_fs_root.set(m_root.string());
        m_home.set(home);
    }
    ~scratch_root()
    {
        boost::system::error_code ignored;
        boost::filesystem::remove_all(m_root, ignored);
    }

    const boost::filesystem::path& root() const { return m_root; }
    // A fixed absolute path of the product under this root.
    boost::filesystem::path operator()(const std::string& absolute) const { return m_root / absolute.substr(1); }
    boost::filesystem::path user_storage() const
    {
        return (*this)(std::string(home) + "/Library/Application Support/QUARVO");
    }

    saved_environment_variable& home_variable() { return m_home; }

private:
    boost::filesystem::path m_root;
    saved_environment_variable m_fs_root{"VYRO_FS_ROOT"};
    saved_environment_variable m_home{"HOME"};
};

}  // namespace vyro::testing
