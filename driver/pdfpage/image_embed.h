// Image embedding helpers shared by the file assembly and the page writer's
// ceiling estimate (image_enc itself is declared in pdfpage_internal.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "pictures.h"

struct rc_entry;

// The total IDAT length when the PNG can be embedded unchanged (8-bit gray or
// RGB, not interlaced, no palette or tRNS), else 0; with an entry, also fills
// its image stream and dictionary.
uint64_t png_passthrough(const unsigned char* bytes, size_t n, rc_entry* e);
// What the file's own data would cost embedded unchanged: the whole length
// for an 8-bit JPEG, the IDAT total of a simple PNG, else 0.
uint64_t passthrough_bytes(const unsigned char* bytes, size_t n);
// The pixmap reduced to w x h by exact area averaging (every component alike),
// rows packed; null when memory runs out or the size exceeds the pixmap's.
unsigned char* box_reduce(const qvl_pixmap* pix, int w, int h);
