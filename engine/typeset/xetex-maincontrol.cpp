// Main control: the command dispatch in every mode, and the character loop.
#include "xetex-maincontrol.h"

#include <cstdlib>

#include "xetex-stub.h"
#include "xetex.h"

namespace qx {

namespace {

// Dispatch keys: |mode| + command.
constexpr int32_t V(int32_t cmd) { return vmode + cmd; }
constexpr int32_t H(int32_t cmd) { return hmode + cmd; }
constexpr int32_t M(int32_t cmd) { return mmode + cmd; }

// ---- The character loops -----------------------------------------------------------------
//
// State of the loops (engine globals shared with hyphenation are in xetex-globals):
// main_i is the TFM character information of cur_l, main_j the ligature/kern
// instruction being examined and main_k its index in font_info; bchar and
// false_bchar are main_f's right boundary character and false boundary character.
// lig_stack holds what lies right of the cursor: a character node, or a chain of
// ligature items. All of it is meaningful only while a loop runs.

memory_word main_i;
memory_word main_j;
// In the native loop the same variable counts the UTF-16 units not yet placed in nodes, so its
// meaning depends on which loop is running.
int32_t main_k;
int32_t main_p;
// Used by the native loop: the position just past the first hyphen-like unit of the text still to
// be placed, with 0 for none.
int32_t main_h;
// The space factor part of the current character's sf_code, set afresh by adjust_space_factor.
int32_t main_s;
int32_t bchar;
int32_t false_bchar;
// True when the last character collected by the native loop is hyphen-like; a word ending that way
// still gets a discretionary after its last fragment.
bool is_hyph;

// Where control goes after a run of characters: the top of main control's loop,
// or the dispatch of the token that ended the run (in cur_cmd and cur_chr).
enum class after_chars { big_switch, reswitch };

// Returns a one-word node to the free list.
void free_one_word(int32_t p) {
    // The node goes to the front of the avail list, so it must no longer be linked from any list
    // in use; its link field is overwritten here.
    link(p) = avail;
    avail = p;
    --dyn_used;
}

// char_num is left out because its character code still has to be scanned from the input; callers
// test for it separately and store the scanned value in cur_chr.
bool is_char_cmd(uint16_t cmd) { return cmd == letter || cmd == other_char || cmd == char_given; }

// The character code whose TFM metrics apply to c in font f: c itself, or what the
// font's mapping makes of it. The ligature builder's own characters are already
// mapped; the flag saying so is used up by every lookup.
[[gnu::always_inline]] inline int32_t tfm_code(internal_font_number f, int32_t c) {
    if (!xtx_ligature_present && font_mapping[f] != nullptr) c = apply_tfm_font_mapping(font_mapping[f], c);
    xtx_ligature_present = false;
    return c;
}
[[gnu::always_inline]] inline memory_word tfm_info(internal_font_number f, int32_t c) {
    c = tfm_code(f, c);
    // A code outside the font's range must not index the metrics table. It yields null_character
    // instead, which fails the char_exists test in the main loop and carries no ligature/kern
    // program.
    if (c < font_bc[f] || c > font_ec[f]) {
        memory_word none;
        none.b16 = null_character;
        return none;
    }
    return char_info(f, c);
}

// A language whatsit when \language differs from the paragraph's current language.
void fix_language() {
    int32_t l = int_par(language_code);
    // Values outside 1 to 255 count as language 0. With \language=300 in a paragraph whose
    // language is 0, callers see a difference and call this, but the next test finds l equal to
    // clang() and no whatsit is made.
    if (l <= 0 || l > 255) l = 0;
    if (l == clang()) return;
    new_whatsit(language_node, small_node_size);
    what_lang(cur_list.tail) = l;
    clang() = l;
    what_lhm(cur_list.tail) = static_cast<uint16_t>(norm_min(int_par(left_hyphen_min_code)));
    what_rhm(cur_list.tail) = static_cast<uint16_t>(norm_min(int_par(right_hyphen_min_code)));
}

// Pushes the current character back (as a letter, or else as an other character)
// behind the inter-character tokens in cur_ptr's list.
void insert_inter_char_tokens_before_char() {
    // A character that came from \char or a \chardef token cannot be pushed back as it was, since
    // only its code is left in cur_chr. Rebuilding the token as a letter or other character makes
    // it readable again.
    if (cur_cmd != letter) cur_cmd = other_char;
    cur_tok = cur_cmd * cmd_shift + cur_chr;
    // Input levels are stacked, so the character goes back first and the token list is started on
    // top of it: the list is read first, then the character. The backed_up_char mark must be set
    // in between, while the character's own level is still the current one.
    back_input();
    cur_input.index = backed_up_char;
    begin_token_list(sa_ptr(cur_ptr), inter_char_text);
}

// The inter-character tokens due before cur_chr, whose class is space_class:
// 1 when they were inserted at the start of a word, 2 between characters, 0 for none.
int inter_char_tokens_before_char() {
    if (prev_class == char_class_boundary) {
        // A character just pushed back by insert_inter_char_tokens_before_char arrives here again
        // at the start of a new run. Without this test the boundary tokens would be inserted
        // before it again and again, without end.
        if (cur_input.state != token_list || cur_input.index != backed_up_char) {
            find_sa_element(inter_char_sa_kind, char_class_boundary * char_class_limit + space_class, false);
            if (cur_ptr != null_pointer && sa_ptr(cur_ptr) != null_pointer) {
                insert_inter_char_tokens_before_char();
                return 1;
            }
        }
    } else {
        // The table key combines both classes, the left one multiplied by char_class_limit and the
        // right one added, so each ordered pair of classes has its own token list. In the branch
        // above the boundary class takes the left place.
        find_sa_element(inter_char_sa_kind, prev_class * char_class_limit + space_class, false);
        if (cur_ptr != null_pointer && sa_ptr(cur_ptr) != null_pointer) {
            insert_inter_char_tokens_before_char();
            // The inserted tokens end the run, so what follows them starts again from the
            // boundary. prev_class is otherwise updated only when nothing was inserted.
            prev_class = char_class_boundary;
            return 2;
        }
    }
    prev_class = space_class;
    return 0;
}

// Takes the space factor and the inter-character class of cur_chr. Inter-character
// tokens due before it are inserted (the character goes back behind them); the
// result says so: 1 at the start of a word, 2 between characters, 0 for none.
[[gnu::always_inline]] inline int adjust_space_factor() {
    // One table entry holds two values: the space factor in the low 16 bits and the class above
    // them. An entry of 0x103E8 gives space factor 1000 and class 1.
    const int32_t sf = sf_code(cur_chr);
    main_s = sf % 0x10000;
    if (main_s == 1000) {
        space_factor() = 1000;
    } else if (main_s < 1000) {
        // A space factor of 0 leaves the current one unchanged. Any other value below 1000 is
        // taken as it is, while a value above 1000 cannot be reached in one jump from below 1000:
        // after 999, a character with 3000 gives 1000, not 3000.
        if (main_s > 0) space_factor() = main_s;
    } else if (space_factor() < 1000) {
        space_factor() = 1000;
    } else {
        space_factor() = main_s;
    }
    cur_ptr = null_pointer;
    space_class = sf / 0x10000;
    // A character of class char_class_limit is transparent: no tokens are looked up and prev_class
    // stays as it was, so its neighbours meet as if it were absent.
    if (int_par(xetex_inter_char_tokens_code) > 0 && space_class != char_class_limit) return inter_char_tokens_before_char();
    return 0;
}

// Ends a ligature at the cursor: the characters after cur_q become one ligature
// node when a ligature was formed, and a hyphen character is followed by an empty
// discretionary (outside internal modes).
[[gnu::always_inline]] inline void wrapup(bool rt) {
    // With cur_l at too_big_char the cursor still stands at the left boundary and there is no
    // character to wrap up.
    if (cur_l >= too_big_char) return;
    // This must be tested before the ligature is built, because then the character nodes after
    // cur_q move into the ligature node and the tail is no longer the last character typed.
    if (link(cur_q) != null_pointer && character(cur_list.tail) == hyphen_char[main_f]) ins_disc = true;
    if (ligature_present) {
        // The nodes after cur_q become the ligature's list of original characters. The subtype
        // records the boundaries that took part: 2 for the left, 1 for the right, so a ligature
        // that used both ends up with 3.
        main_p = new_ligature(main_f, static_cast<UTF16_code>(cur_l), link(cur_q));
        if (lft_hit) {
            subtype(main_p) = 2;
            lft_hit = false;
        }
        if (rt && lig_stack == null_pointer) {
            ++subtype(main_p);
            rt_hit = false;
        }
        link(cur_q) = main_p;
        cur_list.tail = main_p;
        ligature_present = false;
    }
    if (ins_disc) {
        ins_disc = false;
        if (cur_list.mode > 0) tail_append(new_disc());
    }
}

// Characters of a TFM font: character nodes, ligatures and kerns by the font's
// ligature/kern program, with its boundary characters.
after_chars tfm_main_loop() {
    // When tokens were inserted the character has been pushed back behind them, so the loop ends
    // before any state is set up and the character starts a new run later.
    if (adjust_space_factor() != 0) return after_chars::big_switch;
    main_f = cur_font();
    bchar = font_bchar[main_f];
    false_bchar = font_false_bchar[main_f];
    if (cur_list.mode > 0 && int_par(language_code) != clang()) fix_language();
    // The first character waits in lig_stack and is not linked into the current list until move2
    // has checked that the font has it.
    lig_stack = get_avail();
    font(lig_stack) = static_cast<uint16_t>(main_f);
    cur_l = cur_chr;
    character(lig_stack) = static_cast<uint16_t>(cur_l);
    cur_q = cur_list.tail;
    // A preceding \noboundary asked for no left boundary. The request is used up here, so it
    // affects just this run; an index of 0 means there is no boundary program to execute.
    if (cancel_boundary) {
        cancel_boundary = false;
        main_k = 0;
    } else {
        main_k = bchar_label[main_f];
    }
    if (main_k == 0) goto move2;
    // The left boundary acts as a character before the first one.
    cur_r = cur_l;
    // too_big_char in cur_l stands for the left boundary, with the real first character in cur_r.
    // If no instruction matches, wrapup does nothing and move brings the first character from
    // lig_stack into cur_l.
    cur_l = too_big_char;
    goto lig_loop1;

wrapup_then_move:
    wrapup(rt_hit);
move:
    // Nothing is left to the right of the cursor, so the run is over. The token that ended it was
    // already read by the lookahead and is still in cur_cmd and cur_chr for the dispatch.
    if (lig_stack == null_pointer) return after_chars::reswitch;
    // cur_q marks the node before the characters that may join the next ligature. It moves only
    // when the previous character or ligature has been finished.
    cur_q = cur_list.tail;
    cur_l = character(lig_stack);
move1:
    if (!is_char_node(lig_stack)) goto move_lig;
move2: {
    const int32_t code = tfm_code(main_f, cur_chr);
    // A character the font lacks is reported, its waiting node is freed and the run ends without
    // it. The caller then reads a new token, since the current one has been dealt with.
    if (code < font_bc[main_f] || code > font_ec[main_f]) {
        char_warning(main_f, cur_chr);
        free_one_word(lig_stack);
        return after_chars::big_switch;
    }
    main_i = tfm_info(main_f, cur_l);
    if (!char_exists(main_i)) {
        char_warning(main_f, cur_chr);
        free_one_word(lig_stack);
        return after_chars::big_switch;
    }
    link(cur_list.tail) = lig_stack;
    cur_list.tail = lig_stack;
}
lookahead:
    // The token is first read unexpanded, so that an ordinary character needs no expansion step;
    // anything else is expanded and tested again before it is taken as the end of the run.
    get_next();
    if (is_char_cmd(cur_cmd)) goto lookahead1;
    x_token();
    if (is_char_cmd(cur_cmd)) goto lookahead1;
    if (cur_cmd == char_num) {
        scan_char_num();
        cur_chr = cur_val;
        goto lookahead1;
    }
    // \noboundary after a character suppresses the right boundary: with too_big_char in cur_r the
    // ligature/kern program is not consulted. Otherwise the boundary character takes the place of
    // the next character, and the null lig_stack tells the later steps that no real one follows.
    if (cur_cmd == no_boundary) bchar = too_big_char;
    cur_r = bchar;
    lig_stack = null_pointer;
    goto lig_loop;
lookahead1:
    // Inter-character tokens between two characters leave the characters appended
    // so far as they are.
    if (adjust_space_factor() != 0) return after_chars::big_switch;
    lig_stack = get_avail();
    font(lig_stack) = static_cast<uint16_t>(main_f);
    cur_r = cur_chr;
    character(lig_stack) = static_cast<uint16_t>(cur_r);
    // A typed character with the code of the false boundary character must not trigger
    // instructions meant for the boundary. Only cur_r is masked; the node in lig_stack keeps the
    // real code and is set as usual.
    if (cur_r == false_bchar) cur_r = too_big_char;

lig_loop:
    if (char_tag(main_i) != 1 || cur_r == too_big_char) goto wrapup_then_move;
    main_k = lig_kern_base[main_f] + rem_byte(main_i);
    main_j = font_info[main_k];
    // A first instruction with a skip byte above stop_flag is not an instruction but a pointer to
    // where the program really starts, for programs too far away for one byte. With operation byte
    // 2 and remainder 10 the program starts at 256 * 2 + 10 = 522 from the font's base.
    if (skip_byte(main_j) <= stop_flag) goto lig_loop2;
    main_k = lig_kern_base[main_f] + 256 * op_byte(main_j) + rem_byte(main_j);
lig_loop1:
    main_j = font_info[main_k];
lig_loop2:
    if (next_char(main_j) == cur_r && skip_byte(main_j) <= stop_flag) {
        // A ligature or kern instruction applies.
        if (op_byte(main_j) >= kern_flag) {
            wrapup(rt_hit);
            tail_append(new_kern(font_info[kern_base[main_f] + 256 * op_byte(main_j) + rem_byte(main_j)].b32.s1));
            goto move;
        }
        // The boundaries that took part are remembered here because the ligature node does not
        // exist yet; wrapup moves them into its subtype.
        if (cur_l == too_big_char) lft_hit = true;
        else if (lig_stack == null_pointer) rt_hit = true;
        switch (op_byte(main_j)) {
        case 1:
        case 5:  // =:| and =:|>
            cur_l = rem_byte(main_j);
            // A character that comes from the font's own program is already a font code, so the
            // flag makes the next lookup skip the font mapping. It must be set right before
            // tfm_info, which clears it.
            xtx_ligature_present = true;
            main_i = tfm_info(main_f, cur_l);
            ligature_present = true;
            break;
        case 2:
        case 6:  // |=: and |=:>
            cur_r = rem_byte(main_j);
            // The right character is replaced in one of three ways. At the right boundary a new
            // item is made and bchar is disabled, so the boundary cannot act twice. A real
            // character node is kept in the new item's lig_ptr, so that it later joins the
            // ligature's original characters. An item already on the stack just gets the new code.
            if (lig_stack == null_pointer) {
                lig_stack = new_lig_item(static_cast<UTF16_code>(cur_r));
                bchar = too_big_char;
            } else if (is_char_node(lig_stack)) {
                main_p = lig_stack;
                lig_stack = new_lig_item(static_cast<UTF16_code>(cur_r));
                lig_ptr(lig_stack) = main_p;
            } else {
                character(lig_stack) = static_cast<uint16_t>(cur_r);
            }
            break;
        case 3: {  // |=:|
            // The new character goes between the two existing ones, so the old stack is linked
            // behind the new item. Unlike the case above, no original character is attached to the
            // item, because none was consumed.
            cur_r = rem_byte(main_j);
            main_p = lig_stack;
            lig_stack = new_lig_item(static_cast<UTF16_code>(cur_r));
            link(lig_stack) = main_p;
            break;
        }
        case 7:
        case 11:  // |=:|> and |=:|>>
            // Here the left character is final, so it is wrapped up before cur_l is replaced, and
            // the inserted character starts a new ligature of its own. The argument is false
            // because the right boundary has not been consumed by the finished part.
            wrapup(false);
            cur_q = cur_list.tail;
            cur_l = rem_byte(main_j);
            xtx_ligature_present = true;
            main_i = tfm_info(main_f, cur_l);
            ligature_present = true;
            break;
        default:  // =: and =:>
            cur_l = rem_byte(main_j);
            ligature_present = true;
            // Both characters are replaced by one. Going to move1 instead of move appends the
            // right character without moving cur_q, so both originals still lie after cur_q when
            // wrapup collects them into the ligature node.
            if (lig_stack == null_pointer) goto wrapup_then_move;
            goto move1;
        }
        // Operation codes above 4 move the cursor past the result: 5, 6 and 11 go on to the next
        // character. Code 7 also moves by one, but its wrapup above has already done so, and the
        // inserted character must still be tried against cur_r.
        if (op_byte(main_j) > 4 && op_byte(main_j) != 7) goto wrapup_then_move;
        // Still at the left boundary, there is no character information to look up, so the
        // boundary program is started again with the changed cur_r.
        if (cur_l < too_big_char) goto lig_loop;
        main_k = bchar_label[main_f];
        goto lig_loop1;
    }
    if (skip_byte(main_j) == 0) {
        ++main_k;
    } else {
        // A skip byte of stop_flag or more ends the program with no match. Smaller values say how
        // many instructions to pass over: 3 moves the index on by 4.
        if (skip_byte(main_j) >= stop_flag) goto wrapup_then_move;
        main_k += skip_byte(main_j) + 1;
    }
    goto lig_loop1;

move_lig:
    // Past a ligature item: its character (if any) joins the list.
    main_p = lig_ptr(lig_stack);
    // The character goes after cur_q, so the next wrapup includes it among the ligature's
    // originals. Items made at the boundary or inserted between characters have none.
    if (main_p != null_pointer) tail_append(main_p);
    temp_ptr = lig_stack;
    lig_stack = link(temp_ptr);
    free_node(temp_ptr, small_node_size);
    xtx_ligature_present = true;
    main_i = tfm_info(main_f, cur_l);
    ligature_present = true;
    if (lig_stack == null_pointer) {
        // With an original character, the item stood for the last one read, so the input has to
        // supply the next. Without one, the run has already reached its end and the token in
        // cur_cmd must not be overwritten by further reading.
        if (main_p != null_pointer) goto lookahead;
        cur_r = bchar;
    } else {
        cur_r = character(lig_stack);
    }
    goto lig_loop;
}

// ---- Native words ----

// Room in native_text for n more units.
void reserve_native_text(int32_t n) {
    // The total must stay strictly below the size: with size 128, length 120 and n = 8 the buffer
    // grows to 256. Growing may move the buffer, so pointers into native_text taken before a call
    // are no longer valid after it; callers index from native_text each time.
    if (native_len + n < native_text_size) return;
    while (native_len + n >= native_text_size) native_text_size += 128;
    auto* grown = static_cast<UTF16_code*>(std::realloc(native_text, sizeof(UTF16_code) * native_text_size));
    if (grown == nullptr) _tt_abort("out of memory growing the native text buffer");
    native_text = grown;
}

bool is_hyphen_like(int32_t c) {
    // main_f must be set before this is called. The two dash codes, U+2013 and U+2014, count only
    // when \XeTeXdashbreakstate is positive.
    return c == hyphen_char[main_f] ||
           (int_par(xetex_dash_break_code) > 0 && (c == 0x2013 || c == 0x2014));
}

// Length of the next fragment of the native text from position start, up to and
// including the next hyphen-like unit; the whole rest when there is none.
int32_t native_fragment_length(int32_t start, int32_t rest) {
    // For the text ab-cd, start 0 with rest 5 gives 3, and start 3 with rest 2 gives 2. With
    // nothing left the result is 0.
    int32_t h = 0;
    while (h < rest && !is_hyphen_like(native_text[start + h])) ++h;
    if (h < rest) ++h;
    return h;
}

// The node before q in the current list, walking from the head and passing the
// replacement nodes of a discretionary as a block: q itself when q is the head or
// lies in such a replacement text.
int32_t node_before(int32_t q) {
    int32_t p = cur_list.head;
    while (p != q && link(p) != q) {
        // When q is the first replacement node the outer test stops at the discretionary itself,
        // and when q is a later one the inner loop stops at q. The callers turn down both results
        // before merging words, because replacing a node inside the replacement text would upset
        // the discretionary's node count.
        if (!is_char_node(p) && type(p) == disc_node && replace_count(p) > 0) {
            for (int32_t k = replace_count(p); k > 0 && p != q; --k) p = link(p);
            continue;
        }
        p = link(p);
    }
    return p;
}

void copy_native_text(int32_t to, int32_t from_node_or_null, const UTF16_code* extra, int32_t extra_len) {
    // The target node must have been made with room for the old node's units plus extra_len, since
    // nothing here checks the length. A null source node means there is no text to put in front.
    UTF16_code* out = native_text_units(to);
    int32_t k = 0;
    if (from_node_or_null != null_pointer) {
        const UTF16_code* old = native_text_units(from_node_or_null);
        for (int32_t i = 0; i < native_length(from_node_or_null); ++i) out[k++] = old[i];
    }
    for (int32_t i = 0; i < extra_len; ++i) out[k++] = extra[i];
}

// The glue of \XeTeXinterwordspaceshaping: the space between the word before the
// interword glue and the word just made, as the font shapes it, against the font's
// interword glue; a kern after the glue makes up the difference.
void adjust_interword_space() {
    int32_t last_word = null_pointer;
    for (int32_t p = cur_list.head; p != cur_list.tail; p = link(p))
        if (is_native_word(p)) last_word = p;
    // This runs after the new word has been appended, so the tail is that word and the search
    // above stops before it. Both words must be in the same native font, or they could not be
    // shaped together.
    if (last_word == null_pointer || native_font(last_word) != main_f || !is_native_word(cur_list.tail)) return;
    auto invisible = [](int32_t p) {
        if (p == null_pointer || is_char_node(p)) return false;
        switch (type(p)) {
        case ins_node:
        case mark_node:
        case adjust_node:
        case penalty_node:
            return true;
        case whatsit_node:
            return subtype(p) < 5;
        default:
            return false;
        }
    };
    // The only pattern accepted is the earlier word, one glue and the new word, with nothing else
    // between them but nodes that take no part in the line. Anything else, such as a kern or a
    // second glue, leaves the spacing alone.
    int32_t p = link(last_word);
    while (invisible(p)) p = link(p);
    if (p == null_pointer || is_char_node(p) || type(p) != glue_node) return;
    const int32_t glue = p;
    p = link(glue);
    while (invisible(p)) p = link(p);
    if (p != cur_list.tail) return;
    const int32_t before = native_length(last_word);
    const int32_t after = native_length(cur_list.tail);
    // A temporary node holds both words with a space between them, for words of 3 and 2 units a
    // node of 6. Taking both single widths from its measured width leaves the space as shaped in
    // this context; the node is then freed, as it served only for measuring.
    int32_t t = new_native_word_node(main_f, before + 1 + after);
    UTF16_code* text = native_text_units(t);
    for (int32_t i = 0; i < before; ++i) text[i] = native_text_units(last_word)[i];
    text[before] = ' ';
    for (int32_t i = 0; i < after; ++i) text[before + 1 + i] = native_text_units(cur_list.tail)[i];
    measure_native_node(t, int_par(xetex_use_glyph_metrics_code) > 0);
    const scaled shaped = width(t) - width(last_word) - width(cur_list.tail);
    flush_node_list(t);
    // A font whose spaces all came from \spaceskip has no glue yet: its glue would
    // be the font's space.
    const scaled font_space = font_glue[main_f] != null_pointer ? width(font_glue[main_f]) : param(space_code, main_f);
    if (shaped == font_space) return;
    // The kern may be negative. For a shaped space of 200000 and a font space of 190000 scaled
    // points it is 10000. It is linked directly after the glue, so the glue keeps its own stretch
    // and shrink and the tail of the list does not change.
    int32_t k = new_kern(shaped - font_space);
    subtype(k) = space_adjustment;
    link(k) = link(glue);
    link(glue) = k;
}

// Characters of a native font: collected as UTF-16 text, mapped, and cut into
// native word nodes at line-break opportunities and after hyphens.
after_chars native_main_loop() {
    if (cur_list.mode > 0 && int_par(language_code) != clang()) fix_language();
    main_h = 0;
    main_f = cur_font();
    native_len = 0;
    bool inserted = false;

    for (;;) {
        const int r = adjust_space_factor();
        // Nothing has been collected yet, so there is no word to build and the inserted tokens are
        // read at once. If text is already in the buffer, the loop is left below and that text is
        // set first; the current character has been pushed back and is not part of it.
        if (r == 1 && native_len == 0) return after_chars::big_switch;
        if (r != 0) {
            inserted = true;
            break;
        }
        // Codes above 0xFFFF are stored as a surrogate pair, which is why two units are reserved.
        // U+1F600 gives 0xD83D and 0xDE00.
        if (cur_chr > 0xFFFF) {
            reserve_native_text(2);
            native_text[native_len++] = static_cast<UTF16_code>(0xD800 + (cur_chr - 0x10000) / 1024);
            native_text[native_len++] = static_cast<UTF16_code>(0xDC00 + (cur_chr - 0x10000) % 1024);
        } else {
            reserve_native_text(1);
            native_text[native_len++] = static_cast<UTF16_code>(cur_chr);
        }
        is_hyph = is_hyphen_like(cur_chr);
        if (main_h == 0 && is_hyph) main_h = native_len;

        get_next();
        if (is_char_cmd(cur_cmd)) continue;
        x_token();
        if (is_char_cmd(cur_cmd)) continue;
        if (cur_cmd == char_num) {
            scan_usv_num();
            cur_chr = cur_val;
            continue;
        }
        if (int_par(xetex_inter_char_tokens_code) > 0 && space_class != char_class_limit &&
            prev_class != char_class_boundary) {
            // Setting the boundary class here also keeps insert_boundary_inter_char_tokens from
            // inserting the same tokens once more when the ending token is dispatched.
            prev_class = char_class_boundary;
            find_sa_element(inter_char_sa_kind, space_class * char_class_limit + char_class_boundary, false);
            if (cur_ptr != null_pointer && sa_ptr(cur_ptr) != null_pointer) {
                // The token that ended the word goes back first and the list on top of it, so the
                // list is read before it. The collected word is still set now, ahead of both.
                back_input();
                begin_token_list(sa_ptr(cur_ptr), inter_char_text);
                inserted = true;
            }
        }
        break;
    }

    // The word is collected: map it, report what the font lacks, make its nodes.
    if (font_mapping[main_f] != nullptr) {
        // The mapping can change the length of the text, so the buffer is refilled from its start
        // and the hyphen position is searched again; the one found while collecting refers to the
        // unmapped text.
        const int32_t k = apply_mapping(font_mapping[main_f], native_text, native_len);
        native_len = 0;
        reserve_native_text(k);
        main_h = 0;
        for (int32_t i = 0; i < k; ++i) {
            native_text[native_len++] = mapped_text[i];
            if (main_h == 0 && is_hyphen_like(mapped_text[i])) main_h = native_len;
        }
    }
    if (int_par(tracing_lost_chars_code) > 0) {
        for (int32_t i = 0; i < native_len; ++i) {
            int32_t c = native_text[i];
            // Surrogate pairs are joined again before the glyph lookup: 0xD83D and 0xDE00 give
            // back 0x1F600. This pass only reports; the characters remain in the word.
            if (c >= 0xD800 && c < 0xDC00 && i + 1 < native_len) {
                c = 0x10000 + (c - 0xD800) * 1024 + (native_text[i + 1] - 0xDC00);
                ++i;
            }
            if (map_char_to_glyph(main_f, c) == 0) char_warning(main_f, c);
        }
    }

    main_k = native_len;
    int32_t main_pp = cur_list.tail;
    int32_t main_ppp = node_before(main_pp);
    const bool glyph_metrics = int_par(xetex_use_glyph_metrics_code) > 0;
    // Only unrestricted horizontal mode cuts the text, since lines are broken there. The text
    // ab-cd is placed as ab-, a discretionary and cd. In this loop temp_ptr is no node but the
    // start of the current fragment in native_text.
    if (cur_list.mode == hmode) {
        temp_ptr = 0;
        do {
            if (main_h == 0) main_h = main_k;
            // Only the first fragment can meet this condition, because the loop goes on to another
            // fragment only after appending a discretionary, which is then main_pp. That is why
            // temp_ptr can simply be set to main_h below.
            if (is_native_word(main_pp) && native_font(main_pp) == main_f && main_ppp != main_pp &&
                !is_char_node(main_ppp) && type(main_ppp) != disc_node) {
                // The word continues the native word before it: shape them as one.
                const int32_t old_len = native_length(main_pp);
                // The old word and the fragment are joined in spare room behind the collected
                // text, and restoring native_len afterwards discards the copy. The collected text
                // itself stays in place for the fragments still to come.
                reserve_native_text(old_len + main_h);
                save_native_len = native_len;
                for (int32_t i = 0; i < old_len; ++i) native_text[native_len++] = native_text_units(main_pp)[i];
                for (int32_t i = 0; i < main_h; ++i) native_text[native_len++] = native_text[temp_ptr + i];
                do_locale_linebreaks(save_native_len, main_h + old_len);
                native_len = save_native_len;
                main_k = native_len - main_h - temp_ptr;
                temp_ptr = main_h;
                main_h = native_fragment_length(temp_ptr, main_k);
                // The new nodes were linked after the old word, so this takes the old word out of
                // the list. Its own link must be cleared before it is flushed, or the nodes that
                // replace it would be freed along with it.
                link(main_ppp) = link(main_pp);
                link(main_pp) = null_pointer;
                flush_node_list(main_pp);
                main_pp = cur_list.tail;
                main_ppp = node_before(main_pp);
            } else {
                do_locale_linebreaks(temp_ptr, main_h);
                temp_ptr += main_h;
                main_k -= main_h;
                main_h = native_fragment_length(temp_ptr, main_k);
            }
            // A discretionary follows every fragment but the last, and the last one too when the
            // collected text ended in a hyphen-like character.
            if (main_k > 0 || is_hyph) {
                tail_append(new_disc());
                main_pp = cur_list.tail;
            }
        } while (main_k != 0);
    } else if (is_native_word(main_pp) && native_font(main_pp) == main_f && main_pp != cur_list.head &&
               main_ppp != main_pp && !is_char_node(main_ppp) && type(main_ppp) != disc_node) {
        // Restricted mode: one node for the word and the native word before it.
        int32_t p = new_native_word_node(main_f, main_k + native_length(main_pp));
        copy_native_text(p, main_pp, native_text, main_k);
        measure_native_node(p, glyph_metrics);
        link(main_pp) = p;
        cur_list.tail = p;
        link(main_ppp) = p;
        link(main_pp) = null_pointer;
        flush_node_list(main_pp);
    } else {
        int32_t p = new_native_word_node(main_f, main_k);
        copy_native_text(p, null_pointer, native_text, main_k);
        measure_native_node(p, glyph_metrics);
        link(main_pp) = p;
        cur_list.tail = p;
    }

    if (int_par(xetex_interword_space_shaping_code) > 0) adjust_interword_space();
    // After an insertion the next token has to come from the inserted list. Otherwise the token
    // that ended the word is still current and has not been handled yet.
    return inserted ? after_chars::big_switch : after_chars::reswitch;
}

// A run of characters in horizontal mode, starting with cur_chr.
after_chars main_loop() {
    // Every run starts at the boundary class, whatever the class of the last character before it.
    prev_class = char_class_boundary;
    if (is_native_font(cur_font())) return native_main_loop();
    return tfm_main_loop();
}

// Before a non-character token in horizontal mode: the inter-character tokens
// between the last character's class and the boundary class. True when a list
// was inserted (the token has been pushed back behind it).
bool insert_boundary_inter_char_tokens() {
    if (int_par(xetex_inter_char_tokens_code) <= 0 || space_class == char_class_limit ||
        prev_class == char_class_boundary)
        return false;
    // The class is reset before the lookup, so the transition to the boundary is handled once even
    // when no token list is found. When the pushed-back token comes round again, the test above
    // lets it through.
    prev_class = char_class_boundary;
    find_sa_element(inter_char_sa_kind, space_class * char_class_limit + char_class_boundary, false);
    if (cur_ptr == null_pointer || sa_ptr(cur_ptr) == null_pointer) return false;
    if (cur_cmd == char_num) {
        cur_cmd = other_char;
        cur_tok = other_token + cur_chr;
    }
    back_input();
    begin_token_list(sa_ptr(cur_ptr), inter_char_text);
    return true;
}

// The interword glue of the current font, made on first use.
int32_t font_space_glue() {
    int32_t f = cur_font();
    int32_t p = font_glue[f];
    if (p == null_pointer) {
        // The result is kept in font_glue and shared by later spaces of the font, so callers must
        // not change it; app_space works on a copy for that reason.
        p = new_spec(zero_glue);
        width(p) = param(space_code, f);
        stretch(p) = param(space_stretch_code, f);
        shrink(p) = param(space_shrink_code, f);
        font_glue[f] = p;
    }
    return p;
}

void append_normal_space() {
    // The comparison is between glue specifications as nodes: \spaceskip counts as unset when it
    // refers to zero_glue itself. The space factor plays no part here, which is why a control
    // space uses this directly.
    if (glue_par(space_skip_code) == zero_glue) tail_append(new_glue(font_space_glue()));
    else tail_append(new_param_glue(space_skip_code));
}

// A math character value of the TeX form (class, family, character in 15 bits).
int32_t tex_math_char(int32_t v) {
    // For 0x7141 the parts are class 7, family 1 and character 0x41. The shifts then put them
    // where the wider math codes keep them.
    return (v / 4096) * math_class_shift + ((v % 4096) / 256) * math_fam_shift + v % 256;
}

// \Umathchar and \Udelimiter: class, family and code point.
int32_t scan_unicode_math_char() {
    // The three values are read in the order in which they stand in the input. Each scan leaves
    // its result in cur_val, so it has to be saved before the next one.
    scan_math_class_int();
    int32_t cls = cur_val;
    scan_math_fam_int();
    int32_t fam = cur_val;
    scan_usv_num();
    return fam * math_fam_shift + (cls % 8) * math_class_shift + cur_val;
}

void begin_new_paragraph() {
    // The token that started the paragraph is pushed back, so it is read again and dispatched once
    // more in horizontal mode, after new_graf has changed the mode.
    back_input();
    new_graf(true);
}

void append_rule() {
    tail_append(scan_rule_spec());
    // In vertical modes ignore_depth suppresses the interline glue before the next box. The
    // absolute value makes this hold in internal vertical and restricted horizontal mode too; in
    // math mode neither field is touched.
    if (std::abs(cur_list.mode) == vmode) prev_depth() = ignore_depth;
    else if (std::abs(cur_list.mode) == hmode) space_factor() = 1000;
}

void begin_vcenter() {
    scan_spec(vcenter_group, false);
    normal_paragraph();
    // The mode and prev_depth belong to the list being built, so they are set only after push_nest
    // has saved the enclosing list. The negative mode makes this internal vertical mode.
    push_nest();
    cur_list.mode = -vmode;
    prev_depth() = ignore_depth;
    if (toks_par(every_vbox_code) != null_pointer) begin_token_list(toks_par(every_vbox_code), every_vbox_text);
}

// \primitive: the primitive meaning of the next token's name, when it has one.
// True when cur_cmd and cur_chr now hold it.
bool primitive_meaning() {
    uint8_t saved = scanner_status;
    // The name is read under normal_scan, so that an outer control sequence is not treated as a
    // runaway; the previous status is restored as soon as the token has been read.
    scanner_status = normal_scan;
    get_next();
    scanner_status = saved;
    int32_t name = -1;
    // Multi-letter names are found through the hash table, and one-character names have the
    // character code as their string number. Anything else, such as an active character or a token
    // that is no control sequence, keeps -1 and gives false; the token read is then used up.
    if (cur_cs >= hash_base) name = hash[cur_cs].text;
    else if (cur_cs >= single_base && cur_cs - single_base < first_pool_string) name = cur_cs - single_base;
    int32_t p = name < 0 ? 0 : prim_lookup(name);
    if (p == 0) return false;
    cur_cs = p;
    cur_cmd = eq_type(prim_eqtb_base + p);
    cur_chr = equiv(prim_eqtb_base + p);
    cur_tok = cs_token_flag + prim_eqtb_base + p;
    return true;
}

}  // namespace

void main_control() {
    if (toks_par(every_job_code) != null_pointer) begin_token_list(toks_par(every_job_code), every_job_text);

big_switch:
    get_x_token();

reswitch:
    if (int_par(tracing_commands_code) > 0) show_cur_cmd_chr();

    {
        int32_t m = std::abs(cur_list.mode);
        if (m == hmode) {
            switch (cur_cmd) {
            case letter:
            case other_char:
            case char_given:
                if (main_loop() == after_chars::reswitch) goto reswitch;
                goto big_switch;
            case char_num:
                // main_loop expects its first character in cur_chr, so the number after \char is
                // scanned before the call.
                scan_usv_num();
                cur_chr = cur_val;
                if (main_loop() == after_chars::reswitch) goto reswitch;
                goto big_switch;
            case no_boundary:
                // The request to cancel the left boundary is recorded only when a character
                // follows directly; before any other token \noboundary has no effect here.
                // tfm_main_loop clears the flag when it starts.
                get_x_token();
                if (cur_cmd == letter || cur_cmd == other_char || cur_cmd == char_given || cur_cmd == char_num)
                    cancel_boundary = true;
                goto reswitch;
            default:
                break;
            }
            // Every non-character command in horizontal mode passes here before its own action.
            // When tokens were inserted the command has been pushed back, and it comes round again
            // once the list has been read.
            if (insert_boundary_inter_char_tokens()) goto big_switch;
        }

        // m is the absolute value of the mode, so the inner variant of each mode shares its labels
        // with the outer one. Actions that differ between the two test cur_list.mode themselves.
        switch (m + cur_cmd) {
        case H(spacer):
            if (space_factor() == 1000) append_normal_space();
            else app_space();
            break;
        case H(ex_space):
        case M(ex_space):
            append_normal_space();
            break;

        case V(relax):
        case H(relax):
        case M(relax):
        case V(spacer):
        case M(spacer):
        case M(no_boundary):
            break;

        case V(ignore_spaces):
        case H(ignore_spaces):
        case M(ignore_spaces):
            // A cur_chr of 0 is \ignorespaces: the first token that is no space has already been
            // read and must be dispatched, not skipped. Other values are \primitive, whose
            // replacement meaning goes through the same dispatch.
            if (cur_chr == 0) {
                do {
                    get_x_token();
                } while (cur_cmd == spacer);
                goto reswitch;
            }
            if (primitive_meaning()) goto reswitch;
            break;

        case V(stop):
            if (its_all_over()) return;
            break;

        // Motion of boxes.
        case V(hmove):
        case H(vmove):
        case M(vmove): {
            // The direction has to be saved, because scanning the dimension reads further tokens
            // and overwrites cur_chr. Any value but 0 negates the shift.
            int32_t t = cur_chr;
            scan_dimen(false, false, false);
            scan_box(t == 0 ? cur_val : -cur_val);
            break;
        }
        case V(leader_ship):
        case H(leader_ship):
        case M(leader_ship):
            scan_box(leader_flag - a_leaders + cur_chr);
            break;
        case V(make_box):
        case H(make_box):
        case M(make_box):
            begin_box(0);
            break;

        // Paragraphs.
        case V(start_par):
            new_graf(cur_chr > 0);
            break;
        case V(letter):
        case V(other_char):
        case V(char_num):
        case V(char_given):
        case V(math_shift):
        case V(un_hbox):
        case V(vrule):
        case V(accent):
        case V(discretionary):
        case V(hskip):
        case V(valign):
        case V(ex_space):
        case V(no_boundary):
            begin_new_paragraph();
            break;
        case H(start_par):
        case M(start_par):
            indent_in_hmode();
            break;
        case V(par_end):
            normal_paragraph();
            // A positive mode here is the outer vertical mode, the only one that feeds the page
            // builder; internal vertical lists are left alone.
            if (cur_list.mode > 0) build_page();
            break;
        case H(par_end):
            // A negative align_state means that the paragraph ends inside an alignment entry with
            // unbalanced braces, so recovery is started before the paragraph is closed.
            if (align_state < 0) off_save();
            end_graf();
            if (cur_list.mode == vmode) build_page();
            break;
        case H(stop):
        case H(vskip):
        case H(hrule):
        case H(un_vbox):
        case H(halign):
            head_for_vmode();
            break;

        // Insertions, marks, penalties, glue, kerns.
        case V(insert):
        case H(insert):
        case M(insert):
        case H(vadjust):
        case M(vadjust):
            begin_insert_or_adjust();
            break;
        case V(mark):
        case H(mark):
        case M(mark):
            make_mark();
            break;
        case V(break_penalty):
        case H(break_penalty):
        case M(break_penalty):
            append_penalty();
            break;
        case V(remove_item):
        case H(remove_item):
        case M(remove_item):
            delete_last();
            break;
        case V(vskip):
        case H(hskip):
        case M(hskip):
        case M(mskip):
            append_glue();
            break;
        case V(kern):
        case H(kern):
        case M(kern):
        case M(mkern):
            append_kern();
            break;

        // Groups.
        case V(left_brace):
        case H(left_brace):
            new_save_level(simple_group);
            break;
        case V(begin_group):
        case H(begin_group):
        case M(begin_group):
            new_save_level(semi_simple_group);
            break;
        case V(end_group):
        case H(end_group):
        case M(end_group):
            if (cur_group == semi_simple_group) unsave();
            else off_save();
            break;
        case V(right_brace):
        case H(right_brace):
        case M(right_brace):
            handle_right_brace();
            break;

        // Unpacking, corrections, discretionaries, accents.
        case V(un_vbox):
        case H(un_hbox):
        case M(un_hbox):
            unpackage();
            break;
        case H(ital_corr):
            append_italic_correction();
            break;
        case M(ital_corr):
            tail_append(new_kern(0));
            break;
        case H(discretionary):
        case M(discretionary):
            append_discretionary();
            break;
        case H(accent):
            make_accent();
            break;

        // Alignments.
        case V(car_ret):
        case H(car_ret):
        case M(car_ret):
        case V(tab_mark):
        case H(tab_mark):
        case M(tab_mark):
            align_error();
            break;
        case V(no_align):
        case H(no_align):
        case M(no_align):
            no_align_error();
            break;
        case V(omit):
        case H(omit):
        case M(omit):
            omit_error();
            break;
        case V(halign):
            init_align();
            break;
        case H(valign):
            if (cur_chr > 0) {
                // Nonzero values are the text direction commands that share this command code;
                // they append a math node, provided \TeXXeTstate is positive.
                if (int_par(texxet_code) > 0) {
                    tail_append(new_math(0, static_cast<small_number>(cur_chr)));
                } else {
                    error_here_with_diagnostic("Improper ");
                    print_cmd_chr(cur_cmd, cur_chr);
                    set_help_lines({"Sorry, this optional e-TeX feature has been disabled."});
                    error();
                }
            } else {
                init_align();
            }
            break;
        case M(halign):
            // These commands need a display, so inner math mode is reported as an error first, and
            // within a display the innermost group must be the formula itself.
            if (privileged()) {
                if (cur_group == math_shift_group) init_align();
                else off_save();
            }
            break;
        case V(endv):
        case H(endv):
            do_endv();
            break;
        case V(end_cs_name):
        case H(end_cs_name):
        case M(end_cs_name):
            cs_error();
            break;

        // Math.
        case H(math_shift):
            init_math();
            break;
        case M(eq_no):
            if (privileged()) {
                if (cur_group == math_shift_group) start_eq_no();
                else off_save();
            }
            break;
        case M(left_brace):
            tail_append(new_noad());
            // The brace goes back into the input because scan_math reads its own opening brace
            // when it fills the nucleus of the new noad.
            back_input();
            scan_math(nucleus(cur_list.tail));
            break;
        case M(letter):
        case M(other_char):
        case M(char_given):
            set_math_char(math_code(cur_chr));
            break;
        case M(char_num):
            scan_char_num();
            cur_chr = cur_val;
            set_math_char(math_code(cur_chr));
            break;
        case M(math_char_num):
            if (cur_chr == unicode_math_char_code) {
                set_math_char(scan_unicode_math_char());
            } else if (cur_chr == unicode_math_code) {
                scan_xetex_math_char_int();
                set_math_char(cur_val);
            } else {
                scan_fifteen_bit_int();
                set_math_char(tex_math_char(cur_val));
            }
            break;
        case M(math_given):
            set_math_char(tex_math_char(cur_chr));
            break;
        case M(XeTeX_math_given):
            set_math_char(cur_chr);
            break;
        case M(delim_num):
            if (cur_chr == unicode_math_code) {
                set_math_char(scan_unicode_math_char());
            } else {
                scan_delimiter_int();
                int32_t v = cur_val;
                // Only the class and the small variant of the delimiter are used; the low 12 bits,
                // which give the large variant, are dropped. For 0x4266308 that leaves class 4,
                // family 2 and character 0x66.
                set_math_char(((v / 0x1000000) % 8) * math_class_shift +
                              (((v / 4096) % 4096) / 256) * math_fam_shift + (v / 4096) % 256);
            }
            break;
        case M(math_comp):
            tail_append(new_noad());
            type(cur_list.tail) = static_cast<uint16_t>(cur_chr);
            scan_math(nucleus(cur_list.tail));
            break;
        case M(limit_switch):
            math_limit_switch();
            break;
        case M(radical):
            math_radical();
            break;
        case M(accent):
        case M(math_accent):
            math_ac();
            break;
        case M(vcenter):
            begin_vcenter();
            break;
        case M(math_style):
            tail_append(new_style(static_cast<small_number>(cur_chr)));
            break;
        case M(non_script):
            tail_append(new_glue(zero_glue));
            subtype(cur_list.tail) = cond_math_glue;
            break;
        case M(math_choice):
            append_choices();
            break;
        case M(sub_mark):
        case M(sup_mark):
            sub_sup();
            break;
        case M(above):
            math_fraction();
            break;
        case M(left_right):
            math_left_right();
            break;
        case M(math_shift):
            if (cur_group == math_shift_group) after_math();
            else off_save();
            break;

        // Rules.
        case V(hrule):
        case H(vrule):
        case M(vrule):
            append_rule();
            break;

        // Mode-independent commands.
        case V(after_assignment):
        case H(after_assignment):
        case M(after_assignment):
            get_token();
            // There is a single slot, so a second \afterassignment before the assignment replaces
            // the first token. Tokens for \aftergroup are saved by save_for_after instead.
            after_token = cur_tok;
            break;
        case V(after_group):
        case H(after_group):
        case M(after_group):
            get_token();
            save_for_after(cur_tok);
            break;
        case V(in_stream):
        case H(in_stream):
        case M(in_stream):
            open_or_close_in();
            break;
        case V(message):
        case H(message):
        case M(message):
            issue_message();
            break;
        case V(case_shift):
        case H(case_shift):
        case M(case_shift):
            shift_case();
            break;
        case V(xray):
        case H(xray):
        case M(xray):
            show_whatever();
            break;
        case V(extension):
        case H(extension):
        case M(extension):
            do_extension();
            break;

        // Math material outside math mode, and what math mode cannot take.
        case V(sup_mark): case H(sup_mark):
        case V(sub_mark): case H(sub_mark):
        case V(math_char_num): case H(math_char_num):
        case V(math_given): case H(math_given):
        case V(XeTeX_math_given): case H(XeTeX_math_given):
        case V(math_comp): case H(math_comp):
        case V(delim_num): case H(delim_num):
        case V(left_right): case H(left_right):
        case V(above): case H(above):
        case V(radical): case H(radical):
        case V(math_style): case H(math_style):
        case V(math_choice): case H(math_choice):
        case V(vcenter): case H(vcenter):
        case V(non_script): case H(non_script):
        case V(mkern): case H(mkern):
        case V(limit_switch): case H(limit_switch):
        case V(mskip): case H(mskip):
        case V(math_accent): case H(math_accent):
        case M(endv):
        case M(par_end):
        case M(stop):
        case M(vskip):
        case M(un_vbox):
        case M(valign):
        case M(hrule):
            insert_dollar_sign();
            break;

        // Illegal cases.
        case V(vmove):
        case H(hmove):
        case M(hmove):
        case V(last_item):
        case H(last_item):
        case M(last_item):
        case V(vadjust):
        case V(ital_corr):
        case V(eq_no):
        case H(eq_no):
        case V(mac_param):
        case H(mac_param):
        case M(mac_param):
            report_illegal_case();
            break;

        default:
            // Assignments and prefixes in every mode.
            if (cur_cmd >= toks_register && cur_cmd <= max_command && m >= vmode && m <= mmode) prefixed_command();
            break;
        }
    }
    goto big_switch;
}

void app_space() {
    int32_t q;
    // A space factor of 2000 or more, as after a full stop, takes \xspaceskip unscaled when it is
    // set. In all other cases the base glue is adjusted below.
    if (space_factor() >= 2000 && glue_par(xspace_skip_code) != zero_glue) {
        q = new_param_glue(xspace_skip_code);
    } else {
        int32_t base = glue_par(space_skip_code) != zero_glue ? glue_par(space_skip_code) : font_space_glue();
        // The glue is copied before it is changed, since the base may be the font's shared glue or
        // the \spaceskip parameter. For a space factor of 3000 the stretch is tripled, the shrink
        // is cut to a third and the font's extra space is added; for 1250 the stretch grows by a
        // quarter, the shrink falls to four fifths and the width stays.
        int32_t p = new_spec(base);
        if (space_factor() >= 2000) width(p) += param(extra_space_code, cur_font());
        stretch(p) = xn_over_d(stretch(p), space_factor(), 1000);
        shrink(p) = xn_over_d(shrink(p), 1000, space_factor());
        q = new_glue(p);
        // new_glue has counted a reference on top of the one the fresh specification starts with.
        // Resetting the count makes the glue node the sole owner, so the specification is freed
        // with it.
        glue_ref_count(p) = null_pointer;
    }
    tail_append(q);
}

void insert_dollar_sign() {
    // The offending token goes back first, and the dollar sign is then inserted in front of it, so
    // the token is read again after the mode has changed.
    back_input();
    cur_tok = math_shift_token + '$';
    error_here_with_diagnostic("Missing $ inserted");
    set_help_lines({"I've inserted a begin-math/end-math symbol since I think",
              "you left one out. Proceed, with fingers crossed."});
    ins_error();
}

void you_cant() {
    // Only the message is printed here. The caller still has to set its help text and call
    // error(), as report_illegal_case does.
    error_here_with_diagnostic("You can't use `");
    print_cmd_chr(cur_cmd, cur_chr);
    print_in_mode(cur_list.mode);
}

void report_illegal_case() {
    you_cant();
    set_help_lines({"Sorry, but I'm not programmed to handle this case;",
              "I'll just pretend that you didn't ask for it.",
              "If you're in the wrong mode, you might be able to",
              "return to the right one by typing `I}' or `I$' or `I\\par'."});
    error();
}

bool privileged() {
    // A positive mode is an outer one: vertical, unrestricted horizontal or display math. In any
    // other the command is reported as illegal, and callers must do nothing more when the result
    // is false.
    if (cur_list.mode > 0) return true;
    report_illegal_case();
    return false;
}

bool its_all_over() {
    if (!privileged()) return false;
    // The run can end only when the page and the current list are both empty and no output cycle
    // is pending. Otherwise \end is pushed back to be tried again, and an empty box of width
    // \hsize, fill glue and a hugely negative penalty force out what is left, so that a later
    // attempt can succeed.
    if (page_head == page_tail && cur_list.head == cur_list.tail && dead_cycles == 0) return true;
    back_input();
    tail_append(new_null_box());
    width(cur_list.tail) = dimen_par(hsize_code);
    tail_append(new_glue(fill_glue));
    tail_append(new_penalty(-0x40000000));
    build_page();
    return false;
}

void give_err_help() { token_show(toks_par(err_help_code)); }

}  // namespace qx
