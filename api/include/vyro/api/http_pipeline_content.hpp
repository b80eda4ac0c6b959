#pragma once
// Offers a pipeline's present depot files through the content server:
// the registry the pipeline mounts depots in (set_local_content).
//
//     vyro::api::pipeline_content content(http_server);
//     pipeline.set_local_content(&content);   // before pipeline.start()
//
// The pipeline registers each file of a depot under the key
// "<depot>/<name>" with the path "<depot folder>/<name>". The name must stay
// inside the depot folder: not empty, not absolute, no "." or ".."
// component, and the path must be the depot folder joined with it; and the
// file must be reachable below the folder without following a link, now and
// at every request (the depot folder lies in a folder every local user can
// write). A name that fails is refused with std::invalid_argument naming
// it, which the pipeline logs; nothing is registered for it. The server and
// this object must outlive the pipeline's use of them; both operations may
// be called from any thread.

#include <string>

#include "vyro/pipeline/local_content.hpp"

namespace vyro::api {

class http_server;

class pipeline_content : public vyro::pipeline::local_content {
public:
    explicit pipeline_content(http_server& server) : m_server(server) {}

    // The content path ("/" + key) of the file; throws std::invalid_argument
    // when the name leaves its depot folder or the file cannot be reached
    // there without a link.
    std::string add_local_content(const std::string& key, const std::string& path) override;
    // The server's URL of a content path ("" when the server is not running).
    std::string get_proper_url(const std::string& content_path) override;

private:
    http_server& m_server;
};

}  // namespace vyro::api
