#pragma once
// Links inside what the engine copies (a depot, a driver bundle): a link is
// copied as a new link with the same text when following it, as the system
// would, never leaves the folder it is copied from.

#include <string>

#include "vyro/kit/directory.hpp"

namespace vyro::installer::detail {

// Whether the link at `name` (relative to `base`) whose text is `text`
// stays below `base` when followed: its text is relative, and resolving it
// from the link's folder, with every link met on the way read below `base`
// and followed in turn (at most 40), never climbs above `base`. A target
// that does not exist counts as where its text names. False for an absolute
// text, an empty one, or a loop.
bool link_stays_inside(const vyro::kit::directory& base, const std::string& name, const std::string& text);

}  // namespace vyro::installer::detail
