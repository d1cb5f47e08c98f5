// OpenType scripts, languages and features of a font, for the font-query
// primitives: read from GSUB and GPOS through HarfBuzz on the font instance's
// face. Tags are OpenType tags (first character in the high byte); 0 is none.
#pragma once

#include <cstdint>

#include <hb.h>

#include "xetex-layout.h"

namespace qx {

// The scripts come from the longer of GSUB's and GPOS's script lists (GPOS's on
// a tie).
unsigned int countScripts(XeTeXFont font);
hb_tag_t getIndScript(XeTeXFont font, unsigned int index);
// The language systems of the script in GSUB plus those in GPOS.
unsigned int countLanguages(XeTeXFont font, hb_tag_t script);
// One index tried against GSUB's languages, then against GPOS's.
hb_tag_t getIndLanguage(XeTeXFont font, hb_tag_t script, unsigned int index);
// GSUB's features of the language system, then GPOS's; language 0 is the default
// language system.
unsigned int countFeatures(XeTeXFont font, hb_tag_t script, hb_tag_t language);
hb_tag_t getIndFeature(XeTeXFont font, hb_tag_t script, hb_tag_t language, unsigned int index);

}  // namespace qx
