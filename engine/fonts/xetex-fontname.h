// Native font names: a \font name that is not a TFM file ("[file.otf:1]/GR:+smcp",
// "Family Name/B/I:mapping=tex-text;color=FF0000") split into font, variant and
// feature texts, opened as a file or a system font, given its layout engine and
// its shaping options. The parse is forgiving: a bad item is one warning and is
// skipped; nothing in a feature text makes loading fail.
//
// Results of one load are left in the loaded_font_* globals and
// native_font_type_flag for the font loader, which reads them right after.
#pragma once

#include <cstdint>

#include <hb.h>

#include "xetex-core.h"
#include "xetex-layout.h"

namespace qx {

// Set by find_native_font: 0xFFFE when a layout engine was made.
extern int32_t native_font_type_flag;

// The engine handle of the native font named name (NUL-terminated UTF-8) at
// size (scaled points, or -1000 × a scale factor), or null.
void* find_native_font(const char* name, scaled size);

XeTeXLayoutEngine loadOTfont(PlatformFontRef fontRef, XeTeXFont font, scaled scaled_size, const char* cp1);

// 1: a common key ("mapping", "extend", "slant", "embolden", "letterspace",
// "color") read from the item [feat, end); -1: a common key, malformed; 0: none.
int readCommonFeatures(const char* feat, const char* end, float* extend, float* slant, float* embolden,
                       float* letterspace, uint32_t* rgbValue);

double read_double(const char** s);
uint32_t read_rgb_a(const char** cp);
bool readFeatureNumber(const char* s, const char* e, hb_tag_t* f, int* v);
hb_tag_t read_tag_with_param(const char* cp, int* param);
// The text just after prefix when str begins with it, else null.
const char* strstartswith(const char* s, const char* prefix);

// 16.16 of a double: the integer part of x × 65536 + 0.5 (so negative values do
// not round symmetrically).
inline scaled D2Fix(double d) { return static_cast<scaled>(d * 65536.0 + 0.5); }
inline double Fix2D(scaled f) { return f / 65536.0; }

}  // namespace qx
