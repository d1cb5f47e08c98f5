// Test helper: parse a command stream and show the values as text.
#pragma once

#include <string>
#include <vector>

#include "context.h"
#include "protocol_parser.h"
#include "vstack.h"

namespace drivertest {

// One value as text: numbers with %.17g, strings "..." (bytes outside
// printable ASCII as \xNN), names bare, arrays [a b], dicts {k:v}.
std::string show_value(qvl_ctx* ctx, const vstack* vs, vstack_val v);

struct ParseResult {
    std::vector<std::string> batches;  // each completed batch of top-level values
    std::vector<size_t> ends;          // stream offset just past each batch
    std::string error;                 // message of the first error, if any
};

// Feeds `input` to a fresh parser in chunks of `chunk` bytes (0: whole input).
ParseResult parse_stream(int protocol, const std::string& input, size_t chunk = 0);

// Feeds the pieces in order, one read each, and after an error goes on as the
// driver's reading loop does (prot_recover): every batch completed, and every
// error message, in order.
struct RecoveredParse {
    std::vector<std::string> batches;
    std::vector<std::string> errors;
};
RecoveredParse parse_reads(int protocol, const std::vector<std::string>& reads);

}  // namespace drivertest
