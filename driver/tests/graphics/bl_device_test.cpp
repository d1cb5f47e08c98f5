/*
 * Draws small scenes through the page device and checks the pixels, either against pdftoppm's
 * picture of an equivalent PDF or against exact values. A Scene is a list of Op records that is
 * used twice: scene_pdf writes it as PDF content, while scene_list records it into a display list
 * that render_list replays. Some tests drive the device directly, because the list would cull the
 * drawing they are after. Further tests cover glyph placement, band rendering and the resampling
 * plans for images. Lists, paths, images and fonts are released by hand, and the tests that draw
 * images flush the grid cache at their end.
 */
#include "bl_device.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <filesystem>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "display_list.h"
#include "graphics_test_util.h"
#include "grid_cache.h"
#include "image_draw.h"
#include "qvtest/image_compare.h"
#include "qvtest/support.h"

namespace {

using gfx_test::Ctx;
using gfx_test::make_path;
using gfx_test::rect_path;

// ---- scenes: one description, drawn both as a hand-written PDF and as a display list

struct Op {
    // The kind decides which fields are read: a Clip ignores colour and alpha, and a Pop reads
    // none of them. Clip and Pop must balance, because a Clip leaves a "q" open in the PDF that
    // only its Pop closes.
    enum Kind { Fill, Stroke, Clip, Pop, Image } kind;
    std::vector<gfx_test::PathOp> path;
    bool even_odd = false;
    float rgb[3] = {0, 0, 0};
    float alpha = 1;
    qvl_matrix cm = qvl_identity;  // in PDF user space (y up, points)
    // Stroke.
    float width = 1;
    // Both values are written as plain numbers after the PDF operators J and j, so the QVL
    // constants have to agree with PDF's numbering.
    int cap = QVL_CAP_BUTT, join = QVL_JOIN_MITER;
    // Lengths in user space, starting at phase 0. An empty list means a solid line.
    std::vector<float> dash;
    // Image: w x h RGB pixels from a function of (x, y), first row on top.
    int iw = 0, ih = 0;
    // Writes three bytes, red, green and blue, through the pointer it is given.
    std::function<void(int, int, uint8_t*)> pixel;
};

// The name becomes part of file names, and the prefix "image-" also selects a looser ink threshold
// in the comparison with poppler.
struct Scene {
    const char* name;
    int width, height;  // points
    // Painted in order, so later entries cover earlier ones.
    std::vector<Op> ops;
};

// PDF numbers have no exponent form, so fixed notation is required; default stream formatting
// would turn 0.00001 into 1e-05.
std::string num(double v) {
    std::ostringstream s;
    s.precision(6);
    s << std::fixed << v;
    return s.str();
}

std::string pdf_path(const std::vector<gfx_test::PathOp>& path) {
    std::string s;
    for (const auto& op : path) {
        const auto& c = op.coords;
        switch (op.cmd) {
        case QVL_PATH_MOVETO: s += num(c[0]) + " " + num(c[1]) + " m "; break;
        case QVL_PATH_LINETO: s += num(c[0]) + " " + num(c[1]) + " l "; break;
        case QVL_PATH_CURVETO:
            for (int i = 0; i < 6; i++) s += num(c[i]) + " ";
            s += "c ";
            break;
        case QVL_PATH_CLOSEPATH: s += "h "; break;
        // The path holds two opposite corners, but "re" wants a corner, a width and a height: {10,
        // 10, 70, 70} becomes "10 10 60 60 re".
        case QVL_PATH_RECT:
            s += num(c[0]) + " " + num(c[1]) + " " + num(c[2] - c[0]) + " " + num(c[3] - c[1]) + " re ";
            break;
        }
    }
    return s;
}

std::vector<uint8_t> image_pixels(const Op& op) {
    // Rows are packed without padding. Both the PDF stream and the pixmap are filled from this
    // buffer, so the two renderers see the same source pixels.
    std::vector<uint8_t> px(size_t(op.iw) * op.ih * 3);
    for (int y = 0; y < op.ih; y++)
        for (int x = 0; x < op.iw; x++) op.pixel(x, y, &px[(size_t(y) * op.iw + x) * 3]);
    return px;
}

// A one-page PDF of the scene, with correct cross-reference offsets.
std::string scene_pdf(const Scene& scene) {
    std::string content, xobjects, gstates;
    std::vector<std::string> images;
    int g = 0;
    for (const Op& op : scene.ops) {
        std::string alpha;
        // PDF has no operator that sets alpha directly, so each translucent operation gets a named
        // graphics state in the resources; opaque ones go without.
        if (op.alpha != 1) {
            std::string name = "G" + std::to_string(g++);
            gstates += "/" + name + " << /ca " + num(op.alpha) + " /CA " + num(op.alpha) + " >> ";
            alpha = "/" + name + " gs ";
        }
        std::string cm = num(op.cm.a) + " " + num(op.cm.b) + " " + num(op.cm.c) + " " + num(op.cm.d) + " " +
                         num(op.cm.e) + " " + num(op.cm.f) + " cm ";
        std::string colour = num(op.rgb[0]) + " " + num(op.rgb[1]) + " " + num(op.rgb[2]);
        switch (op.kind) {
        case Op::Fill:
            // The surrounding q and Q keep matrix, colour and alpha from leaking into the next
            // operation.
            content += "q " + alpha + cm + colour + " rg " + pdf_path(op.path) + (op.even_odd ? "f*" : "f") + " Q\n";
            break;
        case Op::Stroke: {
            std::string dash = "[";
            for (float d : op.dash) dash += num(d) + " ";
            dash += "] 0 d ";
            content += "q " + alpha + cm + colour + " RG " + num(op.width) + " w " + std::to_string(op.cap) + " J " +
                       std::to_string(op.join) + " j " + dash + pdf_path(op.path) + "S Q\n";
            break;
        }
        case Op::Clip: {
            // The clip's matrix applies to its path only: undo it after the clip.
            const qvl_matrix m = op.cm;
            // The matrix must be invertible. For rotation(30, 50, 50) the determinant is 1 and the
            // inverse is about (0.866, -0.5, 0.5, 0.866, -68.3, -18.3), so "cm" after the clip
            // brings later drawing back to the page's coordinates.
            const double det = double(m.a) * m.d - double(m.b) * m.c;
            const double ia = m.d / det, ib = -m.b / det, ic = -m.c / det, id = m.a / det;
            const double ie = -(m.e * ia + m.f * ic), iff = -(m.e * ib + m.f * id);
            // There is no closing Q here; the matching Pop writes it and so ends the clip.
            content += "q " + cm + pdf_path(op.path) + (op.even_odd ? "W* n " : "W n ") + num(ia) + " " + num(ib) +
                       " " + num(ic) + " " + num(id) + " " + num(ie) + " " + num(iff) + " cm\n";
            break;
        }
        case Op::Pop: content += "Q\n"; break;
        case Op::Image: {
            // Objects 1 to 5 are fixed, so image N is object 6 + N. The name, the reference and
            // the position in images have to advance together.
            std::string name = "Im" + std::to_string(images.size());
            xobjects += "/" + name + " " + std::to_string(6 + images.size()) + " 0 R ";
            std::vector<uint8_t> px = image_pixels(op);
            // Building the string from the iterator range keeps zero bytes in the pixel data, and
            // Length counts exactly those bytes without the line feeds around them.
            images.push_back("<< /Type /XObject /Subtype /Image /Width " + std::to_string(op.iw) + " /Height " +
                             std::to_string(op.ih) + " /ColorSpace /DeviceRGB /BitsPerComponent 8 /Length " +
                             std::to_string(px.size()) + " >>\nstream\n" + std::string(px.begin(), px.end()) +
                             "\nendstream");
            content += "q " + alpha + cm + "/" + name + " Do Q\n";
            break;
        }
        }
    }
    // The position decides the object number: the first entry is object 1. The references "2 0 R"
    // to "5 0 R" and the 6 used for images depend on this order.
    std::vector<std::string> objects = {
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + std::to_string(scene.width) + " " +
            std::to_string(scene.height) + "] /Contents 4 0 R /Resources 5 0 R >>",
        "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream",
        "<< /ExtGState << " + gstates + ">> /XObject << " + xobjects + ">> >>",
    };
    objects.insert(objects.end(), images.begin(), images.end());
    return gfx_test::pdf_file(objects);
}

// ok is the renderer's return value: 1 for a page that was drawn, 0 for one that was refused.
struct Rendered {
    int ok = 0;
    qvtest::RgbImage image;
};

// Draws a display list onto the page device at `scale` pixels per point.
Rendered render_list(qvl_ctx* ctx, qvl_display_list* list, int width, int height, int bgr = 0) {
    Rendered r;
    // The buffer starts out black, so a white background in the result must have been painted by
    // the renderer.
    r.image = {width, height, std::vector<uint8_t>(size_t(width) * height * 3, 0)};
    // The list is already in device pixels, hence the identity matrix; the widest rectangle leaves
    // the area unrestricted.
    r.ok = qvl_bl_render_qvl_list(ctx, list, &qvl_identity, width, height, r.image.rgb.data(), width * 3, bgr,
                                  QVL_RECT_MIN, QVL_RECT_MIN, QVL_RECT_MAX, QVL_RECT_MAX);
    return r;
}

// Records the scene into a display list in device pixels.
qvl_display_list* scene_list(qvl_ctx* ctx, const Scene& scene, float scale, std::vector<qvl_image*>* images) {
    // The size is cut to whole pixels in the same way where the scene is rendered. The scales
    // used, 2 and 4, leave no fraction.
    const int W = int(scene.width * scale), H = int(scene.height * scale);
    qvl_display_list* list = qvl_new_display_list(ctx, 0, 0, float(W), float(H));
    qvl_device* dev = qvl_new_list_device(ctx, list);
    // Scales points to pixels and turns y downwards: with height 100 and scale 2, a point at y =
    // 95 lands at 200 - 190 = 10.
    const qvl_matrix page = {scale, 0, 0, -scale, 0, float(scene.height) * scale};
    for (const Op& op : scene.ops) {
        // The operation's own matrix applies first, then the page matrix, matching the order "cm"
        // has in the PDF.
        const qvl_matrix ctm = qvl_concat(op.cm, page);
        switch (op.kind) {
        case Op::Fill: {
            qvl_path* p = make_path(ctx, op.path);
            dev->fill_path(ctx, dev, p, op.even_odd, ctm, op.rgb, op.alpha);
            // The path is released right after recording although the list is replayed later, so
            // the list must not depend on this reference.
            qvl_drop_path(ctx, p);
            break;
        }
        case Op::Stroke: {
            qvl_path* p = make_path(ctx, op.path);
            // Starts from a copy of the default state, so settings that Op does not carry keep
            // their defaults.
            qvl_stroke_state s = qvl_default_stroke_state;
            s.refs = QVL_STATIC_REFS;
            s.linewidth = op.width;
            // PDF has one cap setting for a whole stroke, so the start, end and dash caps all take
            // it.
            s.start_cap = s.end_cap = s.dash_cap = op.cap;
            s.linejoin = op.join;
            s.dash_len = int32_t(op.dash.size());
            for (size_t i = 0; i < op.dash.size(); i++) s.dash_list[i] = op.dash[i];
            dev->stroke_path(ctx, dev, p, &s, ctm, op.rgb, op.alpha);
            qvl_drop_path(ctx, p);
            break;
        }
        case Op::Clip: {
            qvl_path* p = make_path(ctx, op.path);
            dev->clip_path(ctx, dev, p, op.even_odd, ctm, qvl_infinite_rect);
            qvl_drop_path(ctx, p);
            break;
        }
        case Op::Pop: dev->pop_clip(ctx, dev); break;
        case Op::Image: {
            std::vector<uint8_t> px = image_pixels(op);
            qvl_pixmap* pm = qvl_new_pixmap(ctx, op.iw, op.ih, 0);
            // Copied row by row because the pixmap's stride may be larger than the packed row of
            // iw * 3 bytes.
            for (int y = 0; y < op.ih; y++) std::memcpy(pm->samples + y * pm->stride, &px[size_t(y) * op.iw * 3], op.iw * 3);
            qvl_image* img = qvl_new_image_from_pixmap(ctx, pm);
            qvl_drop_pixmap(ctx, pm);
            // PDF puts the first row at the top of the unit square; ours along y = 0.
            const qvl_matrix flip = {1, 0, 0, -1, 0, 1};
            // flip acts before ctm and sends y = 0 to y = 1 of the unit square, so the first row
            // ends up at the top, as in the PDF.
            dev->fill_image(ctx, dev, img, qvl_concat(flip, ctm), op.alpha);
            // The caller owns these images and drops them after it has dropped the list.
            images->push_back(img);
            break;
        }
        }
    }
    // Only the recording device ends here; the list goes to the caller, who must drop it.
    dev->close(ctx, dev);
    dev->drop(ctx, dev);
    return list;
}

qvtest::RgbImage pdftoppm(const Scene& scene, int dpi, const qvtest::TempDir& dir) {
    const auto pdf = dir.path() / (std::string(scene.name) + ".pdf");
    qvtest::write_file(pdf, scene_pdf(scene));
    const auto stem = dir.path() / (std::string(scene.name) + "-ref");
    // With -singlefile pdftoppm adds no page number, so the picture is exactly the stem plus
    // ".png".
    auto r = qvtest::run({"pdftoppm", "-r", std::to_string(dpi), "-singlefile", "-png", pdf.string(), stem.string()});
    EXPECT_TRUE(r.ok()) << r.err;
    return qvtest::read_png(stem.string() + ".png");
}

// Takes two corners, not a corner and a size.
std::vector<gfx_test::PathOp> rect(float x0, float y0, float x1, float y1) { return {{QVL_PATH_RECT, {x0, y0, x1, y1}}}; }
std::vector<gfx_test::PathOp> poly(std::initializer_list<std::pair<float, float>> pts, bool close = true) {
    std::vector<gfx_test::PathOp> p;
    bool first = true;
    for (auto [x, y] : pts) {
        p.push_back({first ? QVL_PATH_MOVETO : QVL_PATH_LINETO, {x, y}});
        first = false;
    }
    // With close set to false the ends stay free, which the cap and dash scenes need: a closed
    // path has no ends to cap.
    if (close) p.push_back({QVL_PATH_CLOSEPATH, {}});
    return p;
}
// Turns about the origin, counter-clockwise where y points up, and then moves by (tx, ty).
qvl_matrix rotation(double degrees, float tx, float ty) {
    const double r = degrees * M_PI / 180;
    return {float(std::cos(r)), float(std::sin(r)), float(-std::sin(r)), float(std::cos(r)), tx, ty};
}

Op fill(std::vector<gfx_test::PathOp> path, std::array<float, 3> rgb, bool eo = false, float alpha = 1) {
    Op o{Op::Fill, std::move(path), eo};
    std::copy(rgb.begin(), rgb.end(), o.rgb);
    o.alpha = alpha;
    return o;
}
Op stroke(std::vector<gfx_test::PathOp> path, float width, int cap, int join, std::vector<float> dash = {}) {
    Op o{Op::Stroke, std::move(path)};
    // Strokes made here have a fixed dark blue, as colour is not what these scenes vary.
    o.rgb[2] = 0.6f;
    o.width = width;
    o.cap = cap;
    o.join = join;
    o.dash = std::move(dash);
    return o;
}
Op clip(std::vector<gfx_test::PathOp> path, qvl_matrix cm = qvl_identity) {
    Op o{Op::Clip, std::move(path)};
    o.cm = cm;
    return o;
}
Op pop() { return Op{Op::Pop}; }
// A light two-colour gradient with a dark L in its upper left quarter: the L
// shows orientation, and the smooth background lets different resampling
// filters agree.
Op image(int w, int h, qvl_matrix cm, float alpha = 1) {
    Op o{Op::Image};
    o.iw = w;
    o.ih = h;
    o.cm = cm;
    o.alpha = alpha;
    // w and h are captured by value because the function is called long after image() has
    // returned.
    o.pixel = [w, h](int x, int y, uint8_t* p) {
        // For 40 x 30 pixels the stem covers columns 5 to 9 and rows 3 to 25, and the foot columns
        // 5 to 19 and rows 18 to 25. The shape has no symmetry, so a mirrored or turned image
        // cannot pass for the right one.
        const bool stem = x >= w / 8 && x < w / 4 && y >= h / 8 && y < 7 * h / 8;
        const bool foot = y >= 5 * h / 8 && y < 7 * h / 8 && x >= w / 8 && x < w / 2;
        if (stem || foot) {
            p[0] = 20;
            p[1] = 20;
            p[2] = 60;
            return;
        }
        // The gradient runs from 150 to 255 and so fits a byte: at w = 40, column 39 gives 150 +
        // 105. The max keeps a one-pixel side from dividing by zero.
        p[0] = uint8_t(150 + 105 * x / std::max(w - 1, 1));
        p[1] = uint8_t(150 + 105 * y / std::max(h - 1, 1));
        p[2] = 210;
    };
    return o;
}

// A circle of radius 40 around (50, 50) made of four cubic curves. The control points lie 22 from
// the ends, near the usual 0.5523 * 40 = 22.09.
const std::vector<gfx_test::PathOp> kCircle = {
    {QVL_PATH_MOVETO, {90, 50}},
    {QVL_PATH_CURVETO, {90, 72, 72, 90, 50, 90}},
    {QVL_PATH_CURVETO, {28, 90, 10, 72, 10, 50}},
    {QVL_PATH_CURVETO, {10, 28, 28, 10, 50, 10}},
    {QVL_PATH_CURVETO, {72, 10, 90, 28, 90, 50}},
    {QVL_PATH_CLOSEPATH, {}},
};

std::vector<Scene> scenes() {
    // The outline crosses itself and winds twice around the middle, so the nonzero rule fills the
    // centre while the even-odd rule leaves a hole there.
    auto star = poly({{50, 95}, {76, 15}, {8, 65}, {92, 65}, {24, 15}});
    std::vector<gfx_test::PathOp> frame = rect(10, 10, 90, 90);
    // The inner edges lie on fractions of a point on purpose: 25.25 becomes 50.5 at scale 2, half
    // a pixel, but a whole 101 at scale 4.
    for (auto& op : rect(30.5f, 25.25f, 70.5f, 75.75f)) frame.push_back(op);
    // The image matrices map the unit square to points, so {60, 0, 0, 45, 20, 30} covers 60 x 45
    // points from (20, 30). The shrunk image goes from 600 x 500 pixels to 60 x 50 at 144 dpi, a
    // tenfold reduction.
    return {
        {"nonzero-star", 100, 100, {fill(star, {0.8f, 0.1f, 0.1f})}},
        {"evenodd-star", 100, 100, {fill(star, {0.1f, 0.5f, 0.1f}, true)}},
        {"curves", 100, 100, {fill(kCircle, {0.2f, 0.2f, 0.7f})}},
        {"evenodd-frame-opaque", 100, 100, {fill(frame, {0, 0, 0}, true)}},
        {"evenodd-frame-alpha", 100, 100, {fill(frame, {0, 0, 0}, true, 0.5f)}},
        {"alpha-overlap",
         100,
         100,
         {fill(rect(10, 10, 70, 70), {1, 0, 0}, false, 0.5f), fill(rect(30, 30, 90, 90), {0, 0, 1}, false, 0.5f)}},
        {"strokes-caps-joins",
         120,
         100,
         {stroke(poly({{15, 20}, {60, 80}, {105, 20}}, false), 8, QVL_CAP_BUTT, QVL_JOIN_MITER),
          stroke(poly({{15, 40}, {60, 95}, {105, 40}}, false), 6, QVL_CAP_ROUND, QVL_JOIN_ROUND),
          stroke(poly({{15, 8}, {105, 8}}, false), 5, QVL_CAP_SQUARE, QVL_JOIN_BEVEL)}},
        {"dashes",
         120,
         100,
         {stroke(poly({{10, 20}, {110, 20}}, false), 4, QVL_CAP_BUTT, QVL_JOIN_MITER, {12, 6}),
          stroke(poly({{10, 50}, {110, 50}}, false), 7, QVL_CAP_ROUND, QVL_JOIN_MITER, {0, 10}),
          stroke(kCircle, 3, QVL_CAP_BUTT, QVL_JOIN_MITER, {5, 3, 2, 3})}},
        {"rect-clip", 100, 100, {clip(rect(20, 20, 70, 60)), fill(kCircle, {0.1f, 0.1f, 0.1f}), pop()}},
        {"rotated-clip",
         100,
         100,
         {clip(rect(-20, -20, 20, 20), rotation(30, 50, 50)), fill(rect(0, 0, 100, 100), {0.9f, 0.4f, 0}), pop()}},
        {"curve-clip", 100, 100, {clip(kCircle), fill(rect(0, 0, 100, 100), {0.3f, 0.3f, 0.3f}), pop()}},
        {"image-upright", 100, 100, {image(40, 30, {60, 0, 0, 45, 20, 30})}},
        {"image-exact-size", 100, 100, {image(40, 30, {40, 0, 0, 30, 20.0f, 30.0f})}},
        {"image-mirrored", 100, 100, {image(40, 30, {-60, 0, 0, 45, 80, 30})}},
        {"image-quarter-turn", 100, 100, {image(40, 30, {0, 60, -45, 0, 70, 20})}},
        {"image-rotated", 100, 100, {image(40, 30, {52, 30, -22.5f, 39, 40, 10})}},
        {"image-shrunk", 100, 100, {image(600, 500, {30, 0, 0, 25, 35, 40})}},
        {"image-alpha", 100, 100, {fill(rect(0, 0, 50, 100), {0, 0, 0}), image(40, 30, {60, 0, 0, 45, 20, 30}, 0.5f)}},
    };
}

class PageDeviceVsPoppler : public testing::TestWithParam<int> {};

TEST_P(PageDeviceVsPoppler, ScenesLookLikeTheirPdfUnderPdftoppm) {
    QVTEST_REQUIRE_PROGRAM("pdftoppm");
    const int dpi = GetParam();
    // A point is 1/72 inch, so 144 dpi gives a scale of 2 and 288 dpi a scale of 4.
    const float scale = float(dpi) / 72.0f;
    qvtest::TempDir dir("bl-device");
    for (const Scene& scene : scenes()) {
        SCOPED_TRACE(scene.name);
        Ctx ctx;
        std::vector<qvl_image*> images;
        qvl_display_list* list = scene_list(ctx, scene, scale, &images);
        Rendered ours = render_list(ctx, list, int(scene.width * scale), int(scene.height * scale));
        qvtest::RgbImage reference = pdftoppm(scene, dpi, dir);
        EXPECT_EQ(ours.ok, 1);
        qvtest::ImageThresholds t;
        // poppler draws an image over one more pixel column and row than it
        // covers, resampling it to fit; here an image covers exactly its pixels.
        if (std::string(scene.name).rfind("image-", 0) == 0) t.ink_iou = 0.95;
        // An empty string means the pictures agree within the thresholds; otherwise the text ends
        // up in the test's message.
        EXPECT_EQ(qvtest::check_images(ours.image, reference, std::string(scene.name) + "-" + std::to_string(dpi), t), "");
        qvl_drop_display_list(ctx, list);
        for (qvl_image* i : images) qvl_drop_image(ctx, i);
    }
    spike_grid_cache_flush();
}

// At 72 dpi poppler's stroke adjustment moves stroke edges to whole pixels where
// coverage is exact here, which dominates these small scenes; from 144 dpi on it
// does not.
INSTANTIATE_TEST_SUITE_P(Resolutions, PageDeviceVsPoppler, testing::Values(144, 288));

// ---- exact cases -------------------------------------------------------------

TEST(PageDevice, EmptyListIsWhiteAndZeroSizesDrawNothing) {
    Ctx ctx;
    qvl_display_list* list = qvl_new_display_list(ctx, 0, 0, 20, 10);
    Rendered r = render_list(ctx, list, 20, 10);
    EXPECT_EQ(r.ok, 1);
    // render_list hands over a zeroed buffer, so 255 in each byte shows that the page was cleared
    // to white.
    for (uint8_t b : r.image.rgb) ASSERT_EQ(b, 255);
    unsigned char data[64];
    // Zero width, zero height and a null list are each answered with 0 rather than with an error.
    EXPECT_EQ(qvl_bl_render_qvl_list(ctx, list, &qvl_identity, 0, 10, data, 3, 0, 0, 0, 1, 1), 0);
    EXPECT_EQ(qvl_bl_render_qvl_list(ctx, list, &qvl_identity, 5, 0, data, 15, 0, 0, 0, 1, 1), 0);
    EXPECT_EQ(qvl_bl_render_qvl_list(ctx, nullptr, &qvl_identity, 5, 5, data, 15, 0, 0, 0, 1, 1), 0);
    qvl_drop_display_list(ctx, list);
}

// Takes over the path and drops it, so callers can pass a freshly made one and must not use it
// afterwards.
qvl_display_list* one_fill(qvl_ctx* ctx, qvl_path* path, const float* rgb, int eo = 0, float alpha = 1,
                           qvl_matrix ctm = qvl_identity) {
    qvl_display_list* list = qvl_new_display_list(ctx, 0, 0, 100, 100);
    qvl_device* dev = qvl_new_list_device(ctx, list);
    dev->fill_path(ctx, dev, path, eo, ctm, rgb, alpha);
    dev->close(ctx, dev);
    dev->drop(ctx, dev);
    qvl_drop_path(ctx, path);
    return list;
}

TEST(PageDevice, BgrSwapsRedAndBlueAndLeavesRowPaddingAlone) {
    Ctx ctx;
    const float red[3] = {1, 0, 0};
    qvl_display_list* list = one_fill(ctx, rect_path(ctx, 0, 0, 4, 2), red);
    std::vector<unsigned char> data(2 * 16, 0xAB);  // stride 16 for 4 pixels of 3 bytes
    ASSERT_EQ(qvl_bl_render_qvl_list(ctx, list, &qvl_identity, 4, 2, data.data(), 16, 1, QVL_RECT_MIN, QVL_RECT_MIN,
                                     QVL_RECT_MAX, QVL_RECT_MAX),
              1);
    for (int row = 0; row < 2; row++) {
        for (int px = 0; px < 4; px++) {
            EXPECT_EQ(data[row * 16 + px * 3], 0);        // blue
            EXPECT_EQ(data[row * 16 + px * 3 + 2], 255);  // red
        }
        // Four pixels take 12 of the 16 bytes in a row; the last four must still hold the 0xAB
        // they were filled with.
        for (int k = 12; k < 16; k++) EXPECT_EQ(data[row * 16 + k], 0xAB);
    }
    qvl_drop_display_list(ctx, list);
}

TEST(PageDevice, OpaqueFrameOnPixelEdgesIsExact) {
    Ctx ctx;
    const float black[3] = {0, 0, 0};
    // With the even-odd rule the second rectangle cuts a hole in the first. The edges are on whole
    // pixels, so there is no partial coverage and each pixel has to be exactly 0 or 255.
    qvl_path* frame = make_path(ctx, {{QVL_PATH_RECT, {2, 2, 18, 18}}, {QVL_PATH_RECT, {6, 5, 14, 15}}});
    qvl_display_list* list = one_fill(ctx, frame, black, 1);
    Rendered r = render_list(ctx, list, 20, 20);
    ASSERT_EQ(r.ok, 1);
    for (int y = 0; y < 20; y++)
        for (int x = 0; x < 20; x++) {
            // Pixel x spans x to x + 1, so an edge pair of 2 and 18 covers columns 2 to 17.
            const bool in_outer = x >= 2 && x < 18 && y >= 2 && y < 18;
            const bool in_hole = x >= 6 && x < 14 && y >= 5 && y < 15;
            ASSERT_EQ(r.image.at(x, y)[0], in_outer && !in_hole ? 0 : 255) << x << "," << y;
        }
    qvl_drop_display_list(ctx, list);
}

TEST(PageDevice, ColoursAreClampedAndSingularOrNonFiniteMatricesDrawNothing) {
    Ctx ctx;
    // One component above the range, one below and one that is no number: they must come out as
    // 255, 0 and 0.
    const float wild[3] = {2.0f, -1.0f, NAN};
    qvl_display_list* list = one_fill(ctx, rect_path(ctx, 0, 0, 10, 10), wild);
    Rendered r = render_list(ctx, list, 10, 10);
    ASSERT_EQ(r.ok, 1);
    EXPECT_EQ(r.image.at(5, 5)[0], 255);
    EXPECT_EQ(r.image.at(5, 5)[1], 0);
    EXPECT_EQ(r.image.at(5, 5)[2], 0);
    qvl_drop_display_list(ctx, list);

    const float black[3] = {0, 0, 0};
    // A matrix that collapses the plane to a point, one with NaN and one with an infinite scale.
    for (qvl_matrix m : {qvl_matrix{0, 0, 0, 0, 5, 5}, qvl_matrix{NAN, 0, 0, 1, 0, 0}, qvl_matrix{1, 0, 0, INFINITY, 0, 0}}) {
        qvl_display_list* l = qvl_new_display_list(ctx, 0, 0, 10, 10);
        qvl_device* dev = qvl_new_list_device(ctx, l);
        qvl_path* p = rect_path(ctx, 0, 0, 10, 10);
        // Recording with such a matrix only has to succeed; this list is never rendered.
        dev->stroke_path(ctx, dev, p, &qvl_default_stroke_state, m, black, 1);
        dev->fill_path(ctx, dev, p, 0, m, black, 1);
        dev->close(ctx, dev);
        dev->drop(ctx, dev);
        qvl_drop_path(ctx, p);
        // Replayed straight onto the device: the list would cull these entries.
        BlTarget* t = spike_target_new(10, 10);
        BlStats stats{};
        qvl_device* bl = spike_new_bl_qvl_device(ctx, t, &stats, nullptr, nullptr);
        qvl_path* q = rect_path(ctx, 0, 0, 10, 10);
        bl->fill_path(ctx, bl, q, 0, m, black, 1);
        bl->stroke_path(ctx, bl, q, &qvl_default_stroke_state, m, black, 1);
        // An undrawable matrix counts as empty drawing, not as a failure, so closing the device
        // must not throw.
        auto caught = gfx_test::catch_error(ctx, [&] { bl->close(ctx, bl); });
        EXPECT_FALSE(caught.thrown) << caught.message;
        bl->drop(ctx, bl);
        const uint8_t* rgb = spike_target_rgb(t);
        // 300 bytes are the 10 x 10 pixels of three bytes each, all still white.
        for (int i = 0; i < 300; i++) ASSERT_EQ(rgb[i], 255);
        spike_target_free(t);
        qvl_drop_path(ctx, q);
        qvl_drop_display_list(ctx, l);
    }
}

TEST(PageDevice, DashesOfNoLengthDrawNothingAndANegativeEntryDrawsSolid) {
    Ctx ctx;
    const float black[3] = {0, 0, 0};
    // Draws a horizontal line over the whole 40-pixel width and returns how many pixels of row 5
    // are dark. The line is 2 wide around y = 5, so it covers rows 4 and 5 completely and the
    // count measures the dashes alone.
    auto render_stroke = [&](std::vector<float> dash) {
        qvl_stroke_state s = qvl_default_stroke_state;
        s.refs = QVL_STATIC_REFS;
        s.linewidth = 2;
        s.dash_len = int32_t(dash.size());
        for (size_t i = 0; i < dash.size(); i++) s.dash_list[i] = dash[i];
        qvl_display_list* list = qvl_new_display_list(ctx, 0, 0, 40, 10);
        qvl_device* dev = qvl_new_list_device(ctx, list);
        qvl_path* p = make_path(ctx, {{QVL_PATH_MOVETO, {0, 5}}, {QVL_PATH_LINETO, {40, 5}}});
        dev->stroke_path(ctx, dev, p, &s, qvl_identity, black, 1);
        dev->close(ctx, dev);
        dev->drop(ctx, dev);
        qvl_drop_path(ctx, p);
        Rendered r = render_list(ctx, list, 40, 10);
        qvl_drop_display_list(ctx, list);
        int ink = 0;
        for (int x = 0; x < 40; x++) ink += r.image.at(x, 5)[0] < 128;
        return ink;
    };
    EXPECT_EQ(render_stroke({0, 0}), 0);
    EXPECT_EQ(render_stroke({5, -1}), 40);
    EXPECT_EQ(render_stroke({}), 40);
    EXPECT_EQ(render_stroke({0.004f, 0.004f}), 40);  // a period under half a pixel: solid
    // Dashes of 5 with gaps of 5 over 40 pixels make four dashes, 20 dark pixels; the tolerance
    // leaves room for the dash edges.
    EXPECT_NEAR(render_stroke({5, 5}), 20, 2);
}

TEST(PageDevice, DifferentStartAndEndCapsEachApply) {
    Ctx ctx;
    const float black[3] = {0, 0, 0};
    qvl_stroke_state s = qvl_default_stroke_state;
    s.refs = QVL_STATIC_REFS;
    s.linewidth = 10;
    // A PDF stroke has one cap for both ends, so this mix cannot be a scene compared with poppler
    // and is checked by pixel instead.
    s.start_cap = QVL_CAP_BUTT;
    s.end_cap = QVL_CAP_SQUARE;
    qvl_display_list* list = qvl_new_display_list(ctx, 0, 0, 60, 20);
    qvl_device* dev = qvl_new_list_device(ctx, list);
    qvl_path* p = make_path(ctx, {{QVL_PATH_MOVETO, {20, 10}}, {QVL_PATH_LINETO, {40, 10}}});
    // Half alpha reveals overlap: black painted once over white gives about 128, painted twice
    // about 64. The square cap adds half the width, 5, so the line reaches x = 45, which leaves
    // column 42 inked and column 46 white.
    dev->stroke_path(ctx, dev, p, &s, qvl_identity, black, 0.5f);
    dev->close(ctx, dev);
    dev->drop(ctx, dev);
    qvl_drop_path(ctx, p);
    Rendered r = render_list(ctx, list, 60, 20);
    EXPECT_EQ(r.image.at(17, 10)[0], 255);  // butt start: nothing before x = 20
    EXPECT_NEAR(r.image.at(42, 10)[0], 128, 1);  // square end: 5 more at half alpha
    EXPECT_NEAR(r.image.at(30, 10)[0], 128, 1);  // no double painting where the cap meets the line
    EXPECT_NEAR(r.image.at(39, 10)[0], 128, 1);
    EXPECT_EQ(r.image.at(46, 10)[0], 255);
    qvl_drop_display_list(ctx, list);
}

TEST(PageDevice, ClipsThatLetNothingThroughOrStayOpenDiscardTheirDrawing) {
    Ctx ctx;
    const float black[3] = {0, 0, 0};
    // Straight onto the device, so that the list's culling stays out of the way.
    BlTarget* t = spike_target_new(20, 20);
    BlStats stats{};
    GlyphMemo* memo = spike_memo_new();
    qvl_device* dev = spike_new_bl_qvl_device(ctx, t, &stats, memo, nullptr);
    // A triangle wholly beyond the 20 x 20 target, so clipping to it leaves no pixel to paint.
    qvl_path* outside = make_path(ctx, {{QVL_PATH_MOVETO, {30, 30}}, {QVL_PATH_LINETO, {40, 31}}, {QVL_PATH_LINETO, {35, 40}}});
    qvl_path* all = rect_path(ctx, 0, 0, 20, 20);
    dev->clip_path(ctx, dev, outside, 0, qvl_identity, qvl_infinite_rect);  // degenerate layer
    dev->fill_path(ctx, dev, all, 0, qvl_identity, black, 1);
    dev->pop_clip(ctx, dev);
    dev->pop_clip(ctx, dev);  // one too many: nothing happens
    // This triangle does cover part of the page, so the black fill would show if an unfinished
    // layer were painted at close.
    qvl_path* tri = make_path(ctx, {{QVL_PATH_MOVETO, {0, 0}}, {QVL_PATH_LINETO, {20, 0}}, {QVL_PATH_LINETO, {0, 20}}});
    dev->clip_path(ctx, dev, tri, 0, qvl_identity, qvl_infinite_rect);  // left open
    dev->fill_path(ctx, dev, all, 0, qvl_identity, black, 1);
    dev->close(ctx, dev);
    dev->drop(ctx, dev);
    // The outside triangle and the open one each make a layer; the surplus pop must not disturb
    // the count.
    EXPECT_EQ(stats.layer_clips, 2);
    const uint8_t* rgb = spike_target_rgb(t);
    for (int i = 0; i < 20 * 20 * 3; i++) ASSERT_EQ(rgb[i], 255) << i;
    spike_memo_free(memo);
    spike_target_free(t);
    qvl_drop_path(ctx, outside);
    qvl_drop_path(ctx, all);
    qvl_drop_path(ctx, tri);
}

TEST(PageDevice, RectangleClipUnderRotationBecomesALayer) {
    Ctx ctx;
    const float black[3] = {0, 0, 0};
    BlTarget* t = spike_target_new(20, 20);
    BlStats stats{};
    qvl_device* dev = spike_new_bl_qvl_device(ctx, t, &stats, nullptr, nullptr);
    qvl_path* r = rect_path(ctx, 5, 5, 15, 15);
    dev->clip_path(ctx, dev, r, 0, qvl_identity, qvl_infinite_rect);
    // 0.8 and 0.6 form a pure rotation, as 0.64 + 0.36 = 1. The rectangle's sides are then no
    // longer parallel to the axes, so a plain rectangle clip cannot describe it, and a layer is
    // counted instead.
    dev->clip_path(ctx, dev, r, 0, {0.8f, 0.6f, -0.6f, 0.8f, 10, 0}, qvl_infinite_rect);
    dev->pop_clip(ctx, dev);
    dev->pop_clip(ctx, dev);
    dev->close(ctx, dev);
    dev->drop(ctx, dev);
    EXPECT_EQ(stats.rect_clips, 1);
    EXPECT_EQ(stats.layer_clips, 1);
    spike_target_free(t);
    qvl_drop_path(ctx, r);
    (void)black;
}

// ---- text ---------------------------------------------------------------------

struct FontFile {
    // The font is created from a pointer into these bytes, so the tests declare this object before
    // the font and keep it until the font is dropped.
    std::string bytes;
    explicit FontFile(const char* path) : bytes(qvtest::read_file(path)) {}
};

// The text tests are skipped where this file is not installed.
const char* kDejaVu = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

qvl_display_list* text_list(qvl_ctx* ctx, qvl_font* font, float x, float y, const char* s, float size = 12) {
    qvl_display_list* list = qvl_new_display_list(ctx, 0, 0, 200, 40);
    qvl_device* dev = qvl_new_list_device(ctx, list);
    qvl_text* text = qvl_new_text(ctx);
    float pen = x;
    // Walks the string byte by byte and treats each byte as a character, so it suits plain ASCII
    // text only.
    for (const char* c = s; *c; c++) {
        const int gid = qvl_encode_character(ctx, font, *c);
        // The negative fourth entry turns the glyph over, since font outlines have y up and the
        // page has y down. The pen then moves by a fixed 0.6 of the size, 7.2 pixels at size 12,
        // whatever the glyph's real width.
        qvl_show_glyph(ctx, text, font, {size, 0, 0, -size, pen, y}, gid, *c);
        pen += size * 0.6f;
    }
    const float black[3] = {0, 0, 0};
    dev->fill_text(ctx, dev, text, qvl_identity, black, 1);
    dev->close(ctx, dev);
    dev->drop(ctx, dev);
    qvl_drop_text(ctx, text);
    return list;
}

TEST(PageDeviceText, GlyphsSitOnQuarterPixelPhases) {
    if (!std::filesystem::exists(kDejaVu)) QVTEST_SKIP_MISSING("needs " << kDejaVu << " (fonts-dejavu-core)");
    Ctx ctx;
    FontFile file(kDejaVu);
    qvl_font* font = qvl_new_font_from_data(ctx, "DejaVuSans", reinterpret_cast<const unsigned char*>(file.bytes.data()),
                                            file.bytes.size(), 0);
    auto draw = [&](float x) {
        qvl_display_list* list = text_list(ctx, font, x, 20, "Il");
        Rendered r = render_list(ctx, list, 200, 40);
        qvl_drop_display_list(ctx, list);
        EXPECT_EQ(r.ok, 1);
        return r.image;
    };
    // A phase is the quarter of a pixel the position falls into, rounded down: 0.3 * 4 = 1.2 and
    // 0.45 * 4 = 1.8 both give 1, while 0.8 * 4 = 3.2 gives 3.
    const qvtest::RgbImage a = draw(10.3f), b = draw(11.3f), c = draw(10.8f), d = draw(10.45f);
    // The same phase a whole pixel further: the same pixels, one column on.
    for (int y = 0; y < 40; y++)
        for (int x = 0; x < 199; x++) ASSERT_EQ(a.at(x, y)[0], b.at(x + 1, y)[0]) << x << "," << y;
    // 10.3 and 10.45 share phase 1; 10.8 has phase 3 and lands elsewhere.
    EXPECT_EQ(a.rgb, d.rgb);
    // Without this check, a device that ignored the fraction altogether would pass the two
    // comparisons above.
    EXPECT_NE(a.rgb, c.rgb);
    qvl_drop_font(ctx, font);
}

// A glyph's baseline is cut to the pixel row above it, as pdftoppm places glyphs: a
// baseline at 20.7 draws the same pixels as one at 20, and one at 21 draws them a row lower.
TEST(PageDeviceText, BaselinesAreTruncatedToTheirPixelRow) {
    if (!std::filesystem::exists(kDejaVu)) QVTEST_SKIP_MISSING("needs " << kDejaVu << " (fonts-dejavu-core)");
    Ctx ctx;
    FontFile file(kDejaVu);
    qvl_font* font = qvl_new_font_from_data(
        ctx, "DejaVuSans", reinterpret_cast<const unsigned char*>(file.bytes.data()), file.bytes.size(), 0);
    // The "g" reaches below the baseline, so the rows under it take part in the comparison too.
    auto draw = [&](float y) {
        qvl_display_list* list = text_list(ctx, font, 10, y, "Ig");
        Rendered r = render_list(ctx, list, 200, 40);
        qvl_drop_display_list(ctx, list);
        EXPECT_EQ(r.ok, 1);
        return r.image;
    };
    const qvtest::RgbImage at20 = draw(20), at20_7 = draw(20.7f), at20_3 = draw(20.3f), at21 = draw(21);
    EXPECT_EQ(at20_7.rgb, at20.rgb);
    EXPECT_EQ(at20_3.rgb, at20.rgb);
    int inked = 0;
    // Stops one row early because the other picture is read at y + 1.
    for (int y = 0; y < 39; y++)
        for (int x = 0; x < 200; x++) {
            ASSERT_EQ(at20.at(x, y)[0], at21.at(x, y + 1)[0]) << x << "," << y;
            inked += at20.at(x, y)[0] < 128;
        }
    // Two blank pages would also be equal, so a minimum of dark pixels is required.
    EXPECT_GT(inked, 20);
    qvl_drop_font(ctx, font);
}

TEST(PageDeviceText, TextIsCutAtRectangleClipsAndAFontWithoutFaceFailsThePage) {
    if (!std::filesystem::exists(kDejaVu)) QVTEST_SKIP_MISSING("needs " << kDejaVu << " (fonts-dejavu-core)");
    Ctx ctx;
    FontFile file(kDejaVu);
    qvl_font* font = qvl_new_font_from_data(ctx, "DejaVuSans", reinterpret_cast<const unsigned char*>(file.bytes.data()),
                                            file.bytes.size(), 0);
    // A clip over the left half of a line of text.
    qvl_display_list* list = qvl_new_display_list(ctx, 0, 0, 200, 40);
    qvl_device* dev = qvl_new_list_device(ctx, list);
    // The clip ends at x = 40 while the letters start at 5, 15 and so on up to 95, so six of them
    // begin beyond it.
    qvl_path* half = rect_path(ctx, 0, 0, 40, 40);
    dev->clip_path(ctx, dev, half, 0, qvl_identity, qvl_infinite_rect);
    qvl_text* text = qvl_new_text(ctx);
    for (int i = 0; i < 10; i++)
        qvl_show_glyph(ctx, text, font, {16, 0, 0, -16, 5.0f + 10 * i, 25}, qvl_encode_character(ctx, font, 'H'), 'H');
    const float black[3] = {0, 0, 0};
    dev->fill_text(ctx, dev, text, qvl_identity, black, 1);
    dev->pop_clip(ctx, dev);
    dev->close(ctx, dev);
    dev->drop(ctx, dev);
    Rendered r = render_list(ctx, list, 200, 40);
    ASSERT_EQ(r.ok, 1);
    int left = 0, right = 0;
    for (int y = 0; y < 40; y++)
        for (int x = 0; x < 200; x++) (x < 40 ? left : right) += r.image.at(x, y)[0] < 128;
    EXPECT_GT(left, 20);
    // Not one dark pixel may cross the clip edge, not even from a letter that starts before it.
    EXPECT_EQ(right, 0);

    // The same run with the face taken away.
    FT_Face face = font->face;
    // The list refers to the font itself, so rendering it again meets the missing face. The
    // pointer is put back before the font is dropped.
    font->face = nullptr;
    testing::internal::CaptureStderr();
    Rendered failed = render_list(ctx, list, 200, 40);
    const std::string err = testing::internal::GetCapturedStderr();
    font->face = face;
    // One run of text that cannot be drawn fails the whole page, rather than giving a page with
    // the text left out.
    EXPECT_EQ(failed.ok, 0);
    EXPECT_NE(err.find("[blrender] excluding op on this page (qvl list); page not rendered\n"), std::string::npos);
    qvl_drop_text(ctx, text);
    qvl_drop_path(ctx, half);
    qvl_drop_display_list(ctx, list);
    qvl_drop_font(ctx, font);
}

// ---- bands --------------------------------------------------------------------

TEST(PageDevice, BandedEqualsUnbanded) {
    Ctx ctx;
    qvtest::TempDir dir("bands");
    std::vector<qvl_image*> images;
    // Combines a curved clip around two images, a dashed round-capped stroke that runs off the
    // page, and a translucent fill in a rectangular clip, so that band borders cut through
    // different kinds of drawing.
    Scene scene{"mix", 100, 100,
                {fill(kCircle, {0.2f, 0.2f, 0.7f}), clip(kCircle), image(40, 30, {52, 30, -22.5f, 39, 40, 10}),
                 image(40, 30, {60, 0, 0, 45, 20, 30}), pop(),
                 stroke(poly({{10, 20}, {110, 20}}, false), 4, QVL_CAP_ROUND, QVL_JOIN_MITER, {12, 6}),
                 clip(rect(20, 20, 70, 60)), fill(rect(0, 0, 100, 100), {0.9f, 0.4f, 0}, false, 0.5f), pop()}};
    qvl_display_list* list = scene_list(ctx, scene, 2, &images);
    Rendered whole = render_list(ctx, list, 200, 200);
    ASSERT_EQ(whole.ok, 1);
    qvtest::RgbImage banded{200, 200, std::vector<uint8_t>(200 * 200 * 3, 0)};
    ASSERT_EQ(qvl_bl_render_banded(ctx, list, &qvl_identity, 200, 200, banded.rgb.data(), 600, 0, QVL_RECT_MIN,
                                   QVL_RECT_MIN, QVL_RECT_MAX, QVL_RECT_MAX, 37, 23),
              1);
    // Bands keep a margin from their own edges; what remains is pixman's
    // fixed-point bilinear sampling, which moves a level or few when the same
    // image sits at another integer offset.
    qvtest::ImageThresholds exact;
    // Both pictures come from the same renderer, so the limits are set far tighter than those used
    // against poppler.
    exact.far_fraction = 0;
    exact.far_delta = 8;
    exact.mean_abs = 0.05;
    exact.ink_iou = 1;
    EXPECT_EQ(qvtest::check_images(banded, whole.image, "banded", exact), "");
    qvl_drop_display_list(ctx, list);
    for (qvl_image* i : images) qvl_drop_image(ctx, i);
    spike_grid_cache_flush();
}

// ---- resampling plans -----------------------------------------------------------

TEST(ImageResampling, HalvingLevelsAndUnitWeights) {
    // The sizes halve from 1000 to 125. That is the last one above 1000 / 10 = 100; one more
    // halving would fall below it.
    std::vector<AxisLevel> levels = axis_levels(1000, 10, false);
    ASSERT_EQ(levels.size(), 4u);
    EXPECT_EQ(levels[1].size, 500);
    EXPECT_EQ(levels[2].size, 250);
    EXPECT_EQ(levels[3].size, 125);
    EXPECT_EQ(axis_levels(7, 8, false).back().size, 1);
    EXPECT_EQ(axis_levels(7, 8, true)[1].exact, 3.5);  // the vertical axis keeps the half
    AxisMap map;
    // Output pixel k owns the entries from first[k] on, count[k] of them, and each pairs a source
    // index with a weight.
    axis_map(&map, 1000, 100, 0, 100, 10, true, false);
    ASSERT_EQ(map.first.size(), 100u);
    for (size_t k = 0; k < 100; k++) {
        int32_t sum = 0;
        for (int32_t t = map.first[k]; t < map.first[k] + map.count[k]; t++) {
            sum += map.weight[t];
            // Near the borders the filter must not reach outside the source, or drawing would read
            // beyond the image.
            EXPECT_GE(map.index[t], 0);
            EXPECT_LT(map.index[t], 1000);
        }
        // 16384 is 2^14, which stands for 1 in these integer weights. An exact sum keeps flat
        // areas at their colour; a smaller one would darken them.
        EXPECT_EQ(sum, 16384) << k;
    }
    // Nearest sampling of a 2x magnification: each source pixel twice.
    AxisMap nearest;
    // Going from 4 to 8 pixels steps half a source pixel at a time, so output pixel 5 takes source
    // pixel 2.
    axis_map(&nearest, 4, 8, 0, 8, 0.5, false, false);
    std::vector<int32_t> picked;
    for (size_t k = 0; k < 8; k++) picked.push_back(nearest.index[nearest.first[k]]);
    EXPECT_EQ(picked, (std::vector<int32_t>{0, 0, 1, 1, 2, 2, 3, 3}));
}

}  // namespace
