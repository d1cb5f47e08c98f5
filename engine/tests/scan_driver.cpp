// Helpers for tests that drive the scanners and the assignments directly.
#include "scan_driver.h"

#include <sstream>

#include "xetex_reference.h"

namespace qxtest {

using namespace qx;

int32_t ScanTest::stop_cs = 0;

void ScanTest::SetUp() {
    EngineTest::SetUp();
    cat_code('{') = left_brace;
    cat_code('}') = right_brace;
    cat_code('#') = mac_param;
    stop_cs = cs(U"STOP");
    // As a relax command the sentinel is unexpandable, so get_x_token delivers it like get_token
    // does, and both reading loops can stop on its cur_cs.
    eq_type(stop_cs) = relax;
    equiv(stop_cs) = 0x7777;
    interaction = nonstop_mode;
}

int32_t ScanTest::cs(std::u32string_view name) {
    int32_t n = static_cast<int32_t>(name.size());
    // The name is laid out from first on, where id_lookup expects it; whatever the buffer held
    // there is overwritten.
    for (int32_t k = 0; k < n; ++k) buffer[first + k] = static_cast<UnicodeScalar>(name[k]);
    bool saved = no_new_control_sequence;
    no_new_control_sequence = false;
    // A one-character name has no hash entry: its position is single_base plus the character code.
    // Longer names are entered by id_lookup, which needs no_new_control_sequence to be false.
    int32_t p = n == 1 ? single_base + static_cast<int32_t>(name[0]) : id_lookup(first, n);
    no_new_control_sequence = saved;
    return p;
}

void ScanTest::input(std::u32string_view text) {
    std::u32string line(text);
    line += U"\\STOP";
    feed(line);
}

std::string ScanTest::rest() {
    std::string out;
    for (;;) {
        get_token();
        if (cur_cs == stop_cs) {
            drop_finished_levels();
            return out;
        }
        if (cur_cs == 0) {
            out += static_cast<char>(cur_chr);
            continue;
        }
        out += '\\';
        // From hash_base on, the name is a pool string, which ends where the next string starts;
        // below that, the position itself encodes the single character.
        if (cur_cs >= hash_base) {
            str_number s = hash[cur_cs].text;
            for (pool_pointer k = str_start[s - first_pool_string]; k < str_start[s + 1 - first_pool_string]; ++k)
                out += static_cast<char>(str_pool[k]);
        } else {
            out += static_cast<char>(cur_cs - single_base);
        }
        out += ' ';
    }
}

void ScanTest::assign(std::u32string_view text) {
    input(text);
    for (;;) {
        get_x_token();
        if (cur_cs == stop_cs) {
            drop_finished_levels();
            return;
        }
        // Commands up to max_non_prefixed_command are dropped without any effect, so a stray
        // character in the text goes unnoticed.
        if (cur_cmd > max_non_prefixed_command) prefixed_command();
    }
}

namespace {

// What a printing procedure prints, caught in the pool and given back.
template <typename Print>
std::string printed(Print print) {
    uint8_t saved = selector;
    selector = new_string;
    pool_pointer start = pool_ptr;
    print();
    std::string out;
    for (pool_pointer k = start; k < pool_ptr; ++k) out += static_cast<char>(str_pool[k]);
    // Moving pool_ptr back discards the caught text before it becomes a string, so str_ptr and the
    // pool stay as they were.
    pool_ptr = start;
    selector = saved;
    return out;
}

}  // namespace

std::string ScanTest::spec_text(int32_t p, const char* unit) {
    return printed([&] { print_spec(p, unit); });
}

std::string ScanTest::scaled_text(scaled s) {
    return printed([&] { print_scaled(s); }) + "pt";
}

int ScanTest::occurrences(const std::string& needle) const {
    std::string t = terminal();
    int n = 0;
    for (size_t at = t.find(needle); at != std::string::npos; at = t.find(needle, at + needle.size())) ++n;
    return n;
}

std::string utf8(std::u32string_view s) {
    std::string out;
    for (char32_t c : s) out += static_cast<char>(c);
    return out;
}

std::vector<std::string> xetex_shown_values(const std::string& document) {
    std::string log = xetex_initex_log(document);
    std::vector<std::string> values;
    std::istringstream lines(log);
    std::string line;
    while (std::getline(lines, line)) {
        // A line "> 1.5pt." has 8 characters; leaving out the leading two and the final period
        // gives the 5 characters "1.5pt".
        if (line.size() >= 3 && line.compare(0, 2, "> ") == 0 && line.back() == '.') {
            values.push_back(line.substr(2, line.size() - 3));
        }
    }
    return values;
}

}  // namespace qxtest
