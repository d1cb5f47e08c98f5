// Compile requests and their settling on the fast road, held renders, cancel, and the
// shapes of page events and raster settings.
#include <spdlog/spdlog.h>

#include <algorithm>
#include <set>

#include "pathx.h"
#include "pkg_install.h"
#include "project.h"
#include "scheduler.h"
#include "server.h"
#include "text.h"

namespace vornd::server {

using protocol::Event;
using protocol::event_name;

namespace ev = protocol::ev;
using reasons::Kind;
using reasons::Reason;

namespace {

std::uint64_t whole_ms(Clock::duration d) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::uint32_t at_least_next(std::uint32_t n, std::uint32_t page) {
    return std::max(n, page == UINT32_MAX ? page : page + 1);
}

}  // namespace

// ---- shapes -------------------------------------------------------------------------------

json raster_json(const project::Project& p) {
    json r = {{"format", p.raster_format}, {"dpi", p.raster_dpi}};
    if (p.page_reasons) {
        r["page_reasons"] = true;
        r["page_rule"] = p.pdfpage_reasons;
        r["flatten_figures"] = p.pdfpage_flatten;
    }
    return r;
}

json page_event(const PageOwner& owner, std::uint32_t page, std::uint32_t n_pages, const project::Delivery& file) {
    const raster::PageSlot& s = file.slot;
    const auto& d = s.details;
    json e = {{"ev", event_name(Event::Page)}, {"page", page}, {"gen", s.gen}, {"n_pages", n_pages}};
    if (owner.kind == PageOwner::Kind::ForCompile) {
        e["op_id"] = owner.op_id;
        e["edit_id"] = owner.edit_id;
    } else if (owner.kind == PageOwner::Kind::ForRender) {
        e["op_id"] = owner.op_id;
    }
    const std::string path = text::lossy_utf8(s.path);
    if (d.is_pdf) {
        e["pdf_path"] = path;
        e["width"] = d.width_pt;
        e["height"] = d.height_pt;
        e["dpi"] = 72;
        e["bytes"] = s.bytes;
        if (d.image_cap_dpi > 0) e["image_cap_dpi"] = d.image_cap_dpi;
        if (d.flattened != 0) e["flattened"] = d.flattened;
        e["kind"] = "pdf";
    } else {
        e["raster_path"] = path;
        e["width"] = d.width;
        e["height"] = d.height;
        e["dpi"] = d.dpi;
        if (d.png_reason) e["png_reason"] = raster::png_reason_word(*d.png_reason);
        e["kind"] = "raster";
    }
    e["width_pt"] = d.width_pt;
    e["height_pt"] = d.height_pt;
    if (s.first_changed) e["first_changed"] = true;
    return e;
}

// ---- compile ------------------------------------------------------------------------------

void Server::op_compile(const protocol::Compile& op) {
    const std::string& op_id = op.op_id;
    if (!project_) {
        emit(ev::done_err(op_id, "infra:protocol", "no project open"));
        return;
    }
    if (op.wait != "fast" && op.wait != "auth") {
        emit(ev::done_err(op_id, "infra:protocol", "wait must be \"fast\" or \"auth\", got " + text::quoted(op.wait)));
        return;
    }
    project::Project& p = *project_;
    emit(ev::start(op_id, op.edit_id));
    const std::uint64_t seq = edit_seq(op.edit_id);
    last_compile_edit_ = op.edit_id;
    p.edits_pending = false;
    // Whatever the op waits for, this run covers the files staged so far: a preview child's
    // first run typesets them for this edit, so an authoritative build of it shows its pages.
    p.stage_dirty = false;

    if (scheduler_) {
        if (scheduler_->notify_edit(op.edit_id)) auth_job_.reset();
        kill_stream_job("stream:superseded");
        drop_unshown_stream_pages();
        ++compile_counter_;
        if (op.wait == "auth") {
            ops_[op_id] = PendingOp{OpKind::Compile, arrivals_, AuthCompileEntry{op.edit_id, compile_counter_, seq}};
            return;
        }
    } else {
        kill_stream_job("stream:superseded");
        ++compile_counter_;
        if (op.wait == "auth") {
            Reason r = Reason::auth_tool_missing(engine_);
            reasons_.count(r);
            emit(ev::done_err(op_id, r.code(), "no " + engine_ + " available for the authoritative path"));
            return;
        }
    }

    retry_pending_respawn();
    // The child reads the tree's file listing only when it starts.
    if (p.tl_root && p.has_child() && !p.degraded_slow_only && pkg::tree_stamp(*p.tl_root) != p.tree_stamp) {
        spdlog::info("the managed tree changed since the fast child started: restarting it");
        note_respawn(p.respawn_after_install(tx_));
    }

    const std::uint32_t F = p.done_gen, S = p.newest_gen, A = p.acked_gen;
    if (p.degraded_slow_only || !p.has_child()) {
        Reason why = Kind::FastQuarvelleSpawnFailed;
        if (!fast_on()) why = Kind::FastDisabledByPolicy;
        else if (engine_ != "xelatex") why = Kind::FastEngineUnsupported;
        else if (p.degrade_reason) why = *p.degrade_reason;
        else if (p.last_exit) why = p.last_exit->status70 ? Kind::FastEngineKeepsDying
                                    : p.last_exit->heard  ? Kind::FastQuarvelleCrash
                                                          : Kind::FastQuarvelleSpawnFailed;
        reasons_.count(why);
        json reply = {{"edit_id", op.edit_id}, {"fast_status", "declined"}, {"fallback_reason", why.code()},
                      {"n_pages", p.n_pages}, {"dirty_pages", json::array()}, {"fast_ms", 0}};
        if (scheduler_) reply["auth"] = "scheduled";
        emit(ev::done_ok(op_id, reply));
        return;
    }

    const auto now = clock_->now();
    FastCompileEntry e;
    e.edit_id = op.edit_id;
    e.compile_no = compile_counter_;
    e.start = now;
    e.base_gen = F;
    if (p.large_binary_pending) {
        p.large_binary_pending = false;
        e.reason = Reason(Kind::FastBinaryChangeRequiresRescan);
    }
    bool covered = false;
    if (p.pending_change) {
        // A change (or a rescan) the child has not acknowledged yet: the generation that
        // typesets it is known only once the acknowledgement names it.
        e.change_seq = p.sent;
    } else {
        std::uint32_t target = S > F ? std::max(S, A) : A;
        if (p.fresh) target = std::max(target, F + 1);
        covered = target <= F;
        e.covered_gen = target;
    }
    p.stage_hold = false;

    // Pages that changed while no compile op was waiting join this one.
    std::set<std::uint32_t> late(p.held_pages.begin(), p.held_pages.end());
    p.held_pages.clear();
    for (const auto& [page, gen] : p.released_gens) {
        auto slot = p.raster.pages().find(page);
        if (slot != p.raster.pages().end() && slot->second.gen == gen) late.insert(page);
    }
    p.released_gens.clear();
    marks_.with([&](clientmarks::ClientMarks& m) {
        late.insert(m.ahead_prev.begin(), m.ahead_prev.end());
        m.ahead_prev.clear();
    });
    std::vector<json> queued;
    std::uint32_t not_delivered = 0;
    for (std::uint32_t page : late) {
        if (auto d = p.deliver_latest(page, true)) {
            queued.push_back(page_event(PageOwner::compile(op_id, op.edit_id), page, at_least_next(p.n_pages, page), *d));
        } else if (auto slot = p.raster.pages().find(page); slot != p.raster.pages().end()) {
            spdlog::info("late join: page {} gen {} is not delivered (a kind the session no longer draws; the engine "
                         "re-emits it): marked dirty",
                         page, slot->second.gen);
            project::Project::merge_mark(p.held_dirty, page, {slot->second.gen, slot->second.first_changed});
            ++not_delivered;
        }
        e.dirty.push_back(page);
    }
    for (std::uint32_t i = 0; i < not_delivered; ++i) reasons_.count(Kind::FastPageNotDelivered);
    for (const auto& [page, mark] : std::exchange(p.held_dirty, {}))
        queued.push_back(ev::page_dirty(op_id, op.edit_id, page, mark.gen, at_least_next(p.n_pages, page),
                                        mark.first_changed));
    for (auto& q : queued) emit(std::move(q));
    flush_page_counters();

    if (covered) {
        std::optional<Reason> reason;
        json halt, files;
        if (auto v = p.fast_verdict()) {
            reason = v->reason;
            halt = v->detail;
        } else if (p.pages_out_of_room) {
            reason = Reason(Kind::InfraIo);
        } else if (e.reason) {
            reason = e.reason;
        } else if (auto dropped = p.dropped_figures_degrade()) {
            reason = dropped->first;
            files = dropped->second;
        }
        if (reason) reasons_.count(*reason);
        if (!p.preview_log.empty()) emit(ev::log(op_id, op.edit_id, 0, text::lossy_utf8(p.preview_log.text())));
        if (p.rescan_queue.empty())
            marks_.with([&](clientmarks::ClientMarks& m) {
                m.run_resolved(op.edit_id, F);
                m.fold_resolved(F);
            });
        std::vector<std::uint32_t> dirty = e.dirty;
        std::sort(dirty.begin(), dirty.end());
        json reply = {{"edit_id", op.edit_id},
                      {"fast_status", reason ? "degraded" : "ok"},
                      {"n_pages", p.n_pages},
                      {"dirty_pages", dirty},
                      {"fast_ms", 0}};
        if (reason) reply["fallback_reason"] = reason->code();
        if (!halt.is_null()) reply["halt"] = halt;
        if (scheduler_) reply["auth"] = "scheduled";
        if (!files.is_null()) reply["files"] = files;
        emit(ev::done_ok(op_id, reply));
        return;
    }
    ops_[op_id] = PendingOp{OpKind::Compile, arrivals_, std::move(e)};
    resolve_settled_ops();
}

void Server::resolve_settled_ops() {
    if (!project_) return;
    const project::Project& p = *project_;
    const std::uint32_t F = p.done_gen, P = p.n_pages, W = p.window_done_gen;
    auto waits_for = [&](std::uint32_t gen) {
        for (auto& [id, op] : ops_)
            if (auto* e = op.as<FastCompileEntry>(); e && e->covered_gen && *e->covered_gen <= gen) return true;
        return false;
    };
    if (waits_for(F)) resolve_fast_ops(F, P, false);
    if (W > F && P != 0 && waits_for(W)) {
        spdlog::info("window completion gen={}: resolving a late-registered op (its change folded into a generation "
                     "whose window is complete)",
                     W);
        resolve_fast_ops(W, P, true);
    }
}

json Server::fast_reply(const FastCompileEntry& e, const std::string& op_id, std::vector<std::uint32_t> dirty,
                        const std::optional<Reason>& reason, TimePoint now) {
    for (std::uint32_t page : e.dirty)
        if (std::find(dirty.begin(), dirty.end(), page) == dirty.end()) dirty.push_back(page);
    std::sort(dirty.begin(), dirty.end());
    if (!project_->preview_log.empty())
        emit(ev::log(op_id, e.edit_id, 0, text::lossy_utf8(project_->preview_log.text())));
    if (reason) reasons_.count(*reason);
    json reply = {{"edit_id", e.edit_id},
                  {"fast_status", reason ? "degraded" : "ok"},
                  {"n_pages", project_->n_pages},
                  {"dirty_pages", dirty},
                  {"fast_ms", whole_ms(now - e.start)}};
    if (reason) reply["fallback_reason"] = reason->code();
    if (scheduler_) reply["auth"] = "scheduled";
    return reply;
}

void Server::resolve_fast_ops(std::uint32_t gen, std::uint32_t n_pages, bool window_done) {
    if (!project_) return;
    project::Project& p = *project_;
    std::vector<std::pair<std::uint64_t, std::string>> chosen;
    for (auto& [id, op] : ops_)
        if (auto* e = op.as<FastCompileEntry>(); e && e->covered_gen && *e->covered_gen <= gen)
            chosen.emplace_back(op.arrival, id);
    std::sort(chosen.begin(), chosen.end());
    const auto now = clock_->now();
    for (const auto& [arrival, op_id] : chosen) {
        auto it = ops_.find(op_id);
        if (it == ops_.end() || !it->second.as<FastCompileEntry>()) continue;
        FastCompileEntry e = std::move(*it->second.as<FastCompileEntry>());
        ops_.erase(it);
        std::optional<Reason> reason;
        json halt, files;
        std::optional<project::Verdict> verdict;
        if (!window_done) verdict = p.fast_verdict();
        if (verdict) {
            reason = verdict->reason;
            halt = verdict->detail;
        } else if (p.pages_out_of_room) {
            reason = Reason(Kind::InfraIo);
        } else if (e.reason) {
            reason = e.reason;
        } else if (auto dropped = p.dropped_figures_degrade()) {
            reason = dropped->first;
            files = dropped->second;
        }
        marks_.with([&](clientmarks::ClientMarks& m) { m.run_resolved(e.edit_id, gen); });
        json reply = fast_reply(e, op_id, p.dirty_pages_between(e.base_gen, gen), reason, now);
        reply["n_pages"] = n_pages;
        if (!halt.is_null()) reply["halt"] = halt;
        if (window_done) reply["window_done"] = true;
        if (!files.is_null()) reply["files"] = files;
        emit(ev::done_ok(op_id, reply));
    }
}

std::optional<Server::CompileRef> Server::newest_compile_op() const {
    std::optional<CompileRef> best;
    for (const auto& [id, op] : ops_) {
        std::optional<CompileRef> c;
        if (const auto* f = std::get_if<FastCompileEntry>(&op.data)) c = CompileRef{id, f->edit_id, f->compile_no};
        else if (const auto* a = std::get_if<AuthCompileEntry>(&op.data)) c = CompileRef{id, a->edit_id, a->compile_no};
        if (c && (!best || c->compile_no > best->compile_no)) best = std::move(c);
    }
    return best;
}

void Server::service_held_renders() {
    if (!project_) return;
    project::Project& p = *project_;
    const std::uint32_t known = p.newest_gen > p.done_gen ? p.pages_seen : p.n_pages;
    std::vector<std::pair<std::string, std::uint32_t>> due;
    for (auto& [id, op] : ops_)
        if (auto* r = op.as<RenderEntry>(); r && !r->forwarded && r->page < known) due.emplace_back(id, r->page);
    std::sort(due.begin(), due.end());
    for (const auto& [op_id, page] : due) {
        auto sent = p.send_render_request(page);
        auto it = ops_.find(op_id);
        if (!sent) {
            if (it != ops_.end()) ops_.erase(it);
            emit(ev::done_err(op_id, "render:engine_unreachable", "fast engine unreachable"));
            continue;
        }
        if (it == ops_.end()) continue;
        if (auto* r = it->second.as<RenderEntry>()) {
            r->forwarded = true;
            r->forwarded_at = clock_->now();
            r->asked_seq = *sent;
        }
    }
}

// ---- cancel -------------------------------------------------------------------------------

void Server::op_cancel(const protocol::Cancel& op) {
    const bool auth = op.scope == "auth" || op.scope == "all";
    const bool fast = op.scope == "fast" || op.scope == "all";
    if (!auth && !fast) {
        emit(ev::done_err(op.op_id, "infra:protocol", "scope must be auth|fast|all, got " + text::quoted(op.scope)));
        return;
    }
    const std::uint32_t n_pages = project_ ? project_->n_pages : 0;
    auto matches = [&](const std::string& edit_id) { return !op.edit_id || *op.edit_id == edit_id; };
    std::optional<std::string> stopped;
    bool disarmed = false;
    std::uint64_t n = 0;
    std::vector<json> answers;
    if (auth) {
        kill_stream_job("stream:superseded");
        if (scheduler_) {
            stopped = scheduler_->kill_current();
            disarmed = scheduler_->disarm();
            if (stopped) auth_job_.reset();
        }
        drop_unshown_stream_pages();
        std::vector<std::string> hit;
        for (auto& [id, o] : ops_)
            if (auto* a = o.as<AuthCompileEntry>(); a && matches(a->edit_id)) hit.push_back(id);
        for (const auto& id : hit) {
            ops_.erase(id);
            reasons_.count(Kind::AuthKilledSuperseded);
            answers.push_back(ev::done_err(id, Reason(Kind::AuthKilledSuperseded).code(), "auth canceled"));
        }
    }
    if (fast) {
        std::vector<std::pair<std::string, std::string>> hit;
        for (auto& [id, o] : ops_)
            if (auto* f = o.as<FastCompileEntry>(); f && matches(f->edit_id)) hit.emplace_back(id, f->edit_id);
        for (const auto& [id, edit_id] : hit) {
            ops_.erase(id);
            reasons_.count(Kind::FastCanceled);
            answers.push_back(ev::done_ok(id, {{"edit_id", edit_id},
                                               {"fast_status", "declined"},
                                               {"fallback_reason", Reason(Kind::FastCanceled).code()},
                                               {"n_pages", n_pages},
                                               {"dirty_pages", json::array()},
                                               {"fast_ms", 0}}));
            ++n;
        }
    }
    answers.push_back(
        ev::done_ok(op.op_id, {{"killed", {{"auth", stopped.has_value()}, {"fast", n}}}, {"disarmed", disarmed}}));
    // A stopped job gives back what it wrote as it ends: the answers wait for that, as a
    // job stopped at its bound answers after it; so do those of a cancel meanwhile, which
    // come after the first's, and those of a cancel while an ended job waits for its
    // stopped tails, which come after that job's.
    if (stopped || cancel_wait_ || room_wait_) {
        if (!cancel_wait_) cancel_wait_ = CancelWait{room_wait_ ? room_wait_->auth_id : std::string()};
        if (stopped) cancel_wait_->auth_id = *stopped;
        for (auto& a : answers) cancel_wait_->answers.push_back(std::move(a));
        return;
    }
    for (auto& a : answers) emit(std::move(a));
}

void Server::answer_cancels(const std::optional<std::string>& auth_id) {
    if (!cancel_wait_ || (auth_id && *auth_id != cancel_wait_->auth_id)) return;
    auto answers = std::move(cancel_wait_->answers);
    cancel_wait_.reset();
    for (auto& a : answers) emit(std::move(a));
}

}  // namespace vornd::server
