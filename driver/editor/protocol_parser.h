// Resumable parsers of the command stream on standard input, in its two
// spellings: s-expressions (the default) and JSON. Input arrives in chunks of
// any size; a token, string or command may be split across chunks. Each call
// consumes bytes until the first complete top-level value and returns the
// position just past it (begin itself when the value came whole from bytes read
// again after a recovery), or null when the chunk ran out first. Values are built
// on a value stack; errors are thrown through the context.
//
// An overlong number does not stop the parser at once: the value it is in is read to
// its end, then refused (thrown, with refused_end set past it), so the commands after
// it in the same chunk are still read.
//
// After any other error the caller asks prot_recover where reading goes on: the
// parser then skips the rest of the top-level value that held the error (its
// strings and nested brackets followed, across later chunks if need be), but never
// past a line feed, and reads the next value from a clean state. A value may run
// over several lines (a line feed is white space, and strings may hold raw ones),
// so a command cut off at its line end shows as broken only on a later line; the
// parser then starts afresh just after the first line feed of the broken value,
// reading again what came since (kept for that while the value is open). A string
// outside any command that ran past its line is refused so as it closes: no command
// is a bare string, and a junk line's stray quote would otherwise close at the next
// line's first quote and take that line's command. So a broken command or a junk
// line costs only itself and never the lines after it, however the input was split
// into reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "context.h"
#include "vstack.h"

enum : int32_t {
    PROT_SEXP = 0,
    PROT_JSON = 1,
};

enum : int { PROT_NUMBER_MAX = 63 };  // longest number text accepted

struct prot_parser {
    int32_t protocol;
    int32_t state;
    int32_t octal;       // value of the octal escape being read
    int32_t unit;        // code unit of the \u escape being read
    int32_t negative;    // the number being read has a minus sign
    int32_t number_len;  // bytes of number text so far
    char number[PROT_NUMBER_MAX + 1];
    int32_t number_overflow;  // a number of the current top-level value ran past PROT_NUMBER_MAX
    // After a value refused as a whole (an overlong number): the position just past it
    // in the chunk of that call, where parsing may go on; null otherwise.
    const char* refused_end;
    int32_t depth;       // containers open in the value being read
    const char* cursor;  // the byte being read in the current call (null before the first)
    int32_t skip;        // PROT_SKIP_*: skipping the rest of a broken value
    int32_t skip_depth;  // containers of that value still open
    // A line feed was read inside the value being read; the bytes after it are kept
    // (tail, then from tail_from in the buffer being read) until the value ends.
    int32_t line_fed;
    const char* tail_from;
    std::string tail;
    // Bytes read again before the chunk after a recovery (from replay_at), and whether
    // the byte being read (cursor) is one of them.
    std::string replay;
    size_t replay_at;
    int32_t in_replay;
    const char* chunk_begin;  // the chunk of the current call
};

enum : int32_t {
    PROT_SKIP_NONE = 0,
    PROT_SKIP_VALUE = 1,   // between the tokens of the broken value
    PROT_SKIP_STRING = 2,  // in one of its strings
    PROT_SKIP_ESCAPE = 3,  // after a backslash in one of its strings
};

void prot_initialize(prot_parser* parser, int32_t protocol);
// The initial state again, after an error; bytes a recovery left to be read again
// are kept.
void prot_reinitialize(prot_parser* parser);
// After an error thrown by prot_parse on the chunk ending at `end`: resets the
// parser, set to skip what is left of the broken value first or to read its later
// lines again, and returns where in that chunk reading goes on (the caller resets
// the value stack).
const char* prot_recover(prot_parser* parser, const char* end);
const char* prot_parse(qvl_ctx* ctx, prot_parser* parser, vstack* vs, const char* begin, const char* end);
const char* sexp_parse(qvl_ctx* ctx, prot_parser* parser, vstack* vs, const char* begin, const char* end);
const char* json_parse(qvl_ctx* ctx, prot_parser* parser, vstack* vs, const char* begin, const char* end);
