#include "vyro/downloader/download_job.hpp"

#include <curl/curl.h>

#include <boost/filesystem/operations.hpp>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <mutex>

#include "vyro/configuration/servers.hpp"
#include "vyro/kit/assert.hpp"
#include "vyro/kit/logger.hpp"
#include "vyro/util/periodic.hpp"
#include "vyro/util/rw_lockable.hpp"

namespace vyro::downloader {

namespace {

constexpr const char* subsystem = "downloader";
constexpr long max_redirects = 10;
// libcurl hands the write callback what one socket read brought; a larger
// buffer means fewer calls on fast links (curl's own tool uses 100 KiB).
constexpr long receive_buffer = 256 * 1024;

// The host part of an address such as "https://host:port/path".
std::string host_of(const std::string& address)
{
    std::string rest = address;
    const auto scheme = rest.find("://");
    if (scheme != std::string::npos)
        rest = rest.substr(scheme + 3);
    return rest.substr(0, rest.find('/'));
}

std::mutex s_hosts_mutex;
bool s_hosts_set = false;
host_names s_default_hosts;

bool starts_with_ci(const char* data, std::size_t size, const char* prefix)
{
    const std::size_t n = std::strlen(prefix);
    if (size < n)
        return false;
    for (std::size_t i = 0; i < n; ++i) {
        if (std::tolower(static_cast<unsigned char>(data[i])) != prefix[i])
            return false;
    }
    return true;
}

// Reads a decimal number at `p`; false when there is none.
bool read_number(const char*& p, const char* end, std::int64_t& out)
{
    const char* start = p;
    std::int64_t value = 0;
    while (p < end && *p >= '0' && *p <= '9') {
        if (value > (INT64_MAX - 9) / 10)
            return false;
        value = value * 10 + (*p - '0');
        ++p;
    }
    out = value;
    return p != start;
}

}  // namespace

host_names default_host_names()
{
    std::lock_guard<std::mutex> lock(s_hosts_mutex);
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

// What one attempt learned about the answer, shared with the libcurl callbacks.
struct download_job::attempt {
    download_job* job = nullptr;
    CURL* curl = nullptr;
    std::int64_t offset = 0;  // resume offset this attempt asked for (0: no Range)
    bool ranged = false;

    bool decided = false;
    bool accepted = false;        // the body goes to the destination
    bool range_mismatch = false;  // a 206 for other bytes than we asked for
    bool reset_failed = false;    // a restart from 0 could not truncate the destination
    long status = 0;

    // Content-Range of the latest header block: "bytes a-b/n" or "bytes */n".
    bool range_given = false;
    std::int64_t range_first = -1;
    std::int64_t range_size = -1;

    void on_header(const char* data, std::size_t size)
    {
        if (starts_with_ci(data, size, "http/")) {
            range_given = false;
            range_first = -1;
            range_size = -1;
            return;
        }
        if (!starts_with_ci(data, size, "content-range:"))
            return;
        range_given = true;
        const char* p = data + std::strlen("content-range:");
        const char* end = data + size;
        while (p < end && (*p == ' ' || *p == '\t'))
            ++p;
        if (!starts_with_ci(p, static_cast<std::size_t>(end - p), "bytes "))
            return;
        p += 6;
        while (p < end && *p == ' ')
            ++p;
        std::int64_t first = -1;
        if (p < end && *p == '*') {
            ++p;
        } else {
            std::int64_t last = 0;
            if (!read_number(p, end, first) || p >= end || *p != '-')
                return;
            ++p;
            if (!read_number(p, end, last) || last < first)
                return;
        }
        std::int64_t total = -1;
        if (p < end && *p == '/') {
            ++p;
            if (!read_number(p, end, total))
                total = -1;
        }
        range_first = first;
        range_size = total;
    }

    // Looks at the status once, before the first body byte (or at the end of
    // an answer without a body).
    void decide()
    {
        if (decided)
            return;
        decided = true;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        if (status == 206) {
            // Without a Content-Range a 206 says nothing about its bytes: to
            // a request without a Range they are the whole content.
            const bool whole = !ranged && !range_given;
            if (!whole && range_first != offset) {
                range_mismatch = true;
                return;
            }
            accepted = true;
        } else if (status == 200) {
            if (offset > 0) {
                // The server sent the whole content again.
                if (!job->_reset_content()) {
                    reset_failed = true;
                    return;
                }
                offset = 0;
            }
            accepted = true;
        }
    }
};

// The libcurl handles of one transfer, made by execute_download() and used by
// each of its attempts.
struct download_job::transfer {
    CURL* curl = curl_easy_init();
    CURLM* multi = curl_multi_init();
    transfer() = default;
    transfer(const transfer&) = delete;
    transfer& operator=(const transfer&) = delete;
    ~transfer()
    {
        if (multi)
            curl_multi_cleanup(multi);
        if (curl)
            curl_easy_cleanup(curl);
    }
};

namespace {

int transfer_info(void* client, curl_off_t dltotal, curl_off_t dlnow, curl_off_t, curl_off_t)
{
    auto* a = static_cast<download_job::attempt*>(client);
    if (a->accepted) {
        a->job->set_download_now_and_total(a->offset + dlnow, dltotal > 0 ? a->offset + dltotal : 0);
    }
    return a->job->get_abort_status() ? 1 : 0;
}

size_t data_writer(char* data, size_t size, size_t count, void* client)
{
    auto* a = static_cast<download_job::attempt*>(client);
    a->decide();
    // Returning less than offered ends the transfer with a write error; the
    // attempt's outcome then follows from the status.
    if (!a->accepted)
        return 0;
    return a->job->write_data(data, size, count);
}

size_t header_reader(char* data, size_t size, size_t count, void* client)
{
    static_cast<download_job::attempt*>(client)->on_header(data, size * count);
    return size * count;
}

bool retryable_status(long status) { return status == 429 || (status >= 500 && status <= 599); }

}  // namespace

download_job::download_job(const download_config& config) : m_hosts(default_host_names()), m_config(config) {}

download_job::~download_job()
{
    m_file.reset();
    if (m_tempfile_path.empty())
        return;
    std::error_code ec;
    if (m_file_folder && m_tempfile_path == m_destination_path) {
        m_file_folder.remove(m_file_name, ec);
    } else {
        // A file a derived job put in the download's place.
        const auto folder = vyro::kit::directory::open(m_tempfile_path.parent_path().string(), ec);
        if (folder)
            folder.remove(m_tempfile_path.filename().string(), ec);
        if (ec == std::errc::no_such_file_or_directory)
            ec.clear();
    }
    if (ec) {
        VYRO_LOG_ERROR(subsystem, "Downloader: Failed to remove download temp file '%s' with code %d\n",
                       m_tempfile_path.string().c_str(), ec.value());
    }
}

void download_job::on_progress() {}
void download_job::on_complete(int) {}
void download_job::set_retry_countdown(int, std::uint32_t) {}

void download_job::set_url(const std::string& url)
{
    vyro::util::writer_lock_guard guard(m_lock);
    m_url = url;
}

std::string download_job::get_url() const
{
    vyro::util::reader_lock_guard guard(m_lock);
    return m_url;
}

void download_job::abort_transfer()
{
    {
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

void download_job::_wake()
{
    std::lock_guard<std::mutex> lock(m_wake_mutex);
    if (m_active)
        curl_multi_wakeup(m_active->multi);
    m_wake_condition.notify_all();
}

void download_job::setup_file_destination()
{
    m_destination = destination::file;
    std::string folder;
    try {
        folder = (m_temp_folder.empty() ? boost::filesystem::temp_directory_path() : m_temp_folder).string();
        m_file_name = boost::filesystem::unique_path("%%%%-%%%%-%%%%-%%%%").string();
    } catch (const std::exception& e) {
        VYRO_LOG_ERROR(subsystem, "Downloader: no temporary folder for %s: %s\n", get_url().c_str(), e.what());
        return;  // the first write fails with write_error
    }
    std::error_code ec;
    m_file_folder = vyro::kit::directory::open(folder, ec);
    if (m_file_folder)
        m_file = m_file_folder.create_file(m_file_name, 0600, ec);
    if (!m_file) {
        VYRO_LOG_ERROR(subsystem, "Downloader: cannot create temp file '%s/%s': %s\n", folder.c_str(),
                       m_file_name.c_str(), ec.message().c_str());
        return;
    }
    m_destination_path = boost::filesystem::path(folder) / m_file_name;
    vyro::util::writer_lock_guard guard(m_lock);
    m_tempfile_path = m_destination_path;
}

void download_job::setup_string_destination() { m_destination = destination::memory; }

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

bool download_job::close_file_content()
{
    std::error_code ec;
    return m_file.close(ec);
}

void download_job::set_expected_total(std::int64_t total)
{
    vyro::util::writer_lock_guard guard(m_lock);
    m_expected_total = total;
}

void download_job::set_download_now_and_total(std::int64_t now, std::int64_t total)
{
    vyro::util::writer_lock_guard guard(m_lock);
    m_download_now = now;
    if (total > 0)
        m_download_total = total;
}

void download_job::set_download_total(std::int64_t total)
{
    vyro::util::writer_lock_guard guard(m_lock);
    if (!m_first_total_known) {
        m_first_total = total;
        m_first_total_known = true;
    }
    m_download_total = total;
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
    if (m_first_total == 0) {
        now = m_download_now;
    } else {
        now = static_cast<std::int64_t>(static_cast<float>(m_download_now) *
                                        (static_cast<float>(total) / static_cast<float>(m_first_total)));
    }
}

std::size_t download_job::write_data(const void* data, std::size_t size, std::size_t count)
{
    VYRO_ASSERT(m_destination != destination::none && "m_content");
    const std::size_t offered = size * count;
    if (m_byte_limit > 0 && m_bytes_written + static_cast<std::int64_t>(offered) > m_byte_limit) {
        VYRO_LOG_WARNING(subsystem, "Downloader: answer of %s exceeds the expected %lld bytes\n", get_url().c_str(),
                         static_cast<long long>(m_byte_limit));
        return 0;
    }
    if (m_destination == destination::memory) {
        if (static_cast<std::size_t>(m_bytes_written) + offered > max_memory_content) {
            VYRO_LOG_WARNING(subsystem, "Downloader: answer of %s exceeds %zu bytes in memory\n", get_url().c_str(),
                             max_memory_content);
            return 0;
        }
        const auto taken =
            m_string_content.sputn(static_cast<const char*>(data), static_cast<std::streamsize>(offered));
        const std::size_t accepted = taken > 0 ? static_cast<std::size_t>(taken) : 0;
        m_bytes_written += static_cast<std::int64_t>(accepted);
        return accepted;
    }
    std::error_code ec;
    if (!m_file || !vyro::kit::write_all(m_file.get(), data, offered, ec)) {
        if (m_file) {
            VYRO_LOG_ERROR(subsystem, "Downloader: could not write '%s': %s\n", m_destination_path.string().c_str(),
                           ec.message().c_str());
        }
        return 0;
    }
    m_bytes_written += static_cast<std::int64_t>(offered);
    return offered;
}

bool download_job::_reset_content()
{
    m_bytes_written = 0;
    if (m_destination == destination::memory) {
        m_string_content.str(std::string());
        return true;
    }
    // The same file, emptied through its descriptor.
    return m_file && ::ftruncate(m_file.get(), 0) == 0 && ::lseek(m_file.get(), 0, SEEK_SET) == 0;
}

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
        // A scheme we refuse (a redirect from https to http included)
        // stays refused however often it is tried.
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

bool download_job::cooldown_retry(int error)
{
    std::uint32_t n = m_config.cooldown_seconds[m_cooldown_level];
    bool aborted = false;
    while (n != 0 && !aborted) {
        set_retry_countdown(error, n);
        std::unique_lock<std::mutex> lock(m_wake_mutex);
        aborted = m_wake_condition.wait_for(lock, m_cooldown_tick, [this] { return get_abort_status(); });
        --n;
    }
    set_retry_countdown(0, 0);
    if (m_cooldown_level < 2)
        ++m_cooldown_level;
    ++m_retries;
    return !aborted && !get_abort_status();
}

void download_job::set_host_names(const host_names& names) { m_hosts = names; }
void download_job::set_temp_folder(const boost::filesystem::path& folder) { m_temp_folder = folder; }
void download_job::set_transfer_limits(const transfer_limits& limits) { m_limits = limits; }
void download_job::set_certificate_authorities(const boost::filesystem::path& bundle)
{
    m_certificate_authorities = bundle.string();
}
void download_job::set_cooldown_tick(std::chrono::milliseconds tick) { m_cooldown_tick = tick; }
void download_job::set_progress_interval(std::chrono::milliseconds interval) { m_progress_interval = interval; }

int download_job::_finish_success()
{
    on_progress();
    if (m_destination == destination::file) {
        // A file that never opened, or that could not be closed, holds no
        // content.
        if (!m_file || !close_file_content()) {
            VYRO_LOG_ERROR(subsystem, "Downloader: could not write '%s' for %s\n", m_destination_path.string().c_str(),
                           get_url().c_str());
            return result::write_error;
        }
    }
    return result::ok;
}

download_job::verdict download_job::_retry_or_exhausted(int error) const
{
    if (m_config.max_retries != -1 && m_retries + 1 > m_config.max_retries) {
        return {outcome::done, result::retries_exhausted};
    }
    return {outcome::retry, error};
}

void download_job::_configure(transfer& t, attempt& a, const std::string& url)
{
    CURL* curl = t.curl;
    {
        vyro::util::reader_lock_guard guard(m_lock);
        m_byte_limit = m_expected_total;
    }
    a.job = this;
    a.curl = curl;
    a.offset = m_bytes_written;
    a.ranged = a.offset > 0;
    // libcurl keeps its own copy of every text option.
    const std::string range = a.ranged ? std::to_string(a.offset) + "-" : std::string();

    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, transfer_info);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &a);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(m_limits.low_speed_time_s));
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(m_limits.low_speed_limit));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, data_writer);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &a);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, header_reader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &a);
    // An explicit range rather than libcurl's resume option: libcurl refuses
    // a 200 answer to a resumed request, and we restart from 0 instead.
    curl_easy_setopt(curl, CURLOPT_RANGE, a.ranged ? range.c_str() : nullptr);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(m_limits.connect_timeout_ms));
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, max_redirects);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    // A transfer that began over https never continues in the clear.
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR,
                     starts_with_ci(url.data(), url.size(), "https://") ? "https" : "http,https");
    if (!m_certificate_authorities.empty())
        curl_easy_setopt(curl, CURLOPT_CAINFO, m_certificate_authorities.c_str());
    curl_easy_setopt(curl, CURLOPT_USERAGENT, user_agent);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, receive_buffer);
}

int download_job::_perform(transfer& t)
{
    CURLcode code = CURLE_OK;
    // Stops when this function returns, waiting for a report still running.
    auto sampler = vyro::util::periodic::create_periodic_with_interval(
        m_progress_interval,
        [this] {
            try {
                on_progress();
            } catch (const std::exception& e) {
                VYRO_LOG_ERROR(subsystem, "Downloader: progress report failed: %s\n", e.what());
            } catch (...) {
                VYRO_LOG_ERROR(subsystem, "Downloader: progress report failed\n");
            }
        },
        true);

    if (curl_multi_add_handle(t.multi, t.curl) != CURLM_OK)
        return CURLE_FAILED_INIT;
    {
        std::lock_guard<std::mutex> lock(m_wake_mutex);
        m_active = &t;
    }
    bool failed = false;
    int running = 1;
    while (!get_abort_status()) {
        if (curl_multi_perform(t.multi, &running) != CURLM_OK) {
            failed = true;
            break;
        }
        if (running == 0)
            break;
        if (curl_multi_poll(t.multi, nullptr, 0, 1000, nullptr) != CURLM_OK) {
            failed = true;
            break;
        }
    }
    {
        std::lock_guard<std::mutex> lock(m_wake_mutex);
        m_active = nullptr;
    }
    if (failed) {
        code = CURLE_FAILED_INIT;
    } else {
        code = CURLE_ABORTED_BY_CALLBACK;
        int queued = 0;
        while (CURLMsg* msg = curl_multi_info_read(t.multi, &queued)) {
            if (msg->msg == CURLMSG_DONE && msg->easy_handle == t.curl)
                code = msg->data.result;
        }
    }
    curl_multi_remove_handle(t.multi, t.curl);
    return code;
}

download_job::verdict download_job::_classify(attempt& a, int curl_code, const std::string& url, bool accelerated,
                                              bool may_restart)
{
    const auto code = static_cast<CURLcode>(curl_code);
    if (get_abort_status() && code != CURLE_OK)
        return {outcome::done, result::aborted};
    if (code == CURLE_OK)
        a.decide();

    if (a.decided && !a.accepted) {
        if (a.reset_failed)
            return {outcome::done, result::write_error};
        if (a.range_mismatch) {
            VYRO_LOG_WARNING(subsystem, "Downloader: %s answered a range other than from byte %lld\n", url.c_str(),
                             static_cast<long long>(a.offset));
            // Start over: the bytes we hold may not belong to this content.
            if (!_reset_content())
                return {outcome::done, result::write_error};
            return _retry_or_exhausted(result::error);
        }
        const long status = a.status;
        if (status == 403 || status == 404) {
            VYRO_LOG_WARNING(subsystem, "Downloader: download failed with %d\n", static_cast<int>(status));
            close_file_content();
            return {outcome::done, status == 403 ? result::forbidden : result::not_found};
        }
        if (accelerated) {
            VYRO_LOG_WARNING(subsystem, "Downloader: accelerated download failed with %d, trying un-accelerated\n",
                             static_cast<int>(status));
            return {outcome::fallback, result::error};
        }
        if (status == 416 && a.ranged) {
            if (a.range_size == a.offset) {
                // Everything had arrived before the previous attempt failed.
                set_download_total(m_bytes_written);
                return {outcome::done, _finish_success()};
            }
            if (may_restart) {
                VYRO_LOG_WARNING(subsystem, "Downloader: %s cannot resume at %lld, starting over\n", url.c_str(),
                                 static_cast<long long>(a.offset));
                if (!_reset_content())
                    return {outcome::done, result::write_error};
                return {outcome::restart, result::error};
            }
        }
        if (retryable_status(status)) {
            VYRO_LOG_WARNING(subsystem, "Downloader: download of %s failed with %d, retrying\n", url.c_str(),
                             static_cast<int>(status));
            return _retry_or_exhausted(result::error);
        }
        VYRO_LOG_WARNING(subsystem, "Downloader: download failed with %d\n", static_cast<int>(status));
        return {outcome::done, result::retries_exhausted};
    }

    if (code != CURLE_OK) {
        VYRO_LOG_DEBUG(subsystem, "Downloader: transfer of %s failed: %s\n", url.c_str(), curl_easy_strerror(code));
        const auto [retry, res] = get_strategy(code);
        return {retry ? outcome::retry : outcome::done, res};
    }

    set_download_total(m_bytes_written);
    return {outcome::done, _finish_success()};
}

download_job::verdict download_job::_run_attempt(transfer& t, const std::string& url, bool accelerated,
                                                 bool may_restart)
{
    VYRO_LOG_DEBUG(subsystem, "Downloader: job url (%s)\n", url.c_str());
    attempt a;
    _configure(t, a, url);
    const int code = _perform(t);
    return _classify(a, code, url, accelerated, may_restart);
}

void download_job::execute_download()
{
    const std::string job_url = get_url();
    transfer t;
    if (!t.curl || !t.multi) {
        VYRO_LOG_WARNING(subsystem, "Downloader: Unable to initialize curl, cannot download from %s\n",
                         job_url.c_str());
        on_complete(result::init_failed);
        return;
    }

    std::string current = job_url;
    bool accelerated = false;
    if (!m_hosts.storage.empty() && !m_hosts.accelerated.empty()) {
        const auto at = current.find(m_hosts.storage);
        if (at != std::string::npos) {
            current.replace(at, m_hosts.storage.size(), m_hosts.accelerated);
            accelerated = current != job_url;
            if (accelerated) {
                VYRO_LOG_DEBUG(subsystem, "Downloader: accelerated url -> %s -> %s\n", job_url.c_str(),
                               current.c_str());
            }
        }
    }

    // A failed resume starts the content over once per transfer.
    bool may_restart = true;
    int final_result = result::retries_exhausted;
    for (;;) {
        if (get_abort_status()) {
            final_result = result::aborted;
            break;
        }
        const verdict v = _run_attempt(t, current, accelerated, may_restart);
        final_result = v.result;
        if (v.next == outcome::done)
            break;
        if (v.next == outcome::fallback) {
            current = job_url;
            accelerated = false;
            curl_easy_reset(t.curl);
            continue;
        }
        if (v.next == outcome::restart) {
            may_restart = false;
            continue;
        }
        // A retry the rules allowed: the cool-down runs first.
        if (!cooldown_retry(final_result)) {
            final_result = result::aborted;
            break;
        }
    }
    on_complete(final_result);
}

}  // namespace vyro::downloader
