#pragma once
// Reads an envelope with the Python reporting SDK's reader (read_envelope.py
// beside this folder) and returns what it understood, so that tests check
// our envelopes against an independent parser.

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

#include <boost/filesystem.hpp>
#include <nlohmann/json.hpp>

#include "vyro/kit/child_process.hpp"

namespace vyro::crashkit::testing {

// {"headers": ..., "items": [{"headers", "event", "text"}]}; throws when
// the reader fails.
inline nlohmann::json read_envelope(const std::string& envelope)
{
    const auto folder =
        boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("crashkit-envelope-%%%%-%%%%-%%%%");
    boost::filesystem::create_directories(folder);
    const auto input = (folder / "in.envelope").string();
    const auto output = (folder / "out.json").string();
    {
        std::ofstream file(input, std::ios::binary);
        file << envelope;
    }
    vyro::kit::child_process python("/usr/bin/python3");
    python.add_argument(VYRO_CRASHKIT_TESTING_DIR "/read_envelope.py");
    python.add_argument(input);
    python.add_argument(output);
    const int status = vyro::kit::child_process::wait_for_exit(python.spawn());
    std::ifstream result_file(output);
    const std::string text((std::istreambuf_iterator<char>(result_file)), std::istreambuf_iterator<char>());
    boost::filesystem::remove_all(folder);
    if (status != 0)
        throw std::runtime_error("the envelope reader failed with status " + std::to_string(status));
    return nlohmann::json::parse(text);
}

}  // namespace vyro::crashkit::testing
