// When the engine controller asks for a snapshot, and which snapshots it keeps.
//
// State (fields of tex_engine):
//   anchor_pages[2]   pages just before the user's view (A, B); -1 when not wanted
//   anchors_wanted    bits (0: A, 1: B) still to be held by a snapshot
//   anchors_pending   bits given to the next snapshot (a fork was asked for them)
//   anchors_carried   bits the resumed process held while frozen; it re-takes its
//                     snapshot at its first read and hands them on
//   fork_start_point  the start point (below) a FORK was just asked for
//   per process: pages, anchor_flags, locus (taken at a fence), start_point (the
//                point of the document's start it holds), trace_length
// Transitions:
//   engine_set_view        new anchor pages: every flag cleared, both wanted again
//   anchor_fork_now        wanted anchor reached at the current page: bits pending
//   CHLD (answer_snapshot) pending|carried move onto the frozen parent
//   anchors_after_rollback pending/carried cleared; the resumed process's bits
//                          carried when still valid; unheld anchors wanted again
//   anchor_resolve         wanted anchors given to existing snapshots near them
//   decimate_processes     33rd process: the stack thinned to 20 (anchors, the
//                          running process and the newest loci are never dropped)
//   body_fork_now          before any page, a read of the main file at the line of
//                          its "\begin{document}" (point 1) or at the body after that
//                          line (point 2) that no frozen process below has reached:
//                          FORK, the point pending (fork_start_point)
//   CHLD (answer_snapshot) the pending point moves onto the frozen parent
//                          (start_point); a fence's snapshot gets the point of its
//                          read too (snap_start_point)
// Driver thread only.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>

#include "context.h"

struct tex_engine;
struct qvl_engine;
struct fileentry;

// Engine time (tokens read) between progress snapshots: the running process is
// snapshotted at its first read once this many tokens were read since the snapshot
// below it (or, for the first one, since launch, once output has started).
// A snapshot is more than the fork: the running child then copies every page it
// writes, so each costs about the engine's working set, some 90 ms of CPU on an
// 8-core VM whose copy-on-write faults flush TLBs across CPUs. CPU time of a
// 100-page article to its end (median of 3, loaded machine; standalone 1.14 s,
// the driver without progress snapshots 1.95 s):
//   50,000 units: 51 snapshots, 6.6 s    500,000: 7, 2.6 s    1,000,000: 3, 1.9 s
// and a 100 ms time gate snapshots at every read there (each snapshot's own cost
// passes the gate). About 1,000,000 tokens are 0.3 s of typesetting: an edit then
// resumes at most that much work before its page, for a few percent of overhead.
constexpr int32_t SNAP_PROGRESS_UNITS = 1'000'000;
constexpr int32_t SNAP_PROGRESS_OFF = INT32_MAX;  // no progress snapshots (fences and anchors still)
// The threshold for this process: SNAP_PROGRESS_UNITS, or QUARVELLE_SNAP_UNITS (a
// count of units, or "off") for measurements.
int32_t snap_progress_units();
constexpr int SNAP_KEEP_LOCI = 8;
constexpr int SNAP_DECIMATE_TARGET = 20;
constexpr int SNAP_ANCHOR_REACH = 6;  // pages before an anchor a snapshot may be to hold it
// Points of the document's start a snapshot holds (engine_process::start_point).
constexpr uint8_t SNAP_START_NONE = 0;
constexpr uint8_t SNAP_START_BEGIN_LINE = 1;  // before the "\begin{document}" line is read
constexpr uint8_t SNAP_START_BODY = 2;        // after it, before the body
// How far past a read the begin line is looked for: a read that would take in the
// start of the begin line is shortened only if the "\begin{document}" on it is seen.
constexpr size_t SNAP_BEGIN_LINE_REACH = 1024;

// One process of the stack as the thinning and the anchor search see it.
struct snap_summary {
    int32_t time;   // of the trace entry before the process's trace length; 0 at 0
    int32_t pages;  // at the snapshot; the current page count for the running process
    uint8_t locus;
    int32_t anchors;
};

bool need_snapshot(tex_engine* engine, int32_t time);

// The start of the document, two points of the main file: the begin line is the
// start of the main file's first line holding an uncommented "\begin{document}",
// the body offset the end of that line. Before any page ships, a read of the main
// file at one of them is answered with FORK (true) unless a frozen process below
// already holds that point or a later one, or nothing was read since the snapshot
// below; a read that would run past the next point not yet held is shortened to
// end there (*count), so the next read starts exactly at it. Off with the progress
// rule (QUARVELLE_SNAP_UNITS=off).
//
// The body snapshot (point 2) lets an edit anywhere in the body resume from there
// rather than from the launch (the first progress snapshot waits for output and a
// million tokens, well into the document): a first edit on the first page of the
// benchmark's 100-page article went from 1.34 s (a new launch) to 0.31 s on a
// loaded machine.
//
// The begin-line snapshot (point 1) is a rule of its own beside the fence,
// progress and anchor rules, as the body snapshot is. It is there for the files
// LaTeX reads while it runs the "\begin{document}" line: the job's .aux above all,
// which the authoritative build rewrites and the host then refreshes on disk. The
// body snapshot comes after that read, and a rollback for an .aux the engine also
// writes goes back to the last read of a file it only reads (the TeX Live tree's
// files are read by the engine itself and leave no trace), the main file's read of
// the begin line: without this snapshot the first refresh after the first
// authoritative build launched the engine anew (format and preamble again). The
// engine can fork only when it asks to READ, not when it asks to open a file, so
// the begin line's read is the last moment before the .aux is opened that the
// driver sees. LaTeX reads that line early, while it looks for the optional date
// after the last \documentclass or \usepackage: an .aux refresh repeats that last
// class or package and the begin line's work before the .aux read. Measured on the
// benchmark's 100-page article (loaded machine, median of 5), the refresh to the
// last page went from 1.52 s to 0.78 s; through the daemon, its rescan from 2.08 s
// to 0.94 s.
bool body_fork_now(tex_engine* engine, const fileentry* entry, const qvl_buffer* data, int32_t position,
                   int32_t* count);
// The start point (SNAP_START_*) a read of the main file at position stands at,
// for a snapshot another rule asks there; SNAP_START_NONE when the start rule
// does not apply (output started, another file, no begin line, rule off).
uint8_t snap_start_point(const tex_engine* engine, const fileentry* entry, const qvl_buffer* data, int32_t position);
// The body offset of a main file's bytes (see body_fork_now), or -1 when no
// uncommented "\begin{document}" begins before `limit`; *line_start (when given)
// gets the begin line's offset.
int32_t snap_body_offset(const unsigned char* bytes, size_t length, size_t limit, int32_t* line_start = nullptr);
bool anchor_fork_now(tex_engine* engine);
void decimate_processes(tex_engine* engine, qvl_ctx* ctx);
void engine_set_view(qvl_engine* engine, int first, int last);
void snap_anchor_targets(int first, int32_t targets[2]);
void anchor_resolve(tex_engine* engine);
int snap_anchor_holder(const snap_summary* summary, int count, int32_t page, int32_t current_pages);
// Marks the entries to keep; returns how many are kept.
int snap_decimate(const snap_summary* summary, int n, int newest_loci, int target, bool* keep);
// Re-arms the anchors once a rollback resumed an older process.
void anchors_after_rollback(tex_engine* engine);
