// Command modifiers, the primitive table and the display of (command, modifier) pairs.
#include "xetex-primitives.h"

#include <cstring>
#include <initializer_list>

#include "xetex-commands.h"
#include "xetex-constants.h"
#include "xetex-display.h"
#include "xetex-errors.h"
#include "xetex-globals.h"
#include "xetex-hash.h"
#include "xetex-nodes.h"
#include "xetex-output.h"
#include "xetex-stringpool.h"

namespace qx {

// Ties the name of each primitive to a command code and a modifier, and uses that table in both
// directions. enter_primitives walks it to give the names their meanings in the hash and eqtb.
// print_cmd_chr turns a (command, modifier) pair back into text: it handles characters, registers,
// parameters and macros case by case and leaves the remaining pairs to a search of the table.
// Where a pair occurs twice, the earlier row supplies the printed name, so row order matters.
// Entering the names also uses the shared string pool and input buffer, so those must be ready
// beforehand.
constexpr primitive_row primitive_table[primitive_table_rows] = {
    {"relax", relax, relax_code, frozen_relax},
    {"span", tab_mark, span_code, 0},
    {"cr", car_ret, cr_code, frozen_cr},
    {"crcr", car_ret, cr_cr_code, 0},
    {"par", par_end, par_code, 1},
    {"end", stop, 0, 0},
    {"dump", stop, 1, 0},
    {"delimiter", delim_num, 0, 0},
    {"Udelimiter", delim_num, 1, 0},
    {"XeTeXdelimiter", delim_num, 1, 0},
    {"char", char_num, 0, 0},
    {"mathchar", math_char_num, 0, 0},
    {"Umathcharnum", math_char_num, 1, 0},
    {"XeTeXmathcharnum", math_char_num, 1, 0},
    {"Umathchar", math_char_num, 2, 0},
    {"XeTeXmathchar", math_char_num, 2, 0},
    {"mark", mark, 0, 0},
    {"marks", mark, marks_code, 0},
    {"show", xray, 0, 0},
    {"showbox", xray, 1, 0},
    {"showthe", xray, 2, 0},
    {"showlists", xray, 3, 0},
    {"showgroups", xray, 4, 0},
    {"showtokens", xray, 5, 0},
    {"showifs", xray, 6, 0},
    {"box", make_box, box_code, 0},
    {"copy", make_box, copy_code, 0},
    {"lastbox", make_box, last_box_code, 0},
    {"vsplit", make_box, vsplit_code, 0},
    {"vtop", make_box, vtop_code, 0},
    {"vbox", make_box, vbox_code, 0},
    {"hbox", make_box, hbox_code, 0},
    {"moveright", hmove, 0, 0},
    {"moveleft", hmove, 1, 0},
    {"lower", vmove, 0, 0},
    {"raise", vmove, 1, 0},
    {"unhbox", un_hbox, 0, 0},
    {"unhcopy", un_hbox, 1, 0},
    {"unvbox", un_vbox, 0, 0},
    {"unvcopy", un_vbox, 1, 0},
    {"pagediscards", un_vbox, 2, 0},
    {"splitdiscards", un_vbox, 3, 0},
    {"unskip", remove_item, glue_node, 0},
    {"unkern", remove_item, kern_node, 0},
    {"unpenalty", remove_item, penalty_node, 0},
    {"hfil", hskip, 0, 0},
    {"hfill", hskip, 1, 0},
    {"hss", hskip, 2, 0},
    {"hfilneg", hskip, 3, 0},
    {"hskip", hskip, 4, 0},
    {"vfil", vskip, 0, 0},
    {"vfill", vskip, 1, 0},
    {"vss", vskip, 2, 0},
    {"vfilneg", vskip, 3, 0},
    {"vskip", vskip, 4, 0},
    {"mskip", mskip, mskip_code, 0},
    {"kern", kern, explicit_kern, 0},
    {"mkern", mkern, mu_glue, 0},
    {"shipout", leader_ship, ship_out_code, 0},
    {"leaders", leader_ship, a_leaders, 0},
    {"cleaders", leader_ship, c_leaders, 0},
    {"xleaders", leader_ship, x_leaders, 0},
    {"halign", halign, 0, 0},
    {"valign", valign, 0, 0},
    {"beginL", valign, begin_L_code, 0},
    {"endL", valign, end_L_code, 0},
    {"beginR", valign, begin_R_code, 0},
    {"endR", valign, end_R_code, 0},
    {"noalign", no_align, 0, 0},
    {"vrule", vrule, 0, 0},
    {"hrule", hrule, 0, 0},
    {"insert", insert, 0, 0},
    {"vadjust", vadjust, 0, 0},
    {"ignorespaces", ignore_spaces, 0, 0},
    {"afterassignment", after_assignment, 0, 0},
    {"aftergroup", after_group, 0, 0},
    {"penalty", break_penalty, 0, 0},
    {"noindent", start_par, 0, 0},
    {"indent", start_par, 1, 0},
    {"/", ital_corr, 0, 0},
    {"accent", accent, 0, 0},
    {"mathaccent", math_accent, 0, 0},
    {"Umathaccent", math_accent, 1, 0},
    {"XeTeXmathaccent", math_accent, 1, 0},
    {"discretionary", discretionary, 0, 0},
    {"-", discretionary, 1, 0},
    {"eqno", eq_no, 0, 0},
    {"leqno", eq_no, 1, 0},
    {"middle", left_right, middle_code, 0},
    {"left", left_right, left_noad, 0},
    {"right", left_right, right_noad, frozen_right},
    {"mathord", math_comp, ord_noad, 0},
    {"mathop", math_comp, op_noad, 0},
    {"mathbin", math_comp, bin_noad, 0},
    {"mathrel", math_comp, rel_noad, 0},
    {"mathopen", math_comp, open_noad, 0},
    {"mathclose", math_comp, close_noad, 0},
    {"mathpunct", math_comp, punct_noad, 0},
    {"mathinner", math_comp, inner_noad, 0},
    {"underline", math_comp, under_noad, 0},
    {"overline", math_comp, over_noad, 0},
    {"displaylimits", limit_switch, 0, 0},
    {"limits", limit_switch, 1, 0},
    {"nolimits", limit_switch, 2, 0},
    {"above", above, 0, 0},
    {"over", above, 1, 0},
    {"atop", above, 2, 0},
    {"abovewithdelims", above, 3, 0},
    {"overwithdelims", above, 4, 0},
    {"atopwithdelims", above, 5, 0},
    {"displaystyle", math_style, display_style, 0},
    {"textstyle", math_style, text_style, 0},
    {"scriptstyle", math_style, script_style, 0},
    {"scriptscriptstyle", math_style, script_script_style, 0},
    {"mathchoice", math_choice, 0, 0},
    {"nonscript", non_script, 0, 0},
    {"vcenter", vcenter, 0, 0},
    {"lowercase", case_shift, lc_code_base, 0},
    {"uppercase", case_shift, uc_code_base, 0},
    {"message", message, 0, 0},
    {"errmessage", message, 1, 0},
    {"openout", extension, open_code, 0},
    {"write", extension, write_code, 2},
    {"closeout", extension, close_code, 0},
    {"special", extension, special_code, frozen_special},
    {"immediate", extension, immediate_code, 0},
    {"setlanguage", extension, set_language_code, 0},
    {"pdfsavepos", extension, pdf_save_pos_code, 0},
    {"resettimer", extension, reset_timer_code, 0},
    {"setrandomseed", extension, set_random_seed_code, 0},
    {"XeTeXpicfile", extension, pic_file_code, 0},
    {"XeTeXpdffile", extension, pdf_file_code, 0},
    {"XeTeXglyph", extension, glyph_code, 0},
    {"XeTeXinputencoding", extension, XeTeX_input_encoding_extension_code, 0},
    {"XeTeXdefaultencoding", extension, XeTeX_default_encoding_extension_code, 0},
    {"XeTeXlinebreaklocale", extension, XeTeX_linebreak_locale_extension_code, 0},
    {"closein", in_stream, 0, 0},
    {"openin", in_stream, 1, 0},
    {"begingroup", begin_group, 0, 0},
    {"endgroup", end_group, 0, frozen_end_group},
    {"omit", omit, 0, 0},
    {" ", ex_space, 0, 0},
    {"noboundary", no_boundary, 0, 0},
    {"radical", radical, 0, 0},
    {"Uradical", radical, 1, 0},
    {"XeTeXradical", radical, 1, 0},
    {"endcsname", end_cs_name, 0, 0},
    {"lastpenalty", last_item, 0, 0},
    {"lastkern", last_item, 1, 0},
    {"lastskip", last_item, 2, 0},
    {"lastnodetype", last_item, 3, 0},
    {"inputlineno", last_item, 4, 0},
    {"badness", last_item, 5, 0},
    {"pdflastxpos", last_item, 12, 0},
    {"pdflastypos", last_item, 13, 0},
    {"elapsedtime", last_item, 16, 0},
    {"shellescape", last_item, 17, 0},
    {"randomseed", last_item, 18, 0},
    {"eTeXversion", last_item, 19, 0},
    {"currentgrouplevel", last_item, 20, 0},
    {"currentgrouptype", last_item, 21, 0},
    {"currentiflevel", last_item, 22, 0},
    {"currentiftype", last_item, 23, 0},
    {"currentifbranch", last_item, 24, 0},
    {"gluestretchorder", last_item, 25, 0},
    {"glueshrinkorder", last_item, 26, 0},
    {"XeTeXversion", last_item, 27, 0},
    {"XeTeXcountglyphs", last_item, 28, 0},
    {"XeTeXcountvariations", last_item, 29, 0},
    {"XeTeXvariation", last_item, 30, 0},
    {"XeTeXfindvariationbyname", last_item, 31, 0},
    {"XeTeXvariationmin", last_item, 32, 0},
    {"XeTeXvariationmax", last_item, 33, 0},
    {"XeTeXvariationdefault", last_item, 34, 0},
    {"XeTeXcountfeatures", last_item, 35, 0},
    {"XeTeXfeaturecode", last_item, 36, 0},
    {"XeTeXfindfeaturebyname", last_item, 37, 0},
    {"XeTeXisexclusivefeature", last_item, 38, 0},
    {"XeTeXcountselectors", last_item, 39, 0},
    {"XeTeXselectorcode", last_item, 40, 0},
    {"XeTeXfindselectorbyname", last_item, 41, 0},
    {"XeTeXisdefaultselector", last_item, 42, 0},
    {"XeTeXOTcountscripts", last_item, 43, 0},
    {"XeTeXOTcountlanguages", last_item, 44, 0},
    {"XeTeXOTcountfeatures", last_item, 45, 0},
    {"XeTeXOTscripttag", last_item, 46, 0},
    {"XeTeXOTlanguagetag", last_item, 47, 0},
    {"XeTeXOTfeaturetag", last_item, 48, 0},
    {"XeTeXcharglyph", last_item, 49, 0},
    {"XeTeXglyphindex", last_item, 50, 0},
    {"XeTeXfonttype", last_item, 51, 0},
    {"XeTeXfirstfontchar", last_item, 52, 0},
    {"XeTeXlastfontchar", last_item, 53, 0},
    {"XeTeXpdfpagecount", last_item, 54, 0},
    {"XeTeXglyphbounds", last_item, 55, 0},
    {"fontcharwd", last_item, 56, 0},
    {"fontcharht", last_item, 57, 0},
    {"fontchardp", last_item, 58, 0},
    {"fontcharic", last_item, 59, 0},
    {"parshapelength", last_item, 60, 0},
    {"parshapeindent", last_item, 61, 0},
    {"parshapedimen", last_item, 62, 0},
    {"gluestretch", last_item, 63, 0},
    {"glueshrink", last_item, 64, 0},
    {"mutoglue", last_item, 65, 0},
    {"gluetomu", last_item, 66, 0},
    {"numexpr", last_item, 67, 0},
    {"dimexpr", last_item, 68, 0},
    {"glueexpr", last_item, 69, 0},
    {"muexpr", last_item, 70, 0},
    {"toks", toks_register, 0, 0},
    {"fontdimen", assign_font_dimen, 0, 0},
    {"hyphenchar", assign_font_int, 0, 0},
    {"skewchar", assign_font_int, 1, 0},
    {"lpcode", assign_font_int, 2, 0},
    {"rpcode", assign_font_int, 3, 0},
    {"prevdepth", set_aux, vmode, 0},
    {"spacefactor", set_aux, hmode, 0},
    {"prevgraf", set_prev_graf, 0, 0},
    {"pagegoal", set_page_dimen, 0, 0},
    {"pagetotal", set_page_dimen, 1, 0},
    {"pagestretch", set_page_dimen, 2, 0},
    {"pagefilstretch", set_page_dimen, 3, 0},
    {"pagefillstretch", set_page_dimen, 4, 0},
    {"pagefilllstretch", set_page_dimen, 5, 0},
    {"pageshrink", set_page_dimen, 6, 0},
    {"pagedepth", set_page_dimen, 7, 0},
    {"deadcycles", set_page_int, 0, 0},
    {"insertpenalties", set_page_int, 1, 0},
    {"interactionmode", set_page_int, 2, 0},
    {"wd", set_box_dimen, width_offset, 0},
    {"dp", set_box_dimen, depth_offset, 0},
    {"ht", set_box_dimen, height_offset, 0},
    {"catcode", def_code, cat_code_base, 0},
    {"lccode", def_code, lc_code_base, 0},
    {"uccode", def_code, uc_code_base, 0},
    {"sfcode", def_code, sf_code_base, 0},
    {"mathcode", def_code, math_code_base, 0},
    {"delcode", def_code, del_code_base, 0},
    {"XeTeXcharclass", XeTeX_def_code, sf_code_base, 0},
    {"Umathcodenum", XeTeX_def_code, math_code_base, 0},
    {"XeTeXmathcodenum", XeTeX_def_code, math_code_base, 0},
    {"Umathcode", XeTeX_def_code, math_code_base + 1, 0},
    {"XeTeXmathcode", XeTeX_def_code, math_code_base + 1, 0},
    {"Udelcodenum", XeTeX_def_code, del_code_base, 0},
    {"XeTeXdelcodenum", XeTeX_def_code, del_code_base, 0},
    {"Udelcode", XeTeX_def_code, del_code_base + 1, 0},
    {"XeTeXdelcode", XeTeX_def_code, del_code_base + 1, 0},
    {"textfont", def_family, math_font_base + text_size, 0},
    {"scriptfont", def_family, math_font_base + script_size, 0},
    {"scriptscriptfont", def_family, math_font_base + script_script_size, 0},
    {"nullfont", set_font, 0, frozen_null_font},
    {"font", def_font, 0, 0},
    {"count", register_cmd, int_val, 0},
    {"dimen", register_cmd, dimen_val, 0},
    {"skip", register_cmd, glue_val, 0},
    {"muskip", register_cmd, mu_val, 0},
    {"advance", advance, 0, 0},
    {"multiply", multiply, 0, 0},
    {"divide", divide, 0, 0},
    {"long", prefix, long_prefix, 0},
    {"outer", prefix, outer_prefix, 0},
    {"global", prefix, global_prefix, 0},
    {"protected", prefix, protected_prefix, 0},
    {"let", let, 0, 0},
    {"futurelet", let, 1, 0},
    {"chardef", shorthand_def, char_def_code, 0},
    {"mathchardef", shorthand_def, math_char_def_code, 0},
    {"countdef", shorthand_def, count_def_code, 0},
    {"dimendef", shorthand_def, dimen_def_code, 0},
    {"skipdef", shorthand_def, skip_def_code, 0},
    {"muskipdef", shorthand_def, mu_skip_def_code, 0},
    {"toksdef", shorthand_def, toks_def_code, 0},
    {"Umathcharnumdef", shorthand_def, XeTeX_math_char_num_def_code, 0},
    {"XeTeXmathcharnumdef", shorthand_def, XeTeX_math_char_num_def_code, 0},
    {"Umathchardef", shorthand_def, XeTeX_math_char_def_code, 0},
    {"XeTeXmathchardef", shorthand_def, XeTeX_math_char_def_code, 0},
    {"read", read_to_cs, 0, 0},
    {"readline", read_to_cs, 1, 0},
    {"def", def, 0, 0},
    {"gdef", def, 1, 0},
    {"edef", def, 2, 0},
    {"xdef", def, 3, 0},
    {"setbox", set_box, 0, 0},
    {"hyphenation", hyph_data, 0, 0},
    {"patterns", hyph_data, 1, 0},
    {"batchmode", set_interaction, batch_mode, 0},
    {"nonstopmode", set_interaction, nonstop_mode, 0},
    {"scrollmode", set_interaction, scroll_mode, 0},
    {"errorstopmode", set_interaction, error_stop_mode, 0},
    {"expandafter", expand_after, 0, 0},
    {"unless", expand_after, 1, 0},
    {"noexpand", no_expand, 0, 0},
    {"primitive", no_expand, 1, 0},
    {"input", input, 0, 0},
    {"endinput", input, 1, 0},
    {"scantokens", input, 2, 0},
    {"if", if_test, 0, 0},
    {"ifcat", if_test, 1, 0},
    {"ifnum", if_test, 2, 0},
    {"ifdim", if_test, 3, 0},
    {"ifodd", if_test, 4, 0},
    {"ifvmode", if_test, 5, 0},
    {"ifhmode", if_test, 6, 0},
    {"ifmmode", if_test, 7, 0},
    {"ifinner", if_test, 8, 0},
    {"ifvoid", if_test, 9, 0},
    {"ifhbox", if_test, 10, 0},
    {"ifvbox", if_test, 11, 0},
    {"ifx", if_test, 12, 0},
    {"ifeof", if_test, 13, 0},
    {"iftrue", if_test, 14, 0},
    {"iffalse", if_test, 15, 0},
    {"ifcase", if_test, 16, 0},
    {"ifdefined", if_test, 17, 0},
    {"ifcsname", if_test, 18, 0},
    {"iffontchar", if_test, 19, 0},
    {"ifincsname", if_test, 20, 0},
    {"ifprimitive", if_test, 21, 0},
    {"fi", fi_or_else, fi_code, frozen_fi},
    {"else", fi_or_else, else_code, 0},
    {"or", fi_or_else, or_code, 0},
    {"csname", cs_name, 0, 0},
    {"number", convert, 0, 0},
    {"romannumeral", convert, 1, 0},
    {"string", convert, 2, 0},
    {"meaning", convert, 3, 0},
    {"fontname", convert, 4, 0},
    {"eTeXrevision", convert, 5, 0},
    {"expanded", convert, 6, 0},
    {"leftmarginkern", convert, 16, 0},
    {"rightmarginkern", convert, 17, 0},
    {"strcmp", convert, 18, 0},
    {"creationdate", convert, 22, 0},
    {"filemoddate", convert, 23, 0},
    {"filesize", convert, 24, 0},
    {"mdfivesum", convert, 25, 0},
    {"filedump", convert, 26, 0},
    {"uniformdeviate", convert, 29, 0},
    {"normaldeviate", convert, 30, 0},
    {"XeTeXrevision", convert, 33, 0},
    {"XeTeXvariationname", convert, 34, 0},
    {"XeTeXfeaturename", convert, 35, 0},
    {"XeTeXselectorname", convert, 36, 0},
    {"XeTeXglyphname", convert, 37, 0},
    {"Uchar", convert, 38, 0},
    {"Ucharcat", convert, 39, 0},
    {"jobname", convert, 40, 0},
    {"the", the, the_code, 0},
    {"unexpanded", the, unexpanded_code, 0},
    {"detokenize", the, detokenize_code, 0},
    {"topmark", top_bot_mark, 0, 0},
    {"firstmark", top_bot_mark, 1, 0},
    {"botmark", top_bot_mark, 2, 0},
    {"splitfirstmark", top_bot_mark, 3, 0},
    {"splitbotmark", top_bot_mark, 4, 0},
    {"topmarks", top_bot_mark, 5, 0},
    {"firstmarks", top_bot_mark, 6, 0},
    {"botmarks", top_bot_mark, 7, 0},
    {"splitfirstmarks", top_bot_mark, 8, 0},
    {"splitbotmarks", top_bot_mark, 9, 0},
    {"pretolerance", assign_int, int_base + 0, 0},
    {"tolerance", assign_int, int_base + 1, 0},
    {"linepenalty", assign_int, int_base + 2, 0},
    {"hyphenpenalty", assign_int, int_base + 3, 0},
    {"exhyphenpenalty", assign_int, int_base + 4, 0},
    {"clubpenalty", assign_int, int_base + 5, 0},
    {"widowpenalty", assign_int, int_base + 6, 0},
    {"displaywidowpenalty", assign_int, int_base + 7, 0},
    {"brokenpenalty", assign_int, int_base + 8, 0},
    {"binoppenalty", assign_int, int_base + 9, 0},
    {"relpenalty", assign_int, int_base + 10, 0},
    {"predisplaypenalty", assign_int, int_base + 11, 0},
    {"postdisplaypenalty", assign_int, int_base + 12, 0},
    {"interlinepenalty", assign_int, int_base + 13, 0},
    {"doublehyphendemerits", assign_int, int_base + 14, 0},
    {"finalhyphendemerits", assign_int, int_base + 15, 0},
    {"adjdemerits", assign_int, int_base + 16, 0},
    {"mag", assign_int, int_base + 17, 0},
    {"delimiterfactor", assign_int, int_base + 18, 0},
    {"looseness", assign_int, int_base + 19, 0},
    {"time", assign_int, int_base + 20, 0},
    {"day", assign_int, int_base + 21, 0},
    {"month", assign_int, int_base + 22, 0},
    {"year", assign_int, int_base + 23, 0},
    {"showboxbreadth", assign_int, int_base + 24, 0},
    {"showboxdepth", assign_int, int_base + 25, 0},
    {"hbadness", assign_int, int_base + 26, 0},
    {"vbadness", assign_int, int_base + 27, 0},
    {"pausing", assign_int, int_base + 28, 0},
    {"tracingonline", assign_int, int_base + 29, 0},
    {"tracingmacros", assign_int, int_base + 30, 0},
    {"tracingstats", assign_int, int_base + 31, 0},
    {"tracingparagraphs", assign_int, int_base + 32, 0},
    {"tracingpages", assign_int, int_base + 33, 0},
    {"tracingoutput", assign_int, int_base + 34, 0},
    {"tracinglostchars", assign_int, int_base + 35, 0},
    {"tracingcommands", assign_int, int_base + 36, 0},
    {"tracingrestores", assign_int, int_base + 37, 0},
    {"uchyph", assign_int, int_base + 38, 0},
    {"outputpenalty", assign_int, int_base + 39, 0},
    {"maxdeadcycles", assign_int, int_base + 40, 0},
    {"hangafter", assign_int, int_base + 41, 0},
    {"floatingpenalty", assign_int, int_base + 42, 0},
    {"globaldefs", assign_int, int_base + 43, 0},
    {"fam", assign_int, int_base + 44, 0},
    {"escapechar", assign_int, int_base + 45, 0},
    {"defaulthyphenchar", assign_int, int_base + 46, 0},
    {"defaultskewchar", assign_int, int_base + 47, 0},
    {"endlinechar", assign_int, int_base + 48, 0},
    {"newlinechar", assign_int, int_base + 49, 0},
    {"language", assign_int, int_base + 50, 0},
    {"lefthyphenmin", assign_int, int_base + 51, 0},
    {"righthyphenmin", assign_int, int_base + 52, 0},
    {"holdinginserts", assign_int, int_base + 53, 0},
    {"errorcontextlines", assign_int, int_base + 54, 0},
    {"tracingstacklevels", assign_int, int_base + 55, 0},
    {"tracingassigns", assign_int, int_base + 56, 0},
    {"tracinggroups", assign_int, int_base + 57, 0},
    {"tracingifs", assign_int, int_base + 58, 0},
    {"tracingscantokens", assign_int, int_base + 59, 0},
    {"tracingnesting", assign_int, int_base + 60, 0},
    {"predisplaydirection", assign_int, int_base + 61, 0},
    {"lastlinefit", assign_int, int_base + 62, 0},
    {"savingvdiscards", assign_int, int_base + 63, 0},
    {"savinghyphcodes", assign_int, int_base + 64, 0},
    {"suppressfontnotfounderror", assign_int, int_base + 65, 0},
    {"XeTeXlinebreakpenalty", assign_int, int_base + 67, 0},
    {"XeTeXprotrudechars", assign_int, int_base + 68, 0},
    {"TeXXeTstate", assign_int, int_base + 69, 0},
    {"XeTeXdashbreakstate", assign_int, int_base + 70, 0},
    {"XeTeXupwardsmode", assign_int, int_base + 71, 0},
    {"XeTeXuseglyphmetrics", assign_int, int_base + 72, 0},
    {"XeTeXinterchartokenstate", assign_int, int_base + 73, 0},
    {"XeTeXinputnormalization", assign_int, int_base + 74, 0},
    {"XeTeXtracingfonts", assign_int, int_base + 77, 0},
    {"XeTeXinterwordspaceshaping", assign_int, int_base + 78, 0},
    {"XeTeXgenerateactualtext", assign_int, int_base + 79, 0},
    {"XeTeXhyphenatablelength", assign_int, int_base + 80, 0},
    {"synctex", assign_int, int_base + 81, 0},
    {"parindent", assign_dimen, dimen_base + 0, 0},
    {"mathsurround", assign_dimen, dimen_base + 1, 0},
    {"lineskiplimit", assign_dimen, dimen_base + 2, 0},
    {"hsize", assign_dimen, dimen_base + 3, 0},
    {"vsize", assign_dimen, dimen_base + 4, 0},
    {"maxdepth", assign_dimen, dimen_base + 5, 0},
    {"splitmaxdepth", assign_dimen, dimen_base + 6, 0},
    {"boxmaxdepth", assign_dimen, dimen_base + 7, 0},
    {"hfuzz", assign_dimen, dimen_base + 8, 0},
    {"vfuzz", assign_dimen, dimen_base + 9, 0},
    {"delimitershortfall", assign_dimen, dimen_base + 10, 0},
    {"nulldelimiterspace", assign_dimen, dimen_base + 11, 0},
    {"scriptspace", assign_dimen, dimen_base + 12, 0},
    {"predisplaysize", assign_dimen, dimen_base + 13, 0},
    {"displaywidth", assign_dimen, dimen_base + 14, 0},
    {"displayindent", assign_dimen, dimen_base + 15, 0},
    {"overfullrule", assign_dimen, dimen_base + 16, 0},
    {"hangindent", assign_dimen, dimen_base + 17, 0},
    {"hoffset", assign_dimen, dimen_base + 18, 0},
    {"voffset", assign_dimen, dimen_base + 19, 0},
    {"emergencystretch", assign_dimen, dimen_base + 20, 0},
    {"pdfpagewidth", assign_dimen, dimen_base + 21, 0},
    {"pdfpageheight", assign_dimen, dimen_base + 22, 0},
    {"lineskip", assign_glue, glue_base + 0, 0},
    {"baselineskip", assign_glue, glue_base + 1, 0},
    {"parskip", assign_glue, glue_base + 2, 0},
    {"abovedisplayskip", assign_glue, glue_base + 3, 0},
    {"belowdisplayskip", assign_glue, glue_base + 4, 0},
    {"abovedisplayshortskip", assign_glue, glue_base + 5, 0},
    {"belowdisplayshortskip", assign_glue, glue_base + 6, 0},
    {"leftskip", assign_glue, glue_base + 7, 0},
    {"rightskip", assign_glue, glue_base + 8, 0},
    {"topskip", assign_glue, glue_base + 9, 0},
    {"splittopskip", assign_glue, glue_base + 10, 0},
    {"tabskip", assign_glue, glue_base + 11, 0},
    {"spaceskip", assign_glue, glue_base + 12, 0},
    {"xspaceskip", assign_glue, glue_base + 13, 0},
    {"parfillskip", assign_glue, glue_base + 14, 0},
    {"XeTeXlinebreakskip", assign_glue, glue_base + 15, 0},
    {"thinmuskip", assign_mu_glue, glue_base + 16, 0},
    {"medmuskip", assign_mu_glue, glue_base + 17, 0},
    {"thickmuskip", assign_mu_glue, glue_base + 18, 0},
    {"parshape", set_shape, par_shape_loc, 0},
    {"output", assign_toks, output_routine_loc + 0, 0},
    {"everypar", assign_toks, output_routine_loc + 1, 0},
    {"everymath", assign_toks, output_routine_loc + 2, 0},
    {"everydisplay", assign_toks, output_routine_loc + 3, 0},
    {"everyhbox", assign_toks, output_routine_loc + 4, 0},
    {"everyvbox", assign_toks, output_routine_loc + 5, 0},
    {"everyjob", assign_toks, output_routine_loc + 6, 0},
    {"everycr", assign_toks, output_routine_loc + 7, 0},
    {"errhelp", assign_toks, output_routine_loc + 8, 0},
    {"everyeof", assign_toks, output_routine_loc + 9, 0},
    {"XeTeXinterchartoks", assign_toks, output_routine_loc + 10, 0},
    {"TectonicCodaTokens", assign_toks, output_routine_loc + 11, 0},
    {"interlinepenalties", set_shape, etex_pen_base + 0, 0},
    {"clubpenalties", set_shape, etex_pen_base + 1, 0},
    {"widowpenalties", set_shape, etex_pen_base + 2, 0},
    {"displaywidowpenalties", set_shape, etex_pen_base + 3, 0},
    {nullptr, 0, 0, 0},
};

namespace {

// Being constexpr, it can be evaluated inside the static_assert below. Rows with a null name are
// skipped, so the closing empty row, and rows that the array bound leaves without an initializer,
// do not count.
constexpr int count_filled_rows() {
    int n = 0;
    for (const primitive_row& row : primitive_table)
        if (row.name != nullptr) ++n;
    return n;
}
// Adding or removing a named row stops the build here until primitive_count agrees with the table.
static_assert(count_filled_rows() == primitive_count);

// The first primitive of this command with this modifier (synonyms show under the
// first name), or null.
const char* primitive_name(uint16_t cmd, int32_t chr) {
    // Scans in table order, so the earlier of two rows with the same pair wins: Udelimiter and
    // XeTeXdelimiter both have delim_num with 1, and the result is "Udelimiter". Swapping such
    // rows would change what is displayed. The null test keeps an empty row, whose command and
    // modifier are 0, from matching a real pair of zeros.
    for (const primitive_row& row : primitive_table)
        if (row.name != nullptr && row.cmd == cmd && row.chr == chr) return row.name;
    // Null makes print_named try the fallback, and makes print_cmd_chr print its unknown-extension
    // message.
    return nullptr;
}

// The name shown for a modifier that no primitive of the command has: the name
// the command falls back on, the command's only primitive, or null (nothing).
const char* fallback_name(uint16_t cmd) {
    // These commands have a fixed name for modifiers without a row, and it need not be the name of
    // modifier 0. For hskip the modifiers 0 to 4 have rows, so a modifier of 9 gives "hfilneg",
    // the name of 3. A command with several rows needs a case here if an unlisted modifier is to
    // print a name.
    switch (cmd) {
    case car_ret: return "crcr";
    case stop: return "end";
    case delim_num: return "delimiter";
    case math_char_num: return "mathchar";
    case xray: return "show";
    case make_box: return "hbox";
    case hmove: return "moveright";
    case vmove: return "lower";
    case un_hbox: return "unhbox";
    case un_vbox: return "unvbox";
    case remove_item: return "unpenalty";
    case hskip: return "hfilneg";
    case vskip: return "vfilneg";
    case leader_ship: return "shipout";
    case valign: return "endR";
    // The command's own row has modifier 0 and is found by primitive_name first, so "ignorespaces"
    // is shown for that one and this name is reached only with another modifier.
    case ignore_spaces: return "primitive";  // the frozen \primitive
    case start_par: return "indent";
    case math_accent: return "mathaccent";
    case discretionary: return "discretionary";
    case eq_no: return "eqno";
    case left_right: return "right";
    case math_comp: return "overline";
    case limit_switch: return "displaylimits";
    case above: return "above";
    case case_shift: return "uppercase";
    case message: return "errmessage";
    case in_stream: return "openin";
    case radical: return "radical";
    // The rows of last_item leave gaps, 6 to 11 and 14 to 15 for instance, and a modifier in a gap
    // is shown under this name.
    case last_item: return "badness";
    // Reached only for locations below toks_base, because print_cmd_chr prints the token registers
    // itself.
    case assign_toks: return "errhelp";
    case set_aux: return "spacefactor";
    case set_page_int: return "insertpenalties";
    case set_box_dimen: return "dp";
    case def_code: return "delcode";
    case XeTeX_def_code: return "Udelcode";
    case prefix: return "global";
    case let: return "futurelet";
    case shorthand_def: return "toksdef";
    case read_to_cs: return "readline";
    case def: return "xdef";
    case hyph_data: return "hyphenation";
    case set_interaction: return "errorstopmode";
    case expand_after: return "unless";
    case no_expand: return "primitive";
    case input: return "endinput";
    // print_cmd_chr reduces the modifier modulo unless_code before the lookup, so this name serves
    // a reduced value above 21, the last condition with a row.
    case if_test: return "if";
    case fi_or_else: return "else";
    // The gaps in the rows of convert, such as 7 to 15 and 19 to 21, end up here.
    case convert: return "jobname";
    case the: return "detokenize";
    default: break;
    }
    // For a command without a case above, look for its rows and remember the first name. With a
    // single row, as for halign, that name serves whatever the modifier is.
    const char* only = nullptr;
    for (const primitive_row& row : primitive_table) {
        if (row.name == nullptr || row.cmd != cmd) continue;
        // A second row means the command has no single name, so none is chosen. set_page_dimen has
        // eight rows, for modifiers 0 to 7, and a modifier of 8 therefore gives null. Synonyms
        // count as separate rows here.
        if (only != nullptr) return nullptr;
        only = row.name;
    }
    // Still null if the command has no row at all.
    return only;
}

// Tries the exact pair, then the fallback. If neither gives a name, nothing is printed, not even
// an escape character, so a caller that wants visible output for an unknown pair has to test for
// it first, as the extension case in print_cmd_chr does.
void print_named(uint16_t cmd, int32_t chr) {
    const char* name = primitive_name(cmd, chr);
    if (name == nullptr) name = fallback_name(cmd);
    if (name != nullptr) print_esc_cstr(name);
}

void print_char_cmd(const char* description, int32_t chr) {
    print_cstr(description);
    // Below 0x10000 the code is passed to print as a string number, where low numbers stand for
    // single characters. Higher numbers can belong to strings in the pool, so a character such as
    // U+1D400 has to go through print_char instead, or unrelated text could appear.
    if (chr < 0x10000) print(chr);
    else print_char(chr);
}

// True when string s contains the UTF-16 unit u.
bool string_has_unit(str_number s, UTF16_code u) {
    // A number below first_pool_string is itself a one-character string with no entry in
    // str_start, so comparing the number is the whole test. Going on to the loop would index
    // str_start with a negative subscript.
    if (s < first_pool_string) return s == u;
    // str_start is indexed from first_pool_string, and a string ends where the next one starts. An
    // empty string has equal bounds, so the loop does not run and the result is false.
    for (pool_pointer k = str_start[s - first_pool_string]; k < str_start[s + 1 - first_pool_string]; ++k)
        if (str_pool[k] == u) return true;
    return false;
}

void print_font_selection(int32_t f) {
    print_cstr("select font ");
    print_font_name_and_size(f);
}

void print_macro(uint16_t cmd, int32_t chr) {
    bool is_long = cmd == long_call || cmd == long_outer_call;
    bool is_outer = cmd == outer_call || cmd == long_outer_call;
    // chr is the head of the macro's token list, and a protected macro is marked by the token
    // right after that head. The null tests must come first, since link and info would otherwise
    // be applied to a null pointer. A list with nothing after the head counts as unprotected.
    bool is_protected = chr != null_pointer && link(chr) != null_pointer && info(link(chr)) == protected_token;
    if (is_protected) print_esc_cstr("protected");
    if (is_long) print_esc_cstr("long");
    if (is_outer) print_esc_cstr("outer");
    // One space separates the prefixes from the word that follows, and it is left out if there are
    // none: a protected long macro shows as "\protected\long macro", an ordinary one as "macro".
    if (is_protected || is_long || is_outer) print_char(' ');
    print_cstr("macro");
}

void print_register(int32_t chr) {
    // A modifier in low memory's static words is a register kind; anything else is
    // a sparse-register element, whose position code tells its kind.
    bool element = chr < 0 || chr > lo_mem_stat_max;
    // An element keeps its kind in the quotient of its type by 64: a type of 130 gives 2. The
    // quotient uses the same kind codes as the static words, so one switch can serve both forms.
    int32_t kind = element ? type(chr) / 64 : chr;
    switch (kind) {
    case int_val: print_esc_cstr("count"); break;
    case dimen_val: print_esc_cstr("dimen"); break;
    case glue_val: print_esc_cstr("skip"); break;
    // mu_val has no case of its own and is printed here.
    default: print_esc_cstr("muskip"); break;
    }
    // The bare kind stands for the command itself and has no register number, so \count is printed
    // alone. An element adds its number after the name.
    if (element) print_sa_num(chr);
}

}  // namespace

// Appends the name to the string pool, one unit per byte, and closes it with make_string,
// returning the new string's number. It does not look for an equal string, so two calls with the
// same name make two strings. No unfinished string may be pending in the pool, or its units would
// become the start of this one.
str_number make_name_string(const char* name) {
    for (const char* c = name; *c != '\0'; ++c) {
        // Tested before each store, so the last slot that can be filled is pool_size - 1. The size
        // reported is the room that was left after initialization, not the whole pool.
        if (pool_ptr >= pool_size) overflow("pool size", pool_size - init_pool_ptr);
        // The cast matters where char is signed: a byte of 0x80 would otherwise be negative and be
        // stored as the unit 0xFF80.
        str_pool[pool_ptr++] = static_cast<unsigned char>(*c);
    }
    return make_string();
}

void print_font_name_and_size(int32_t f) {
    if (is_native_font(f)) {
        // Native font names are printed in quotes. A name that contains a double quote gets single
        // quotes around it, so that the quote inside is not taken for the end of the name.
        UTF16_code quote = string_has_unit(font_name[f], '"') ? '\'' : '"';
        print_char(quote);
        print(font_name[f]);
        print_char(quote);
    } else {
        print(font_name[f]);
    }
    // The size is added only if it differs from the design size. A font designed at 10pt and
    // loaded at 12pt shows " at 12.0pt" after its name; loaded at 10pt it shows the name alone.
    if (font_size[f] != font_dsize[f]) {
        print_cstr(" at ");
        print_scaled(font_size[f]);
        print_cstr("pt");
    }
}

// Makes one pass over the table. Each named row gets a location p and a string s, its command and
// modifier are stored under p and in the primitive lookup's own slot, and the extra field then
// selects any further work. The steps build on each other: s must exist before id_lookup runs, so
// that the lookup's copy can be dropped, and eqtb[p] must be filled before it is copied to a
// frozen location.
void enter_primitives() {
    // While this flag is true, id_lookup does not insert an unknown name but returns the location
    // for undefined control sequences, and the rows would all land there. The flag is not set back
    // here, so new names stay allowed afterwards until other code changes it.
    no_new_control_sequence = false;
    // The names are written from the start of buffer over whatever it holds, so this must not run
    // while an input line is in use there.
    first = 0;
    for (const primitive_row& row : primitive_table) {
        if (row.name == nullptr) continue;
        int32_t len = static_cast<int32_t>(std::strlen(row.name));
        int32_t p;
        str_number s;
        // One-character names, which are "/", "-" and the space, bypass the hash: their locations
        // start at single_base and their string number is the character code. For "/" s is 47 and
        // p is single_base + 47, and no string is made for the name.
        if (len == 1) {
            s = static_cast<unsigned char>(row.name[0]);
            p = single_base + s;
        } else {
            // Made before the lookup, so that a copy stored by id_lookup is the newest string and
            // can be removed without disturbing s.
            s = make_name_string(row.name);
            // The test lets a name run up to index buf_size inclusive: with first at 0, a length
            // of buf_size + 1 still passes.
            if (first + len > buf_size + 1) overflow("buffer size", buf_size);
            for (int32_t k = 0; k < len; ++k) buffer[first + k] = static_cast<unsigned char>(row.name[k]);
            // id_lookup reads the name from buffer, not from the string s, which is why the
            // characters were copied there.
            p = id_lookup(first, len);
            // id_lookup stored a copy of the name: take it back, the hash keeps s.
            if (hash[p].text == str_ptr - 1 && str_ptr - 1 != s) {
                // If s is string N, the copy is N + 1 and str_ptr is N + 2. Going back to N + 1
                // and setting pool_ptr to where the copy began leaves the pool ending right after
                // s. If the name was already in the hash, its text is an older string and the
                // condition fails; stepping back then would remove s itself.
                --str_ptr;
                pool_ptr = str_start[str_ptr - first_pool_string];
            }
            hash[p].text = s;
        }
        // prim_lookup works from the string number, so s has to be set for one-character names
        // too.
        int32_t h = prim_lookup(s);
        // The same meaning is stored twice. A later redefinition of the control sequence changes
        // the entry at p, while the one at prim_eqtb_base + h keeps the original meaning for
        // \primitive to find.
        for (int32_t q : {p, prim_eqtb_base + h}) {
            // Level one is the outermost level, so these meanings belong to no group and are not
            // undone when a group ends.
            eq_level(q) = level_one;
            eq_type(q) = row.cmd;
            equiv(q) = row.chr;
        }
        // The extra field is 0 for no further work, a marker for par or write, or else a frozen
        // location. The two markers must be tested before the general case, which would use them
        // as indexes into hash and eqtb.
        if (row.extra == primitive_is_par) {
            par_loc = p;
            // The token form of the same location. The two variables must be set together, or they
            // would refer to different control sequences.
            par_token = cs_token(p);
        } else if (row.extra == primitive_is_write) {
            write_loc = p;
        } else if (row.extra != 0) {
            // The frozen location gets a string of its own and a copy of the whole eqtb entry,
            // level included. Redefining \relax later changes p but leaves frozen_relax as it is
            // here.
            hash[row.extra].text = make_name_string(row.name);
            eqtb[row.extra] = eqtb[p];
        }
    }
}

// The switch handles commands whose modifier is a character, an eqtb location, a packed code or a
// pointer, and returns from each case. The others leave the switch, pass a range check and are
// named from the table. A new command whose modifiers are not plain table codes needs its own
// case, or it would show a fallback name or nothing.
void print_cmd_chr(uint16_t cmd, int32_t chr_code) {
    int32_t chr = chr_code;
    switch (cmd) {
    case left_brace: print_char_cmd("begin-group character ", chr); return;
    case right_brace: print_char_cmd("end-group character ", chr); return;
    case math_shift: print_char_cmd("math shift character ", chr); return;
    case mac_param: print_char_cmd("macro parameter character ", chr); return;
    case sup_mark: print_char_cmd("superscript character ", chr); return;
    case sub_mark: print_char_cmd("subscript character ", chr); return;
    case endv: print_cstr("end of alignment template"); return;
    case spacer: print_char_cmd("blank space ", chr); return;
    case letter: print_char_cmd("the letter ", chr); return;
    case other_char: print_char_cmd("the character ", chr); return;
    case tab_mark:
        // \span shares its command with the alignment character and is told apart by the modifier
        // alone, so span_code must not equal the code of a character used as a tab mark.
        if (chr == span_code) print_esc_cstr("span");
        else print_char_cmd("alignment tab character ", chr);
        return;
    case relax: print_esc_cstr("relax"); return;
    case par_end: print_esc_cstr("par"); return;
    case assign_glue:
    case assign_mu_glue:
        // chr is an eqtb location, and the ranges follow one another: parameters, skip registers,
        // muskip registers. skip_base + 12 prints as \skip12. The math parameters, such as
        // thinmuskip at glue_base + 16, lie in the first range too, which is why both commands can
        // share this code.
        if (chr < skip_base) {
            print_skip_param(chr - glue_base);
        } else if (chr < mu_skip_base) {
            print_esc_cstr("skip");
            print_int(chr - skip_base);
        } else {
            print_esc_cstr("muskip");
            print_int(chr - mu_skip_base);
        }
        return;
    case assign_toks:
        // Locations from toks_base up are registers. Below it the location itself is the modifier
        // held in the table, so it is passed on unreduced: output_routine_loc + 1 is found as
        // "everypar".
        if (chr >= toks_base) {
            print_esc_cstr("toks");
            print_int(chr - toks_base);
        } else {
            print_named(cmd, chr);
        }
        return;
    case assign_int:
        // count_base + 17 prints as \count17, while int_base + 17 is passed to print_param as 17,
        // the index of mag in the table. The table is not consulted here, so print_param has to
        // use the same numbering as its rows.
        if (chr < count_base) {
            print_param(chr - int_base);
        } else {
            print_esc_cstr("count");
            print_int(chr - count_base);
        }
        return;
    case assign_dimen:
        // The same split for dimensions, whose registers begin at scaled_base: scaled_base + 3
        // prints as \dimen3, and dimen_base + 3, hsize in the table, goes to print_length_param as
        // 3.
        if (chr < scaled_base) {
            print_length_param(chr - dimen_base);
        } else {
            print_esc_cstr("dimen");
            print_int(chr - scaled_base);
        }
        return;
    // The table stores math_font_base plus a size, so the subtraction gives back text_size,
    // script_size or script_script_size.
    case def_family: print_size(chr - math_font_base); return;
    case math_style: print_style(chr); return;
    case char_given:
        print_esc_cstr("char");
        print_hex(chr);
        return;
    case math_given:
        print_esc_cstr("mathchar");
        print_hex(chr);
        return;
    case XeTeX_math_given: {
        // Families 128..255 make the packed code negative: unpack it unsigned.
        uint32_t code = static_cast<uint32_t>(chr);
        print_esc_cstr("Umathchar");
        // The part below math_class_shift is the character. The class sits above it, and the
        // remainder by 8 cuts off the family, which starts at math_fam_shift. They are printed in
        // the order class, family, character, which is not the order of packing.
        print_hex(static_cast<int32_t>((code / math_class_shift) % 8));
        print_hex(static_cast<int32_t>(code / math_fam_shift));
        print_hex(static_cast<int32_t>(code % math_class_shift));
        return;
    }
    case mark:
        print_esc_cstr("mark");
        // \marks has the same command with a modifier above 0, so the plural is made here and not
        // looked up.
        if (chr > 0) print_char('s');
        return;
    case top_bot_mark:
        // The numbered forms lie marks_code above the plain ones: botmarks, 7, is reduced to 2,
        // which is found as "botmark", and the line below adds the "s".
        print_named(cmd, chr % marks_code);
        if (chr >= marks_code) print_char('s');
        return;
    case if_test:
        if (chr >= unless_code) print_esc_cstr("unless");
        print_named(cmd, chr % unless_code);
        return;
    case toks_register:
        print_esc_cstr("toks");
        // Zero is the bare \toks command. Another value points to a sparse-register element, whose
        // number is printed after the name.
        if (chr != 0) print_sa_num(chr);
        return;
    case register_cmd: print_register(chr); return;
    case set_font: print_font_selection(chr); return;
    case shorthand_def:
        // This modifier has no row, so without the test it would be shown under the fallback name
        // of shorthand_def, "toksdef".
        if (chr == char_sub_def_code) print_esc_cstr("charsubdef");
        else print_named(cmd, chr);
        return;
    case extension:
        // extension has many rows and no fixed fallback, so print_named alone would print nothing
        // for an unlisted modifier. The message keeps such a pair visible.
        if (primitive_name(cmd, chr) != nullptr) print_named(cmd, chr);
        else print_cstr("[unknown extension!]");
        return;
    case undefined_cs: print_cstr("undefined"); return;
    case call:
    case long_call:
    case outer_call:
    // The four macro commands differ only in their long and outer prefixes, which print_macro
    // works out from cmd; that is why cmd is passed along with the token list.
    case long_outer_call: print_macro(cmd, chr); return;
    case end_template: print_esc_cstr("outer endtemplate"); return;
    default: break;
    }
    // Codes above end_template are outside the range of commands. They have no rows, so without
    // this check print_named would print nothing for them.
    if (cmd > end_template) {
        print_cstr("[unknown command code!]");
        return;
    }
    print_named(cmd, chr);
}

}  // namespace qx
