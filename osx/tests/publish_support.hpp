#pragma once
// Publishing a build for the installer application's tests.

#include <string>

#include <boost/filesystem.hpp>

#include "vyro/tools/publisher/publisher.hpp"

namespace vyro::osx::testing {

// The options that publish build `id` (version "1.<id>") of `input`, one
// folder per depot, into `output` for the service at `base_url`; no depot
// marked required yet.
inline vyro::tools::publisher::publish_options build_options(const boost::filesystem::path& input,
                                                             const boost::filesystem::path& output,
                                                             const std::string& base_url, int id,
                                                             const boost::filesystem::path& work_folder)
{
    vyro::tools::publisher::publish_options publish;
    publish.input = input;
    publish.output = output;
    publish.base_url = base_url;
    publish.build_id = id;
    publish.version = "1." + std::to_string(id);
    publish.work_folder = work_folder;
    return publish;
}

// Publishes build `id` of `input` as build_options() gives it, every depot
// required.
inline void publish_required_build(const boost::filesystem::path& input, const boost::filesystem::path& output,
                                   const std::string& base_url, int id, const boost::filesystem::path& work_folder)
{
    auto publish = build_options(input, output, base_url, id, work_folder);
    for (boost::filesystem::directory_iterator it(input), end; it != end; ++it)
        publish.depots[it->path().filename().string()].required = true;
    vyro::tools::publisher::publish(publish);
}

}  // namespace vyro::osx::testing
