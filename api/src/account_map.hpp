#pragma once
// Which account a local uid counts as for the servers' fairness (shares,
// connection slots, codec turns, inline decode time, a link's turns): the
// machine's subordinate uid ranges (/etc/subuid under the file-system root)
// read by the rule of vyro/kit/subordinate_ids.hpp, with root, this
// process's user and the broadcast account (peer_owner.hpp) standalone.
//
// The file is read again when it changes: a use at least `look_period`
// after the last look wakes the map's own thread, which stats the file and,
// when its stamp changed (or an owner's lookup failed, at most every
// `retry_period`), reads it again, looks its owners up and puts the new
// table in place. So account_of() makes no system call and never waits on
// the account database: a lookup of a network directory blocks that thread
// alone. A file that cannot be read leaves the table it had (none at first:
// every uid its own account), logged once per kind of failure; the
// problems of a reading are logged when they differ from the last ones.
//
// Threads: any. The table is swapped under a leaf mutex; the thread is
// joined by the destructor.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "vyro/kit/subordinate_ids.hpp"

namespace vyro::api::detail {

class account_map {
public:
    static constexpr std::chrono::milliseconds look_period{1000};
    static constexpr std::chrono::seconds retry_period{30};

    // The machine's: the file's place under the file-system root is taken
    // now, once. One per process while any holder keeps it.
    static std::shared_ptr<account_map> machine();

    // Reads `file` now, on the calling thread, then starts the thread.
    account_map(boost::filesystem::path file, std::vector<std::uint32_t> standalone);
    ~account_map();
    account_map(const account_map&) = delete;
    account_map& operator=(const account_map&) = delete;

    std::uint32_t account_of(std::uint32_t uid);
    // How many tables were put in place so far (the first included).
    std::uint64_t readings() const { return m_readings.load(); }

private:
    void _run();
    // Looks at the file; reads it again when needed.
    void _look(bool first);
    void _read();

    const boost::filesystem::path m_file;
    const std::vector<std::uint32_t> m_standalone;

    std::mutex m_table_mutex;
    std::shared_ptr<const vyro::kit::subordinate_accounts> m_table;
    std::atomic<std::uint64_t> m_readings{0};
    std::atomic<std::int64_t> m_next_look_ns{0};

    // The thread's alone.
    vyro::kit::file_stamp m_stamp;
    bool m_lookups_failed = false;
    std::chrono::steady_clock::time_point m_next_retry;
    std::string m_last_error;
    std::vector<std::string> m_last_problems;

    std::mutex m_mutex;
    std::condition_variable m_condition;
    bool m_wanted = false;
    bool m_stop = false;
    std::thread m_thread;
};

}  // namespace vyro::api::detail
