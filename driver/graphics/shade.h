// Smooth shadings as the page devices draw them: axial (PDF shading type 2)
// and radial (type 3) colour ramps whose colour function has been reduced to
// RGB stops, so devices never see PDF functions or colour spaces.
//
// A shade is immutable once made and reference-counted: the display list keeps
// one reference per recorded entry, the registry that made it another.
#pragma once

#include <cstdint>

#include "context.h"
#include "geometry.h"

enum : int32_t { QVL_SHADE_AXIAL = 2, QVL_SHADE_RADIAL = 3 };
enum : int32_t { QVL_SHADE_MAX_STOPS = 4096 };

// The colour at offset t along the ramp: 0 at the start point or circle, 1 at
// the end. Stops come in ascending t, and two stops at the same t make a jump.
struct qvl_shade_stop {
    float t;
    float rgb[3];
};

struct qvl_shade {
    int32_t refs;
    int32_t type;      // QVL_SHADE_AXIAL or QVL_SHADE_RADIAL
    float coords[6];   // axial x0 y0 x1 y1; radial x0 y0 r0 x1 y1 r1 (shading space)
    uint8_t extend_start, extend_end;
    int32_t stop_count, stop_cap;
    qvl_shade_stop* stops;
};

// A shade with room for `stops` stops (stop_count 0), reference count 1.
qvl_shade* qvl_new_shade(qvl_ctx* ctx, int32_t stops);
qvl_shade* qvl_keep_shade(qvl_ctx* ctx, qvl_shade* shade);
// Frees the shade at its last reference; null is ignored.
void qvl_drop_shade(qvl_ctx* ctx, qvl_shade* shade);
// Appends a stop; false when the shade is full or t goes backwards.
bool qvl_shade_add_stop(qvl_shade* shade, float t, const float rgb[3]);
// The colour at t (clamped to the domain): linear between neighbouring stops.
void qvl_shade_colour_at(const qvl_shade* shade, float t, float rgb[3]);
// Whether the shade can be drawn: a known type, finite geometry, at least one
// stop, radii not negative.
bool qvl_shade_valid(const qvl_shade* shade);
