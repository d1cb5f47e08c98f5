/*
 * Decides whether a finished job's auxiliary family replaces the published one, and carries that
 * decision out. run_publish first makes the published folder a real one, then measures lost
 * citations and compares both folders; if nothing differs it stops there. A degraded family is
 * held until its streak or the hold's age reaches the limit, and is then adopted. Changed files
 * are copied before surplus ones are removed, and a settled job whose bibliography tool exited
 * with 0 may also enter the cite store.
 */
#include "publish_worker.h"

#include <spdlog/spdlog.h>

#include "citecache.h"
#include "family.h"
#include "pathx.h"

namespace vornd::server {

namespace fs = std::filesystem;

namespace {

// Whether a family that lost citations is to be kept out of build/.
bool degraded(const PublishRequest& req, const citehealth::CitationHealth& health) {
    if (health.lost.empty()) return false;
    // After a settled run that exited with 0, lost citations count against the family only if
    // lost_explained_by_missing() says so. An empty bib_exit compares unequal to 0, so an unknown
    // exit counts as a failure.
    if (req.bib_tool && req.settled && !req.bib_skipped) return req.bib_exit != 0 || health.lost_explained_by_missing();
    return true;
}

std::vector<std::string> names(const std::vector<fs::path>& list) {
    std::vector<std::string> out;
    for (const auto& p : list) out.push_back(pathx::slash(p));
    return out;
}

}  // namespace

PubResult run_publish(const PublishRequest& req) {
    PubResult r;
    r.auth_id = req.auth_id;
    r.covered_edit_id = req.covered_edit_id;
    // A link planted at the published folder since the last publish is replaced here,
    // before the family there is listed, so neither the listing nor the copy reaches its target.
    auto published = pathx::real_dir_below(req.published_base, req.published_dir);
    if (!published) {
        r.error = published.error().chain_text();
        r.decision = PubResult::Decision::Held;
        return r;
    }
    r.health = citehealth::compute(req.published_dir, req.output_dir, req.bib_tool, req.bib_exit, req.bib_skipped);
    const auto changed = publish::diff_family(req.output_dir, req.published_dir);
    const auto removed = publish::dst_only_family(req.output_dir, req.published_dir);
    r.changed = names(changed);
    r.removed = names(removed);
    if (changed.empty() && removed.empty()) {
        r.decision = PubResult::Decision::Unchanged;
        return r;
    }
    r.decision = PubResult::Decision::Published;
    if (!req.force_adopt && degraded(req, r.health)) {
        // The streak carries over only while exactly the same citations are lost; a different set
        // starts again from 0. With hold_max_jobs at 3, the first two settled jobs reach 1 and 2
        // and are held, and the third reaches 3 and is adopted. An unsettled job adds nothing.
        const std::uint32_t carried = req.hold && req.hold->lost == r.health.lost ? req.hold->streak : 0;
        r.streak = carried + (req.settled ? 1 : 0);
        const bool too_old = req.hold && req.hold->age >= std::chrono::seconds(req.hold_max_secs);
        if (r.streak < req.hold_max_jobs && !too_old) {
            r.decision = PubResult::Decision::Held;
            return r;
        }
        r.decision = PubResult::Decision::Adopted;
    } else if (req.force_adopt) {
        r.decision = PubResult::Decision::Adopted;
    }

    // A failed copy or removal is an error, never a hold: the error is what the host hears.
    auto fail = [&](std::string message) {
        r.error = std::move(message);
        r.decision = PubResult::Decision::Held;
        r.store_note.reset();
        return r;
    };
    // Because copying comes first, a failed copy leaves the files due for removal in place.
    if (auto st = publish::publish_files(req.output_dir, *published, changed); !st)
        return fail(st.error().chain_text());
    if (auto st = publish::remove_files(*published, removed); !st) return fail(st.error().chain_text());

    if (req.store_root && !req.force_adopt && req.bib_tool && req.settled && req.bib_exit == 0 && !req.bib_skipped) {
        auto inputs =
            citecache::gather_key_inputs(req.output_dir, req.key_source_root, req.key_root_name, req.key_engine_id);
        if (!inputs.citations.empty() || !inputs.bibs.empty()) {
            const std::string key = citecache::compute_key(inputs);
            auto admitted = citecache::admit(*req.store_root, key, req.output_dir, req.auth_id, req.store_max_entries);
            // The family is already published at this point, so a failed admission is only logged
            // and does not change the decision.
            if (!admitted)
                spdlog::warn("cite-store admission failed: {}", admitted.error().chain_text());
            else if (admitted->admitted)
                r.store_note = StoreNote{key, admitted->evicted};
        }
    }
    return r;
}

}  // namespace vornd::server
