// The stage op's server side: the batch goes to the Project, then the deferred or pending
// child start, the owed rescan, the auxiliary-family watch, the stage hold, the answer,
// and a cite-store serve when a bibliography file changed.
#include <spdlog/spdlog.h>

#include "citecache.h"
#include "config.h"
#include "family.h"
#include "pathx.h"
#include "project.h"
#include "server.h"
#include "text.h"

namespace vornd::server {

using protocol::Event;
using protocol::event_name;

namespace fs = std::filesystem;
namespace ev = protocol::ev;
using reasons::Kind;

namespace {

constexpr auto kRescanDeadline = std::chrono::seconds(60);

// Compares the last four bytes after lowering ASCII letters, so "refs.BIB" matches while
// "refs.bib.txt" yields ".txt" and does not. The length check keeps the subtraction from wrapping
// on shorter paths.
bool names_bib_or_bst(std::string_view path) {
    if (path.size() < 4) return false;
    std::string tail(path.substr(path.size() - 4));
    for (char& c : tail)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return tail == ".bib" || tail == ".bst";
}

}  // namespace

void Server::op_stage(const protocol::Stage& op) {
    const std::string& op_id = op.op_id;
    if (!project_) {
        emit(ev::done_err(op_id, "infra:protocol", "no project open"));
        return;
    }
    project::Project& p = *project_;

    bool watched = op.clean;
    // One family file in the batch is enough to watch. For "out/main.aux" rfind gives 3 and the
    // name starts at 4; without a slash, npos + 1 wraps to 0 and the whole path is the name.
    for (const auto& f : op.files) watched |= publish::is_aux_family(std::string_view(f.path).substr(f.path.rfind('/') + 1));
    struct Watch {
        std::uint64_t incarnation, seq, checksum;
        std::uint32_t gen;
    };
    std::optional<Watch> watch;
    // The snapshot must be taken before stage_batch, because the checksum is compared with the one
    // found afterwards. Without a running child there is nobody to tell, so watch stays empty.
    if (watched && p.child_running())
        watch = Watch{p.incarnation, p.sent, p.fast_family_checksum(), std::max(p.newest_gen, p.done_gen)};
    // Runs on both the rejected and the accepted path. A different incarnation means the child was
    // replaced since the snapshot, so the old sequence number and generation no longer apply and
    // nothing is recorded.
    auto aux_watch_result = [&] {
        if (watch && p.incarnation == watch->incarnation && p.child_running() &&
            p.fast_family_checksum() != watch->checksum) {
            p.aux.begin(watch->gen);
            p.aux_change_sent(watch->seq, false);
        }
    };

    std::vector<project::StageFile> files;
    files.reserve(op.files.size());
    for (const auto& f : op.files) files.push_back({f.path, f.text, f.base64});
    // Kept so that the end of the op can tell whether anything went to the child meanwhile.
    const std::uint64_t sent_before = p.sent;
    // Stays set through the batch, the child start and the rescan; both ways out must clear it
    // before the family check.
    p.in_stage = true;
    auto outcome = p.stage_batch(files, op.clean);
    if (auto* rejected = std::get_if<project::StageRejected>(&outcome)) {
        p.in_stage = false;
        aux_watch_result();
        reasons_.count(rejected->reason);
        json err = ev::done_err(op_id, rejected->reason.code(), rejected->message);
        if (!rejected->paths.empty()) err["error"]["paths"] = rejected->paths;
        emit(std::move(err));
        return;
    }
    const auto& done = std::get<project::StageOutcome>(outcome);
    const std::uint64_t n = done.staged;
    if (n > 0) p.edits_pending = true;

    // A respawn already pending goes first. Otherwise a first child is started once the root
    // exists; if that fails, degraded_slow_only keeps later stages from trying this branch again,
    // and the op still answers ok.
    if (p.respawn_pending) {
        retry_pending_respawn();
    } else if (!p.has_child() && !p.degraded_slow_only && p.root_exists()) {
        // The project was opened before its root was staged: this stage starts the child.
        if (auto st = p.spawn_child(tx_); !st) {
            spdlog::error("deferred quarvelle spawn failed: {}", st.error().chain_text());
            p.degraded_slow_only = true;
            p.respawn_pending = false;
            reasons_.count(Kind::FastQuarvelleSpawnFailed);
        }
    }

    // Read and cleared in one step, so a binary change is not owed twice. This comes after the
    // child start, so a child started just above counts in has_child.
    const bool owed = std::exchange(p.binary_changed, false);
    if ((done.large_binary || done.forgot || owed) && p.has_child()) {
        if (p.send_child_invalidating(json::array({"rescan"}))) {
            // The time stays that of the oldest unanswered rescan, while the sequence number below
            // moves to the newest one.
            if (!p.rescan_outstanding) p.rescan_since = clock_->now();
            p.rescan_outstanding = p.sent;
            p.stage_seq = p.sent;
            p.rescan_queue.emplace_back(p.sent, p.stage_seq);
        }
    }
    p.in_stage = false;
    aux_watch_result();

    // A batch that staged nothing still gets its ok answer, but moves no counter and starts no
    // hold.
    if (n > 0) {
        ++stage_counter_;
        p.stage_dirty = true;
        // A stage that changed what the child typesets makes one more wedge restart possible.
        if (p.sent != sent_before) ++stage_epoch_;
        // The hold needs a stage_seq set during this op: with sent_before 40, a rescan sent as 41
        // qualifies. A hold already in force keeps its released_gens.
        if (p.pending_change && p.stage_seq > sent_before && !p.stage_hold) {
            p.stage_hold = true;
            p.released_gens.clear();
        }
    }
    // Answered before the store is consulted, so a baseline event from the lookup follows the
    // stage's own answer.
    emit(ev::done_ok(op_id, {{"staged", n}}));
    maybe_serve_from_store(op.files);
}

// Looks up a stored auxiliary family by a key over the present inputs, restores it into the build
// folder, then tells either the child or the host. Each early return leaves the stage's answer as
// it was.
void Server::maybe_serve_from_store(const std::vector<protocol::StageFile>& files) {
    bool bib = false;
    for (const auto& f : files) bib |= names_bib_or_bst(f.path);
    if (!bib || !cite_root_) return;
    // The lookup is dropped, not queued; a later stage naming a .bib or .bst file tries again.
    if (publishes_->load() != 0) {
        spdlog::debug("cite-store lookup skipped: publish in flight");
        return;
    }
    if (!project_) return;
    project::Project& p = *project_;
    const auto& d = p.dirs();
    // The published folder is made real before its family is read or rewritten.
    auto build = pathx::real_dir_below(d.mirror, d.build);
    if (!build) {
        reasons_.count(Kind::InfraIo);
        spdlog::warn("cite-store restore skipped: {}", build.error().chain_text());
        return;
    }
    auto inputs = citecache::gather_key_inputs(d.build, d.mirror, d.root, cite_engine());
    const std::string key = citecache::compute_key(inputs);
    auto entry = citecache::lookup(*cite_root_, key);
    if (!entry) {
        reasons_.count(Kind::CitecacheMiss);
        return;
    }
    reasons_.count(Kind::CitecacheHit);
    auto restored = citecache::restore(entry->family, *build, d.host_writes.get());
    if (!restored) {
        reasons_.count(Kind::InfraIo);
        spdlog::warn("cite-store restore failed: {}", restored.error().message());
        return;
    }
    // Nothing written and nothing removed means no rescan and no event, though the hit is already
    // counted.
    if (restored->first.empty() && restored->second.empty()) return;
    reasons_.count(Kind::PublishServedCiteStore);
    // The family names the child knows are relative to the published build.
    auto rel = [&](const std::vector<fs::path>& list) {
        std::vector<std::string> out;
        for (const auto& f : list) {
            std::error_code ec;
            auto r = fs::relative(f, d.build, ec);
            out.push_back(pathx::slash(ec || r.empty() ? f.filename() : r));
        }
        return out;
    };
    const auto changed = rel(restored->first), removed = rel(restored->second);
    if (p.child_running()) {
        const std::uint32_t gen = std::max(p.newest_gen, p.done_gen);
        p.aux.begin(gen);
        // Taken before the family is pushed, so aux_change_sent gets the number that preceded the
        // whole change.
        const std::uint64_t seq = p.sent;
        auto pushed = p.propagate_published_family(changed, removed);
        // If the rescan cannot be sent, control falls through to the immediate announcement below.
        if (p.send_child_invalidating(json::array({"rescan"}))) {
            p.aux_change_sent(seq, true);
            const auto now = clock_->now();
            rescans_.push_back(PendingRescan{entry->auth_id, now, now + kRescanDeadline, gen,
                                             reasons::Reason(Kind::PublishServedCiteStore), std::nullopt,
                                             json{{"key", key}, {"served", true}}, p.sent});
            spdlog::info("served aux family from the cite store (key {}, changed {}, removed {}, VFS-pushed {}); "
                         "rescan sent",
                         key, text::list_text(changed), text::list_text(removed), text::list_text(pushed));
            // baseline_refreshed waits for the run that takes the files in (close_rescans):
            // told now, a pane would draw the old pages.
            return;
        }
    } else {
        p.propagate_published_family(changed, removed);
    }
    // Reached with no running child or an unsent rescan: no run will close this change, so the
    // baseline is announced now, with a null rescan_ms.
    p.aux.untold();
    published_auth_id_ = entry->auth_id;
    emit({{"ev", event_name(Event::BaselineRefreshed)},
          {"auth_id", entry->auth_id},
          {"aux_changed", true},
          {"rescan_ms", nullptr},
          {"reason", reasons::Reason(Kind::PublishServedCiteStore).code()},
          {"cite_store", {{"key", key}, {"served", true}}}});
}

}  // namespace vornd::server
