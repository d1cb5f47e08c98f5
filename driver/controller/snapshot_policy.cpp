// The snapshot policy: progress snapshots, window anchors, and the thinning of
// a full process stack. The state model is at the top of snapshot_policy.h.
#include "snapshot_policy.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine_tex.h"
#include "providers_link.h"

namespace {

// The trace time of the last read within the first length entries, 0 for an empty trace.
int32_t time_at(const tex_engine* e, int32_t length) { return length > 0 ? e->trace[length - 1].time : 0; }

// No read since the snapshot below the running process was taken.
bool nothing_read_since_snapshot(const tex_engine* e) {
    // The running process is the top of the stack and the newest snapshot lies right below it. A
    // lone process has no snapshot to compare with, so the answer is false.
    int n = e->process_count;
    return n >= 2 && e->processes[n - 1].trace_length == e->processes[n - 2].trace_length;
}

// Fills out with one entry per process, bottom first, so it needs room for the whole stack.
int build_summary(tex_engine* e, snap_summary* out) {
    int n = e->process_count;
    for (int k = 0; k < n; k++) {
        const engine_process& p = e->processes[k];
        out[k] = {time_at(e, p.trace_length), p.pages, p.locus, p.anchor_flags};
    }
    // The running process is still producing pages, so its count comes from the index and not from
    // its record.
    if (n > 0) out[n - 1].pages = incdvi_page_count(e->index);
    return n;
}

void print_stack(const tex_engine* e, const snap_summary* s, int n) {
    for (int k = 0; k < n; k++)
        std::fprintf(stderr, "- position %d, time %ums [pid %d] pages %d%s%s\n", e->processes[k].trace_length,
                     static_cast<unsigned>(s[k].time), e->processes[k].pid, s[k].pages, s[k].locus ? " locus" : "",
                     s[k].anchors ? " anchor" : "");
}

}  // namespace

int32_t snap_progress_units() {
    const char* text = std::getenv("QUARVELLE_SNAP_UNITS");
    if (!text || !*text) return SNAP_PROGRESS_UNITS;
    if (std::strcmp(text, "off") == 0) return SNAP_PROGRESS_OFF;
    char* end = nullptr;
    long units = std::strtol(text, &end, 10);
    // The whole text must be a number in range: "12x" leaves end at the x, and 0 or a negative
    // count fails too. Each of these is reported and the default is used.
    if (*end == '\0' && units > 0 && units <= SNAP_PROGRESS_OFF) return static_cast<int32_t>(units);
    std::fprintf(stderr, "[snapshot] QUARVELLE_SNAP_UNITS=%s is not a count of units or \"off\": %d used\n", text,
                 SNAP_PROGRESS_UNITS);
    return SNAP_PROGRESS_UNITS;
}

bool need_snapshot(tex_engine* e, int32_t time) {
    // No progress snapshots while a fence is still to be reached or when they are switched off.
    if (e->top_fence >= 0 || e->progress_units >= SNAP_PROGRESS_OFF) return false;
    // The first snapshot waits until output has started, however much time has passed before.
    if (e->process_count == 1) return incdvi_output_started(e->index) && time > e->progress_units;
    if (e->process_count < 1 || nothing_read_since_snapshot(e)) return false;
    // Counts from the newest snapshot: with 500 units and a snapshot at time 1200, the next one is
    // due from 1701 on. The sum is 64 bits wide so that it cannot overflow.
    return int64_t{time_at(e, e->processes[e->process_count - 2].trace_length)} + e->progress_units < time;
}

// Returns the offset just after the line holding the first uncommented \begin{document}, or -1,
// and stores where that line starts. In "x", newline, \begin{document}, CR LF, the line starts at
// 2 and the result is 20.
int32_t snap_body_offset(const unsigned char* bytes, size_t length, size_t limit, int32_t* line_start) {
    static constexpr char kBegin[] = "\\begin{document}";
    constexpr size_t kSize = sizeof kBegin - 1;
    limit = std::min(limit, length);
    // A match must begin before the limit: nothing past it is searched.
    const size_t end_of_search = std::min(length, limit + kSize - 1);
    size_t from = 0;
    while (from < limit) {
        const void* hit = memmem(bytes + from, end_of_search - from, kBegin, kSize);
        if (!hit) return -1;
        const size_t at = size_t(static_cast<const unsigned char*>(hit) - bytes);
        if (at >= limit) return -1;
        size_t line = at;
        while (line > 0 && bytes[line - 1] != '\n' && bytes[line - 1] != '\r') line--;
        bool comment = false;
        // A percent sign before the match makes it a comment, unless a backslash stands right
        // before the sign. The test for the line's first byte also keeps i - 1 from reaching
        // before the buffer.
        for (size_t i = line; i < at && !comment; i++) comment = bytes[i] == '%' && (i == line || bytes[i - 1] != '\\');
        if (!comment) {
            // The rest of the line may run past the limit, since only the start of the match is
            // bound by it. Without a line ending the result is the file's length.
            size_t end = at + kSize;
            while (end < length && bytes[end] != '\n' && bytes[end] != '\r') end++;
            if (end < length) end++;
            // CR LF counts as one line ending.
            if (bytes[end - 1] == '\r' && end < length && bytes[end] == '\n') end++;
            if (end > size_t(INT32_MAX)) return -1;
            if (line_start) *line_start = int32_t(line);
            return int32_t(end);
        }
        // Goes on after a commented match, as the real one may follow.
        from = at + kSize;
    }
    return -1;
}

namespace {

// Two offsets in the main file: the start of the line with \begin{document}, and the first byte
// after that line.
struct start_points {
    int32_t begin_line, body;
};

// The start rule looks at reads of the main file before its first page only.
bool start_rule_applies(const tex_engine* e, const fileentry* entry, const qvl_buffer* data) {
    return e->progress_units < SNAP_PROGRESS_OFF && data && !incdvi_output_started(e->index) &&
           std::strcmp(entry->path, e->document_name) == 0;
}

// The document's start as far as a read of `count` bytes at position (and the
// reach past it) shows it; false when no begin line is seen yet.
bool find_start(const qvl_buffer* data, int32_t position, int32_t count, start_points* out) {
    // Added as size_t, since position plus count could overflow 32 bits.
    const size_t limit = size_t(position) + size_t(count) + SNAP_BEGIN_LINE_REACH;
    int32_t line = -1;
    const int32_t body = snap_body_offset(data->data, data->len, limit, &line);
    if (body < 0) return false;
    *out = {line, body};
    return true;
}

// With begin_line 200 and body 217, positions below 200 give NONE, 200 to 216 BEGIN_LINE, and 217
// onwards BODY.
uint8_t point_at(const start_points& s, int32_t position) {
    if (position >= s.body) return SNAP_START_BODY;
    return position >= s.begin_line ? SNAP_START_BEGIN_LINE : SNAP_START_NONE;
}

// The furthest start point a frozen process below the running one holds.
uint8_t start_held(const tex_engine* e) {
    uint8_t held = SNAP_START_NONE;
    // Stops short of the running process, which is not a snapshot. Taking the maximum relies on
    // the start point values rising in file order, as do the comparisons in body_fork_now.
    for (int k = 0; k + 1 < e->process_count; k++) held = std::max(held, e->processes[k].start_point);
    return held;
}

}  // namespace

uint8_t snap_start_point(const tex_engine* e, const fileentry* entry, const qvl_buffer* data, int32_t position) {
    start_points s;
    if (!start_rule_applies(e, entry, data) || !find_start(data, position, 0, &s)) return SNAP_START_NONE;
    return point_at(s, position);
}

// True asks for a snapshot before this read is answered. Otherwise the read may be cut so that the
// next one begins exactly at a start point. With begin_line 200 and body 217, a read of 1024 at 0
// is cut to 200; the read at 200 forks; asked again by the child it is cut to 17; the read at 217
// forks again.
bool body_fork_now(tex_engine* e, const fileentry* entry, const qvl_buffer* data, int32_t position, int32_t* count) {
    // A fence at or before this read has answered it already; one further on waits
    // for the reads after this one. A resumed start snapshot has no frozen process
    // holding its point below it and takes its snapshot anew at its first read; its
    // child, which asks the same read again, has read nothing since.
    start_points s;
    if (!start_rule_applies(e, entry, data) || !find_start(data, position, *count, &s)) return false;
    const uint8_t held = start_held(e);
    const uint8_t point = point_at(s, position);
    if (point > held && !nothing_read_since_snapshot(e)) {
        std::fprintf(stderr, "[snapshot] %s: %s at %d\n",
                     point == SNAP_START_BODY ? "start of the document body" : "the line of \\begin{document}",
                     entry->path, position);
        e->fork_start_point = point;
        return true;
    }
    // Only a point that no frozen process holds is worth a cut. The position lies below the point
    // in both cases, so the shortened count stays above 0.
    if (held < SNAP_START_BEGIN_LINE && position < s.begin_line && position + *count > s.begin_line) {
        *count = s.begin_line - position;
    } else if (held < SNAP_START_BODY && position < s.body && position + *count > s.body) {
        *count = s.body - position;
    }
    return false;
}

// The first visible page and the one three before it: 10 gives 10 and 7, 3 gives 3 and -1, and 0
// gives no target.
void snap_anchor_targets(int first, int32_t targets[2]) {
    targets[0] = targets[1] = -1;
    if (first >= 1) targets[0] = first;
    if (first >= 4) targets[1] = first - 3;
}

void engine_set_view(qvl_engine* engine, int first, int) {
    tex_engine* e = as_tex_engine(engine);
    int32_t targets[2];
    snap_anchor_targets(first, targets);
    // Unchanged targets return early, so the anchors already held keep their flags.
    if (targets[0] == e->anchor_pages[0] && targets[1] == e->anchor_pages[1]) return;
    for (int k = 0; k < e->process_count; k++) e->processes[k].anchor_flags = 0;
    // The flags belong to the old pages, so every state starts over: each real target becomes
    // wanted, and anchor_resolve at once looks for a holder among the existing snapshots.
    e->anchors_pending = e->anchors_carried = e->anchors_wanted = 0;
    for (int i = 0; i < 2; i++) {
        e->anchor_pages[i] = targets[i];
        if (targets[i] >= 0) e->anchors_wanted |= 1 << i;
    }
    std::fprintf(stderr, "[snapshot] window anchors at pages %d, %d\n", targets[0], targets[1]);
    anchor_resolve(e);
}

// Returns the snapshot that should hold a page, or -1. An exact match wins; otherwise it is the
// last one before the page, if near enough. For page 7 with snapshots at pages 2, 5 and 9 and the
// run at 12, that is the one at 5, provided 5 >= 7 - SNAP_ANCHOR_REACH. Page counts must not fall
// going up the stack.
int snap_anchor_holder(const snap_summary* s, int count, int32_t page, int32_t current_pages) {
    if (page < 0 || count < 2) return -1;
    int candidate = count - 2;
    for (int k = 0; k < count - 1; k++) {
        if (s[k].pages == page) return k;
        if (s[k].pages > page) {
            candidate = k - 1;
            break;
        }
    }
    // Until the run has passed the page, a snapshot exactly on it is still possible, so a nearby
    // one is not accepted yet. A candidate below 0 means that even the oldest snapshot lies after
    // the page.
    if (current_pages <= page || candidate < 0) return -1;
    return s[candidate].pages >= page - SNAP_ANCHOR_REACH ? candidate : -1;
}

void anchor_resolve(tex_engine* e) {
    if (!e->anchors_wanted || e->process_count < 1) return;
    snap_summary s[ENGINE_MAX_PROCESSES];
    int n = build_summary(e, s);
    int32_t current = s[n - 1].pages;
    for (int i = 0; i < 2; i++) {
        int bit = 1 << i;
        if (!(e->anchors_wanted & bit)) continue;
        int h = snap_anchor_holder(s, n, e->anchor_pages[i], current);
        if (h >= 0) {
            engine_process& p = e->processes[h];
            p.anchor_flags |= bit;
            s[h].anchors |= bit;
            // A held anchor is no longer wanted, so anchor_fork_now takes no snapshot for it.
            e->anchors_wanted &= ~bit;
            std::fprintf(stderr, "[snapshot] anchor %d (page %d) held by position %d, page %d [pid %d]\n", i,
                         e->anchor_pages[i], p.trace_length, p.pages, p.pid);
        } else if (e->anchor_pages[i] < current) {
            e->anchors_wanted &= ~bit;  // passed without a snapshot near it
        }
    }
}

bool anchor_fork_now(tex_engine* e) {
    // A carried anchor was held by the process that now runs again, so its snapshot is due anew
    // without a further check.
    if (e->anchors_carried) return true;
    if (!e->anchors_wanted) return false;
    int32_t pages = incdvi_page_count(e->index);
    bool reached = false;
    for (int i = 0; i < 2; i++)
        if ((e->anchors_wanted & (1 << i)) && pages >= e->anchor_pages[i]) reached = true;
    if (!reached) return false;
    // Resolving first gives the anchor to an existing snapshot where one fits and drops passed
    // pages, so that a fork is asked for only when needed.
    anchor_resolve(e);
    // The wanted bits stay set here, so a later call on the same page can still ask for the
    // snapshot.
    if (!e->anchors_wanted || e->top_fence >= 0 || nothing_read_since_snapshot(e)) return false;
    int bits = 0;
    for (int i = 0; i < 2; i++)
        if ((e->anchors_wanted & (1 << i)) && e->anchor_pages[i] == pages) bits |= 1 << i;
    e->anchors_pending |= bits;
    return bits != 0;
}

// Sorts the anchors out again after the stack was popped: each target is carried by the resumed
// process, still held by a frozen one, or wanted again.
void anchors_after_rollback(tex_engine* e) {
    e->anchors_pending = e->anchors_carried = 0;
    int held = 0;
    // The resumed process is no longer frozen and cannot hold an anchor. If it had reached the
    // page, the anchor is carried; if it was only the nearest one before it, as page 5 for target
    // 7, the target becomes wanted and the run can stop on page 7 itself.
    if (engine_process* r = engine_running(e)) {
        for (int i = 0; i < 2; i++)
            if ((r->anchor_flags & (1 << i)) && r->pages >= e->anchor_pages[i]) {
                held |= 1 << i;
                e->anchors_carried |= 1 << i;
            }
        r->anchor_flags = 0;
    }
    for (int k = 0; k + 1 < e->process_count; k++) held |= e->processes[k].anchor_flags;
    // Includes targets once given up as passed, since the run may now lie before them again;
    // anchor_resolve drops those still behind it.
    for (int i = 0; i < 2; i++)
        if (e->anchor_pages[i] >= 0 && !(held & (1 << i))) e->anchors_wanted |= 1 << i;
    anchor_resolve(e);
}

// Marks in keep which of n snapshots stay and returns their number. It removes the cheapest one at
// a time until target is reached or only pinned ones remain, so the result can exceed target.
int snap_decimate(const snap_summary* s, int n, int newest_loci, int target, bool* keep) {
    if (n < 1) return 0;
    bool pinned[ENGINE_MAX_PROCESSES + 1] = {};
    if (n > ENGINE_MAX_PROCESSES + 1) n = ENGINE_MAX_PROCESSES + 1;
    int loci = 0;
    for (int k = n - 1; k >= 0; k--) {
        keep[k] = true;
        // Pinned are the anchors, the running process and, going down from the top, the newest
        // loci. Entry 0 needs no pin because the search below starts at 1.
        if (s[k].anchors || k == n - 1) pinned[k] = true;
        if (s[k].locus && loci < newest_loci) {
            pinned[k] = true;
            loci++;
        }
    }
    int64_t time_span = int64_t{s[n - 1].time} - s[0].time;
    int64_t page_span = int64_t{s[n - 1].pages} - s[0].pages;
    // The average time per page, which puts pages and time on one scale: 9000 over 10 pages gives
    // 900. Without page progress the whole span is used, and at least 1.
    int64_t unit = page_span > 0 ? time_span / page_span : time_span;
    if (unit < 1) unit = 1;
    int kept = n;
    while (kept > target && n >= 3) {
        int best = -1;
        int64_t best_cost = 0;
        for (int k = 1; k < n - 1; k++) {
            // Neighbours are the nearest entries still kept, so costs change with each removal and
            // are worked out anew every round. Both ends are always kept, which ends the two
            // searches.
            if (!keep[k] || pinned[k]) continue;
            int prev = k - 1;
            while (prev > 0 && !keep[prev]) prev--;
            int next = k + 1;
            while (!keep[next]) next++;
            int64_t gap = int64_t{s[next].time} - s[k].time;
            int64_t cost;
            // A snapshot closely followed by another on the same page is nearly a duplicate and
            // costs only the gap. With unit 900, a gap of 100 passes, as 400 < 900, and costs 100.
            if (s[next].pages == s[k].pages && gap * 4 < unit) {
                cost = gap;
            } else {
                int64_t pages = int64_t{s[next].pages} - s[prev].pages;
                // Otherwise the cost is the hole left behind: from time 1000, page 1 to time 3000,
                // page 3 it is 2000 + 900 * 2 = 3800.
                cost = (int64_t{s[next].time} - s[prev].time) + unit * (pages > 0 ? pages : 0);
            }
            // On a tie the older snapshot goes.
            if (best < 0 || cost < best_cost) {
                best = k;
                best_cost = cost;
            }
        }
        if (best < 0) break;
        keep[best] = false;
        kept--;
    }
    return kept;
}

void decimate_processes(tex_engine* e, qvl_ctx*) {
    snap_summary s[ENGINE_MAX_PROCESSES];
    int n = build_summary(e, s);
    std::fputs("before process decimation:\n", stderr);
    print_stack(e, s, n);
    bool keep[ENGINE_MAX_PROCESSES];
    int kept = snap_decimate(s, n, SNAP_KEEP_LOCI, SNAP_DECIMATE_TARGET, keep);
    // At least one slot must come free for the next process. If the pins prevent that, the driver
    // stops here.
    if (kept > ENGINE_MAX_PROCESSES - 1) {
        std::fprintf(stderr, "Aborting from snapshot_policy:%d\n", __LINE__);
        print_backtrace();
        std::abort();
    }
    int w = 0, loci = 0, anchors = 0;
    for (int k = 0; k < n; k++) {
        if (!keep[k]) {
            // The running process is pinned and never released here, so under the layers backend
            // run_active stays set and dropping layers cannot end the engine.
            snap_backend_release(e->backend, &e->processes[k]);
            continue;
        }
        loci += e->processes[k].locus ? 1 : 0;
        anchors += e->processes[k].anchor_flags ? 1 : 0;
        s[w] = s[k];
        // Moves the kept records down in order; w never passes k, so no record is overwritten
        // before it is read. The summary moves along to match the second printout.
        e->processes[w++] = e->processes[k];
    }
    e->process_count = w;
    std::fprintf(stderr, "[decimate] kept %d of %d (locus %d, anchors %d)\n", w, n, loci, anchors);
    std::fputs("after process decimation:\n", stderr);
    print_stack(e, s, w);
}
