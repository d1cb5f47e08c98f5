// Hyphenation: ligature reconstitution, exceptions.
#include "xetex-hyphenate.h"

#include "xetex.h"
#include "xetex-stub.h"

namespace qx {

namespace {

constexpr int32_t hyphenatable_length_limit = 4095;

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

}  // namespace

small_number reconstitute(small_number /*j*/, small_number /*n*/, int32_t /*bchar*/, int32_t /*hchar*/) { not_implemented("reconstitute"); }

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
