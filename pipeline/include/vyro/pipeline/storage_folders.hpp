#pragma once
// The folders of the shared updater storage folder, each opened by the
// kit's trust rule (vyro/kit/trust.hpp): the pipeline, the installation
// engine and the installer application reach what they use there only
// through these, from the storage folder down, one descriptor per folder.
//
// The storage folder sits in a folder every user can write: it is opened
// (and made, mode 0755, when missing) with kit::directory::open_trusted, so
// another user's folder or link at its name is never used: a root process
// renames it aside (logged) and makes its own, any other process fails with
// EPERM and a `problem` sentence that names the path and its owner.
//
// Nothing throws but std::bad_alloc; failures are reported through `ec`
// (errno values) and, for an untrusted entry, `problem`.

#include <string>
#include <system_error>

#include "vyro/kit/directory.hpp"

namespace vyro::pipeline {

// Whether `name` can name one folder below another: not empty, not "." or
// "..", no "/" and no NUL. Build ids and depot names come from the update
// service and reach the disk only when this holds.
bool is_single_component(const std::string& name);

// The shared updater storage folder.
vyro::kit::directory open_storage_folder(std::error_code& ec, std::string* problem = nullptr);

// A folder the pipeline works in below the storage folder: "downloads" and
// "cache" (mode 0700, only the pipeline reads them) and "depots/<build>"
// (0755), every component opened, and made with `mode` when missing, by the
// trust rule, each time this is called; the storage folder above them
// first, as open_storage_folder does. The same errors as
// open_trusted_folder.
vyro::kit::directory open_work_folder(const std::string& relative, unsigned mode, std::error_code& ec,
                                      std::string* problem = nullptr);

// The names of the work folders.
extern const char* const download_folder_name;  // "downloads"
extern const char* const cache_folder_name;     // "cache"

// "depots/<build_id>/<depot_name>" below `storage`, every folder judged by
// the trust rule and none created: ENOENT when one is missing, EINVAL when a
// name is not a single component.
vyro::kit::directory find_depot_folder(const vyro::kit::directory& storage, const std::string& build_id,
                                       const std::string& depot_name, std::error_code& ec,
                                       std::string* problem = nullptr);

}  // namespace vyro::pipeline
