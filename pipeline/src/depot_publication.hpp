#pragma once
// The last steps of every depot, written once: a chain that reads a
// verified capsule from a descriptor (a cache entry, an earlier run's
// capsule, a capsule file handed to the pipeline), and the publication of a
// staged depot whose capsule passed (and whose signature verified, when
// that check is on), whichever way its bytes came: a transfer, a cache hit,
// a signature job, pipeline::process_depot.
//
// Both run on the caller's thread without the pipeline's lock: they touch
// only the download folder, "depots" and the cache (whose own lock guards
// it); the owner applies what follows under the lock.

#include <string>

#include "depot_chain.hpp"
#include "vyro/kit/directory.hpp"
#include "vyro/protocol/updates.pb.h"

namespace vyro::pipeline {

class cache_manager;
class staged_depot;

// Settings of a chain that reads the capsule of `context`'s depot itself
// (never decrypted). `origin` tells the chain's files apart from those of
// other chains of the same depot (it names where the capsule comes from);
// `downloads` is the private download folder. The capsule is written to
// the download folder as "<mac>" only when `keep_copy` (for a cache that
// cannot adopt the file the capsule lies in).
depot_chain::settings capsule_chain_settings(const depot_chain::context_t& context, vyro::kit::directory downloads,
                                             const std::string& origin, bool keep_copy = false);

// Starts `chain`, feeds it `fd` to its end and finishes it: its result. A
// chain that cannot start or be fed gives a failed result (not damaged).
depot_chain::result read_capsule(depot_chain& chain, int fd);

// A capsule that does not match its mac or cannot be unpacked, sent to
// crash reporting (the text names what was wrong).
void report_damaged_capsule(const std::string& what);

// Publishes the staged tree (staged_depot::publish), sets `context`'s local
// folder and appends its files, then hands the verified capsule (when the
// staged depot kept one in the download folder) to `cache` by rename; no
// cache (null) for a depot that is never cached. Returns "" when the depot
// was published; otherwise why not, with the staged tree and its capsule
// discarded and `context` unchanged. A cache that cannot adopt the capsule
// logs it; the depot stays published.
std::string publish_staged_depot(staged_depot& staged, depot_chain::context_t& context, cache_manager* cache);

}  // namespace vyro::pipeline
