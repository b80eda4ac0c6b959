#pragma once
// The transfer of one depot file, fed as it arrives into the depot's chain,
// and the transfer of a depot's signature document.
//
// A depot job fetches a VCDIFF delta, the xz form or the plain capsule. Its
// bytes go, in pieces of 256 KiB, into the depot's chain (depot_chain.hpp),
// started by the first byte of content, which writes them into "<key>.part"
// in the pipeline's private download folder (the key names the URL and the
// depot's mac, so a later run resumes the same transfer with a Range
// request; the file always holds a prefix of the content) and decrypts
// ("id-aes128-GCM" exactly; the file ends with its 16-byte tag), patches or
// decompresses, hashes and unpacks them into a staging folder while they
// arrive, each on a thread of its own: the downloader's worker only hands
// them on. A transfer is bounded by depot_chain::transfer_bound; the capsule
// by the depot's size.
//
// When the transfer has ended, on the downloader worker that ran it, the job
// asks the pipeline for a progress sample (the last transfer's end moves the
// status to UPDATE_UNPACKING), samples again every progress interval while
// the chain finishes its decoding and unpacking (the unpacked bytes are the
// UNCOMPRESS figure) and once more when the depot's folder is published,
// and finishes the chain and, with no further read of any file: publishes the
// depot folder and hands the capsule to the cache (signature checking off),
// or leaves both staged for the signature job (on). It then hands the
// pipeline one outcome (depot_outcome), which the pipeline applies under
// its lock in one go: the states DOWNLOADED, VERIFYING or VERIFIED and
// PRESENT, the fallbacks (a failed delta starts the xz form, a failed xz
// form the plain one), the reports (a failed plain transfer ends in
// UPDATER_ERROR with the transfer's result; a plain capsule that fails
// processing is fetched again once and then ends in UPDATER_ERROR 800), and
// the job's removal from the job list. An aborted job changes nothing but
// the depot's state (REQUESTED) and keeps its partial file for the next run.
//
// At either of its addresses an unencrypted xz or delta form must begin
// with its magic: a service that reads no query answers "…/a1?d=1.xz" with
// the plain depot, one that names its files in the query may answer an
// unknown path with an HTML page. The job refuses such an answer at its
// first bytes (nothing reaches "<key>.part"), logging what came and what
// follows, as a failed processing: the form is asked for at its next
// address, or, at its last, the depot falls back to its next form without
// fetching the body twice.
//
// Files: "<key>.part" goes once the chain passed (renamed to "<mac>", the
// verified capsule, when it is the capsule itself) or failed; it stays after
// an abort or a kill, and when the form was refused at an address before
// its next one (set_form_address), which resumes it. The chain's own files are the chain's.
//
// Locks: the job's own lock guards its figures; it is never held while the
// pipeline is called. The job calls the pipeline for progress samples and
// for its one outcome, nothing else.

#include <boost/filesystem/path.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vyro/kit/spin_rw_lock.hpp"
#include "vyro/kit/unique_fd.hpp"
#include "vyro/pipeline/compression.hpp"
#include "vyro/pipeline/pipeline_download_job.hpp"
#include "vyro/protocol/updates.pb.h"

namespace vyro::pipeline {

class cache_manager;
class depot_chain;
class staged_depot;

// The source of a delta: the installed build's cached capsule, opened once
// (the chain reads this descriptor), and that build's depot.
struct cached_depository_type {
    vyro::kit::unique_fd capsule;
    vyro::protocol::updates::Depot depot;
};

class depot_download_job : public pipeline_download_job {
public:
    using context_t = vyro::protocol::updates::Depot_DownloadContext;
    using progress_type_t = vyro::protocol::updates::Status_ProgressType;

    static const std::string s_json_aes128_gcm;  // "id-aes128-GCM"
    // Retries of a form that answers with a 5xx or 429 status (after cool-
    // downs of 10 and 20 s) before it gives way to the next form, or, for
    // the plain form, before the depot's transfer fails with result 7 and
    // its URL and status: a server that keeps refusing one form is not
    // asked for ever. Network errors stay retried until the deadline.
    static constexpr std::int32_t max_status_retries = 2;

    explicit depot_download_job(pipeline& owner);
    ~depot_download_job() override;

    void on_progress() override;
    void on_complete(int result) override;
    void set_retry_countdown(int error, std::uint32_t seconds_left) override;

    // Takes ownership; before the job is queued.
    void set_cached_depository(std::unique_ptr<cached_depository_type> source);
    bool has_cached_depository() const { return m_cached_depository != nullptr; }
    // The delta's source back from a job whose transfer has ended, for the
    // same form asked for at its next address.
    std::unique_ptr<cached_depository_type> take_cached_depository();
    // The form the job fetches, as lines name it: "delta", "xz" or "full".
    const char* form_name() const;
    // The addresses the job's form may be asked for at, in order
    // (kit::url_form_addresses), and the one it asks for, which becomes its
    // URL; `named_by` names its transfer file instead of the URL: one form
    // resumes one partial file at whichever address serves it. Before the
    // job is queued.
    void set_form_address(const std::vector<std::string>& addresses, std::size_t at, const std::string& named_by);
    // Which of them the job asks for, and whether another comes after it.
    std::size_t form_address() const { return m_form_address; }
    bool has_next_form_address() const { return m_form_address + 1 < m_form_addresses; }
    // What becomes of a capsule that passed, decided by the pipeline before
    // the job is queued: whether it waits for its signature, and the cache
    // it goes to (none: the depot is never cached).
    void set_disposal(bool check_signature, cache_manager* cache);
    // Makes the job's sink and limits from its URL, form and context; after
    // the setters, before the job is queued.
    void prepare();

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

    // The name of a transfer's partial file in the download folder
    // ("<key>.part"; the key is the SHA-256 of the URL without its query and
    // fragment, and the mac): a transfer whose signed URL was renewed
    // between runs finds the bytes of the earlier one, which the digest
    // check still guards.
    static std::string transfer_file_name(const std::string& url, const std::string& mac);

private:
    class transfer_sink;
    friend class transfer_sink;

    std::shared_ptr<depot_download_job> _self();
    void _succeeded();
    // One progress sample of the pipeline (its failures logged).
    void _sample_progress();
    void _failed(int result);
    // The chain's result, turned into the outcome the pipeline applies.
    void _finish_chain();
    void _remove_transfer_file();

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

    // Set before the job is queued, read by the worker.
    bool m_check_signature = false;
    cache_manager* m_cache = nullptr;
    std::string m_transfer_file;
    std::size_t m_form_address = 0;
    std::size_t m_form_addresses = 1;
    std::string m_named_by;
    bool m_query_address = false;  // the form's suffix ends the query, not the path
    // The sink's chain, for the completion and the progress figures; set and
    // replaced by the worker, read by progress samples under m_lock.
    std::shared_ptr<depot_chain> m_chain;
    transfer_sink* m_transfer_sink = nullptr;
};

// The signature document of a capsule, fetched into memory. Its completion
// judges the document against the capsule's digest (no file is read),
// publishes the staged depot when a signature verifies, and hands the
// pipeline the verdict. Holds the staged depot and the depot job until it
// is destroyed. `cache` (null for a depot that is never cached) takes the
// published depot's capsule; the pipeline that owns it outlives the job.
class signature_download_job : public pipeline_download_job {
public:
    signature_download_job(pipeline& owner, const depot_download_job::context_t& context,
                           std::shared_ptr<staged_depot> staged,
                           std::shared_ptr<vyro::downloader::download_job> depot_job, std::string key,
                           cache_manager* cache);
    // Which of the signature's addresses (kit::url_form_addresses) the job
    // asks for, and whether another comes after it: an address refused
    // (400, 404, 410) gives way to the next before the fetch counts as
    // failed. At either address an answer whose first byte (past white
    // space) does not open a JSON object, or that brings nothing, is refused
    // there and then: it gives way to the next address, and at the last it
    // counts as a fetch that failed, never as a rejected signature (a
    // service that reads no query sends the depot itself at the query's
    // place; one that names its files in the query may answer an unknown
    // path with an HTML page). The job takes its content into memory through
    // a sink of its own (the downloader's download_to_file). Before the job
    // is queued.
    void set_form_address(std::size_t at, bool another_after);
    void on_complete(int result) override;

private:
    class document_sink;

    std::size_t m_form_address = 0;
    bool m_another_address = false;
    document_sink* m_document = nullptr;
    depot_download_job::context_t m_context;
    std::shared_ptr<staged_depot> m_staged;
    std::shared_ptr<vyro::downloader::download_job> m_depot_job;
    std::string m_key;
    cache_manager* m_cache;
};

}  // namespace vyro::pipeline
