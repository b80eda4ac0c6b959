#pragma once
// The timers in one include: generic_timer and single_shot_timer (a thread
// per running timer) and periodic (the kit's shared timer pool).

#include "vyro/util/generic_timer.hpp"
#include "vyro/util/periodic.hpp"
