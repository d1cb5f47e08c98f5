// The preview driver's events on the server: page files go to a waiting render, to the
// newest compile op, into the stage hold or op-less; dirty marks are routed; typeset and
// window completions settle compile ops, renders and the open op.
//
// The stage hold (Project::stage_hold) is opened by a stage that left a change awaiting
// acknowledgement and ends at a compile op (which takes what was held), at every spawn,
// or in release_stage_hold: at a changes-seen that shows the stage changed nothing, at a
// typeset-done, or at a matching window-done without a compile op.
#include <spdlog/spdlog.h>

#include "project.h"
#include "projpath.h"
#include "server.h"
#include "text.h"

namespace vornd::server {

using protocol::Event;
using protocol::event_name;

namespace ev = protocol::ev;
using reasons::Kind;
using project::TexEvent;

namespace {

// Gives a page count that covers `page`, so an event does not name a page beyond its own count:
// n=3 and page=5 give 6, n=10 and page=5 give 10. UINT32_MAX is kept as it is, because adding one
// would wrap to 0.
std::uint32_t at_least_next(std::uint32_t n, std::uint32_t page) {
    return std::max(n, page == UINT32_MAX ? page : page + 1);
}

// Formats a window for the log lines of on_window_done: "Some((2, 5))" for pages 2 to 5, "None"
// when unset.
std::string window_text(const std::optional<std::pair<std::uint32_t, std::uint32_t>>& w) {
    return w ? "Some((" + std::to_string(w->first) + ", " + std::to_string(w->second) + "))" : "None";
}

}  // namespace

// Drains the project's counters into reasons_, one count per unit. The counters end at zero, so a
// second call adds nothing, and units left by an early return of on_page_file go out with the next
// flush.
void Server::flush_page_counters() {
    if (!project_) return;
    project::Project& p = *project_;
    for (; p.png_fallbacks; --p.png_fallbacks) reasons_.count(Kind::FastPdfpagePngFallback);
    for (; p.capped_images; --p.capped_images) reasons_.count(Kind::FastPdfpageImagesCapped);
    for (; p.flattened_figures; --p.flattened_figures) reasons_.count(Kind::FastPdfpageFiguresFlattened);
}

// Returns the id of the first forwarded render of this page in table order, as a copy that stays
// valid after the caller erases the op. With check_seq, a render asked at a sequence number above
// acked_seq is passed over, since the file may predate the change that the render followed. That
// path reads project_, which must be set.
std::optional<std::string> Server::find_forwarded_render(std::uint32_t page, bool check_seq) {
    for (auto& [id, op] : ops_)
        if (auto* r = op.as<RenderEntry>();
            r && r->forwarded && r->page == page && (!check_seq || r->asked_seq <= project_->acked_seq))
            return id;
    return std::nullopt;
}

// Routes a mark by precedence: a compile op takes it even while a stage hold is open, then the
// hold, then the client directly without an op.
void Server::emit_page_dirty(std::uint32_t page, std::uint32_t gen, std::uint32_t n_pages, bool first_changed) {
    if (auto c = newest_compile_op()) {
        emit(ev::page_dirty(c->op_id, c->edit_id, page, gen, n_pages, first_changed));
    } else if (project_ && project_->stage_hold) {
        // The page count is not stored with the mark; release_stage_hold works it out again when
        // the mark goes out.
        project::Project::merge_mark(project_->held_dirty, page, {gen, first_changed});
    } else {
        emit(ev::page_dirty(std::nullopt, std::nullopt, page, gen, n_pages, first_changed));
    }
}

// Ends the hold and sends what it kept, without an op. Events are collected inside marks_.with and
// emitted after it returns, marks first, then the pages. Without a hold this just flushes the page
// counters.
void Server::release_stage_hold(std::uint32_t n_pages, std::string_view why) {
    std::vector<json> queued;
    std::uint32_t not_delivered = 0;
    if (project_ && project_->stage_hold) {
        project::Project& p = *project_;
        // The hold ends even without a view window, but held_pages and held_dirty then stay
        // filled; op_view sends the marks once a window is set.
        p.stage_hold = false;
        if (p.view_window) {
            const std::uint32_t n = std::max(n_pages, p.n_pages);
            auto pages = std::exchange(p.held_pages, {});
            auto marks = std::exchange(p.held_dirty, {});
            marks_.with([&](clientmarks::ClientMarks& m) {
                // Marks whose generation the client has already been shown are dropped here. The
                // marks.count tests below rely on this: a page still in `marks` has had its
                // page_dirty queued by the next loop.
                std::erase_if(marks, [&](const auto& kv) { return m.shown(kv.first, kv.second.gen); });
                for (const auto& [page, mark] : marks)
                    queued.push_back(ev::page_dirty(std::nullopt, std::nullopt, page, mark.gen, at_least_next(n, page),
                                                    mark.first_changed));
                for (std::uint32_t page : pages) {
                    // Three results are possible: a Delivery is queued, a Suppressed page sends
                    // nothing, and an empty result means that the page cannot be delivered and is
                    // reported dirty instead.
                    auto got = p.deliver_op_less(page, m);
                    if (got && std::holds_alternative<project::Delivery>(*got)) {
                        const auto& d = std::get<project::Delivery>(*got);
                        // A delivered page is preceded by a page_dirty of the same generation,
                        // unless a held mark has already queued one for it.
                        if (!marks.count(page))
                            queued.push_back(ev::page_dirty(std::nullopt, std::nullopt, page, d.slot.gen,
                                                            at_least_next(n, page), false));
                        p.released_gens[page] = d.slot.gen;
                        queued.push_back(page_event(PageOwner{}, page, at_least_next(n, page), d));
                    } else if (!got) {
                        auto slot = p.raster.pages().find(page);
                        // The raster no longer has the page, so there is no generation to report.
                        if (slot == p.raster.pages().end()) continue;
                        spdlog::info("stage hold released ({}): page {} is not delivered (a kind the session no "
                                     "longer draws; the engine re-emits it): marked dirty",
                                     why, page);
                        ++not_delivered;
                        // Tells the client that its copy is out of date, unless a held mark has
                        // already said so.
                        if (!marks.count(page))
                            queued.push_back(ev::page_dirty(std::nullopt, std::nullopt, page, slot->second.gen,
                                                            at_least_next(n, page), slot->second.first_changed));
                    }
                }
            });
            if (!pages.empty() || !marks.empty())
                spdlog::info("stage hold released ({}): {} page(s), {} dirty mark(s) delivered op-less", why,
                             pages.size(), marks.size());
        }
    }
    for (std::uint32_t i = 0; i < not_delivered; ++i) reasons_.count(Kind::FastPageNotDelivered);
    for (auto& e : queued) emit(std::move(e));
    flush_page_counters();
}

// Marks a page dirty with the project's current count. project_ must be set, as on_tex has
// checked.
void Server::mark_dirty(std::uint32_t page, std::uint32_t gen) {
    project::Project& p = *project_;
    bool first_changed = false;
    // The mark names one (generation, page) pair and is used up by the first match, so a repeated
    // dirty event for the same pair goes out with first_changed false.
    if (p.first_changed_mark == std::make_pair(gen, page)) {
        first_changed = true;
        p.first_changed_mark.reset();
    }
    emit_page_dirty(page, gen, at_least_next(p.n_pages, page), first_changed);
}

// Takes one event of the preview child through a fixed order: per-child bookkeeping, acknowledged
// runs, render answers, note_tex, then the handler for its type. Events from an incarnation other
// than the current one are dropped, so a replaced child cannot settle ops of its successor.
void Server::on_tex(std::uint64_t child, const TexEvent& event) {
    if (!project_ || child != project_->incarnation) return;
    project::Project& p = *project_;
    // Process group news carries no generation, so it returns before the mark bookkeeping and the
    // render service below.
    if (const auto* group = event.get<TexEvent::EngineGroup>()) {
        p.adopt_engine_group(static_cast<pid_t>(group->group));
        return;
    }
    // Read before the event is noted; on_page_file uses it to decide whether the loss of a page
    // file concerns a compile op.
    const bool compile_at_arrival = newest_compile_op().has_value();
    // The first event of a new child clears the maps kept for the previous one, whose generation
    // numbers do not apply here. base_run depends on stage_dirty: with last_run 7 and staged_run 5
    // it becomes 8 when dirty and 5 otherwise.
    marks_.with([&](clientmarks::ClientMarks& m) {
        if (m.seen_incarnation == child) return;
        m.seen_incarnation = child;
        m.gen_runs.clear();
        m.resolved_runs.clear();
        m.base_run = p.stage_dirty ? m.last_run + 1 : m.staged_run;
    });
    if (const auto* seen = event.get<TexEvent::ChangesSeen>()) {
        std::optional<std::uint64_t> stage_of_last;
        // An acknowledgement covers the marks at the front up to its sequence number, and the last
        // one popped names the stage. With marks (4,10), (5,11), (7,12) and seq 5, two are popped,
        // the stage is 11 and (7,12) stays. This needs change_marks in ascending order.
        while (!p.change_marks.empty() && p.change_marks.front().first <= seen->seq) {
            stage_of_last = p.change_marks.front().second;
            p.change_marks.pop_front();
        }
        // Stage 0 and a generation that has already finished leave the run bookkeeping alone.
        if (stage_of_last && *stage_of_last != 0 && seen->gen > p.done_gen) {
            const std::uint64_t v = *stage_of_last;
            marks_.with([&](clientmarks::ClientMarks& m) {
                // Keeps just the runs sent to this child at or after stage v. With v=11 and runs
                // 3, 4, 5 sent at 9, 10, 12, only run 5 is left.
                std::erase_if(m.unseen_runs, [&](const clientmarks::UnseenRun& u) {
                    return !(u.incarnation == child && u.sent >= v);
                });
                // Records for this generation the first run it does not cover: 5 in the case
                // above, or last_run + 1 when no unseen run is left.
                m.gen_runs[seen->gen] = m.unseen_runs.empty() ? m.last_run + 1 : m.unseen_runs.front().run;
            });
        }
    }
    // Taken before note_tex and the handlers. The result matters for page files: it lets
    // on_page_file tell a render's answer from a page of the normal run.
    bool answered = false;
    if (const auto* miss = event.get<TexEvent::RenderMiss>()) answered = p.take_render_answer(miss->page);
    if (const auto* file = event.get<project::PageFile>()) answered = p.take_render_answer(file->page);
    // Saved before note_tex can change the count, so that on_typeset_done can compare old and new.
    const std::uint32_t old_pages = p.n_pages;
    p.note_tex(event);

    if (const auto* file = event.get<project::PageFile>()) {
        on_page_file(*file, compile_at_arrival, answered, old_pages);
    } else if (const auto* dirty = event.get<TexEvent::PageDirty>()) {
        mark_dirty(dirty->page, dirty->gen);
    } else if (const auto* done = event.get<TexEvent::TypesetDone>()) {
        on_typeset_done(done->gen, done->pages, old_pages);
    } else if (const auto* window = event.get<TexEvent::WindowDone>()) {
        on_window_done(window->gen, window->pages, window->window);
    } else if (const auto* seen = event.get<TexEvent::ChangesSeen>()) {
        p.rescans_acked(seen->seq);
        // A rescan keeps the first generation that covers it; later acknowledgements do not move
        // it.
        for (auto& r : rescans_)
            if (!r.covered_gen && r.seq <= seen->seq) r.covered_gen = seen->gen;
        // The named generation may have finished already, and then no typeset-done will come to
        // close the rescan.
        close_rescans(p.done_gen);
        std::size_t count = 0;
        // Compile ops follow the same rule: the first acknowledgement at or above change_seq fixes
        // the covering generation, which on_window_done later compares with the completed one.
        for (auto& [id, op] : ops_)
            if (auto* e = op.as<FastCompileEntry>(); e && !e->covered_gen && e->change_seq <= seen->seq) {
                e->covered_gen = seen->gen;
                ++count;
            }
        if (count) spdlog::debug("changes-seen gen={} seq={}: {} op(s) covered by gen {}", seen->gen, seen->seq, count, seen->gen);
        resolve_settled_ops();
        // `target` is the newest generation still owed. With acked, newest and done all at 8 it is
        // 8, nothing is owed and the hold ends now; with newest at 9 it is 9 and the hold waits
        // for that run. `fresh` raises it to done_gen + 1, which rules out a release here.
        if (p.stage_hold && !p.pending_change) {
            std::uint32_t target = p.acked_gen;
            if (p.newest_gen > p.done_gen) target = std::max(p.newest_gen, p.acked_gen);
            if (p.fresh) target = std::max(target, p.done_gen + 1);
            if (target <= p.done_gen) release_stage_hold(p.n_pages, "the stage invalidated nothing");
        }
    } else if (const auto* miss = event.get<TexEvent::RenderMiss>()) {
        // The sequence check is off here, so a miss reaches the render whatever has been
        // acknowledged since it was asked.
        if (auto op_id = find_forwarded_render(miss->page, false)) {
            // Pages count from 0, so page < pages means that the page exists and yet has no file;
            // asking again is not tried.
            if (miss->page < miss->pages) {
                spdlog::warn("render-miss page={} gen={} pages={}: the engine wrote no file for the page; {} fails",
                             miss->page, miss->gen, miss->pages, *op_id);
                ops_.erase(*op_id);
                emit(ev::done_err(*op_id, "render:page_unavailable",
                                  "the engine wrote no file for page " + std::to_string(miss->page) + " (gen " +
                                      std::to_string(miss->gen) + ")"));
            } else if (p.newest_gen > p.done_gen) {
                spdlog::debug("render-miss page={} gen={} pages={}: run in flight, holding {}", miss->page, miss->gen,
                              miss->pages, *op_id);
                // The run in flight may still produce the page. Clearing the flag turns the render
                // back into a held one: service_held_renders sees it again, and on_typeset_done
                // fails it if the final count does not reach the page.
                ops_[*op_id].as<RenderEntry>()->forwarded = false;
            } else {
                ops_.erase(*op_id);
                emit(ev::done_err(*op_id, "render:no_such_page",
                                  "page " + std::to_string(miss->page) + " does not exist (" +
                                      std::to_string(miss->pages) + " pages)"));
            }
        }
    } else if (const auto* hit = event.get<TexEvent::Synctex>()) {
        // An answer carries the numeric query id, which fast_inverse_ maps to the op. Both entries
        // are removed before replying. If the op has already left the table, op_id is reset and
        // nothing is emitted, so the op is not answered twice.
        std::optional<std::string> op_id;
        if (!hit->id) {
            spdlog::warn("id-less (synctex ...) from child ignored");
        } else if (auto it = fast_inverse_.find(*hit->id); it == fast_inverse_.end()) {
            spdlog::warn("(synctex {} ...) for unknown/expired query ignored", *hit->id);
        } else {
            op_id = it->second;
            fast_inverse_.erase(it);
            if (!ops_.erase(*op_id)) op_id.reset();
        }
        if (op_id) {
            // The engine names files in the mirror; the client gets a path relative to the
            // project. Files outside it and generated files have no source line to jump to and
            // count as no hit.
            auto rel = projpath::canonical_fast_synctex(hit->path, p.dirs().mirror, p.dirs().root_dir());
            if (!rel) {
                reasons_.count(Kind::SynctexNoHit);
                emit(ev::done_err(*op_id, "synctex:no_hit", "hit outside the project: " + hit->path));
            } else if (is_generated_rel(*rel)) {
                reasons_.count(Kind::SynctexNoHit);
                emit(ev::done_err(*op_id, "synctex:no_hit", "hit in a generated artifact: " + *rel));
            } else {
                emit(ev::done_ok(*op_id,
                                 {{"source", "fast"}, {"file", *rel}, {"line", hit->line}, {"column", hit->column}}));
            }
        }
    } else if (const auto* miss = event.get<TexEvent::SynctexMiss>()) {
        // A miss for an id no longer in the map is ignored without a log line.
        if (auto it = fast_inverse_.find(miss->id); it != fast_inverse_.end()) {
            std::string op_id = it->second;
            fast_inverse_.erase(it);
            if (ops_.erase(op_id)) {
                reasons_.count(Kind::SynctexNoHit);
                emit(ev::done_err(op_id, "synctex:no_hit", "no fast-path synctex hit"));
            }
        }
    } else if (const auto* pk = event.get<TexEvent::PkReady>()) {
        // Sent as an invalidating command, since the pages have to be drawn again with the new
        // fonts. A failed send is ignored.
        if (p.has_child()) {
            spdlog::info("PK bitmap fonts ready (gen {}): rescan to repaint their pages", pk->gen);
            (void)p.send_child_invalidating(json::array({"rescan"}));
        }
    }
    // Runs after the handlers, because they may have put a render back to held or moved the
    // acknowledged sequence that renders depend on.
    service_held_renders();
}

// Finds the one receiver of a page file. Unusable files are dealt with first, then the order is: a
// forwarded render, a compile op, the hold, and last a delivery without an op. It reads
// last_record, which must describe this very file.
void Server::on_page_file(const project::PageFile& f, bool compile_at_arrival, bool answered, std::uint32_t) {
    project::Project& p = *project_;
    const std::uint32_t page = f.page, gen = f.gen;
    using RK = raster::RecordOutcome::Kind;
    // Anything but Accepted means that the path was refused or the file is gone.
    const bool unreadable = p.last_record && p.last_record->kind != RK::Accepted;
    if (unreadable) {
        // An unreadable answer of a render: asked for once more, then failed.
        const std::string reason = p.last_record->kind == RK::Refused ? p.last_record->why : "the file is gone";
        if (auto op_id = find_forwarded_render(page, true)) {
            if (p.last_record->kind == RK::Refused) reasons_.count(Kind::FastPagePathRefused);
            auto* r = ops_[*op_id].as<RenderEntry>();
            // One retry per render: the first failure returns it to held, so that
            // service_held_renders can ask again, and the second ends the op with an error.
            if (!r->retried) {
                spdlog::warn("page {} gen {}: the render answer {} cannot be delivered ({}): asking again for {}", page,
                             gen, f.path, reason, *op_id);
                r->forwarded = false;
                r->retried = true;
            } else {
                spdlog::warn("page {} gen {}: the render answer {} cannot be delivered ({}), again: {} fails", page,
                             gen, f.path, reason, *op_id);
                ops_.erase(*op_id);
                emit(ev::done_err(*op_id, "render:page_unavailable",
                                  "the engine's page file for page " + std::to_string(page) +
                                      " cannot be delivered (" + reason + ")"));
            }
            // Cleared here because this path returns before the exchange below; a leftover record
            // would be taken for the next file's.
            p.last_record.reset();
            return;
        }
    }
    auto record = std::exchange(p.last_record, std::nullopt);
    if (record && record->kind != RK::Accepted) {
        const bool refused = record->kind == RK::Refused;
        if (refused) reasons_.count(Kind::FastPagePathRefused);
        // A dirty mark is useful only if a compile op, a window or a hold can take it; otherwise
        // the loss is just logged.
        const bool someone_waits = compile_at_arrival || p.view_window || p.stage_hold;
        if (refused)
            spdlog::warn("page {} gen {}: the engine named {}: refused ({}){}", page, gen, f.path, record->why,
                         someone_waits ? "; marked dirty" : "");
        else
            spdlog::warn("page {} gen {}: {} is gone before delivery", page, gen, f.path);
        if (someone_waits) mark_dirty(page, gen);
        return;
    }

    // During a run n_pages can lag behind the pages that arrive, so the count is raised to include
    // this one.
    const std::uint32_t n = at_least_next(p.n_pages, page);
    // Without a window, every page counts as inside; both window ends are inclusive.
    const bool in_window = !p.view_window || (p.view_window->first <= page && page <= p.view_window->second);
    auto slot = p.raster.pages().find(page);
    if (slot != p.raster.pages().end()) {
        // After a live format change, files of the former kind may still arrive. They are not
        // delivered; the page is marked dirty unless a forwarded render waits for it or there is
        // neither a window nor a compile op.
        if (!project::Project::deliverable_file(p.raster_format, slot->second.details.is_pdf, slot->second.path)) {
            spdlog::info("page {} gen {}: a {} page ({}) in a {} session is not delivered (the engine re-emits it)",
                         page, gen, slot->second.details.is_pdf ? "pdf" : "raster", f.path, p.raster_format);
            reasons_.count(Kind::FastPageNotDelivered);
            if (!find_forwarded_render(page, false) && (p.view_window || newest_compile_op())) mark_dirty(page, gen);
        } else if (auto op_id = find_forwarded_render(page, true)) {
            // The op leaves the table first, then the page event goes out, and the done event
            // closes the op after it.
            ops_.erase(*op_id);
            if (auto d = p.deliver_latest(page, false)) emit(page_event(PageOwner::render(*op_id), page, n, *d));
            emit(ev::done_ok(*op_id, {{"page", page}, {"gen", gen}}));
        } else if (!in_window && answered) {
            // The file was drawn for a render that has since ended, and the page lies outside the
            // window. emit_page_dirty is called directly, so first_changed_mark is not used up.
            spdlog::debug("page {} gen {}: a render answer nobody waits for: marked dirty", page, gen);
            emit_page_dirty(page, gen, n, false);
        } else if (auto c = newest_compile_op()) {
            if (auto d = p.deliver_latest(page, true))
                emit(page_event(PageOwner::compile(c->op_id, c->edit_id), page, n, *d));
        } else if (!p.view_window || p.stage_hold) {
            // Only the page number is held. release_stage_hold delivers what the raster has by
            // then, so a newer file for the page replaces this one.
            p.held_pages.insert(page);
        } else {
            std::optional<std::variant<project::Delivery, project::Suppressed>> got;
            // A Suppressed result sends nothing.
            marks_.with([&](clientmarks::ClientMarks& m) { got = p.deliver_op_less(page, m); });
            if (got && std::holds_alternative<project::Delivery>(*got))
                emit(page_event(PageOwner{}, page, n, std::get<project::Delivery>(*got)));
        }
    }
    flush_page_counters();
}

// Closes a generation in order: page count, compile ops, held renders, the stage hold, the open
// op, rescans, and last the pruning of per-generation data.
void Server::on_typeset_done(std::uint32_t gen, std::uint32_t pages, std::uint32_t old_pages) {
    project::Project& p = *project_;
    if (pages != old_pages && p.view_window) {
        spdlog::info("typeset-done gen={}: page count {} -> {}", gen, old_pages, pages);
        emit(ev::page_count(gen, pages));
    }
    resolve_fast_ops(gen, pages, false);
    marks_.with([&](clientmarks::ClientMarks& m) { m.fold_resolved(gen); });
    std::vector<std::pair<std::string, std::uint32_t>> gone;
    // Forwarded renders are left alone, because the engine still answers them with a file or a
    // miss. With 12 pages, a held render of page 12 fails and one of page 11 stays. Ids are
    // gathered first, so that ops_ is not changed while it is being walked.
    for (auto& [id, op] : ops_)
        if (auto* r = op.as<RenderEntry>(); r && !r->forwarded && r->page >= pages) gone.emplace_back(id, r->page);
    for (const auto& [id, page] : gone) {
        ops_.erase(id);
        emit(ev::done_err(id, "render:no_such_page",
                          "page " + std::to_string(page) + " does not exist (" + std::to_string(pages) + " pages)"));
    }
    // Must come before the release: with 10 pages, a mark for page 10 would otherwise go out with
    // a count of 11.
    std::erase_if(p.held_dirty, [&](const auto& kv) { return kv.first >= pages; });
    release_stage_hold(pages, "generation closed without a compile op");
    // The first finished generation completes the open op. The id is copied before the erase
    // destroys its entry, and the break is needed because the iterator is no longer usable.
    for (auto it = ops_.begin(); it != ops_.end(); ++it) {
        if (it->second.kind != OpKind::Open) continue;
        std::string op_id = it->first;
        ops_.erase(it);
        emit(ev::done_ok(op_id, with_auto_install(json{{"n_pages", pages}, {"fast_engine", "quarvelle"}})));
        break;
    }
    close_rescans(gen);
    // Page data is kept for generations after the oldest base that a pending compile op still
    // refers to. With done_gen 12 and bases 9 and 11 the floor is 9: entries up to 9 go, 10 and
    // later stay.
    std::uint32_t floor = p.done_gen;
    for (auto& [id, op] : ops_)
        if (auto* e = op.as<FastCompileEntry>()) floor = std::min(floor, e->base_gen);
    std::erase_if(p.gen_pages, [&](const auto& kv) { return kv.first <= floor; });
}

// A rescan is taken in by the first generation that finishes after it was sent, or by the
// generation its acknowledgement named: when that one had already finished, the rescan
// changed nothing the child typesets and no typeset will follow it.
void Server::close_rescans(std::uint32_t done) {
    const auto now = clock_->now();
    // Works from the front and stops at the first rescan not yet taken in, so results are
    // published in the order sent. The first test is strict: a rescan sent at generation 4 is not
    // closed by 4 finishing, but by 5, or by 4 if its acknowledgement named 4.
    while (!rescans_.empty() &&
           (rescans_.front().gen < done || (rescans_.front().covered_gen && *rescans_.front().covered_gen <= done))) {
        PendingRescan r = std::move(rescans_.front());
        rescans_.pop_front();
        published_auth_id_ = r.auth_id;
        json e = {{"ev", event_name(Event::BaselineRefreshed)},
                  {"auth_id", r.auth_id},
                  {"aux_changed", true},
                  {"rescan_ms", std::chrono::duration_cast<std::chrono::milliseconds>(now - r.queued_at).count()}};
        // Optional fields are left out of the event when unset, rather than sent as null.
        if (r.reason) e["reason"] = r.reason->code();
        if (r.citation_health) e["citation_health"] = *r.citation_health;
        if (r.cite_store) e["cite_store"] = *r.cite_store;
        emit(std::move(e));
    }
}

// Lets compile ops finish once the visible pages are ready, before the whole document is typeset.
void Server::on_window_done(std::uint32_t gen, std::uint32_t pages,
                            const std::optional<std::pair<std::uint32_t, std::uint32_t>>& window) {
    project::Project& p = *project_;
    // A completion that names another window says nothing about the pages now in view. One without
    // a window is accepted as it is.
    if (window && (!p.view_window || *p.view_window != *window)) {
        spdlog::info("window completion gen={} window={} pages={}: stale, the window in effect is {}; waiting for its "
                     "own completion",
                     gen, window_text(window), pages, window_text(p.view_window));
        return;
    }
    // Counted for the log lines; resolve_fast_ops makes its own choice.
    std::size_t count = 0;
    for (auto& [id, op] : ops_)
        if (auto* e = op.as<FastCompileEntry>(); e && e->covered_gen && *e->covered_gen <= gen) ++count;
    // Before the first complete run there is no total to report, so the ops wait for
    // on_typeset_done.
    if (p.n_pages == 0) {
        spdlog::info("window completion gen={} window={} pages={}: skipped, no complete page count yet ({} op(s) "
                     "resolve at typeset-done)",
                     gen, window_text(p.view_window), pages, count);
        return;
    }
    spdlog::info("window completion gen={} window={} pages={}: resolving {} op(s) with n_pages={}", gen,
                 window_text(p.view_window), pages, count, p.n_pages);
    // Uses the project's count and not the event's `pages`, which need not be the document's total
    // in the middle of a run.
    resolve_fast_ops(gen, p.n_pages, true);
    if (p.stage_hold && !newest_compile_op()) release_stage_hold(p.n_pages, "window complete without a compile op");
}

}  // namespace vornd::server
