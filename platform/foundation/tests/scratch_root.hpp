#pragma once
// A scratch file-system root for one test, and property lists written by
// python3's plistlib, the reference writer of both plist forms.

#include <cstdlib>
#include <fstream>
#include <string>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

namespace vyro::foundation::testing {

class scratch_root : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_root = boost::filesystem::temp_directory_path() /
                 boost::filesystem::unique_path("foundation-%%%%-%%%%-%%%%");
        boost::filesystem::create_directories(m_root);
        ::setenv("VYRO_FS_ROOT", m_root.c_str(), 1);
    }
    void TearDown() override
    {
        ::unsetenv("VYRO_FS_ROOT");
        boost::filesystem::remove_all(m_root);
    }
    boost::filesystem::path m_root;
};

// The system's python3 when present: wrappers found first on PATH can take
// seconds to start.
inline std::string python()
{
    return boost::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
}

// Runs a python3 script with `file` as its one argument; false on failure.
inline bool run_python(const std::string& script_text, const boost::filesystem::path& file)
{
    boost::filesystem::create_directories(file.parent_path());
    boost::filesystem::path script = file.parent_path() / ".script.py";
    std::ofstream(script.string()) << script_text;
    std::string command = python() + " '" + script.string() + "' '" + file.string() + "'";
    int status = std::system(command.c_str());
    boost::filesystem::remove(script);
    return status == 0;
}

// Writes `expression` (Python) with plistlib in XML or binary form; the
// expression may use datetime. Returns false when python3 failed.
inline bool write_plist(const boost::filesystem::path& file, const std::string& expression, bool binary)
{
    return run_python("import datetime, plistlib, sys\n"
                      "value = " + expression + "\n"
                      "open(sys.argv[1], 'wb').write(plistlib.dumps(value, fmt=plistlib." +
                          std::string(binary ? "FMT_BINARY" : "FMT_XML") + ", sort_keys=False))\n",
                      file);
}

}  // namespace vyro::foundation::testing
