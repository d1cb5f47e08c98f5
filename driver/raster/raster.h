// Page raster output: decides page by page which pages changed (a digest of
// their DVI bytes), announces them, and writes a PNG, raw RGB24 or one-page PDF
// file for every changed page inside the view window into the raster folder,
// under a temporary name renamed into place. Also serves render requests for
// single pages, holds pages whose PDF waits for figure renders, and reports
// fonts dropped while a page is drawn.
//
// Page files: <dir>/p<page>-g<generation>.<ext>, or p<page>-g<gen>-c<epoch>.<ext>
// once the naming epoch is above 0; ext pdf, png or rgb (raw: rows of
// width x 3 bytes R, G, B, top down, nothing else). Temporary names:
// <dir>/.tmp-p<page>.<ext>. The daemon's raster cache relies on both.
#pragma once

#include <cstdint>

#include "context.h"

struct qvl_engine;
struct raster_state;

enum : int {
    RASTER_PNG = 0,
    RASTER_RAW = 1,
    RASTER_PDF = 2,
};

enum : int { RASTER_NO_WINDOW = 2147483647 };

// `directory` is the folder's spelling in page paths; page files are written through
// `directory_fd` (the folder opened once without following a link), which the state
// takes over. Without a descriptor the folder is opened here the same way.
raster_state* raster_new(qvl_ctx* ctx, const char* directory, int directory_fd = -1);
void raster_free(qvl_ctx* ctx, raster_state* raster);
bool raster_format_of_string(const char* name, int* format);
void raster_set_pdf_max_bytes(raster_state* raster, int64_t bytes);
bool raster_configure(raster_state* raster, int format, float resolution, float scale);
bool raster_set_window(raster_state* raster, int first, int last);
int raster_window_first(const raster_state* raster);
int raster_window_last(const raster_state* raster);
int raster_pass(qvl_ctx* ctx, raster_state* raster, qvl_engine* engine, int generation);
int raster_pass_yielding(qvl_ctx* ctx, raster_state* raster, qvl_engine* engine, int generation);
int raster_pass_cut(const raster_state* raster);
bool raster_change_announced(const raster_state* raster, int generation);
void raster_trim(raster_state* raster, int pages);
bool raster_render_page(qvl_ctx* ctx, raster_state* raster, qvl_engine* engine, int page, int generation);
bool raster_awaiting(const raster_state* raster);
bool raster_figures_ready(raster_state* raster);
float raster_session_k(const raster_state* raster);
void raster_report_font_drop(const char* font, const char* reason);
extern int raster_current_page;
