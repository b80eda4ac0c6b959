#pragma once
// The updater storage folder as the pipeline reaches it: the storage-folder
// module lives below the configuration (vyro/paths/storage_folders.hpp),
// which reads the installed build's version through it too; its functions
// are named here in the pipeline's namespace, as its callers know them.

#include "vyro/paths/storage_folders.hpp"
#include "vyro/pipeline/storage_names.hpp"

namespace vyro::pipeline {

using vyro::paths::find_depot_folder;
using vyro::paths::open_storage_folder;
using vyro::paths::open_work_folder;
using vyro::paths::storage_file;
using vyro::paths::storage_folder_path;

}  // namespace vyro::pipeline
