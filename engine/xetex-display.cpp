// Box and node display, tracing diagnostics and font-kind errors.
#include "xetex-display.h"

#include "xetex-stub.h"

namespace qx {

void show_box(int32_t /*p*/) { not_implemented("show_box"); }
void short_display_n(int32_t /*p*/, int32_t /*m*/) { not_implemented("short_display_n"); }
void show_node_list(int32_t /*p*/) { not_implemented("show_node_list"); }
void short_display(int32_t /*p*/) { not_implemented("short_display"); }
void show_activities() { not_implemented("show_activities"); }
void begin_diagnostic() { not_implemented("begin_diagnostic"); }
void end_diagnostic(bool /*blank_line*/) { not_implemented("end_diagnostic"); }
void print_font_and_char(int32_t /*p*/) { not_implemented("print_font_and_char"); }
void print_mark(int32_t /*p*/) { not_implemented("print_mark"); }
void print_rule_dimen(scaled /*d*/) { not_implemented("print_rule_dimen"); }
void print_glue(scaled /*d*/, int32_t /*order*/, const char* /*s*/) { not_implemented("print_glue"); }
void print_spec(int32_t /*p*/, const char* /*s*/) { not_implemented("print_spec"); }
void print_fam_and_char(int32_t /*p*/) { not_implemented("print_fam_and_char"); }
void print_delimiter(int32_t /*p*/) { not_implemented("print_delimiter"); }
void print_subsidiary_data(int32_t /*p*/, UTF16_code /*c*/) { not_implemented("print_subsidiary_data"); }
void show_info() { not_implemented("show_info"); }
void print_style(int32_t /*c*/) { not_implemented("print_style"); }
void print_skip_param(int32_t /*n*/) { not_implemented("print_skip_param"); }
void print_param(int32_t /*n*/) { not_implemented("print_param"); }
void print_length_param(int32_t /*n*/) { not_implemented("print_length_param"); }
void print_totals() { not_implemented("print_totals"); }
void not_aat_font_error(int32_t /*cmd*/, int32_t /*c*/, int32_t /*f*/) { not_implemented("not_aat_font_error"); }
void not_aat_gr_font_error(int32_t /*cmd*/, int32_t /*c*/, int32_t /*f*/) { not_implemented("not_aat_gr_font_error"); }
void not_ot_font_error(int32_t /*cmd*/, int32_t /*c*/, int32_t /*f*/) { not_implemented("not_ot_font_error"); }
void not_native_font_error(int32_t /*cmd*/, int32_t /*c*/, int32_t /*f*/) { not_implemented("not_native_font_error"); }

}  // namespace qx
