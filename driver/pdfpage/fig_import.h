// Figure import: the carrier PDF that holds a page's kept figures as Form
// XObjects, made by PDFium (loaded at run time by the figure fence), and the
// content keys under which carriers, figure costs and figure renders are
// cached.
//
// State (process-wide, main thread): whether PDFium has the ten functions a
// carrier needs: unknown until the first carrier, then present or missing for
// the rest of the process (missing is reported once and every later carrier
// fails at once). Carriers themselves live in the resource cache.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pdfium_fence.h"
#include "pdfpage_internal.h"

// The key of a carrier of these figures, in order.
uint64_t carrier_key(const pd_figure* const* figures, int count);
// The key of a figure's cost under an operator ceiling.
uint64_t cost_key(const pd_figure* figure, int64_t ceiling);
// The exact render key of a figure placement at its render scale.
uint64_t figure_image_key(const fence_figure_info* info);
// The key of the same placement at any scale (links to its latest render).
uint64_t figure_any_dpi_key(const fence_figure_info* info);

// The carrier entry of the figures (in order), or null with the status set to
// "figure" (unless one is set already). The same figures give the same bytes.
rc_entry* carrier_get(const pd_figure* const* figures, int count);

// Normalises a saved carrier in place: dates in the info dictionary and the
// document identifier become functions of the content, so that two saves of
// the same figures are byte-identical.
void carrier_normalise(unsigned char* data, size_t len);
// Reads the carrier's startxref, trailer /Size and each figure page's form
// number and /Matrix into the entry; false when the structure is not as
// expected.
bool carrier_read(rc_entry* e, int count);
// Whether PDFium's save wrote a classic cross-reference table (the object
// finder reads no cross-reference streams).
bool carrier_has_classic_xref(const unsigned char* data, size_t len);
