// Change detection, fences and rollback. The state model is at the top of
// rollback.h.
#include "rollback.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "editor_messages.h"
#include "engine_tex.h"
#include "platform.h"
#include "providers_link.h"
#include "qvcommon/channel_wire.h"

namespace {

constexpr int FENCE_GRAIN = 64;
constexpr int FENCE_TIME_GAP = 10;
constexpr int FENCE_FIRST_STEP = 50;
// Room past what a cut file holds that a rollback leaves in place: a buffer grown by
// half holds up to half its length spare, and small files are not worth a copy.
constexpr uint64_t GIVE_BACK_SLACK = 64 << 10;

[[noreturn]] void rollback_abort(int line) {
    std::fprintf(stderr, "Aborting from rollback:%d\n", line);
    print_backtrace();
    std::abort();
}

bool real_seen(int32_t seen) { return seen != -1 && seen != qvwire::SEEN_ALL; }

int32_t running_length(tex_engine* e) {
    engine_process* p = engine_running(e);
    return p ? p->trace_length : 0;
}

// The engine does not depend on bytes from c on in F, judged at trace position m.
bool independent(const fileentry* f, int32_t c, int32_t m) {
    return f->seen < c && !f->seen_all && (f->whole_use == -1 || f->whole_use > m);
}

void undo_entry(tex_engine* e, int32_t i) {
    trace_entry& t = e->trace[i];
    t.file->seen = t.previous_seen;
    t.file->seen_all = t.previous_seen_all;
}

void print_trace_tail(tex_engine* e, int32_t length) {
    for (int32_t i = length - 1; i >= 1 && i >= length - 10; i--) {
        const trace_entry& t = e->trace[i];
        std::fprintf(stderr, "- %s@%d, %dms\n", t.file->path, t.previous_seen, t.time);
    }
}

// The trace does not match what the engine read: a fault, never reached with a
// correct engine. Everything the engine did is dropped and it starts over, so the
// user still gets a document that matches the files.
void relaunch_from_scratch(tex_engine* e, const char* why) {
    std::fprintf(stderr, "[rollback] %s: ending every engine process and typesetting from scratch\n", why);
    e->relaunches++;
    e->relaunch_pending = true;
    e->change_mark = 0;
    e->change_offset = 0;
}

// Fences between the change and the newest snapshot before it: fence 0 just
// before the changed byte, further ones at exponentially spaced engine times
// back towards that snapshot. Returns the trace position to roll back to.
int32_t place_fences(tex_engine* e, int32_t mark) {
    const trace_entry& at = e->trace[mark];
    int32_t change = real_seen(e->change_offset) ? e->change_offset : 0;
    int32_t offset = change / FENCE_GRAIN * FENCE_GRAIN - FENCE_GRAIN;
    if (real_seen(at.previous_seen) && at.previous_seen > offset) offset = at.previous_seen;
    if (offset < 0) offset = 0;
    e->top_fence = 0;
    e->fences[0] = {at.file, offset};
    std::fprintf(stderr, "[fence] placing fence %d at trace position %d, file %s, offset %d\n", 0, mark, at.file->path,
                 offset);
    int32_t d = -1;
    for (int32_t k = e->process_count - 1; k >= 0; k--)
        if (e->processes[k].trace_length <= mark) {
            d = e->processes[k].trace_length;
            break;
        }
    if (d >= mark) return mark;
    int32_t t = at.time - FENCE_TIME_GAP, step = FENCE_FIRST_STEP;
    int32_t i = mark;
    for (; i > d && e->top_fence + 1 < ENGINE_MAX_FENCES; i--) {
        const trace_entry& entry = e->trace[i];
        if (entry.time > t || !real_seen(entry.previous_seen) || entry.file->engine_use >= FILE_WRITTEN) continue;
        e->fences[++e->top_fence] = {entry.file, entry.previous_seen};
        std::fprintf(stderr, "[fence] placing fence %d at trace position %d, file %s, offset %d\n", e->top_fence, i,
                     entry.file->path, entry.previous_seen);
        t -= step;
        step *= 2;
        if (e->top_fence + 1 == ENGINE_MAX_FENCES) break;
    }
    return e->top_fence == 0 ? mark : (i <= d ? d : i);
}

void print_before_rollback(tex_engine* e, int32_t position) {
    fileentry* out = e->state[FILECELL_DOCUMENT].entry;
    int32_t length = running_length(e);
    std::fprintf(stderr, "rolling back to position %d\nbefore rollback: %d bytes of output\n", position,
                 out && out->engine ? static_cast<int>(out->engine->len) : 0);
    if (e->top_fence < 0) std::fputs("No fences, assuming process finished\n", stderr);
    std::fputs("Last trace entries:\n", stderr);
    print_trace_tail(e, length);
    std::fputs("Snapshots:\n", stderr);
    for (int32_t k = 0; k < e->process_count; k++) {
        const engine_process& p = e->processes[k];
        int32_t time = p.trace_length > 0 ? e->trace[p.trace_length - 1].time : 0;
        std::fprintf(stderr, "- position %d, time %ums pages %d%s%s\n", p.trace_length, static_cast<unsigned>(time),
                     p.pages, p.locus ? " locus" : "", p.anchor_flags ? " anchor" : "");
    }
}

// The indexes follow the output that the undo log brought back.
void shorten_indexes(tex_engine* e, qvl_ctx* ctx) {
    fileentry* out = e->state[FILECELL_DOCUMENT].entry;
    std::fprintf(stderr, "after rollback: %d bytes of output\n",
                 out && out->engine ? static_cast<int>(out->engine->len) : 0);
    if (out && out->engine) {
        std::fprintf(stderr, "[info] before rollback: %d pages\n", incdvi_page_count(e->index));
        incdvi_update(ctx, e->index, out->engine);
        std::fprintf(stderr, "[info] after  rollback: %d pages\n", incdvi_page_count(e->index));
    } else {
        incdvi_reset(ctx, e->index);
    }
    fileentry* sync = e->state[FILECELL_SYNCTEX].entry;
    if (sync && sync->engine) {
        std::fprintf(stderr, "[info] before rollback: %d pages in synctex\n", synctex_page_count(e->synctex));
        synctex_update(ctx, e->synctex, sync->engine, nullptr, nullptr);
        std::fprintf(stderr, "[info] after  rollback: %d pages in synctex\n", synctex_page_count(e->synctex));
    } else {
        synctex_rollback(ctx, e->synctex, 0);
    }
}

// A written file the rollback cut (an ordinary file, the output document or the SyncTeX
// file) keeps no more room than growing to what it holds now would have left: what counts
// against its bound went back with the cut, and the room its buffer grew to past it would
// otherwise stay held outside the bound (engine_tex.h). The terminal output and the log
// hold their head only, in a buffer that never passes its first MiB.
void give_back_cut(qvl_ctx* ctx, fileentry* entry) {
    qvl_buffer* b = entry->engine;
    if (!b || entry->held) return;
    if (b->capacity - b->len > b->len / 2 + GIVE_BACK_SLACK)
        qvl_buffer_resize(ctx, b, std::max<size_t>(b->len + b->len / 2, 1024));
}

}  // namespace

void engine_begin_changes(tex_engine* e, qvl_ctx*) {
    if (e->change_mark != -2) rollback_abort(__LINE__);
    engine_process* p = engine_running(e);
    if (!p) return;
    e->change_mark = p->trace_length;
    e->change_offset = -1;
    e->synchronised = false;
}

void engine_detect_changes(tex_engine* e, qvl_ctx* ctx) {
    uint64_t t0 = qvl_monotonic_ns();
    e->fs_generation++;
    int scanned = 0, changed = 0;
    int32_t position = 0;
    while (fileentry* entry = filesystem_scan(e->fs, &position)) {
        scanned++;
        int offset = scan_entry(e, ctx, entry);
        if (offset < 0) continue;
        changed++;
        file_changed(e, ctx, entry, offset);
    }
    int stale = incdvi_revalidate_figures(ctx, e->index);
    std::fprintf(stderr, "[scan] %d entries, %d changed, %d figures stale, %.2f ms\n", scanned, changed, stale,
                 static_cast<double>(qvl_monotonic_ns() - t0) / 1e6);
}

int scan_entry(tex_engine* e, qvl_ctx* ctx, fileentry* entry) {
    // The engine's own outputs come from the engine alone; a file of their name on
    // disk is another entry's.
    if (entry->editor || entry->role) return -1;
    char buffer[ENGINE_NAME_MAX];
    qvl_stat_t status;
    qvl_stat_clear(&status);
    if (!qvl_stat_present(&entry->disk_status)) {
        if (entry->disk) return -1;
        if (entry->gone) {
            if (!lookup_path(e, entry->path, buffer, &status)) return -1;
            std::fprintf(stderr, "[scan] file %s appeared\n", entry->path);
            entry->gone = 0;
            entry->figure.type = -1;
            return entry->seen >= 0 ? 0 : -1;
        }
        if (entry->seen < 0 || entry->engine_use != FILE_UNUSED) return -1;
        bool found = lookup_path(e, entry->path, buffer, &status) != nullptr;
        if (!found) {
            char variant[ENGINE_NAME_MAX];
            if (casefold_lookup(e, entry->path, variant)) {
                fileentry* other = filesystem_lookup(e->fs, variant);
                found = !other || !(other->seen >= 0 && other->engine_use != FILE_UNUSED);
            }
        }
        if (!found) return -1;
        std::fprintf(stderr, "[scan] file %s appeared\n", entry->path);
        entry->figure.type = -1;
        return 0;
    }
    std::fprintf(stderr, "[scan] scanning %s\n", entry->path);
    const char* path = lookup_path(e, entry->path, buffer, &status);
    if (!path) {
        std::fputs("[scan] file removed\n", stderr);
        fileentry_set_fs_data(ctx, entry, nullptr);
        qvl_stat_clear(&entry->disk_status);
        entry->gone = 1;
        entry->figure.type = -1;
        incdvi_forget_figure(e->index, entry);
        return entry->engine_use != FILE_UNUSED ? 0 : -1;
    }
    if (entry->engine_use == FILE_UNUSED) return -1;
    if (qvl_stat_same(&entry->disk_status, &status)) return -1;
    entry->disk_status = status;
    std::fprintf(stderr, "[scan] file %s has changed\n", entry->path);
    qvl_buffer* copy = nullptr;
    qvl_try(ctx) { copy = fileentry_read_disk_copy(ctx, path); }
    qvl_catch(ctx) { copy = nullptr; }
    if (!copy) return -1;
    entry->figure.type = -1;
    size_t old_len = entry->disk ? entry->disk->len : 0;
    size_t shorter = old_len < copy->len ? old_len : copy->len;
    for (size_t i = 0; i < shorter; i++) {
        if (entry->disk->data[i] == copy->data[i]) continue;
        std::fprintf(stderr, "[scan] first changed byte is %d\n", static_cast<int>(i));
        fileentry_set_fs_data(ctx, entry, copy);
        return static_cast<int>(i);
    }
    if (old_len == copy->len) {
        std::fputs("[scan] but content has not changed\n", stderr);
        fileentry_drop_disk_copy(ctx, copy);
        return -1;
    }
    std::fprintf(stderr, "[scan] content %s from %d to %d bytes\n", copy->len > old_len ? "has grown" : "was shrinked",
                 static_cast<int>(old_len), static_cast<int>(copy->len));
    fileentry_set_fs_data(ctx, entry, copy);
    return static_cast<int>(shorter);
}

void file_changed(tex_engine* e, qvl_ctx* ctx, fileentry* f, int c) {
    f->figure.type = -1;
    incdvi_forget_figure(e->index, f);
    if (e->change_mark == -2 || e->relaunch_pending) return;
    int32_t m = e->change_mark;
    if (independent(f, c, m)) {
        engine_process* p = engine_running(e);
        if (p && m == p->trace_length) {
            if (e->synchronised) return;
            engine_synchronise(e, ctx);
            p = engine_running(e);
            if (p) m = e->change_mark = p->trace_length;
        }
        if (independent(f, c, m)) return;
    }
    int32_t p = m;
    while (p > 0 && !independent(f, c, p)) undo_entry(e, --p);
    bool whole = f->whole_use >= 0 && m >= f->whole_use;
    if (p >= running_length(e) || (!whole && e->trace[p].file != f)) {
        std::fprintf(stderr, "Rollback position: %d. Entries: %d. Seen: %d. Changed: %d. Last trace entries:\n", p,
                     running_length(e), f->seen, c);
        print_trace_tail(e, running_length(e));
        relaunch_from_scratch(e, "the trace does not reach the changed file");
        return;
    }
    const trace_entry& at = e->trace[p];
    if (at.file == f && real_seen(at.previous_seen) && f->engine_use < FILE_WRITTEN) {
        e->change_mark = p;
        e->change_offset = whole ? (at.previous_seen > 0 ? at.previous_seen : 0) : c;
        return;
    }
    while (p > 0 && !(real_seen(e->trace[p].previous_seen) && e->trace[p].file->engine_use < FILE_WRITTEN))
        undo_entry(e, --p);
    e->change_mark = p;
    e->change_offset = e->trace[p].previous_seen > 0 && real_seen(e->trace[p].previous_seen) ? e->trace[p].previous_seen : 0;
}

int engine_end_changes(tex_engine* e, qvl_ctx* ctx) {
    int32_t mark = e->change_mark;
    e->change_mark = -2;
    if (mark == -2) return 0;
    engine_process* running = engine_running(e);
    if (!running) return 0;
    int32_t length = running->trace_length;
    if (mark > length) {
        std::fprintf(stderr, "[rollback] mark %d past the trace length %d\n", mark, length);
        relaunch_from_scratch(e, "the change mark lies past the trace");
        mark = 0;
    }
    if (mark == length && !e->relaunch_pending) {
        if (!e->synchronised) return 0;
        snap_backend_resume(e->backend, running);
        if (!running->over_bound && snap_backend_alive(e->backend, running)) {
            channel_write_ask(e->chan, running->fd, qvwire::TAG_FLSH);
            channel_flush(e->chan, running->fd);
            return 0;
        }
        // Killed as stuck, ended, or stopped at the written bound: step back over its
        // last trace entry so the snapshot below runs that stretch again.
        if (mark > 0) {
            undo_entry(e, mark - 1);
            if (mark == 1) {
                mark = 0;
            } else {
                e->change_offset = e->trace[mark - 1].previous_seen;
                mark--;
            }
        }
    }
    std::fprintf(stderr, "[change] rewinded trace from %d to %d entries\n", length, mark);
    e->top_fence = -1;
    int32_t position = mark;
    if (mark > 0 && !e->relaunch_pending) {
        if (mark >= length) rollback_abort(__LINE__);  // only reachable through the relaunch path
        position = place_fences(e, mark);
    }
    e->held = false;
    print_before_rollback(e, position);
    bool everything = e->relaunch_pending;
    e->relaunch_pending = false;
    while (e->process_count > 0) {
        engine_process* p = engine_running(e);
        if (!everything && p->trace_length <= position) {
            if (!snap_backend_gone(e->backend, p)) break;
            // Killed while frozen: it could never run again.
            std::fprintf(stderr, "[rollback] the snapshot at position %d is gone: resuming the one below\n",
                         p->trace_length);
        }
        engine_pop_process(e, ctx);
    }
    if (engine_process* p = engine_running(e)) engine_mark_resumed(p);
    engine_undo_trace(e, ctx, length);
    anchors_after_rollback(e);
    return 1;
}

void engine_undo_trace(tex_engine* e, qvl_ctx* ctx, int32_t length) {
    int32_t base = running_length(e);
    for (int32_t i = length - 1; i >= base; i--) undo_entry(e, i);
    int32_t slot = 0;
    while (fileentry* entry = filesystem_scan(e->fs, &slot)) {
        if (entry->whole_use > base) entry->whole_use = -1;
        give_back_cut(ctx, entry);
    }
    shorten_indexes(e, ctx);
    engine_report_lengths(e);
}
