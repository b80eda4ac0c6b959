#pragma once
// The forms in which a depot's capsule travels.

namespace vyro::pipeline {

// Form of a depot transfer: the plain capsule or its xz stream.
enum class compression { none = 0, xz = 1 };

}  // namespace vyro::pipeline
