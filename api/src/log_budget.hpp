#pragma once
// The server's bounded log lines use the shared budget (util).

#include "vyro/util/log_budget.hpp"

namespace vyro::api::detail {

using log_budget = vyro::util::log_budget;

}  // namespace vyro::api::detail
