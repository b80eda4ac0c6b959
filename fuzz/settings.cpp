// Any bytes as a settings document, read by the store, changed once and
// written back through its printer on the writing thread. Whatever the store
// loads it must print, and what it prints must parse again.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include <boost/filesystem.hpp>
#include <nlohmann/json.hpp>

#include "settings_impl.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // A document that does not parse sends the store to the settings file:
    // keep it inside an empty scratch root.
    static const boost::filesystem::path root =
        boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("fuzz-settings-%%%%-%%%%");
    boost::filesystem::create_directories(root / "home");
    ::setenv("VYRO_FS_ROOT", root.c_str(), 1);
    ::setenv("HOME", (root / "home").c_str(), 1);
    std::atexit([] { boost::filesystem::remove_all(root); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::istringstream input(std::string(reinterpret_cast<const char*>(data), size));
    std::ostringstream output;
    {
        vyro::settings::impl store(&input, &output, std::chrono::milliseconds(1));
        (void)store.json_value("fuzz");
        store.set_value("fuzz", "x");
    }
    try {
        const auto written = nlohmann::json::parse(output.str());
        if (!written.is_object() || written["fuzz"] != "x")
            std::abort();
    } catch (const nlohmann::json::exception&) {
        std::abort();
    }
    return 0;
}
