/*
 * Tells which account a uid counts as, from a table built out of the subordinate-id file and the
 * current accounts. Callers of account_of read the table in place and at most wake the worker
 * thread, which does the file reading, so a lookup never waits for the disk. The worker compares
 * the file's stamp with the last one read, rebuilds the table when needed and swaps it in whole.
 * m_mutex guards only the wake and stop flags, m_table_mutex only the table pointer; the stamp and
 * retry state belong to the worker once it runs.
 */
#include "account_map.hpp"

#include <unistd.h>

#include <algorithm>

#include "peer_owner.hpp"
#include "vyro/kit/account_database.hpp"
#include "vyro/kit/fs_root.hpp"
#include "vyro/kit/logger.hpp"

namespace vyro::api::detail {

namespace {

std::int64_t ticks(std::chrono::steady_clock::time_point t)
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

std::shared_ptr<account_map> account_map::machine()
{
    // Held weakly: the map and its thread end with the last user, and a later call builds a new
    // one. The mutex keeps two first callers from building one each.
    static std::mutex mutex;
    static std::weak_ptr<account_map> current;
    std::lock_guard<std::mutex> lock(mutex);
    auto held = current.lock();
    if (!held) {
        held = std::make_shared<account_map>(
            vyro::kit::system_path("/etc/subuid"),
            std::vector<std::uint32_t>{0, static_cast<std::uint32_t>(::geteuid()), broadcast_owner});
        current = held;
    }
    return held;
}

account_map::account_map(boost::filesystem::path file, std::vector<std::uint32_t> standalone)
    : m_file(std::move(file)), m_standalone(std::move(standalone)),
      m_table(std::make_shared<const vyro::kit::subordinate_accounts>())
{
    // Runs before the thread exists, so the first lookup already finds what the file gave, and the
    // worker's fields need no lock here.
    _look(true);
    m_next_look_ns.store(ticks(std::chrono::steady_clock::now() + look_period));
    m_thread = std::thread([this] { _run(); });
}

account_map::~account_map()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
    }
    m_condition.notify_one();
    m_thread.join();
}

std::uint32_t account_map::account_of(std::uint32_t uid)
{
    const auto now = ticks(std::chrono::steady_clock::now());
    std::int64_t due = m_next_look_ns.load(std::memory_order_relaxed);
    // Of several callers that find the look due, the exchange lets one through, which also moves
    // the due time on by look_period. That caller still answers from the present table; a change
    // in the file shows in later lookups.
    if (now >= due && m_next_look_ns.compare_exchange_strong(
                          due, now + std::chrono::duration_cast<std::chrono::nanoseconds>(look_period).count())) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_wanted = true;
        }
        m_condition.notify_one();
    }
    std::shared_ptr<const vyro::kit::subordinate_accounts> table;
    {
        // Only the pointer is copied under the lock; the copy keeps this table alive if the worker
        // replaces it during the lookup.
        std::lock_guard<std::mutex> lock(m_table_mutex);
        table = m_table;
    }
    return table->account_of(uid);
}

void account_map::_run()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_condition.wait(lock, [this] { return m_wanted || m_stop; });
        if (m_stop)
            return;
        m_wanted = false;
        // Let go while reading, so that a caller setting m_wanted does not wait for the file; a
        // wish made meanwhile is seen by the next wait.
        lock.unlock();
        try {
            _look(false);
        } catch (const std::exception& e) {
            // Memory, most likely: the table in place stays, and the next
            // use looks again.
            m_stamp = vyro::kit::file_stamp();
            VYRO_LOG_ERROR("api", "reading %s failed (%s); the accounts stay as they were\n", m_file.c_str(), e.what());
        }
        lock.lock();
    }
}

void account_map::_look(bool first)
{
    if (!first) {
        vyro::kit::file_stamp now;
        const std::string error = vyro::kit::stamp_of(m_file, now);
        // An unchanged file is read again after retry_period when account lookups failed in the
        // last build, since their outcome can change without the file.
        const bool retry = m_lookups_failed && std::chrono::steady_clock::now() >= m_next_retry;
        if (error.empty() && now == m_stamp && !retry)
            return;
    }
    _read();
}

void account_map::_read()
{
    std::string text;
    vyro::kit::file_stamp stamp;
    const std::string error = vyro::kit::read_subordinate_file(m_file, text, stamp);
    if (!error.empty()) {
        // Looked at again at the next use; logged once until it changes.
        m_stamp = vyro::kit::file_stamp();
        if (error != m_last_error)
            VYRO_LOG_ERROR("api", "%s; the accounts stay as they were\n", error.c_str());
        m_last_error = error;
        return;
    }
    m_last_error.clear();
    const auto listing = vyro::kit::parse_subordinate_ids(text, m_file.string());
    vyro::kit::subordinate_problems problems = listing.problems;
    auto table = std::make_shared<const vyro::kit::subordinate_accounts>(
        vyro::kit::subordinate_accounts::build(listing, vyro::kit::current_accounts(), m_standalone, problems));
    // Repeated readings with the same problems log them once.
    if (problems.texts != m_last_problems) {
        for (const auto& problem : problems.texts)
            VYRO_LOG_WARNING("api", "%s\n", problem.c_str());
        if (problems.left_out != 0)
            VYRO_LOG_WARNING("api", "%s: %zu more problems like these\n", m_file.c_str(), problems.left_out);
        m_last_problems = problems.texts;
    }
    m_lookups_failed = table->lookups_failed();
    m_next_retry = std::chrono::steady_clock::now() + retry_period;
    m_stamp = stamp;
    {
        std::lock_guard<std::mutex> lock(m_table_mutex);
        m_table = std::move(table);
    }
    ++m_readings;
}

}  // namespace vyro::api::detail
