// Scanning keywords, numbers, dimensions, glue and rules.
#include "xetex-scanning.h"

#include "xetex-stub.h"

namespace qx {

// Gives every scanning routine the same body: a call to not_implemented with the routine's own
// name, with no argument read and no token fetched. Most are void, so their signatures carry no
// result; scan_keyword, effective_char and scan_rule_spec declare one but have no return
// statement, which is valid only while not_implemented never returns.
bool scan_keyword(const char* /*s*/) { not_implemented("scan_keyword"); }
void scan_int() { not_implemented("scan_int"); }
void scan_char_num() { not_implemented("scan_char_num"); }
void scan_usv_num() { not_implemented("scan_usv_num"); }
void scan_eight_bit_int() { not_implemented("scan_eight_bit_int"); }
void scan_char_class() { not_implemented("scan_char_class"); }
void scan_char_class_not_ignored() { not_implemented("scan_char_class_not_ignored"); }
void scan_four_bit_int() { not_implemented("scan_four_bit_int"); }
void scan_four_bit_int_or_18() { not_implemented("scan_four_bit_int_or_18"); }
void scan_math_class_int() { not_implemented("scan_math_class_int"); }
void scan_math_fam_int() { not_implemented("scan_math_fam_int"); }
void scan_fifteen_bit_int() { not_implemented("scan_fifteen_bit_int"); }
void scan_delimiter_int() { not_implemented("scan_delimiter_int"); }
void scan_xetex_math_char_int() { not_implemented("scan_xetex_math_char_int"); }
void scan_glyph_number(internal_font_number /*f*/) { not_implemented("scan_glyph_number"); }
// Parameter names sit in comments because the body reads none of them, which avoids
// unused-parameter warnings.
int32_t effective_char(bool /*err_p*/, internal_font_number /*f*/, uint16_t /*c*/) { not_implemented("effective_char"); }
// Takes the three flags of scan_dimen plus requires_units; neither function forwards to the other,
// so a change here does not reach scan_dimen.
void xetex_scan_dimen(bool /*mu*/, bool /*inf*/, bool /*shortcut*/, bool /*requires_units*/) { not_implemented("xetex_scan_dimen"); }
void scan_dimen(bool /*mu*/, bool /*inf*/, bool /*shortcut*/) { not_implemented("scan_dimen"); }
void scan_decimal() { not_implemented("scan_decimal"); }
void scan_glue(small_number /*level*/) { not_implemented("scan_glue"); }
void scan_normal_glue() { not_implemented("scan_normal_glue"); }
void scan_mu_glue() { not_implemented("scan_mu_glue"); }
int32_t scan_rule_spec() { not_implemented("scan_rule_spec"); }
void mu_error() { not_implemented("mu_error"); }
void scan_and_pack_name() { not_implemented("scan_and_pack_name"); }

}  // namespace qx
