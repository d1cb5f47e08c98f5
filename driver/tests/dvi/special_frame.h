// Test helper for specials and PDF code: a DVI context drawing into a test's logging
// device, and the text forms of the paths, matrices and rectangles such a device logs.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "display_list.h"
#include "dvi_context.h"
#include "dvi_pdfcode.h"
#include "dvi_specials.h"
#include "texfont_support.h"

namespace dvitest {

// One DVI unit in big points at magnification 1000: the unit every frame runs at.
constexpr float kUnit = float(72.0 / 72.27 / 65536.0);

// %g, with values nearer zero than 5e-4 written as 0: rounding noise of the DVI unit and
// of composed matrices must not leak into the text.
std::string fmt(float v);
// The commands by letter (M L C H R), each followed by its coordinates.
std::string path_text(const qvl_path* p);
std::string matrix_text(qvl_matrix m);
// "inf" for the infinite rectangle, else x0 y0 x1 y1.
std::string rect_text(qvl_rect r);

// A DVI context on a fresh font context, at kUnit, with a frame begun on the device of
// `log` unless the test asks for none. Log is the test's device: a struct whose first
// member is the qvl_device `dev` (its callbacks find the Log from the device pointer) and
// which lists what they were called with in `calls`. What specials print is kept in err.
template <class Log>
struct SpecialFrame {
    texfont::Ctx ctx;
    Log log;
    dvi_context* c;
    std::string err;

    explicit SpecialFrame(bool with_device = true) {
        c = dvi_context_new(ctx, dvi_hooks{nullptr, nullptr, nullptr});
        c->dvi_unit = kUnit;
        c->dvi_unit_unmagnified = kUnit;
        if (with_device) dvi_context_begin_frame(ctx, c, &log.dev);
    }
    ~SpecialFrame() {
        testing::internal::CaptureStderr();
        if (c->device) dvi_context_end_frame(ctx, c);
        testing::internal::GetCapturedStderr();
        dvi_context_free(ctx, c);
    }
    SpecialFrame(const SpecialFrame&) = delete;
    SpecialFrame& operator=(const SpecialFrame&) = delete;

    dvi_state* s() { return &c->state; }
    // Moves the current position to (x, y) big points right of and below the DVI origin.
    void at(float x, float y) {
        s()->r.h = int32_t(std::lround(x / kUnit));
        s()->r.v = int32_t(std::lround(y / kUnit));
    }
    // The bare PDF code of a pdf:code special.
    int code(const std::string& text) {
        return keeping_stderr([&] { return pdf_code(ctx, c, s(), text.data(), text.data() + text.size()); });
    }
    int special(const std::string& text) {
        return keeping_stderr([&] { return dvi_exec_special(ctx, c, s(), text.data(), text.data() + text.size()); });
    }
    // The logged calls, a line each.
    std::string calls() const {
        std::string out;
        for (const std::string& line : log.calls) out += line + "\n";
        return out;
    }

private:
    template <class Run>
    int keeping_stderr(Run&& run) {
        testing::internal::CaptureStderr();
        const int r = run();
        err += testing::internal::GetCapturedStderr();
        return r;
    }
};

}  // namespace dvitest
