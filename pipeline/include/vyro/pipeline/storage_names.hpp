#pragma once
// The names of what the updater storage folder holds, as the pipeline knows
// them; the storage-folder module owns them (vyro/paths/storage_names.hpp).

#include "vyro/paths/storage_names.hpp"

namespace vyro::pipeline {

using vyro::paths::cache_folder_name;
using vyro::paths::channel_file_name;
using vyro::paths::current_file_name;
using vyro::paths::download_folder_name;
using vyro::paths::installation_file_name;
using vyro::paths::next_file_name;
using vyro::paths::periodic_file_name;
using vyro::paths::s_foldername_depots;

}  // namespace vyro::pipeline
