// Formats for the format-file tests: an INITEX run of a document ending in \dump
// (output captured, the format's bytes kept), a copy of the tables as \dump left
// them, and loading a format file as a document run does.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "xetex.h"

namespace qxtest {

// The tables a format carries, copied out of the engine. Memory that a format does
// not carry (the insides of free blocks, the gap between low and high memory) is
// left zero, as a load leaves it.
struct FormatTables {
    // Words as their 8 bytes.
    std::vector<uint64_t> mem;
    std::vector<uint64_t> eqtb;  // 1 .. eqtb_size + hash_high
    std::vector<uint64_t> hash;  // hash_base .. undefined_control_sequence - 1, then the extension
    std::vector<uint64_t> prim;
    std::vector<int32_t> str_start;
    std::vector<uint16_t> pool;
    std::vector<uint64_t> font_info;
    std::vector<std::vector<int32_t>> per_font;
    std::vector<int32_t> hyphenation;  // exceptions, then the trie and its operations
    std::vector<int32_t> scalars;

    bool operator==(const FormatTables&) const = default;
};

FormatTables copy_format_tables();

struct MadeFormat {
    std::string bytes;     // the format file
    std::string log;       // the INITEX run's log
    FormatTables tables;   // the tables right after \dump
};

// An ini with registers of both kinds, a macro with parameters, two TFM fonts,
// patterns of two languages, exceptions, boxes in memory, and more multi-letter names
// than the primary hash area holds; it ends in \dump.
extern const char* const rich_format_ini;

// Runs INITEX on `tex` (written to dir/name.tex) and keeps what \dump wrote.
MadeFormat make_format(const std::filesystem::path& dir, const std::string& name, const std::string& tex);

// Starts a document run from the format file at `path` (no primary input read) and
// returns its tables; the run is cleaned up afterwards.
FormatTables load_format(const std::filesystem::path& path);
// The start of a document run from that format, as the engine does it; for death tests.
void start_from_format(const std::filesystem::path& path);

}  // namespace qxtest
