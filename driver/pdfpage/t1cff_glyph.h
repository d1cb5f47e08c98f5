// The Type 1 charstring interpreter: one glyph program in, a neutral
// description out (absolute path items, stem hints gathered into hint sets,
// the advance width, the parts of an accented glyph). The CFF writer turns
// the description into a Type 2 charstring.
//
// State of one description (t1cff_glyph), owned by the caller:
//   fresh      zeroed by the caller, who sets `font` and `generation` = 1;
//   running    run() on the glyph's own program; run() re-enters itself for
//              every callsubr, with `depth` counting the nesting;
//   finished   run() returned; `end` tells that endchar or seac was reached,
//              `error` that the program failed (the conversion is given up).
// Invariants while running:
//   - `work` only grows, and nothing more happens once it passes kWorkLimit:
//     every token, every stem-table probe and every stem copied into a hint
//     set costs one unit, so a hostile program (endless subroutine calls
//     within the depth limit, stem floods) ends in bounded time;
//   - `stems` holds at most kMaxStems entries, each present once: the slots of
//     `stem_slots` stamped with the current `generation` index them;
//   - every drawing item is preceded by a hint-set item whenever the stems
//     changed since the previous drawing item;
//   - every coordinate stored in an item or stem is finite and below 2^40 in
//     magnitude, so rounding it to 1/65536 fits 64 bits.
// Single-threaded: a description is used by one caller at a time; the font it
// reads is never written.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "t1cff.h"

namespace t1cff {

constexpr int kWorkLimit = 65536;
constexpr int kMaxStems = 512;
constexpr int kMaxStack = 96;
constexpr int kMaxDepth = 11;
constexpr int kStemSlots = 1024;

enum item_kind { ITEM_MOVE = 0, ITEM_LINE = 1, ITEM_CURVE = 2, ITEM_FLEX = 3, ITEM_HINTS = 4 };

// Move/line: the end point. Curve: three points. Flex: six points and the
// depth. Hint-set change: the index of the hint set that applies from here.
struct item {
    int kind;
    double v[13];
};

struct stem {
    int horizontal;    // 1 horizontal, 0 vertical
    double position;   // bottom or left edge, absolute
    double width;
};

struct hint_set {
    std::vector<stem> stems;
};

struct stem_slot {
    uint32_t stamp;
    int index;
};

struct glyph {
    const t1cff_font* font = nullptr;
    std::vector<item> items;
    std::vector<stem> stems;  // the current stems
    stem_slot stem_slots[kStemSlots] = {};
    uint32_t generation = 1;  // slots stamped 0 are free in a fresh description
    bool stems_changed = false;
    std::vector<hint_set> hint_sets;

    double x = 0, y = 0;      // current point
    double sbx = 0, sby = 0;  // side bearing
    double width = 0;         // advance width

    double stack[kMaxStack];
    int sp = 0;

    double results[16];  // othersubr results
    int result_count = 0, result_next = 0;

    bool flex = false;
    double flex_x = 0, flex_y = 0;
    double flex_moves[16][2];
    int flex_count = 0;

    bool seac = false;
    double accent_x = 0, accent_y = 0;
    int base_code = 0, accent_code = 0;

    bool end = false, error = false;
    int depth = 0;
    int work = 0;
    long hint_replacements = 0, flexes = 0;
};

// Interprets one charstring into the description (see the state note above).
// Never throws; a failure sets g->error.
void run(glyph* g, const unsigned char* cs, size_t length);

// Path and stem routines of run(), public for the tests.
void stem_add(glyph* g, int horizontal, double position, double width);
void do_move(glyph* g, double dx, double dy);
void do_line(glyph* g, double dx, double dy);
void do_curve(glyph* g, double dx1, double dy1, double dx2, double dy2, double dx3, double dy3);
void path_op(glyph* g);
void it_add(glyph* g, int kind, const double* values, int count);

// A stem value in 1/65536 units: the key under which stems are compared.
inline int64_t stem_key(double v) { return std::llround(v * 65536.0); }

// Reader helpers, public for the tests. get_num: 1 with the value of `key`
// (e.g. "/BlueScale"), or 0 when absent or not a finite number. get_array: the
// number of values stored (at most `max`); 0 when absent or when any value is
// not finite. Both search [text, text + length) only.
int get_num(const char* text, size_t length, const char* key, double* value);
int get_array(const char* text, size_t length, const char* key, double* values, int max);
// A decrypted copy of a charstring without its lenIV leading bytes (kept as
// they are when lenIV is negative: the program is not encrypted).
std::vector<unsigned char> dup_cs(const unsigned char* bytes, size_t length, int len_iv);

// The index of a name among the CFF standard strings, or -1.
int cff_std_sid(const char* name);
extern const char* const cff_std_strings[391];

}  // namespace t1cff
