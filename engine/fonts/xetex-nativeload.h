// Native fonts in the engine's font tables: loading a native font into the
// per-font arrays, native character and word nodes, locale line breaks of a run
// of native text, and the warnings of the font layer.
//
// State: the ICU line-break iterator and the locale it was made for live from one
// paragraph to the next (an iterator for another locale replaces it); once one
// exists it is preferred to Graphite breaking. Everything else here lives in the
// font arrays.
#pragma once

#include <cstdint>

#include "xetex-core.h"

namespace qx {

// The native font of `name_of_file` at size s as a new (or an equal, already
// loaded) font number; 0 when it cannot be loaded. u, nom and aire name the font
// in messages.
internal_font_number load_native_font(int32_t u, str_number nom, str_number aire, scaled s);

// The metrics of an OpenType/Graphite font, in scaled points.
void ot_get_font_metrics(void* engine, scaled* ascent, scaled* descent, scaled* xheight, scaled* capheight,
                         scaled* slant);

void linebreak_start(internal_font_number f, int32_t localeStrNum, const uint16_t* text, int32_t textLength);
// The next break offset, negative at the end.
int32_t linebreak_next();
// Closes the line-break iterator at the end of a run: a later run's string
// numbers name other locales.
void forget_linebreak_iterator();

int32_t get_tracing_fonts_state();
void font_feature_warning(const void* featureNameP, int32_t featLen, const void* settingNameP, int32_t setLen);
// kind 0: loaded, 1: not found, 2: not usable.
void font_mapping_warning(const void* mappingNameP, int32_t mappingNameLen, int32_t warningType);

}  // namespace qx
