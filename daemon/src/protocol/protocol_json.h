// A strict reader of one JSON text, for host lines. It accepts exactly the JSON grammar
// (no comments, no trailing commas, no leading zeros, no raw control characters in
// strings), limits nesting to 127 arrays and objects, and names its first fault with a
// fixed text and the fault's line and column ("expected `,` or `}` at line 1 column 9"),
// texts the host relies on. Object members are kept in byte order of their names; a name
// given twice keeps its last value. Integers stay integers (unsigned when not negative)
// while they fit in 64 bits and become floats beyond that.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

namespace vornd::protocol {

// Arrays and objects nested inside one another, the outermost counting as one.
inline constexpr int kMaxJsonDepth = 127;

struct JsonFault {
    std::string what;     // "EOF while parsing an object"
    std::size_t line = 1;  // 1-based
    std::size_t column = 0;  // 1-based byte column of the offending byte (of the last byte at EOF)

    // "<what> at line <line> column <column>"
    std::string describe() const;
};

// The value, or the first fault. `text` must hold the whole JSON text; only white space
// may follow the value.
std::variant<nlohmann::json, JsonFault> read_json_strict(std::string_view text);

}  // namespace vornd::protocol
