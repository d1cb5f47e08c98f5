// Character protrusion codes.
//
// State: two process-wide maps (left and right side) from (font, code) to the
// \lpcode/\rpcode value; the code is a character of a TFM font or a glyph id of a
// native font. Values are stored at once and never restored by groups. The maps
// outlive a run (they are process state, copied into every forked snapshot), so
// each run starts by clearing them: a format bake and a document run may share a
// process, and the bake's codes must not reach the document.
#include "xetex-protrusion.h"

#include <map>
#include <utility>

namespace qx {

namespace {

using cp_key = std::pair<int32_t, uint32_t>;

std::map<cp_key, int32_t>& cp_map(int32_t side) {
    static std::map<cp_key, int32_t> left_prot;
    static std::map<cp_key, int32_t> right_prot;
    return side == 0 ? left_prot : right_prot;
}

}  // namespace

int32_t get_cp_code(internal_font_number f, uint32_t code, int32_t side) {
    const auto& m = cp_map(side);
    const auto it = m.find(cp_key{f, code});
    return it == m.end() ? 0 : it->second;
}

void set_cp_code(internal_font_number f, uint32_t code, int32_t side, int32_t value) {
    cp_map(side)[cp_key{f, code}] = value;
}

void reset_cp_codes() {
    cp_map(0).clear();
    cp_map(1).clear();
}

}  // namespace qx
