// Figures and images: keeps what the driver loaded from figure and font files
// consistent with the disk.
//
// State (process-wide, driver thread only):
//   requested_figures  every figure file the document used, with the identity the
//                      file had when last checked; records are never removed.
//   figure_epoch       raised by one whenever cached material derived from a file
//                      was found stale (a figure forgotten, a font file that
//                      changed) or pages must be drawn again (PK fonts arrived).
// Transitions:
//   dvi_note_figure         new record, or a check of the existing one
//   figure check            identity differs -> store it, forget the figure
//   dvi_resmanager_forget_figure  cached images and fonts of the path dropped,
//                           identities refreshed, epoch + 1 when anything matched
// The raster passes compare dvi_figure_epoch() with the value they last saw and
// draw every page again when it moved.
#pragma once

#include <cstdint>

#include "context.h"

struct dvi_resmanager;
struct qvl_image;

int dvi_figure_epoch();
void dvi_figure_epoch_raise();
// Puts the epoch back to a value read earlier (a load that must not count as a change).
void dvi_figure_epoch_set(int epoch);

// An input stream of a resource through the manager's hooks; NULL when there is
// none or opening it failed.
qvl_stream* dvi_resmanager_open_stream(qvl_ctx* ctx, dvi_resmanager* manager, int kind, const char* name);
// The image of a figure path, cached per path; load errors propagate.
qvl_image* dvi_resmanager_get_img(qvl_ctx* ctx, dvi_resmanager* manager, const char* path);
// Records the figure, or checks it when already recorded. manager may be NULL.
void dvi_note_figure(qvl_ctx* ctx, dvi_resmanager* manager, const char* path);
// 1 when the two paths name the same resource: equal after leading "./" removal,
// or one a suffix of the other starting right after a '/'.
int dvi_same_resource(const char* a, const char* b);
// Checks every recorded figure and every font slot; the number of changes.
int dvi_revalidate_figures(qvl_ctx* ctx, dvi_resmanager* manager);
// Drops every cached image and reloads every font slot of the path; the number
// of things dropped.
int dvi_resmanager_forget_figure(qvl_ctx* ctx, dvi_resmanager* manager, const char* path);
// Frees the manager's images (called when the manager is freed).
void dvi_resmanager_free_images(qvl_ctx* ctx, dvi_resmanager* manager);
