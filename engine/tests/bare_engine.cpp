// A minimal engine for tests: the tables of INITEX without its start-up.
#include "bare_engine.h"

#include <cstdlib>
#include <string>

namespace qxtest {

using namespace qx;

namespace {

// The contents INITEX gives its tables before the primitives are entered.
void fill_tables() {
    initialize_mem();
    initialize_eqtb();
    // Set after initialize_eqtb, which would otherwise overwrite it; -1 matches no character, so
    // none acts as a line break.
    int_par(new_line_char_code) = -1;
    hash_used = frozen_control_sequence;
    hash_high = 0;
    prim_used = prim_size;
    no_new_control_sequence = false;
    pool_ptr = 0;
    str_ptr = first_pool_string;
    str_start[0] = 0;
    init_str_ptr = first_pool_string;
    init_pool_ptr = 0;
    load_pool_strings(pool_size - string_vacancies);
    // Taken again after loading, so that overflow messages count just the room left beyond the
    // preloaded strings.
    init_str_ptr = str_ptr;
    init_pool_ptr = pool_ptr;
}

// The input state the run's start-up gives before the primary input.
void start_input_state() {
    input_ptr = 0;
    in_open = 0;
    line = 0;
    first = 1;
    last = 1;
    cur_input = in_state_record{};
    cur_input.state = new_line;
    cur_input.start = 1;
    cur_input.loc = 1;
    // The limit lies below loc, so the base line counts as already used up.
    cur_input.limit = 0;
    cur_input.name = name_terminal;
    link(page_head) = null_pointer;
    scanner_status = normal_scan;
    align_state = 1000000;
}

}  // namespace

BareEngine::BareEngine() {
    // Capture starts before any output is opened, and the destructor removes it last, so closing
    // and clean-up still write into capture_.
    set_output_capture(&capture_);
    reset_capacities();
    // The flag is on just while the tables are laid out; code run later by a test sees it off.
    in_initex_mode = true;
    tt_lay_out_tables();
    in_initex_mode = false;
    fill_tables();
    start_input_state();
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
    font_max = 0;  // only the null font exists
    font_name = static_cast<str_number*>(std::calloc(1, sizeof(str_number)));
    // Going through std::string leaves out the literal's closing zero, which would otherwise
    // become a ninth unit of the name.
    for (char c : std::string("nullfont")) str_pool[pool_ptr++] = static_cast<UTF16_code>(c);
    font_name[0] = make_string();
    hash[font_id_base].text = font_name[0];
    stdout_handle = ttstub_output_open_stdout();
    log_file = nullptr;
    // No log file exists yet, so printing must go to the terminal alone.
    selector = term_only;
    term_offset = 0;
    file_offset = 0;
    tally = 0;
}

BareEngine::~BareEngine() {
    if (current_diagnostic != nullptr) capture_to_diagnostic(nullptr);
    if (log_file != nullptr) ttstub_output_close(log_file);
    log_file = nullptr;
    tt_cleanup();
    reset_capacities();
    set_output_capture(nullptr);
}

// A file never opened and one opened but left empty both give an empty string.
std::string BareEngine::file(const std::string& name) const {
    auto it = capture_.files.find(name);
    return it == capture_.files.end() ? std::string() : it->second;
}

void BareEngine::clear_output() {
    capture_.terminal.clear();
    // The line offsets go back to zero with the text, or the next print_nl would start with a
    // stray line break.
    term_offset = 0;
    file_offset = 0;
    for (auto& [name, bytes] : capture_.files) bytes.clear();
}

// Equal texts are not merged: two calls with the same text give two string numbers. Room in the
// pool is not checked, so keep texts short.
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
    // The name is written at first as scratch space, and first is put back after the lookup so
    // that the buffer does not fill up over many calls.
    int32_t j = first;
    for (char32_t c : name) buffer[first++] = static_cast<UnicodeScalar>(c);
    int32_t p = id_lookup(j, static_cast<int32_t>(name.size()));
    first = j;
    return p;
}

int32_t BareEngineTest::chr(int32_t c) {
    int32_t p = get_avail();
    font(p) = 0;
    // Just the low 16 bits are kept: 0x10041 would be stored as 0x41.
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

int32_t free_var_words() {
    int32_t total = 0;
    int32_t p = qx::rover;
    // The free blocks form a ring with no null end, so the test comes after the step, when p is
    // back at the starting block.
    do {
        total += qx::node_size(p);
        p = qx::rlink(p);
    } while (p != qx::rover);
    return total;
}

int32_t avail_length() {
    int32_t n = 0;
    for (int32_t p = qx::avail; p != qx::null_pointer; p = qx::link(p)) ++n;
    return n;
}

}  // namespace qxtest
