// Every global of the engine that more than one topic uses, declared once and
// defined in xetex-globals.cpp. State that only one topic uses lives in that
// topic's own file. Tables are allocated per run (sizes from the capacities
// below) and are null between runs.
#pragma once

#include <cstdint>
#include <cstdio>

#include "xetex-constants.h"
#include "xetex-core.h"

namespace qx {

// ---- Capacities (run-time: set at the start of a run, raised by a format load) ----
extern int32_t hash_extra;
extern int32_t hyph_size;
extern int32_t trie_size;
extern int32_t pool_size;
extern int32_t string_vacancies;
extern int32_t pool_free;
extern int32_t max_strings;
extern int32_t strings_free;
extern int32_t font_mem_size;
extern int32_t font_max;
extern int32_t buf_size;
extern int32_t nest_size;
extern int32_t max_in_open;
extern int32_t param_size;
extern int32_t save_size;
extern int32_t stack_size;
extern int32_t expand_depth;
extern int32_t max_print_line;
extern int32_t error_line;
extern int32_t half_error_line;
extern int32_t max_reg_num;             // largest register number
extern const char* max_reg_help_line;  // the help line that states it
extern int32_t eqtb_top;  // eqtb_size + hash_extra
extern int32_t hash_top;  // last hash position allocated (eqtb_top)
// Sets every capacity above to its start value (before INITEX or a format load).
void reset_capacities();

// ---- Run mode and outcome ------------------------------------------------------
extern bool in_initex_mode;
extern run_history history;
extern uint8_t interaction;
extern bool halt_on_error_p;
extern bool file_line_error_style_p;
extern bool shell_escape_enabled;
extern bool semantic_pagination_enabled;
extern int32_t error_count;
extern bool deletions_allowed;
extern bool set_box_allowed;
extern bool use_err_help;
extern bool log_opened;
extern int32_t bad;
extern bool arith_error;
extern int32_t two_to_the[31];  // 2^k, k = 0..30
extern int32_t spec_log[29];    // entries 1..28 used by the random-number code
extern scaled tex_remainder;

// ---- Dynamic memory --------------------------------------------------------------
extern memory_word* mem;
extern int32_t lo_mem_max;
extern int32_t hi_mem_min;
extern int32_t mem_end;
extern int32_t rover;
extern int32_t avail;
extern int32_t var_used;
extern int32_t dyn_used;
extern int32_t temp_ptr;

// ---- Table of equivalents, hash and primitives ---------------------------------
extern memory_word* eqtb;           // eqtb_top + 1 (INITEX) or + 2 (format) entries
extern uint16_t* _xeq_level_array;  // levels of int_base .. eqtb_size, index (p - int_base)
extern hash_entry* hash;            // indexed by eqtb position; entries below hash_base unused
extern int32_t hash_used;
extern int32_t hash_high;
extern bool no_new_control_sequence;
extern int32_t cs_count;
extern hash_entry prim[prim_size + 1];
extern int32_t prim_used;
extern int32_t par_loc;
extern int32_t par_token;
extern int32_t write_loc;

// ---- String pool ---------------------------------------------------------------
extern UTF16_code* str_pool;
extern pool_pointer* str_start;  // indexed by string number - 65536
extern pool_pointer pool_ptr;
extern str_number str_ptr;
extern pool_pointer init_pool_ptr;
extern str_number init_str_ptr;

// ---- Printing ----------------------------------------------------------------------
extern uint8_t selector;
extern uint8_t old_setting;
extern int32_t tally;
extern int32_t term_offset;
extern int32_t file_offset;
extern UnicodeScalar trick_buf[256];  // error_line + 1 entries are used
extern int32_t trick_count;
extern int32_t first_count;
extern bool doing_special;
extern str_number texmf_log_name;
extern output_handle* stdout_handle;
extern output_handle* log_file;
extern output_handle* write_file[16];
extern bool write_open[18];
extern int32_t dig[23];
extern uint8_t help_ptr;
extern const char* help_line[6];
extern int32_t depth_threshold;
extern int32_t breadth_max;
extern int32_t font_in_short_display;
extern diagnostic_handle current_diagnostic;  // the diagnostic that printed text is captured into

// ---- Save stack, grouping, semantic nest ---------------------------------------
extern memory_word* save_stack;
extern int32_t save_ptr;
extern int32_t max_save_stack;
extern uint16_t cur_level;
extern uint8_t cur_group;
extern int32_t cur_boundary;
extern int32_t mag_set;
extern list_state_record* nest;
extern int32_t nest_ptr;
extern int32_t max_nest_stack;
extern list_state_record cur_list;
extern int16_t shown_mode;

// ---- Sparse arrays ------------------------------------------------------------------
extern int32_t sa_root[8];
extern int32_t cur_ptr;
extern memory_word sa_null;
extern int32_t sa_chain;
extern uint16_t sa_level;

// ---- Input ------------------------------------------------------------------------
extern in_state_record cur_input;
extern in_state_record* input_stack;
extern int32_t input_ptr;
extern int32_t max_in_stack;
extern UnicodeScalar* buffer;
extern int32_t first;
extern int32_t last;
extern int32_t max_buf_stack;
extern int32_t* param_stack;
extern int32_t param_ptr;
extern int32_t max_param_stack;
extern unicode_input_file** input_file;
extern int32_t* line_stack;
extern bool* eof_seen;
extern int32_t* grp_stack;
extern int32_t* if_stack;
extern str_number* source_filename_stack;
extern str_number* full_source_filename_stack;
extern int32_t in_open;
extern int32_t open_parens;
extern int32_t line;
extern int32_t base_ptr;
extern uint8_t scanner_status;
extern int32_t warning_index;
extern int32_t def_ref;
extern int32_t align_state;
extern bool force_eof;
extern int32_t pseudo_files;
extern unicode_input_file* read_file[16];
extern uint8_t read_open[17];
extern bool used_tectonic_coda_tokens;
extern int32_t xetex_tokens;  // tokens read: stamps every channel request

// ---- The current token and scanner results -----------------------------------------
extern uint16_t cur_cmd;
extern int32_t cur_chr;
extern int32_t cur_cs;
extern int32_t cur_tok;
extern int32_t cur_val;
extern int32_t cur_val1;
extern uint8_t cur_val_level;
extern int32_t radix;
extern glue_ord cur_order;
extern int32_t expand_depth_count;
extern bool is_in_csname;
extern int32_t long_state;
extern int32_t pstack[9];
extern int32_t cur_mark[5];
extern int32_t after_token;
extern bool long_help_seen;
extern int32_t last_lineno;

// ---- Conditionals ------------------------------------------------------------------
extern int32_t cond_ptr;
extern uint8_t if_limit;
extern int16_t cur_if;
extern int32_t if_line;
extern int32_t skip_line;

// ---- File names and jobs -------------------------------------------------------------
extern char* name_of_file;   // UTF-8, NUL-terminated
extern int32_t name_length;
extern UTF16_code* name_of_file16;
extern int32_t name_length16;
extern str_number cur_name;
extern str_number cur_area;
extern str_number cur_ext;
extern pool_pointer area_delimiter;
extern pool_pointer ext_delimiter;
extern UTF16_code file_name_quote_char;
extern bool quoted_filename;
extern bool name_in_progress;
extern bool stop_at_space;
extern str_number job_name;
extern str_number format_ident;
extern str_number output_file_name;
extern str_number log_name;
extern const char* output_file_extension;
extern char* name_of_input_file;         // name_of_file as last opened for input
extern char abspath_of_input_file[1025];  // host path of the last opened input, "" when none
extern int32_t format_default_length;
extern char* TEX_format_default;

// ---- Run-time values -------------------------------------------------------------------
extern int32_t epochseconds;
extern int32_t microseconds;
extern int32_t random_seed;
extern int32_t randoms[55];
extern uint8_t j_random;

// ---- Fonts -------------------------------------------------------------------------------
extern memory_word* font_info;
extern font_index fmem_ptr;
extern internal_font_number font_ptr;
extern four_quarters* font_check;
extern scaled* font_size;
extern scaled* font_dsize;
extern font_index* font_params;
extern str_number* font_name;
extern str_number* font_area;
extern UTF16_code* font_bc;
extern UTF16_code* font_ec;
extern int32_t* font_glue;
extern bool* font_used;
extern int32_t* hyphen_char;
extern int32_t* skew_char;
extern font_index* bchar_label;
extern nine_bits* font_bchar;
extern nine_bits* font_false_bchar;
extern int32_t* char_base;
extern int32_t* width_base;
extern int32_t* height_base;
extern int32_t* depth_base;
extern int32_t* italic_base;
extern int32_t* lig_kern_base;
extern int32_t* kern_base;
extern int32_t* exten_base;
extern int32_t* param_base;
extern void** font_layout_engine;
extern void** font_mapping;
extern char* font_flags;
extern int32_t* font_letter_space;
extern four_quarters null_character;
extern bool xtx_ligature_present;
extern bool gave_char_warning_help;
extern void* loaded_font_mapping;
extern char loaded_font_flags;
extern scaled loaded_font_letter_space;
extern scaled loaded_font_design_size;
extern UTF16_code* mapped_text;
extern UTF16_code* native_text;
extern int32_t native_text_size;
extern int32_t native_len;
extern int32_t save_native_len;
extern internal_font_number main_f;

// ---- Typesetting state shared by several topics -------------------------------------------
extern int32_t adjust_tail;
extern int32_t pre_adjust_tail;
extern int32_t pack_begin_line;
extern int32_t last_badness;
extern scaled total_stretch[4];
extern scaled total_shrink[4];
extern int32_t last_leftmost_char;
extern int32_t last_rightmost_char;
extern int32_t just_box;
extern int32_t LR_ptr;
extern int32_t LR_problems;
extern small_number cur_dir;
extern int32_t disc_ptr[4];
extern int32_t cur_box;
extern uint8_t cur_lang;
extern int32_t l_hyf;
extern int32_t r_hyf;
extern int32_t init_cur_lang;
extern int32_t init_l_hyf;
extern int32_t init_r_hyf;
extern int32_t hyf_char;
extern int32_t cur_p;             // the line breaker's current node (hyphenation works on it too)
extern bool second_pass;
extern scaled active_width[7];    // entries 1..6
extern int32_t hu[4097];          // the word being hyphenated, UTF-16 units
extern int32_t hc[4099];          // its hyphenation codes
extern uint8_t hyf[4100];         // odd: a hyphen is allowed after letter j
extern int16_t hn;
extern int32_t ha;
extern int32_t hb;
extern internal_font_number hf;
extern int32_t hyf_bchar;
extern int16_t hyphen_passed;
extern int32_t init_list;
extern bool init_lig;
extern bool init_lft;
extern bool output_active;
extern int32_t insert_penalties;
extern int32_t page_tail;
extern uint8_t page_contents;
extern scaled page_max_depth;
extern int32_t best_page_break;
extern int32_t least_page_cost;
extern scaled best_size;
extern scaled page_so_far[8];
extern int32_t last_glue;
extern int32_t last_penalty;
extern scaled last_kern;
extern int32_t last_node_type;
extern scaled best_height_plus_depth;
extern int32_t dead_cycles;
extern bool doing_leaders;
extern int32_t cur_s;
extern int32_t total_pages;
extern scaled max_v;
extern scaled max_h;
extern int32_t max_push;
extern int32_t last_bop;
extern int32_t cur_align;
extern int32_t cur_span;
extern int32_t cur_loop;
extern int32_t align_ptr;
extern int32_t cur_head;
extern int32_t cur_tail;
extern int32_t cur_pre_head;
extern int32_t cur_pre_tail;
extern int32_t cur_mlist;
extern memory_word empty_field;  // an empty math field: info null, link 0
extern small_number cur_style;
extern small_number cur_size;
extern scaled cur_mu;
extern bool mlist_penalties;
extern internal_font_number cur_f;
extern int32_t cur_c;
extern four_quarters cur_i;
extern scaled pdf_last_x_pos;
extern scaled pdf_last_y_pos;
extern scaled cur_h;
extern scaled cur_v;

// ---- XDV output -------------------------------------------------------------------------------
extern uint8_t* dvi_buf;       // 16,384 bytes used as two halves
extern int32_t dvi_limit;
extern int32_t dvi_ptr;
extern int32_t dvi_offset;
extern int32_t dvi_gone;
extern output_handle* dvi_file;
extern scaled dvi_h;
extern scaled dvi_v;
extern internal_font_number dvi_f;
extern int32_t down_ptr;
extern int32_t right_ptr;
extern scaled cur_page_width;
extern scaled cur_page_height;
extern scaled cur_h_offset;
extern scaled cur_v_offset;

// ---- Hyphenation and patterns --------------------------------------------------------------
extern str_number* hyph_word;
extern int32_t* hyph_list;
extern hyph_pointer* hyph_link;
extern int32_t hyph_count;
extern int32_t hyph_next;
extern trie_pointer* trie_trl;
extern trie_pointer* trie_tro;
extern uint16_t* trie_trc;
extern trie_pointer trie_max;
extern bool trie_not_ready;
extern UTF16_code* trie_c;
extern trie_opcode* trie_o;
extern trie_pointer* trie_l;
extern trie_pointer* trie_r;
extern trie_pointer* trie_hash;
extern uint8_t* trie_taken;
extern trie_pointer trie_ptr;
extern int32_t hyph_start;
extern int32_t hyph_index;
extern int32_t max_hyph_char;
extern int16_t hyf_distance[trie_op_size + 1];
extern int16_t hyf_num[trie_op_size + 1];
extern trie_opcode hyf_next[trie_op_size + 1];
extern int32_t op_start[256];
extern uint16_t trie_used[256];
extern int32_t trie_op_ptr;
extern uint8_t trie_op_lang[trie_op_size + 1];
extern uint16_t trie_op_val[trie_op_size + 1];
extern int32_t _trie_op_hash_array[2 * trie_op_size + 1];  // indexed -trie_op_size .. trie_op_size
inline int32_t& trie_op_hash(int32_t k) { return _trie_op_hash_array[k + trie_op_size]; }
extern int32_t max_op_used;

// ---- Ligature and kern steps (character loop and hyphenation) -------------------------------
extern int32_t cur_l;
extern int32_t cur_r;
extern int32_t cur_q;
extern int32_t lig_stack;
extern bool ligature_present;
extern bool lft_hit;
extern bool rt_hit;
extern bool cancel_boundary;
extern int32_t space_class;  // inter-character class of the last character
extern int32_t prev_class;   // and of the one before it
extern bool ins_disc;

// ---- Process-wide settings, written by the program entry before the run ----------------------
extern bool use_texlive;
extern bool use_tectonic;
extern bool use_quarvelle;
extern bool regenerate_format;
extern bool bake_format_only;
extern bool prune_formats;
extern bool preview_format;
extern const char* plain_reason;
extern const char* format_name;
extern const char* primary_document;
extern qvl_client* quarvelle;  // the channel client of a driver run, else null
extern bool synctex_enabled;
extern bool synctex_use_gz;
extern bool synctex_quarvelle_extension;

// ---- Format bake ------------------------------------------------------------------------------
extern bool format_lock_held;
extern bool in_bake_child;
extern bool bake_io_failed;
extern FILE* dependency_tape;

}  // namespace qx
