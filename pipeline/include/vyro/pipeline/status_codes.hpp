#pragma once
// The error codes the pipeline reports with UPDATER_ERROR, beside the
// transfer results 1-9 of the downloader (vyro/downloader/download_job.hpp).
// Every unit that sets or reads one of them names it from here.

namespace vyro::pipeline {

// "update.json": empty, not JSON (or not decryptable), not a summary.
constexpr int summary_empty = 600;
constexpr int summary_unreadable = 601;
constexpr int summary_invalid = 602;

// "details.json": empty, not JSON (or not decryptable), not build details,
// and details whose members cannot be read (also a requested depot that
// cannot be fetched as described, such as a missing or malformed mac).
constexpr int details_empty = 700;
constexpr int details_unreadable = 701;
constexpr int details_invalid = 702;
constexpr int details_malformed = 703;

// Depots: a capsule that could not be turned into its folder in any form, a
// depot whose signatures were rejected or could not be fetched too often.
constexpr int error_depot_processing = 800;
constexpr int error_depot_signature_rejected = 801;
constexpr int error_depot_signature_unavailable = 802;
// Depots of the next build that depend on each other and so never arrive.
constexpr int error_depot_dependencies = 803;
// The storage folder cannot be used: another user's, writable by others,
// not a folder, or not reachable. The message names the path (and owner).
constexpr int error_storage_folder = 804;
// The channel file ("pipeline.json") is there but cannot be used: not
// trusted (a link, another user's, writable by others), too large, not JSON,
// or no channel. The message names the file and the reason. A check ends
// with it at once rather than follow the built-in channel instead.
constexpr int error_channel_file = 805;

}  // namespace vyro::pipeline
