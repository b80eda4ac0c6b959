#pragma once
// The start/stop state machine of an endpoint:
//
//   "init" --start--> "starting" --started--> "started" --stop--> "stopping"
//   "stopping" --stopped--> "stopped" --start--> "starting"
//
// No other transition exists. The machine takes no lock for its triggers:
// the endpoint serialises them with its own mutex.

#include "vyro/util/state_machine.hpp"

namespace vyro::router {

class endpoint_state : public vyro::util::state_machine {
public:
    endpoint_state();

    vyro::util::state* m_init = nullptr;
    vyro::util::state* m_starting = nullptr;
    vyro::util::state* m_started = nullptr;
    vyro::util::state* m_stopping = nullptr;
    vyro::util::state* m_stopped = nullptr;
};

}  // namespace vyro::router
