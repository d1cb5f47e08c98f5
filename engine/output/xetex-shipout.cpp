// XDV output: ship-out of pages, the XDV buffer and the postamble.
//
// State: between pages cur_s is -1, dvi_ptr is 0 and both movement stacks are empty;
// ship_out raises cur_s to 0 for the page's outer list and deeper for nested lists,
// dvi_eop hands every byte of the finished page to the host and flushes it, and the
// length overflow leaves cur_s at -2 so finalize_dvi_file writes no postamble.
// While dvi_limit is 8,192 the upper half of dvi_buf holds bytes not yet written; index
// k of that half lies at file offset dvi_offset - 16384 + k. Single thread.
#include "xetex-shipout.h"

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bridge_output.h"
#include "qvcommon/xdv_format.h"
#include "xetex.h"
#include "xetex-lrdir.h"
#include "xetex-pic.h"
#include "xetex-synctex.h"
#include "xetex-wordmerge.h"
#include "xetex-xdvglyphs.h"

namespace qx {

scaled rule_ht = 0, rule_dp = 0, rule_wd = 0;

namespace op = qvcommon::xdv::op;

namespace {

constexpr int32_t dvi_buf_size = 16384;
constexpr int32_t half_buf = dvi_buf_size / 2;
constexpr int32_t movement_node_size = 3;
constexpr scaled page_origin_offset = 4736287;
constexpr scaled save_pos_offset = 4736286;
constexpr double billion = 1000000000.0;

// Movement stack entries: amount in width, file offset in location, reuse state in info.
int32_t& location(int32_t p) { return mem[p + 2].b32.s1; }

enum movement_state : int32_t { y_here = 1, z_here = 2, yz_OK = 3, y_OK = 4, z_OK = 5, d_fixed = 6 };

void vorn_shiplog_page(int32_t pages, long long bop, long long end);
void vorn_shiplog_done(int32_t pages, long long bytes);

void write_bytes(int32_t a, int32_t b) {
    size_t n = static_cast<size_t>(b - a);
    if (n == 0) return;
    if (ttstub_output_write(dvi_file, reinterpret_cast<const char*>(dvi_buf + a), n) != n)
        _tt_abort("failed to write data to XDV file");
}

void check_length() {
    if (dvi_ptr > 0x7FFFFFFF - dvi_offset) {
        cur_s = -2;
        fatal_error("dvi length exceeds 0x7FFFFFFF");
    }
}

void dvi_swap() {
    check_length();
    if (dvi_limit == dvi_buf_size) {
        write_bytes(0, half_buf);
        dvi_limit = half_buf;
        dvi_offset += dvi_buf_size;
        dvi_ptr = 0;
    } else {
        write_bytes(half_buf, dvi_buf_size);
        dvi_limit = dvi_buf_size;
    }
    dvi_gone += half_buf;
}

uint8_t& buf_at(int32_t loc) {
    int32_t k = loc - dvi_offset;
    if (k < 0) k += dvi_buf_size;
    return dvi_buf[k];
}

void dvi_font_change(internal_font_number f) {
    if (!font_used[f]) {
        dvi_font_def(f);
        font_used[f] = true;
    }
    if (f <= 64) {
        dvi_out(static_cast<uint8_t>(f - 1 + op::kFntNum0));
    } else if (f <= 256) {
        dvi_out(op::kFnt1);
        dvi_out(static_cast<uint8_t>(f - 1));
    } else {
        dvi_out(op::kFnt2);
        dvi_two(f - 1);
    }
    dvi_f = f;
}

// Drops the movement entries located at or after l from the stack at *head.
void prune_movements_from(int32_t* head, int32_t l) {
    while (*head != null_pointer && location(*head) >= l) {
        int32_t p = *head;
        *head = link(p);
        free_node(p, movement_node_size);
    }
}

void prune_movements(int32_t l) {
    prune_movements_from(&down_ptr, l);
    prune_movements_from(&right_ptr, l);
}


// The LR stack entry that marks the start of a list's own entries.
void push_LR_marker() {
    int32_t q = get_avail();
    info(q) = before;
    link(q) = LR_ptr;
    LR_ptr = q;
}

// A single glyph as a one-glyph array at the current point.
void out_glyph(scaled wd, uint16_t glyph) {
    dvi_out(qvcommon::xdv::kGlyphs);
    dvi_four(wd);
    dvi_two(1);
    dvi_four(0);
    dvi_four(0);
    dvi_two(glyph);
}

// The glyph run of a native word or glyph node; a word with neither text to
// carry nor glyphs writes nothing.
void out_native_run(int32_t p) {
    if (subtype(p) == glyph_node) {
        out_glyph(width(p), native_glyph(p));
        return;
    }
    const bool has_glyphs = native_glyph_count(p) > 0 && native_glyph_info_ptr(p) != nullptr;
    if (subtype(p) == native_word_node_AT) {
        if (native_length(p) == 0 && !has_glyphs) return;
        dvi_out(qvcommon::xdv::kTextGlyphs);
        dvi_two(native_length(p));
        const UTF16_code* text = native_text_units(p);
        for (int32_t k = 0; k < native_length(p); ++k) dvi_two(text[k]);
    } else {
        if (!has_glyphs) return;
        dvi_out(qvcommon::xdv::kGlyphs);
    }
    int32_t l = makeXDVGlyphArrayData(p);
    for (int32_t k = 0; k < l; ++k) dvi_out(xdv_buffer[k]);
}

void write_pagesize_special() {
    uint8_t old_setting = selector;
    selector = new_string;
    pool_pointer start = pool_ptr;
    print_cstr("pdf:pagesize ");
    if (dimen_par(pdf_page_width_code) > 0 && dimen_par(pdf_page_height_code) > 0) {
        print_cstr("width");
        print(' ');
        print_scaled(dimen_par(pdf_page_width_code));
        print_cstr("pt");
        print(' ');
        print_cstr("height");
        print(' ');
        print_scaled(dimen_par(pdf_page_height_code));
        print_cstr("pt");
    } else {
        print_cstr("default");
    }
    selector = old_setting;
    dvi_out(op::kXxx1);
    dvi_out(static_cast<uint8_t>(pool_ptr - start));
    for (pool_pointer k = start; k < pool_ptr; ++k) dvi_out(static_cast<uint8_t>(str_pool[k]));
    pool_ptr = start;
}

void write_preamble() {
    dvi_out(op::kPre);
    dvi_out(qvcommon::xdv::kXdvId);
    dvi_four(op::kNum);
    dvi_four(op::kDen);
    prepare_mag();
    dvi_four(int_par(mag_code));
    static const char comment[] = "tectonic";
    dvi_out(8);
    for (int k = 0; k < 8; ++k) dvi_out(static_cast<uint8_t>(comment[k]));
}

void output_box(int32_t b) {
    temp_ptr = b;
    if (type(b) == vlist_node) vlist_out();
    else hlist_out();
}

void print_page_counts() {
    int32_t j = 9;
    while (count(j) == 0 && j > 0) --j;
    for (int32_t k = 0; k <= j; ++k) {
        print_int(count(k));
        if (k < j) print_char('.');
    }
}

bool page_is_huge(int32_t p) {
    constexpr scaled max_dimen = 0x3FFFFFFF;
    return height(p) > max_dimen || depth(p) > max_dimen ||
           height(p) + depth(p) + dimen_par(v_offset_code) > max_dimen ||
           width(p) + dimen_par(h_offset_code) > max_dimen;
}

void open_dvi_file() {
    if (job_name == 0) open_log_file();
    pack_job_name(".xdv");
    dvi_file = ttstub_output_open(name_of_file, 0, output_role::xdv);
    if (dvi_file == nullptr) _tt_abort("cannot open output file \"%s\"", name_of_file);
    output_file_name = make_name_string();
}

void ship_page(int32_t p) {
    if (height(p) + depth(p) + dimen_par(v_offset_code) > max_v) max_v = height(p) + depth(p) + dimen_par(v_offset_code);
    if (width(p) + dimen_par(h_offset_code) > max_h) max_h = width(p) + dimen_par(h_offset_code);
    dvi_h = 0;
    dvi_v = 0;
    cur_h = dimen_par(h_offset_code);
    dvi_f = 0;
    cur_h_offset = dimen_par(h_offset_code) + page_origin_offset;
    cur_v_offset = dimen_par(v_offset_code) + page_origin_offset;
    cur_page_width = dimen_par(pdf_page_width_code) != 0 ? dimen_par(pdf_page_width_code) : width(p) + 2 * cur_h_offset;
    cur_page_height = dimen_par(pdf_page_height_code) != 0 ? dimen_par(pdf_page_height_code)
                                                             : height(p) + depth(p) + 2 * cur_v_offset;
    if (output_file_name == 0) open_dvi_file();
    if (total_pages == 0) write_preamble();
    int32_t page_loc = dvi_offset + dvi_ptr;
    dvi_out(op::kBop);
    for (int32_t k = 0; k <= 9; ++k) dvi_four(count(k));
    dvi_four(last_bop);
    last_bop = page_loc;
    write_pagesize_special();
    cur_v = height(p) + dimen_par(v_offset_code);
    output_box(p);
    dvi_eop();
    cur_s = -1;
    vorn_shiplog_page(total_pages, page_loc, dvi_offset + dvi_ptr);
}


// ---- Ship log ----
// State: sl_state 0 (not tried) -> 1 (open) -> -1 (off: after the final line or any
// failure; final for the process). sl_last_bop is the BOP offset of the last page line.
// Runs under a driver write no ship log: forked snapshots would share the file, each
// with its own sl_last_bop.
FILE* sl_file = nullptr;
int sl_state = 0;
long long sl_last_bop = -1;

void sl_off() {
    if (sl_file != nullptr) std::fclose(sl_file);
    sl_file = nullptr;
    sl_state = -1;
}

FILE* sl_open() {
    if (sl_state != 0) return sl_file;
    const char* path = std::getenv("VORN_SHIPLOG");
    if (quarvelle != nullptr || path == nullptr || *path == '\0') {
        sl_state = -1;
        return nullptr;
    }
    // A link at the name is refused, never followed: the daemon's folder the log lies in
    // is one a document's Lua can write.
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    sl_file = fd >= 0 ? ::fdopen(fd, "w") : nullptr;
    if (sl_file == nullptr && fd >= 0) ::close(fd);
    if (sl_file == nullptr || std::fputs("S 1\n", sl_file) < 0 || std::fflush(sl_file) != 0) {
        sl_off();
        return nullptr;
    }
    sl_state = 1;
    return sl_file;
}

void vorn_shiplog_page(int32_t pages, long long bop, long long end) {
    FILE* f = sl_open();
    if (f == nullptr) return;
    if (sl_last_bop >= 0 && bop <= sl_last_bop && std::fputs("R\n", f) < 0) {
        sl_off();
        return;
    }
    sl_last_bop = bop;
    if (std::fprintf(f, "P %d %lld %lld\n", pages, bop, end) < 0 || std::fflush(f) != 0) sl_off();
}

void vorn_shiplog_done(int32_t pages, long long bytes) {
    FILE* f = sl_open();
    if (f == nullptr) return;
    if (std::fprintf(f, "D %d %lld\n", pages, bytes) < 0 || std::fflush(f) != 0) {
        sl_off();
        return;
    }
    sl_off();
}

}  // namespace

void initialize_shipout_variables() {
    std::free(dvi_buf);
    dvi_buf = static_cast<uint8_t*>(std::calloc(dvi_buf_size + 1, 1));
    if (dvi_buf == nullptr) _tt_abort("failed to allocate the XDV buffer");
    dvi_limit = dvi_buf_size;
    dvi_ptr = 0;
    dvi_offset = 0;
    dvi_gone = 0;
    down_ptr = null_pointer;
    right_ptr = null_pointer;
    cur_s = -1;
    output_file_name = 0;
}

void deinitialize_shipout_variables() {
    std::free(dvi_buf);
    dvi_buf = nullptr;
    free_xdv_buffer();
}

void dvi_out(uint8_t b) {
    dvi_buf[dvi_ptr++] = b;
    if (dvi_ptr == dvi_limit) dvi_swap();
}

void dvi_two(int32_t v) {
    dvi_out(static_cast<uint8_t>((v >> 8) & 0xFF));
    dvi_out(static_cast<uint8_t>(v & 0xFF));
}

void dvi_four(int32_t v) {
    uint32_t u = static_cast<uint32_t>(v);
    for (int shift = 24; shift >= 0; shift -= 8) dvi_out(static_cast<uint8_t>((u >> shift) & 0xFF));
}

void movement(scaled w, uint8_t o) {
    int32_t q = get_node(movement_node_size);
    width(q) = w;
    location(q) = dvi_offset + dvi_ptr;
    if (o == op::kDown1) {
        link(q) = down_ptr;
        down_ptr = q;
    } else {
        link(q) = right_ptr;
        right_ptr = q;
    }
    int32_t p = link(q);
    int32_t mstate = 0;  // none seen; 6 after a y-reuse, 12 after a z-reuse with another amount
    bool found = false;
    while (p != null_pointer && !found) {
        if (width(p) == w) {
            switch (mstate + info(p)) {
            case 3: case 4: case 15: case 16:
                if (location(p) < dvi_gone) goto not_found;
                buf_at(location(p)) += 5;  // DOWN to Y, RIGHT to W
                info(p) = y_here;
                found = true;
                break;
            case 5: case 9: case 11:
                if (location(p) < dvi_gone) goto not_found;
                buf_at(location(p)) += 10;  // DOWN to Z, RIGHT to X
                info(p) = z_here;
                found = true;
                break;
            case 1: case 2: case 8: case 13:
                found = true;
                break;
            default:
                break;
            }
        } else {
            switch (mstate + info(p)) {
            case 1: mstate = 6; break;
            case 2: mstate = 12; break;
            case 8: case 13: goto not_found;
            default: break;
            }
        }
        if (!found) p = link(p);
    }
    if (found) {
        info(q) = info(p);
        if (info(q) == y_here) {
            dvi_out(static_cast<uint8_t>(o + op::kY0 - op::kDown1));
            while (link(q) != p) {
                q = link(q);
                if (info(q) == yz_OK) info(q) = z_OK;
                else if (info(q) == y_OK) info(q) = d_fixed;
            }
        } else {
            dvi_out(static_cast<uint8_t>(o + op::kZ0 - op::kDown1));
            while (link(q) != p) {
                q = link(q);
                if (info(q) == yz_OK) info(q) = y_OK;
                else if (info(q) == z_OK) info(q) = d_fixed;
            }
        }
        return;
    }
not_found:
    info(q) = yz_OK;
    uint32_t mag = w < 0 ? 0u - static_cast<uint32_t>(w) : static_cast<uint32_t>(w);
    if (mag >= 0x800000) {
        dvi_out(static_cast<uint8_t>(o + 3));
        dvi_four(w);
    } else if (mag >= 0x8000) {
        dvi_out(static_cast<uint8_t>(o + 2));
        int32_t v = w < 0 ? w + 0x1000000 : w;
        dvi_out(static_cast<uint8_t>(v >> 16));
        dvi_two(v & 0xFFFF);
    } else if (mag >= 128) {
        dvi_out(static_cast<uint8_t>(o + 1));
        dvi_two(w < 0 ? w + 0x10000 : w);
    } else {
        dvi_out(o);
        dvi_out(static_cast<uint8_t>(w < 0 ? w + 0x100 : w));
    }
}

void synch_h() {
    if (cur_h != dvi_h) {
        movement(cur_h - dvi_h, op::kRight1);
        dvi_h = cur_h;
    }
}

void synch_v() {
    if (cur_v != dvi_v) {
        movement(cur_v - dvi_v, op::kDown1);
        dvi_v = cur_v;
    }
}

void dvi_special_bytes(const uint8_t* bytes, int32_t n) {
    if (n < 256) {
        dvi_out(op::kXxx1);
        dvi_out(static_cast<uint8_t>(n));
    } else {
        dvi_out(op::kXxx4);
        dvi_four(n);
    }
    for (int32_t k = 0; k < n; ++k) dvi_out(bytes[k]);
}

void dvi_pop(int32_t l) {
    if (l == dvi_offset + dvi_ptr && dvi_ptr > 0) --dvi_ptr;
    else dvi_out(op::kPop);
}

void dvi_eop() {
    dvi_out(op::kEop);
    ++total_pages;
    if (dvi_limit == half_buf) {
        write_bytes(half_buf, dvi_buf_size);
        dvi_gone += half_buf;
    }
    write_bytes(0, dvi_ptr);
    dvi_limit = dvi_buf_size;
    dvi_offset += dvi_ptr;
    dvi_gone += dvi_ptr;
    dvi_ptr = 0;
    ttstub_output_flush(dvi_file);
}

void dvi_font_def(internal_font_number f) {
    if (is_native_font(f)) {
        dvi_out(qvcommon::xdv::kNativeFontDef);
        dvi_four(f - 1);
        int32_t l = make_font_def(f);
        for (int32_t k = 0; k < l; ++k) dvi_out(xdv_buffer[k]);
        return;
    }
    if (f <= 256) {
        dvi_out(op::kFntDef1);
        dvi_out(static_cast<uint8_t>(f - 1));
    } else {
        dvi_out(op::kFntDef2);
        dvi_two(f - 1);
    }
    dvi_out(static_cast<uint8_t>(font_check[f].s3));
    dvi_out(static_cast<uint8_t>(font_check[f].s2));
    dvi_out(static_cast<uint8_t>(font_check[f].s1));
    dvi_out(static_cast<uint8_t>(font_check[f].s0));
    dvi_four(font_size[f]);
    dvi_four(font_dsize[f]);
    dvi_out(static_cast<uint8_t>(length(font_area[f])));
    // A TFM font loaded as "name:features" is defined under the part before the colon.
    pool_pointer name_start = str_start[font_name[f] - 65536];
    int32_t l = 0;
    int32_t n = length(font_name[f]);
    while (l == 0 && n > 0) {
        for (int32_t k = 1; k < n; ++k)
            if (str_pool[name_start + k] == ':') {
                l = k;
                break;
            }
        if (l == 0) l = n;
    }
    dvi_out(static_cast<uint8_t>(l));
    if (font_area[f] >= 65536) {
        pool_pointer a = str_start[font_area[f] - 65536];
        for (int32_t k = 0; k < length(font_area[f]); ++k) dvi_out(static_cast<uint8_t>(str_pool[a + k] & 0xFF));
    }
    for (int32_t k = 0; k < l; ++k) dvi_out(static_cast<uint8_t>(str_pool[name_start + k] & 0xFF));
}

scaled glue_width(int32_t box, int32_t p, scaled& cur_g, double& cur_glue, bool freeze) {
    const int32_t g = glue_ptr(p);
    // The accumulated rounding goes with each glue: the list's glue adds up to the
    // rounded total, not to a sum of rounded parts.
    scaled amount = width(g) - cur_g;
    const uint16_t sign = glue_sign(box);
    const bool in_order = (sign == stretching && stretch_order(g) == glue_order(box)) ||
                          (sign == shrinking && shrink_order(g) == glue_order(box));
    if (in_order) {
        if (sign == stretching) cur_glue += stretch(g);
        else cur_glue -= shrink(g);
        double v = glue_set(box) * cur_glue;
        if (v > billion) v = billion;
        else if (v < -billion) v = -billion;
        cur_g = static_cast<scaled>(std::lround(v));
    }
    amount += cur_g;
    if (in_order && freeze) {
        // The glue is set once and for all: a later walk (a reversal, the list's
        // SyncTeX records) sees the width it was given here.
        delete_glue_ref(g);
        if (subtype(p) < a_leaders) {
            type(p) = kern_node;
            width(p) = amount;
        } else {
            int32_t fixed = get_node(glue_spec_size);
            glue_ref_count(fixed) = null_pointer;
            stretch_order(fixed) = filll + 1;
            shrink_order(fixed) = filll + 1;
            width(fixed) = amount;
            stretch(fixed) = 0;
            shrink(fixed) = 0;
            glue_ptr(p) = fixed;
        }
    }
    return amount;
}

// Where the first box of leaders goes along the list, for leaders over `space`
// starting at `pos`, and in *lx the gap between boxes: aligned leaders sit on
// multiples of the box size from the list's edge, centred ones leave half the
// rest on each side, expanded ones spread the rest evenly.
static scaled leaders_start(int32_t kind, scaled pos, scaled list_edge, scaled box_size, scaled space, scaled* lx) {
    *lx = 0;
    if (kind == a_leaders) {
        scaled aligned = list_edge + box_size * ((pos - list_edge) / box_size);
        return aligned < pos ? aligned + box_size : aligned;
    }
    int32_t lq = space / box_size;
    scaled lr = space % box_size;
    if (kind == a_leaders + 1) return pos + lr / 2;
    *lx = lr / (lq + 1);
    return pos + (lr - (lq - 1) * *lx) / 2;
}

// Every list but the page's outer one is written inside a DVI push; the returned file
// position is where the list's own movements begin, for close_list_out.
static int32_t open_list_out() {
    ++cur_s;
    if (cur_s > 0) dvi_out(op::kPush);
    if (cur_s > max_push) max_push = cur_s;
    return dvi_offset + dvi_ptr;
}

// The end of a list opened at save_loc: its movements can no longer be reused.
static void close_list_out(int32_t save_loc) {
    prune_movements(save_loc);
    if (cur_s > 0) dvi_pop(save_loc);
    --cur_s;
}

// The SyncTeX record of an empty box met in either kind of list.
static void synctex_void_box(int32_t p, int32_t this_box) {
    if (type(p) == vlist_node) {
        synctex_void_vlist(p, this_box);
    } else {
        synctex_void_hlist(p, this_box);
    }
}

// A whatsit that takes no room in either kind of list: \pdfsavepos records the current
// point, the others are written by out_what.
static void out_pointlike_whatsit(int32_t p) {
    if (subtype(p) == pdf_save_pos_node) {
        pdf_last_x_pos = cur_h + save_pos_offset;
        pdf_last_y_pos = cur_page_height - cur_v - save_pos_offset;
    } else {
        out_what(p);
    }
}

// Runs out(), which writes a box or a picture, and then puts the DVI position back where
// it stood: the list goes on from the position it had before the box or picture.
template <class Out>
static void out_keeping_dvi_position(Out&& out) {
    const scaled save_h = dvi_h, save_v = dvi_v;
    out();
    dvi_h = save_h;
    dvi_v = save_v;
}

// One box of leaders at the current point, flagged so that what it holds is not written
// again for every copy; the DVI position then goes back to where the box began.
static void out_leader_box(int32_t leader_box) {
    const bool outer_doing_leaders = doing_leaders;
    doing_leaders = true;
    out_keeping_dvi_position([&] { output_box(leader_box); });
    doing_leaders = outer_doing_leaders;
}

// The size of a rule node, for the rule written after the node's case.
static bool take_rule_size(int32_t p) {
    rule_ht = height(p);
    rule_dp = depth(p);
    rule_wd = width(p);
    return true;
}

// A rule of rule_ht by rule_wd with its bottom left corner at the current point;
// set_rule then moves right by its width, put_rule does not move.
static void out_rule(uint8_t opcode) {
    synch_h();
    synch_v();
    dvi_out(opcode);
    dvi_four(rule_ht);
    dvi_four(rule_wd);
}

void hlist_out() {
    double cur_glue = 0.0;
    scaled cur_g = 0;
    int32_t this_box = temp_ptr;
    if (int_par(xetex_interword_space_shaping_code) > 1) merge_native_words(this_box);
    const int32_t save_loc = open_list_out();
    scaled base_line = cur_v;
    // The box's list word is laid out like a link: it stands as the node before the first.
    int32_t prev_p = this_box + list_offset;
    push_LR_marker();
    if (subtype(this_box) == box_lr_dlist) {
        if (cur_dir == dir_right_to_left) {
            cur_dir = dir_left_to_right;
            cur_h -= width(this_box);
        } else {
            subtype(this_box) = box_lr_normal;
        }
    }
    if (cur_dir == dir_right_to_left && subtype(this_box) != box_lr_reversed) {
        // A list met in right-to-left text is reversed once, behind a kern that
        // brings the walk back to the box's left edge.
        const scaled save_h = cur_h;
        temp_ptr = list_ptr(this_box);
        int32_t head = new_kern(0);
        synctex_tag_field(head, medium_node_size) = 0;
        link(prev_p) = head;
        cur_h = 0;
        link(head) = reverse(this_box, null_pointer, cur_g, cur_glue);
        width(head) = -cur_h;
        cur_h = save_h;
        subtype(this_box) = box_lr_reversed;
    }
    scaled left_edge = cur_h;
    synctex_hlist(this_box);
    int32_t p = list_ptr(this_box);
    while (p != null_pointer) {
        if (is_char_node(p)) {
            synch_h();
            synch_v();
            do {
                internal_font_number f = font(p);
                int32_t c = character(p);
                if (p != lig_trick && font_mapping[f] != nullptr) c = apply_tfm_font_mapping(font_mapping[f], c);
                if (f != dvi_f) dvi_font_change(f);
                if (c >= font_bc[f] && c <= font_ec[f] && char_exists(char_info(f, c))) {
                    if (c < 128) {
                        dvi_out(static_cast<uint8_t>(c));
                    } else {
                        dvi_out(op::kSet1);
                        dvi_out(static_cast<uint8_t>(c));
                    }
                    cur_h += char_width(f, char_info(f, c));
                }
                // Not prev_p = p: p may be the ligature stand-in, which is in no list.
                prev_p = link(prev_p);
                p = link(p);
            } while (is_char_node(p));
            synctex_current();
            dvi_h = cur_h;
            continue;
        }
        bool rule_out = false;
        switch (type(p)) {
        case hlist_node:
        case vlist_node:
            if (list_ptr(p) == null_pointer) {
                synctex_void_box(p, this_box);
                cur_h += width(p);
            } else {
                cur_v = base_line + shift_amount(p);
                scaled edge = cur_h;
                if (cur_dir == dir_right_to_left) cur_h += width(p);
                out_keeping_dvi_position([&] { output_box(p); });
                cur_h = edge + width(p);
                cur_v = base_line;
            }
            break;
        case rule_node:
            rule_out = take_rule_size(p);
            break;
        case whatsit_node:
            switch (subtype(p)) {
            case native_word_node:
            case native_word_node_AT:
            case glyph_node:
                synch_h();
                synch_v();
                if (native_font(p) != dvi_f) dvi_font_change(native_font(p));
                out_native_run(p);
                cur_h += width(p);
                dvi_h = cur_h;
                break;
            case pic_node:
            case pdf_node:
                cur_v = base_line;
                out_keeping_dvi_position([&] { pic_out(p); });
                cur_h += width(p);
                break;
            default:
                out_pointlike_whatsit(p);
                break;
            }
            break;
        case glue_node: {
            rule_wd = glue_width(this_box, p, cur_g, cur_glue, true);
            if (type(p) == kern_node || subtype(p) < a_leaders) {
                cur_h += rule_wd;
                synctex_horizontal_rule_or_glue(p, this_box);
                break;
            }
            int32_t leader_box = leader_ptr(p);
            if (type(leader_box) == rule_node) {
                rule_ht = height(leader_box);
                rule_dp = depth(leader_box);
                rule_out = true;
                break;
            }
            scaled leader_wd = width(leader_box);
            if (leader_wd <= 0 || rule_wd <= 0) {
                cur_h += rule_wd;
                synctex_horizontal_rule_or_glue(p, this_box);
                break;
            }
            rule_wd += 10;
            if (cur_dir == dir_right_to_left) cur_h -= 10;
            scaled edge = cur_h + rule_wd;
            scaled lx;
            cur_h = leaders_start(subtype(p), cur_h, left_edge, leader_wd, rule_wd, &lx);
            while (cur_h + leader_wd <= edge) {
                cur_v = base_line + shift_amount(leader_box);
                synch_v();
                synch_h();
                scaled save_h = dvi_h;
                if (cur_dir == dir_right_to_left) cur_h += leader_wd;
                out_leader_box(leader_box);
                cur_v = base_line;
                cur_h = save_h + leader_wd + lx;
            }
            cur_h = cur_dir == dir_right_to_left ? edge : edge - 10;
            break;
        }
        case margin_kern_node:
            cur_h += width(p);
            break;
        case kern_node:
            synctex_kern(p, this_box);
            cur_h += width(p);
            break;
        case math_node: {
            synctex_math(p, this_box);
            int32_t edge = hlist_out_math(this_box, prev_p, p, left_edge, cur_g, cur_glue);
            if (edge != null_pointer) {
                p = edge;
                continue;
            }
            break;
        }
        case edge_node:
            cur_h += width(p);
            left_edge = cur_h + edge_dist(p);
            cur_dir = static_cast<small_number>(subtype(p));
            break;
        case ligature_node:
            p = ligature_stand_in(p);
            continue;
        default:
            break;
        }
        if (rule_out) {
            if (rule_ht == null_flag) rule_ht = height(this_box);
            if (rule_dp == null_flag) rule_dp = depth(this_box);
            rule_ht += rule_dp;
            if (rule_ht > 0 && rule_wd > 0) {
                cur_v = base_line + rule_dp;
                out_rule(op::kSetRule);
                cur_v = base_line;
                dvi_h += rule_wd;
            }
            cur_h += rule_wd;
            synctex_horizontal_rule_or_glue(p, this_box);
        }
        prev_p = p;
        p = link(p);
    }
    synctex_tsilh(this_box);
    // Begins left open in this list are counted; the list's own marker goes last.
    while (info(LR_ptr) != before) {
        if (info(LR_ptr) > L_code) LR_problems += 10000;
        pop_LR();
    }
    pop_LR();
    if (subtype(this_box) == box_lr_dlist) cur_dir = dir_right_to_left;
    close_list_out(save_loc);
}

void vlist_out() {
    double cur_glue = 0.0;
    scaled cur_g = 0;
    int32_t this_box = temp_ptr;
    int32_t p = list_ptr(this_box);
    bool upwards = subtype(this_box) == 1;
    const int32_t save_loc = open_list_out();
    scaled left_edge = cur_h;
    synctex_vlist(this_box);
    if (upwards) cur_v += depth(this_box);
    else cur_v -= height(this_box);
    scaled top_edge = cur_v;
    auto down = [upwards](scaled d) {
        if (upwards) cur_v -= d;
        else cur_v += d;
    };
    while (p != null_pointer) {
        if (is_char_node(p)) confusion("vlistout");
        bool rule_out = false;
        switch (type(p)) {
        case hlist_node:
        case vlist_node:
            if (list_ptr(p) == null_pointer) {
                down(upwards ? depth(p) : height(p));
                synctex_void_box(p, this_box);
                down(upwards ? height(p) : depth(p));
            } else {
                down(upwards ? depth(p) : height(p));
                synch_v();
                cur_h = cur_dir == dir_right_to_left ? left_edge - shift_amount(p) : left_edge + shift_amount(p);
                out_keeping_dvi_position([&] { output_box(p); });
                cur_v = upwards ? dvi_v - height(p) : dvi_v + depth(p);
                cur_h = left_edge;
            }
            break;
        case rule_node:
            rule_out = take_rule_size(p);
            break;
        case whatsit_node:
            switch (subtype(p)) {
            case glyph_node:
                cur_v += height(p);
                cur_h = left_edge;
                synch_h();
                synch_v();
                if (native_font(p) != dvi_f) dvi_font_change(native_font(p));
                out_glyph(0, native_glyph(p));
                cur_v += depth(p);
                cur_h = left_edge;
                break;
            case pic_node:
            case pdf_node: {
                const scaled top = dvi_v;
                cur_v += height(p);
                out_keeping_dvi_position([&] { pic_out(p); });
                cur_v = top + depth(p);
                cur_h = left_edge;
                break;
            }
            default:
                out_pointlike_whatsit(p);
                break;
            }
            break;
        case glue_node: {
            rule_ht = glue_width(this_box, p, cur_g, cur_glue, false);
            if (subtype(p) >= a_leaders) {
                int32_t leader_box = leader_ptr(p);
                if (type(leader_box) == rule_node) {
                    rule_wd = width(leader_box);
                    rule_dp = 0;
                    rule_out = true;
                    break;
                }
                scaled leader_ht = height(leader_box) + depth(leader_box);
                if (leader_ht > 0 && rule_ht > 0) {
                    rule_ht += 10;
                    scaled edge = cur_v + rule_ht;
                    scaled lx;
                    cur_v = leaders_start(subtype(p), cur_v, top_edge, leader_ht, rule_ht, &lx);
                    while (cur_v + leader_ht <= edge) {
                        cur_h = cur_dir == dir_right_to_left ? left_edge - shift_amount(leader_box)
                                                             : left_edge + shift_amount(leader_box);
                        synch_h();
                        cur_v += height(leader_box);
                        synch_v();
                        scaled save_v = dvi_v;
                        out_leader_box(leader_box);
                        cur_h = left_edge;
                        cur_v = save_v - height(leader_box) + leader_ht + lx;
                    }
                    cur_v = edge - 10;
                    break;
                }
            }
            down(rule_ht);
            break;
        }
        case kern_node:
            down(width(p));
            break;
        default:
            break;
        }
        if (rule_out) {
            if (rule_wd == null_flag) rule_wd = width(this_box);
            rule_ht += rule_dp;
            down(rule_ht);
            if (rule_ht > 0 && rule_wd > 0) {
                if (cur_dir == dir_right_to_left) cur_h -= rule_wd;
                out_rule(op::kPutRule);
                cur_h = left_edge;
            }
        }
        p = link(p);
    }
    synctex_tsilv(this_box);
    close_list_out(save_loc);
}

void ship_out(int32_t p) {
    // A page too large to ship gets no sheet: its records would have no page.
    const bool huge = page_is_huge(p);
    if (!huge) synctex_sheet(int_par(mag_code));
    if (job_name == 0) open_log_file();
    if (int_par(tracing_output_code) > 0) {
        print_nl_cstr("");
        print_ln();
        print_cstr("Completed box being shipped out");
    }
    if (term_offset > max_print_line - 9) print_ln();
    else if (term_offset > 0 || file_offset > 0) print_char(' ');
    print_char('[');
    print_page_counts();
    ttstub_output_flush(stdout_handle);
    if (int_par(tracing_output_code) > 0) {
        print_char(']');
        begin_diagnostic();
        show_box(p);
        end_diagnostic(true);
    }
    if (huge) {
        error_here_with_diagnostic("Huge page cannot be shipped out");
        capture_to_diagnostic(nullptr);
        set_help_lines({"The page just created is more than 18 feet tall or",
                        "more than 18 feet wide, so I suspect something went wrong."});
        error();
        if (int_par(tracing_output_code) <= 0) {
            begin_diagnostic();
            print_nl_cstr("The following box has been deleted:");
            show_box(p);
            end_diagnostic(true);
        }
    } else {
        ship_page(p);
    }
    if (LR_problems > 0) {
        print_ln();
        print_nl_cstr("\\endL or \\endR problem (");
        print_int(LR_problems / 10000);
        print_cstr(" missing, ");
        print_int(LR_problems % 10000);
        print_cstr(" extra");
        LR_problems = 0;
        print_char(')');
        print_ln();
    }
    if (LR_ptr != null_pointer || cur_dir != dir_left_to_right) confusion("LR3");
    if (int_par(tracing_output_code) <= 0) print_char(']');
    dead_cycles = 0;
    ttstub_output_flush(stdout_handle);
    flush_node_list(p);
    if (!huge) synctex_teehs();
}

void finalize_dvi_file() {
    // A run whose output was never set up (tables laid out without a run start)
    // has nothing to close.
    if (dvi_buf == nullptr) return;
    while (cur_s > -1) {
        if (cur_s > 0) dvi_out(op::kPop);
        else dvi_eop();
        --cur_s;
    }
    if (total_pages == 0) {
        print_nl_cstr("No pages of output.");
        return;
    }
    if (cur_s == -2) return;
    dvi_out(op::kPost);
    dvi_four(last_bop);
    last_bop = dvi_offset + dvi_ptr - 5;
    dvi_four(op::kNum);
    dvi_four(op::kDen);
    prepare_mag();
    dvi_four(int_par(mag_code));
    dvi_four(max_v);
    dvi_four(max_h);
    dvi_out(static_cast<uint8_t>(max_push / 256));
    dvi_out(static_cast<uint8_t>(max_push % 256));
    dvi_out(static_cast<uint8_t>((total_pages / 256) % 256));
    dvi_out(static_cast<uint8_t>(total_pages % 256));
    for (int32_t f = font_ptr; f > 0; --f)
        if (font_used[f]) dvi_font_def(f);
    dvi_out(op::kPostPost);
    dvi_four(last_bop);
    dvi_out(qvcommon::xdv::kXdvId);
    int32_t k = 4 + ((dvi_buf_size - dvi_ptr) % 4);
    while (k-- > 0) dvi_out(op::kPadding);
    if (dvi_limit == half_buf) write_bytes(half_buf, dvi_buf_size);
    check_length();
    write_bytes(0, dvi_ptr);
    int32_t total_bytes = dvi_offset + dvi_ptr;
    int close_result = ttstub_output_close(dvi_file);
    dvi_file = nullptr;
    if (close_result != 0) {
        print_nl_cstr("Error ");
        print_int(close_result);
        print_cstr(" (");
        print_cstr(std::strerror(close_result));
        print_cstr(") generating output;");
        print_nl_cstr("file ");
        print(output_file_name);
        print_cstr(" may not be valid.");
        return;
    }
    vorn_shiplog_done(total_pages, total_bytes);
    print_nl_cstr("Output written on ");
    print(output_file_name);
    print_cstr(" (");
    print_int(total_pages);
    print_cstr(total_pages == 1 ? " page" : " pages");
    print_cstr(", ");
    print_int(total_bytes);
    print_cstr(" bytes).");
}

}  // namespace qx
