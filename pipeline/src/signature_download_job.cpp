// The signature document of a staged depot: fetched into memory, judged
// against the capsule's digest (which the chain computed while the capsule
// was made: no file is read again), and, when a signature verifies, the
// depot published before the pipeline hears of it.

#include <nlohmann/json.hpp>

#include "answer_start.hpp"
#include "depot_context.hpp"
#include "depot_publication.hpp"
#include "staged_depot.hpp"
#include "vyro/downloader/content_sink.hpp"
#include "vyro/kit/logger.hpp"
#include "vyro/kit/printable_url.hpp"
#include "vyro/pipeline/pipeline.hpp"
#include "vyro/pipeline/depot_download_job.hpp"
#include "vyro/util/depot_verifier.hpp"
#include "vyro/util/string_helper.hpp"

namespace vyro::pipeline {

signature_download_job::signature_download_job(pipeline& owner, const depot_download_job::context_t& context,
                                               std::shared_ptr<staged_depot> staged,
                                               std::shared_ptr<vyro::downloader::download_job> depot_job,
                                               std::string key, cache_manager* cache)
    : pipeline_download_job(owner, downloader_config_json), m_context(context), m_staged(std::move(staged)),
      m_depot_job(std::move(depot_job)), m_key(std::move(key)), m_cache(cache)
{
}

// The document, held in memory as the downloader's own memory destination
// would, and refused at its first byte when that cannot open a JSON object
// (at either address: a service that reads no query sends the depot at
// the query's place, one that names its files in the query may answer an
// unknown path with an HTML page), or at its end when nothing came. Runs on
// the downloader worker.
class signature_download_job::document_sink : public vyro::downloader::content_sink {
public:
    explicit document_sink(signature_download_job& job) : m_job(job) {}

    std::int64_t open() override { return 0; }

    bool write(const std::uint8_t* data, std::size_t size) override
    {
        const char* text = reinterpret_cast<const char*>(data);
        for (std::size_t i = 0; !m_opened && i < size; ++i) {
            const unsigned char c = data[i];
            // White space and a UTF-8 byte-order mark may come first.
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == 0xEF || c == 0xBB || c == 0xBF)
                continue;
            if (c != '{') {
                std::string head = m_body;
                head.append(text, std::min(size, described_answer_bytes));
                return refuse(describe_answer_start(head));
            }
            m_opened = true;
        }
        m_body.append(text, size);
        return true;
    }

    bool restart() override
    {
        m_body.clear();
        m_opened = false;
        return true;
    }

    bool flush() override { return true; }
    bool finish() override { return m_opened || refuse(m_body.empty() ? "no content" : "white space alone"); }

    std::string refusal() const override { return m_refusal; }

    const std::string& body() const { return m_body; }
    const std::string& error() const { return m_error; }
    bool refused() const { return !m_refusal.empty(); }

private:
    // Says what came instead, and what follows: the next address, or a
    // fetch that counts as failed.
    bool refuse(const std::string& what)
    {
        m_refusal = "answered with " + what + ", not a signature document";
        m_error = "the answer at '" + vyro::kit::printable_url(m_job.get_url()) + "' is not a signature document but " +
                  what + ": " +
                  (m_job.m_another_address ? "asking for it with its suffix ending the query"
                                           : "counted as a signature not fetched");
        VYRO_LOG_WARNING("pipeline", "Signature of depot '%s': %s\n", m_job.m_context.depot_name().c_str(),
                         m_error.c_str());
        return false;
    }

    signature_download_job& m_job;
    std::string m_body;
    bool m_opened = false;
    std::string m_refusal;  // what came instead of a document, once refused
    std::string m_error;
};

void signature_download_job::set_form_address(std::size_t at, bool another_after)
{
    m_form_address = at;
    m_another_address = another_after;
    auto sink = std::make_unique<document_sink>(*this);
    m_document = sink.get();
    set_content_sink(std::move(sink));
    // The bound of a document held in memory.
    set_content_limit(static_cast<std::int64_t>(max_memory_content));
}

void signature_download_job::on_complete(int result)
{
    using verdict = pipeline::signature_verdict;
    if (result == vyro::downloader::result::aborted)
        return;  // the staged depot goes with the job; its capsule stays for the next run
    if (result != vyro::downloader::result::ok && m_another_address && refuses_form_address(last_status())) {
        m_pipeline.apply_signature_outcome(verdict::address_refused, failure_reason(), m_context, m_staged, m_depot_job,
                                           m_form_address + 1);
        return;
    }
    if (result != vyro::downloader::result::ok && m_another_address && m_document->refused()) {
        // Its line named it already: no reason to log again.
        m_pipeline.apply_signature_outcome(verdict::address_refused, "", m_context, m_staged, m_depot_job,
                                           m_form_address + 1);
        return;
    }
    if (result != vyro::downloader::result::ok) {
        // A refused answer is a signature that could not be fetched.
        m_pipeline.apply_signature_outcome(verdict::not_fetched, m_document->error(), m_context, m_staged, m_depot_job);
        return;
    }
    const std::string body = m_document->body();
    auto unusable = [&](const std::string& why) {
        m_pipeline.apply_signature_outcome(verdict::unusable, why, m_context, m_staged, m_depot_job);
    };
    if (m_key.empty())
        return unusable("no key for its build");
    vyro::util::depot_verifier_rsa verifier;
    if (!verifier.set_public_key(m_key))
        return unusable("the key cannot be read");
    bool verified = false;
    try {
        const auto document = nlohmann::json::parse(body);
        if (!document.is_object() || !document.contains(s_json_signature_version) ||
            !document.at(s_json_signature_version).is_number() ||
            document.at(s_json_signature_version).get<double>() > 1 || !document.contains(s_json_signatures) ||
            !document.at(s_json_signatures).is_array())
            return unusable("unusable signature document");
        for (const auto& element : document.at(s_json_signatures)) {
            if (!element.is_object() || !element.contains(s_json_signature))
                continue;
            const std::string signature =
                vyro::util::string_helper::decode_hex(element.at(s_json_signature).get<std::string>());
            // Over the digest the chain took of the very bytes it unpacked.
            if (verifier.verify_digest(m_staged->digest(), signature)) {
                verified = true;
                break;
            }
        }
    } catch (const std::exception& e) {
        VYRO_LOG_WARNING("pipeline", "Failed to parse the signature file - '%s': %s\n", body.c_str(), e.what());
        return unusable(e.what());
    }
    if (!verified) {
        // Not trusted, here or in the cache: the capsule and the tree go.
        m_staged->discard(true);
        m_pipeline.apply_signature_outcome(verdict::rejected, "no signature verified", m_context, m_staged,
                                           m_depot_job);
        return;
    }
    depot_download_job::context_t published = m_context;
    if (const std::string why = publish_staged_depot(*m_staged, published, m_cache); !why.empty()) {
        m_pipeline.apply_signature_outcome(verdict::publish_failed, why, m_context, m_staged, m_depot_job);
        return;
    }
    m_pipeline.apply_signature_outcome(verdict::published, "", published, m_staged, m_depot_job);
}

}  // namespace vyro::pipeline
