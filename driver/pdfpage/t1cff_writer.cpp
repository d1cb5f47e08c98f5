// The CFF writer: chosen glyphs of a read Type 1 font as a bare CFF font whose
// Type 2 charstrings call no subroutines. Layout, in order: header, Name
// INDEX, Top DICT INDEX, String INDEX, empty Global Subr INDEX, charset
// (format 0), CharStrings INDEX, Private DICT. The Top DICT writes its offsets
// as five-byte integers, so its size is known before the offsets are.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <unordered_map>

#include "t1cff_encode.h"
#include "t1cff_glyph.h"

namespace t1cff {

namespace {

// Type 2 operators written here.
enum {
    OP_HSTEM = 1,
    OP_VSTEM = 3,
    OP_VMOVETO = 4,
    OP_RLINETO = 5,
    OP_RRCURVETO = 8,
    OP_ENDCHAR = 14,
    OP_HSTEMHM = 18,
    OP_HINTMASK = 19,
    OP_RMOVETO = 21,
    OP_HMOVETO = 22,
    OP_VSTEMHM = 23,
    OP_FLEX = 135,
};

// Stems are ordered horizontal first, then by position and width in 1/65536 units.
bool stem_less(const stem& a, const stem& b) {
    if (a.horizontal != b.horizontal) return a.horizontal > b.horizontal;
    const int64_t pa = stem_key(a.position), pb = stem_key(b.position);
    if (pa != pb) return pa < pb;
    return stem_key(a.width) < stem_key(b.width);
}

bool stem_same(const stem& a, const stem& b) { return !stem_less(a, b) && !stem_less(b, a); }

// Writes one interpreted glyph as a Type 2 charstring. While it walks the
// items it holds:
//   - the output point (cx_, cy_), advanced only by the values t2_num reports
//     as written, so the deltas of the charstring add up to the points of the
//     items however they were rounded;
//   - a pending run of lines or of curves whose arguments wait in run_ until
//     a different item flushes them with their operator; no run passes 48
//     arguments, the Type 2 stack limit;
//   - whether the width still has to be written: it goes first on the stack
//     of the first stem, move or endchar operator.
class charstring_writer {
public:
    charstring_writer(buf& out, const glyph& g, t1cff_stats& stats) : out_(out), g_(g), stats_(stats) {
        width_pending_ = g.width != 0;
    }

    void write() {
        if (g_.seac) return write_seac();
        gather_stems();
        write_stems();
        bool drawn = false;
        for (const item& it : g_.items) {
            if (it.kind == ITEM_HINTS) {
                if (replacing_) write_mask(g_.hint_sets[size_t(it.v[0])]);
                continue;
            }
            if (!drawn && it.kind != ITEM_MOVE) {
                // The first drawing item starts at the side bearing point.
                width();
                move(g_.sbx, g_.sby, OP_RMOVETO);
            }
            drawn = true;
            switch (it.kind) {
                case ITEM_MOVE:
                    flush();
                    width();
                    if (std::fabs(it.v[1] - cy_) < 1e-6)
                        move(it.v[0], cy_, OP_HMOVETO);
                    else if (std::fabs(it.v[0] - cx_) < 1e-6)
                        move(cx_, it.v[1], OP_VMOVETO);
                    else
                        move(it.v[0], it.v[1], OP_RMOVETO);
                    break;
                case ITEM_LINE:
                    if (run_op_ == OP_RRCURVETO || run_args_ > 46) flush();
                    run_op_ = OP_RLINETO;
                    to(run_, it.v[0], it.v[1]);
                    run_args_ += 2;
                    break;
                case ITEM_CURVE:
                    if (run_op_ == OP_RLINETO || run_args_ > 42) flush();
                    run_op_ = OP_RRCURVETO;
                    for (int k = 0; k < 3; k++) to(run_, it.v[2 * k], it.v[2 * k + 1]);
                    run_args_ += 6;
                    break;
                case ITEM_FLEX:
                    flush();
                    for (int k = 0; k < 6; k++) to(out_, it.v[2 * k], it.v[2 * k + 1]);
                    t2_num(out_, it.v[12]);
                    t2_op(out_, OP_FLEX);
                    stats_.flexes++;
                    break;
            }
        }
        flush();
        width();
        t2_op(out_, OP_ENDCHAR);
    }

    bool error() const { return run_.error(); }

private:
    void width() {
        if (!width_pending_) return;
        width_pending_ = false;
        t2_num(out_, g_.width);
    }

    void write_seac() {
        width();
        t2_num(out_, g_.accent_x);
        t2_num(out_, g_.accent_y);
        t2_int(out_, g_.base_code);
        t2_int(out_, g_.accent_code);
        t2_op(out_, OP_ENDCHAR);
        stats_.seac_glyphs++;
    }

    void gather_stems() {
        for (const hint_set& set : g_.hint_sets) stems_.insert(stems_.end(), set.stems.begin(), set.stems.end());
        std::sort(stems_.begin(), stems_.end(), stem_less);
        stems_.erase(std::unique(stems_.begin(), stems_.end(), stem_same), stems_.end());
        if (stems_.size() > 96) stems_.clear();  // too many for a hint mask: no hints at all
        replacing_ = !stems_.empty() && g_.hint_sets.size() > 1;
    }

    // Stems go in groups of at most 23, so that with the width no operator
    // takes more than the 48 arguments a Type 2 stack holds.
    void write_stems() {
        stats_.stems += long(stems_.size());
        for (int horizontal = 1; horizontal >= 0; horizontal--) {
            double edge = 0;
            int in_group = 0;
            for (const stem& s : stems_) {
                if (s.horizontal != horizontal) continue;
                if (in_group == 0) width();
                edge += t2_num(out_, s.position - edge);
                edge += t2_num(out_, s.width);
                if (++in_group == 23) {
                    end_stem_group(horizontal);
                    in_group = 0;
                }
            }
            if (in_group) end_stem_group(horizontal);
        }
    }

    void end_stem_group(int horizontal) {
        t2_op(out_, horizontal ? (replacing_ ? OP_HSTEMHM : OP_HSTEM) : (replacing_ ? OP_VSTEMHM : OP_VSTEM));
    }

    void write_mask(const hint_set& set) {
        flush();
        unsigned char mask[12] = {};
        for (const stem& s : set.stems) {
            const auto it = std::lower_bound(stems_.begin(), stems_.end(), s, stem_less);
            if (it != stems_.end() && stem_same(*it, s)) {
                const size_t k = size_t(it - stems_.begin());
                mask[k / 8] |= static_cast<unsigned char>(0x80 >> (k % 8));
            }
        }
        t2_op(out_, OP_HINTMASK);
        out_.put(mask, (stems_.size() + 7) / 8);
        stats_.hint_masks++;
    }

    // Appends the deltas from the output point to (x, y), advancing it by what was written.
    void to(buf& b, double x, double y) {
        cx_ += t2_num(b, x - cx_);
        cy_ += t2_num(b, y - cy_);
    }

    void move(double x, double y, int op) {
        if (op != OP_VMOVETO) cx_ += t2_num(out_, x - cx_);
        if (op != OP_HMOVETO) cy_ += t2_num(out_, y - cy_);
        t2_op(out_, op);
    }

    void flush() {
        if (!run_op_) return;
        out_.put(run_.data(), run_.size());
        t2_op(out_, run_op_);
        run_.clear();
        run_op_ = 0;
        run_args_ = 0;
    }

    buf& out_;
    const glyph& g_;
    t1cff_stats& stats_;
    std::vector<stem> stems_;
    bool replacing_ = false;
    bool width_pending_ = false;
    double cx_ = 0, cy_ = 0;
    buf run_;  // the arguments of the pending line or curve run
    int run_op_ = 0;
    int run_args_ = 0;
};

struct glyph_list {
    std::vector<int> order;  // font glyph indices; order[0] is .notdef or -1
    std::vector<bool> listed;

    void add(int index) {
        if (index >= 0 && listed[size_t(index)]) return;
        order.push_back(index);
        if (index >= 0) listed[size_t(index)] = true;
    }
};

// Names to glyph indices, the first glyph of each name winning.
std::unordered_map<std::string_view, int> name_table(const t1cff_font& font) {
    std::unordered_map<std::string_view, int> names;
    names.reserve(font.glyphs.size());
    for (size_t k = 0; k < font.glyphs.size(); k++) names.emplace(font.glyphs[k].name, int(k));
    return names;
}

void delta_array(buf& b, const double* values, int count, int op) {
    if (count <= 0) return;
    for (int k = 0; k < count; k++) d_num(b, k ? values[k] - values[k - 1] : values[0]);
    d_op(b, op);
}

void private_dict(buf& b, const t1cff_font& f) {
    delta_array(b, f.blue_values, f.blue_values_count, 6);
    delta_array(b, f.other_blues, f.other_blues_count, 7);
    delta_array(b, f.family_blues, f.family_blues_count, 8);
    delta_array(b, f.family_other_blues, f.family_other_blues_count, 9);
    static const int ops[t1cff_font::SCALAR_COUNT] = {10, 11, 109, 110, 111, 118};
    for (int k : {t1cff_font::STD_HW, t1cff_font::STD_VW, t1cff_font::BLUE_SCALE, t1cff_font::BLUE_SHIFT,
                  t1cff_font::BLUE_FUZZ}) {
        if (!f.scalar_present[k]) continue;
        d_num(b, f.scalar[k]);
        d_op(b, ops[k]);
    }
    delta_array(b, f.stem_snap_h, f.stem_snap_h_count, 112);
    delta_array(b, f.stem_snap_v, f.stem_snap_v_count, 113);
    if (f.force_bold_present && f.force_bold) {
        d_int(b, 1);
        d_op(b, 114);
    }
    if (f.language_group_present && f.language_group != 0) {
        d_int(b, f.language_group);
        d_op(b, 117);
    }
    if (f.scalar_present[t1cff_font::EXPANSION_FACTOR]) {
        d_num(b, f.scalar[t1cff_font::EXPANSION_FACTOR]);
        d_op(b, 118);
    }
}

void top_dict(buf& b, const t1cff_font& f, int32_t charset, int32_t charstrings, int32_t private_size,
              int32_t private_offset) {
    static const double kDefaultMatrix[6] = {0.001, 0, 0, 0.001, 0, 0};
    if (f.font_matrix_present && !std::equal(f.font_matrix, f.font_matrix + 6, kDefaultMatrix)) {
        for (double v : f.font_matrix) d_num(b, v);
        d_op(b, 107);
    }
    for (double v : f.font_bbox) d_num(b, v);
    d_op(b, 5);
    if (f.paint_type != 0) {
        d_int(b, f.paint_type);
        d_op(b, 105);
    }
    d_int32(b, charset);
    d_op(b, 15);
    d_int32(b, charstrings);
    d_op(b, 17);
    d_int32(b, private_size);
    d_int32(b, private_offset);
    d_op(b, 18);
}

// One element INDEX.
void index_of(buf& out, const buf& element) { index_write(out, element.data(), {element.size()}); }

int subset(const t1cff_font* font, const char* const* names, int name_count, const char* font_name,
           unsigned char** out_bytes, size_t* out_length, t1cff_stats* stats_out) {
    if (!font || name_count < 0 || (name_count > 0 && !names)) return -1;
    if (font->glyphs.empty() && name_count > 0) return -1;
    const auto by_name = name_table(*font);
    glyph_list list;
    list.listed.assign(font->glyphs.size(), false);
    const auto notdef = by_name.find(".notdef");
    list.add(notdef == by_name.end() ? -1 : notdef->second);
    for (int k = 0; k < name_count; k++) {
        const auto it = names[k] ? by_name.find(names[k]) : by_name.end();
        if (it == by_name.end()) return -1;
        list.add(it->second);
    }

    t1cff_stats stats;
    buf charstrings;
    std::vector<size_t> charstring_ends;
    // Appended accent parts are converted in their turn, so the list grows while it is walked.
    for (size_t k = 0; k < list.order.size(); k++) {
        const int index = list.order[k];
        if (index < 0) {
            t2_op(charstrings, OP_ENDCHAR);
        } else {
            auto g = std::make_unique<glyph>();
            g->font = font;
            g->generation = 1;
            const auto& program = font->glyphs[size_t(index)].program.bytes;
            run(g.get(), program.data(), program.size());
            if (g->error) return -1;
            charstring_writer writer(charstrings, *g, stats);
            writer.write();
            if (writer.error()) return -1;
            if (g->seac) {
                for (int code : {g->base_code, g->accent_code}) {
                    const char* part = t1cff_std_name(code);
                    const auto it = part ? by_name.find(part) : by_name.end();
                    if (it != by_name.end()) list.add(it->second);
                }
            }
        }
        charstring_ends.push_back(charstrings.size());
    }
    const size_t n = list.order.size();
    if (n > 65535) return -1;  // an INDEX counts in two bytes

    // charset: the SID of every glyph but .notdef; names that are not standard strings are added as custom strings.
    buf charset, strings;
    std::vector<size_t> string_ends;
    charset.byte(0);
    for (size_t k = 1; k < n; k++) {
        const std::string& name = font->glyphs[size_t(list.order[k])].name;
        int sid = cff_std_sid(name.c_str());
        if (sid < 0 || name.size() != std::strlen(name.c_str())) {
            strings.put(name.data(), name.size());
            string_ends.push_back(strings.size());
            sid = 390 + int(string_ends.size());
        }
        charset.be(uint32_t(sid), 2);
    }
    if (390 + string_ends.size() > 65535) return -1;

    buf private_bytes, name_index, string_index, charstrings_index;
    private_dict(private_bytes, *font);
    buf name;
    const char* font_name_text = font_name && *font_name ? font_name : "Font";
    name.put(font_name_text, std::strlen(font_name_text));
    index_of(name_index, name);
    index_write(string_index, strings.data(), string_ends);
    index_write(charstrings_index, charstrings.data(), charstring_ends);

    buf top, top_index;
    top_dict(top, *font, 0, 0, 0, 0);
    index_of(top_index, top);
    const size_t charset_at = 4 + name_index.size() + top_index.size() + string_index.size() + 2;
    const size_t charstrings_at = charset_at + 2 * n - 1;
    const size_t private_at = charstrings_at + charstrings_index.size();
    if (private_at + private_bytes.size() > INT32_MAX) return -1;
    top.clear();
    top_dict(top, *font, int32_t(charset_at), int32_t(charstrings_at), int32_t(private_bytes.size()),
             int32_t(private_at));
    buf top_final;
    index_of(top_final, top);

    buf out;
    static const unsigned char header[4] = {1, 0, 4, 4};
    out.put(header, 4);
    for (const buf* part : {&name_index, &top_final, &string_index}) out.put(part->data(), part->size());
    out.byte(0);
    out.byte(0);  // the empty Global Subr INDEX
    for (const buf* part : {&charset, &charstrings_index, &private_bytes}) out.put(part->data(), part->size());
    for (const buf* part : {&charstrings, &strings, &private_bytes, &name_index, &string_index, &charstrings_index,
                            &charset, &top, &top_index, &top_final, &name, &out})
        if (part->error()) return -1;
    *out_length = out.size();
    *out_bytes = out.release();
    if (stats_out) *stats_out = stats;
    return int(n);
}

}  // namespace

}  // namespace t1cff

int t1cff_subset(const t1cff_font* font, const char* const* names, int name_count, const char* font_name,
                 unsigned char** out_bytes, size_t* out_length, t1cff_stats* stats) {
    try {
        return t1cff::subset(font, names, name_count, font_name, out_bytes, out_length, stats);
    } catch (const std::bad_alloc&) {
        return -1;
    }
}
