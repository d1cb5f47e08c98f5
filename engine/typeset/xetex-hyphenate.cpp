// Hyphenation: word discovery, the hyphenate step, ligature reconstitution, exceptions.
//
// State: the word buffers (hu, hc, hyf, hn, ha, hb, hf, hyf_char, hyf_bchar) are
// rewritten for every word the line breaker offers after a glue node on its
// hyphenating passes; nothing survives from one word to the next. The exception
// dictionary (hyph_word, hyph_list, hyph_link, hyph_count, hyph_next) lives for
// the run and goes into the format. Reconstitution collects its nodes after
// hold_head and leaves ligature_present, lft_hit and rt_hit false when it returns.
#include "xetex-hyphenate.h"

#include "xetex.h"

namespace qx {

namespace {

constexpr int32_t hyphenatable_length_limit = 4095;
constexpr int32_t non_address = 0;  // a font without a left boundary program
constexpr int32_t min_trie_op = 0;

// The hyphenation code of c in the language whose saved code table is hyph_index
// (0: none saved, so \lccode holds).
int32_t hyph_code(int32_t c) {
    if (hyph_index == 0 || c >= 256) return lc_code(c);
    if (trie_trc[hyph_index + c] != c) return 0;
    return trie_tro[hyph_index + c];
}

// Enters hc[1..n] (the language unit is appended here) with the hyphen positions p
// into the exception dictionary. A word entered before gets the new positions, and
// its old position list is released.
void enter_hyph_exception(int32_t n, int32_t p) {
    ++n;
    hc[n] = cur_lang;
    if (pool_ptr + n > pool_size) overflow("pool size", pool_size - init_pool_ptr);
    int32_t h = hc[1];
    str_pool[pool_ptr++] = static_cast<UTF16_code>(hc[1]);
    for (int32_t j = 2; j <= n; ++j) {
        h = (h + h + hc[j]) % hyph_prime;
        str_pool[pool_ptr++] = static_cast<UTF16_code>(hc[j]);
    }
    str_number s = make_string();

    if (hyph_next <= hyph_prime) {
        while (hyph_next > 0 && hyph_word[hyph_next - 1] > 0) --hyph_next;
    }
    if (hyph_count == hyph_size || hyph_next == 0) overflow("exception dictionary", hyph_size);
    ++hyph_count;
    while (hyph_word[h] != 0) {
        const str_number k = hyph_word[h];
        if (length(k) == length(s) && str_eq_str(k, s)) {
            // The new copy of the key is the last string made: drop it again.
            --str_ptr;
            pool_ptr = str_start[str_ptr - first_pool_string];
            s = hyph_word[h];
            --hyph_count;
            flush_list(hyph_list[h]);
            break;
        }
        if (hyph_link[h] == 0) {
            hyph_link[h] = static_cast<hyph_pointer>(hyph_next);
            if (hyph_next >= hyph_size) hyph_next = hyph_prime;
            else if (hyph_next > hyph_prime) ++hyph_next;
        }
        h = hyph_link[h] - 1;
    }
    hyph_word[h] = s;
    hyph_list[h] = p;
}

// The Unicode scalar at unit i of native word p (a surrogate pair counts once,
// read at its first unit).
int32_t native_usv(int32_t p, int32_t i) {
    const UTF16_code* t = native_text_units(p);
    const int32_t c = t[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < native_length(p)) {
        const int32_t lo = t[i + 1];
        if (lo >= 0xDC00 && lo < 0xE000) return 0x10000 + (c - 0xD800) * 0x400 + (lo - 0xDC00);
    }
    return c;
}

// A new native word of font and subtype of p holding units from..to-1 of p, measured.
int32_t native_fragment(int32_t p, int32_t from, int32_t to) {
    const int32_t q = new_native_word_node(hf, to - from);
    subtype(q) = subtype(p);
    const UTF16_code* t = native_text_units(p);
    UTF16_code* u = native_text_units(q);
    for (int32_t i = from; i < to; ++i) u[i - from] = t[i];
    measure_native_node(q, int_par(xetex_use_glyph_metrics_code) > 0);
    return q;
}

// Splits native word ha at unit l: the tail becomes a node of its own after ha.
void split_native_word(int32_t l) {
    const int32_t q = native_fragment(ha, l, native_length(ha));
    link(q) = link(ha);
    link(ha) = q;
    native_length(ha) = static_cast<uint16_t>(l);
    measure_native_node(ha, int_par(xetex_use_glyph_metrics_code) > 0);
}

// The node just before ha, found from the glue node the word follows.
int32_t node_before_ha() {
    int32_t s = cur_p;
    while (link(s) != ha) s = link(s);
    return s;
}

// Appends one character node of font hf after t.
void append_char(int32_t& t, int32_t c) {
    link(t) = get_avail();
    t = link(t);
    font(t) = static_cast<uint16_t>(hf);
    character(t) = static_cast<uint16_t>(c);
}

// Finds the hyphen positions of hc[1..hn] in hyf: from the exception dictionary,
// else from the patterns of cur_lang. False when the language has neither.
bool find_hyphens() {
    for (int32_t j = 0; j <= hn; ++j) hyf[j] = 0;
    // The exception key is the word's codes followed by the language.
    int32_t h = hc[1];
    ++hn;
    hc[hn] = cur_lang;
    for (int32_t j = 2; j <= hn; ++j) h = (h + h + hc[j]) % hyph_prime;
    bool found = false;
    for (;;) {
        const str_number k = hyph_word[h];
        if (k == 0) break;
        if (length(k) == hn) {
            const int32_t start = str_start[k - first_pool_string];
            int32_t j = 1;
            while (j <= hn && str_pool[start + j - 1] == hc[j]) ++j;
            if (j > hn) {
                for (int32_t s = hyph_list[h]; s != null_pointer; s = link(s)) hyf[info(s)] = 1;
                found = true;
                break;
            }
        }
        if (hyph_link[h] == 0) break;
        h = hyph_link[h] - 1;
    }
    --hn;
    if (!found) {
        if (trie_trc[cur_lang + 1] != cur_lang) return false;
        hc[0] = 0;
        hc[hn + 1] = 0;
        hc[hn + 2] = max_hyph_char;
        for (int32_t j = 0; j <= hn - r_hyf + 1; ++j) {
            int32_t z = trie_trl[cur_lang + 1] + hc[j];
            int32_t l = j;
            while (hc[l] == trie_trc[z]) {
                if (trie_tro[z] != min_trie_op) {
                    int32_t v = trie_tro[z];
                    do {
                        v += op_start[cur_lang];
                        const int32_t i = l - hyf_distance[v];
                        if (hyf_num[v] > hyf[i]) hyf[i] = static_cast<uint8_t>(hyf_num[v]);
                        v = hyf_next[v];
                    } while (v != min_trie_op);
                }
                ++l;
                z = trie_trl[z] + hc[l];
            }
        }
    }
    for (int32_t j = 0; j <= l_hyf - 1; ++j) hyf[j] = 0;
    for (int32_t j = 0; j <= r_hyf - 1; ++j) hyf[hn - j] = 0;
    return true;
}

// A native word gets a discretionary (pre-break: the hyphen character) at each
// hyphen, between fragments of its text.
void hyphenate_native_word() {
    int32_t s = node_before_ha();
    hyphen_passed = 0;
    for (int32_t j = l_hyf; j <= hn - r_hyf; ++j) {
        if (hyf[j] % 2 == 0) continue;
        int32_t q = native_fragment(ha, hyphen_passed, j);
        link(s) = q;
        s = q;
        q = new_disc();
        pre_break(q) = new_native_character(hf, hyf_char);
        link(s) = q;
        s = q;
        hyphen_passed = static_cast<int16_t>(j);
    }
    // The last fragment takes everything to the end, trailing punctuation included.
    hn = static_cast<int16_t>(native_length(ha));
    const int32_t q = native_fragment(ha, hyphen_passed, hn);
    link(s) = q;
    link(q) = link(ha);
    link(ha) = null_pointer;
    flush_node_list(ha);
}

// Rebuilds the TFM word ha..hb with its ligatures and kerns, inserting a
// discretionary wherever hyf allows a hyphen.
void hyphenate_tfm_word() {
    const int32_t q = link(hb);
    link(hb) = null_pointer;
    int32_t r = link(ha);
    link(ha) = null_pointer;
    int32_t bchar = hyf_bchar;
    int32_t s;
    int16_t j;
    bool other_font = false;
    if (is_char_node(ha)) {
        if (font(ha) != hf) {
            other_font = true;
        } else {
            init_list = ha;
            init_lig = false;
            hu[0] = character(ha);
        }
    } else if (type(ha) == ligature_node) {
        if (font(lig_char(ha)) != hf) {
            other_font = true;
        } else {
            init_list = lig_ptr(ha);
            init_lig = true;
            init_lft = subtype(ha) > 1;
            hu[0] = character(lig_char(ha));
            // A ligature made from nothing but the left boundary is rebuilt from scratch.
            if (init_list == null_pointer && init_lft) {
                hu[0] = max_hyph_char;
                init_lig = false;
            }
            free_node(ha, small_node_size);
        }
    } else {
        if (!is_char_node(r) && type(r) == ligature_node && subtype(r) > 1) {
            other_font = true;  // a left boundary ligature: rebuilt with the boundary in front
        } else {
            j = 1;
            s = ha;
            init_list = null_pointer;
            goto common_ending;
        }
    }
    if (other_font) {
        s = ha;
        j = 0;
        hu[0] = max_hyph_char;
        init_lig = false;
        init_list = null_pointer;
    } else {
        s = node_before_ha();
        j = 0;
    }
common_ending:
    flush_node_list(r);

    do {
        int16_t l = j;
        j = static_cast<int16_t>(reconstitute(j, hn, bchar, hyf_char) + 1);
        if (hyphen_passed == 0) {
            link(s) = link(hold_head);
            while (link(s) != null_pointer) s = link(s);
            if (hyf[j - 1] % 2 == 1) {
                l = j;
                hyphen_passed = static_cast<int16_t>(j - 1);
                link(hold_head) = null_pointer;
            }
        }
        if (hyphen_passed > 0) {
            // A discretionary whose replacement text is the unhyphenated rebuild;
            // both branches are developed until they agree again.
            do {
                r = get_node(small_node_size);
                link(r) = link(hold_head);
                type(r) = disc_node;
                int32_t major_tail = r;
                int32_t r_count = 0;
                while (link(major_tail) != null_pointer) {
                    major_tail = link(major_tail);
                    ++r_count;
                }
                int16_t i = hyphen_passed;
                hyf[i] = 0;

                int32_t minor_tail = null_pointer;
                pre_break(r) = null_pointer;
                const int32_t hyf_node = new_character(hf, static_cast<UTF16_code>(hyf_char));
                int32_t c = 0;
                if (hyf_node != null_pointer) {
                    ++i;
                    c = hu[i];
                    hu[i] = hyf_char;
                    link(hyf_node) = avail;
                    avail = hyf_node;
                    --dyn_used;
                }
                while (l <= i) {
                    l = static_cast<int16_t>(reconstitute(l, i, font_bchar[hf], non_char) + 1);
                    if (link(hold_head) != null_pointer) {
                        if (minor_tail == null_pointer) pre_break(r) = link(hold_head);
                        else link(minor_tail) = link(hold_head);
                        minor_tail = link(hold_head);
                        while (link(minor_tail) != null_pointer) minor_tail = link(minor_tail);
                    }
                }
                if (hyf_node != null_pointer) {
                    hu[i] = c;
                    l = i;
                    --i;
                }

                minor_tail = null_pointer;
                post_break(r) = null_pointer;
                int32_t c_loc = 0;
                if (bchar_label[hf] != non_address) {
                    // The next line starts with the font's left boundary.
                    --l;
                    c = hu[l];
                    c_loc = l;
                    hu[l] = max_hyph_char;
                }
                while (l < j) {
                    do {
                        l = static_cast<int16_t>(reconstitute(l, hn, bchar, non_char) + 1);
                        if (c_loc > 0) {
                            hu[c_loc] = c;
                            c_loc = 0;
                        }
                        if (link(hold_head) != null_pointer) {
                            if (minor_tail == null_pointer) post_break(r) = link(hold_head);
                            else link(minor_tail) = link(hold_head);
                            minor_tail = link(hold_head);
                            while (link(minor_tail) != null_pointer) minor_tail = link(minor_tail);
                        }
                    } while (l < j);
                    while (l > j) {
                        j = static_cast<int16_t>(reconstitute(j, hn, bchar, non_char) + 1);
                        link(major_tail) = link(hold_head);
                        while (link(major_tail) != null_pointer) {
                            major_tail = link(major_tail);
                            ++r_count;
                        }
                    }
                }

                if (r_count > 127) {
                    // Too long a replacement for the count field: no hyphen here.
                    link(s) = link(r);
                    link(r) = null_pointer;
                    flush_node_list(r);
                } else {
                    link(s) = r;
                    replace_count(r) = static_cast<uint16_t>(r_count);
                }
                s = major_tail;
                hyphen_passed = static_cast<int16_t>(j - 1);
                link(hold_head) = null_pointer;
            } while (hyf[j - 1] % 2 == 1);
        }
    } while (j <= hn);
    link(s) = q;
    flush_list(init_list);
}

void hyphenate() {
    if (!find_hyphens()) return;
    bool any = false;
    for (int32_t j = l_hyf; j <= hn - r_hyf; ++j) {
        if (hyf[j] % 2 == 1) {
            any = true;
            break;
        }
    }
    if (!any) return;
    if (is_native_word(ha)) hyphenate_native_word();
    else hyphenate_tfm_word();
}

// Nodes that may follow a word without stopping its hyphenation (the word ends
// before them): true to go on, false to give up. Characters, ligatures and
// normal kerns are passed over first.
enum class after_word { pass, accept, refuse };
after_word classify_after_word(int32_t s, bool math_accepts) {
    if (is_char_node(s)) return after_word::pass;
    switch (type(s)) {
    case ligature_node:
        return after_word::pass;
    case kern_node:
        return subtype(s) != normal ? after_word::accept : after_word::pass;
    case whatsit_node:
    case glue_node:
    case penalty_node:
    case ins_node:
    case adjust_node:
    case mark_node:
        return after_word::accept;
    case math_node:
        return math_accepts && subtype(s) >= L_code ? after_word::accept : after_word::refuse;
    default:
        return after_word::refuse;
    }
}

bool nodes_after_permit(int32_t s, bool math_accepts) {
    for (;;) {
        if (s == null_pointer) return false;
        const after_word k = classify_after_word(s, math_accepts);
        if (k == after_word::accept) return true;
        if (k == after_word::refuse) return false;
        s = link(s);
    }
}

// Collects the letters of native word ha into hu and hc, splitting off leading and
// trailing non-letters into nodes of their own.
void collect_native_letters() {
    hn = 0;
restart:
    for (int32_t l = 0; l < native_length(ha); ++l) {
        const int32_t c = native_usv(ha, l);
        hc[0] = hyph_code(c);
        if (hc[0] == 0) {
            if (hn > 0) {
                split_native_word(l);
                return;
            }
        } else if (hn == 0 && l > 0) {
            split_native_word(l);
            ha = link(ha);
            goto restart;
        } else if (hn == max_hyphenatable_length()) {
            return;
        } else {
            ++hn;
            if (c < 0x10000) {
                hu[hn] = c;
                hc[hn] = hc[0];
            } else {
                hu[hn] = (c - 0x10000) / 0x400 + 0xD800;
                hc[hn] = (hc[0] - 0x10000) / 0x400 + 0xD800;
                ++hn;
                hu[hn] = c % 0x400 + 0xDC00;
                hc[hn] = hc[0] % 0x400 + 0xDC00;
                ++l;
            }
            hyf_bchar = non_char;
        }
    }
}

// Collects the letters of the TFM word starting at s into hu and hc, leaving hb
// at its last node; returns the node that ends the word.
int32_t collect_tfm_letters(int32_t s) {
    hn = 0;
    for (;; s = link(s)) {
        if (s == null_pointer) return s;
        if (is_char_node(s)) {
            if (font(s) != hf) return s;
            hyf_bchar = character(s);
            const int32_t c = hyf_bchar;
            hc[0] = hyph_code(c);
            if (hc[0] == 0 || hc[0] > max_hyph_char || hn == max_hyphenatable_length()) return s;
            hb = s;
            ++hn;
            hu[hn] = c;
            hc[hn] = hc[0];
            hyf_bchar = non_char;
        } else if (type(s) == ligature_node) {
            if (font(lig_char(s)) != hf) return s;
            int32_t j = hn;
            int32_t q = lig_ptr(s);
            if (q != null_pointer) hyf_bchar = character(q);
            for (; q != null_pointer; q = link(q)) {
                const int32_t c = character(q);
                hc[0] = hyph_code(c);
                if (hc[0] == 0 || hc[0] > max_hyph_char || j == max_hyphenatable_length()) return s;
                ++j;
                hu[j] = c;
                hc[j] = hc[0];
            }
            hb = s;
            hn = static_cast<int16_t>(j);
            hyf_bchar = subtype(s) % 2 == 1 ? font_bchar[hf] : non_char;
        } else if (type(s) == kern_node && subtype(s) == normal) {
            hb = s;
            hyf_bchar = font_bchar[hf];
        } else {
            return s;
        }
    }
}

}  // namespace

void set_hyph_index() {
    if (trie_trc[hyph_start + cur_lang] != cur_lang) hyph_index = 0;
    else hyph_index = trie_trl[hyph_start + cur_lang];
}

void hyphenate_following_word() {
    int32_t prev_s = cur_p;
    int32_t s = link(prev_s);
    if (s == null_pointer) return;

    // Find the first letter: ha becomes the node before it (a native word: the
    // node holding it).
    for (;; prev_s = s, s = link(prev_s)) {
        if (s == null_pointer) return;
        int32_t c;
        if (is_char_node(s)) {
            c = character(s);
            hf = font(s);
        } else if (type(s) == ligature_node) {
            if (lig_ptr(s) == null_pointer) continue;
            const int32_t q = lig_ptr(s);
            c = character(q);
            hf = font(q);
        } else if ((type(s) == kern_node && subtype(s) == normal) || (type(s) == math_node && subtype(s) >= L_code)) {
            continue;
        } else if (type(s) == whatsit_node) {
            if (is_native_word(s)) {
                for (int32_t l = 0; l < native_length(s); ++l) {
                    c = native_usv(s, l);
                    if (lc_code(c) != 0) {
                        hf = native_font(s);
                        prev_s = s;
                        if (lc_code(c) == c || int_par(uc_hyph_code) > 0) goto found_first;
                        return;
                    }
                    if (c >= 0x10000) ++l;
                }
            }
            if (subtype(s) == language_node) {
                cur_lang = static_cast<uint8_t>(what_lang(s));
                l_hyf = what_lhm(s);
                r_hyf = what_rhm(s);
                set_hyph_index();
            }
            continue;
        } else {
            return;
        }
        hc[0] = hyph_code(c);
        if (hc[0] != 0) {
            if (hc[0] == c || int_par(uc_hyph_code) > 0) goto found_first;
            return;
        }
    }
found_first:
    hyf_char = hyphen_char[hf];
    if (hyf_char < 0 || hyf_char > 0xFFFF) return;
    ha = prev_s;
    if (l_hyf + r_hyf > max_hyphenatable_length()) return;

    if (is_native_word(ha)) {
        if (!nodes_after_permit(link(ha), false)) return;
        collect_native_letters();
        if (hn < l_hyf + r_hyf) return;
    } else {
        s = collect_tfm_letters(s);
        if (hn < l_hyf + r_hyf) return;
        if (!nodes_after_permit(s, true)) return;
    }
    hyphenate();
}

small_number reconstitute(small_number j, small_number n, int32_t bchar, int32_t hchar) {
    hyphen_passed = 0;
    int32_t t = hold_head;
    scaled w = 0;
    link(hold_head) = null_pointer;
    int32_t cur_rh;
    auto set_cur_r = [&] {
        cur_r = j < n ? hu[j + 1] : bchar;
        cur_rh = hyf[j] % 2 == 1 ? hchar : non_char;
    };
    // The ligature built so far (from cur_q on) becomes a ligature node.
    auto wrap_lig = [&](bool rt) {
        if (!ligature_present) return;
        const int32_t p = new_ligature(hf, static_cast<UTF16_code>(cur_l), link(cur_q));
        if (lft_hit) {
            subtype(p) = 2;
            lft_hit = false;
        }
        if (rt && lig_stack == null_pointer) {
            ++subtype(p);
            rt_hit = false;
        }
        link(cur_q) = p;
        t = p;
        ligature_present = false;
    };
    auto pop_lig_stack = [&] {
        if (lig_ptr(lig_stack) != null_pointer) {
            link(t) = lig_ptr(lig_stack);
            t = link(t);
            ++j;
        }
        const int32_t p = lig_stack;
        lig_stack = link(p);
        free_node(p, small_node_size);
        if (lig_stack == null_pointer) set_cur_r();
        else cur_r = character(lig_stack);
    };

    cur_l = hu[j];
    cur_q = t;
    if (j == 0) {
        ligature_present = init_lig;
        if (ligature_present) lft_hit = init_lft;
        for (int32_t p = init_list; p != null_pointer; p = link(p)) append_char(t, character(p));
    } else if (cur_l < non_char) {
        append_char(t, cur_l);
    }
    lig_stack = null_pointer;
    set_cur_r();

    for (;;) {
        // The lig/kern program of cur_l against the next character (or the hyphen).
        memory_word q;
        int32_t k;
        if (cur_l == non_char) {
            k = bchar_label[hf];
            if (k == non_address) goto done;
            q = font_info[k];
        } else {
            q = char_info(hf, effective_char(true, hf, static_cast<uint16_t>(cur_l)));
            if (char_tag(q) != 1) goto done;
            k = lig_kern_base[hf] + rem_byte(q);
            q = font_info[k];
            if (skip_byte(q) > stop_flag) {
                k = lig_kern_base[hf] + 256 * op_byte(q) + rem_byte(q);
                q = font_info[k];
            }
        }
        {
            const int32_t test_char = cur_rh < non_char ? cur_rh : cur_r;
            for (;;) {
                if (next_char(q) == test_char && skip_byte(q) <= stop_flag) {
                    if (cur_rh < non_char) {
                        hyphen_passed = j;
                        hchar = non_char;
                        cur_rh = non_char;
                        goto next_step;
                    }
                    if (hchar < non_char && hyf[j] % 2 == 1) {
                        hyphen_passed = j;
                        hchar = non_char;
                    }
                    if (op_byte(q) >= kern_flag) {
                        w = font_info[kern_base[hf] + 256 * op_byte(q) + rem_byte(q)].b32.s1;
                        goto done;
                    }
                    if (cur_l == non_char) lft_hit = true;
                    if (j == n && lig_stack == null_pointer) rt_hit = true;
                    switch (op_byte(q)) {
                    case 1:
                    case 5:
                        cur_l = rem_byte(q);
                        ligature_present = true;
                        break;
                    case 2:
                    case 6:
                        cur_r = rem_byte(q);
                        if (lig_stack != null_pointer) {
                            character(lig_stack) = static_cast<uint16_t>(cur_r);
                        } else {
                            lig_stack = new_lig_item(static_cast<UTF16_code>(cur_r));
                            if (j == n) {
                                bchar = non_char;
                            } else {
                                const int32_t p = get_avail();
                                lig_ptr(lig_stack) = p;
                                character(p) = static_cast<uint16_t>(hu[j + 1]);
                                font(p) = static_cast<uint16_t>(hf);
                            }
                        }
                        break;
                    case 3: {
                        cur_r = rem_byte(q);
                        const int32_t p = lig_stack;
                        lig_stack = new_lig_item(static_cast<UTF16_code>(cur_r));
                        link(lig_stack) = p;
                        break;
                    }
                    case 7:
                    case 11:
                        wrap_lig(false);
                        cur_q = t;
                        cur_l = rem_byte(q);
                        ligature_present = true;
                        break;
                    default:
                        cur_l = rem_byte(q);
                        ligature_present = true;
                        if (lig_stack != null_pointer) {
                            pop_lig_stack();
                        } else if (j == n) {
                            goto done;
                        } else {
                            append_char(t, cur_r);
                            ++j;
                            set_cur_r();
                        }
                        break;
                    }
                    if (op_byte(q) > 4 && op_byte(q) != 7) goto done;
                    goto next_step;
                }
                if (skip_byte(q) >= stop_flag) {
                    if (cur_rh == non_char) goto done;
                    cur_rh = non_char;
                    goto next_step;
                }
                k += skip_byte(q) + 1;
                q = font_info[k];
            }
        }
    done:
        // Emit what is pending; go on while inserted ligature characters remain.
        wrap_lig(rt_hit);
        if (w != 0) {
            link(t) = new_kern(w);
            t = link(t);
            w = 0;
            synctex_tag_field(t, medium_node_size) = 0;
        }
        if (lig_stack == null_pointer) break;
        cur_q = t;
        cur_l = character(lig_stack);
        ligature_present = true;
        pop_lig_stack();
    next_step:;
    }
    return j;
}

void new_hyph_exceptions() {
    scan_left_brace();
    const int32_t lang = int_par(language_code);
    cur_lang = (lang <= 0 || lang > 255) ? 0 : static_cast<uint8_t>(lang);
    if (trie_not_ready || trie_trc[hyph_start + cur_lang] != cur_lang) hyph_index = 0;
    else hyph_index = trie_trl[hyph_start + cur_lang];

    int32_t n = 0;
    int32_t p = null_pointer;
    get_x_token();
    for (;;) {
        switch (cur_cmd) {
        case letter:
        case other_char:
        case char_given:
            if (cur_chr == '-') {
                if (n < max_hyphenatable_length()) {
                    const int32_t q = get_avail();
                    link(q) = p;
                    info(q) = n;
                    p = q;
                }
            } else {
                hc[0] = hyph_code(cur_chr);
                if (hc[0] == 0) {
                    error_here_with_diagnostic("Not a letter");
                    set_help_lines({"Letters in \\hyphenation words must have \\lccode>0.",
                                    "Proceed; I'll ignore the character I just read."});
                    error();
                } else if (n < max_hyphenatable_length()) {
                    ++n;
                    if (hc[0] < 0x10000) {
                        hc[n] = hc[0];
                    } else {
                        hc[n] = (hc[0] - 0x10000) / 0x400 + 0xD800;
                        ++n;
                        hc[n] = hc[0] % 0x400 + 0xDC00;
                    }
                }
            }
            break;
        case char_num:
            scan_char_num();
            cur_chr = cur_val;
            cur_cmd = char_given;
            continue;  // the character is entered as if it had been typed
        case spacer:
        case right_brace:
            if (n > 1) enter_hyph_exception(n, p);
            else flush_list(p);
            if (cur_cmd == right_brace) return;
            n = 0;
            p = null_pointer;
            break;
        default:
            error_here_with_diagnostic("Improper ");
            print_esc_cstr("hyphenation");
            print_cstr(" will be flushed");
            set_help_lines({"Hyphenation exceptions must contain only letters",
                            "and hyphens. But continue; I'll forgive and forget."});
            error();
            break;
        }
        get_x_token();
    }
}

int32_t max_hyphenatable_length() {
    const int32_t l = int_par(xetex_hyphenatable_length_code);
    return l > hyphenatable_length_limit ? hyphenatable_length_limit : l;
}

}  // namespace qx
