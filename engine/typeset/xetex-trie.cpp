// Pattern trie: \patterns and trie packing.
//
// State: while the format is being made (`trie_not_ready`), \patterns enters
// patterns into the linked trie (trie_c/trie_o/trie_l/trie_r, root 0: its child
// chain holds the patterns keyed by language first, its sibling chain the saved
// hyphenation codes). `init_trie` (first hyphenating paragraph or \dump) compresses
// equal subtries, packs everything into trie_trl/trie_tro/trie_trc and clears
// `trie_not_ready`; from then on the linked trie is dead and \patterns is refused.
// The packed layout must equal TeX Live's to the entry: format files and the
// "Hyphenation trie of length" figures depend on it.
#include "xetex-trie.h"

#include <cstdlib>

#include "xetex.h"

namespace qx {

namespace {

// While packing, trie_trl is the forward link and trie_tro the backward link of the
// doubly linked list of free entries; trie_hash holds each family's packed base.
trie_pointer& trie_link(trie_pointer p) { return trie_trl[p]; }
trie_pointer& trie_back(trie_pointer p) { return trie_tro[p]; }
trie_pointer& trie_ref(trie_pointer p) { return trie_hash[p]; }

// Per first character, the first free entry worth trying as that character's place.
trie_pointer trie_min[65536];

void set_cur_lang_from_language() {
    const int32_t l = int_par(language_code);
    cur_lang = (l <= 0 || l > 255) ? 0 : static_cast<uint8_t>(l);
}

// A new node with character c after q (as its first child, or as its next sibling),
// followed by p.
trie_pointer insert_trie_node(trie_pointer q, trie_pointer p, bool first_child, int32_t c) {
    if (trie_ptr == trie_size) overflow("pattern memory", trie_size);
    ++trie_ptr;
    trie_r[trie_ptr] = p;
    p = trie_ptr;
    trie_l[p] = 0;
    if (first_child) trie_l[q] = p;
    else trie_r[q] = p;
    trie_c[p] = static_cast<UTF16_code>(c);
    trie_o[p] = 0;
    return p;
}

// Enters hc[1..k] with the levels hyf[0..k] as a pattern of cur_lang.
void enter_pattern(int32_t k) {
    if (hc[1] == 0) hyf[0] = 0;
    if (hc[k] == 0) hyf[k] = 0;
    trie_opcode v = 0;
    for (int32_t l = k; l >= 0; --l) {
        if (hyf[l] != 0) v = new_trie_op(static_cast<small_number>(k - l), hyf[l], v);
    }
    trie_pointer q = 0;
    hc[0] = cur_lang;
    for (int32_t l = 0; l <= k; ++l) {
        const int32_t c = hc[l];
        trie_pointer p = trie_l[q];
        bool first_child = true;
        while (p > 0 && c > trie_c[p]) {
            q = p;
            p = trie_r[q];
            first_child = false;
        }
        if (p == 0 || c < trie_c[p]) p = insert_trie_node(q, p, first_child, c);
        q = p;
    }
    if (trie_o[q] != 0) {
        error_here_with_diagnostic("Duplicate pattern");
        set_help_lines({"(See Appendix H.)"});
        error();
    }
    trie_o[q] = v;
}

// \savinghyphcodes: the \lccode table of characters 0..255 is stored for cur_lang in
// the root's sibling chain.
void store_hyph_codes() {
    trie_pointer p = 0;
    trie_pointer q;
    const int32_t lang = cur_lang;
    do {
        q = p;
        p = trie_r[q];
    } while (p != 0 && lang > trie_c[p]);
    if (p == 0 || lang < trie_c[p]) p = insert_trie_node(q, p, false, lang);
    q = p;
    p = trie_l[q];
    bool first_child = true;
    for (int32_t c = 0; c <= 255; ++c) {
        if (lc_code(c) > 0 || (c == 255 && first_child)) {
            if (p == 0) p = insert_trie_node(q, 0, first_child, c);
            else trie_c[p] = static_cast<UTF16_code>(c);
            trie_o[p] = static_cast<trie_opcode>(lc_code(c));
            q = p;
            p = trie_r[q];
            first_child = false;
        }
    }
    if (first_child) trie_l[q] = 0;
    else trie_r[q] = 0;
}

}  // namespace

void new_patterns() {
    if (!trie_not_ready) {
        error_here_with_diagnostic("Too late for ");
        print_esc_cstr("patterns");
        set_help_lines({"All patterns must be given before typesetting begins."});
        error();
        link(garbage) = scan_toks(false, false);
        flush_list(def_ref);
        return;
    }
    set_cur_lang_from_language();
    scan_left_brace();
    int32_t k = 0;
    hyf[0] = 0;
    bool digit_sensed = false;
    for (;;) {
        get_x_token();
        switch (cur_cmd) {
        case letter:
        case other_char:
            if (digit_sensed || cur_chr < '0' || cur_chr > '9') {
                if (cur_chr == '.') {
                    cur_chr = 0;
                } else {
                    cur_chr = lc_code(cur_chr);
                    if (cur_chr == 0) {
                        error_here_with_diagnostic("Nonletter");
                        set_help_lines({"(See Appendix H.)"});
                        error();
                    }
                }
                if (cur_chr > max_hyph_char) max_hyph_char = cur_chr;
                if (k < max_hyphenatable_length()) {
                    ++k;
                    hc[k] = cur_chr;
                    hyf[k] = 0;
                    digit_sensed = false;
                }
            } else if (k < max_hyphenatable_length()) {
                hyf[k] = static_cast<uint8_t>(cur_chr - '0');
                digit_sensed = true;
            }
            break;
        case spacer:
        case right_brace:
            if (k > 0) enter_pattern(k);
            if (cur_cmd == right_brace) {
                if (int_par(saving_hyph_codes_code) > 0) store_hyph_codes();
                return;
            }
            k = 0;
            hyf[0] = 0;
            digit_sensed = false;
            break;
        default:
            error_here_with_diagnostic("Bad ");
            print_esc_cstr("patterns");
            set_help_lines({"(See Appendix H.)"});
            error();
            break;
        }
    }
}

trie_opcode new_trie_op(small_number d, small_number n, trie_opcode v) {
    int64_t hv = static_cast<int64_t>(n) + 313 * static_cast<int64_t>(d) + 361 * static_cast<int64_t>(v) +
                 1009 * static_cast<int64_t>(cur_lang);
    if (hv < 0) hv = -hv;
    int32_t h = static_cast<int32_t>(hv % (trie_op_size + trie_op_size)) - trie_op_size;
    for (;;) {
        const int32_t l = trie_op_hash(h);
        if (l == 0) {
            if (trie_op_ptr == trie_op_size) overflow("pattern memory ops", trie_op_size);
            uint16_t u = trie_used[cur_lang];
            if (u == 65535) overflow("pattern memory ops per language", 65535);
            ++trie_op_ptr;
            ++u;
            trie_used[cur_lang] = u;
            if (u > max_op_used) max_op_used = u;
            hyf_distance[trie_op_ptr] = d;
            hyf_num[trie_op_ptr] = n;
            hyf_next[trie_op_ptr] = v;
            trie_op_lang[trie_op_ptr] = cur_lang;
            trie_op_hash(h) = trie_op_ptr;
            trie_op_val[trie_op_ptr] = u;
            return u;
        }
        if (hyf_distance[l] == d && hyf_num[l] == n && hyf_next[l] == v && trie_op_lang[l] == cur_lang) {
            return trie_op_val[l];
        }
        if (h > -trie_op_size) --h;
        else h = trie_op_size;
    }
}

trie_pointer trie_node(trie_pointer p) {
    int64_t hv = static_cast<int64_t>(trie_c[p]) + 1009 * static_cast<int64_t>(trie_o[p]) +
                 2718 * static_cast<int64_t>(trie_l[p]) + 3142 * static_cast<int64_t>(trie_r[p]);
    if (hv < 0) hv = -hv;
    int32_t h = static_cast<int32_t>(hv % trie_size);
    for (;;) {
        const trie_pointer q = trie_hash[h];
        if (q == 0) {
            trie_hash[h] = p;
            return p;
        }
        if (trie_c[q] == trie_c[p] && trie_o[q] == trie_o[p] && trie_l[q] == trie_l[p] && trie_r[q] == trie_r[p]) {
            return q;
        }
        if (h > 0) --h;
        else h = trie_size;
    }
}

trie_pointer compress_trie(trie_pointer p) {
    if (p == 0) return 0;
    trie_l[p] = compress_trie(trie_l[p]);
    trie_r[p] = compress_trie(trie_r[p]);
    return trie_node(p);
}

void first_fit(trie_pointer p) {
    const int32_t c = trie_c[p];
    trie_pointer z = trie_min[c];
    trie_pointer h;
    for (;;) {
        h = z - c;
        if (trie_max < h + max_hyph_char) {
            if (trie_size <= h + max_hyph_char) overflow("pattern memory", trie_size);
            do {
                ++trie_max;
                trie_taken[trie_max] = 0;
                trie_link(trie_max) = trie_max + 1;
                trie_back(trie_max) = trie_max - 1;
            } while (trie_max != h + max_hyph_char);
        }
        bool fits = !trie_taken[h];
        for (trie_pointer q = trie_r[p]; fits && q > 0; q = trie_r[q]) {
            if (trie_link(h + trie_c[q]) == 0) fits = false;
        }
        if (fits) break;
        z = trie_link(z);
    }
    trie_taken[h] = 1;
    trie_ref(p) = h;
    trie_pointer q = p;
    do {
        z = h + trie_c[q];
        trie_pointer l = trie_back(z);
        const trie_pointer r = trie_link(z);
        trie_back(r) = l;
        trie_link(l) = r;
        trie_link(z) = 0;
        if (l < max_hyph_char) {
            const trie_pointer ll = z < max_hyph_char ? z : max_hyph_char;
            do {
                trie_min[l] = r;
                ++l;
            } while (l != ll);
        }
        q = trie_r[q];
    } while (q != 0);
}

void trie_pack(trie_pointer p) {
    do {
        const trie_pointer q = trie_l[p];
        if (q > 0 && trie_ref(q) == 0) {
            first_fit(q);
            trie_pack(q);
        }
        p = trie_r[p];
    } while (p != 0);
}

void trie_fix(trie_pointer p) {
    const trie_pointer z = trie_ref(p);
    do {
        const trie_pointer q = trie_l[p];
        const int32_t c = trie_c[p];
        trie_trl[z + c] = trie_ref(q);
        trie_trc[z + c] = static_cast<uint16_t>(c);
        trie_tro[z + c] = trie_o[p];
        if (q > 0) trie_fix(q);
        p = trie_r[p];
    } while (p != 0);
}

void init_trie() {
    ++max_hyph_char;
    // Each op gets its final index (the ops of language 0 first), and the op arrays
    // are permuted into that order by following the cycles of the permutation.
    op_start[0] = 0;
    for (int32_t j = 1; j <= 255; ++j) op_start[j] = op_start[j - 1] + trie_used[j - 1];
    for (int32_t j = 1; j <= trie_op_ptr; ++j) trie_op_hash(j) = op_start[trie_op_lang[j]] + trie_op_val[j];
    for (int32_t j = 1; j <= trie_op_ptr; ++j) {
        while (trie_op_hash(j) > j) {
            const int32_t k = trie_op_hash(j);
            std::swap(hyf_distance[k], hyf_distance[j]);
            std::swap(hyf_num[k], hyf_num[j]);
            std::swap(hyf_next[k], hyf_next[j]);
            trie_op_hash(j) = trie_op_hash(k);
            trie_op_hash(k) = k;
        }
    }

    for (trie_pointer p = 0; p <= trie_size; ++p) trie_hash[p] = 0;
    trie_r[0] = compress_trie(trie_r[0]);
    trie_l[0] = compress_trie(trie_l[0]);
    const trie_pointer hyph_root = trie_r[0];
    const trie_pointer trie_root = trie_l[0];
    for (trie_pointer p = 0; p <= trie_ptr; ++p) trie_ref(p) = 0;
    for (int32_t p = 0; p <= 65535; ++p) trie_min[p] = p + 1;
    trie_link(0) = 1;
    trie_max = 0;
    if (trie_root != 0) {
        first_fit(trie_root);
        trie_pack(trie_root);
    }
    if (hyph_root != 0) {
        if (trie_root == 0) {
            for (int32_t p = 0; p <= 255; ++p) trie_min[p] = p + 2;
        }
        first_fit(hyph_root);
        trie_pack(hyph_root);
        hyph_start = trie_ref(hyph_root);
    }
    if (trie_max == 0) {
        for (trie_pointer r = 0; r <= max_hyph_char; ++r) {
            trie_trl[r] = 0;
            trie_tro[r] = 0;
            trie_trc[r] = 0;
        }
        trie_max = max_hyph_char;
    } else {
        if (hyph_root > 0) trie_fix(hyph_root);
        if (trie_root > 0) trie_fix(trie_root);
        // The holes still on the free list are cleared by walking their links.
        trie_pointer r = 0;
        do {
            const trie_pointer s = trie_link(r);
            trie_trl[r] = 0;
            trie_tro[r] = 0;
            trie_trc[r] = 0;
            r = s;
        } while (r <= trie_max);
    }
    trie_trc[0] = '?';
    trie_not_ready = false;
}

}  // namespace qx
