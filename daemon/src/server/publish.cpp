// Publishing a finished job's auxiliary family: the start of the publish worker and the
// adoption of its result (the cite hold, the preview child's rescan, baseline_refreshed).
//
// One worker runs at a time; a later request waits in publish_queue_ and starts when the
// running one has answered. The worker owns the finished job's JobHold until its copy is
// done, so no authoritative job rewrites build.tmp while it reads it.
#include <spdlog/spdlog.h>

#include "box.h"
#include "config.h"
#include "project.h"
#include "publish_worker.h"
#include "scheduler.h"
#include "server.h"
#include "spawn.h"
#include "text.h"

namespace vornd::server {

using protocol::Event;
using protocol::event_name;

using reasons::Kind;
using reasons::Reason;

namespace {
constexpr auto kPublishRescanDeadline = std::chrono::seconds(60);
}

std::string Server::cite_engine() const {
    return auth::cite_engine_id(engine_ == "pdflatex"   ? auth::EngineKind::Pdflatex
                                : engine_ == "lualatex" ? auth::EngineKind::Lualatex
                                                        : auth::EngineKind::Xelatex);
}

// Without a project the request is dropped, and the JobHold in args goes with it, so it does not
// keep the next job waiting.
void Server::spawn_publish_worker(PublishArgs args) {
    if (!project_) return;
    publish_queue_.push_back(std::move(args));
    start_next_publish();
}

// Starts the oldest waiting request unless a worker runs. Everything run_publish needs is put into
// the request here, on the loop's thread, so the worker does not read the server's fields while
// the loop changes them.
void Server::start_next_publish() {
    if (publish_busy_ || publish_queue_.empty() || !project_) return;
    PublishArgs args = std::move(publish_queue_.front());
    publish_queue_.pop_front();
    project::Project& p = *project_;
    const auto& d = p.dirs();
    PublishRequest req;
    req.published_dir = d.build;
    req.published_base = d.mirror;
    req.output_dir = d.build_tmp;
    req.auth_id = args.auth_id;
    req.covered_edit_id = args.covered_edit_id;
    req.bib_tool = args.bib_tool;
    req.bib_exit = args.bib_exit;
    req.bib_skipped = args.bib_skipped;
    req.settled = args.clean;
    req.force_adopt = args.adopt;
    // The hold's age is taken when the worker starts, not when the request was queued: a hold
    // begun 45 s earlier goes in as 45000 ms, however long the request waited.
    if (cite_hold_)
        req.hold =
            HoldSnapshot{std::chrono::duration_cast<std::chrono::milliseconds>(clock_->now() - cite_hold_->since),
                         cite_hold_->lost, cite_hold_->streak};
    req.hold_max_jobs = cfg_.cite_hold_max_jobs;
    req.hold_max_secs = cfg_.cite_hold_max_secs;
    req.store_root = cite_root_;
    req.store_max_entries = cfg_.cite_store_max_entries;
    req.key_source_root = d.mirror;
    req.key_root_name = d.root;
    req.key_engine_id = cite_engine();

    // Marks the start at the newest generation known: 8 when newest_gen is 8 and done_gen is 7.
    // While a project is open, on_publish_result follows it with untold, unchanged or
    // aux_change_sent.
    p.aux.begin(std::max(p.newest_gen, p.done_gen));
    publish_busy_ = true;
    // Counted before the thread exists, since shutdown() polls this counter: counted inside the
    // thread, a worker about to start could be missed. It drops again after the result is sent.
    publishes_->fetch_add(1);
    spawn::thread("vornd-server", [req = std::move(req), hold = std::move(args.hold), tx = tx_,
                                   running = publishes_]() mutable {
        PubResult r = run_publish(req);
        hold.reset();  // build.tmp is read: the next job may start
        // Braces evaluate left to right, so the two ids are read before r is moved into the box.
        tx.send(Msg::Published{r.auth_id, r.covered_edit_id, make_box<PubResult>(std::move(r))});
        running->fetch_sub(1);
    }).detach();
}

// Adopting the result sets or clears cite_hold_, which start_next_publish copies into the next
// request; started first, the next worker would judge by the old hold. The busy mark falls before
// the adoption, so an exception there, caught in turn(), does not block later publishes.
void Server::on_published(PubResult r) {
    publish_busy_ = false;
    on_publish_result(std::move(r));
    start_next_publish();
}

void Server::on_publish_result(PubResult r) {
    using D = PubResult::Decision;
    // A failed publish leaves cite_hold_ and published_auth_id_ as they were, so a hold keeps its
    // start and streak.
    if (r.error) {
        if (project_) project_->aux.untold();
        reasons_.count(Kind::InfraIo);
        emit({{"ev", event_name(Event::BaselineRefreshed)},
              {"auth_id", r.auth_id},
              {"aux_changed", false},
              {"rescan_ms", nullptr},
              {"reason", Reason(Kind::InfraIo).code()},
              {"error", *r.error}});
        return;
    }
    json health = r.health.to_json();
    std::optional<json> store;
    if (r.store_note) {
        reasons_.count(Kind::CitecacheAdmitted);
        for (std::size_t i = 0; i < r.store_note->evicted.size(); ++i) reasons_.count(Kind::CitecacheEvicted);
        store = json{{"key", r.store_note->key}, {"admitted", true}, {"evicted", r.store_note->evicted}};
    }
    if (project_ && (r.decision == D::Unchanged || r.decision == D::Held))
        project_->aux.unchanged(std::max(project_->newest_gen, project_->done_gen), project_->fast_family_checksum());

    if (r.decision == D::Unchanged) {
        cite_hold_.reset();
        reasons_.count(Kind::PublishSkippedAuxUnchanged);
        // An unchanged family is as good as published, so the job's id becomes the baseline's and
        // an earlier hold ends.
        published_auth_id_ = r.auth_id;
        emit({{"ev", event_name(Event::BaselineRefreshed)},
              {"auth_id", r.auth_id},
              {"aux_changed", false},
              {"rescan_ms", nullptr},
              {"reason", Reason(Kind::PublishSkippedAuxUnchanged).code()},
              {"citation_health", health}});
        return;
    }
    if (r.decision == D::Held) {
        const TimePoint now = clock_->now();
        // A hold that follows another keeps the first one's start, while its other fields are
        // replaced below. Held at 0 s and again at 20 s, the two events report held_ms 0 and
        // 20000. published_auth_id_ is not moved by a held job.
        const TimePoint since = cite_hold_ ? cite_hold_->since : now;
        reasons_.count(Kind::PublishHeldBibDegraded);
        const auto held_ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - since).count();
        emit({{"ev", event_name(Event::BaselineRefreshed)},
              {"auth_id", r.auth_id},
              {"aux_changed", false},
              {"rescan_ms", nullptr},
              {"reason", Reason(Kind::PublishHeldBibDegraded).code()},
              {"citation_health", health},
              {"held", {{"streak", r.streak}, {"held_ms", held_ms}}}});
        spdlog::info(
            "publish HELD at last-good (lost {}, bib_tool {}, bib_exit {}, streak {}): degraded family kept "
            "out of build/",
            text::set_text(r.health.lost), text::option_text(r.health.bib_tool), text::option_text(r.health.bib_exit),
            r.streak);
        cite_hold_ = CiteHold{r.auth_id, r.covered_edit_id, r.health.bib_tool, r.health.bib_exit,
                              since,     r.health.lost,     r.streak,          r.health.bib_skipped,
                              false};
        return;
    }

    cite_hold_.reset();
    std::optional<Reason> reason;
    if (r.decision == D::Adopted) {
        reason = Reason(Kind::PublishAdoptedBibDegraded);
        reasons_.count(*reason);
        spdlog::info("hold RELEASED: degraded family adopted as the document's truth (lost {})",
                     text::set_text(r.health.lost));
    }
    if (!project_) return;
    project::Project& p = *project_;
    if (p.child_running()) {
        const std::uint32_t gen = std::max(p.newest_gen, p.done_gen);
        // Taken before the push, which may itself send commands. If push and rescan move sent from
        // 40 to 43, aux_change_sent gets 40 and the pending rescan 43.
        const std::uint64_t seq = p.sent;
        auto pushed = p.propagate_published_family(r.changed, r.removed);
        if (p.send_child_invalidating(json::array({"rescan"}))) {
            p.aux_change_sent(seq, true);
            const auto now = clock_->now();
            // No event goes out here: the reason, health and store note wait in rescans_ with the
            // rescan's deadline, and published_auth_id_ is not moved yet either.
            rescans_.push_back(
                PendingRescan{r.auth_id, now, now + kPublishRescanDeadline, gen, reason, health, store, p.sent});
            spdlog::info("published aux family (changed {}, removed {}, VFS-pushed {}); rescan sent",
                         text::list_text(r.changed), text::list_text(r.removed), text::list_text(pushed));
            return;
        }
    } else {
        p.propagate_published_family(r.changed, r.removed);
    }
    // Reached when no child runs or the rescan could not be sent. The family is published all the
    // same, so the event goes out at once with a null rescan_ms.
    p.aux.untold();
    published_auth_id_ = r.auth_id;
    json e = {{"ev", event_name(Event::BaselineRefreshed)},
              {"auth_id", r.auth_id},
              {"aux_changed", true},
              {"rescan_ms", nullptr},
              {"citation_health", health}};
    if (reason) e["reason"] = reason->code();
    if (store) e["cite_store"] = *store;
    emit(std::move(e));
}

}  // namespace vornd::server
