// The INITEX tables, the primitives and their names, and the run's start-up and
// clean-up.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <sstream>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "qvtest/support.h"
#include "xetex_reference.h"
#include "xetex.h"

namespace {

using namespace qx;

// Checks the engine's global tables right after an INITEX start, then how command pairs are
// printed, how a run cleans up and how the start-up reads the clock. Names are turned into eqtb
// positions by position_of and string numbers into text by text_of, while shown() captures what
// print_cmd_chr writes. The tests set engine globals directly, so the order of assignments matters
// in places, and a flag changed for a single call is put back afterwards. The InitexRuns tests
// stand outside the fixture, and those that need a started engine open their own session.
class InitexTest : public qxtest::EngineTest {
protected:
    // What print_cmd_chr shows for the pair, on a fresh terminal line.
    std::string shown(uint16_t cmd, int32_t chr) {
        clear_output();
        term_offset = 0;
        print_cmd_chr(cmd, chr);
        return terminal();
    }
};

// The eqtb position of a name, as the tokenizer would find it (nothing is entered).
int32_t position_of(const std::string& name) {
    // A one-character name has no hash entry: its position is single_base plus the character code.
    if (name.size() == 1) return single_base + static_cast<unsigned char>(name[0]);
    // id_lookup reads the name from the buffer. Writing from `first` on leaves the input line
    // before it intact.
    for (size_t k = 0; k < name.size(); ++k) buffer[first + k] = static_cast<unsigned char>(name[k]);
    bool saved = no_new_control_sequence;
    // With this flag set, id_lookup answers undefined_control_sequence for an unknown name instead
    // of entering it, so a lookup can't hide a missing primitive. The old value is put back
    // because the flag is global.
    no_new_control_sequence = true;
    int32_t p = id_lookup(first, static_cast<int32_t>(name.size()));
    no_new_control_sequence = saved;
    return p;
}

std::string text_of(str_number s) {
    std::string out;
    // Numbers below first_pool_string stand for single characters and have no entry in str_start.
    if (s < first_pool_string) return std::string(1, static_cast<char>(s));
    // A string ends where the next one starts: number first_pool_string + 2 runs from str_start[2]
    // up to, but not including, str_start[3]. Units are narrowed to char, which suits the ASCII
    // names compared here.
    for (pool_pointer k = str_start[s - first_pool_string]; k < str_start[s + 1 - first_pool_string]; ++k)
        out += static_cast<char>(str_pool[k]);
    return out;
}

TEST_F(InitexTest, TablesHoldTheirStartValues) {
    // Both values are int64_t, so that table fields, constants and characters of different types
    // fit one list.
    struct Case {
        const char* what;
        int64_t got;
        int64_t want;
    };
    // Reference counts are stored with null_pointer as their zero. Of the 531 other users of
    // zero_glue, 512 are the \skip and \muskip registers, which leaves 19 parameters. In the math
    // codes, 0xE00000 is class 7 and the further 0x1000000 for letters is family 1. The first free
    // block spans the 1000 words from rover at 20 to lo_mem_max at 1020.
    const std::vector<Case> cases{
        // zero_glue: its own reference plus the 531 glue parameters and registers.
        {"zero_glue references", glue_ref_count(zero_glue), int64_t{null_pointer} + 532},
        {"fil_glue references", glue_ref_count(fil_glue), int64_t{null_pointer} + 1},
        {"\\baselineskip", equiv(glue_base + baseline_skip_code), zero_glue},
        {"\\muskip255", equiv(mu_skip_base + 255), zero_glue},
        {"\\muskip255 type", eq_type(mu_skip_base + 255), glue_ref},
        {"\\XeTeXhyphenatablelength", int_par(xetex_hyphenatable_length_code), 63},
        {"\\mag", int_par(mag_code), 1000},
        {"\\tolerance", int_par(tolerance_code), 10000},
        {"\\escapechar", int_par(escape_char_code), '\\'},
        {"\\endlinechar", int_par(end_line_char_code), '\r'},
        {"\\year", int_par(year_code), 0},
        {"\\time", int_par(time_code), 0},
        {"\\synctex", int_par(synctex_code), synctex_enabled ? 1 : 0},
        {"\\count255", count(255), 0},
        {"\\dimen0", dimen(0), 0},
        {"\\delcode`.", del_code('.'), 0},
        {"\\delcode`a", del_code('a'), -1},
        {"\\catcode`\\^^?", cat_code(127), invalid_char},
        {"\\catcode`\\^^@", cat_code(0), ignore},
        {"\\catcode`\\%", cat_code('%'), comment},
        {"\\catcode\"10FFFF", cat_code(biggest_usv), other_char_cat},
        {"\\mathcode`a", math_code('a'), 0x1E00000 + 'a'},
        {"\\mathcode`7", math_code('7'), 0xE00000 + '7'},
        {"\\mathcode\"3B1", math_code(0x3B1), 0x3B1},
        {"\\sfcode`Q", sf_code('Q'), 999},
        {"\\sfcode`q", sf_code('q'), 1000},
        {"\\lccode`Q", lc_code('Q'), 'q'},
        {"\\uccode`q", uc_code('q'), 'Q'},
        {"\\uccode`1", uc_code('1'), 0},
        // The e-TeX penalty arrays keep the undefined entry, unlike \parshape.
        {"\\clubpenalties level", eq_level(club_penalties_loc), level_zero},
        {"\\clubpenalties type", eq_type(club_penalties_loc), undefined_cs},
        {"\\clubpenalties", equiv(club_penalties_loc), null_pointer},
        {"\\parshape type", eq_type(par_shape_loc), shape_ref},
        {"\\toks0 type", eq_type(toks_base), undefined_cs},
        {"\\box255 type", eq_type(box_base + 255), box_ref},
        {"\\scriptscriptfont255", equiv(math_font_base + 767), 0},
        {"level of \\count0", xeq_level(count_base), level_one},
        {"rover", rover, 20},
        {"lo_mem_max", lo_mem_max, 1020},
        {"hi_mem_min", hi_mem_min, 4999985},
        {"var_used", var_used, 20},
        {"dyn_used", dyn_used, 15},
        {"link(page_ins_head)", link(page_ins_head), page_ins_head},
        {"info(omit_template)", info(omit_template), cs_token_flag + frozen_end_template},
        {"link(end_span)", link(end_span), 65536},
        {"cur_level", cur_level, level_one},
        {"interaction", interaction, error_stop_mode},
        {"max_reg_num", max_reg_num, 32767},
        {"\\nullfont's name", str_eq_str(font_name[0], hash[frozen_null_font].text), 1},
        {"limit of the empty terminal line", cur_input.limit, 1},
        {"buffer[1]", buffer[1], '\r'},
    };
    for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;

    // frozen_end_template and frozen_endv are two positions that share one printed name; their
    // command codes tell them apart.
    EXPECT_EQ(text_of(hash[frozen_end_template].text), "endtemplate");
    EXPECT_EQ(text_of(hash[frozen_endv].text), "endtemplate");
    EXPECT_EQ(text_of(hash[frozen_dont_expand].text), "notexpanded:");
    EXPECT_EQ(text_of(hash[frozen_protection].text), "inaccessible");
    EXPECT_EQ(text_of(hash[end_write].text), "endwrite");
    EXPECT_EQ(text_of(format_ident), " (INITEX)");
    // The help line has to agree with max_reg_num, checked as 32767 above.
    EXPECT_EQ(std::string(max_reg_help_line), "A register number must be between 0 and 32767.");
    // par_loc and write_loc are kept by the engine as shortcuts, so they must equal what a fresh
    // lookup finds.
    EXPECT_EQ(par_loc, position_of("par"));
    EXPECT_EQ(par_token, cs_token_flag + par_loc);
    EXPECT_EQ(write_loc, position_of("write"));
}

TEST_F(InitexTest, EveryPrimitiveIsEnteredWithItsMeaning) {
    int entered = 0;
    for (const primitive_row& row : primitive_table) {
        // Rows without a name are not primitives to look up, and they stay out of the count.
        if (row.name == nullptr) continue;
        ++entered;
        std::string name = row.name;
        int32_t p = position_of(name);
        // The checks below would read the entry of the undefined control sequence if the name were
        // missing, so the test stops here.
        ASSERT_NE(p, undefined_control_sequence) << name;
        EXPECT_EQ(eq_level(p), level_one) << name;
        EXPECT_EQ(eq_type(p), row.cmd) << name;
        EXPECT_EQ(equiv(p), row.chr) << name;
        // The primitive's own copy, for \primitive and \ifprimitive.
        str_number s = name.size() == 1 ? static_cast<unsigned char>(name[0]) : hash[p].text;
        // prim_lookup must not enter the name either, or a missing copy would go unnoticed.
        bool saved = no_new_control_sequence;
        no_new_control_sequence = true;
        int32_t h = prim_lookup(s);
        no_new_control_sequence = saved;
        ASSERT_GT(h, 0) << name;
        EXPECT_EQ(eq_type(prim_eqtb_base + h), row.cmd) << name;
        EXPECT_EQ(equiv(prim_eqtb_base + h), row.chr) << name;
        // Larger values of extra are themselves eqtb positions, where a further copy of the
        // primitive with the same name and meaning must stand. Values up to primitive_is_write are
        // not used as positions.
        if (row.extra > primitive_is_write) {
            EXPECT_EQ(text_of(hash[row.extra].text), name);
            EXPECT_EQ(eq_type(row.extra), row.cmd) << name;
            EXPECT_EQ(equiv(row.extra), row.chr) << name;
        }
    }
    // The total catches a row dropped from the table, which the loop alone would not notice.
    EXPECT_EQ(entered, 499);
    // \primitive shares its command code with \ignorespaces and is told apart by the value 1.
    EXPECT_EQ(eq_type(frozen_primitive), ignore_spaces);
    EXPECT_EQ(equiv(frozen_primitive), 1);
    EXPECT_EQ(eq_type(frozen_endv), endv);
    EXPECT_EQ(eq_type(end_write), outer_call);
}

// The meaning of every primitive as our print_cmd_chr shows it, against what
// `xetex -ini -etex` shows for \show of the same name.
TEST_F(InitexTest, PrimitiveMeaningsShowAsXetexShowsThem) {
    // The expected meanings come from the installed xetex, so the test depends on that program.
    QVTEST_REQUIRE_PROGRAM("xetex");
    std::ostringstream tex;
    std::vector<std::string> names;
    for (const primitive_row& row : primitive_table) {
        if (row.name == nullptr) continue;
        names.push_back(row.name);
        // The % hides the line end, which would otherwise become a space token after a control
        // symbol.
        tex << "\\show\\" << row.name << "%\n";
    }
    tex << "\\end\n";
    std::istringstream log(qxtest::xetex_initex_log(tex.str()));
    std::vector<std::string> meanings;
    // Just the lines that start with "> \" carry a meaning. The leading "> " and the final period
    // are cut off: "> \relax=\relax." has 16 characters, and the 13 from position 2 on are kept.
    for (std::string line; std::getline(log, line);)
        if (line.rfind("> \\", 0) == 0) meanings.push_back(line.substr(2, line.size() - 3));
    // Names and meanings are paired by index, so one line too many or too few would shift all
    // later pairs.
    ASSERT_EQ(meanings.size(), names.size());
    int compared = 0;
    for (size_t i = 0; i < names.size(); ++i) {
        std::string prefix = "\\" + names[i] + "=";
        ASSERT_EQ(meanings[i].rfind(prefix, 0), 0u) << meanings[i];
        std::string theirs = meanings[i].substr(prefix.size());
        if (theirs == "undefined") {
            EXPECT_EQ(names[i], "TectonicCodaTokens");  // the only one xetex lacks
            continue;
        }
        int32_t p = position_of(names[i]);
        // The pair is read from our own eqtb, so this covers the entered meaning as well as its
        // printing.
        EXPECT_EQ(shown(eq_type(p), equiv(p)), theirs) << names[i];
        ++compared;
    }
    // That is the 499 named primitives less the one that xetex lacks.
    EXPECT_EQ(compared, 498);
}

// Pairs that no primitive has: fallbacks, values, registers, macros, characters.
TEST_F(InitexTest, PrintCmdChrOfOtherPairs) {
    // Two token lists for the macro cases: the list of `macro` begins with protected_token, which
    // must print as \protected, and that of `plain` is empty. The command's value points to the
    // head node, and the tokens start at its link.
    int32_t macro = get_avail();
    int32_t body = get_avail();
    link(macro) = body;
    info(body) = protected_token;
    int32_t plain = get_avail();
    link(plain) = null_pointer;
    struct Case {
        uint16_t cmd;
        int32_t chr;
        const char* want;
    };
    // Many rows give a value outside the command's own range to pin the fallback, such as 31 for
    // \if or 77 for \hbox. In the row with family FF the product is formed in unsigned arithmetic,
    // since it doesn't fit a signed 32-bit integer.
    const std::vector<Case> cases{
        {left_brace, '{', "begin-group character {"},
        {tab_mark, '&', "alignment tab character &"},
        {tab_mark, span_code, "\\span"},
        {letter, 0x1D400, "the letter \xF0\x9D\x90\x80"},
        {other_char, 0xE9, "the character \xC3\xA9"},
        {spacer, ' ', "blank space  "},
        {endv, 0, "end of alignment template"},
        {relax, no_expand_flag, "\\relax"},
        {par_end, 5, "\\par"},
        {undefined_cs, null_pointer, "undefined"},
        {end_template, null_list, "\\outer endtemplate"},
        {dont_expand, 0, "[unknown command code!]"},
        {data, 0, "[unknown command code!]"},
        {char_given, 0x41, "\\char\"41"},
        {math_given, 0x7161, "\\mathchar\"7161"},
        {XeTeX_math_given, 7 * math_class_shift + 1 * math_fam_shift + 0x41, "\\Umathchar\"7\"1\"41"},
        // A family above 127 makes the packed code negative (xetex shows "FF).
        {XeTeX_math_given, static_cast<int32_t>(7u * math_class_shift + 0xFFu * math_fam_shift + 0x41),
         "\\Umathchar\"7\"FF\"41"},
        {XeTeX_math_given, static_cast<int32_t>(1u * math_class_shift + 0x80u * math_fam_shift + 0x10FFFF),
         "\\Umathchar\"1\"80\"10FFFF"},
        {mark, 0, "\\mark"},
        {mark, 5, "\\marks"},
        {top_bot_mark, 7, "\\botmarks"},
        {if_test, unless_code + ifx_code, "\\unless\\ifx"},
        {if_test, 31, "\\if"},
        {car_ret, 0, "\\crcr"},
        {stop, 7, "\\end"},
        {ignore_spaces, 1, "\\primitive"},
        {set_page_int, 5, "\\insertpenalties"},
        {input, 9, "\\endinput"},
        {the, 3, "\\detokenize"},
        {make_box, 77, "\\hbox"},
        {shorthand_def, char_sub_def_code, "\\charsubdef"},
        {shorthand_def, 12, "\\toksdef"},
        {extension, 99, "[unknown extension!]"},
        {assign_font_int, 9, ""},
        {set_shape, 0, ""},
        {assign_toks, toks_base + 42, "\\toks42"},
        {assign_toks, output_routine_loc - 1, "\\errhelp"},
        {assign_int, count_base + 12, "\\count12"},
        {assign_int, int_base + pdfoutput_code, "\\pdfoutput"},
        {assign_int, int_base + xetex_linebreak_locale_code, "[unknown int32_t parameter!]"},
        {assign_dimen, scaled_base + 3, "\\dimen3"},
        {assign_glue, skip_base + 9, "\\skip9"},
        {assign_mu_glue, mu_skip_base + 9, "\\muskip9"},
        {register_cmd, int_val, "\\count"},
        {register_cmd, mu_val, "\\muskip"},
        {toks_register, 0, "\\toks"},
        {def_family, math_font_base + 100, "\\scriptscriptfont"},
        {math_style, 5, "\\scriptstyle"},
        {set_font, 0, "select font nullfont"},
        {call, plain, "macro"},
        {long_outer_call, macro, "\\protected\\long\\outer macro"},
        {outer_call, plain, "\\outer macro"},
    };
    for (const Case& c : cases) EXPECT_EQ(shown(c.cmd, c.chr), c.want) << c.cmd << "/" << c.chr;
    // Meanings that \countdef, \toksdef and \skipdef give for registers above 255.
    find_sa_element(int_val, 300, true);
    // For a register above 255 the value is a pointer to its element, left in cur_ptr by
    // find_sa_element, and not a number. Printing has to work the number 300 out from the element.
    EXPECT_EQ(shown(register_cmd, cur_ptr), "\\count300");
    find_sa_element(tok_val, 300, true);
    EXPECT_EQ(shown(toks_register, cur_ptr), "\\toks300");
    find_sa_element(glue_val, 4000, true);
    EXPECT_EQ(shown(register_cmd, cur_ptr), "\\skip4000");
    find_sa_element(mu_val, 32767, true);
    EXPECT_EQ(shown(register_cmd, cur_ptr), "\\muskip32767");
    // Changed last, because the expectations above are written with a backslash.
    int_par(escape_char_code) = '/';
    EXPECT_EQ(shown(prefix, global_prefix), "/global");
}

TEST_F(InitexTest, NativeFontNamesAreQuoted) {
    struct Case {
        const char* name;
        scaled size;
        const char* want;
    };
    for (const Case& c : std::vector<Case>{{"Name", pt(10), "select font \"Name\""},
                                           {"Na\"me", pt(10), "select font 'Na\"me'"},
                                           {"Name", pt(12), "select font \"Name\" at 12.0pt"}}) {
        // Font 1 is filled in by hand without loading a font, and each case overwrites it. The
        // flag in font_area marks it as a native font, whose name is printed in quotes: double
        // ones, or single ones if the name contains a double quote. The size is added when it
        // differs from the design size, as 12pt does from 10pt.
        font_ptr = 1;
        font_name[1] = make_name_string(c.name);
        font_area[1] = otgr_font_flag;
        font_dsize[1] = pt(10);
        font_size[1] = c.size;
        EXPECT_EQ(shown(set_font, 1), c.want) << c.name;
    }
}

// Two runs in one process start from the same values, and the clean-up leaves no
// table behind.
TEST(InitexRuns, RunAgainFromFreshStartValues) {
    for (int run = 0; run < 2; ++run) {
        {
            // The session lives in an inner block so that its end, and with it the clean-up, comes
            // before the null checks below.
            qxtest::EngineSession session;
            EXPECT_EQ(glue_ref_count(zero_glue), null_pointer + 532) << run;
            EXPECT_EQ(str_ptr, init_str_ptr + 1) << run;  // the name of \nullfont came after
            EXPECT_EQ(hash_used, frozen_control_sequence) << run;
            // The history stands at its worst value until start-up is complete, so that a stop
            // before then counts as fatal.
            EXPECT_EQ(history, fatal_error_stop) << run;
            // Leave marks that a fresh run must not see.
            int_par(mag_code) = 2000;
            // Opening a group raises cur_level and moves save_ptr, both of which the last session
            // checks for their start values.
            new_save_level(simple_group);
        }
        EXPECT_EQ(mem, nullptr);
        EXPECT_EQ(eqtb, nullptr);
        EXPECT_EQ(hash, nullptr);
        EXPECT_EQ(str_pool, nullptr);
        EXPECT_EQ(font_used, nullptr);
        EXPECT_EQ(trie_trl, nullptr);
        EXPECT_EQ(dvi_buf, nullptr);
        EXPECT_EQ(TEX_format_default, nullptr);
    }
    // A third start, after both runs left their marks, must see \mag at 1000 again and not at
    // 2000.
    qxtest::EngineSession session;
    EXPECT_EQ(int_par(mag_code), 1000);
    EXPECT_EQ(cur_level, level_one);
    EXPECT_EQ(save_ptr, 0);
}

TEST(InitexRuns, RandomSeedComesFromTheClock) {
    qxtest::EngineSession session;
    // The stored clock values are used, so no second reading of the clock can differ. With
    // microseconds below 1000000 the sum is at most 999999 + 999999000 = 1000998999, which fits in
    // 32 bits.
    EXPECT_EQ(random_seed, (epochseconds % 1000000) + microseconds * 1000);
}

// What the final clean-up reports about open conditionals and \dump.
TEST_F(InitexTest, FinalCleanupReportsOpenConditionalsAndDump) {
    job_name = 1;  // the log counts as open
    // Two open conditionals: \ifx from line 12 inside \unless\ifnum from line 0.
    int32_t inner = get_node(2);
    int32_t outer = get_node(2);
    cond_ptr = inner;
    link(inner) = outer;
    subtype(inner) = unless_code + if_int_code;
    mem[inner + 1].b32.s1 = 0;
    link(outer) = null_pointer;
    subtype(outer) = 0;
    mem[outer + 1].b32.s1 = 0;
    cur_if = ifx_code;
    if_line = 12;
    // Two files count as still open, which gives the two closing parentheses at the start of the
    // output.
    open_parens = 2;
    cur_chr = end_code;
    clear_output();
    term_offset = 0;
    tt_final_cleanup();
    // The innermost conditional is reported first. The second report names no line, because the
    // line stored for it is 0.
    EXPECT_EQ(terminal(),
              " ) )\n(\\end occurred when \\ifx on line 12 was incomplete)\n"
              "(\\end occurred when \\unless\\ifnum was incomplete)");
    // The clean-up must have taken both nodes off the stack and closed both files, so the second
    // call below prints nothing about them.
    EXPECT_EQ(cond_ptr, null_pointer);
    EXPECT_EQ(open_parens, 0);
    EXPECT_EQ(int_par(new_line_char_code), -1);

    // \dump in a document run is only reported, with the current escape character.
    in_initex_mode = false;
    int_par(escape_char_code) = '/';
    // With \escapechar set to a slash, the expected report still has its backslash.
    cur_chr = dump_code;
    clear_output();
    term_offset = 0;
    tt_final_cleanup();
    // Restored at once, because the mode is a global that would outlast this test.
    in_initex_mode = true;
    EXPECT_EQ(terminal(), "(\\dump is performed only by INITEX)");
}

// A document run starts by loading its format: without one it stops there.
TEST(InitexRuns, RunReachesTheInputOrTheFormat) {
    // The assignments happen in the child process, so the mode and format name of the test program
    // stay as they were.
    EXPECT_EXIT(
        {
            in_initex_mode = false;
            format_name = nullptr;
            tt_run_engine("no-such-format.fmt", "doc.tex", 0);
        },
        ::testing::ExitedWithCode(1), "cannot open the format file \"no-such-format.fmt\"");
}

// The start-up's dates: the creation date in UTC whatever the zone, the calendar
// values in local time.
TEST(InitexRuns, BuildDateGivesCreationDateAndCalendar) {
    char text[30];
    // Called before TZ is set, so the result must be the same in whatever zone the machine uses.
    makepdftime(1769900000, text);
    EXPECT_STREQ(text, "D:20260131225320Z");
    qvtest::ScopedEnv tz("TZ", "UTC");
    // The C library takes up the changed TZ here; the calendar checks below need local time to be
    // UTC.
    tzset();
    // None of the expected values is -1, so a field left unset would show.
    int32_t minutes = -1, day = -1, month = -1, year = -1;
    get_date_and_time(0, &minutes, &day, &month, &year);
    EXPECT_EQ(std::vector<int32_t>({minutes, day, month, year}), std::vector<int32_t>({0, 1, 1, 1970}));
    // The time 22:53:20 gives 22 * 60 + 53 = 1373 minutes since midnight, with the seconds
    // dropped. Months count from 1, and the year is given in full.
    get_date_and_time(1769900000, &minutes, &day, &month, &year);
    EXPECT_EQ(std::vector<int32_t>({minutes, day, month, year}), std::vector<int32_t>({22 * 60 + 53, 31, 1, 2026}));
}

}  // namespace
