#pragma once
// Carrying depot data between the depot records of the update schema: a
// depot, its download context and its report. (Reading build details into a
// depository, with the refusals the pipeline needs, is the pipeline's own.)
//
// The three depot records number like-named fields differently (a depot's
// name is field 1 of `Depot` but field 2 of `Depot.DownloadContext`), so
// their binary forms are not interchangeable: data always moves between them
// field by field through these functions.
//
// Everything here works on values the caller owns; nothing takes a lock or
// keeps state, so the functions may run on any thread.

#include <string>

#include "vyro/protocol/updates.pb.h"

namespace vyro::protocol::updates {

// A download context for a depot of the build `build_id`: the build id, the
// depot's name, and its url, cipher suite, iv, key, mac and size.
// `local_folder`, `downloaded_temp_file_path` and `files` stay empty.
Depot_DownloadContext make_download_context(const std::string& build_id, const Depot& depot);

// The report on a depot of the build `build_id`: name, state, local folder
// and files taken from the depot.
Depot_Info make_depot_info(const Depot& depot, const std::string& build_id);

// Copies what unpacking produced (`local_folder` and `files`, the list
// replaced whole) from a download context into its depot.
void apply_unpacked(const Depot_DownloadContext& context, Depot& depot);

}  // namespace vyro::protocol::updates
