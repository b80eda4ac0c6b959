/*
 * Lays out an endpoint's life as states joined by named triggers. A stopped endpoint can start
 * again, going back to starting and not to init, while "stop" has a transition from started alone.
 */
#include "vyro/router/endpoint_state.hpp"

namespace vyro::router {

endpoint_state::endpoint_state()
{
    m_init = add_state("init");
    m_starting = add_state("starting");
    m_started = add_state("started");
    m_stopping = add_state("stopping");
    m_stopped = add_state("stopped");
    set_initial_state(m_init);
    add_triggered_transition(m_init, m_starting, "start");
    add_triggered_transition(m_starting, m_started, "started");
    add_triggered_transition(m_started, m_stopping, "stop");
    add_triggered_transition(m_stopping, m_stopped, "stopped");
    add_triggered_transition(m_stopped, m_starting, "start");
}

}  // namespace vyro::router
