/*
 * Scopes on a thread nest: each remembers the one before it, so they must close in reverse order.
 */
#include "fanout_scope.hpp"

namespace vyro::api::detail {

namespace {
thread_local fanout_scope* t_current = nullptr;
}  // namespace

fanout_scope::fanout_scope() : m_previous(t_current) { t_current = this; }

fanout_scope::~fanout_scope() { t_current = m_previous; }

fanout_scope* fanout_scope::current() { return t_current; }

}  // namespace vyro::api::detail
