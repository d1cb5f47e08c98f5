// DVI interpretation: sizes the instructions of a growing XDV or DVI stream and
// runs complete ones against a dvi_state, turning characters, glyph arrays and
// rules into device calls and handing specials to the special dispatcher. The
// same code runs the DVI programs inside VF character packets.
//
// The interpreter keeps no state of its own beyond the context and two
// process-wide values: the font drop hook and the default paper size (read
// once from QUARVELLE_PAPER or dvipdfmx.cfg).
#pragma once

#include <cstddef>
#include <cstdint>

#include "context.h"

struct dvi_context;
struct dvi_state;

// Called whenever glyphs of a font are dropped while drawing.
typedef void (*dvi_font_drop_hook)(const char* font, const char* reason);
void dvi_set_font_drop_hook(dvi_font_drop_hook hook);

// Big-endian parameters of k = 1..4 bytes.
uint32_t decode_uB(const unsigned char* bytes, int k);
int32_t decode_sB(const unsigned char* bytes, int k);
uint32_t read_uB(const unsigned char** cursor, int k);

// The whole length of the instruction at bytes (> 0), 0 for an invalid opcode,
// -1 when nothing is available, or minus the bytes needed before the length can be
// told. `kind` is the state's kind; no length depends on it.
int64_t dvi_instr_size(const unsigned char* bytes, size_t available, uint32_t kind);
int64_t dvi_preamble_size(const unsigned char* bytes, size_t available);
const char* dvi_opname(unsigned char opcode);

// Runs a complete preamble: sets the context's DVI unit. 0 when the first byte is
// not pre.
int dvi_preamble_parse(qvl_ctx* ctx, dvi_context* context, dvi_state* state, const unsigned char* bytes);

// Executes one complete instruction (the caller has sized it) in the page-level
// state, or in the given one. 1 to go on; 0 after eop, pre, post, post_post, the
// opcodes without DVI meaning, or a special that failed.
int dvi_interp(qvl_ctx* ctx, dvi_context* context, const unsigned char* bytes);
int dvi_interp_sub(qvl_ctx* ctx, dvi_context* context, dvi_state* state, const unsigned char* bytes);
// Between pages: a complete special is handed to the colour-stack initialisation;
// anything else is ignored.
int dvi_interp_init(qvl_ctx* ctx, dvi_context* context, const unsigned char* bytes, size_t available);

// Page prescan from a bop: the paper size and landscape flag that the page's
// leading specials set (default paper otherwise). Returns the offset of the first
// instruction that is no push, pop or special; -1 when nothing is available; ~n
// when a special is cut off (n: the offset of its text, or just after it).
int64_t dvi_interp_bop(const unsigned char* bytes, size_t available, float* width, float* height,
                       uint8_t* landscape);

void dvi_default_paper(float* width, float* height);
// 0 when text begins with a known paper name (sizes set), else 1.
int paper_named(const char* text, float* width, float* height);
// Forgets the cached default paper, so the next call reads the environment again.
void dvi_default_paper_forget();

// Hands the pending text run to the device with the state's fill colour and alpha.
void dvi_context_flush_text(qvl_ctx* ctx, dvi_context* context, dvi_state* state);
