#include "vyro/pipeline/cache_manager.hpp"

#include <openssl/evp.h>

#include <boost/filesystem/operations.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "vyro/configuration/paths.hpp"
#include "vyro/kit/logger.hpp"
#include "vyro/util/feature_decisions.hpp"
#include "vyro/util/reference_counter.hpp"
#include "vyro/util/rw_lockable.hpp"

namespace vyro::pipeline {

namespace fs = boost::filesystem;

namespace {

constexpr const char* subsystem = "pipeline";
constexpr std::size_t block_size = 131072;

// SHA-256 over a stream, as lower-case hex; empty when the stream failed
// before its end (a read error is not an end of file).
class sha256_stream {
public:
    sha256_stream() : m_ctx(EVP_MD_CTX_new()) {
        if (!m_ctx || EVP_DigestInit_ex(m_ctx, EVP_sha256(), nullptr) != 1) m_failed = true;
    }
    ~sha256_stream() { EVP_MD_CTX_free(m_ctx); }
    sha256_stream(const sha256_stream&) = delete;
    sha256_stream& operator=(const sha256_stream&) = delete;

    void update(const char* data, std::size_t size) {
        if (!m_failed && EVP_DigestUpdate(m_ctx, data, size) != 1) m_failed = true;
    }

    std::string hex() {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        if (m_failed || EVP_DigestFinal_ex(m_ctx, digest, &length) != 1) return {};
        static const char digits[] = "0123456789abcdef";
        std::string out;
        for (unsigned int i = 0; i < length; ++i) {
            out += digits[digest[i] >> 4];
            out += digits[digest[i] & 15];
        }
        return out;
    }

private:
    EVP_MD_CTX* m_ctx;
    bool m_failed = false;
};

std::string lower(std::string text) {
    for (auto& c : text) {
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// Reads `in` to its end through `sink`; false on a read error.
template <typename sink_t>
bool drain(std::istream& in, std::vector<char>& buffer, sink_t sink) {
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        const auto got = in.gcount();
        if (got > 0 && !sink(buffer.data(), static_cast<std::size_t>(got))) return false;
    }
    return !in.bad() && in.eof();
}

bool write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

simple_cache_manager::returned_ifstream::returned_ifstream(
    const fs::path& path, std::shared_ptr<vyro::util::reference_counter> in_use)
    : std::ifstream(path.c_str(), std::ios::in | std::ios::binary), m_in_use(std::move(in_use)) {
    m_in_use->increment();
}

simple_cache_manager::returned_ifstream::~returned_ifstream() { m_in_use->decrement(); }

simple_cache_manager::simple_cache_manager()
    : m_streams_in_use(std::make_shared<vyro::util::reference_counter>()) {
    if (vyro::util::feature_decisions::is_one_hour_cache_enabled()) {
        m_max_age = one_hour_max_age;
        VYRO_LOG_DEBUG(subsystem, "Cache config overridden by a feature flag: %d seconds\n",
                       static_cast<int>(one_hour_max_age));
    }
    set_cache_folder(vyro::configuration::paths::updater_storage_directory() / m_cache_name);
}

simple_cache_manager::simple_cache_manager(const fs::path& folder, std::int64_t max_age)
    : m_max_age(max_age), m_streams_in_use(std::make_shared<vyro::util::reference_counter>()) {
    set_cache_folder(folder);
}

simple_cache_manager::~simple_cache_manager() = default;

void simple_cache_manager::set_cache_folder(const fs::path& folder) {
    vyro::util::writer_lock_guard guard(m_lock);
    boost::system::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) {
        VYRO_LOG_WARNING(subsystem, "Failed to create cache folder %s. Error code: %d Error message: %s\n",
                         folder.string().c_str(), ec.value(), ec.message().c_str());
    }
    VYRO_LOG_DEBUG(subsystem, "Cache folder is %s\n", folder.string().c_str());
    m_cache_folder = folder;
}

fs::path simple_cache_manager::cache_folder() const {
    vyro::util::reader_lock_guard guard(m_lock);
    return m_cache_folder;
}

void simple_cache_manager::set_clock(std::function<std::time_t()> clock) {
    vyro::util::writer_lock_guard guard(m_lock);
    m_clock = std::move(clock);
}

std::time_t simple_cache_manager::_now() const { return m_clock ? m_clock() : std::time(nullptr); }

bool simple_cache_manager::is_valid_key(const std::string& key) {
    if (key.size() != 64) return false;
    for (const char c : key) {
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex) return false;
    }
    return true;
}

// Keys name files in the cache folder: only digests may do that.
bool simple_cache_manager::_accept_key(const std::string& key) {
    if (is_valid_key(key))
        return true;
    VYRO_LOG_ERROR(subsystem, "Refusing cache key '%s': not a 64-digit hexadecimal digest\n", key.c_str());
    return false;
}

bool simple_cache_manager::add(const std::string& key, std::istream& content) {
    vyro::util::writer_lock_guard guard(m_lock);
    if (!_accept_key(key))
        return false;
    const fs::path path = m_cache_folder / key;
    boost::system::error_code ec;
    if (fs::symlink_status(path, ec).type() != fs::file_not_found) {
        if (!ec) {
            VYRO_LOG_INFO(subsystem, "Cache entry %s already exists, not overwriting.\n", key.c_str());
        } else {
            VYRO_LOG_ERROR(subsystem, "Failed to add cache entry %s: %s\n", key.c_str(),
                           ec.message().c_str());
        }
        return false;
    }
    VYRO_LOG_DEBUG(subsystem, "Adding entry %s to local cache.\n", path.string().c_str());

    fs::path temp;
    int fd = -1;
    try {
        temp = m_cache_folder / fs::unique_path("%%%%-%%%%-%%%%-%%%%.temp");
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) {
            VYRO_LOG_ERROR(subsystem, "Failed to add cache entry %s: cannot create %s: %s\n", key.c_str(),
                           temp.string().c_str(), std::strerror(errno));
            return false;
        }
        sha256_stream digest;
        std::vector<char> buffer(block_size);
        bool write_failed = false;
        const bool read_ok = drain(content, buffer, [&](const char* data, std::size_t size) {
            digest.update(data, size);
            if (!write_all(fd, data, size)) write_failed = true;
            return !write_failed;
        });
        const bool synced = !write_failed && ::fsync(fd) == 0;
        const bool closed = ::close(fd) == 0;
        fd = -1;
        std::string problem;
        if (!read_ok && !write_failed) problem = "the content stream failed before its end";
        if (write_failed || !synced || !closed) problem = std::string("write failed: ") + std::strerror(errno);
        const std::string actual = problem.empty() ? digest.hex() : std::string();
        if (problem.empty() && actual != lower(key)) {
            problem = "content digest is " + actual;
        }
        if (!problem.empty()) {
            VYRO_LOG_ERROR(subsystem, "Failed to add cache entry %s: %s\n", key.c_str(), problem.c_str());
            fs::remove(temp, ec);
            return false;
        }
        // Ages are measured with the cache's clock, so the entry starts at its now.
        fs::last_write_time(temp, _now(), ec);
        fs::rename(temp, path);
        return true;
    } catch (const std::exception& e) {
        if (fd >= 0) ::close(fd);
        VYRO_LOG_ERROR(subsystem, "Failed to add cache entry %s: %s\n", key.c_str(), e.what());
        if (!temp.empty()) fs::remove(temp, ec);
        return false;
    }
}

std::unique_ptr<std::istream> simple_cache_manager::find(const std::string& key) {
    vyro::util::writer_lock_guard guard(m_lock);
    if (!_accept_key(key))
        return nullptr;
    const fs::path path = m_cache_folder / key;
    boost::system::error_code ec;
    const auto status = fs::symlink_status(path, ec);
    if (status.type() == fs::file_not_found) {
        VYRO_LOG_INFO(subsystem, "Entry %s doesn't exist in local cache.\n", key.c_str());
        return nullptr;
    }
    if (ec || status.type() != fs::regular_file) {
        VYRO_LOG_ERROR(subsystem, "Cannot retrieve entry %s from local cache: %d: %s\n", key.c_str(),
                       ec.value(), ec.message().c_str());
        return nullptr;
    }

    auto stream = std::make_unique<returned_ifstream>(path, m_streams_in_use);
    if (!*stream) {
        VYRO_LOG_ERROR(subsystem, "Cannot retrieve entry %s from local cache: %d: %s\n", key.c_str(), errno,
                       std::strerror(errno));
        return nullptr;
    }
    // The entry is checked through the very stream handed out, so what was
    // checked is what the caller reads.
    sha256_stream digest;
    std::vector<char> buffer(block_size);
    const bool read_ok = drain(*stream, buffer, [&](const char* data, std::size_t size) {
        digest.update(data, size);
        return true;
    });
    const std::string actual = read_ok ? digest.hex() : std::string();
    if (actual != lower(key)) {
        VYRO_LOG_ERROR(subsystem, "Cache entry %s is corrupt (content digest '%s'), removing it\n",
                       key.c_str(), actual.c_str());
        stream.reset();
        fs::remove(path, ec);
        return nullptr;
    }
    stream->clear();
    stream->seekg(0);

    VYRO_LOG_DEBUG(subsystem, "Returning stream to %s from local cache.\n", path.string().c_str());
    fs::last_write_time(path, _now(), ec);
    if (ec) {
        VYRO_LOG_ERROR(subsystem,
                       "Could not update last write time for entry %s, this will likely result in the "
                       "cached file being prematurely deleted: %d: %s\n",
                       key.c_str(), ec.value(), ec.message().c_str());
    }
    return stream;
}

bool simple_cache_manager::remove(const std::string& key) {
    vyro::util::writer_lock_guard guard(m_lock);
    if (!_accept_key(key))
        return false;
    const fs::path path = m_cache_folder / key;
    boost::system::error_code ec;
    // Never recursive: a folder under a key is not ours to empty.
    fs::remove(path, ec);
    if (ec) {
        VYRO_LOG_WARNING(subsystem, "Failed to remove local cache file %s. Error code: %d Error message: %s\n",
                         path.string().c_str(), ec.value(), ec.message().c_str());
        return false;
    }
    VYRO_LOG_DEBUG(subsystem, "Manually removed file %s from local cache.\n", path.string().c_str());
    return true;
}

bool simple_cache_manager::prune() {
    vyro::util::writer_lock_guard guard(m_lock);
    if (!m_streams_in_use->wait_for_zero(std::chrono::milliseconds(500))) {
        VYRO_LOG_WARNING(subsystem, "Files from the cache are still in use, cannot prune.\n");
        return false;
    }
    const std::time_t now = _now();
    // The expired files are gathered first: removing the file a directory
    // walk stands on breaks the walk's next step.
    std::vector<fs::path> expired;
    try {
        // Links are not followed: the walk stays inside the cache folder.
        for (fs::recursive_directory_iterator it(m_cache_folder), end; it != end; ++it) {
            const fs::path& path = it->path();
            if (fs::symlink_status(path).type() != fs::regular_file) continue;
            const std::int64_t age = static_cast<std::int64_t>(now) -
                                     static_cast<std::int64_t>(fs::last_write_time(path));
            if (age > m_max_age) expired.push_back(path);
        }
    } catch (const std::exception& e) {
        VYRO_LOG_WARNING(subsystem, "Failed to prune local cache files: %s\n", e.what());
        return false;
    }
    for (const auto& path : expired) {
        boost::system::error_code ec;
        fs::remove(path, ec);
        if (ec) {
            VYRO_LOG_WARNING(subsystem,
                             "Failed to remove old local cache file %s. Error code: %d Error message: %s\n",
                             path.string().c_str(), ec.value(), ec.message().c_str());
        } else {
            VYRO_LOG_DEBUG(subsystem, "Pruned file %s from local cache.\n", path.string().c_str());
        }
    }
    VYRO_LOG_DEBUG(subsystem, "Successfully pruned local cache.\n");
    return true;
}

}  // namespace vyro::pipeline
