// Inverse search: a click on a page to the file, line and column of the
// nearest record.
//
// The page's records are parsed once into a tree of box frames with the kern,
// glue and math points met directly inside horizontal boxes. Boxes scaled by
// \scalebox and friends are recognised by their shape (a narrow box at the
// scaled box's origin, inside a box of the scaled height, inside one of the
// scaled width) and the click is mapped through the scaling before it is
// compared with the records inside. Then, in order:
//   1. rows (horizontal boxes) that contain the click, nearest baseline first:
//      the first kern, glue or math record at or right of the click answers;
//      then rows level with the click but beside it, nearest first: a click
//      right of a line answers its last record, one left of it its first;
//   2. rows whose box misses the click vertically by at most its own height;
//   3. the nearest such row's own box record;
//   4. a structural walk over the boxes containing the click, which refuses a
//      candidate taller than five times the median line height.
// Nothing is kept between requests.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "editor_messages.h"
#include "qvcommon/synctex_records.h"
#include "synctex.h"

namespace {

using qvsynctex::record;

constexpr int MAX_LEVELS = 256;
constexpr int32_t NEAR = 655;          // about 0.01pt: "at the same origin"
constexpr int32_t NARROW = 3277;       // about 0.05pt: "no width" for the shape tests
constexpr int32_t EDGE_SLACK = 656;    // a position this close to an edge is on it
constexpr int32_t ROW_SLACK = 32768;   // half a point beyond a row's box still belongs to it
constexpr int64_t NO_CAP = 2147483647;

struct frame {
    int64_t left, top, right, bottom;
    int32_t tag, line, column;
    int32_t baseline, height, depth, width;
    int32_t row_parent, parent;
    bool horizontal;
    int32_t transform;
    bool cell, container;
};

struct level {
    int32_t frame;
    std::vector<int32_t> children;
    std::vector<int64_t> edges;
    std::vector<int64_t> positions;
    std::vector<bool> kern;
};

struct point {
    int32_t h;
    bool math;
    int32_t tag, line, column, frame;
};

struct transform {
    double origin_h, origin_v, scale_x, scale_y;
    double x_from, x_to, y_from, y_to;
    int32_t parent;
};

// The click as seen inside one transform.
struct mapped_click {
    bool computed, valid;
    double x, y, scale_x, scale_y;
};

struct answer {
    int32_t tag, line, column;
};

struct page_lines {
    const char* text;
    int32_t from, to;  // the records between the "{" line and the "}" line
    template <class F>
    void each(F&& f) const {
        for (int32_t at = from; at < to;) {
            const void* lf = std::memchr(text + at, '\n', static_cast<size_t>(to - at));
            const char* e = lf ? static_cast<const char*>(lf) : text + to;
            if (!f(text + at, e)) return;
            at = static_cast<int32_t>(e - text) + 1;
        }
    }
};

struct scanner {
    const synctex_index* index;
    const char* text;
    int32_t limit;
    page_lines lines;
    std::vector<frame> frames;
    std::vector<level> levels;
    std::vector<point> points;
    std::vector<transform> transforms;
    std::vector<mapped_click> clicks;
    int32_t x, y;

    // The input path of a tag, or false when the tag is unknown or its path empty.
    bool path_of(int32_t tag, const char** path, int* n) const {
        if (tag < 1 || tag > index->inputs.count) return false;
        int32_t at = synctex_input_offset(index, tag - 1);
        const void* lf = std::memchr(text + at, '\n', static_cast<size_t>(limit - at));
        const char* e = lf ? static_cast<const char*>(lf) : text + limit;
        const char* b = text + at;
        if (e - b < 6) return false;
        const char* colon = static_cast<const char*>(std::memchr(b + 6, ':', static_cast<size_t>(e - b - 6)));
        if (!colon || colon + 1 == e) return false;
        *path = colon + 1;
        *n = static_cast<int>(e - colon - 1);
        return true;
    }

    // ---- the box tree -------------------------------------------------------------
    static bool same_origin(const frame& f, const record& r) {
        return std::llabs(f.left - r.h) <= NEAR && std::abs(static_cast<int64_t>(f.baseline) - r.v) <= NEAR;
    }

    // A scaled box shows as: the box (W x H+D) inside a narrow box A of the same
    // vertical size at its origin, inside a box B of the scaled height, beside
    // (or as) a box F of the scaled width. Returns the new transform or -1.
    int32_t detect_transform(const record& r) {
        if (levels.size() < 2) return -1;
        const int64_t W = r.width, H = r.height, D = r.depth;
        if (W < NARROW + 1 || H + D < NARROW + 1) return -1;
        const frame& A = frames[static_cast<size_t>(levels.back().frame)];
        auto like_a = [&](const frame& f) {
            return f.width <= NARROW && std::llabs(f.height - H) <= NARROW && std::llabs(f.depth - D) <= NARROW;
        };
        if (!A.horizontal || !same_origin(A, r) || !like_a(A)) return -1;
        int bk = -1;
        for (int k = static_cast<int>(levels.size()) - 1; k >= 0; k--) {
            const frame& f = frames[static_cast<size_t>(levels[static_cast<size_t>(k)].frame)];
            if (!f.horizontal || !same_origin(f, r)) return -1;
            if (like_a(f)) continue;
            bk = k;
            break;
        }
        if (bk < 0) return -1;
        const frame& B = frames[static_cast<size_t>(levels[static_cast<size_t>(bk)].frame)];
        if (B.height > NARROW && H <= NARROW) return -1;
        if (B.depth > NARROW && D <= NARROW) return -1;
        double r_scale;
        if (H > NARROW && D > NARROW) {
            double rh = static_cast<double>(B.height) / static_cast<double>(H);
            double rd = static_cast<double>(B.depth) / static_cast<double>(D);
            if (std::fabs(rh - rd) > 0.01 * std::max(rh, rd)) return -1;
            r_scale = static_cast<double>(int64_t{B.height} + B.depth) / static_cast<double>(H + D);
        } else if (H > NARROW) {
            r_scale = static_cast<double>(B.height) / static_cast<double>(H);
        } else {
            if (D <= 0) return -1;
            r_scale = static_cast<double>(B.depth) / static_cast<double>(D);
        }
        if (!(r_scale > 0.01) || std::fabs(r_scale - 1) < 0.005) return -1;
        int fk = -1;
        for (int k : {bk, bk - 1}) {
            if (k < 0) continue;
            const frame& f = frames[static_cast<size_t>(levels[static_cast<size_t>(k)].frame)];
            if (f.horizontal && same_origin(f, r) && f.width > NARROW) {
                fk = k;
                break;
            }
        }
        if (fk < 1 || !frames[static_cast<size_t>(levels[static_cast<size_t>(fk - 1)].frame)].horizontal) return -1;
        const frame& F = frames[static_cast<size_t>(levels[static_cast<size_t>(fk)].frame)];
        transform t;
        t.origin_h = r.h;
        t.origin_v = r.v;
        t.scale_x = static_cast<double>(F.width) / static_cast<double>(W);
        t.scale_y = r_scale;
        t.x_from = static_cast<double>(F.left);
        t.x_to = static_cast<double>(F.right);
        t.y_from = static_cast<double>(r.v) - B.height;
        t.y_to = static_cast<double>(r.v) + B.depth;
        t.parent = A.transform;
        transforms.push_back(t);
        return static_cast<int32_t>(transforms.size()) - 1;
    }

    void open_box(const record& r) {
        bool horizontal = r.kind == qvsynctex::KIND_HBOX_OPEN;
        int32_t t = horizontal ? detect_transform(r) : -1;
        frame f{};
        f.left = r.h;
        f.top = static_cast<int64_t>(r.v) - r.height;
        f.right = static_cast<int64_t>(r.h) + r.width;
        f.bottom = static_cast<int64_t>(r.v) + r.depth;
        f.tag = r.tag;
        f.line = r.line;
        f.column = r.column;
        f.baseline = r.v;
        f.height = r.height;
        f.depth = r.depth;
        f.width = r.width;
        f.horizontal = horizontal;
        f.parent = levels.empty() ? -1 : levels.back().frame;
        f.row_parent = -1;
        const frame* outer = levels.empty() ? nullptr : &frames[static_cast<size_t>(levels.back().frame)];
        f.transform = t >= 0 ? t : outer ? outer->transform : -1;
        if (horizontal && outer && outer->horizontal && outer->transform == f.transform) f.row_parent = f.parent;
        int32_t id = static_cast<int32_t>(frames.size());
        frames.push_back(f);
        if (horizontal && !levels.empty()) {
            level& l = levels.back();
            l.children.push_back(id);
            l.edges.push_back(f.left);
            l.edges.push_back(f.right);
        }
        levels.push_back(level{id, {}, {}, {}, {}});
    }

    // A horizontal box directly in a vertical list whose kerns, glues and math
    // all sit on the edges of the boxes it holds is a container of cells (a
    // table row, say): its cells answer, not its own gaps.
    void close_level() {
        level& l = levels.back();
        frame& f = frames[static_cast<size_t>(l.frame)];
        bool outer_vertical =
            levels.size() >= 2 && !frames[static_cast<size_t>(levels[levels.size() - 2].frame)].horizontal;
        if (f.horizontal && !l.children.empty() && !l.positions.empty() && outer_vertical) {
            bool all = true;
            for (size_t i = 0; i < l.positions.size() && all; i++) {
                int64_t p = l.positions[i];
                bool on = l.kern[i] && (std::llabs(p - f.left) <= EDGE_SLACK || std::llabs(p - f.right) <= EDGE_SLACK);
                for (size_t k = 0; k < l.edges.size() && !on; k++) on = std::llabs(p - l.edges[k]) <= EDGE_SLACK;
                all = on;
            }
            if (all) {
                f.container = true;
                for (int32_t c : l.children) frames[static_cast<size_t>(c)].cell = true;
            }
        }
        levels.pop_back();
    }

    void build() {
        int skipping = 0;  // boxes opened beyond MAX_LEVELS, skipped with their contents
        lines.each([&](const char* b, const char* e) {
            record r;
            qvsynctex::parse_record(b, e, r);
            switch (r.kind) {
            case qvsynctex::KIND_VBOX_OPEN:
            case qvsynctex::KIND_HBOX_OPEN:
                if (skipping || levels.size() >= MAX_LEVELS)
                    skipping++;
                else
                    open_box(r);
                break;
            case qvsynctex::KIND_VBOX_CLOSE:
            case qvsynctex::KIND_HBOX_CLOSE:
                if (skipping)
                    skipping--;
                else if (!levels.empty())
                    close_level();
                break;
            case qvsynctex::KIND_KERN:
            case qvsynctex::KIND_GLUE:
            case qvsynctex::KIND_MATH:
                if (skipping || levels.empty()) break;
                levels.back().positions.push_back(r.h);
                levels.back().kern.push_back(r.kind == qvsynctex::KIND_KERN);
                if (frames[static_cast<size_t>(levels.back().frame)].horizontal)
                    points.push_back(point{r.h, r.kind == qvsynctex::KIND_MATH, r.tag, r.line, r.column,
                                           levels.back().frame});
                break;
            default:
                if (r.type == 'h' && !skipping && !levels.empty()) {
                    levels.back().edges.push_back(r.h);
                    levels.back().edges.push_back(static_cast<int64_t>(r.h) + r.width);
                }
            }
            return true;
        });
        while (!levels.empty()) close_level();
    }

    // ---- the click inside transforms ---------------------------------------------
    mapped_click click_in(int32_t t) {
        if (t < 0) return mapped_click{true, true, static_cast<double>(x), static_cast<double>(y), 1, 1};
        if (static_cast<size_t>(t) >= clicks.size()) return mapped_click{true, false, 0, 0, 1, 1};
        mapped_click& m = clicks[static_cast<size_t>(t)];
        if (m.computed) return m;
        m.computed = true;
        m.valid = false;
        const transform& tr = transforms[static_cast<size_t>(t)];
        // A parent transform is always older than its child, so the recursion ends.
        mapped_click outer = tr.parent < t ? click_in(tr.parent) : mapped_click{true, false, 0, 0, 1, 1};
        if (!outer.valid || outer.x < tr.x_from || outer.x > tr.x_to || outer.y < tr.y_from || outer.y > tr.y_to)
            return m;
        m.valid = true;
        m.x = tr.origin_h + (outer.x - tr.origin_h) / tr.scale_x;
        m.y = tr.origin_v + (outer.y - tr.origin_v) / tr.scale_y;
        m.scale_x = tr.scale_x * outer.scale_x;
        m.scale_y = tr.scale_y * outer.scale_y;
        return m;
    }

    // ---- the passes ----------------------------------------------------------------
    int64_t height_cap() const {
        std::vector<int64_t> heights;
        for (const frame& f : frames)
            if (f.horizontal && f.bottom - f.top >= 1) heights.push_back(f.bottom - f.top);
        if (heights.empty()) return NO_CAP;
        std::nth_element(heights.begin(), heights.begin() + static_cast<ptrdiff_t>(heights.size() / 2),
                         heights.end());
        int64_t median = heights[heights.size() / 2];
        if (median > 429496729) return NO_CAP;
        return median * 5;
    }

    bool reaches_row(int32_t f, int32_t row) const {
        while (f >= 0 && f != row) f = frames[static_cast<size_t>(f)].row_parent;
        return f == row;
    }

    // The record of row R nearest the click: the first at or right of x'.
    bool pick_in_row(int32_t row, double xm, answer* out) const {
        const frame& R = frames[static_cast<size_t>(row)];
        std::vector<const point*> found;
        for (const point& p : points) {
            const char* path = "";
            int n = 0;
            if (!path_of(p.tag, &path, &n)) continue;
            if (p.h < R.left - ROW_SLACK || p.h > R.right + ROW_SLACK) continue;
            if (p.frame == row ? R.container : !reaches_row(p.frame, row)) continue;
            found.push_back(&p);
        }
        if (found.empty()) return false;
        std::stable_sort(found.begin(), found.end(), [](const point* a, const point* b) { return a->h < b->h; });
        const point* leftmost = found.front();
        auto own = [&](const point* p) { return p->tag == R.tag && p->line == R.line; };
        if (R.cell) {
            // A cell's trailing records of its own line are the padding after
            // its text, not the text.
            int plain_dropped = 0;
            bool math_dropped = false;
            while (!found.empty() && own(found.back())) {
                if (!found.back()->math) {
                    if (plain_dropped == 2) break;
                    plain_dropped++;
                } else {
                    math_dropped = true;
                }
                found.pop_back();
            }
            if (math_dropped)
                while (!found.empty() && own(found.back())) found.pop_back();
        }
        while (!found.empty() && own(found.back()) && found.back()->h >= R.right - ROW_SLACK) found.pop_back();
        const point* pick = leftmost;
        if (!found.empty()) {
            pick = found.back();
            for (const point* p : found)
                if (xm <= p->h) {
                    pick = p;
                    break;
                }
        }
        *out = answer{pick->tag, pick->line, pick->column};
        return true;
    }

    struct hit {
        int32_t frame;
        bool container;
        double key1, key2;
    };

    static void sort_hits(std::vector<hit>& hits) {
        std::sort(hits.begin(), hits.end(), [](const hit& a, const hit& b) {
            if (a.container != b.container) return !a.container;
            if (a.key1 != b.key1) return a.key1 < b.key1;
            if (a.key2 != b.key2) return a.key2 < b.key2;
            // A box scaled by 2 ties with the box of the scaled size around it
            // (twice the width, twice the height, the same baseline): the inner,
            // later one holds the records the click is about.
            return a.frame > b.frame;
        });
    }

    bool row_passes(int64_t cap, answer* out, int* pass) {
        std::vector<int32_t> counts(frames.size(), 0);
        for (const point& p : points)
            for (int32_t f = p.frame; f >= 0; f = frames[static_cast<size_t>(f)].row_parent)
                counts[static_cast<size_t>(f)]++;

        std::vector<hit> hits;
        for (size_t i = 0; i < frames.size(); i++) {
            const frame& f = frames[i];
            if (!f.horizontal) continue;
            const mapped_click m = click_in(f.transform);
            if (!m.valid || static_cast<double>(f.bottom - f.top) * m.scale_y > static_cast<double>(cap)) continue;
            if (m.x < f.left || m.x > f.right || m.y < f.top || m.y > f.bottom) continue;
            hits.push_back(hit{static_cast<int32_t>(i), false, m.scale_y * std::fabs(f.baseline - m.y),
                               m.scale_x * f.width * static_cast<double>(f.bottom - f.top) * m.scale_y});
        }
        // A row that holds, a vertical list further in, another row with
        // records (a paragraph in a minipage, say) is only its container.
        for (hit& h : hits)
            for (const hit& o : hits) {
                if (o.frame == h.frame || counts[static_cast<size_t>(o.frame)] == 0) continue;
                bool vertical_between = false;
                int32_t f = frames[static_cast<size_t>(o.frame)].parent;
                while (f >= 0 && f != h.frame) {
                    vertical_between = vertical_between || !frames[static_cast<size_t>(f)].horizontal;
                    f = frames[static_cast<size_t>(f)].parent;
                }
                if (f == h.frame && vertical_between) {
                    h.container = true;
                    break;
                }
            }
        sort_hits(hits);
        for (const hit& h : hits)
            if (pick_in_row(h.frame, click_in(frames[static_cast<size_t>(h.frame)].transform).x, out)) {
                *pass = 1;
                return true;
            }

        // Still the first pass: a click level with a row but beside its box (in the
        // margin just past a line's end, say) belongs to the row nearest it across,
        // where it answers the record nearest that side.
        hits.clear();
        for (size_t i = 0; i < frames.size(); i++) {
            const frame& f = frames[i];
            if (!f.horizontal) continue;
            const mapped_click m = click_in(f.transform);
            if (!m.valid || static_cast<double>(f.bottom - f.top) * m.scale_y > static_cast<double>(cap)) continue;
            if (m.y < f.top || m.y > f.bottom || (m.x >= f.left && m.x <= f.right)) continue;
            const double beside = m.x < f.left ? f.left - m.x : m.x - f.right;
            hits.push_back(
                hit{static_cast<int32_t>(i), false, m.scale_x * beside, m.scale_y * std::fabs(f.baseline - m.y)});
        }
        sort_hits(hits);
        for (const hit& h : hits)
            if (pick_in_row(h.frame, click_in(frames[static_cast<size_t>(h.frame)].transform).x, out)) {
                *pass = 1;
                return true;
            }

        hits.clear();
        for (size_t i = 0; i < frames.size(); i++) {
            const frame& f = frames[i];
            int64_t tall = f.bottom - f.top;
            if (!f.horizontal || tall < 1) continue;
            const mapped_click m = click_in(f.transform);
            if (!m.valid || static_cast<double>(tall) * m.scale_y > static_cast<double>(cap)) continue;
            if (m.x < f.left || m.x > f.right) continue;
            double outside = m.y < f.top ? f.top - m.y : m.y > f.bottom ? m.y - f.bottom : 0;
            if (!(outside > 0) || outside > static_cast<double>(tall)) continue;
            hits.push_back(hit{static_cast<int32_t>(i), false, m.scale_y * outside,
                               m.scale_y * std::fabs(f.baseline - m.y)});
        }
        sort_hits(hits);
        for (const hit& h : hits)
            if (pick_in_row(h.frame, click_in(frames[static_cast<size_t>(h.frame)].transform).x, out)) {
                *pass = 2;
                return true;
            }
        if (!hits.empty()) {
            const frame& f = frames[static_cast<size_t>(hits.front().frame)];
            const char* path = "";
            int n = 0;
            if (path_of(f.tag, &path, &n)) {
                *out = answer{f.tag, f.line, f.column};
                *pass = 3;
                return true;
            }
        }
        return false;
    }

    // The smallest record or box around the click, by a plain walk of the page.
    bool structural(int64_t cap, answer* out) {
        struct box {
            int32_t height, depth;
        };
        std::vector<box> stack;
        bool have = false;
        double best_score = 0;
        int64_t best_left = 0, best_top = 0, best_right = 0, best_bottom = 0;
        answer best{};
        int skip = 0;
        char skip_open = 0, skip_close = 0;
        auto consider = [&](const record& r, int64_t left, int64_t right, int64_t top, int64_t bottom, double score) {
            const char* path = "";
            int n = 0;
            if (!path_of(r.tag, &path, &n)) return;
            if (have && !(score < best_score)) return;
            have = true;
            best_score = score;
            best = answer{r.tag, r.line, r.column};
            best_left = left;
            best_right = right;
            best_top = top;
            best_bottom = bottom;
        };
        lines.each([&](const char* b, const char* e) {
            if (skip) {
                if (*b == skip_open) skip++;
                if (*b == skip_close) skip--;
                return true;
            }
            record r;
            qvsynctex::parse_record(b, e, r);
            switch (r.kind) {
            case qvsynctex::KIND_VBOX_OPEN:
            case qvsynctex::KIND_HBOX_OPEN: {
                int64_t top = static_cast<int64_t>(r.v) - r.height, bottom = static_cast<int64_t>(r.v) + r.depth;
                int64_t right = static_cast<int64_t>(r.h) + r.width;
                if (!(r.h <= x && x < right && top <= y && y < bottom)) {
                    skip = 1;
                    skip_open = r.type;
                    skip_close = r.type == '[' ? ']' : ')';
                    return true;
                }
                stack.push_back(box{r.height, r.depth});
                consider(r, r.h, right, top, bottom, static_cast<double>(r.width) * static_cast<double>(bottom - top));
                return true;
            }
            case qvsynctex::KIND_VBOX_CLOSE:
            case qvsynctex::KIND_HBOX_CLOSE:
                if (stack.empty()) return false;
                stack.pop_back();
                return true;
            case qvsynctex::KIND_CURRENT:
            case qvsynctex::KIND_KERN:
            case qvsynctex::KIND_GLUE:
            case qvsynctex::KIND_MATH: {
                box inner = stack.empty() ? box{0, 0} : stack.back();
                int64_t top = static_cast<int64_t>(r.v) - inner.height, bottom = static_cast<int64_t>(r.v) + inner.depth;
                if (top <= y && y <= bottom)
                    consider(r, r.h, r.h, top, bottom,
                             std::fabs(static_cast<double>(r.h) - x) * static_cast<double>(bottom - top));
                return true;
            }
            default:
                return true;
            }
        });
        if (!have) return false;
        if (best_bottom - best_top > cap) {
            std::fprintf(stderr, "synctex structural candidate (%lld,%lld)-(%lld,%lld) rejected (cap %lld)\n",
                         static_cast<long long>(best_left), static_cast<long long>(best_top),
                         static_cast<long long>(best_right), static_cast<long long>(best_bottom),
                         static_cast<long long>(cap));
            return false;
        }
        const char* path = "";
        int n = 0;
        path_of(best.tag, &path, &n);
        std::fprintf(stderr, "synctex best candidate: (%lld,%lld)-(%lld,%lld) file:%.*s line:%d column:%d\n",
                     static_cast<long long>(best_left), static_cast<long long>(best_top),
                     static_cast<long long>(best_right), static_cast<long long>(best_bottom), n, path, best.line,
                     best.column);
        *out = best;
        return true;
    }
};

void announce(const scanner& s, const answer& a, const char* document_dir, int request_id) {
    const char* path = "";
    int n = 0;
    s.path_of(a.tag, &path, &n);
    std::string p(path, static_cast<size_t>(n));
    editor_synctex(request_id, document_dir, p.c_str(), a.line, a.column);
}

}  // namespace

bool synctex_scan(qvl_ctx*, synctex_index* index, qvl_buffer* bytes, const char* document_dir, int page, int x,
                  int y, int request_id) {
    if (!index || !bytes || index->broken_end) return false;
    int32_t start, end;
    if (!synctex_page_offset(index, page, &start, &end)) return false;
    if (static_cast<uint64_t>(index->scanned) > bytes->len) return false;
    scanner s;
    s.index = index;
    s.text = reinterpret_cast<const char*>(bytes->data);
    s.limit = index->scanned;
    const void* lf = std::memchr(s.text + start, '\n', static_cast<size_t>(end - start));
    s.lines = page_lines{s.text, lf ? static_cast<int32_t>(static_cast<const char*>(lf) - s.text) + 1 : end, end};
    s.x = x;
    s.y = y;
    try {
        s.build();
    } catch (const std::bad_alloc&) {
        // The records read so far make the tree.
    }
    int64_t cap = NO_CAP;
    answer a{};
    int pass = 0;
    bool found = false;
    try {
        s.clicks.assign(s.transforms.size(), mapped_click{false, false, 0, 0, 1, 1});
        cap = s.height_cap();
        found = s.row_passes(cap, &a, &pass);
    } catch (const std::bad_alloc&) {
        cap = NO_CAP;
    }
    if (found) {
        const char* path = "";
        int n = 0;
        s.path_of(a.tag, &path, &n);
        std::fprintf(stderr, "synctex row candidate (%d) at (%d,%d) file:%.*s line:%d column:%d\n", pass, x, y, n,
                     path, a.line, a.column);
    } else {
        found = s.structural(cap, &a);
    }
    if (!found) return false;
    announce(s, a, document_dir, request_id);
    return true;
}
