/*
 * Splits a PFB font into its segments and hands the first two to the driver's Type 1 reader, whose
 * glyph and subroutine programs are then turned into text. read checks the framing first and opens
 * the font only when it is complete. On a failure it returns early with error set and ok still
 * false, keeping the segments gathered so far. The result holds copies, so the opened font is
 * closed before returning.
 */
#include "type1_reader.h"

#include <cstdint>

#include "t1cff.h"

namespace type1 {

// Numbers and operators are told apart by the first byte, and words are joined by single blanks.
// An operator without a name here appears as "op" or "escape" and its number, so nothing is
// dropped.
std::string charstring_text(const std::vector<unsigned char>& cs) {
    std::string out;
    auto word = [&](const std::string& w) { out += (out.empty() ? "" : " ") + w; };
    for (size_t i = 0; i < cs.size(); i++) {
        const int v = static_cast<unsigned char>(cs[i]);
        // One-byte numbers cover -107 to 107; byte 129 gives -10.
        if (v >= 32 && v <= 246) {
            word(std::to_string(v - 139));
        } else if (v >= 247 && v <= 250) {
            // Two bytes cover 108 to 1131: 247 0 gives 108, and 250 255 gives 3 * 256 + 255 + 108
            // = 1131. The next branch mirrors this for -108 to -1131.
            word(std::to_string((v - 247) * 256 + static_cast<unsigned char>(cs[++i]) + 108));
        } else if (v >= 251 && v <= 254) {
            word(std::to_string(-(v - 251) * 256 - static_cast<unsigned char>(cs[++i]) - 108));
        } else if (v == 255) {
            uint32_t u = 0;
            for (int k = 0; k < 4; k++) u = (u << 8) | static_cast<unsigned char>(cs[++i]);
            word(std::to_string(int32_t(u)));
        } else if (v == 12) {
            const int op = static_cast<unsigned char>(cs[++i]);
            const std::map<int, std::string> names = {{16, "callothersubr"}, {17, "pop"}, {33, "setcurrentpoint"}};
            word(names.count(op) ? names.at(op) : "escape" + std::to_string(op));
        } else {
            const std::map<int, std::string> names = {{6, "hlineto"},  {7, "vlineto"},  {9, "closepath"},
                                                      {11, "return"},  {13, "hsbw"},    {14, "endchar"},
                                                      {21, "rmoveto"}, {10, "callsubr"}};
            word(names.count(v) ? names.at(v) : "op" + std::to_string(v));
        }
    }
    return out;
}

Font read(const std::string& pfb) {
    Font f;
    size_t pos = 0;
    for (;;) {
        if (pos + 2 > pfb.size() || static_cast<unsigned char>(pfb[pos]) != 128) {
            f.error = "bad segment marker at " + std::to_string(pos);
            return f;
        }
        const int type = pfb[pos + 1];
        if (type == 3) {
            f.segments.emplace_back(3, "");
            pos += 2;
            break;
        }
        if (pos + 6 > pfb.size()) {
            f.error = "cut segment header";
            return f;
        }
        uint32_t n = 0;
        // The length is stored low byte first, so the loop starts at the highest: 44 1 0 0 gives 1
        // * 256 + 44 = 300.
        for (int i = 3; i >= 0; i--) n = (n << 8) | static_cast<unsigned char>(pfb[pos + 2 + size_t(i)]);
        if (pos + 6 + n > pfb.size()) {
            f.error = "cut segment";
            return f;
        }
        f.segments.emplace_back(type, pfb.substr(pos + 6, n));
        pos += 6 + n;
    }
    // Three data segments plus the end marker make four, and no bytes may follow the marker. The
    // types are kept for the caller but not compared here.
    if (pos != pfb.size() || f.segments.size() != 4) {
        f.error = "unexpected segments";
        return f;
    }
    f.clear = f.segments[0].second;
    f.trailer = f.segments[2].second;
    const std::string& binary = f.segments[1].second;
    t1cff_font* font = t1cff_open(reinterpret_cast<const unsigned char*>(f.clear.data()), f.clear.size(),
                                  reinterpret_cast<const unsigned char*>(binary.data()), binary.size());
    if (!font) {
        f.error = "the Type 1 reader refuses the font";
        return f;
    }
    f.priv = font->private_text.substr(4);
    // An undefined entry still takes a place, so that the index in f.subrs stays the subroutine
    // number.
    for (const auto& s : font->subrs) f.subrs.push_back(s.defined ? charstring_text(s.bytes) : "");
    for (const auto& g : font->glyphs) f.charstrings[g.name] = charstring_text(g.program.bytes);
    t1cff_close(font);
    f.ok = true;
    return f;
}

}  // namespace type1
