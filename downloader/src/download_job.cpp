// A download job's state: its settings, figures, retry rules and cool-downs.
// The transfer itself is download_transfer.cpp, the destinations
// download_content.cpp.

#include "vyro/downloader/download_job.hpp"

#include <curl/curl.h>

#include <mutex>

#include "download_content.hpp"
#include "vyro/configuration/servers.hpp"
#include "vyro/kit/logger.hpp"
#include "vyro/kit/names.hpp"
#include "vyro/util/rw_lockable.hpp"

namespace vyro::downloader {

namespace {

constexpr const char* subsystem = "downloader";

// The host part of an address such as "https://host:port/path".
std::string host_of(const std::string& address)
{
    std::string rest = address;
    const auto scheme = rest.find("://");
    if (scheme != std::string::npos)
        rest = rest.substr(scheme + 3);
    return rest.substr(0, rest.find('/'));
}

// Guards all three values below, the transfer limits included.
std::mutex s_hosts_mutex;
bool s_hosts_set = false;
host_names s_default_hosts;
transfer_limits s_default_limits;

}  // namespace

std::chrono::seconds transfer_limits::deadline_for(std::int64_t bound) const
{
    // A bound as large as a size in the details can be still gives a time
    // the clock can hold: ten years at most.
    constexpr std::int64_t longest = std::int64_t{10} * 365 * 24 * 3600;
    // A rate of zero or less counts as 1 byte per second, which keeps the division valid. With a
    // base of 60 s and a rate of 1000, a bound of 1,000,000 bytes gives 60 + 1000 = 1060 s.
    const std::int64_t rate = std::max<std::int64_t>(min_average_rate, 1);
    return std::chrono::seconds(
        std::min(longest, static_cast<std::int64_t>(deadline_base_s) + std::max<std::int64_t>(bound, 0) / rate));
}

transfer_limits default_transfer_limits()
{
    std::lock_guard<std::mutex> lock(s_hosts_mutex);
    return s_default_limits;
}

// Jobs copy the limits when they are constructed, so a change here reaches only jobs made
// afterwards.
void set_default_transfer_limits(const transfer_limits& limits)
{
    std::lock_guard<std::mutex> lock(s_hosts_mutex);
    s_default_limits = limits;
}

host_names default_host_names()
{
    std::lock_guard<std::mutex> lock(s_hosts_mutex);
    // The configuration is read on the first call only, and not at all if set_default_host_names()
    // ran before.
    if (!s_hosts_set) {
        // The storage host is the one the update service's addresses start
        // with; the content-delivery host stands in front of it.
        s_default_hosts = {host_of(vyro::configuration::servers::pipeline_default_host()),
                           host_of(vyro::configuration::servers::pipeline_accelerated_host())};
        s_hosts_set = true;
    }
    return s_default_hosts;
}

void set_default_host_names(const host_names& names)
{
    std::lock_guard<std::mutex> lock(s_hosts_mutex);
    s_default_hosts = names;
    s_hosts_set = true;
}

download_job::download_job(const download_config& config)
    : m_hosts(default_host_names()), m_limits(default_transfer_limits()), m_config(config)
{
}

// An empty path means nothing is removed, so clearing it with set_tempfile_path() leaves the file
// on disk. The job's own file is removed by name through the directory it was created in, which
// must happen before m_sink, the owner of that directory, is reset.
download_job::~download_job()
{
    const boost::filesystem::path temp = m_tempfile_path;
    std::error_code ec;
    if (m_file_content != nullptr && !temp.empty() && temp == m_file_content->path) {
        m_file_content->close();
        m_file_content->folder.remove(m_file_content->name, ec);
    } else if (!temp.empty()) {
        // A file a derived job put in the download's place.
        const auto folder = vyro::kit::directory::open(temp.parent_path().string(), ec);
        if (folder)
            folder.remove(temp.filename().string(), ec);
        // A file that is already gone, moved away for instance, is no failure.
        if (ec == std::errc::no_such_file_or_directory)
            ec.clear();
    }
    if (ec) {
        VYRO_LOG_ERROR(subsystem, "Downloader: Failed to remove download temp file '%s' with code %d\n",
                       temp.string().c_str(), ec.value());
    }
    m_file_content = nullptr;
    m_sink.reset();
}

void download_job::on_progress() {}
void download_job::on_complete(int) {}
void download_job::set_retry_countdown(int, std::uint32_t) {}

void download_job::set_url(const std::string& url)
{
    vyro::util::writer_lock_guard guard(m_lock);
    m_url = url;
}

// Read without a lock when log lines are put together, so it has to be set before the job is
// queued.
void download_job::set_subject(const std::string& subject) { m_subject = subject; }

std::string download_job::get_url() const
{
    vyro::util::reader_lock_guard guard(m_lock);
    return m_url;
}

void download_job::abort_transfer()
{
    {
        // The flag is set before _wake(), so whoever wakes finds it. m_lock must be released
        // first: cooldown_retry() reads the flag while holding m_wake_mutex, which _wake() takes,
        // and holding both here in the opposite order could deadlock.
        vyro::util::writer_lock_guard guard(m_lock);
        m_abort = true;
    }
    _wake();
}

bool download_job::get_abort_status() const
{
    vyro::util::reader_lock_guard guard(m_lock);
    return m_abort;
}

// Records the path without moving a file. The destructor compares it with the path of the job's
// own file to choose how to remove it.
void download_job::set_tempfile_path(const boost::filesystem::path& path)
{
    vyro::util::writer_lock_guard guard(m_lock);
    m_tempfile_path = path;
}

boost::filesystem::path download_job::get_tempfile_path() const
{
    vyro::util::reader_lock_guard guard(m_lock);
    return m_tempfile_path;
}

void download_job::set_expected_total(std::int64_t total)
{
    vyro::util::writer_lock_guard guard(m_lock);
    m_expected_total = total;
}

void download_job::set_content_limit(std::int64_t limit)
{
    vyro::util::writer_lock_guard guard(m_lock);
    m_content_limit = limit;
}

void download_job::set_download_now_and_total(std::int64_t now, std::int64_t total)
{
    vyro::util::writer_lock_guard guard(m_lock);
    m_download_now = now;
    // Zero stands for a size libcurl does not know yet and must not wipe out a total learned
    // earlier.
    if (total > 0)
        m_download_total = total;
}

void download_job::set_download_total(std::int64_t total)
{
    vyro::util::writer_lock_guard guard(m_lock);
    // The first total stays fixed as the base for scaling; later calls replace only the total that
    // is shown.
    if (!m_first_total_known) {
        m_first_total = total;
        m_first_total_known = true;
    }
    m_download_total = total;
}

std::uint32_t download_job::content_restarts() const
{
    vyro::util::reader_lock_guard guard(m_lock);
    return m_restarts;
}

std::int64_t download_job::get_download_total() const
{
    vyro::util::reader_lock_guard guard(m_lock);
    return m_download_total;
}

void download_job::get_download_now_and_total(std::int64_t& now, std::int64_t& total) const
{
    vyro::util::reader_lock_guard guard(m_lock);
    total = m_download_total > 0 ? m_download_total : m_expected_total;
    // Progress is scaled when the total has changed since it was first set: with a first total of
    // 100, a total now of 200 and 50 bytes received, now becomes 100. A first total of zero skips
    // the scaling and so the division by zero.
    if (m_first_total == 0) {
        now = m_download_now;
    } else {
        now = static_cast<std::int64_t>(static_cast<float>(m_download_now) *
                                        (static_cast<float>(total) / static_cast<float>(m_first_total)));
    }
}

// The explicit limit wins over the expected size, and that over the default for the destination.
// The result caps the bytes write_data() takes and also sets the length of the deadline. It takes
// the reader lock itself, so do not call it with the writer lock held.
std::int64_t download_job::_content_bound() const
{
    vyro::util::reader_lock_guard guard(m_lock);
    if (m_content_limit > 0)
        return m_content_limit;
    if (m_expected_total > 0)
        return m_expected_total;
    return m_destination == destination::memory ? static_cast<std::int64_t>(max_memory_content)
                                                : m_limits.max_unknown_file_size;
}

std::chrono::steady_clock::time_point download_job::_deadline() const
{
    // A fixed deadline is a point in time, so waiting in the queue uses it up. The computed one
    // counts from m_started, which is set when the transfer begins to run.
    if (m_fixed_deadline)
        return *m_fixed_deadline;
    return m_started + m_limits.deadline_for(_content_bound());
}

void download_job::set_deadline(std::chrono::steady_clock::time_point deadline) { m_fixed_deadline = deadline; }
// A negative value sets no separate limit for status retries; zero ends the job at the first
// retryable status. The general max_retries applies as well.
void download_job::set_max_status_retries(std::int32_t retries) { m_max_status_retries = retries; }

void download_job::_failed_because(const std::string& url, const std::string& reason)
{
    // libcurl's words may quote what a server sent (a redirect's host).
    const std::string shown_reason = vyro::kit::printable_text(reason);
    const std::string text = vyro::kit::printable_url(url) + ": " + shown_reason;
    vyro::util::writer_lock_guard guard(m_lock);
    // The full text carries the URL; the bare cause is kept beside it so that _deadline_verdict()
    // can quote it without repeating the address.
    m_failure_reason = text;
    m_last_cause = shown_reason;
}

std::string download_job::failure_reason() const
{
    vyro::util::reader_lock_guard guard(m_lock);
    return m_failure_reason;
}

bool download_job::deadline_passed() const
{
    vyro::util::reader_lock_guard guard(m_lock);
    return m_deadline_passed;
}

// Returns whether to try again, and the result to report. Codes that leave the switch by break are
// still subject to the retry limit, and once it is reached their specific result gives way to
// retries_exhausted.
std::pair<bool, int> download_job::get_strategy(int curl_code) const
{
    int res = result::error;
    switch (curl_code) {
    case CURLE_FAILED_INIT:
        res = result::init_failed;
        break;
    case CURLE_COULDNT_CONNECT:
        res = result::couldnt_connect;
        break;
    case CURLE_PARTIAL_FILE:
        res = result::partial_file;
        break;
    case CURLE_WRITE_ERROR:
        return {false, result::write_error};
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
        // A scheme we refuse (a redirect from https to http included), or an
        // address libcurl cannot parse (a space in it), stays refused however
        // often it is tried.
        return {false, result::retries_exhausted};
    case CURLE_OPERATION_TIMEDOUT:
        res = result::timed_out;
        break;
    default:
        break;
    }
    const verdict v = _retry_or_exhausted(res);
    return {v.next == outcome::retry, v.result};
}

download_job::verdict download_job::_retry_or_exhausted(int error) const
{
    // With max_retries at 3, retries are allowed while m_retries is 0, 1 or 2, and the fourth
    // failure ends the job. Zero allows none and -1 has no limit.
    if (m_config.max_retries != -1 && m_retries + 1 > m_config.max_retries) {
        return {outcome::done, result::retries_exhausted};
    }
    return {outcome::retry, error};
}

bool download_job::cooldown_retry(int error)
{
    // The level rises with each retry and stays at the last entry: settings of {1, 5, 30} wait 1,
    // 5, 30, 30 and so on.
    std::uint32_t n = m_config.cooldown_seconds[m_cooldown_level];
    bool aborted = false;
    while (n != 0 && !aborted) {
        set_retry_countdown(error, n);
        // Taken anew for each tick, after set_retry_countdown() has returned, so that the hook
        // never runs under this mutex. An abort ends the wait at once through _wake().
        std::unique_lock<std::mutex> lock(m_wake_mutex);
        aborted = m_wake_condition.wait_for(lock, m_cooldown_tick, [this] { return get_abort_status(); });
        --n;
    }
    set_retry_countdown(0, 0);
    if (m_cooldown_level < 2)
        ++m_cooldown_level;
    ++m_retries;
    // Looks at the flag again because a cool-down of zero never entered the loop.
    return !aborted && !get_abort_status();
}

// If either name is empty, the transfer goes straight to the job's own URL.
void download_job::set_host_names(const host_names& names) { m_hosts = names; }
void download_job::set_temp_folder(const boost::filesystem::path& folder) { m_temp_folder = folder; }
void download_job::set_transfer_limits(const transfer_limits& limits) { m_limits = limits; }
void download_job::set_certificate_authorities(const boost::filesystem::path& bundle)
{
    // Left empty, libcurl keeps its default certificate authorities.
    m_certificate_authorities = bundle.string();
}
// The length of one countdown step: a shorter tick speeds up the cool-down while the hook still
// sees the same numbers.
void download_job::set_cooldown_tick(std::chrono::milliseconds tick) { m_cooldown_tick = tick; }
void download_job::set_progress_interval(std::chrono::milliseconds interval) { m_progress_interval = interval; }

}  // namespace vyro::downloader
