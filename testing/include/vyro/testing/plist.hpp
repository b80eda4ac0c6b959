#pragma once
// Property lists written by python3's plistlib, the reference writer of both
// forms (XML and binary).

#include <fstream>
#include <string>

#include <boost/filesystem.hpp>

#include "vyro/testing/process.hpp"

namespace vyro::testing {

// The system's python3 when present: wrappers found first on PATH can take
// seconds to start.
inline std::string python() { return boost::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3"; }

// Runs a python3 script with `file` as its one argument (the file's folder
// is made first); false on failure.
inline bool run_python(const std::string& script_text, const boost::filesystem::path& file)
{
    boost::filesystem::create_directories(file.parent_path());
    const boost::filesystem::path script = file.parent_path() / boost::filesystem::unique_path(".script-%%%%-%%%%.py");
    std::ofstream(script.string()) << script_text;
    const int status = run_program({python(), script.string(), file.string()}, {});
    boost::system::error_code ignored;
    boost::filesystem::remove(script, ignored);
    return status == 0;
}

// Writes `expression` (Python; it may use datetime) with plistlib in XML or
// binary form. False when python3 failed.
inline bool write_plist(const boost::filesystem::path& file, const std::string& expression, bool binary)
{
    return run_python("import datetime, plistlib, sys\n"
                      "value = " +
                          expression +
                          "\n"
                          "open(sys.argv[1], 'wb').write(plistlib.dumps(value, fmt=plistlib." +
                          std::string(binary ? "FMT_BINARY" : "FMT_XML") + ", sort_keys=False))\n",
                      file);
}

}  // namespace vyro::testing
