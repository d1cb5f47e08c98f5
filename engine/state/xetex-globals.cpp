// Definitions of the engine's shared globals and their start values.
#include "xetex-globals.h"

namespace qx {

// ---- Capacities (run-time: set at the start of a run, raised by a format load) ----
int32_t hash_extra = default_hash_extra;
int32_t hyph_size = default_hyph_size;
int32_t trie_size = default_trie_size;
int32_t pool_size = default_pool_size;
int32_t string_vacancies = default_string_vacancies;
int32_t pool_free = default_pool_free;
int32_t max_strings = default_max_strings;
int32_t strings_free = default_strings_free;
int32_t font_mem_size = default_font_mem_size;
int32_t font_max = default_font_max;
int32_t buf_size = default_buf_size;
int32_t nest_size = default_nest_size;
int32_t max_in_open = default_max_in_open;
int32_t param_size = default_param_size;
int32_t save_size = default_save_size;
int32_t stack_size = default_stack_size;
int32_t expand_depth = default_expand_depth;
int32_t max_print_line = default_max_print_line;
// Must not exceed 255: error_line + 1 entries of trick_buf are used and that array has a fixed
// 256. A setting of 79 uses 80 entries, 255 uses all 256, and 256 would run one past the end.
int32_t error_line = default_error_line;
int32_t half_error_line = default_half_error_line;
int32_t max_reg_num = max_register_number;
// Starts null and is not touched by reset_capacities, which restores max_reg_num alone. Code that
// changes the number has to set this text as well to keep the two in step.
const char* max_reg_help_line{};
// Uses the constant rather than hash_extra, which starts at the same value, so the sum agrees with
// the one in reset_capacities. Code that raises hash_extra has to recompute this and hash_top,
// since neither follows it by itself.
int32_t eqtb_top = eqtb_size + default_hash_extra;
int32_t hash_top = eqtb_size + default_hash_extra;

// ---- Run mode and outcome ------------------------------------------------------
bool in_initex_mode{};
run_history history{};
// Not a capacity, so reset_capacities leaves it alone: a mode chosen in one run stays until
// something assigns it again.
uint8_t interaction = error_stop_mode;
bool halt_on_error_p{};
bool file_line_error_style_p{};
bool shell_escape_enabled{};
bool semantic_pagination_enabled{};
int32_t error_count{};
bool deletions_allowed{};
bool set_box_allowed{};
bool use_err_help{};
bool log_opened{};
int32_t bad{};
bool arith_error{};
// Stops at index 30 because 2^30 = 1,073,741,824 is the largest power of two an int32_t can hold;
// 2^31 would overflow. The entries are zero until they are filled.
int32_t two_to_the[31]{};
// 29 entries let 1..28 be used as indices without subtracting one; entry 0 is spare.
int32_t spec_log[29]{};
scaled tex_remainder{};

// ---- Dynamic memory --------------------------------------------------------------
memory_word* mem{};
int32_t lo_mem_max{};
int32_t hi_mem_min{};
int32_t mem_end{};
int32_t rover{};
int32_t avail{};
int32_t var_used{};
int32_t dyn_used{};
int32_t temp_ptr{};

// ---- Table of equivalents, hash and primitives ---------------------------------
memory_word* eqtb{};
// Position p is found at p - int_base, so int_base maps to entry 0 and the table needs eqtb_size -
// int_base + 1 entries. Positions below int_base or above eqtb_size, including the hash_extra
// region, have no entry here.
uint16_t* _xeq_level_array{};
// Takes an eqtb position directly, so a control sequence needs no index conversion between the two
// tables; the price is the unused entries below hash_base.
hash_entry* hash{};
int32_t hash_used{};
int32_t hash_high{};
bool no_new_control_sequence{};
int32_t cs_count{};
// The extra entry makes prim_size itself a valid index. Unlike the pointer tables this is static
// storage, so its contents outlive a run until they are overwritten.
hash_entry prim[prim_size + 1]{};
int32_t prim_used{};
int32_t par_loc{};
int32_t par_token{};
int32_t write_loc{};

// ---- String pool ---------------------------------------------------------------
UTF16_code* str_pool{};
// String s starts at entry s - 65536: string 65536 uses entry 0 and string 65540 entry 4. Numbers
// below 65536 have no entry and must be handled before indexing.
pool_pointer* str_start{};
pool_pointer pool_ptr{};
str_number str_ptr{};
pool_pointer init_pool_ptr{};
str_number init_str_ptr{};

// ---- Printing ----------------------------------------------------------------------
uint8_t selector{};
uint8_t old_setting{};
int32_t tally{};
int32_t term_offset{};
int32_t file_offset{};
UnicodeScalar trick_buf[256]{};
int32_t trick_count{};
int32_t first_count{};
bool doing_special{};
str_number texmf_log_name{};
output_handle* stdout_handle{};
output_handle* log_file{};
output_handle* write_file[16]{};
// Two entries longer than write_file. Indices 16 and 17 have a flag but no file handle, so check
// that an index is below 16 before using it on write_file.
bool write_open[18]{};
int32_t dig[23]{};
uint8_t help_ptr{};
// Holds pointers, not copies, so the text they point to must live until it has been printed.
const char* help_line[6]{};
int32_t depth_threshold{};
int32_t breadth_max{};
int32_t font_in_short_display{};
diagnostic_handle current_diagnostic{};

// ---- Save stack, grouping, semantic nest ---------------------------------------
memory_word* save_stack{};
int32_t save_ptr{};
// Raised by check_save_room, whose overflow test keeps 7 entries in reserve at the end of the
// stack. Code that pushes several entries after one check must stay within that reserve.
int32_t max_save_stack{};
// Has the same 16-bit width as the entries of _xeq_level_array and the level argument of eq_save,
// so a level passes between them without loss. Widening one means widening all.
uint16_t cur_level{};
uint8_t cur_group{};
int32_t cur_boundary{};
int32_t mag_set{};
list_state_record* nest{};
int32_t nest_ptr{};
int32_t max_nest_stack{};
// A record held by value, separate from the nest array: a change made here does not reach a nest
// entry until it is copied there.
list_state_record cur_list{};
int16_t shown_mode{};

// ---- Sparse arrays ------------------------------------------------------------------
int32_t sa_root[8]{};
int32_t cur_ptr{};
memory_word sa_null{};
int32_t sa_chain{};
uint16_t sa_level{};

// ---- Input ------------------------------------------------------------------------
in_state_record cur_input{};
// Separate storage from cur_input, which is a record of its own; an edit to one is not seen in the
// other without a copy.
in_state_record* input_stack{};
int32_t input_ptr{};
int32_t max_in_stack{};
UnicodeScalar* buffer{};
int32_t first{};
int32_t last{};
int32_t max_buf_stack{};
int32_t* param_stack{};
int32_t param_ptr{};
int32_t max_param_stack{};
unicode_input_file** input_file{};
int32_t* line_stack{};
bool* eof_seen{};
int32_t* grp_stack{};
int32_t* if_stack{};
str_number* source_filename_stack{};
str_number* full_source_filename_stack{};
int32_t in_open{};
int32_t open_parens{};
int32_t line{};
int32_t base_ptr{};
uint8_t scanner_status{};
int32_t warning_index{};
int32_t def_ref{};
int32_t align_state{};
bool force_eof{};
int32_t pseudo_files{};
unicode_input_file* read_file[16]{};
// One entry longer than read_file, so index 16 has a state but no file behind it.
uint8_t read_open[17]{};
bool used_tectonic_coda_tokens{};
int32_t xetex_tokens{};

// ---- The current token and scanner results -----------------------------------------
uint16_t cur_cmd{};
int32_t cur_chr{};
int32_t cur_cs{};
int32_t cur_tok{};
int32_t cur_val{};
int32_t cur_val1{};
uint8_t cur_val_level{};
int32_t radix{};
glue_ord cur_order{};
int32_t expand_depth_count{};
bool is_in_csname{};
int32_t long_state{};
int32_t pstack[9]{};
int32_t cur_mark[5]{};
int32_t after_token{};
bool long_help_seen{};
int32_t last_lineno{};

// ---- Conditionals ------------------------------------------------------------------
int32_t cond_ptr{};
uint8_t if_limit{};
int16_t cur_if{};
int32_t if_line{};
int32_t skip_line{};

// ---- File names and jobs -------------------------------------------------------------
char* name_of_file{};
int32_t name_length{};
UTF16_code* name_of_file16{};
// Kept apart from name_length because one name has different sizes in the two encodings: "é" takes
// two bytes in UTF-8 but one unit in UTF-16. The two lengths cannot be swapped.
int32_t name_length16{};
str_number cur_name{};
str_number cur_area{};
str_number cur_ext{};
pool_pointer area_delimiter{};
pool_pointer ext_delimiter{};
UTF16_code file_name_quote_char{};
bool quoted_filename{};
bool name_in_progress{};
bool stop_at_space{};
str_number job_name{};
str_number format_ident{};
str_number output_file_name{};
str_number log_name{};
const char* output_file_extension{};
char* name_of_input_file{};
// Room for 1,024 bytes and the closing NUL; a longer path does not fit. Zero initialization makes
// it the empty string, the "none" state, from the start.
char abspath_of_input_file[1025]{};
int32_t format_default_length{};
char* TEX_format_default{};

// ---- Run-time values -------------------------------------------------------------------
int32_t epochseconds{};
int32_t microseconds{};
int32_t random_seed{};
int32_t randoms[55]{};
uint8_t j_random{};

// ---- Fonts -------------------------------------------------------------------------------
memory_word* font_info{};
font_index fmem_ptr{};
internal_font_number font_ptr{};
four_quarters* font_check{};
scaled* font_size{};
scaled* font_dsize{};
font_index* font_params{};
str_number* font_name{};
str_number* font_area{};
UTF16_code* font_bc{};
UTF16_code* font_ec{};
int32_t* font_glue{};
bool* font_used{};
int32_t* hyphen_char{};
int32_t* skew_char{};
font_index* bchar_label{};
nine_bits* font_bchar{};
nine_bits* font_false_bchar{};
int32_t* char_base{};
int32_t* width_base{};
int32_t* height_base{};
int32_t* depth_base{};
int32_t* italic_base{};
int32_t* lig_kern_base{};
int32_t* kern_base{};
int32_t* exten_base{};
int32_t* param_base{};
// Entries are untyped, so the code using one must know from elsewhere what it points to. Deleting
// through void* would run no destructor; cast to the real type first.
void** font_layout_engine{};
void** font_mapping{};
char* font_flags{};
int32_t* font_letter_space{};
four_quarters null_character{};
bool xtx_ligature_present{};
bool gave_char_warning_help{};
void* loaded_font_mapping{};
char loaded_font_flags{};
scaled loaded_font_letter_space{};
scaled loaded_font_design_size{};
UTF16_code* mapped_text{};
UTF16_code* native_text{};
int32_t native_text_size{};
int32_t native_len{};
int32_t save_native_len{};
internal_font_number main_f{};

// ---- Typesetting state shared by several topics -------------------------------------------
int32_t adjust_tail{};
int32_t pre_adjust_tail{};
int32_t pack_begin_line{};
int32_t last_badness{};
// One sum for each glue order: finite, fil, fill and filll. They stay separate because the highest
// order with a nonzero sum takes all the stretch: with 3pt and 1fil, only the fil glue grows.
scaled total_stretch[4]{};
scaled total_shrink[4]{};
int32_t last_leftmost_char{};
int32_t last_rightmost_char{};
int32_t just_box{};
int32_t LR_ptr{};
int32_t LR_problems{};
small_number cur_dir{};
int32_t disc_ptr[4]{};
int32_t cur_box{};
uint8_t cur_lang{};
int32_t l_hyf{};
int32_t r_hyf{};
int32_t init_cur_lang{};
int32_t init_l_hyf{};
int32_t init_r_hyf{};
int32_t hyf_char{};
int32_t cur_p{};
bool second_pass{};
scaled active_width[7]{};
// Each entry is one UTF-16 unit, so a character beyond U+FFFF fills two: U+1F600 is stored as D83D
// and DE00. hu, hc and hyf differ in length, and an index used on all three must not pass 4096,
// the last of hu.
int32_t hu[4097]{};
int32_t hc[4099]{};
// Where several patterns give a value for the same place the largest wins, and its parity decides:
// 2 against 3 leaves 3 and allows a hyphen, 3 against 4 leaves 4 and forbids it.
uint8_t hyf[4100]{};
int16_t hn{};
int32_t ha{};
int32_t hb{};
internal_font_number hf{};
int32_t hyf_bchar{};
int16_t hyphen_passed{};
int32_t init_list{};
bool init_lig{};
bool init_lft{};
bool output_active{};
int32_t insert_penalties{};
int32_t page_tail{};
uint8_t page_contents{};
scaled page_max_depth{};
int32_t best_page_break{};
int32_t least_page_cost{};
scaled best_size{};
scaled page_so_far[8]{};
int32_t last_glue{};
int32_t last_penalty{};
scaled last_kern{};
int32_t last_node_type{};
scaled best_height_plus_depth{};
int32_t dead_cycles{};
bool doing_leaders{};
int32_t cur_s{};
int32_t total_pages{};
scaled max_v{};
scaled max_h{};
int32_t max_push{};
int32_t last_bop{};
int32_t cur_align{};
int32_t cur_span{};
int32_t cur_loop{};
int32_t align_ptr{};
int32_t cur_head{};
int32_t cur_tail{};
int32_t cur_pre_head{};
int32_t cur_pre_tail{};
int32_t cur_mlist{};
memory_word empty_field{};
small_number cur_style{};
small_number cur_size{};
scaled cur_mu{};
bool mlist_penalties{};
internal_font_number cur_f{};
int32_t cur_c{};
four_quarters cur_i{};
scaled pdf_last_x_pos{};
scaled pdf_last_y_pos{};
scaled cur_h{};
scaled cur_v{};

// ---- XDV output -------------------------------------------------------------------------------
uint8_t* dvi_buf{};
int32_t dvi_limit{};
int32_t dvi_ptr{};
int32_t dvi_offset{};
int32_t dvi_gone{};
output_handle* dvi_file{};
scaled dvi_h{};
scaled dvi_v{};
internal_font_number dvi_f{};
int32_t down_ptr{};
int32_t right_ptr{};
scaled cur_page_width{};
scaled cur_page_height{};
scaled cur_h_offset{};
scaled cur_v_offset{};

// ---- Hyphenation and patterns --------------------------------------------------------------
str_number* hyph_word{};
int32_t* hyph_list{};
hyph_pointer* hyph_link{};
int32_t hyph_count{};
int32_t hyph_next{};
trie_pointer* trie_trl{};
trie_pointer* trie_tro{};
uint16_t* trie_trc{};
trie_pointer trie_max{};
bool trie_not_ready{};
UTF16_code* trie_c{};
trie_opcode* trie_o{};
trie_pointer* trie_l{};
trie_pointer* trie_r{};
trie_pointer* trie_hash{};
uint8_t* trie_taken{};
trie_pointer trie_ptr{};
int32_t hyph_start{};
int32_t hyph_index{};
int32_t max_hyph_char{};
int16_t hyf_distance[trie_op_size + 1]{};
int16_t hyf_num[trie_op_size + 1]{};
trie_opcode hyf_next[trie_op_size + 1]{};
// 256 entries, one for each value of an 8-bit language number such as cur_lang, so that number
// cannot index out of range.
int32_t op_start[256]{};
uint16_t trie_used[256]{};
int32_t trie_op_ptr{};
uint8_t trie_op_lang[trie_op_size + 1]{};
uint16_t trie_op_val[trie_op_size + 1]{};
// Reached through trie_op_hash, which adds trie_op_size so that negative keys work. Were that size
// 10, keys -10, 0 and 10 would land on entries 0, 10 and 20, the last of 21.
int32_t _trie_op_hash_array[2 * trie_op_size + 1]{};
int32_t max_op_used{};

// ---- Ligature and kern steps (character loop and hyphenation) -------------------------------
int32_t cur_l{};
int32_t cur_r{};
int32_t cur_q{};
int32_t lig_stack{};
bool ligature_present{};
bool lft_hit{};
bool rt_hit{};
bool cancel_boundary{};
int32_t space_class{char_class_limit};  // "ignored" until a character is seen
// Starts at the same marker as space_class. Zero would not do, since 0 is an ordinary character
// class and would look like a character already seen.
int32_t prev_class{char_class_limit};
bool ins_disc{};

// ---- Process-wide settings, written by the program entry before the run ----------------------
bool use_texlive{};
bool use_tectonic{};
bool use_quarvelle{};
bool regenerate_format{};
bool bake_format_only{};
bool prune_formats{};
bool preview_format{};
// This and the next two are borrowed pointers: the strings must stay valid for as long as the run
// reads them.
const char* plain_reason{};
const char* format_name{};
const char* primary_document{};
qvl_client* quarvelle{};
bool synctex_enabled{};
bool synctex_use_gz{};
bool synctex_quarvelle_extension{};

// ---- Format bake ------------------------------------------------------------------------------
bool format_lock_held{};
bool in_bake_child{};
bool bake_io_failed{};
// Null until a stream is opened. The C stdio calls do not accept a null stream, so test it before
// writing or closing.
FILE* dependency_tape{};

// Undoes what an earlier format load raised, so the next run does not inherit its sizes. It only
// assigns numbers and neither allocates nor frees, so call it before the tables are allocated;
// afterwards the capacities would no longer describe them. The list repeats the initializers at
// the top, and a new capacity has to be added in both places.
void reset_capacities() {
    hash_extra = default_hash_extra;
    hyph_size = default_hyph_size;
    trie_size = default_trie_size;
    pool_size = default_pool_size;
    string_vacancies = default_string_vacancies;
    pool_free = default_pool_free;
    max_strings = default_max_strings;
    strings_free = default_strings_free;
    font_mem_size = default_font_mem_size;
    font_max = default_font_max;
    buf_size = default_buf_size;
    nest_size = default_nest_size;
    max_in_open = default_max_in_open;
    param_size = default_param_size;
    save_size = default_save_size;
    stack_size = default_stack_size;
    expand_depth = default_expand_depth;
    max_print_line = default_max_print_line;
    error_line = default_error_line;
    half_error_line = default_half_error_line;
    max_reg_num = max_register_number;
    // Has to follow the reset of hash_extra. With eqtb_size 1000 and a default of 200 it gives
    // 1200; a leftover hash_extra of 500 would give 1500.
    eqtb_top = eqtb_size + hash_extra;
    // Copied from the line before, so the order matters: taken earlier, it would keep the previous
    // run's top.
    hash_top = eqtb_top;
}

}  // namespace qx
