// A minimal engine for tests: the tables of INITEX without its start-up.
#include "bare_engine.h"

#include <cstdlib>
#include <string>

namespace qxtest {

using namespace qx;

namespace {

template <typename T>
T* table(size_t n) {
    return static_cast<T*>(std::calloc(n, sizeof(T)));
}

template <typename T>
void release(T*& p) {
    std::free(p);
    p = nullptr;
}

void lay_out_mem() {
    mem = table<memory_word>(static_cast<size_t>(mem_top) + 2);
    initialize_mem();
}

void lay_out_eqtb() {
    eqtb = table<memory_word>(static_cast<size_t>(eqtb_top) + 2);
    hash = table<hash_entry>(static_cast<size_t>(eqtb_top) + 2);
    _xeq_level_array = table<uint16_t>(static_cast<size_t>(eqtb_size - int_base) + 1);
    initialize_eqtb();
    int_par(new_line_char_code) = -1;
    hash_used = frozen_control_sequence;
    hash_high = 0;
    prim_used = prim_size;
    for (auto& p : prim) p = hash_entry{};
    no_new_control_sequence = false;
}

void lay_out_pool() {
    str_pool = table<UTF16_code>(static_cast<size_t>(pool_size) + 1);
    str_start = table<pool_pointer>(static_cast<size_t>(max_strings - first_pool_string) + 2);
    pool_ptr = 0;
    str_ptr = first_pool_string;
    str_start[0] = 0;
    init_str_ptr = first_pool_string;
    init_pool_ptr = 0;
    load_pool_strings(pool_size - string_vacancies);
    init_str_ptr = str_ptr;
    init_pool_ptr = pool_ptr;
}

void lay_out_stacks() {
    buffer = table<UnicodeScalar>(static_cast<size_t>(buf_size) + 1);
    input_stack = table<in_state_record>(static_cast<size_t>(stack_size) + 1);
    nest = table<list_state_record>(static_cast<size_t>(nest_size) + 1);
    save_stack = table<memory_word>(static_cast<size_t>(save_size) + 1);
    param_stack = table<int32_t>(static_cast<size_t>(param_size) + 1);
    line_stack = table<int32_t>(static_cast<size_t>(max_in_open) + 2);
    eof_seen = table<bool>(static_cast<size_t>(max_in_open) + 2);
    grp_stack = table<int32_t>(static_cast<size_t>(max_in_open) + 2);
    if_stack = table<int32_t>(static_cast<size_t>(max_in_open) + 2);
    source_filename_stack = table<str_number>(static_cast<size_t>(max_in_open) + 2);
    full_source_filename_stack = table<str_number>(static_cast<size_t>(max_in_open) + 2);
    input_ptr = 0;
    in_open = 0;
    line = 0;
    first = 1;
    last = 1;
    cur_input = in_state_record{};
    cur_input.state = new_line;
    cur_input.start = 1;
    cur_input.loc = 1;
    cur_input.limit = 0;
    cur_input.name = name_terminal;
    nest_ptr = 0;
    cur_list = list_state_record{};
    cur_list.mode = vmode;
    cur_list.head = contrib_head;
    cur_list.tail = contrib_head;
    prev_depth() = ignore_depth;
    save_ptr = 0;
    cur_level = level_one;
    cur_group = bottom_level;
    cur_boundary = 0;
    shown_mode = 0;
    page_contents = 0;
    page_tail = page_head;
    link(page_head) = null_pointer;
    cond_ptr = null_pointer;
    scanner_status = normal_scan;
    align_state = 1000000;
}

}  // namespace

BareEngine::BareEngine() {
    set_output_capture(&capture_);
    reset_capacities();
    in_initex_mode = false;
    history = spotless;
    interaction = scroll_mode;
    error_count = 0;
    help_ptr = 0;
    use_err_help = false;
    log_opened = false;
    job_name = 0;
    doing_special = false;
    current_diagnostic = nullptr;
    ttbc_diag_abandon();
    lay_out_mem();
    lay_out_eqtb();
    lay_out_pool();
    lay_out_stacks();
    font_max = 0;  // only the null font exists
    font_name = table<str_number>(1);
    for (char c : std::string("nullfont")) str_pool[pool_ptr++] = static_cast<UTF16_code>(c);
    font_name[0] = make_string();
    hash[font_id_base].text = font_name[0];
    stdout_handle = ttstub_output_open_stdout();
    log_file = nullptr;
    selector = term_only;
    term_offset = 0;
    file_offset = 0;
    tally = 0;
}

BareEngine::~BareEngine() {
    if (current_diagnostic != nullptr) capture_to_diagnostic(nullptr);
    if (log_file != nullptr) ttstub_output_close(log_file);
    log_file = nullptr;
    ttstub_output_close(stdout_handle);
    stdout_handle = nullptr;
    release(mem);
    release(eqtb);
    release(hash);
    release(_xeq_level_array);
    release(str_pool);
    release(str_start);
    release(buffer);
    release(input_stack);
    release(nest);
    release(save_stack);
    release(param_stack);
    release(line_stack);
    release(eof_seen);
    release(grp_stack);
    release(if_stack);
    release(source_filename_stack);
    release(full_source_filename_stack);
    release(font_name);
    reset_capacities();
    set_output_capture(nullptr);
}

std::string BareEngine::file(const std::string& name) const {
    auto it = capture_.files.find(name);
    return it == capture_.files.end() ? std::string() : it->second;
}

void BareEngine::clear_output() {
    capture_.terminal.clear();
    term_offset = 0;
    file_offset = 0;
    for (auto& [name, bytes] : capture_.files) bytes.clear();
}

str_number BareEngineTest::make_str(std::u32string_view text) {
    for (char32_t c : text) {
        if (c >= 0x10000) {
            str_pool[pool_ptr++] = static_cast<UTF16_code>(0xD800 + ((c - 0x10000) >> 10));
            str_pool[pool_ptr++] = static_cast<UTF16_code>(0xDC00 + (c & 0x3FF));
        } else {
            str_pool[pool_ptr++] = static_cast<UTF16_code>(c);
        }
    }
    return make_string();
}

int32_t BareEngineTest::cs(std::u32string_view name) {
    int32_t j = first;
    for (char32_t c : name) buffer[first++] = static_cast<UnicodeScalar>(c);
    int32_t p = id_lookup(j, static_cast<int32_t>(name.size()));
    first = j;
    return p;
}

int32_t BareEngineTest::chr(int32_t c) {
    int32_t p = get_avail();
    font(p) = 0;
    character(p) = static_cast<uint16_t>(c);
    return p;
}

std::string BareEngineTest::units_since(pool_pointer start) {
    std::string out;
    for (pool_pointer k = start; k < pool_ptr; ++k) {
        UTF16_code u = str_pool[k];
        if (u < 0x80) {
            out += static_cast<char>(u);
        } else {
            char hex[8];
            snprintf(hex, sizeof hex, "\\u%04X", u);
            out += hex;
        }
    }
    return out;
}

}  // namespace qxtest
