#pragma once
// Observation points inside vyro::util::file::write, so that tests can stop a
// writer between any two of its steps and check what is left on disk.

namespace vyro::util::file::detail {

// Called with the name of each step once it is done: "temp_opened",
// "temp_written", "backup_made", "renamed". Null by default.
using step_hook_t = void (*)(const char* step);
void set_step_hook(step_hook_t hook);

}  // namespace vyro::util::file::detail
