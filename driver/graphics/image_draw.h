// Image drawing for the page device. Two strategies:
//  - grid drawing: an image that stays axis-aligned on the page (mirrored or
//    turned by a quarter turn included) is resampled by our own separable filter
//    to exactly the device pixels it covers and copied on pixel for pixel; the
//    results are kept across pages in the grid image cache;
//  - transformed drawing: any other image is converted once per render, halved
//    first when it is strongly shrunk, and drawn by cairo with the matrix; a
//    large image drawn twice with the same matrix and alpha is rendered once
//    into a device-space tile.
// Filtering is separable with integer weights (units of 1/16384 per tap); strong
// reductions go through halving levels so that no output pixel skips source
// pixels.
#pragma once

#include <cairo.h>

#include <cstdint>
#include <vector>

#include "bl_device.h"

struct AxisLevel {
    int32_t size;
    double exact;
};

struct Tap {
    int32_t index;
    double weight;
};

// The resampling plan of one axis for a range of output positions.
struct AxisMap {
    std::vector<int32_t> first;   // per output position: its first tap
    std::vector<int32_t> count;   // per output position: number of taps
    std::vector<int32_t> index;   // per tap: source position
    std::vector<int32_t> weight;  // per tap: weight in units of 1/16384; a position's weights sum to 16384
};

void fill_image_core(qvl_ctx* ctx, BlDeviceImpl* dev, qvl_image* image, qvl_matrix ctm, float alpha);
// True when grid drawing handled the image (drawn, or nothing to draw).
bool draw_image_on_grid(qvl_ctx* ctx, BlDeviceImpl* dev, qvl_image* image, qvl_matrix ctm, float alpha);
void blit_image_maybe_tile(BlDeviceImpl* dev, qvl_image* image, cairo_surface_t* converted, qvl_matrix m, float alpha,
                           const TileKey* key);

std::vector<AxisLevel> axis_levels(int32_t n, double scale, bool vertical);
void axis_map(AxisMap* map, int32_t n, int32_t out, int32_t start, int32_t end, double scale, bool bilinear,
              bool vertical);
void bilinear_taps(std::vector<Tap>* taps, double position, int32_t size, double weight);

// The pixel conversion shared by both strategies: a pixmap pixel as premultiplied
// A<<24 | R<<16 | G<<8 | B, each colour limited to its alpha.
uint32_t pixmap_pixel_prgb(const qvl_pixmap* pixmap, int32_t x, int32_t y);
