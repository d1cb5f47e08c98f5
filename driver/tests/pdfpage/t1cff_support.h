// Helpers of the Type 1 to CFF converter tests: Type 1 fonts written at test
// time with t1asm, the two parts of a PFB, a small reader of the CFF fonts the
// converter writes (Type 2 charstrings as text), and FreeType comparisons of
// a Type 1 font with its conversion.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qvtest/support.h"
#include "t1cff.h"

namespace t1test {

// A Type 1 font in t1asm's text form. Charstrings are t1asm charstring text
// ("0 500 hsbw 10 20 rmoveto endchar").
struct FontSpec {
    std::string clear_extra;    // lines added to the cleartext dictionary
    std::string private_extra;  // lines added to the Private dictionary
    std::optional<int> len_iv;  // written as /lenIV when set
    std::vector<std::string> subrs;
    std::vector<std::pair<std::string, std::string>> glyphs;  // (name, charstring)
    std::string after_charstrings = "end\n";  // the text that closes the CharStrings dictionary
};
std::string font_text(const FontSpec& spec);

// t1asm's PFB for the text, or nullopt when t1asm is missing or fails.
bool t1asm_available();
std::optional<std::string> t1asm(const std::string& text);

// The cleartext and (encrypted) binary part of a PFB: type 1 segments before
// the first binary one, then the binary segments.
struct Parts {
    std::string clear, binary;
    bool ok = false;
};
Parts split_pfb(const std::string& pfb);

struct FontCloser {
    void operator()(t1cff_font* f) const { t1cff_close(f); }
};
using FontPtr = std::unique_ptr<t1cff_font, FontCloser>;
FontPtr open_parts(const Parts& parts);
FontPtr open_pfb(const std::string& pfb);

// Builds the font with t1asm and opens it; the test is skipped (through
// `skip`) when t1asm is missing.
FontPtr open_spec(const FontSpec& spec, std::string* pfb = nullptr);

// The Type 1 encryptions, for tests that build binary parts by hand.
std::string encrypt(const std::string& plain, uint16_t key);
std::string decrypt(const std::string& cipher, uint16_t key);

// t1cff_subset as bytes; nullopt on -1. `count` receives the result.
std::optional<std::string> subset(const t1cff_font* font, const std::vector<std::string>& names,
                                  const char* font_name = "Test", t1cff_stats* stats = nullptr, int* count = nullptr);

// What a test needs to see of a CFF font written by the converter.
struct Cff {
    bool ok = false;
    std::string error;
    std::string header;
    std::vector<std::string> names;
    std::vector<std::pair<int, std::vector<double>>> top;      // (operator, operands) in order
    std::vector<std::string> strings;
    int global_subrs = -1;
    std::vector<int> charset;                                  // SIDs of glyphs 1..n-1
    std::vector<std::string> charstrings;                      // raw bytes
    std::vector<std::pair<int, std::vector<double>>> private_dict;
    std::string private_bytes;
    const std::vector<double>* top_value(int op) const;
};
Cff read_cff(const std::string& bytes);

// A Type 2 charstring as text: numbers ("%g") and operator names, hint masks
// as "hintmask:" and the mask bytes in hex, e.g. "10 20 rmoveto 5 rlineto endchar".
std::string t2_text(const std::string& charstring);

// FreeType's view of a Type 1 font and of its CFF conversion, glyph by glyph
// (found by name): outline control boxes in font units within one unit, the
// unhinted coverage at `ppem` within one grey level per pixel, and equal
// advances. Returns one line per difference.
std::vector<std::string> compare_with_freetype(const std::string& type1, const std::string& cff,
                                               const std::vector<std::string>& names, int ppem = 40);
// The glyph names FreeType finds in a font, glyph 0 first.
std::vector<std::string> freetype_names(const std::string& font);

}  // namespace t1test

// Skips the current test when t1asm (t1utils) cannot build the fixture fonts.
#define T1TEST_NEED_T1ASM()                                                                  \
    do {                                                                                     \
        if (!::t1test::t1asm_available()) QVTEST_SKIP_MISSING("needs t1asm (from t1utils)"); \
    } while (0)
