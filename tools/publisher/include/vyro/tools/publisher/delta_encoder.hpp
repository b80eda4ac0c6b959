#pragma once
// Makes the VCDIFF delta from an old depot capsule to a new one with
// Debian's `xdelta3 -e`, started as an argument vector (never through a
// shell) with external decompression switched off (-D).
//
// Both inputs must be plain capsules (they must begin with the capsule
// magic): `xdelta3 -e` silently decompresses xz or gzip inputs and records
// that in the delta, which our patcher does not undo. Anything else is
// refused before xdelta3 runs.
//
// Runs xdelta3 on the caller's thread and waits for it. The delta is a new
// file; on failure (xdelta3 missing or exiting non-zero, an input refused)
// nothing is left there and publish_error is raised.

#include <boost/filesystem/path.hpp>

namespace vyro::tools::publisher {

// The first executable "xdelta3" on PATH; empty when there is none.
boost::filesystem::path find_xdelta3();

void encode_capsule_delta(const boost::filesystem::path& xdelta3, const boost::filesystem::path& old_capsule,
                          const boost::filesystem::path& new_capsule, const boost::filesystem::path& delta);

}  // namespace vyro::tools::publisher
