// Box and node display, tracing diagnostics and font-kind errors.
#pragma once

#include <cstddef>
#include <cstdint>
#include "xetex-core.h"

namespace qx {

// Declares the printing side of the engine: boxes, node lists, glue, parameter names and running
// totals shown in readable form, the bracketing of diagnostic output, and the errors raised when a
// font is of the wrong kind. Nodes are passed as int32_t memory indices and dimensions as scaled
// values; the functions return nothing.
void show_box(int32_t p);
void short_display_n(int32_t p, int32_t m);
void show_node_list(int32_t p);
void short_display(int32_t p);
void show_activities();
void begin_diagnostic();
void end_diagnostic(bool blank_line);
void print_font_and_char(int32_t p);
void print_mark(int32_t p);
void print_rule_dimen(scaled d);
void print_glue(scaled d, int32_t order, const char* s);
void print_spec(int32_t p, const char* s);
void print_fam_and_char(int32_t p);
void print_delimiter(int32_t p);
void print_subsidiary_data(int32_t p, UTF16_code c);
void show_info();
void print_style(int32_t c);
void print_skip_param(int32_t n);
void print_param(int32_t n);
void print_length_param(int32_t n);
void print_totals();
void not_aat_font_error(int32_t cmd, int32_t c, int32_t f);
void not_aat_gr_font_error(int32_t cmd, int32_t c, int32_t f);
void not_ot_font_error(int32_t cmd, int32_t c, int32_t f);
void not_native_font_error(int32_t cmd, int32_t c, int32_t f);

}  // namespace qx
