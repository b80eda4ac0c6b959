/*
 * Keeps the per-thread state behind the sending mark and the progress hand-over.
 */
#include "server_config.hpp"

namespace vyro::api::detail {

namespace {

// A count, so that a nested scope's end leaves the outer one active.
thread_local int t_outgoing = 0;

}  // namespace

outgoing_scope::outgoing_scope() { ++t_outgoing; }
outgoing_scope::~outgoing_scope() { --t_outgoing; }
bool outgoing_scope::active() { return t_outgoing > 0; }

std::shared_ptr<message_progress>& constructing_progress()
{
    thread_local std::shared_ptr<message_progress> progress;
    return progress;
}

}  // namespace vyro::api::detail
