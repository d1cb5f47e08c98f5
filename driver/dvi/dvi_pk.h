// PK fonts made in the background for TeX fonts that have neither a font program
// nor a virtual font, only metrics: the font's bitmap is looked up (kpsewhich) and,
// when missing, made (kpsewhich --mktex=pk, which runs mktexpk) by background jobs;
// pages are drawn without its glyphs meanwhile, and drawn again once it arrives.
//
// States of a request (one per TeX font and resolution):
//   0 looking up   a "kpsewhich --format=pk" job runs (or waits for a free place)
//   1 making       a "kpsewhich --format=pk --mktex=pk" job runs (or waits)
//   2 waiting      after a first failure, until retry_at
//   3 ready        the PK file is loaded in a font slot
//   4 unavailable  its glyphs stay dropped
// Transitions: 0 -> 3 (pk_poll finds a path, pk_take loads it); 0 -> 1 (no path);
// 1 -> 3; 0|1 -> 2 on a first failure (pk_fail) and -> 4 on the second or a final
// one; 2 -> 0 when retry_at has passed (pk_poll); 3 -> 0 when the slot lost its font
// and no failure was counted before, 3 -> 4 otherwise (dvi_resmanager_pk_font).
// Invariants: at most 4 requests have jobs, at most 2 of them in state 1; only
// states 0 and 1 have a job; a request lives as long as its resource manager, whose
// freeing kills and frees the jobs. The manager's ready byte is set when a request
// a page waited for became ready; pk_news reports it once, pk_repaint clears it
// and raises the figure epoch. Driver thread only; the jobs are processes.
#pragma once

#include <cstdint>

#include "context.h"

struct dvi_resmanager;
struct dvi_tex_font;
struct dvi_font_entry;
struct dvi_xdv_font_slot;
struct qvl_job;
struct qvl_font;

enum : int32_t {
    PK_LOOKING_UP = 0,
    PK_MAKING = 1,
    PK_WAITING = 2,
    PK_READY = 3,
    PK_UNAVAILABLE = 4,
};

struct pk_request {
    dvi_tex_font* font;
    int64_t dpi;
    char name[256];  // "<font>.<dpi>pk"
    int32_t state;
    qvl_job* job;
    uint64_t requested;  // monotonic ns
    uint64_t started;
    dvi_xdv_font_slot* slot;
    int32_t tries;
    uint64_t retry_at;
    uint8_t waited;  // a page was drawn without it while it was pending
    pk_request* next;
};

// Asked at every TeX font definition; NULL when the font needs no bitmap.
pk_request* dvi_resmanager_request_pk(qvl_ctx* ctx, dvi_resmanager* manager, dvi_tex_font* font, int32_t s, int32_t d);
// The traced PK font of a TeX font entry, or NULL with the reason ("unloadable" or
// "pk_pending") and the name the font drop hook is told. While drawing, a lookup
// younger than 300 ms is waited for.
qvl_font* dvi_resmanager_pk_font(qvl_ctx* ctx, dvi_resmanager* manager, dvi_font_entry* entry, int drawing,
                                 const char** reason, const char** name);
// Polls; the number of requests still looking up, making or waiting.
int dvi_resmanager_poll_pk(qvl_ctx* ctx, dvi_resmanager* manager);
// 1 once after a font that a page waited for became ready.
int dvi_resmanager_pk_news(dvi_resmanager* manager);
// 1 when pages must be drawn again because waited-for fonts arrived (the figure
// epoch is raised).
int dvi_resmanager_pk_repaint(qvl_ctx* ctx, dvi_resmanager* manager);
// Kills and frees every request's job and the requests (the manager's freeing).
void dvi_resmanager_free_pk(qvl_ctx* ctx, dvi_resmanager* manager);

// The job time limit for a QUARVELLE_PK_LIMIT_S value (NULL when unset): a whole
// number from 1 to 3600, else 120.
int pk_limit_seconds(const char* value);
// Tests: the clock the PK unit reads (NULL restores the monotonic clock) and the
// program run in place of kpsewhich (NULL restores it).
void dvi_pk_set_clock(uint64_t (*clock)());
void dvi_pk_set_program(const char* program);
