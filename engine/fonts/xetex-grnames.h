// Graphite features and settings of a layout engine's face: their ids, values and
// names, for the feature text of a native font name ("Ligatures=Rare") and the
// font-query primitives. Labels are read in US English (language 0x409) as UTF-8.
// Without a Graphite face the counts and codes are 0, labels null, lookups -1.
#pragma once

#include <cstdint>

#include "xetex-layout.h"

namespace qx {

uint32_t countGraphiteFeatures(XeTeXLayoutEngine engine);
uint32_t getGraphiteFeatureCode(XeTeXLayoutEngine engine, uint32_t index);
uint32_t countGraphiteFeatureSettings(XeTeXLayoutEngine engine, uint32_t feature);
uint32_t getGraphiteFeatureSettingCode(XeTeXLayoutEngine engine, uint32_t feature, uint32_t index);
// The feature's value among the face's defaults for the engine's language.
uint32_t getGraphiteFeatureDefaultSetting(XeTeXLayoutEngine engine, uint32_t feature);
// Labels owned by the caller, released with gr_label_destroy.
char* getGraphiteFeatureLabel(XeTeXLayoutEngine engine, uint32_t feature);
// The label of the feature's first setting whose value is `setting`; null when none.
char* getGraphiteFeatureSettingLabel(XeTeXLayoutEngine engine, uint32_t feature, uint32_t setting);

// The id of the feature whose id is the tag made from the name, or whose label
// begins with the name; -1 when none (or the face has no Graphite tables).
int32_t findGraphiteFeatureNamed(XeTeXLayoutEngine engine, const char* name, int namelength);
// The value of the feature's setting whose label begins with the name; -1 when none.
int32_t findGraphiteFeatureSettingNamed(XeTeXLayoutEngine engine, uint32_t id, const char* name, int namelength);
// Parses one item "feature name=setting name" of [start, end): true when both were found.
bool findGraphiteFeature(XeTeXLayoutEngine engine, const char* start, const char* end, hb_tag_t* feature,
                         int* value);

}  // namespace qx
