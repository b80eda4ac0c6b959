#include "vyro/pipeline/depot_download_job.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "answer_start.hpp"
#include "depot_chain.hpp"
#include "depot_context.hpp"
#include "depot_outcome.hpp"
#include "depot_publication.hpp"
#include "form_magic.hpp"
#include "staged_depot.hpp"
#include "vyro/downloader/content_sink.hpp"
#include "vyro/kit/directory.hpp"
#include "vyro/kit/logger.hpp"
#include "vyro/kit/printable_url.hpp"
#include "vyro/kit/url_form.hpp"
#include "vyro/pipeline/cache_manager.hpp"
#include "vyro/pipeline/pipeline.hpp"
#include "vyro/pipeline/kelvra_capsule.hpp"
#include "vyro/paths/storage_folders.hpp"
#include "vyro/util/problem_reports.hpp"
#include "vyro/util/crypto.hpp"
#include "vyro/util/periodic.hpp"

namespace vyro::pipeline {

namespace updates = vyro::protocol::updates;
using guard_w = vyro::kit::rw_lock_guard<vyro::kit::spin_rw_lock>;
using guard_r = vyro::kit::rw_lock_guard<vyro::kit::spin_rw_lock>;

const std::string depot_download_job::s_json_aes128_gcm = "id-aes128-GCM";

namespace {

// A second descriptor of the same open file, for a chain started again.
vyro::kit::unique_fd duplicate(const vyro::kit::unique_fd& fd)
{
    return fd ? vyro::kit::unique_fd(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0)) : vyro::kit::unique_fd();
}

}  // namespace

// ---- the transfer's sink -----------------------------------------------------

// Where the transfer's bytes go: the depot's chain, which also writes them to
// "<key>.part" in the download folder, kept across runs. The chain starts
// with the first byte of content, so an answer without any (a missing form
// before its fallback) costs no threads and no files. Runs on the
// downloader worker.
//
// A form's address may be answered with a 200 that is not the form: a
// service that reads no query serves "…/a1", the plain depot, at
// "…/a1?d=1.xz"; one that names its files in the query may answer every
// path it does not know ("…/get.xz?f=a1") with an HTML page. Taken as the
// form, such a body would be fetched whole, fail its decoding and leave the
// form's other address unasked. So from the content's first byte of an
// unencrypted xz or delta form (ciphertext has no magic to compare), at
// either address, the first bytes are held until they can be compared with
// the form's magic: the chain starts with them when they match, and when
// they do not, the transfer stops at once with nothing written, and the
// form is asked for at its next address, or, at its last, the depot falls
// back to its next form, as after a failed decoding.
class depot_download_job::transfer_sink : public vyro::downloader::content_sink {
public:
    transfer_sink(depot_download_job& job, transfer_form form, std::int64_t bound)
        : m_job(job), m_form(form), m_bound(bound)
    {
    }

    std::int64_t open() override
    {
        std::error_code ec;
        std::string problem;
        m_folder = paths::open_download_folder(ec, &problem);
        if (!m_folder)
            return refuse("Cannot open the download folder: " + (problem.empty() ? ec.message() : problem));
        m_file = m_folder.open_for_update(m_job.m_transfer_file, 0600, ec);
        if (!m_file)
            return refuse("Cannot open '" + m_folder.path() + "/" + m_job.m_transfer_file + "': " + ec.message());
        struct stat st {};
        if (::fstat(m_file.get(), &st) != 0)
            return refuse("Cannot read '" + m_folder.path() + "/" + m_job.m_transfer_file +
                          "': " + std::strerror(errno));
        std::int64_t held = st.st_size;
        if (m_bound > 0 && held > m_bound) {
            // Not the beginning of this transfer: it starts over.
            if (::ftruncate(m_file.get(), 0) != 0)
                return refuse("Cannot empty '" + m_job.m_transfer_file + "': " + std::strerror(errno));
            held = 0;
        }
        m_held = held;
        m_total = held;
        m_checking = held == 0 && checks_magic();
        return held;
    }

    bool write(const std::uint8_t* data, std::size_t size) override
    {
        const auto lead = static_cast<std::int64_t>(m_lead.size());
        if (m_bound > 0 && m_total + lead + static_cast<std::int64_t>(size) > m_bound) {
            const std::string text = "Depot '" + m_job.get_context().depot_name() + "' sent more than the " +
                                     std::to_string(m_bound) + " bytes its form may have";
            VYRO_LOG_ERROR("pipeline", "%s\n", text.c_str());
            m_error = text;
            if (m_chain_started)
                m_job.m_chain->cancel(text);
            return false;
        }
        if (m_checking) {
            const std::string_view magic = form_magic(m_form);
            const std::size_t n = std::min(size, magic.size() - m_lead.size());
            m_lead.append(reinterpret_cast<const char*>(data), n);
            if (magic.compare(0, m_lead.size(), m_lead) != 0) {
                // What came, told from the bytes compared and a few after.
                std::string head = m_lead;
                head.append(reinterpret_cast<const char*>(data) + n,
                            std::min(size - n, described_answer_bytes - std::min(described_answer_bytes, head.size())));
                const std::string what = describe_answer_start(head);
                const bool capsule_for_query = m_job.m_query_address && begins_as_capsule(head);
                return refuse_answer(what + " instead of the " + std::string(m_job.form_name()) + " form" +
                                     (capsule_for_query ? ", as a service that does not read the query does" : ""));
            }
            data += n;
            size -= n;
            if (m_lead.size() < magic.size())
                return true;
            m_checking = false;
            const std::string lead_bytes = std::move(m_lead);
            m_lead.clear();
            if (!start_chain() || !take(reinterpret_cast<const std::uint8_t*>(lead_bytes.data()), lead_bytes.size()))
                return false;
        }
        if (!start_chain())
            return false;
        return take(data, size);
    }

    bool restart() override
    {
        // The chain (and its writing of the file) ends before the file is
        // emptied; the next byte starts another.
        m_piece.reset();
        std::shared_ptr<depot_chain> old;
        {
            guard_w guard(m_job.m_lock, false);
            old = std::move(m_job.m_chain);
        }
        old.reset();
        m_chain_started = false;
        m_held = 0;
        m_total = 0;
        m_lead.clear();
        m_checking = checks_magic();
        return ::ftruncate(m_file.get(), 0) == 0;
    }

    // The piece being filled goes on as it is; the chain then has every byte
    // in the file. First bytes held for the comparison stay in memory: the
    // file holds none of the content yet, which a later run asks for again.
    bool flush() override
    {
        if (!m_chain_started)
            return true;
        return push_piece() && m_job.m_chain->sync_transfer_file();
    }

    bool finish() override
    {
        // Fewer bytes than the form's magic cannot be the form.
        if (m_checking)
            return refuse_answer((m_lead.empty()       ? std::string("no content")
                                  : m_lead.size() == 1 ? std::string("1 byte")
                                                       : std::to_string(m_lead.size()) + " bytes") +
                                 ", too few for the " + std::string(m_job.form_name()) + " form");
        if (!start_chain() || !push_piece())
            return false;
        std::error_code ec;
        return m_file.close(ec);
    }

    const vyro::kit::directory& folder() const { return m_folder; }
    const std::string& error() const { return m_error; }
    std::string refusal() const override { return m_refusal; }
    // The answer was refused at its first bytes, as not the form.
    bool refused_answer() const { return !m_refusal.empty(); }

private:
    // Whether the content's first bytes are compared with the form's magic
    // before any goes on (see above).
    bool checks_magic() const { return !form_magic(m_form).empty() && !depot_chain::is_encrypted(m_job.get_context()); }

    // The answer is not the form: nothing of it is kept, and the transfer
    // ends here, its error the reason the form is asked for at its next
    // address, or the depot falls back to its next form. The line says what
    // came and which of the two follows.
    bool refuse_answer(const std::string& what)
    {
        const std::string next =
            m_job.has_next_form_address()
                ? "the " + std::string(m_job.form_name()) + " form is asked for with its suffix ending the query"
            : m_form == transfer_form::delta ? "the depot falls back to its xz form"
                                             : "the depot falls back to its full form";
        m_error = "Depot '" + m_job.get_context().depot_name() + "' at '" + vyro::kit::printable_url(m_job.get_url()) +
                  "' answered with " + what + ": nothing of it is kept, and " + next;
        VYRO_LOG_WARNING("pipeline", "%s\n", m_error.c_str());
        m_refusal = "answered with " + what;
        m_lead.clear();
        return false;
    }

    // Bytes for the chain, in pieces.
    bool take(const std::uint8_t* data, std::size_t size)
    {
        try {
            while (size > 0) {
                if (!m_piece)
                    m_piece = m_job.m_chain->acquire();
                const std::size_t n = std::min(size, m_piece->capacity - m_piece->size);
                std::memcpy(m_piece->data + m_piece->size, data, n);
                m_piece->size += n;
                m_total += static_cast<std::int64_t>(n);
                data += n;
                size -= n;
                if (m_piece->size == m_piece->capacity)
                    m_job.m_chain->push(std::move(m_piece));
            }
        } catch (const chain_cancelled&) {
            // The chain failed: the job learns why from it.
            return false;
        }
        return true;
    }

    std::int64_t refuse(const std::string& why)
    {
        VYRO_LOG_ERROR("pipeline", "Depot '%s': %s\n", m_job.get_context().depot_name().c_str(), why.c_str());
        m_error = why;
        return -1;
    }

    bool push_piece()
    {
        try {
            if (m_piece && m_piece->size > 0)
                m_job.m_chain->push(std::move(m_piece));
        } catch (const chain_cancelled&) {
            return false;
        }
        m_piece.reset();
        return true;
    }

    // The chain, when the content's first byte (or its end) comes: the bytes
    // an earlier run received go through it again (the one read-back of
    // this road) before the rest.
    bool start_chain()
    {
        if (m_chain_started)
            return true;
        try {
            if (!new_chain())
                return false;
            m_chain_started = true;
            if (m_held > 0) {
                VYRO_LOG_INFO("pipeline", "Resuming depot '%s' after %lld bytes of an earlier run\n",
                              m_job.get_context().depot_name().c_str(), static_cast<long long>(m_held));
                std::string error;
                if (::lseek(m_file.get(), 0, SEEK_SET) != 0 || !m_job.m_chain->feed(m_file.get(), &error))
                    return refuse("Cannot read '" + m_job.m_transfer_file + "': " + error) >= 0;
            }
        } catch (const std::exception& e) {
            return refuse(e.what()) >= 0;
        }
        return true;
    }

    // A chain for the content from its first byte, which writes the file
    // after the bytes it holds.
    bool new_chain()
    {
        const context_t context = m_job.get_context();
        depot_chain::settings settings;
        settings.context = context;
        settings.form = m_form;
        if (m_form == transfer_form::delta && m_job.m_cached_depository)
            settings.delta_source = duplicate(m_job.m_cached_depository->capsule);
        std::error_code ec;
        std::string problem;
        settings.downloads = paths::open_download_folder(ec, &problem);
        if (!settings.downloads)
            return refuse("Cannot open the download folder: " + (problem.empty() ? ec.message() : problem)) >= 0;
        const std::string& name = m_job.m_transfer_file;
        settings.key = name.substr(0, name.size() - std::string(".part").size());
        // The plain capsule is the transfer's file itself.
        settings.write_capsule = m_form != transfer_form::plain || depot_chain::is_encrypted(context);
        settings.transfer_file = duplicate(m_file);
        settings.transfer_held = static_cast<std::uint64_t>(m_held);
        if (!settings.transfer_file)
            return refuse("Cannot write '" + settings.downloads.path() + "/" + m_job.m_transfer_file +
                          "': " + std::strerror(errno)) >= 0;
        auto chain = std::make_shared<depot_chain>(std::move(settings));
        chain->start();
        guard_w guard(m_job.m_lock, false);
        m_job.m_chain = std::move(chain);
        return true;
    }

    depot_download_job& m_job;
    transfer_form m_form;
    std::int64_t m_bound;
    vyro::kit::directory m_folder;
    vyro::kit::unique_fd m_file;
    chunk_ptr m_piece;
    bool m_chain_started = false;
    std::int64_t m_held = 0;   // bytes the file held when this content began
    std::int64_t m_total = 0;  // bytes of the content taken
    // The first bytes are still to be compared with the form's magic, and
    // those received so far (fewer than the magic).
    bool m_checking = false;
    std::string m_lead;
    std::string m_error;
    std::string m_refusal;  // what came instead of the form, once refused
};

// ---- the job -----------------------------------------------------------------

depot_download_job::depot_download_job(pipeline& owner) : pipeline_download_job(owner, downloader_config_depot)
{
    set_max_status_retries(max_status_retries);
}

depot_download_job::~depot_download_job()
{
    // The chain's threads end before the job's members go.
    std::shared_ptr<depot_chain> chain;
    {
        guard_w guard(m_lock, false);
        chain = std::move(m_chain);
    }
    chain.reset();
    m_cached_depository.reset();
}

void depot_download_job::set_cached_depository(std::unique_ptr<cached_depository_type> source)
{
    m_cached_depository = std::move(source);
}

void depot_download_job::set_disposal(bool check_signature, cache_manager* cache)
{
    m_check_signature = check_signature;
    m_cache = cache;
}

std::string depot_download_job::transfer_file_name(const std::string& url, const std::string& mac)
{
    vyro::util::crypto::sha256_hasher hasher;
    // Known apart from a signature in the query: a renewed one resumes.
    const std::string text = std::string(vyro::kit::url_without_query(url)) + "\n" + mac;
    hasher.update(text.data(), text.size());
    return hasher.finish_hex() + ".part";
}

void depot_download_job::prepare()
{
    const context_t context = get_context();
    const transfer_form form = m_cached_depository                    ? transfer_form::delta
                               : get_compression() == compression::xz ? transfer_form::xz
                                                                      : transfer_form::plain;
    m_transfer_file = transfer_file_name(m_named_by.empty() ? get_url() : m_named_by, context.mac());
    const std::int64_t bound = depot_chain::transfer_bound(context, form);
    auto sink = std::make_unique<transfer_sink>(*this, form, bound);
    m_transfer_sink = sink.get();
    set_content_sink(std::move(sink));
    // The sink refuses what is beyond the bound, naming the depot; the
    // transfer's own limit (which also sets its deadline) stays a piece above.
    if (bound > 0)
        set_content_limit(bound + static_cast<std::int64_t>(depot_chain::piece_size));
    if (form == transfer_form::plain && bound > 0)
        set_expected_total(bound);
}

std::unique_ptr<cached_depository_type> depot_download_job::take_cached_depository()
{
    return std::move(m_cached_depository);
}

void depot_download_job::set_form_address(const std::vector<std::string>& addresses, std::size_t at,
                                          const std::string& named_by)
{
    m_form_address = std::min(at, addresses.size() - 1);
    m_form_addresses = addresses.size();
    m_named_by = named_by;
    // The one address without the suffix on its path is the query's.
    m_query_address = addresses[m_form_address] != named_by;
    set_url(addresses[m_form_address]);
}

const char* depot_download_job::form_name() const
{
    return has_cached_depository() ? "delta" : get_compression() == compression::xz ? "xz" : "full";
}

void depot_download_job::set_compression(compression form)
{
    guard_w guard(m_lock, false);
    m_compression = form;
}

compression depot_download_job::get_compression() const
{
    guard_r guard(m_lock, true);
    return m_compression;
}

void depot_download_job::set_context(const context_t& context)
{
    guard_w guard(m_lock, false);
    m_context = context;
}

depot_download_job::context_t depot_download_job::get_context() const
{
    guard_r guard(m_lock, true);
    return m_context;
}

void depot_download_job::set_progress_type(progress_type_t type)
{
    guard_w guard(m_lock, false);
    m_progress_type = type;
}

depot_download_job::progress_type_t depot_download_job::get_progress_type() const
{
    guard_r guard(m_lock, true);
    return m_progress_type;
}

void depot_download_job::set_compression_total(std::int64_t total)
{
    guard_w guard(m_lock, false);
    m_compression_total = total;
}

void depot_download_job::set_compression_now(std::int64_t now)
{
    guard_w guard(m_lock, false);
    m_compression_now = now;
}

void depot_download_job::get_compression_now_and_total(std::int64_t& now, std::int64_t& total) const
{
    guard_r guard(m_lock, true);
    // The chain decodes and unpacks while the transfer runs: its figure is
    // current. Unpacking is its last step, so its bytes say how far it is.
    now = m_chain ? static_cast<std::int64_t>(m_chain->unpacked_bytes()) : m_compression_now;
    total = m_compression_total;
}

void depot_download_job::set_retry_error_message(int error)
{
    guard_w guard(m_lock, false);
    m_retry_error_message = error;
}

int depot_download_job::get_retry_error_message() const
{
    guard_r guard(m_lock, true);
    return m_retry_error_message;
}

void depot_download_job::set_retry_countdown_seconds(std::uint32_t seconds)
{
    guard_w guard(m_lock, false);
    m_retry_countdown = seconds;
}

std::uint32_t depot_download_job::get_retry_countdown() const
{
    guard_r guard(m_lock, true);
    return m_retry_countdown;
}

bool depot_download_job::is_download_complete() const
{
    guard_r guard(m_lock, true);
    return m_download_complete;
}

std::shared_ptr<depot_download_job> depot_download_job::_self()
{
    return std::static_pointer_cast<depot_download_job>(shared_from_this());
}

// ---- notifications -----------------------------------------------------------

void depot_download_job::on_progress()
{
    set_retry_error_message(0);
    _sample_progress();
}

void depot_download_job::_sample_progress()
{
    try {
        m_pipeline.download_progress();
    } catch (const std::exception& e) {
        VYRO_LOG_ERROR("pipeline", "Progress sample failed: %s\n", e.what());
    }
}

void depot_download_job::set_retry_countdown(int error, std::uint32_t seconds_left)
{
    set_retry_error_message(error);
    set_retry_countdown_seconds(seconds_left);
    m_pipeline.download_progress();
}

void depot_download_job::on_complete(int result)
{
    const context_t context = get_context();
    VYRO_LOG_DEBUG("pipeline", "Finished downloading depot '%s' of build_id '%s' with status %d to file '%s'.\n",
                   context.depot_name().c_str(), context.build_id().c_str(), result, m_transfer_file.c_str());
    if (result == vyro::downloader::result::ok)
        _succeeded();
    else
        _failed(result);
}

// ---- the end of the transfer -------------------------------------------------

void depot_download_job::_succeeded()
{
    const context_t context = get_context();
    {
        guard_w guard(m_lock, false);
        m_download_complete = true;
        m_progress_type = updates::Status_ProgressType_UNCOMPRESS;
        m_compression_total = static_cast<std::int64_t>(context.size());
    }
    VYRO_LOG_DEV("pipeline", "OnComplete: Depot %s -> Update pipeline\n", context.depot_name().c_str());
    // The last transfer's end moves the status to UPDATE_UNPACKING; what the
    // chain still has to decode and unpack is shown as it goes.
    _sample_progress();
    _finish_chain();
}

void depot_download_job::_finish_chain()
{
    const context_t context = get_context();
    std::shared_ptr<depot_chain> chain;
    {
        guard_r guard(m_lock, true);
        chain = m_chain;
    }
    depot_outcome out;
    out.context = context;
    depot_chain::result r;
    if (chain) {
        // The tail of decoding and unpacking, sampled like a transfer.
        const auto sampler = vyro::util::periodic::create_periodic_with_interval(
            progress_interval(), [this] { _sample_progress(); }, true);
        r = chain->finish();
    } else {
        r.error = m_transfer_sink != nullptr ? m_transfer_sink->error() : "no chain";
    }
    if (r.ok) {
        const bool plain =
            get_compression() != compression::xz && !m_cached_depository && !depot_chain::is_encrypted(context);
        std::error_code ec;
        if (plain) {
            // The transfer's file is the capsule: it keeps the name of a
            // verified one.
            if (!m_transfer_sink->folder().rename(m_transfer_file, context.mac(), ec)) {
                r.ok = false;
                r.error = "Failed to keep the capsule of depot '" + context.depot_name() + "': " + ec.message();
            } else {
                r.staged->set_capsule(context.mac());
            }
        } else {
            _remove_transfer_file();
        }
    }
    if (!r.ok) {
        if (r.damaged) {
            VYRO_LOG_ERROR("pipeline", "Something went wrong while unpacking: '%s'\n", r.error.c_str());
            report_damaged_capsule(r.error);
        }
        // A tree staged before its capsule could be kept goes, with the
        // key's claim, before the pipeline may fetch the depot again.
        if (r.staged)
            r.staged->discard(false);
        _remove_transfer_file();
        out.what = depot_outcome::kind::processing_failed;
        out.error = r.error;
        out.damaged = r.damaged;
        m_pipeline.apply_depot_outcome(_self(), std::move(out));
        return;
    }
    if (m_check_signature) {
        VYRO_LOG_DEV("pipeline", "OnComplete: Depot %s -> Check signature\n", context.depot_name().c_str());
        out.what = depot_outcome::kind::awaiting_signature;
        out.staged = std::move(r.staged);
        m_pipeline.apply_depot_outcome(_self(), std::move(out));
        return;
    }
    if (std::string why = publish_staged_depot(*r.staged, out.context, m_cache); !why.empty()) {
        out.what = depot_outcome::kind::processing_failed;
        out.error = std::move(why);
        m_pipeline.apply_depot_outcome(_self(), std::move(out));
        return;
    }
    // The whole capsule unpacked: the last figure before the depot is present.
    _sample_progress();
    out.what = depot_outcome::kind::published;
    m_pipeline.apply_depot_outcome(_self(), std::move(out));
}

void depot_download_job::_failed(int result)
{
    const context_t context = get_context();
    const bool refused = m_transfer_sink != nullptr && m_transfer_sink->refused_answer();
    // An answer refused at its first bytes was named by its own line; the
    // downloader's result (a write refused) says nothing more.
    if (!refused)
        VYRO_LOG_ERROR("pipeline", "Failed to download '%s' (%s form) with code %d.\n", context.depot_name().c_str(),
                       form_name(), result);
    std::shared_ptr<depot_chain> chain;
    {
        guard_r guard(m_lock, true);
        chain = m_chain;
    }
    const bool chain_failed = chain && chain->failed();
    const std::string chain_failure = chain_failed ? chain->failure() : std::string();
    if (chain)
        chain->cancel("the transfer ended");
    depot_outcome out;
    out.context = context;
    if (result == vyro::downloader::result::aborted || get_abort_status()) {
        // Stopped on purpose: the partial file stays for the next run.
        out.what = depot_outcome::kind::aborted;
    } else if (chain_failed || (m_transfer_sink != nullptr && !m_transfer_sink->error().empty())) {
        // The bytes came, but are not the depot (or have nowhere to go).
        _remove_transfer_file();
        out.what = depot_outcome::kind::processing_failed;
        out.error = chain_failed ? chain_failure : m_transfer_sink->error();
        out.not_the_form = !chain_failed && refused;
    } else {
        // A form refused at this address is asked for at its next one, which
        // resumes the same file.
        if (!(has_next_form_address() && refuses_form_address(last_status())))
            _remove_transfer_file();
        out.what = depot_outcome::kind::transfer_failed;
        out.result = result;
        out.why = failure_reason();
        out.deadline_passed = deadline_passed();
    }
    // The chain's threads and files are gone before the pipeline acts.
    chain.reset();
    {
        guard_w guard(m_lock, false);
        m_chain.reset();
    }
    m_pipeline.apply_depot_outcome(_self(), std::move(out));
}

void depot_download_job::_remove_transfer_file()
{
    if (m_transfer_sink == nullptr || !m_transfer_sink->folder())
        return;
    std::error_code ec;
    if (!m_transfer_sink->folder().remove(m_transfer_file, ec) && ec)
        VYRO_LOG_ERROR("pipeline", "Failed to remove '%s/%s': %s\n", m_transfer_sink->folder().path().c_str(),
                       m_transfer_file.c_str(), ec.message().c_str());
}

}  // namespace vyro::pipeline
