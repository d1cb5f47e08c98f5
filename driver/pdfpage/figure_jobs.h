// Figure flattening jobs: a flattened PDF figure is rendered by a child
// process (this program run with --pdfpage-render-figure) so that a slow or
// crashing figure can neither stall nor kill the driver.
//
// State (process-wide, main thread; the child shares only files):
//   running job  none -> running (fj_start) -> ended (fj_poll returns 1, the
//                result cached under its render key) -> none (fj_end). At most
//                one; stopped (fj_end, its process group killed) when it outlives
//                QUARVELLE_PDFPAGE_FIGURE_RENDER_MAX_MS, when its scale is no
//                longer wanted, or on reset.
//   idle queue   up to 32 (key, image kept alive, scale), oldest first: entries
//                leave when the idle step starts them or finds them cached, on
//                a scale change, when the page writer starts one itself, when a
//                33rd pushes the oldest out, or on reset.
// Invariants: a job holds a reference to its figure image and owns its two
// temporary files until fj_end; a failed render stays cached (not call-bound),
// so it is not retried at that scale until evicted.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pdfpage_internal.h"

struct qvl_image;
struct qvl_pixmap;

// Whether scales a and b are the same render scale.
bool same_scale(float a, float b);

// Starts the child for (key, image, scale): true when it runs; otherwise a
// failed render is cached under the key.
bool fj_start(qvl_ctx* ctx, uint64_t key, qvl_image* image, float scale);
// Waits up to `ms` for the running job: 1 when it ended (result cached), else 0.
int fj_poll(qvl_ctx* ctx, int ms);
// Stops and forgets the running job (its process group killed, files removed).
void fj_end(qvl_ctx* ctx);
bool fj_running();
uint64_t fj_key();
float fj_scale();
bool fj_waited();
void fj_set_waited();

// Takes the key off the idle queue (true when it was there).
bool fq_take(qvl_ctx* ctx, uint64_t key);
// Queues (key, image, scale) unless queued or running; the oldest goes at 33.
void fq_push(qvl_ctx* ctx, uint64_t key, qvl_image* image, float scale);
// Drops every queued render and stops the running one.
void figure_jobs_reset(qvl_ctx* ctx);

// Fills an entry's planes, sizes and dictionaries from a rendered pixmap; any
// failure marks the entry failed.
void figure_encode(rc_entry* e, const qvl_pixmap* pixmap);
// Deflates a plane, as is or with the PNG Up predictor when that is strictly
// smaller; 1 unless the buffer failed.
int deflate_figure(const unsigned char* plane, int width, int height, int components, vb* out, int* predictor);
// The image dictionaries of a render entry from its size and predictor flags.
void figure_dicts(rc_entry* e, int rgb_predictor, int alpha_predictor);

// The render of a flattened figure as embedded at target_w x target_h pixels:
// the render itself when the target is not smaller, else its box-reduced
// version (cached under a key derived from the render key and the target).
// Null with the status set (the render's own, else writer_error).
rc_entry* figure_render_for(qvl_ctx* ctx, uint64_t render_key, int target_w, int target_h);

// Reads a whole file (at most 2 GiB); true when complete and the buffer is sound.
bool read_file(const char* path, vb* out);
// Checks an answer file of the child and fills the render entry's planes; false
// for any damage: a malformed header, sizes outside 1..8192, lengths that do
// not add up to the file, or a plane that does not inflate to exactly its rows.
bool answer_parse(const unsigned char* data, size_t len, rc_entry* e);
// Writes an encoded render as an answer file (opened "r+b"); false on failure.
bool answer_write(const char* path, const rc_entry* e, int rgb_predictor, int alpha_predictor);

// The program run as the figure child; empty: this executable. For tests.
void fj_set_child_program(const char* path);
