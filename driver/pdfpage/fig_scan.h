// The figure scanner: a bounded, read-only reader of the carrier PDF that
// answers two questions about a figure's Form XObject before the figure rule
// decides between vector and raster: how many drawing operators it takes, and
// whether it uses colour or blend features PDFium would render otherwise.
// It never builds an object tree: it tokenizes in place, finds objects through
// the last classic cross-reference table, walks references with a visited set
// and streams content through zlib.
//
// State (one fig_scan per counted figure, freed after it; main thread only):
//   running   every step (examined byte, hash probe) is charged to `steps`;
//   stopped   `stop` set together with FIG_COST_UNKNOWN or FIG_TOO_LARGE: every
//             routine then returns at once, so one failure ends the scan.
// Invariants: steps never pass step_limit without stopping; the content total
// never passes 64 MiB; walks go at most 48 deep and nested forms 8 deep; at
// most 65536 objects are visited.
//
// The readers (find_obj, key_pos, read_ref ...) also serve the carrier code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct fig_names;

struct fig_tok {
    int type = 0;  // FT_*
    int64_t start = 0, end = 0;
};

enum : int {
    FT_END = 0,
    FT_REGULAR = 1,
    FT_NAME = 2,
    FT_DICT_OPEN = 3,
    FT_DICT_CLOSE = 4,
    FT_ARRAY_OPEN = 5,
    FT_ARRAY_CLOSE = 6,
    FT_OTHER = 7,
};

struct fig_scan {
    const unsigned char* data = nullptr;
    int64_t len = 0;
    int flags = 0;  // FIG_COST_UNKNOWN, FIG_TOO_LARGE, FIG_COLOUR, FIG_BLEND
    int stop = 0;
    int64_t ceiling = 1000000;
    uint64_t content_total = 0;
    uint64_t probes = 0;
    uint64_t steps = 0;
    uint64_t step_limit = 0;
    int64_t xref_at = -2;  // position of "xref"; -2 not looked for yet, -1 none

    // Open-addressing tables; key 0 marks an empty slot (object 0 never exists).
    std::vector<int64_t> memo_keys, memo_counts;
    size_t memo_count = 0;
    std::vector<int64_t> seen_keys;
    size_t seen_count = 0;
    std::vector<int64_t> nmo_keys;
    std::vector<fig_names*> nmo_values;
    size_t nmo_count = 0;
};

void fig_scan_init(fig_scan* s, const unsigned char* data, size_t len, int64_t ceiling);
void fig_scan_free(fig_scan* s);

// Marks the figure's features (colour, blend) and size from its form object.
void walk_obj(fig_scan* s, int64_t number, int depth);
// Operators of a Form XObject, nested forms included, memoised.
int64_t form_ops(fig_scan* s, int64_t number, int depth);

// The next token from pos (before end), charging the bytes it passes.
fig_tok next_tok(fig_scan* s, int64_t pos, int64_t end);
// An indirect object's body: start just after "obj", end at "endobj".
bool find_obj(fig_scan* s, int64_t number, int64_t* start, int64_t* end);
// Position of a regular token equal to the keyword, or -1 (stream data skipped).
int64_t find_kw(fig_scan* s, int64_t start, int64_t end, const char* keyword);
// Just after the key in the first dictionary from start, or -1.
int64_t key_pos(fig_scan* s, int64_t start, int64_t end, const char* key);
// The dictionary at pos, inline or by reference: its "<<" and just after its ">>".
bool dict_at(fig_scan* s, int64_t pos, int64_t end, int64_t* dstart, int64_t* dend);
// A reference "n g R" at pos (after white space): n, with *pos past the R; else -1.
int64_t read_ref(fig_scan* s, int64_t* pos, int64_t end);
// A non-negative decimal after white space, else -1.
int64_t read_uint(fig_scan* s, int64_t* pos, int64_t end);
// A real number after white space: sign, digits, at most one point.
bool read_real(fig_scan* s, int64_t* pos, int64_t end, double* out);
bool tok_is(const fig_scan* s, const fig_tok& t, const char* literal);
bool is_regular(unsigned char c);
bool is_white(unsigned char c);
// 1 when the key is new (added), 0 when it was there or the set failed.
int seen_add(fig_scan* s, int64_t key);
// Position of the last occurrence of the word in the data, or -1.
int64_t last_of(const fig_scan* s, const char* word, int64_t before);

// Operators and flags of the figure whose form is object `form` of the carrier.
void fig_scan_figure(const unsigned char* data, size_t len, int64_t form, int64_t ceiling, int64_t* operators,
                     int* flags);
