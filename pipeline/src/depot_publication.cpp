/*
 * Prepares a chain that reads a capsule from a descriptor, runs it to its result, and moves a
 * staged tree into place. A standard exception from the chain or from publishing comes back as
 * error text in the result or return value. The cache comes last, after the depot is published.
 */
#include "depot_publication.hpp"

#include <exception>
#include <utility>

#include "staged_depot.hpp"
#include "vyro/pipeline/cache_manager.hpp"
#include "vyro/util/crypto.hpp"
#include "vyro/util/problem_reports.hpp"

namespace vyro::pipeline {

depot_chain::settings capsule_chain_settings(const depot_chain::context_t& context, vyro::kit::directory downloads,
                                             const std::string& origin, bool keep_copy)
{
    depot_chain::settings settings;
    settings.context = context;
    settings.form = transfer_form::plain;
    settings.capsule_input = true;
    settings.write_capsule = keep_copy;
    settings.downloads = std::move(downloads);
    vyro::util::crypto::sha256_hasher hasher;
    // The newlines keep the parts apart: build id "1" with depot "23" hashes other text than "12"
    // with "3".
    const std::string text = origin + "\n" + context.build_id() + "\n" + context.depot_name();
    hasher.update(text.data(), text.size());
    settings.key = hasher.finish_hex();
    return settings;
}

depot_chain::result read_capsule(depot_chain& chain, int fd)
{
    depot_chain::result r;
    try {
        chain.start();
        chain.feed(fd);
        r = chain.finish();
    } catch (const std::exception& e) {
        // Only finish() assigns r, so after an exception its other fields still hold their
        // defaults.
        r.ok = false;
        r.error = e.what();
    }
    return r;
}

void report_damaged_capsule(const std::string& what)
{
    vyro::util::problem_reports::exception_event(vyro::crash_reporting::error, "depot_chain::finish",
                                                 "capsule_exception", "Something went wrong while unpacking: %s",
                                                 what.c_str());
}

std::string publish_staged_depot(staged_depot& staged, depot_chain::context_t& context, cache_manager* cache)
{
    std::string folder;
    try {
        folder = staged.publish();
    } catch (const std::exception& e) {
        staged.discard(true);
        return e.what();
    }
    // The context changes only after publish() has returned, which is why the failure path above
    // has nothing to undo in it.
    context.set_local_folder(folder);
    for (const auto& name : staged.files())
        context.add_files(name);
    if (cache != nullptr && !staged.capsule().empty())
        cache->adopt(context.mac(), staged.downloads(), staged.capsule());
    return {};
}

}  // namespace vyro::pipeline
