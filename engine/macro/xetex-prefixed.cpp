// Assignments: the prefixed commands.
#include "xetex-prefixed.h"

#include "xetex-boxes.h"
#include "xetex-commands.h"
#include "xetex-context.h"
#include "xetex-eqtb.h"
#include "xetex-errors.h"
#include "xetex-expand.h"
#include "xetex-globals.h"
#include "xetex-hyphenate.h"
#include "xetex-internal.h"
#include "xetex-memory.h"
#include "xetex-modeless.h"
#include "xetex-nodes.h"
#include "xetex-output.h"
#include "xetex-primitives.h"
#include "xetex-protrusion.h"
#include "xetex-scanning.h"
#include "xetex-sparse.h"
#include "xetex-tokenizer.h"
#include "xetex-toklists.h"
#include "xetex-trie.h"

namespace qx {

namespace {

// The largest value each code table accepts.
int32_t code_limit(int32_t base) {
    if (base == cat_code_base) return max_char_code;
    if (base == sf_code_base) return 0x7FFF;
    if (base == math_code_base) return 0x8000;
    if (base == del_code_base) return 0xFFFFFF;
    return biggest_usv;  // \lccode, \uccode
}

// A XeTeX math code from its class, family and character.
int32_t xetex_math_code(int32_t cls, int32_t fam, int32_t c) {
    // The sum is formed in unsigned arithmetic because a large family can reach the sign bit. The
    // mask keeps the class within 0 to 7.
    return static_cast<int32_t>(static_cast<uint32_t>(cls & 7) * math_class_shift +
                                static_cast<uint32_t>(fam) * math_fam_shift + static_cast<uint32_t>(c));
}

// Scans class, family and character as \Umathcode and \Umathchardef take them.
int32_t scan_xetex_math_code_parts() {
    scan_math_class_int();
    // Each scan overwrites cur_val, so class and family are saved before the next part is read.
    const int32_t cls = cur_val;
    scan_math_fam_int();
    const int32_t fam = cur_val;
    scan_usv_num();
    return xetex_math_code(cls, fam, cur_val);
}

// The token list of a \toks-like source or target named by the current command:
// a \toks number, a \toksdef'd sparse register, \XeTeXinterchartoks with its two
// classes, or a token parameter. Sets `p` to the eqtb position or sparse element
// (creating the element when `create`) and tells whether it is sparse.
bool locate_toks(bool create, int32_t& p) {
    if (cur_cmd == toks_register) {
        // A nonzero modifier is already the address of a sparse element, so no register number
        // follows.
        if (cur_chr != 0) {
            p = cur_chr;
            return true;
        }
        scan_register_num();
        if (cur_val < number_regs) {
            p = toks_base + cur_val;
            return false;
        }
        // Without create, p can come back null for a register that was not set, and the caller
        // must test it.
        find_sa_element(tok_val, cur_val, create);
        p = cur_ptr;
        return true;
    }
    if (cur_chr == xetex_inter_char_loc) {
        scan_char_class_not_ignored();
        const int32_t first_class = cur_val;
        scan_char_class_not_ignored();
        // The two classes fold into one index, the first times char_class_limit plus the second.
        find_sa_element(inter_char_sa_kind, first_class * char_class_limit + cur_val, create);
        p = cur_ptr;
        return true;
    }
    p = cur_chr;
    return false;
}

// One assignment, local or global by the prefix bits.
struct definer {
    bool global;
    void define(int32_t p, uint16_t t, int32_t e) const { global ? geq_define(p, t, e) : eq_define(p, t, e); }
    void word_define(int32_t p, int32_t w) const { global ? geq_word_define(p, w) : eq_word_define(p, w); }
    void sa_define(int32_t p, int32_t e) const { global ? gsa_def(p, e) : sa_def(p, e); }
    // A token list into an eqtb position or a sparse element; null makes it undefined.
    void toks_define(bool sparse, int32_t p, int32_t list) const {
        if (sparse) {
            sa_define(p, list);
        } else {
            define(p, list == null_pointer ? undefined_cs : call, list);
        }
    }
};

// Assigns either a copy by reference of another token register or parameter, or a freshly scanned
// braced list. The target is located first, because reading the right side replaces cur_cmd,
// cur_chr and cur_val.
void assign_toks_command(const definer& d) {
    const int32_t starter = cur_cs;
    int32_t p;
    const bool sparse = locate_toks(true, p);
    scan_optional_equals();
    do get_x_token();
    while (cur_cmd == spacer || cur_cmd == relax);
    if (cur_cmd == toks_register || cur_cmd == assign_toks) {
        int32_t source;
        int32_t q;
        const bool source_sparse = locate_toks(false, source);
        if (source_sparse) {
            q = source == null_pointer ? null_pointer : sa_ptr(source);
        } else {
            q = equiv(source);
        }
        // Source and target share one list. The added reference keeps it alive when either of them
        // is reassigned.
        if (q != null_pointer) add_token_ref(q);
        d.toks_define(sparse, p, q);
        return;
    }
    back_input();
    // Scanning changed cur_cs; restoring it lets scan_toks name this command if the list runs
    // away.
    cur_cs = starter;
    int32_t q = scan_toks(false, false);
    // An empty list is stored as null rather than as a bare head, so the head is freed.
    if (link(def_ref) == null_pointer) {
        d.toks_define(sparse, p, null_pointer);
        flush_list(def_ref);
        return;
    }
    // The output routine is stored inside a pair of braces, so abc becomes {abc} and runs as a
    // group. q is the tail returned by scan_toks, and the opening brace goes right after the head.
    if (p == output_routine_loc && !sparse) {
        link(q) = get_avail();
        q = link(q);
        info(q) = right_brace_token + '}';
        q = get_avail();
        info(q) = left_brace_token + '{';
        link(q) = link(def_ref);
        link(def_ref) = q;
    }
    if (sparse) {
        d.sa_define(p, def_ref);
    } else {
        d.define(p, call, def_ref);
    }
}

// Builds the node for \parshape or one of the integer lists that follow it in eqtb. A count of
// zero or less stores null, which removes the shape.
void set_shape_command(const definer& d) {
    const int32_t q = cur_chr;
    scan_optional_equals();
    scan_int();
    int32_t n = cur_val;
    int32_t p;
    if (n <= 0) {
        p = null_pointer;
    } else {
        // 2n + 1 words must fit in memory at all (and in an int32).
        if (n > (mem_max - mem_bot) / 2) overflow("main memory size", mem_max + 1 - mem_bot);
        // Integer lists use the same 2n + 1 word size as \parshape, so info must hold a halved
        // count. For 4 values it is 3, giving 7 words: the head, the count 4, the values at p + 2
        // to p + 5, and one filler.
        if (q > par_shape_loc) {
            n = cur_val / 2 + 1;
            p = get_node(2 * n + 1);
            info(p) = n;
            n = cur_val;
            mem[p + 1].b32.s1 = n;
            for (int32_t j = p + 2; j <= p + n + 1; ++j) {
                scan_int();
                mem[j].b32.s1 = cur_val;
            }
            // An even count leaves the last word unused, and it is zeroed. With 3 values the 5
            // words are exactly full.
            if (n % 2 == 0) mem[p + n + 2].b32.s1 = 0;
        } else {
            p = get_node(2 * n + 1);
            info(p) = n;
            // Line j keeps its indent at p + 2j - 1 and its length at p + 2j.
            for (int32_t j = 1; j <= n; ++j) {
                scan_dimen(false, false, false);
                mem[p + 2 * j - 1].b32.s1 = cur_val;
                scan_dimen(false, false, false);
                mem[p + 2 * j].b32.s1 = cur_val;
            }
        }
    }
    d.define(q, shape_ref, p);
}

void def_code_command(const definer& d) {
    const int32_t base = cur_chr;
    scan_usv_num();
    const int32_t p = base + cur_val;
    scan_optional_equals();
    scan_int();
    const int32_t limit = code_limit(base);
    // Negative values are refused for the tables below del_code_base, while a delimiter code may
    // be negative.
    if ((cur_val < 0 && base < del_code_base) || cur_val > limit) {
        error_here_with_diagnostic("Invalid code (");
        print_int(cur_val);
        print_cstr(base < del_code_base ? "), should be in the range 0.." : "), should be at most ");
        print_int(limit);
        capture_to_diagnostic(nullptr);
        set_help_lines({"I'm going to use 0 instead of that illegal code value."});
        error();
        cur_val = 0;
    }
    if (base < math_code_base) {
        if (base == sf_code_base) {
            // This entry holds two things: the space factor code in the low part and the character
            // class above it. Dividing and multiplying back keeps the class.
            d.define(p, data, (equiv(p) / char_class_shift) * char_class_shift + cur_val);
        } else {
            d.define(p, data, cur_val);
        }
    } else if (base < del_code_base) {
        // 0x8000 marks a character that acts as active in math. Smaller codes are split into
        // class, family and character: 0x7161 gives class 7, family 1 and character 0x61.
        if (cur_val == 0x8000) {
            cur_val = active_math_char;
        } else {
            cur_val = xetex_math_code(cur_val / 0x1000, (cur_val % 0x1000) / 0x100, cur_val % 0x100);
        }
        d.define(p, data, cur_val);
    } else {
        // Delimiter codes take a whole word, hence word_define instead of an entry with type and
        // pointer.
        d.word_define(p, cur_val);
    }
}

// Sets the extended codes. m names the form of the value as well as the table: math_code_base + 1
// and the final case are selectors, so the target is computed from the plain base plus c.
void xetex_def_code_command(const definer& d) {
    const int32_t m = cur_chr;
    scan_usv_num();
    const int32_t c = cur_val;
    scan_optional_equals();
    if (m == sf_code_base) {
        scan_char_class();
        const int32_t p = sf_code_base + c;
        // The mirror of the space factor case above: the remainder keeps that code while the class
        // is replaced.
        d.define(p, data, equiv(p) % char_class_shift + cur_val * char_class_shift);
    } else if (m == math_code_base) {
        scan_xetex_math_char_int();
        d.define(math_code_base + c, data, cur_val);
    } else if (m == math_code_base + 1) {
        d.define(math_code_base + c, data, scan_xetex_math_code_parts());
    } else if (m == del_code_base) {
        scan_int();
        d.word_define(del_code_base + c, cur_val);
    } else {
        scan_math_fam_int();
        const int32_t fam = cur_val;
        scan_usv_num();
        // The family sits above the 21 bits of the character, and 0x40000000 marks the extended
        // form. Family 1 with character 0x28 gives 0x40200028.
        d.word_define(del_code_base + c, cur_val + fam * 0x200000 + 0x40000000);
    }
}

void let_command(const definer& d) {
    const int32_t n = cur_chr;
    get_r_token();
    const int32_t p = cur_cs;
    if (n == 0) {
        // For \let, spaces before an equals sign are skipped, and at most one is skipped after it.
        do get_token();
        while (cur_cmd == spacer);
        if (cur_tok == other_token + '=') {
            get_token();
            if (cur_cmd == spacer) get_token();
        }
    } else {
        // For \futurelet, the second token supplies the meaning. Both tokens are put back, the
        // second first, so they are read again in their original order; cur_cmd and cur_chr still
        // describe the second.
        get_token();
        const int32_t q = cur_tok;
        get_token();
        back_input();
        cur_tok = q;
        back_input();
    }
    // The new name shares the macro's token list or the sparse element, so it must hold a
    // reference of its own before define stores it.
    if (cur_cmd >= call) {
        add_token_ref(cur_chr);
    } else if ((cur_cmd == register_cmd || cur_cmd == toks_register) && (cur_chr < 0 || cur_chr > 19)) {
        add_sa_ref(cur_chr);
    }
    d.define(p, cur_cmd, cur_chr);
}

void shorthand_def_command(const definer& d) {
    if (cur_chr == char_sub_def_code) {
        report_error("vestigial MLTeX shorthand encountered??",
                     {"This should never happen in Tectonic, where MLTeX has been excised."});
        return;
    }
    const int32_t n = cur_chr;
    get_r_token();
    const int32_t p = cur_cs;
    // The name becomes \relax before its value is scanned, so in \chardef\a=123\a the second \a
    // ends the number instead of being expanded.
    d.define(p, relax, relax_code);
    scan_optional_equals();
    switch (n) {
    case char_def_code:
        scan_usv_num();
        d.define(p, char_given, cur_val);
        return;
    case math_char_def_code:
        scan_fifteen_bit_int();
        d.define(p, math_given, cur_val);
        return;
    case XeTeX_math_char_num_def_code:
        scan_xetex_math_char_int();
        d.define(p, XeTeX_math_given, cur_val);
        return;
    case XeTeX_math_char_def_code:
        d.define(p, XeTeX_math_given, scan_xetex_math_code_parts());
        return;
    default:
        break;
    }
    scan_register_num();
    // Registers beyond the eqtb range are reached through a sparse element, which the new name
    // must hold by reference to keep it from being freed. Below the range the eqtb position itself
    // is stored.
    if (cur_val >= number_regs) {
        const small_number kind = n == toks_def_code ? tok_val : static_cast<small_number>(n - count_def_code);
        find_sa_element(kind, cur_val, true);
        add_sa_ref(cur_ptr);
        d.define(p, n == toks_def_code ? toks_register : register_cmd, cur_ptr);
        return;
    }
    switch (n) {
    case count_def_code: d.define(p, assign_int, count_base + cur_val); break;
    case dimen_def_code: d.define(p, assign_dimen, scaled_base + cur_val); break;
    case skip_def_code: d.define(p, assign_glue, skip_base + cur_val); break;
    case mu_skip_def_code: d.define(p, assign_mu_glue, mu_skip_base + cur_val); break;
    default: d.define(p, assign_toks, toks_base + cur_val); break;
    }
}

}  // namespace

// Collects the prefixes into the bits of a, adjusts them for \globaldefs and carries out one
// assignment. The definer d passes the local or global choice to the handlers; new_font and
// do_register_command receive a itself. The token saved by \afterassignment is put back last.
void prefixed_command() {
    int32_t a = 0;
    while (cur_cmd == prefix) {
        // Adding a bit just when it is clear makes a repeated prefix count once; a second \global
        // would otherwise carry into the next bit.
        if ((a & cur_chr) == 0) a += cur_chr;
        do get_x_token();
        while (cur_cmd == spacer || cur_cmd == relax);
        if (cur_cmd <= max_non_prefixed_command) {
            error_here_with_diagnostic("You can't use a prefix with `");
            print_cmd_chr(cur_cmd, cur_chr);
            print_char('\'');
            capture_to_diagnostic(nullptr);
            set_help_lines({"I'll pretend you didn't say \\long or \\outer or \\global or \\protected."});
            // The command that cannot be prefixed is put back and will run without the prefixes.
            back_error();
            return;
        }
        if (int_par(tracing_commands_code) > 2) show_cur_cmd_chr();
    }
    int32_t j = 0;
    // \protected becomes a marker token in j, which leaves a with the \long, \outer and \global
    // bits.
    if (a >= protected_prefix) {
        j = protected_token;
        a -= protected_prefix;
    }
    // This is reported, yet the command still runs; its \global prefix stays in effect.
    if (cur_cmd != def && (a % 4 != 0 || j != 0)) {
        error_here_with_diagnostic("You can't use `");
        print_esc_cstr("long");
        print_cstr("' or `");
        print_esc_cstr("outer");
        print_cstr("' or `");
        print_esc_cstr("protected");
        print_cstr("' with `");
        print_cmd_chr(cur_cmd, cur_chr);
        print_char('\'');
        capture_to_diagnostic(nullptr);
        set_help_lines({"I'll pretend you didn't say \\long or \\outer or \\protected here."});
        error();
    }
    const int32_t global_defs = int_par(global_defs_code);
    // A positive \globaldefs makes the assignment global, and a negative one makes it local even
    // after \global.
    if (global_defs > 0) {
        if ((a & global_prefix) == 0) a += global_prefix;
    } else if (global_defs < 0) {
        if ((a & global_prefix) != 0) a -= global_prefix;
    }
    definer d{(a & global_prefix) != 0};
    switch (cur_cmd) {
    case toks_register:
    case assign_toks:
        assign_toks_command(d);
        break;
    case assign_int: {
        // The position is copied first because scanning the value overwrites cur_chr.
        const int32_t p = cur_chr;
        scan_optional_equals();
        scan_int();
        d.word_define(p, cur_val);
        break;
    }
    case assign_dimen: {
        const int32_t p = cur_chr;
        scan_optional_equals();
        scan_dimen(false, false, false);
        d.word_define(p, cur_val);
        break;
    }
    case assign_glue:
    case assign_mu_glue: {
        const int32_t p = cur_chr;
        const uint16_t n = cur_cmd;
        scan_optional_equals();
        scan_glue(n == assign_mu_glue ? mu_val : glue_val);
        trap_zero_glue();
        d.define(p, glue_ref, cur_val);
        break;
    }
    case assign_font_dimen: {
        find_font_dimen(true);
        const int32_t k = cur_val;
        scan_optional_equals();
        scan_dimen(false, false, false);
        // Font dimensions are written directly, not through d, so they stay changed when the group
        // ends.
        font_info[k].b32.s1 = cur_val;
        break;
    }
    case assign_font_int: {
        const int32_t n = cur_chr;
        scan_font_ident();
        const internal_font_number f = cur_val;
        // Values below 2 select the hyphen and skew characters of the font. Higher ones set a code
        // for one glyph or character, with n - 2 choosing the kind.
        if (n < 2) {
            scan_optional_equals();
            scan_int();
            if (n == 0) {
                hyphen_char[f] = cur_val;
            } else {
                skew_char[f] = cur_val;
            }
        } else {
            if (is_native_font(f)) {
                scan_glyph_number(f);
            } else {
                scan_char_num();
            }
            const int32_t c = cur_val;
            scan_optional_equals();
            scan_int();
            set_cp_code(f, static_cast<uint32_t>(c), n - 2, cur_val);
        }
        break;
    }
    case set_aux: alter_aux(); break;
    case set_prev_graf: alter_prev_graf(); break;
    case set_page_dimen: alter_page_so_far(); break;
    case set_page_int: alter_integer(); break;
    case set_box_dimen: alter_box_dimen(); break;
    case set_shape: set_shape_command(d); break;
    case def_code: def_code_command(d); break;
    case XeTeX_def_code: xetex_def_code_command(d); break;
    case def_family: {
        const int32_t base = cur_chr;
        scan_math_fam_int();
        const int32_t p = base + cur_val;
        scan_optional_equals();
        scan_font_ident();
        d.define(p, data, cur_val);
        break;
    }
    // Selecting a font is itself an assignment to cur_font_loc, so a group's end brings the
    // earlier font back.
    case set_font: d.define(cur_font_loc, data, cur_chr); break;
    case def_font: new_font(static_cast<small_number>(a)); break;
    case register_cmd:
    case advance:
    case multiply:
    case divide: do_register_command(static_cast<small_number>(a)); break;
    case let: let_command(d); break;
    case shorthand_def: shorthand_def_command(d); break;
    case read_to_cs: {
        const int32_t j_mode = cur_chr;
        scan_int();
        const int32_t n = cur_val;
        if (!scan_keyword("to")) {
            report_error("Missing `to' inserted",
                         {"You should have said `\\read<number> to \\cs'.", "I'm going to look for the \\cs now."});
        }
        get_r_token();
        const int32_t p = cur_cs;
        read_toks(n, p, j_mode);
        // read_toks leaves the new token list in cur_val, and it is stored as a macro without
        // parameters.
        d.define(p, call, cur_val);
        break;
    }
    case def: {
        // The modifiers are 0 to 3 for \def, \gdef, \edef and \xdef: odd means global, 2 or more
        // means the body is expanded. A negative \globaldefs overrides the built-in global.
        if (cur_chr % 2 == 1 && !d.global && global_defs >= 0) {
            a += global_prefix;
            d.global = true;
        }
        const bool expand_body = cur_chr >= 2;
        get_r_token();
        const int32_t p = cur_cs;
        scan_toks(true, expand_body);
        if (j != 0) {
            // The marker goes between the head and the parameter text, where macro_call steps over
            // it.
            const int32_t q = get_avail();
            info(q) = j;
            link(q) = link(def_ref);
            link(def_ref) = q;
        }
        // The low two bits pick one of four consecutive call commands: 0 is plain, 1 \long, 2
        // \outer and 3 both.
        d.define(p, static_cast<uint16_t>(call + a % 4), def_ref);
        break;
    }
    case set_box: {
        scan_register_num();
        // The flag added to the register number tells scan_box where the finished box goes and
        // whether the assignment is global.
        const int32_t n = (d.global ? global_box_flag : box_flag) + cur_val;
        scan_optional_equals();
        if (set_box_allowed) {
            scan_box(n);
        } else {
            error_here_with_diagnostic("Improper ");
            print_esc_cstr("setbox");
            capture_to_diagnostic(nullptr);
            set_help_lines({"Sorry, \\setbox is not allowed after \\halign in a display,",
                            "or between \\accent and an accented character."});
            error();
        }
        break;
    }
    case hyph_data:
        if (cur_chr == 1) {
            if (!in_initex_mode) {
                report_error("Patterns can be loaded only by INITEX", {});
                // Discards tokens through the next right brace, so the pattern text is not
                // typeset.
                do get_token();
                while (cur_cmd != right_brace);
                return;
            }
            new_patterns();
        } else {
            new_hyph_exceptions();
        }
        break;
    case set_interaction: new_interaction(); break;
    default: confusion("prefix");
    }
    // Runs after the assignment is done, so the saved token sees the new value. It is cleared at
    // once and serves a single assignment.
    if (after_token != 0) {
        cur_tok = after_token;
        back_input();
        after_token = 0;
    }
}

}  // namespace qx
