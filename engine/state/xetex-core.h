// Basic engine types: the 8-byte memory word and its views, and the records
// (hash entries, list states, input states) that the global tables are made of.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

namespace qx {

using scaled = int32_t;        // 16.16 fixed point, in TeX points
using halfword = int32_t;      // a pointer into mem, or a token, or a value
using quarterword = uint16_t;
using small_number = int16_t;
using str_number = int32_t;    // string number: < 65536 one UTF-16 unit, else a pool string
using pool_pointer = int32_t;
using UTF16_code = uint16_t;
using UnicodeScalar = int32_t;
using glue_ratio = double;
using trie_pointer = int32_t;
using trie_opcode = uint16_t;
using hyph_pointer = uint16_t;
using internal_font_number = int32_t;
using font_index = int32_t;
using nine_bits = int32_t;
using save_pointer = int32_t;

// One cell of mem, eqtb, save_stack and font_info. The byte positions of every
// view are fixed: node type/subtype, token info/link and the eqtb fields all rely
// on them, and the format file writes a word as one 64-bit unit.
struct two_halves {
    int32_t s0;  // byte 0: left half, info
    int32_t s1;  // byte 4: right half, link; the scaled value of a word
};
struct four_quarters {
    uint16_t s0;  // byte 0: subtype (nodes), eq_level, save_level
    uint16_t s1;  // byte 2: type (nodes), eq_type, save_type
    uint16_t s2;  // byte 4
    uint16_t s3;  // byte 6
};
union memory_word {
    two_halves b32;
    four_quarters b16;
    double gr;
    void* ptr;
};

static_assert(std::endian::native == std::endian::little, "the engine's memory word views assume a little-endian machine");
static_assert(sizeof(void*) == 8, "the pointer view must fill the memory word");
static_assert(sizeof(memory_word) == 8 && alignof(memory_word) == 8);
static_assert(offsetof(two_halves, s0) == 0 && offsetof(two_halves, s1) == 4);
static_assert(offsetof(four_quarters, s0) == 0 && offsetof(four_quarters, s1) == 2 &&
              offsetof(four_quarters, s2) == 4 && offsetof(four_quarters, s3) == 6);
static_assert(sizeof(double) == 8);

// eqtb entries and save-stack entries are memory words read through these fields:
//   eq_level  = b16.s0 (byte 0), eq_type = b16.s1 (byte 2), equiv = b32.s1 (byte 4)
//   save_level = b16.s0, save_type = b16.s1, save_index = b32.s1
using eqtb_entry = memory_word;

struct hash_entry {
    int32_t next;  // next position of the collision chain, 0 for none
    int32_t text;  // string number of the name, 0 for an empty slot (prim: string number + 1)
};
static_assert(sizeof(hash_entry) == 8 && offsetof(hash_entry, text) == 4);

// One level of the semantic nest.
struct list_state_record {
    int16_t mode;
    int32_t head;
    int32_t tail;
    int32_t eTeX_aux;
    int32_t prev_graf;
    int32_t mode_line;
    memory_word aux;  // prev_depth (b32.s1) | space_factor (b32.s0) + clang (b32.s1) | incompleat noad (b32.s1)
};

// One level of the input stack.
struct in_state_record {
    uint16_t state;  // token_list (0), mid_line, skip_blanks, new_line
    uint16_t index;  // in_open for a text line, token-list type for a token list
    int32_t start;
    int32_t loc;
    int32_t limit;
    int32_t name;
    int32_t synctex_tag;
};

// Host input and output handles; owned by the host bridge.
struct input_handle;
struct output_handle;
// A host diagnostic being built (error or warning text captured from printing).
struct host_diagnostic;
using diagnostic_handle = host_diagnostic*;
// The engine end of the driver channel.
struct qvl_client;
// The kind of file asked of the host bridge; its values and tags are the bridge's.
enum file_kind : int32_t;
// One open text input with its decoding state (made by u_open_in, freed by u_close).
struct unicode_input_file {
    input_handle* handle;      // null for the terminal entry input_file[0]
    int64_t saved_char;        // a decoded character held back for the next read, -1 for none
    uint16_t skip_next_lf;     // the last line ended with CR: drop a following LF
    uint16_t encoding_mode;    // 0 auto, 1 UTF-8, 2 UTF-16BE, 3 UTF-16LE, 4 bytes, 5 ICU converter
    void* conversion_data;     // the ICU converter in mode 5, else null
};
static_assert(sizeof(unicode_input_file) == 32);

// Glyph assembly of an OpenType MATH font (owned by the caller of get_ot_assembly_ptr).
struct GlyphAssembly;

// Four floats: x, y, width, height of a picture's bounds.
struct real_rect {
    float x, y, wd, ht;
};

// Outcome of a run, returned by tt_run_engine; ordered from best to worst.
enum run_history : uint8_t {
    spotless = 0,
    warning_issued = 1,
    error_message_issued = 2,
    fatal_error_stop = 3,
};

}  // namespace qx
