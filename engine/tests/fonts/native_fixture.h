// Test fixture for native fonts: loads fonts by their \font names straight into
// the font tables, lays native words out, and reads what TeX Live's xetex shows
// for the same fonts and words.
#pragma once

#include <string>
#include <vector>

#include "scan_driver.h"

namespace qxtest {

class NativeFontTest : public ScanTest {
protected:
    // The font that \font\x="spec" at size (or scaled, for a negative size) would
    // load: its number, 0 when it cannot be loaded.
    static int32_t load(const std::string& spec, qx::scaled size);
    // A native word node of the text in font f, measured as the main loop does.
    static int32_t word(int32_t f, std::u16string_view text, bool glyph_metrics = false);
    // The font's name as the font arrays hold it.
    static std::string font_name_of(int32_t f);
    // Our values printed as \showthe prints a dimension.
    static std::string dim(qx::scaled s) { return scaled_text(s); }
    // The terminal's text without the line breaks it makes at its width.
    std::string unwrapped_terminal() const;
};

// The text between the first "<<" and the ">>" after it on each line of xetex's
// log of the document (values written with \message{<<...>>}), in order.
std::vector<std::string> xetex_messages(const std::string& document);

// A \font name as xetex's \fontname shows it, without its quotes and size.
std::string bare_font_name(const std::string& shown);

}  // namespace qxtest
