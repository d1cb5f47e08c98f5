// Picture inclusion: \XeTeXpicfile, \XeTeXpdffile and PDF page counts.
//
// The engine never decodes a picture: it asks the host for its bounds (the host's
// cache first, then a measurement), transforms the four corners by the options and
// keeps the resulting matrix in the node, which ship-out writes as a special.
#include "xetex-pic.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bridge_input.h"
#include "bridge_output.h"
#include "qvcommon/file_kinds.h"
#include "xetex-errors.h"
#include "xetex-extensions.h"
#include "xetex-fontname.h"
#include "xetex-globals.h"
#include "xetex-nodes.h"
#include "xetex-output.h"
#include "xetex-scanning.h"
#include "xetex-shipout.h"

namespace qx {

namespace {

// Turns the options of a picture command into a whatsit node, and later that node into a special.
// load_picture reads page and box for a PDF, gets the bounds through find_pic_file, and runs each
// transforming option through two parallel records: four corners, which yield the node's width and
// height, and a matrix, which positions the picture in the output. find_pic_file and
// count_pdf_file_pages both work on the global name_of_file, so it must be packed before they run.
// pic_out needs only the finished node.
constexpr int no_box = 0, crop_box = 1, unspecified_box = 6;

// Points are row vectors: x' = a*x + c*y + x and y' = b*x + d*y + y. The defaults are the
// identity, and the brace lists in load_picture rely on this field order.
struct transform {
    double a = 1, b = 0, c = 0, d = 1, x = 0, y = 0;
};

struct corner {
    float x, y;
};

// The result applies t first and t2 second, and the order matters. Doubling and then moving by 10
// gives r.x = 10; moving by 10 and then doubling gives 20.
transform concatenated(const transform& t, const transform& t2) {
    transform r;
    r.a = t.a * t2.a + t.b * t2.c;
    r.b = t.a * t2.b + t.b * t2.d;
    r.c = t.c * t2.a + t.d * t2.c;
    r.d = t.c * t2.b + t.d * t2.d;
    r.x = t.x * t2.a + t.y * t2.c + t2.x;
    r.y = t.x * t2.b + t.y * t2.d + t2.y;
    return r;
}

corner transformed(const corner& p, const transform& t) {
    double x = p.x, y = p.y;
    return {static_cast<float>(x * t.a + y * t.c + t.x), static_cast<float>(x * t.b + y * t.d + t.y)};
}

// Starts inverted so that the first corner replaces both limits. This holds for coordinates within
// a million either way.
struct bounds {
    double min_x = 1000000.0, min_y = 1000000.0, max_x = -1000000.0, max_y = -1000000.0;
};

bounds bounds_of(const corner (&c)[4]) {
    bounds r;
    for (const corner& p : c) {
        r.min_x = std::min<double>(r.min_x, p.x);
        r.min_y = std::min<double>(r.min_y, p.y);
        r.max_x = std::max<double>(r.max_x, p.x);
        r.max_y = std::max<double>(r.max_y, p.y);
    }
    return r;
}

// Applies t to the corners and appends it to the picture's transform.
void apply(corner (&c)[4], transform& total, const transform& t) {
    for (corner& p : c) p = transformed(p, t);
    total = concatenated(total, t);
}

// Only the variable's presence counts, so an empty value switches the log on too.
bool piclog() { return std::getenv("QUARVELLE_PICLOG") != nullptr; }

// Looks the picture named by name_of_file up; 0 and a new path in *path on success,
// else the non-zero code of the failure, with *found false when the file could not
// be opened (the measurer's own codes include 1 for an unknown format).
int find_pic_file(char** path, real_rect* bounds_out, int kind, int page, bool* found) {
    *found = true;
    // Asked before the file is opened, so a hit costs no open. On success *path is a heap copy
    // that the caller must free.
    if (ttstub_pic_get_cached_bounds(name_of_file, kind, page, bounds_out) == 1) {
        *path = strdup(name_of_file);
        return 0;
    }
    input_handle* handle = ttstub_input_open(name_of_file, static_cast<file_kind>(qv::file_kinds::kPict), 0);
    *bounds_out = real_rect{0, 0, 0, 0};
    if (handle == nullptr) {
        *found = false;
        return 1;
    }
    // The host may have opened the file under another name than the one typed. The node must then
    // carry that name, and the cache gets a second chance under it before measuring.
    const char* folded = ttstub_input_casefolded_name();
    *path = strdup(folded != nullptr ? folded : name_of_file);
    if (folded != nullptr && ttstub_pic_get_cached_bounds(folded, kind, page, bounds_out) == 1) {
        std::fprintf(stderr, "[pic] %s: bounds cached under %s\n", name_of_file, folded);
        ttstub_input_close(handle);
        return 0;
    }
    int result = ttstub_pic_measure(handle, kind, page, bounds_out);
    if (piclog())
        std::fprintf(stderr, "[piclog] measure %s type=%d page=%d err=%d %a %a %a %a\n", *path, kind, page, result,
                     static_cast<double>(bounds_out->x), static_cast<double>(bounds_out->y),
                     static_cast<double>(bounds_out->wd), static_cast<double>(bounds_out->ht));
    ttstub_input_close(handle);
    // A failed measurement leaves *path null, so the caller can free it without knowing which step
    // failed.
    if (result != 0) {
        std::free(*path);
        *path = nullptr;
    }
    return result;
}

// The size requests of the options, in points; 0 when not given.
struct size_request {
    // Zero can mean "not given" because load_picture refuses values of zero or less before storing
    // them.
    double width = 0, height = 0;
    bool pending() const { return width != 0 || height != 0; }
};

void improper_size(scaled value) {
    error_here_with_diagnostic("Improper image ");
    print_cstr("size (");
    print_scaled(value);
    print_cstr("pt) will be ignored");
    capture_to_diagnostic(nullptr);
    set_help_lines({"I can't scale images to zero or negative sizes,", "so I'm ignoring this."});
    error();
}

// Scales the corners to the requested size; a picture with no extent in a requested
// direction cannot be scaled to it, so the request is refused as an improper size.
void apply_size_request(corner (&c)[4], transform& total, size_request& req) {
    // The size is taken from the corners as they stand now, after earlier scalings and rotations.
    bounds b = bounds_of(c);
    double w = b.max_x - b.min_x, h = b.max_y - b.min_y;
    double sx = 1, sy = 1;
    bool usable = true;
    if ((req.width != 0 && w == 0) || (req.height != 0 && h == 0)) usable = false;
    if (usable) {
        // Two requests scale each axis on its own; one scales both alike to keep the proportions.
        // For 200 by 100, width 50 with height 50 gives factors 0.25 and 0.5, while height 50
        // alone gives 0.5 twice and so a width of 100.
        if (req.width != 0 && req.height != 0) {
            sx = req.width / w;
            sy = req.height / h;
        } else if (req.height != 0) {
            sx = sy = req.height / h;
        } else {
            sx = sy = req.width / w;
        }
        apply(c, total, transform{sx, 0, 0, sy, 0, 0});
    } else {
        improper_size(D2Fix(req.width != 0 && w == 0 ? req.width : req.height));
    }
    // Cleared even after a refusal: a leftover request would be applied again at the end and would
    // make later scaled options be ignored.
    req = size_request{};
}

// Both tables must keep the same order: entry k here becomes kind k + 1, and pic_out looks up the
// word at kind - 1.
const char* const box_keywords[] = {"crop", "media", "bleed", "trim", "art"};
const char* const pagebox_words[] = {"pagebox cropbox ", "pagebox mediabox ", "pagebox bleedbox ",
                                     "pagebox trimbox ", "pagebox artbox "};

}  // namespace

void load_picture(bool is_pdf) {
    scan_and_pack_name();
    int kind = no_box;
    int page = 0;
    if (is_pdf) {
        if (scan_keyword("page")) {
            scan_int();
            page = cur_val;
        }
        kind = unspecified_box;
        for (int k = 0; k < 5; ++k)
            if (scan_keyword(box_keywords[k])) {
                kind = k + 1;
                break;
            }
    }
    char* path = nullptr;
    real_rect r{0, 0, 0, 0};
    // Without a box keyword the crop box is measured, but the node keeps unspecified_box, so
    // pic_out writes no pagebox word.
    const int measured_kind = kind == unspecified_box ? crop_box : kind;
    bool found = true;
    // A failure is reported only after the option loop, so the options are consumed and not left
    // in the input as text.
    const int result = find_pic_file(&path, &r, measured_kind, page, &found);
    corner c[4] = {{r.x, r.y}, {r.x, r.y + r.ht}, {r.x + r.wd, r.y + r.ht}, {r.x + r.wd, r.y}};
    transform total;
    size_request req;
    for (;;) {
        if (scan_keyword("scaled")) {
            scan_int();
            // 1000 means full size, so 500 halves. While a width or height is pending the number
            // is still scanned, but has no effect.
            if (!req.pending()) apply(c, total, transform{cur_val / 1000.0, 0, 0, cur_val / 1000.0, 0, 0});
        } else if (scan_keyword("xscaled")) {
            scan_int();
            if (!req.pending()) apply(c, total, transform{cur_val / 1000.0, 0, 0, 1, 0, 0});
        } else if (scan_keyword("yscaled")) {
            scan_int();
            if (!req.pending()) apply(c, total, transform{1, 0, 0, cur_val / 1000.0, 0, 0});
        } else if (scan_keyword("width")) {
            scan_dimen(false, false, false);
            if (cur_val <= 0) improper_size(cur_val);
            else req.width = Fix2D(cur_val);
        } else if (scan_keyword("height")) {
            scan_dimen(false, false, false);
            if (cur_val <= 0) improper_size(cur_val);
            else req.height = Fix2D(cur_val);
        } else if (scan_keyword("rotated")) {
            scan_decimal();
            // A pending size refers to the picture before this rotation, so it has to be applied
            // first.
            if (req.pending()) apply_size_request(c, total, req);
            double t = Fix2D(cur_val) * M_PI / 180.0;
            apply(c, total, transform{std::cos(t), std::sin(t), -std::sin(t), std::cos(t), 0, 0});
            // The corners become the upright box around the rotated picture, while the matrix
            // keeps the true rotation. Later options measure that box: a square of side 100
            // rotated by 45 twice grows to about 141.4 and then 200.
            bounds b = bounds_of(c);
            c[0] = {static_cast<float>(b.min_x), static_cast<float>(b.min_y)};
            c[1] = {static_cast<float>(b.min_x), static_cast<float>(b.max_y)};
            c[2] = {static_cast<float>(b.max_x), static_cast<float>(b.max_y)};
            c[3] = {static_cast<float>(b.max_x), static_cast<float>(b.min_y)};
        } else {
            break;
        }
    }
    if (req.pending()) apply_size_request(c, total, req);
    bounds b = bounds_of(c);
    // Moves the lower limits to the origin, converting from TeX points (72.27 per inch) to PDF
    // units (72 per inch). Whole points only: min_x = -50.7 gives a shift of 50 * 72 / 72.27,
    // about 49.81. The corners stay as they are, since only their differences are used below.
    total = concatenated(total, transform{1, 0, 0, 1, -std::trunc(b.min_x) * 72 / 72.27, -std::trunc(b.min_y) * 72 / 72.27});

    // The length is stored in 16 bits, so a longer path is refused rather than cut.
    const size_t path_length = path != nullptr ? std::strlen(path) : 0;
    if (result != 0 || path_length > 0xFFFF) {
        error_here_with_diagnostic("Unable to load picture or PDF file '");
        print_file_name(cur_name, cur_area, cur_ext);
        print('\'');
        capture_to_diagnostic(nullptr);
        if (!found) set_help_lines({"The requested image couldn't be read because", "the file was not found."});
        else set_help_lines({"The requested image couldn't be read because", "it was not a recognized image format."});
        error();
        std::free(path);
        return;
    }
    // The path lives inside the node, so its length decides the node's size. The new node is then
    // picked up as the tail of the current list.
    new_whatsit(is_pdf ? pdf_node : pic_node, static_cast<small_number>(pic_node_words(static_cast<int32_t>(path_length))));
    int32_t p = cur_list.tail;
    pic_path_length(p) = static_cast<uint16_t>(path_length);
    pic_page(p) = static_cast<uint16_t>(page);
    pic_pdf_box(p) = static_cast<uint16_t>(kind);
    width(p) = D2Fix(b.max_x - b.min_x);
    height(p) = D2Fix(b.max_y - b.min_y);
    // With no depth, the whole picture stands on the baseline.
    depth(p) = 0;
    // Matrix entries are stored as scaled numbers, which lets pic_out print them with
    // print_scaled: 0.5 is kept as 32768 and printed as 0.5.
    pic_transform1(p) = D2Fix(total.a);
    pic_transform2(p) = D2Fix(total.b);
    pic_transform3(p) = D2Fix(total.c);
    pic_transform4(p) = D2Fix(total.d);
    pic_transform5(p) = D2Fix(total.x);
    pic_transform6(p) = D2Fix(total.y);
    // No terminator is copied; readers must stop at pic_path_length.
    std::memcpy(pic_path(p), path, path_length);
    std::free(path);
}

int32_t count_pdf_file_pages() {
    input_handle* handle = ttstub_input_open(name_of_file, static_cast<file_kind>(qv::file_kinds::kPict), 0);
    int32_t pages = 0;
    if (handle != nullptr) {
        pages = ttstub_pic_page_count(handle);
        ttstub_input_close(handle);
    }
    if (piclog()) std::fprintf(stderr, "[piclog] pagecount %s %d\n", name_of_file, pages);
    return pages;
}

void pic_out(int32_t p) {
    // Pending movements are written first, because the special takes effect at the current output
    // position.
    synch_h();
    synch_v();
    uint8_t old_setting = selector;
    // Borrows the string pool as a print buffer. The text is copied out before pool_ptr goes back
    // to start, so no string stays behind, and selector must be restored before anything else
    // prints.
    selector = new_string;
    pool_pointer start = pool_ptr;
    print_cstr("pdf:image ");
    print_cstr("matrix ");
    for (scaled v : {pic_transform1(p), pic_transform2(p), pic_transform3(p), pic_transform4(p), pic_transform5(p),
                     pic_transform6(p)}) {
        print_scaled(v);
        print(' ');
    }
    print_cstr("page ");
    print_int(pic_page(p));
    print(' ');
    // Kinds 0 and 6 fall outside the table and add nothing. A half-size crop box might give:
    // pdf:image matrix 0.5 0.0 0.0 0.5 0.0 0.0 page 1 pagebox cropbox (a.pdf)
    if (pic_pdf_box(p) >= 1 && pic_pdf_box(p) <= 5) print_cstr(pagebox_words[pic_pdf_box(p) - 1]);
    selector = old_setting;
    std::string text;
    for (pool_pointer k = start; k < pool_ptr; ++k) text += static_cast<char>(str_pool[k]);
    pool_ptr = start;
    // The path is a PDF string: parentheses and backslashes in it are escaped, so a
    // file name cannot end the string early or smuggle operators into the special.
    text += '(';
    const char* path = pic_path(p);
    for (int32_t k = 0; k < pic_path_length(p); ++k) {
        if (path[k] == '(' || path[k] == ')' || path[k] == '\\') text += '\\';
        text += path[k];
    }
    text += ')';
    dvi_special_bytes(reinterpret_cast<const uint8_t*>(text.data()), static_cast<int32_t>(text.size()));
}

}  // namespace qx
