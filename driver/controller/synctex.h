// The SyncTeX index of the engine's growing SyncTeX output, and forward and
// inverse search over it (record shapes: common/qvcommon/synctex_records.h).
//
// The index does not parse the text fully: it keeps the byte offsets of the
// lines that delimit pages ("{" n and "}" n) and input files ("Input:" and the
// engine's "/" tag end records), updated each time the buffer grows and cut
// back when a rollback shortens it. The searches parse the few lines they need
// from these offsets, and only complete pages (whose "}" has arrived).
//
// State of the index
//   scanning  --synctex_update-->          scanning (offsets appended)
//   scanning  --inconsistent record-->     broken (one "[synctex]" line; nothing
//                                          more is indexed and every search misses)
//   broken    --synctex_rollback below     scanning (indexing resumes from the cut)
//               the bad record's end-->
//   any       --synctex_rollback(0)-->     empty (a new SyncTeX file was opened)
// A page dropped by the engine as too large ("}" numbered one below its "{")
// is not an inconsistency: its open entry is dropped and indexing goes on.
//
// Invariants
//   - every offset is below `scanned`, the offsets of each list ascend;
//   - `pages` holds "{" and "}" offsets alternately: its count / 2 pages are
//     complete, an odd count means a page is open;
//   - an input whose end record has been read is stored as ~offset (negative)
//     and listed in `closing_offsets` / `closing_inputs` (equal lengths);
//   - `line_start` <= `scanned` once an update has run: the bytes between are
//     a line not yet ended, examined when its line feed arrives.
//
// The forward target lives in the index (set by synctex_set_target, advanced by
// synctex_find_target, clamped by rollback). Single-threaded: the main loop and
// the query answering that runs inside it.
#pragma once

#include <cstdint>

#include "context.h"

// A growable list of 32-bit offsets: 32 entries at the first append, then doubling.
struct synctex_ints {
    int32_t* data;
    int32_t count, capacity;
};

struct synctex_target {
    char path[1024];  // empty: no target
    int32_t line;
    int32_t page;        // the page the editor shows (always 0 from this driver)
    int32_t next_input;  // inputs before this one were compared with the path
    bool input_found;
    int32_t tag;          // the matched input's tag, once found
    int32_t cursor;       // next complete page to search
    int32_t best_page;    // -1: none
    int32_t best_line;
    int32_t best_h, best_v;
};

struct synctex_index {
    synctex_ints inputs;           // entry i: offset of tag i + 1's "Input:" line (~offset once closed)
    synctex_ints pages;            // "{" and "}" offsets alternately
    synctex_ints closing_offsets;  // offset of each "/" line read
    synctex_ints closing_inputs;   // the input (tag - 1) each one closed
    int32_t line_start;            // first byte of the line being read
    int32_t scanned;               // bytes examined
    int32_t broken_end;            // 0, or the end (after its line feed) of the record that broke the index
    synctex_target target;
};

synctex_index* synctex_new(qvl_ctx* ctx);
void synctex_free(qvl_ctx* ctx, synctex_index* index);
// Examines the bytes of `data` not examined yet; a shorter buffer than before
// rolls the index back first. True when the page or input count changed.
bool synctex_update(qvl_ctx* ctx, synctex_index* index, qvl_buffer* data, int* pages, int* inputs);
// Forgets everything at or beyond byte `length`.
void synctex_rollback(qvl_ctx* ctx, synctex_index* index, int length);
int synctex_page_count(const synctex_index* index);   // complete pages (0 for no index)
int synctex_input_count(const synctex_index* index);  // inputs seen (0 for no index)
// Offsets of the page's "{" and "}" lines; false when the page is not complete.
bool synctex_page_offset(const synctex_index* index, int page, int32_t* start, int32_t* end);
// Offset of input i's "Input:" line (tag i + 1), or -1 when there is none.
int32_t synctex_input_offset(const synctex_index* index, int i);
bool synctex_input_closed(const synctex_index* index, int i);
bool synctex_broken(const synctex_index* index);
// Marks the index broken by the record ending at `end` (after its line feed);
// prints nothing: the caller has printed its one "[synctex]" line.
void synctex_mark_broken(synctex_index* index, int32_t end);

// ---- forward search (synctex_forward.cpp) ----------------------------------------
// Sets the target (a null or empty path clears it). The path is relative to the
// document folder, lexically normalised (relative_path), in fewer than 1024 bytes.
void synctex_set_target(synctex_index* index, const char* path, int line);
bool synctex_has_target(const synctex_index* index);
// True when a new result is available: the page (from 0) and the point in
// SyncTeX units. Called after each engine step; resumes where it stopped. Input
// names are taken relative to `document_dir`, the engine's working directory.
bool synctex_find_target(qvl_ctx* ctx, synctex_index* index, qvl_buffer* bytes, const char* document_dir, int* page,
                         float* x, float* y);

// ---- inverse search (synctex_inverse.cpp) ----------------------------------------
// Looks up the click (x, y) in SyncTeX units on `page`; true when an answer was
// written with editor_synctex, false on a miss (the caller answers synctex-miss).
bool synctex_scan(qvl_ctx* ctx, synctex_index* index, qvl_buffer* bytes, const char* document_dir, int page, int x,
                  int y, int request_id);
