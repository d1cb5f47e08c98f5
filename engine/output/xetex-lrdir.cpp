// Mixed-direction reversal at ship-out.
//
// A right-to-left segment is written left to right by reversing its nodes in place
// behind an edge node, which tells the list output where the direction changes and
// where the segment's left edge lies. The LR stack (LR_ptr) holds the end codes of
// the open begin nodes; unbalanced ones are counted in LR_problems for ship-out's
// report. Single thread; touches only the list being shipped.
#include "xetex-lrdir.h"

#include "xetex-pack.h"
#include "xetex-shipout.h"
#include "xetex.h"

namespace qx {

namespace {

bool is_end_node(int32_t p) { return subtype(p) % 2 == 1; }
int32_t end_LR_code(int32_t p) { return L_code * (subtype(p) / L_code) + end_M_code; }
small_number direction_of(int32_t p) { return static_cast<small_number>(subtype(p) / R_code); }
small_number reflected(small_number d) { return static_cast<small_number>(1 - d); }

}  // namespace

int32_t new_edge(small_number s, scaled w) {
    int32_t p = get_node(edge_node_size);
    type(p) = edge_node;
    subtype(p) = static_cast<uint16_t>(s);
    width(p) = w;
    edge_dist(p) = 0;
    return p;
}

int32_t reverse(int32_t this_box, int32_t t, scaled& cur_g, double& cur_glue) {
    int32_t l = t;
    int32_t p = temp_ptr;
    int32_t m = 0;  // begins of this direction turned into kerns
    int32_t n = 0;  // nested begins of the other direction turned into ends
    for (;;) {
        while (p != null_pointer) {
            if (is_char_node(p)) {
                do {
                    internal_font_number f = font(p);
                    int32_t c = character(p);
                    cur_h += char_width(f, char_info(f, effective_char(true, f, static_cast<uint16_t>(c))));
                    int32_t q = link(p);
                    link(p) = l;
                    l = p;
                    p = q;
                } while (is_char_node(p));
                continue;
            }
            int32_t q = link(p);
            scaled wd = 0;
            switch (type(p)) {
            case hlist_node:
            case vlist_node:
            case rule_node:
            case kern_node:
                wd = width(p);
                break;
            case whatsit_node:
                if (subtype(p) >= native_word_node && subtype(p) <= pdf_node) wd = width(p);
                break;
            case glue_node:
                wd = glue_width(this_box, p, cur_g, cur_glue, true);
                break;
            case ligature_node: {
                // The ligature goes as its ligature character, a character like any other.
                flush_node_list(lig_ptr(p));
                int32_t lig = p;
                p = get_avail();
                mem[p] = mem[lig_char(lig)];
                link(p) = q;
                free_node(lig, small_node_size);
                continue;
            }
            case math_node:
                wd = width(p);
                if (is_end_node(p)) {
                    if (info(LR_ptr) != end_LR_code(p)) {
                        type(p) = kern_node;
                        ++LR_problems;
                    } else {
                        pop_LR();
                        if (n > 0) {
                            --n;
                            --subtype(p);
                        } else {
                            type(p) = kern_node;
                            if (m > 0) {
                                --m;
                            } else {
                                // The end of the segment: the edge t takes its place.
                                free_node(p, medium_node_size);
                                link(t) = q;
                                width(t) = wd;
                                edge_dist(t) = -cur_h - wd;
                                return l;
                            }
                        }
                    }
                } else {
                    push_LR(p);
                    if (n > 0 || direction_of(p) != cur_dir) {
                        ++n;
                        ++subtype(p);
                    } else {
                        type(p) = kern_node;
                        ++m;
                    }
                }
                break;
            case edge_node:
                confusion("LR2");
            default:
                break;
            }
            cur_h += wd;
            link(p) = l;
            if (type(p) == kern_node && (wd == 0 || l == null_pointer)) {
                free_node(p, medium_node_size);
                p = l;
            }
            l = p;
            p = q;
        }
        if (t == null_pointer && m == 0 && n == 0) break;
        // A begin left open: its end is supplied, and counted.
        p = new_math(0, static_cast<small_number>(info(LR_ptr)));
        LR_problems += 10000;
    }
    return l;
}

int32_t hlist_out_math(int32_t this_box, int32_t prev_p, int32_t p, scaled left_edge, scaled& cur_g,
                       double& cur_glue) {
    if (is_end_node(p)) {
        if (info(LR_ptr) == end_LR_code(p)) pop_LR();
        else if (subtype(p) > L_code) ++LR_problems;
    } else {
        push_LR(p);
        if (direction_of(p) != cur_dir) {
            const scaled save_h = cur_h;
            temp_ptr = link(p);
            const scaled wd = width(p);
            free_node(p, medium_node_size);
            cur_dir = reflected(cur_dir);
            int32_t edge = new_edge(cur_dir, wd);
            link(prev_p) = edge;
            cur_h = cur_h - left_edge + wd;
            link(edge) = reverse(this_box, new_edge(reflected(cur_dir), 0), cur_g, cur_glue);
            edge_dist(edge) = cur_h;
            cur_dir = reflected(cur_dir);
            cur_h = save_h;
            return edge;
        }
    }
    type(p) = kern_node;
    cur_h += width(p);
    return null_pointer;
}

}  // namespace qx
