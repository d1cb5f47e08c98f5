// Graphite feature and setting names of a layout engine's face, for the feature
// text of a native font name ("Ligatures=Rare"). Labels are read in US English
// (language 0x409) as UTF-8.
#pragma once

#include <cstdint>

#include "xetex-layout.h"

namespace qx {

// The id of the feature whose id is the tag made from the name, or whose label
// begins with the name; -1 when none (or the face has no Graphite tables).
int32_t findGraphiteFeatureNamed(XeTeXLayoutEngine engine, const char* name, int namelength);
// The value of the feature's setting whose label begins with the name; -1 when none.
int32_t findGraphiteFeatureSettingNamed(XeTeXLayoutEngine engine, uint32_t id, const char* name, int namelength);
// Parses one item "feature name=setting name" of [start, end): true when both were found.
bool findGraphiteFeature(XeTeXLayoutEngine engine, const char* start, const char* end, hb_tag_t* feature,
                         int* value);

}  // namespace qx
