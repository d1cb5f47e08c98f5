/*
 * Connects the native font tests to the engine's global state and to a reference xetex run.
 * Loading passes the font name through globals, and the font number it returns feeds the word
 * builder, which hands back a measured node. The other functions turn engine strings, terminal
 * output and xetex's log into plain strings to compare.
 */
#include "native_fixture.h"

#include <cstdlib>
#include <cstring>
#include <sstream>

#include "xetex-fontload.h"
#include "xetex-nativeload.h"
#include "xetex-texmfmp.h"
#include "xetex_reference.h"

namespace qxtest {

using namespace qx;

int32_t NativeFontTest::load(const std::string& spec, scaled size) {
    // The global owns a heap string, so the old name is freed before it is replaced.
    std::free(name_of_file);
    name_of_file = strdup(spec.c_str());
    name_length = static_cast<int32_t>(spec.size());
    return load_native_font(cs(U"testfont"), empty_string, empty_string, size);
}

int32_t NativeFontTest::word(int32_t f, std::u16string_view text, bool glyph_metrics) {
    int_par(xetex_use_glyph_metrics_code) = glyph_metrics ? 1 : 0;
    int32_t p = new_native_word_node(f, static_cast<int32_t>(text.size()));
    for (size_t i = 0; i < text.size(); ++i) native_text_units(p)[i] = text[i];
    measure_native_node(p, glyph_metrics);
    return p;
}

std::string NativeFontTest::font_name_of(int32_t f) {
    char* name = gettexstring(font_name[f]);
    std::string s = name;
    std::free(name);
    return s;
}

std::string NativeFontTest::unwrapped_terminal() const {
    std::string t = terminal();
    std::string out;
    size_t column = 0;
    for (char c : t) {
        // A full line (max_print_line characters) continues on the next.
        if (c == '\n' && column == 79) {
            // Dropping the break rejoins the line: 79 bytes, a newline and 3 more bytes come out
            // as 82 bytes.
            column = 0;
            continue;
        }
        out += c;
        column = c == '\n' ? 0 : column + 1;
    }
    return out;
}

std::vector<std::string> xetex_messages(const std::string& document) {
    std::string log = xetex_initex_log(document);
    std::vector<std::string> values;
    // \message output may wrap at the log's line length: join the lines first.
    std::string joined;
    std::istringstream lines(log);
    std::string line;
    while (std::getline(lines, line)) joined += line;
    for (size_t at = joined.find("<<"); at != std::string::npos; at = joined.find("<<", at)) {
        size_t end = joined.find(">>", at + 2);
        // An unclosed marker ends the scan and keeps the values already found.
        if (end == std::string::npos) break;
        values.push_back(joined.substr(at + 2, end - at - 2));
        at = end + 2;
    }
    return values;
}

std::string bare_font_name(const std::string& shown) {
    std::string s = shown;
    // The size goes first so that the closing quote comes last: "A B" at 10.0pt, quotes included,
    // becomes A B.
    if (size_t at = s.rfind(" at "); at != std::string::npos) s.erase(at);
    if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
    return s;
}

}  // namespace qxtest
