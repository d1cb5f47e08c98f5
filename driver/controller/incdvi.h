// The incremental DVI index: finds the finished pages in the engine's growing XDV
// output (or in a whole .dvi/.xdv file) and draws them through its DVI context.
//
// State:
//   scanned   offset up to which instructions have been sized; 0 before the
//             preamble was read;
//   prepared  offset up to which the instructions that matter outside pages (font
//             definitions, colour-stack initialisations) have run; <= scanned;
//   offsets   bop, eop, bop, eop ... of the pages found; an odd count means the last
//             page has begun but not ended;
//   shipped   eops indexed since the index was made; rollbacks never lower it;
//   stamps    one per offset, fresh each time the offset is indexed (process-wide
//             unique, never 0): a page keeps its stamp while neither its bytes nor
//             those between it and the page before can have changed;
//   source    the buffer last indexed; another buffer resets the index first;
//   stopped   the offset of an instruction that cannot be sized or breaks the
//             bop/eop alternation (a corrupt file): indexing stops there, earlier
//             pages stay, and one "[dvi]" line says so. A rollback below it clears it.
// Transitions:
//   incdvi_update   the buffer grew: size on from scanned; it shrank below scanned:
//                   drop offsets at or past the cut, and one more, and scan again
//                   from there
//   incdvi_reset    the output is gone: everything back to 0 (fonts stay)
//   incdvi_render_page  prepared moves forward to the page's bop, never back
// Each byte is sized once and prepared at most once; drawing interprets one page.
// Single-threaded.
#pragma once

#include <cstdint>

#include "context.h"
#include "display_list.h"

struct incdvi;
struct dvi_hooks;
struct dvi_context;
struct fileentry;

incdvi* incdvi_new(qvl_ctx* ctx, dvi_hooks* hooks);
void incdvi_free(qvl_ctx* ctx, incdvi* index);
void incdvi_reset(qvl_ctx* ctx, incdvi* index);
// Brings the index in line with the buffer; NULL resets it.
void incdvi_update(qvl_ctx* ctx, incdvi* index, qvl_buffer* data);
int incdvi_page_count(incdvi* index);
bool incdvi_output_started(incdvi* index);
int32_t incdvi_last_offset(incdvi* index);
// The stamp of a complete page (its eop's), 0 when there is no such page. The
// index is told of every cut (incdvi_update sees the buffer shrink, incdvi_reset),
// and a cut at or below a page's eop re-indexes it under a new stamp: an unchanged
// stamp means unchanged bytes from the previous page's eop to this page's eop.
uint64_t incdvi_page_stamp(incdvi* index, int page);
// The bop and eop offsets of a complete page.
bool incdvi_page_range(incdvi* index, int page, int32_t* begin, int32_t* end);
// The page's size in big points (landscape applied). Requires a complete page.
void incdvi_page_dim(incdvi* index, qvl_buffer* data, int page, float* width, float* height, uint8_t* landscape);
// Draws a complete page onto the device at the given scale.
void incdvi_render_page(qvl_ctx* ctx, incdvi* index, qvl_buffer* data, int page, qvl_device* device, float scale);
// A display list of the page: its size from incdvi_page_dim, drawn by incdvi_render_page.
qvl_display_list* incdvi_render_display_list(qvl_ctx* ctx, incdvi* index, qvl_buffer* data, int page, float scale);
float incdvi_tex_scale_factor(incdvi* index);
dvi_context* incdvi_context(incdvi* index);
void incdvi_forget_figure(incdvi* index, fileentry* entry);
int incdvi_forget_figure_path(qvl_ctx* ctx, incdvi* index, const char* path);
int incdvi_revalidate_figures(qvl_ctx* ctx, incdvi* index);
// Pages shipped in total.
uint64_t incdvi_shipped_total(incdvi* index);
// Polls PK font jobs; *ready is set when fonts arrived. True while work is pending.
bool incdvi_poll_pk(qvl_ctx* ctx, incdvi* index, bool* ready);
