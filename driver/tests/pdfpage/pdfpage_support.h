// Helpers for the one-page PDF writer's tests: writing a display list, reading
// the file back (objects, the inflated content stream), checking it with qpdf
// and rendering it with pdftoppm.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "context.h"
#include "display_list.h"
#include "qvtest/image_compare.h"
#include "qvtest/support.h"

namespace pdftest {

struct Written {
    int status = -1;
    std::string pdf;
    double cap = -1;
};

Written write(qvl_ctx* ctx, qvl_display_list* list, uint64_t max_bytes = 0, double dpi = 110);

// The body of object `n` (between "n 0 obj\n" and "endobj"), or "".
std::string object(const std::string& pdf, int n);
// The decoded data of stream object `n` (FlateDecode inflated), or nullopt.
std::optional<std::string> stream(const std::string& pdf, int n);
// The page's content stream (object 4 of a file without a carrier).
std::string content(const std::string& pdf);

// qpdf --check's verdict: "" when the file is sound, else its output.
std::string qpdf_problems(const qvtest::TempDir& dir, const std::string& pdf);
// pdftoppm's rendering at `dpi`, as RGB.
qvtest::RgbImage render_pdf(const qvtest::TempDir& dir, const std::string& name, const std::string& pdf, int dpi);
// The page device's rendering of the list at `dpi` (white background).
qvtest::RgbImage render_list(qvl_ctx* ctx, qvl_display_list* list, int dpi);

// A font file's bytes, or "" when it is not installed.
std::string font_bytes(const std::string& path_or_kpse_name);
qvl_font* font(qvl_ctx* ctx, const std::string& bytes);

}  // namespace pdftest
