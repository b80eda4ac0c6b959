/*
 * Runs the update check periodically: a timer alarm takes the writer lock, checks for updates if
 * the stored due date has passed, and starts the timer again. The due date is kept as UTC text in
 * the periodic configuration. The scheduling and queueing methods call each other, and what ends
 * that recursion is that a new due date is stored before the check runs.
 */
#include "vyro/pipeline/pipeline.hpp"

#include <boost/date_time/posix_time/posix_time.hpp>

#include <cctype>
#include <stdexcept>

#include "vyro/kit/logger.hpp"

namespace vyro::pipeline {
namespace {

namespace updates = vyro::protocol::updates;
namespace pt = boost::posix_time;

// The time in whole seconds, UTC.
pt::ptime whole_seconds(std::chrono::system_clock::time_point time)
{
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
    return pt::ptime(boost::gregorian::date(1970, 1, 1)) + pt::seconds(static_cast<long>(seconds));
}

// Reads "YYYYMMDDTHHMMSS" and nothing else; throws std::exception.
pt::ptime parse_due_date(const std::string& text)
{
    // Eight digits, a T and six digits make 15 characters. Only the shape is tested here: a month
    // of 13 passes and is left for from_iso_string to reject.
    bool form = text.size() == 15 && text[8] == 'T';
    for (std::size_t i = 0; form && i < text.size(); ++i)
        if (i != 8 && !std::isdigit(static_cast<unsigned char>(text[i])))
            form = false;
    if (!form)
        throw std::runtime_error("not of the form YYYYMMDDTHHMMSS");
    const pt::ptime time = pt::from_iso_string(text);
    if (time.is_special())
        throw std::runtime_error("not a time");
    return time;
}

}  // namespace

void pipeline::alarm(vyro::kit::timer&)
{
    try {
        vyro::util::writer_lock_guard guard(*this);
        // Tested under the lock, so a shutdown flagged while this thread waited for the lock is
        // seen.
        if (m_shutting_down)
            return;
        _scheduled_update_check();
    } catch (const std::exception& e) {
        VYRO_LOG_ERROR("pipeline", "Scheduled update check failed: %s\n", e.what());
    } catch (...) {
        VYRO_LOG_ERROR("pipeline", "Scheduled update check failed\n");
    }
}

bool pipeline::_next_update_check_due()
{
    const pt::ptime candidate = whole_seconds(_now()) + pt::seconds(m_periodic.interval_in_seconds());
    // With no date stored yet, the first check falls one full interval from now, not at once.
    if (m_periodic.next_check_due_date().empty()) {
        m_periodic.set_next_check_due_date(pt::to_iso_string(candidate));
        _save_periodic_configuration();
    }
    pt::ptime due;
    try {
        due = parse_due_date(m_periodic.next_check_due_date());
    } catch (const std::exception& e) {
        VYRO_LOG_ERROR("pipeline", "Failed to parse last check value '%s' to a posix time: %s\n",
                       m_periodic.next_check_due_date().c_str(), e.what());
        // An unreadable date is replaced by one interval from now, in memory only; nothing is
        // saved on this path.
        m_periodic.set_next_check_due_date(pt::to_iso_string(candidate));
        due = candidate;
    }
    // The comparison is strict: a date equal to the current second is not yet due. This also lets
    // the recursion end when the interval is zero.
    return due < whole_seconds(_now());
}

void pipeline::_save_next_update_check_date()
{
    const pt::ptime due = whole_seconds(_now()) + pt::seconds(m_periodic.interval_in_seconds());
    m_periodic.set_next_check_due_date(pt::to_iso_string(due));
    _save_periodic_configuration();
}

void pipeline::_scheduled_update_check()
{
    if (!m_periodic.check_periodically())
        return;
    if (_next_update_check_due()) {
        if (m_status.state() == updates::Status_State_UPDATER_ERROR)
            _set_status(updates::Status_State_NO_UPDATES, "");
        // Saved before the check, so a check that throws does not leave the old date due, and the
        // queueing below finds a date that has not passed.
        _save_next_update_check_date();
        VYRO_LOG_INFO("pipeline", "%s", "Running scheduled update check...\n");
        _check_for_updates();
    }
    _queue_update_check();
}

void pipeline::_queue_update_check()
{
    if (m_shutting_down || !m_periodic.check_periodically())
        return;
    // An overdue check runs now instead of waiting for the timer. It calls back into this method,
    // where the renewed date keeps the nested pass from checking again.
    if (_next_update_check_due())
        _scheduled_update_check();
    VYRO_LOG_INFO("pipeline", "Scheduling update check to run in %ld seconds from now...\n",
                  static_cast<long>(m_periodic.interval_in_seconds()));
    try {
        m_update_timer.start(std::chrono::seconds(m_periodic.interval_in_seconds()));
    } catch (const std::exception& e) {
        // An interval beyond what the timer takes (a century) never falls due.
        VYRO_LOG_ERROR("pipeline", "Cannot schedule the update check: %s\n", e.what());
    }
}

}  // namespace vyro::pipeline
