// Engine run: start-up, initial tables, the run itself and the final clean-up.
#include "xetex-ini.h"

#include <teckit/TECkit_Engine.h>

#include <cstdlib>
#include <cstring>

#include "bridge_output.h"
#include "xetex-commands.h"
#include "xetex-constants.h"
#include "xetex-context.h"
#include "xetex-errors.h"
#include "xetex-extensions.h"
#include "xetex-fmt.h"
#include "xetex-filenames.h"
#include "xetex-globals.h"
#include "xetex-io.h"
#include "xetex-layout.h"
#include "xetex-maincontrol.h"
#include "xetex-memory.h"
#include "xetex-nodes.h"
#include "xetex-output.h"
#include "xetex-pagebuilder.h"
#include "xetex-primitives.h"
#include "xetex-glyphcache.h"
#include "xetex-protrusion.h"
#include "xetex-scaledmath.h"
#include "xetex-shipout.h"
#include "xetex-stringpool.h"
#include "xetex-synctex.h"
#include "xetex-texmfmp.h"
#include "xetex-tokenizer.h"
#include "xetex-vsplit.h"

namespace qx {

namespace {

constexpr const char* register_help_line = "A register number must be between 0 and 32767.";
// Counted in UTF-16 units, not bytes. set_run_start_values allocates native_text at this length
// and records the same number in native_text_size.
constexpr int32_t native_text_start_size = 128;

// Takes a count of elements, not bytes, and returns zero-filled memory. No constructors run, so T
// must be a plain type for which all-zero bits are a usable start value. Callers pass a maximum
// plus one because the arrays are indexed from 0 up to and including that maximum.
template <typename T>
T* allocate(int64_t n) {
    void* p = std::calloc(static_cast<size_t>(n), sizeof(T));
    // Running out of memory ends the run here, so callers use the result without testing it.
    if (p == nullptr) _tt_abort("failed to allocate %lld bytes", static_cast<long long>(n * sizeof(T)));
    return static_cast<T*>(p);
}

// Takes the pointer by reference so that the global itself becomes null. Freeing null does
// nothing, so tt_cleanup can call this for arrays that a run never allocated, or call it twice.
template <typename T>
void release(T*& p) {
    std::free(p);
    p = nullptr;
}

// The stacks and buffers every run allocates, whether INITEX or loading a format.
void allocate_run_arrays() {
    buffer = allocate<UnicodeScalar>(buf_size + 1);
    nest = allocate<list_state_record>(nest_size + 1);
    save_stack = allocate<memory_word>(save_size + 1);
    input_stack = allocate<in_state_record>(stack_size + 1);
    input_file = allocate<unicode_input_file*>(max_in_open + 1);
    line_stack = allocate<int32_t>(max_in_open + 1);
    eof_seen = allocate<bool>(max_in_open + 1);
    grp_stack = allocate<int32_t>(max_in_open + 1);
    if_stack = allocate<int32_t>(max_in_open + 1);
    source_filename_stack = allocate<str_number>(max_in_open + 1);
    full_source_filename_stack = allocate<str_number>(max_in_open + 1);
    param_stack = allocate<int32_t>(param_size + 1);
    hyph_word = allocate<str_number>(hyph_size + 1);
    hyph_list = allocate<int32_t>(hyph_size + 1);
    hyph_link = allocate<hyph_pointer>(hyph_size + 1);
    // Holds one level for each position from int_base to eqtb_size inclusive, which
    // set_run_start_values fills with level_one. It is a run array, so it is made in both modes,
    // unlike eqtb.
    _xeq_level_array = allocate<uint16_t>(eqtb_size - int_base + 1);
}

// The tables that INITEX makes and a format load otherwise brings.
void allocate_initex_arrays() {
    // The cast widens mem_top before the addition, so the sum cannot overflow 32 bits. The valid
    // indices are 0 to mem_top + 1.
    mem = allocate<memory_word>(int64_t{mem_top} + 2);
    // Both tops must be set before the two allocations below, which take their lengths from them.
    // The hash_extra positions lie above eqtb_size, in hash as well as in eqtb.
    eqtb_top = eqtb_size + hash_extra;
    hash_top = eqtb_top;
    // Indexed by eqtb position like eqtb itself; the pages below hash_base are never
    // touched, so they cost address space only.
    hash = allocate<hash_entry>(int64_t{hash_top} + 2);
    eqtb = allocate<memory_word>(int64_t{eqtb_top} + 1);
    str_start = allocate<pool_pointer>(max_strings + 1);
    str_pool = allocate<UTF16_code>(pool_size + 1);
    font_info = allocate<memory_word>(font_mem_size + 1);
}

// Start values of every run, grouped by the topic that owns them.
void set_run_start_values() {
    // errors
    history = fatal_error_stop;
    bad = 0;
    interaction = error_stop_mode;
    deletions_allowed = true;
    set_box_allowed = true;
    error_count = 0;
    help_ptr = 0;
    use_err_help = false;
    long_help_seen = false;
    // arithmetic
    fill_arithmetic_tables();
    // nest
    nest_ptr = 0;
    max_nest_stack = 0;
    // The whole record is cleared before single fields are set. Head and tail both at contrib_head
    // mean that the outermost vertical list is empty.
    cur_list = list_state_record{};
    cur_list.mode = vmode;
    cur_list.head = contrib_head;
    cur_list.tail = contrib_head;
    cur_list.eTeX_aux = null_pointer;
    // With ignore_depth as the previous depth, no interline glue goes before the first box of the
    // list.
    prev_depth() = ignore_depth;
    cur_list.mode_line = 0;
    cur_list.prev_graf = 0;
    shown_mode = 0;
    // page builder
    page_contents = 0;
    // A tail equal to the head marks the current page as empty.
    page_tail = page_head;
    // max_halfword stands for "no glue remembered". tt_final_cleanup compares against it before it
    // gives up a glue reference, so this mark and that test must stay the same.
    last_glue = max_halfword;
    last_penalty = 0;
    last_kern = 0;
    last_node_type = -1;
    page_so_far[7] = 0;  // the page depth
    page_max_depth = 0;
    output_active = false;
    insert_penalties = 0;
    // equivalents
    for (int32_t k = int_base; k <= eqtb_size; ++k) xeq_level(k) = level_one;
    save_ptr = 0;
    cur_level = level_one;
    cur_group = bottom_level;
    cur_boundary = 0;
    max_save_stack = 0;
    // hash
    no_new_control_sequence = true;
    for (hash_entry& e : prim) e = hash_entry{};
    // expansion and scanning
    mag_set = 0;
    expand_depth_count = 0;
    is_in_csname = false;
    // Null means that no mark text is held, and tt_final_cleanup drops a token reference only for
    // entries that are not null.
    for (int32_t& m : cur_mark) m = null_pointer;
    cur_val = 0;
    cur_val_level = int_val;
    radix = 0;
    cur_order = normal;
    for (uint8_t& r : read_open) r = 2;  // closed
    cond_ptr = null_pointer;
    if_limit = 0;
    cur_if = 0;
    if_line = 0;
    // ship-out
    last_bop = -1;
    null_character = four_quarters{};
    total_pages = 0;
    max_v = 0;
    max_h = 0;
    max_push = 0;
    doing_leaders = false;
    dead_cycles = 0;
    // packaging and alignment
    adjust_tail = null_pointer;
    pre_adjust_tail = null_pointer;
    last_badness = 0;
    pack_begin_line = 0;
    empty_field.b32.s1 = 0;
    empty_field.b32.s0 = null_pointer;
    align_ptr = null_pointer;
    cur_align = null_pointer;
    cur_span = null_pointer;
    cur_loop = null_pointer;
    cur_head = null_pointer;
    cur_tail = null_pointer;
    cur_pre_head = null_pointer;
    cur_pre_tail = null_pointer;
    // hyphenation
    max_hyph_char = 256;
    // Empties each slot of the exception table. The list heads get null_pointer explicitly instead
    // of relying on the zero fill of the allocation.
    for (int32_t z = 0; z <= hyph_size; ++z) {
        hyph_word[z] = 0;
        hyph_list[z] = null_pointer;
        hyph_link[z] = 0;
    }
    hyph_count = 0;
    // Picks the smaller of hyph_size and hyph_prime + 1, but never less than hyph_prime. With
    // hyph_prime at 100, a hyph_size of 100 gives 100, while 101 or more gives 101.
    hyph_next = hyph_size < hyph_prime + 1 ? hyph_prime : hyph_prime + 1;
    ligature_present = false;
    cancel_boundary = false;
    lft_hit = false;
    rt_hit = false;
    ins_disc = false;
    // main control
    std::free(native_text);
    native_text = allocate<UTF16_code>(native_text_start_size);
    native_text_size = native_text_start_size;
    native_len = 0;
    // others
    after_token = 0;
    doing_special = false;
    cur_f = 0;
    format_ident = 0;
    for (bool& w : write_open) w = false;
    LR_ptr = null_pointer;
    LR_problems = 0;
    cur_dir = 0;
    pseudo_files = null_pointer;
    // Only the mark root is reset in every run. The roots below it are cleared in
    // tt_build_initex_tables.
    sa_root[sa_mark_root] = null_pointer;
    sa_null.b32.s0 = null_pointer;
    sa_null.b32.s1 = null_pointer;
    sa_chain = null_pointer;
    sa_level = level_zero;
    disc_ptr[2] = null_pointer;
    disc_ptr[3] = null_pointer;
    stop_at_space = true;
}

// Writes the three parts of one eqtb entry together. It does not look at the old value, so a
// reference held by the old entry is not given up.
void set_entry(int32_t p, uint16_t level, uint16_t cmd, int32_t value) {
    eq_level(p) = level;
    eq_type(p) = cmd;
    equiv(p) = value;
}

// Both ends are included, which is why callers pass the start of the next region minus one.
// Nothing is written when from is greater than to.
void fill_entries(int32_t from, int32_t to, uint16_t level, uint16_t cmd, int32_t value) {
    for (int32_t k = from; k <= to; ++k) set_entry(k, level, cmd, value);
}

// Gives a position its printable name only. The meaning in eqtb is set apart, and the string pool
// must be ready because the name is made there.
void set_frozen(int32_t p, const char* text) { hash[p].text = make_name_string(text); }

}  // namespace

// The static glue specifications, the free block at the bottom and the fixed
// one-word locations at the top.
void initialize_mem() {
    // Clears the size words of the static glue specifications, so width, stretch and shrink are
    // zero unless they are set below.
    for (int32_t k = mem_bot + 1; k <= lo_mem_stat_max; ++k) mem[k].b32.s1 = 0;
    for (int32_t k = mem_bot; k <= lo_mem_stat_max; k += glue_spec_size) {
        // Reference counts are offset from null_pointer, so this stores one above the base value
        // and not a plain 1. initialize_eqtb later adds to the count of zero_glue.
        glue_ref_count(k) = null_pointer + 1;
        stretch_order(k) = normal;
        shrink_order(k) = normal;
    }
    // The specifications differ only in stretch, shrink and their orders. For example,
    // fil_neg_glue stretches by -unity of order fil, so next to fil_glue the two stretches add up
    // to 0.
    stretch(fil_glue) = unity;
    stretch_order(fil_glue) = fil;
    stretch(fill_glue) = unity;
    stretch_order(fill_glue) = fill;
    stretch(ss_glue) = unity;
    stretch_order(ss_glue) = fil;
    shrink(ss_glue) = unity;
    shrink_order(ss_glue) = fil;
    stretch(fil_neg_glue) = -unity;
    stretch_order(fil_neg_glue) = fil;

    // The free list for variable-size nodes starts as a ring of one block, with llink and rlink
    // pointing back to the block itself. empty_flag in the link field is what marks a block as
    // free.
    rover = initex_rover;
    link(rover) = empty_flag;
    node_size(rover) = initex_rover_size;
    llink(rover) = rover;
    rlink(rover) = rover;
    // The word at lo_mem_max gets null link and info here, and the loop below copies it as its
    // pattern. Setting it after that loop would leave the high static words without their null
    // values.
    lo_mem_max = initex_lo_mem_max;
    link(lo_mem_max) = null_pointer;
    info(lo_mem_max) = null_pointer;

    for (int32_t k = hi_mem_stat_min; k <= mem_top; ++k) mem[k] = mem[lo_mem_max];
    info(omit_template) = cs_token(frozen_end_template);
    // A sentinel for lists of column spans: its value is larger than any span count, so a search
    // in ascending order stops here without a separate end test.
    link(end_span) = max_quarterword + 1;
    info(end_span) = null_pointer;
    type(active) = 1;  // hyphenated
    // The head of the active list is also its end. The largest possible line number sorts it after
    // every real line, so the line breaker's walk stops there.
    mem[active + 1].b32.s0 = max_halfword;  // line number
    subtype(active) = 0;
    // The insertion list is a ring whose head carries the highest number, 255, so a search by
    // ascending insertion number ends at the head.
    subtype(page_ins_head) = 255;
    type(page_ins_head) = 1;  // split up
    link(page_ins_head) = page_ins_head;
    type(page_head) = glue_node;
    subtype(page_head) = normal;

    // No one-word node is free yet, and the high region holds just the static words from
    // hi_mem_stat_min to mem_top. The usage counters therefore start at the static amounts;
    // var_used equals the number of positions 0 to lo_mem_stat_max.
    avail = null_pointer;
    mem_end = mem_top;
    hi_mem_min = hi_mem_stat_min;
    var_used = lo_mem_stat_max + 1;
    dyn_used = hi_mem_stat_usage;
}

// First marks the whole table as undefined and then overwrites one region after another, so the
// wide fill must stay first. initialize_mem must have run already, because the glue entries raise
// a reference count that it sets.
void initialize_eqtb() {
    fill_entries(active_base, eqtb_top, level_zero, undefined_cs, null_pointer);
    fill_entries(glue_base, local_base - 1, level_one, glue_ref, zero_glue);
    // Each glue entry just filled points to the same specification, so its count grows by the
    // number of entries. With 100 entries it goes from null_pointer + 1 to null_pointer + 101.
    glue_ref_count(zero_glue) += local_base - glue_base;
    set_entry(par_shape_loc, level_one, shape_ref, null_pointer);
    // The token-list parameters, the \toks registers and the e-TeX penalty arrays
    // keep the undefined entry.
    fill_entries(box_base, box_base + number_regs - 1, level_one, box_ref, null_pointer);
    // Covers the current font and three sizes for each math family, and all of them start as font
    // 0, the null font.
    fill_entries(cur_font_loc, math_font_base + 3 * number_math_families - 1, level_one, data, 0);
    // Gives the code tables from cat_code_base up to int_base a value of 0. For the case codes 0
    // means that a character has no counterpart, and the letters get theirs below.
    fill_entries(cat_code_base, int_base - 1, level_one, data, 0);

    // Every character starts as an ordinary "other" character whose math code is its own number,
    // which means class 0 and family 0. The special cases below must follow this loop or it would
    // overwrite them.
    for (int32_t k = 0; k < number_usvs; ++k) {
        cat_code(k) = other_char_cat;
        math_code(k) = k;
        sf_code(k) = 1000;
    }
    cat_code('\r') = car_ret_cat;
    cat_code(' ') = spacer_cat;
    cat_code('\\') = escape;
    cat_code('%') = comment;
    cat_code(127) = invalid_char;
    cat_code(0) = ignore;
    // Digits get the variable-family class with family 0, while the letters below add
    // math_fam_shift for family 1. The character number stays in the low part, so '0' becomes 48
    // plus the class part.
    for (int32_t k = '0'; k <= '9'; ++k) math_code(k) = k + var_fam_class * math_class_shift;
    for (int32_t k = 'A'; k <= 'Z'; ++k) {
        // For 'A' this is 65 + 97 - 65 = 97, which is 'a'.
        int32_t lower = k + 'a' - 'A';
        cat_code(k) = letter_cat;
        cat_code(lower) = letter_cat;
        math_code(k) = k + var_fam_class * math_class_shift + math_fam_shift;
        math_code(lower) = lower + var_fam_class * math_class_shift + math_fam_shift;
        lc_code(k) = lower;
        lc_code(lower) = lower;
        uc_code(k) = k;
        uc_code(lower) = k;
        // Only capitals get 999; lowercase letters keep 1000. A value below 1000 stops a period
        // after a capital, as in initials, from getting the wider space that ends a sentence.
        sf_code(k) = 999;
    }

    // Clears only the values. The levels of these positions are kept in _xeq_level_array, since
    // the value takes the place that other entries use for their equivalent.
    for (int32_t k = int_base; k < del_code_base; ++k) eqtb[k].b32.s1 = 0;
    int_par(mag_code) = 1000;
    int_par(tolerance_code) = 10000;
    int_par(hang_after_code) = 1;
    int_par(max_dead_cycles_code) = 25;
    int_par(escape_char_code) = '\\';
    int_par(end_line_char_code) = '\r';
    // -1 means that the character is not a delimiter. The period gets 0, the null delimiter, so
    // that \left. and \right. are accepted.
    for (int32_t k = 0; k < number_usvs; ++k) del_code(k) = -1;
    del_code('.') = 0;
    for (int32_t k = dimen_base; k <= eqtb_size; ++k) eqtb[k].b32.s1 = 0;
}

// Fills the arrays from allocate_initex_arrays, so it runs only in INITEX mode and after
// tt_lay_out_tables. Strings come first because names are made in the pool, then mem, then eqtb,
// which refers to glue in mem, and then the primitives.
void tt_build_initex_tables() {
    // String pool.
    pool_ptr = 0;
    str_start[0] = 0;
    str_ptr = first_pool_string;
    // string_vacancies units of the pool are held back, so that the built-in strings cannot use up
    // the room for strings made later. A result of 0 is taken to mean that they did not fit.
    if (load_pool_strings(pool_size - string_vacancies) == 0) _tt_abort("must increase pool_size");

    initialize_mem();
    initialize_eqtb();

    // Both tables hand out places from the top downwards, so a counter at its upper limit means
    // that nothing is used yet.
    prim_used = prim_size;
    hash_used = frozen_control_sequence;
    hash_high = 0;
    cs_count = 0;

    // Pattern operations.
    for (int32_t k = -trie_op_size; k <= trie_op_size; ++k) trie_op_hash(k) = 0;
    for (uint16_t& u : trie_used) u = 0;
    max_op_used = 0;
    trie_op_ptr = 0;
    // tt_start_run tests this flag to decide whether to allocate the trie construction arrays and
    // the font tables.
    trie_not_ready = true;

    format_ident = make_name_string(" (INITEX)");
    max_reg_num = max_register_number;
    max_reg_help_line = register_help_line;
    for (int32_t k = 0; k < sa_mark_root; ++k) sa_root[k] = null_pointer;
    int_par(xetex_hyphenatable_length_code) = 63;

    enter_primitives();

    // These entries lie outside the range that name lookup can reach, so a document cannot
    // redefine them. Two of them print as "endtemplate" but carry different commands, end_template
    // and endv.
    set_frozen(frozen_end_template, "endtemplate");
    // Passing the current level back in leaves it as initialize_eqtb set it, so only the command
    // and the value change.
    set_entry(frozen_end_template, eq_level(frozen_end_template), end_template, null_list);
    set_frozen(frozen_endv, "endtemplate");
    set_entry(frozen_endv, eq_level(frozen_endv), endv, null_list);
    set_frozen(frozen_dont_expand, "notexpanded:");
    eq_type(frozen_dont_expand) = dont_expand;
    set_frozen(frozen_primitive, "primitive");
    set_entry(frozen_primitive, level_one, ignore_spaces, primitive_code);
    set_frozen(frozen_protection, "inaccessible");
    set_frozen(end_write, "endwrite");
    set_entry(end_write, level_one, outer_call, null_pointer);

    no_new_control_sequence = true;
    // Taken after the last name has been made, so the marks include the frozen names and separate
    // the start-up strings from those added later.
    init_str_ptr = str_ptr;
    init_pool_ptr = pool_ptr;
}

void initialize_math_variables() {}

// Allocation comes before the start values because these write into the new arrays. Without INITEX
// mode mem, eqtb and hash are not allocated here, so set_run_start_values must not touch them.
void tt_lay_out_tables() {
    allocate_run_arrays();
    if (in_initex_mode) allocate_initex_arrays();
    set_run_start_values();
}

// Brings the engine to the point where start_input can open the document. The order matters:
// capacities, arrays, tables, terminal input, format loading, and then the steps that read
// parameters from eqtb.
void tt_start_run(const char* dump_name, int64_t build_date) {
    // Nothing is left over from an earlier run in this process.
    ttbc_diag_abandon();
    current_diagnostic = nullptr;
    reset_cp_codes();
    reset_glyph_box_cache();
    stdout_handle = ttstub_output_open_stdout();
    std::free(TEX_format_default);
    // Keeps its own copy, so the caller's string need not outlive this call. tt_cleanup frees the
    // copy.
    TEX_format_default = strdup(dump_name);
    format_default_length = static_cast<int32_t>(std::strlen(dump_name));

    // Must come before tt_lay_out_tables, which takes the array lengths from the capacity
    // variables.
    reset_capacities();
    tt_lay_out_tables();
    if (in_initex_mode) tt_build_initex_tables();

    initialize_math_variables();
    initialize_pagebuilder_variables();
    initialize_shipout_variables();

    get_seconds_and_micros(&epochseconds, &microseconds);
    init_start_time(build_date);

    // Output goes to the terminal alone, as no log is open yet. job_name at 0 records the same
    // state, and tt_final_cleanup uses it to see that the log must still be opened.
    selector = term_only;
    tally = 0;
    term_offset = 0;
    file_offset = 0;
    job_name = 0;
    name_in_progress = false;
    log_opened = false;
    output_file_extension = ".xdv";

    input_ptr = 0;
    max_in_stack = 0;
    source_filename_stack[0] = 0;
    full_source_filename_stack[0] = 0;
    in_open = 0;
    open_parens = 0;
    max_buf_stack = 0;
    grp_stack[0] = 0;
    if_stack[0] = null_pointer;
    param_ptr = 0;
    max_param_stack = 0;
    used_tectonic_coda_tokens = false;
    gave_char_warning_help = false;
    std::memset(buffer, 0, static_cast<size_t>(buf_size + 1) * sizeof(UnicodeScalar));
    warning_index = null_pointer;
    scanner_status = normal_scan;
    cur_input = in_state_record{};
    cur_input.state = new_line;
    cur_input.start = 1;
    cur_input.loc = 1;
    cur_input.limit = 1;
    cur_input.name = name_terminal;
    line = 0;
    force_eof = false;
    // A value far from zero means that no alignment is being scanned. Brace counting moves it by
    // small steps, so it does not reach zero by chance.
    align_state = 1000000;
    // Static because input_file[0] keeps its address after this function returns. It is filled
    // again for each run, and tt_cleanup starts closing files at index 1, so it is never passed to
    // u_close.
    static unicode_input_file terminal_input;
    terminal_input = unicode_input_file{nullptr, -1, 0, 1, nullptr};
    input_file[0] = &terminal_input;
    buffer[1] = 0;
    last = 1;
    first = 2;

    if (in_initex_mode) {
        max_reg_num = max_register_number;
        max_reg_help_line = register_help_line;
        no_new_control_sequence = true;
    } else {
        no_new_control_sequence = true;
        load_fmt_file();
    }

    // Read only now because the parameter lives in eqtb, which is filled by the INITEX build or by
    // load_fmt_file. In INITEX it is 13, so buffer[1] becomes 13 and limit stays 1. A value
    // outside 0 to 0xFFFF means no end-of-line character, and limit drops to 0.
    int32_t end_line = int_par(end_line_char_code);
    if (end_line >= 0 && end_line <= 0xFFFF) buffer[cur_input.limit] = end_line;
    else --cur_input.limit;

    // INITEX sees zeros whatever build_date is. Otherwise the values are set after the format is
    // loaded, so that they replace those stored in it.
    if (in_initex_mode) {
        int_par(time_code) = 0;
        int_par(day_code) = 0;
        int_par(month_code) = 0;
        int_par(year_code) = 0;
    } else {
        get_date_and_time(build_date, &int_par(time_code), &int_par(day_code), &int_par(month_code),
                          &int_par(year_code));
    }

    if (trie_not_ready) {
        trie_trl = allocate<trie_pointer>(trie_size + 1);
        trie_tro = allocate<trie_pointer>(trie_size + 1);
        trie_trc = allocate<uint16_t>(trie_size + 1);
        trie_c = allocate<UTF16_code>(trie_size + 1);
        trie_o = allocate<trie_opcode>(trie_size + 1);
        trie_l = allocate<trie_pointer>(trie_size + 1);
        trie_r = allocate<trie_pointer>(trie_size + 1);
        trie_hash = allocate<trie_pointer>(trie_size + 1);
        trie_taken = allocate<uint8_t>(trie_size + 1);
        trie_l[0] = 0;
        trie_c[0] = 0;
        trie_r[0] = 0;
        trie_ptr = 0;
        hyph_start = 0;

        // Font arrays are indexed by font number from 0 to font_max, and number 0 is the null font
        // set up below. The zero fill leaves the engine and mapping pointers null, which
        // tt_cleanup relies on to skip unused fonts.
        font_mapping = allocate<void*>(font_max + 1);
        font_layout_engine = allocate<void*>(font_max + 1);
        font_flags = allocate<char>(font_max + 1);
        font_letter_space = allocate<int32_t>(font_max + 1);
        font_check = allocate<four_quarters>(font_max + 1);
        font_size = allocate<scaled>(font_max + 1);
        font_dsize = allocate<scaled>(font_max + 1);
        font_params = allocate<font_index>(font_max + 1);
        font_name = allocate<str_number>(font_max + 1);
        font_area = allocate<str_number>(font_max + 1);
        font_bc = allocate<UTF16_code>(font_max + 1);
        font_ec = allocate<UTF16_code>(font_max + 1);
        font_glue = allocate<int32_t>(font_max + 1);
        hyphen_char = allocate<int32_t>(font_max + 1);
        skew_char = allocate<int32_t>(font_max + 1);
        bchar_label = allocate<font_index>(font_max + 1);
        font_bchar = allocate<nine_bits>(font_max + 1);
        font_false_bchar = allocate<nine_bits>(font_max + 1);
        char_base = allocate<int32_t>(font_max + 1);
        width_base = allocate<int32_t>(font_max + 1);
        height_base = allocate<int32_t>(font_max + 1);
        depth_base = allocate<int32_t>(font_max + 1);
        italic_base = allocate<int32_t>(font_max + 1);
        lig_kern_base = allocate<int32_t>(font_max + 1);
        kern_base = allocate<int32_t>(font_max + 1);
        exten_base = allocate<int32_t>(font_max + 1);
        param_base = allocate<int32_t>(font_max + 1);

        font_ptr = 0;
        // Words 0 to 6 of font_info belong to the null font's seven parameters, so the next free
        // word is 7.
        fmem_ptr = 7;
        font_name[0] = make_name_string("nullfont");
        font_area[0] = empty_string;
        hyphen_char[0] = '-';
        skew_char[0] = -1;
        bchar_label[0] = 0;
        font_bchar[0] = too_big_char;
        font_false_bchar[0] = too_big_char;
        // A first character above the last one makes the range empty, so the null font contains no
        // characters.
        font_bc[0] = 1;
        font_ec[0] = 0;
        font_size[0] = 0;
        font_dsize[0] = 0;
        char_base[0] = 0;
        width_base[0] = 0;
        height_base[0] = 0;
        depth_base[0] = 0;
        italic_base[0] = 0;
        lig_kern_base[0] = 0;
        kern_base[0] = 0;
        exten_base[0] = 0;
        font_glue[0] = null_pointer;
        font_params[0] = 7;
        font_mapping[0] = nullptr;
        // Parameter n of a font is found at param_base + n. With -1 here, parameter 1 is word 0
        // and parameter 7 is word 6, exactly the words that the next loop clears.
        param_base[0] = -1;
        for (int32_t k = 0; k <= 6; ++k) font_info[k].b32.s1 = 0;
    }

    // Allocated in both modes, outside the block above. The zero fill means that no font counts as
    // used yet.
    font_used = allocate<bool>(font_max + 1);

    // For 1700000123 seconds and 42 microseconds this gives 123 + 42000 = 42123. With microseconds
    // below one million the sum is at most 1000998999, which fits in 32 bits.
    random_seed = (epochseconds % 1000000) + microseconds * 1000;
    init_randoms(random_seed);

    // Decided again because loading a format can change the interaction mode. In batch mode
    // nothing goes to the terminal until a log is open.
    selector = interaction == batch_mode ? no_print : term_only;
    synctex_init_command();
}

// Unwinds input levels, open parentheses, groups and conditionals, reporting what the document
// left unfinished, and then dumps the format if the run ended with \dump.
void tt_final_cleanup() {
    // Saved first because the unwinding below can change cur_chr, and the value is needed again at
    // the end to tell \dump from \end.
    int32_t c = cur_chr;
    // After \end no character acts as a line break in the closing messages. For \dump the
    // parameter is left alone, since its value goes into the format.
    if (c != dump_code) int_par(new_line_char_code) = -1;
    if (job_name == 0) open_log_file();
    while (input_ptr > 0) {
        if (cur_input.state == token_list) end_token_list();
        else end_file_reading();
    }
    while (open_parens > 0) {
        print_cstr(" )");
        --open_parens;
    }
    // Prints the number of groups still open: a cur_level of level_one + 2 is reported as level 2.
    if (cur_level > level_one) {
        print_nl('(');
        print_esc_cstr("end occurred ");
        print_cstr("inside a group at level ");
        print_int(cur_level - level_one);
        print_char(')');
        show_save_groups();
    }
    // cur_if and if_line describe the innermost open conditional, while each node holds the values
    // of the one around it. So the loop prints first and then takes the outer values from the
    // node, which must happen before the node is freed.
    while (cond_ptr != null_pointer) {
        print_nl('(');
        print_esc_cstr("end occurred ");
        print_cstr("when ");
        print_cmd_chr(if_test, cur_if);
        if (if_line != 0) {
            print_cstr(" on line ");
            print_int(if_line);
        }
        print_cstr(" was incomplete)");
        if_line = mem[cond_ptr + 1].b32.s1;
        cur_if = static_cast<int16_t>(subtype(cond_ptr));
        temp_ptr = cond_ptr;
        cond_ptr = link(cond_ptr);
        free_node(temp_ptr, 2);
    }
    if (history != spotless && (history == warning_issued || interaction < error_stop_mode) &&
        selector == term_and_log) {
        // Leaves the log out for this one message, since a hint to read the transcript is of no
        // use inside it. The selector is restored right after.
        selector = term_only;
        print_nl_cstr("(see the transcript file for additional information)");
        selector = term_and_log;
    }
    if (c == dump_code) {
        if (in_initex_mode) {
            // Marks, discarded items and the last glue belong to this run, so their references are
            // given up before the tables are written. Otherwise the format would carry memory that
            // nothing uses.
            for (int32_t& m : cur_mark)
                if (m != null_pointer) delete_token_ref(m);
            if (sa_root[sa_mark_root] != null_pointer && do_marks(3, 0, sa_root[sa_mark_root]))
                sa_root[sa_mark_root] = null_pointer;
            for (int k = 2; k <= 3; ++k)
                if (disc_ptr[k] != null_pointer) flush_node_list(disc_ptr[k]);
            if (last_glue != max_halfword) delete_glue_ref(last_glue);
            store_fmt_file();
        } else {
            print_nl_cstr("(\\dump is performed only by INITEX)");
        }
    }
}

// Runs one whole job. Files are closed before tt_cleanup because finishing the output still needs
// the tables. history is a plain value that the clean-up does not free, so it can be returned
// afterwards.
run_history tt_run_engine(const char* dump_name, const char* input_file_name, int64_t build_date) {
    tt_start_run(dump_name, build_date);
    start_input(input_file_name);
    // Until this point history is fatal_error_stop, so a stop during start-up counts as fatal.
    // From here on it records only what happens in the run itself.
    history = spotless;
    main_control();
    tt_final_cleanup();
    close_files_and_terminate();
    tt_cleanup();
    return history;
}

// Objects that arrays point to are released before the arrays themselves: font engines and
// converters first, then open input files. Every pointer is null afterwards, so the next run in
// this process starts without leftovers.
void tt_cleanup() {
    release(TEX_format_default);
    release(font_used);
    // dvi_buf is null if the shipout buffers were never set up, and then there is nothing to undo.
    if (dvi_buf != nullptr) deinitialize_shipout_variables();
    destroy_font_manager();
    // The arrays are tested because a run can stop before they are allocated. font_area is needed
    // too, as it is passed along when an engine is released, so none of the three may be freed
    // before this loop.
    if (font_layout_engine != nullptr && font_mapping != nullptr && font_area != nullptr) {
        for (int32_t f = 0; f <= font_max; ++f) {
            if (font_layout_engine[f] != nullptr) {
                release_font_engine(font_layout_engine[f], font_area[f]);
                font_layout_engine[f] = nullptr;
            }
            if (font_mapping[f] != nullptr) {
                TECkit_DisposeConverter(static_cast<TECkit_Converter>(font_mapping[f]));
                font_mapping[f] = nullptr;
            }
        }
    }
    if (input_file != nullptr) {
        // Starts at 1 because slot 0 is the static terminal record. After a normal end no file is
        // left open; after an early stop this closes those up to in_open.
        for (int32_t k = 1; k <= in_open; ++k) {
            if (input_file[k] != nullptr) u_close(input_file[k]);
            input_file[k] = nullptr;
        }
    }
    release(buffer);
    release(nest);
    release(save_stack);
    release(input_stack);
    release(input_file);
    release(line_stack);
    release(eof_seen);
    release(grp_stack);
    release(if_stack);
    release(source_filename_stack);
    release(full_source_filename_stack);
    release(param_stack);
    release(hyph_word);
    release(hyph_list);
    release(hyph_link);
    release(_xeq_level_array);
    release(hash);
    release(eqtb);
    // Nodes still in mem (box registers at \end, any list after a fatal stop) go with it,
    // and so do their glyph-information blocks.
    free_all_glyph_info();
    release(mem);
    release(str_start);
    release(str_pool);
    release(font_info);
    release(font_mapping);
    release(font_layout_engine);
    release(font_flags);
    release(font_letter_space);
    release(font_check);
    release(font_size);
    release(font_dsize);
    release(font_params);
    release(font_name);
    release(font_area);
    release(font_bc);
    release(font_ec);
    release(font_glue);
    release(hyphen_char);
    release(skew_char);
    release(bchar_label);
    release(font_bchar);
    release(font_false_bchar);
    release(char_base);
    release(width_base);
    release(height_base);
    release(depth_base);
    release(italic_base);
    release(lig_kern_base);
    release(kern_base);
    release(exten_base);
    release(param_base);
    release(trie_trl);
    release(trie_tro);
    release(trie_trc);
    // The construction arrays of the trie and the native-text buffer: a later run
    // allocates them again, so they go too rather than leak.
    release(trie_c);
    release(trie_o);
    release(trie_l);
    release(trie_r);
    release(trie_hash);
    release(trie_taken);
    release(native_text);
    // Reset with the pointer, so that the recorded size never promises room in a freed buffer.
    native_text_size = 0;
    // Each run takes its own terminal handle; closing it flushes, the descriptor stays.
    if (stdout_handle != nullptr) ttstub_output_close(stdout_handle);
    stdout_handle = nullptr;
}

}  // namespace qx
