#pragma once
// Where the engine takes its builds from: the next build (downloaded and
// unpacked, not yet installed), the current build, and the step that makes
// the next build the current one.
//
// The update pipeline is adapted to this interface by its host; tests use a
// fake. The engine calls it on the thread of its own operation, under the
// engine's writer lock; an implementation guards its own state.

#include "vyro/protocol/updates.pb.h"

namespace vyro::installer {

class build_source {
public:
    virtual ~build_source() = default;

    // A copy of the next build; an empty depository when none is known.
    virtual vyro::protocol::updates::Depository next_depository() = 0;
    // A copy of the current build.
    virtual vyro::protocol::updates::Depository current_depository() = 0;
    // Makes the next build the current one and clears the next build.
    virtual void promote_build() = 0;
};

}  // namespace vyro::installer
