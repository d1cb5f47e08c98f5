// Resumable parsers of the command stream on standard input, in its two
// spellings: s-expressions (the default) and JSON. Input arrives in chunks of
// any size; a token, string or command may be split across chunks. Each call
// consumes bytes until the first complete top-level value and returns the
// position just past it, or null when the chunk ran out first. Values are built
// on a value stack; errors are thrown through the context.
//
// An overlong number does not stop the parser at once: the value it is in is read to
// its end, then refused (thrown, with refused_end set past it), so the commands after
// it in the same chunk are still read.
#pragma once

#include <cstdint>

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
};

void prot_initialize(prot_parser* parser, int32_t protocol);
void prot_reinitialize(prot_parser* parser);
const char* prot_parse(qvl_ctx* ctx, prot_parser* parser, vstack* vs, const char* begin, const char* end);
const char* sexp_parse(qvl_ctx* ctx, prot_parser* parser, vstack* vs, const char* begin, const char* end);
const char* json_parse(qvl_ctx* ctx, prot_parser* parser, vstack* vs, const char* begin, const char* end);
