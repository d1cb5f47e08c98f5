// Named colour spaces that PDF code and shadings refer to: the entries of
// /ColorSpace dictionaries given with pdf:put (device spaces, ICC-based spaces
// and indexed spaces over any of them), and the component counts (/N) of the
// ICC profile streams given with pdf:stream or pdf:fstream. There is no colour
// management: an ICC-based space is drawn as the device space with its number
// of components (gray, RGB or CMYK), an indexed one through its lookup table.
//
// State: the context's registry (dvi_context::spaces) lives as long as the
// context; a name given again replaces its entry. Spaces are numbered from 1
// in the graphics state (0 is "device colour by the count of numbers").
// Driver thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "context.h"
#include "vstack.h"

struct dvi_context;

enum : int32_t { DVI_SPACES_MAX = 1024, DVI_INDEX_MAX = 255 };

struct dvi_colour_space {
    char name[48];       // "/Name" of a dictionary entry without the slash, or "@name" of a stream
    int32_t components;  // of the space's own colours: 1, 3 or 4; 1 for indexed
    int32_t base;        // indexed: the base's components (1, 3 or 4); 0 otherwise
    int32_t hival;       // indexed: the highest index
    uint8_t* lookup;     // indexed: (hival + 1) * base bytes
};

// pdf:put text (after "put "): every /ColorSpace dictionary entry in it that is
// understood is registered; others are reported with their reason.
void dvi_colour_spaces_put(qvl_ctx* ctx, dvi_context* context, const char* start, const char* end);
// pdf:stream or pdf:fstream text (after the keyword): "@name (...) << /N n >>"
// registers the stream as an n-component space for [/ICCBased @name].
// 1 when it was registered.
int dvi_colour_stream(qvl_ctx* ctx, dvi_context* context, const char* start, const char* end);
// Components of a device space's name (DeviceGray, DeviceRGB, DeviceCMYK, their
// abbreviations and the calibrated ones), 0 for any other name.
int dvi_device_components(const char* name);
// The space's number (1..), 0 when the name is not registered.
int32_t dvi_colour_space_find(const dvi_context* context, const char* name);
// The colour of `n` numbers in space `space` (0: gray, RGB or CMYK by n) as RGB;
// false when the count does not fit the space.
bool dvi_colour_space_rgb(const dvi_context* context, int32_t space, const float* values, int n, float rgb[3]);
// Components a colour in the space takes (0 when the space is unknown).
int dvi_colour_space_components(const dvi_context* context, int32_t space);
void dvi_colour_spaces_free(qvl_ctx* ctx, dvi_context* context);
// The text with every object reference "@name" written as the name "/@name",
// so that the PDF parser reads dictionaries that refer to objects.
std::string dvi_refs_as_names(const char* start, const char* end);
// Parses a put's object text (as dvi_refs_as_names writes it) onto `vs`: true, with
// its first value, when the text is one whole command giving at least one value.
// Parser errors are thrown to the caller's qvl_try.
bool dvi_parse_put_value(qvl_ctx* ctx, vstack* vs, const std::string& text, vstack_val* first);
