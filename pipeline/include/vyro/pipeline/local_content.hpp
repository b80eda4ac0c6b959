#pragma once
// The seam through which the pipeline offers present depots' files to
// other components (the local API server implements it).

#include <string>

namespace vyro::pipeline {

// Where present depots' files are offered to other components: the local
// API server's content registry. The pipeline mounts nothing without one.
class local_content {
public:
    virtual ~local_content() = default;
    // Registers the file at `path` under `key`; returns its local content path.
    virtual std::string add_local_content(const std::string& key, const std::string& path) = 0;
    // The full local URL of a local content path.
    virtual std::string get_proper_url(const std::string& content_path) = 0;
};

}  // namespace vyro::pipeline
