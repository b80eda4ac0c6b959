/*
 * The reader and writer guards wrap the same lock type and differ in the first flag passed on.
 */
#include "vyro/util/rw_lockable.hpp"

namespace vyro::util {

rw_lockable::rw_lockable() : vyro::kit::spin_rw_lock(16) {}

reader_lock_guard::reader_lock_guard(vyro::kit::spin_rw_lock& lock) : m_guard(lock, true, true) {}

writer_lock_guard::writer_lock_guard(vyro::kit::spin_rw_lock& lock) : m_guard(lock, false, true) {}

}  // namespace vyro::util
