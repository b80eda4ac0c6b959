#pragma once
// The transfer of one depot file and the chain that turns it into the
// depot's folder, and the transfer of a depot's signature document.
//
// A depot job fetches a VCDIFF delta, the xz form or the plain capsule into
// the pipeline's private download folder. When the transfer has ended, on the
// downloader worker that ran it, the chain runs: decryption ("id-aes128-GCM"
// exactly; the file ends with its 16-byte tag), then patching against the
// installed build's cached capsule or xz decompression (bounded by the
// depot's size), then the SHA-256 of the result compared with the depot's
// `mac`, then the signature check when that is on, else caching, unpacking
// and promotion (pipeline::process_depot). Each step writes a new file next to
// its input, removes its input on success and its own output on failure, and
// the job's temporary path always names the one current file, which the
// job's destructor removes.
//
// Fallbacks: a failed delta (transfer or processing) starts the xz form, a
// failed xz form the plain one. A failed plain transfer ends in UPDATER_ERROR
// with the transfer's result; a plain capsule that fails processing is
// fetched again once and then ends in UPDATER_ERROR 800. A job leaves the
// pipeline's job list when its depot is processed, when a fallback replaces
// it, or when it failed; an aborted job changes nothing.
//
// Locks: the job's own lock guards its figures; it is never held while the
// pipeline is called. The pipeline's lock is taken by each pipeline operation
// the chain calls, never by the chain itself.

#include <boost/filesystem/path.hpp>

#include <cstdint>
#include <istream>
#include <memory>
#include <string>

#include "vyro/kit/spin_rw_lock.hpp"
#include "vyro/pipeline/pipeline.hpp"
#include "vyro/pipeline/pipeline_download_job.hpp"
#include "vyro/protocol/updates.pb.h"

namespace vyro::pipeline {

// The source of a delta: a stream on the installed build's cached capsule
// (the cache's hold on the entry ends with it) and that build's depot.
struct cached_depository_type {
    std::unique_ptr<std::istream> stream;
    vyro::protocol::updates::Depot depot;
};

class depot_download_job : public pipeline_download_job {
public:
    using context_t = vyro::protocol::updates::Depot_DownloadContext;
    using progress_type_t = vyro::protocol::updates::Status_ProgressType;

    static const std::string s_json_aes128_gcm;  // "id-aes128-GCM"

    explicit depot_download_job(pipeline& owner);
    ~depot_download_job() override;

    void on_progress() override;
    void on_complete(int result) override;
    void set_retry_countdown(int error, std::uint32_t seconds_left) override;

    // Takes ownership; before the job is queued.
    void set_cached_depository(std::unique_ptr<cached_depository_type> source);
    bool has_cached_depository() const { return m_cached_depository != nullptr; }

    void set_compression(compression form);
    compression get_compression() const;
    void set_context(const context_t& context);
    context_t get_context() const;
    void set_progress_type(progress_type_t type);
    progress_type_t get_progress_type() const;
    void set_compression_total(std::int64_t total);
    void set_compression_now(std::int64_t now);
    void get_compression_now_and_total(std::int64_t& now, std::int64_t& total) const;
    void set_retry_error_message(int error);
    int get_retry_error_message() const;
    void set_retry_countdown_seconds(std::uint32_t seconds);
    std::uint32_t get_retry_countdown() const;
    bool is_download_complete() const;

    // Unpacks the capsule at `capsule` into storage / "depots" / build id /
    // depot name and fills the context's local_folder and files. A damaged
    // or hostile capsule raises capsule_exception (reported to crash
    // reporting, the folder removed); other failures are raised unchanged.
    static void process_depot_capsule(context_t& context, const boost::filesystem::path& capsule);

    // The steps of the chain: each returns its output's path.
    boost::filesystem::path decrypt(boost::filesystem::path input);
    boost::filesystem::path decompress(boost::filesystem::path input);
    boost::filesystem::path patch_cached_depository(boost::filesystem::path input);

private:
    void _succeeded();
    void _failed(int result);
    void _processing_failed(const std::string& text);
    void _fall_back();
    void _on_differential_depot_failure();
    void _on_compressed_depot_failure();
    void _delete_cache();
    void _report_progress(std::uint64_t value);
    std::shared_ptr<vyro::downloader::download_job> _self();

    mutable vyro::kit::spin_rw_lock m_lock{16};
    compression m_compression = compression::none;
    progress_type_t m_progress_type = vyro::protocol::updates::Status_ProgressType_DOWNLOAD;
    std::int64_t m_compression_now = 0;
    std::int64_t m_compression_total = 0;
    int m_retry_error_message = 0;
    std::uint32_t m_retry_countdown = 0;
    bool m_download_complete = false;
    context_t m_context;
    std::unique_ptr<cached_depository_type> m_cached_depository;
};

// The signature document of a capsule, fetched into memory and handed to
// pipeline::handle_signature. Holds the depot job (and with it the capsule
// file) until it is destroyed.
class signature_download_job : public pipeline_download_job {
public:
    signature_download_job(pipeline& owner, const depot_download_job::context_t& context,
                           std::shared_ptr<vyro::downloader::download_job> depot_job);
    void on_complete(int result) override;

private:
    depot_download_job::context_t m_context;
    std::shared_ptr<vyro::downloader::download_job> m_depot_job;
};

}  // namespace vyro::pipeline
