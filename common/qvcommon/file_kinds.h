// Kinds of the files the engine asks for, shared by the engine (which names them
// in open requests) and the preview driver (which reads them back).
//
// Each kind has a small number chosen by the engine, a name for messages, a
// four-byte tag sent on the channel (shorter tags are padded with NUL bytes;
// the four bytes go out in the order written) and at most one default
// extension, tried after the bare name. Outputs carry no kind: a file the document
// writes is opened with the tag "OTHR" whatever its name, and each of the engine's
// own outputs with the tag of its role (below).
#pragma once

#include <cstdint>
#include <cstring>

namespace qv::file_kinds {

struct FileKind {
    int32_t number;
    const char* name;
    char tag[4];            // NUL-padded, not NUL-terminated
    const char* extension;  // the default extension with its dot, or null
};

// clang-format off
inline constexpr FileKind kAll[] = {
    {1,  "PK",               {'P', 'K', '\0', '\0'}, nullptr},
    {3,  "TFM",              {'T', 'F', 'M', '\0'},  ".tfm"},
    {4,  "AFM",              {'A', 'F', 'M', '\0'},  nullptr},
    {6,  "BIB",              {'B', 'I', 'B', '\0'},  nullptr},
    {7,  "BST",              {'B', 'S', 'T', '\0'},  nullptr},
    {8,  "CNF",              {'C', 'N', 'F', '\0'},  nullptr},
    {10, "FORMAT",           {'F', 'R', 'M', 'T'},   nullptr},
    {11, "FONT_MAP",         {'F', 'M', 'A', 'P'},   ".map"},
    {20, "OFM",              {'O', 'F', 'M', '\0'},  nullptr},
    {23, "OVF",              {'O', 'V', 'F', '\0'},  nullptr},
    {25, "PICT",             {'P', 'I', 'C', 'T'},   nullptr},
    {26, "TEX",              {'T', 'E', 'X', '\0'},  ".tex"},
    {30, "TEX_PS_HEADER",    {'T', 'P', 'S', 'H'},   nullptr},
    {32, "TYPE1",            {'T', 'Y', 'P', '1'},   ".pfb"},
    {33, "VF",               {'V', 'F', '\0', '\0'}, ".vf"},
    {36, "TRUE_TYPE",        {'T', 'T', 'F', '\0'},  ".ttf"},
    {39, "PROGRAM_DATA",     {'P', 'D', 'A', 'T'},   nullptr},
    {41, "MISC_FONTS",       {'M', 'F', 'N', 'T'},   nullptr},
    {44, "ENC",              {'E', 'N', 'C', '\0'},  ".enc"},
    {45, "CMAP",             {'C', 'M', 'A', 'P'},   nullptr},
    {46, "SFD",              {'S', 'F', 'D', '\0'},  nullptr},
    {47, "OPEN_TYPE",        {'O', 'T', 'F', '\0'},  ".otf"},
    {59, "TECTONIC_PRIMARY", {'P', 'R', 'I', 'M'},   nullptr},
};
// clang-format on

// Kind numbers the engine names in its own code.
inline constexpr int32_t kTfm = 3;
inline constexpr int32_t kFormat = 10;
inline constexpr int32_t kPict = 25;
inline constexpr int32_t kTex = 26;
inline constexpr int32_t kType1 = 32;
inline constexpr int32_t kTrueType = 36;
inline constexpr int32_t kProgramData = 39;
inline constexpr int32_t kMiscFonts = 41;
inline constexpr int32_t kOpenType = 47;
inline constexpr int32_t kTectonicPrimary = 59;

// The tag of a file the document writes (\openout): an ordinary file to the driver.
inline constexpr char kOutputTag[4] = {'O', 'T', 'H', 'R'};
// The tags of the engine's own outputs, one per role. The driver takes a file for its
// log, output document or SyncTeX file by this mark alone, never by its name: a
// document can write any name (\jobname.log, \jobname.xdv) and read it back, but
// only the engine's own opens send these tags.
inline constexpr char kLogTag[4] = {'O', 'L', 'O', 'G'};
inline constexpr char kDocumentTag[4] = {'O', 'D', 'O', 'C'};
inline constexpr char kSyncTexTag[4] = {'O', 'S', 'Y', 'N'};

// The kind with this number, or null.
inline constexpr const FileKind* find(int32_t number) {
    for (const FileKind& k : kAll) {
        if (k.number == number) return &k;
    }
    return nullptr;
}

// The kind whose tag is these four bytes, or null (the driver's direction).
inline const FileKind* find_by_tag(const char tag[4]) {
    for (const FileKind& k : kAll) {
        if (std::memcmp(k.tag, tag, 4) == 0) return &k;
    }
    return nullptr;
}

}  // namespace qv::file_kinds
