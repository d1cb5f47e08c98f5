/*
 * Turns a font described as data into a Type 1 font through the external t1asm program, hands it
 * to the converter, and takes the resulting CFF bytes apart again. The building half runs
 * font_text, t1asm, split_pfb and t1cff_open in that order, and a missing program or failed step
 * comes back as an empty value instead of an exception. The checking half parses the CFF structure
 * and charstrings with its own code, so it does not lean on the converter it tests. The last part
 * loads both fonts in FreeType and reports how their glyphs differ.
 */
#include "pdfpage/t1cff_support.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qvtest/support.h"

namespace t1test {

std::string font_text(const FontSpec& spec) {
    std::string t =
        "%!PS-AdobeFont-1.0: Test 001\n"
        "12 dict begin\n"
        "/FontType 1 def\n"
        "/FontName /Test def\n"
        "/Encoding StandardEncoding def\n";
    // Each default entry is left out when clear_extra contains its key, so a test can replace the
    // value or write a different form of it without defining it twice. The match is a plain
    // substring search over all of clear_extra.
    if (spec.clear_extra.find("/PaintType") == std::string::npos) t += "/PaintType 0 def\n";
    if (spec.clear_extra.find("/FontMatrix") == std::string::npos)
        t += "/FontMatrix [0.001 0 0 0.001 0 0] readonly def\n";
    if (spec.clear_extra.find("/FontBBox") == std::string::npos) t += "/FontBBox {-100 -300 1100 900} readonly def\n";
    t += spec.clear_extra;
    t +=
        "currentdict end\n"
        "currentfile eexec\n"
        "dup /Private 12 dict dup begin\n"
        "/RD{string currentfile exch readstring pop}executeonly def\n"
        "/ND{noaccess def}executeonly def\n"
        "/NP{noaccess put}executeonly def\n";
    if (spec.len_iv) t += "/lenIV " + std::to_string(*spec.len_iv) + " def\n";
    t += spec.private_extra;
    if (!spec.subrs.empty()) {
        t += "/Subrs " + std::to_string(spec.subrs.size()) + " array\n";
        // The array position becomes the Subr number, so charstrings must call the entries of
        // spec.subrs by their zero-based index.
        for (size_t k = 0; k < spec.subrs.size(); k++)
            t += "dup " + std::to_string(k) + " {\n\t" + spec.subrs[k] + "\n} NP\n";
    }
    t += "ND\n2 index /CharStrings " + std::to_string(spec.glyphs.size()) + " dict dup begin\n";
    for (const auto& [name, cs] : spec.glyphs) t += "/" + name + " {\n\t" + cs + "\n} ND\n";
    // The default text ends the CharStrings dictionary opened above; a spec that replaces it must
    // supply that "end" itself or the closing lines no longer balance.
    t += spec.after_charstrings;
    t +=
        "end\n"
        "readonly put\n"
        "noaccess put\n"
        "dup /FontName get exch definefont pop\n"
        "mark currentfile closefile\n";
    return t;
}

bool t1asm_available() {
    // Assembles a one-glyph font for real, so a t1asm that is on the path but fails also counts as
    // unavailable. The static keeps the answer for the whole process, and the program is tried
    // only once.
    static const bool works = t1asm(font_text(FontSpec{{}, {}, {}, {}, {{".notdef", "0 500 hsbw endchar"}}})).has_value();
    return works;
}

std::optional<std::string> t1asm(const std::string& text) {
    if (!qvtest::find_on_path("t1asm")) return std::nullopt;
    qvtest::TempDir dir("t1asm");
    const auto in = dir.write("font.txt", text);
    const auto out = dir / "font.pfb";
    const auto r = qvtest::run({"t1asm", "-b", in.string(), out.string()});
    if (!r.ok()) return std::nullopt;
    return qvtest::read_file(out);
}

// Walks the segments of a PFB: a byte 128, a type byte, a four-byte length, then the data. Several
// segments of the same type are joined, and the walk stops quietly at the first thing that does
// not fit.
Parts split_pfb(const std::string& pfb) {
    Parts p;
    size_t pos = 0;
    bool binary_seen = false;
    while (pos + 6 <= pfb.size() && static_cast<unsigned char>(pfb[pos]) == 128) {
        const int type = pfb[pos + 1];
        // The end marker carries no length field, so it has to be recognised before the length is
        // read.
        if (type == 3) break;
        uint32_t n = 0;
        // The length is little-endian, so the loop starts at its last byte: 10 01 00 00 (hex)
        // gives 0x110, or 272.
        for (int i = 3; i >= 0; i--) n = (n << 8) | static_cast<unsigned char>(pfb[pos + 2 + size_t(i)]);
        // Subtracting on the right avoids overflow for a huge n; the loop condition guarantees
        // that six header bytes are there, so the difference cannot go below zero.
        if (n > pfb.size() - pos - 6) break;
        const std::string data = pfb.substr(pos + 6, n);
        if (type == 1) {
            // Cleartext after the binary part is the font's trailer, which must not be appended to
            // the leading cleartext.
            if (binary_seen) break;
            p.clear += data;
        } else if (type == 2) {
            binary_seen = true;
            p.binary += data;
        }
        pos += 6 + n;
    }
    p.ok = binary_seen;
    return p;
}

FontPtr open_parts(const Parts& parts) {
    return FontPtr(t1cff_open(reinterpret_cast<const unsigned char*>(parts.clear.data()), parts.clear.size(),
                              reinterpret_cast<const unsigned char*>(parts.binary.data()), parts.binary.size()));
}

FontPtr open_pfb(const std::string& pfb) { return open_parts(split_pfb(pfb)); }

// A null result means either that t1asm produced nothing or that t1cff_open refused the font. *pfb
// is written only in the second case and on success, so it tells the two apart if it was empty
// before.
FontPtr open_spec(const FontSpec& spec, std::string* pfb) {
    auto bytes = t1asm(font_text(spec));
    if (!bytes) return nullptr;
    if (pfb) *pfb = *bytes;
    return open_pfb(*bytes);
}

// Each byte is XORed with the high byte of a 16-bit state, which then advances from the cipher
// byte. With r = 55665 (0xD971), a zero byte becomes 0xD9 and the next state is 54849. No leading
// random bytes are added: the caller puts them in plain.
std::string encrypt(const std::string& plain, uint16_t r) {
    std::string out(plain.size(), '\0');
    for (size_t i = 0; i < plain.size(); i++) {
        const unsigned char c = static_cast<unsigned char>(static_cast<unsigned char>(plain[i]) ^ (r >> 8));
        out[i] = char(c);
        // The unsigned constants matter: the product can reach about 3.5 billion, too large for a
        // 32-bit int. The cast then keeps the low 16 bits.
        r = uint16_t((c + r) * 52845u + 22719u);
    }
    return out;
}

// Advances the state from the cipher byte, as encrypt does, so the same starting key restores the
// text. The leading bytes stay in the output.
std::string decrypt(const std::string& cipher, uint16_t r) {
    std::string out(cipher.size(), '\0');
    for (size_t i = 0; i < cipher.size(); i++) {
        const unsigned char c = static_cast<unsigned char>(cipher[i]);
        out[i] = char(c ^ (r >> 8));
        r = uint16_t((c + r) * 52845u + 22719u);
    }
    return out;
}

// The pointers passed on borrow from names, which stays alive for the call. count is set even on
// failure, while the buffer is read and freed only when the result is not negative.
std::optional<std::string> subset(const t1cff_font* font, const std::vector<std::string>& names,
                                  const char* font_name, t1cff_stats* stats, int* count) {
    std::vector<const char*> ptrs;
    for (const auto& n : names) ptrs.push_back(n.c_str());
    unsigned char* bytes = nullptr;
    size_t length = 0;
    const int n = t1cff_subset(font, ptrs.data(), int(ptrs.size()), font_name, &bytes, &length, stats);
    if (count) *count = n;
    if (n < 0) return std::nullopt;
    std::string out(reinterpret_cast<char*>(bytes), length);
    std::free(bytes);
    return out;
}

namespace {

// A big-endian cursor that holds a reference, so the string must outlive it. bad is never cleared,
// which lets callers make several reads and check once at the end.
struct Reader {
    const std::string& s;
    size_t pos = 0;
    bool bad = false;
    uint32_t u(int n) {
        if (pos + size_t(n) > s.size()) {
            bad = true;
            return 0;
        }
        uint32_t v = 0;
        for (int k = 0; k < n; k++) v = v << 8 | static_cast<unsigned char>(s[pos++]);
        return v;
    }
    // Reads a CFF INDEX: a count, an offset size, count + 1 offsets, then the data. An empty INDEX
    // is the two count bytes alone. On success pos ends just past the data, so consecutive INDEXes
    // are read by calling this repeatedly.
    std::vector<std::string> index() {
        std::vector<std::string> out;
        const uint32_t count = u(2);
        if (count == 0 || bad) return out;
        const int off = int(u(1));
        if (off < 1 || off > 4) {
            bad = true;
            return out;
        }
        std::vector<uint32_t> offsets;
        for (uint32_t k = 0; k <= count; k++) offsets.push_back(u(off));
        // Offsets count from 1, hence the base one byte before the data. For 00 01 01 01 04 at
        // position 0, pos is 5 and base 4; the entry covers bytes 5 to 7 and pos ends at 8.
        const size_t base = pos - 1;
        for (uint32_t k = 0; k < count && !bad; k++) {
            if (offsets[k] < 1 || offsets[k + 1] < offsets[k] || base + offsets[k + 1] > s.size()) {
                bad = true;
                break;
            }
            out.push_back(s.substr(base + offsets[k], offsets[k + 1] - offsets[k]));
        }
        pos = base + offsets.back();
        return out;
    }
};

// Operands pile up in args until an operator takes them, so each pair holds the operator and the
// numbers written before it. Two-byte operators (12, x) are stored as 100 + x.
std::vector<std::pair<int, std::vector<double>>> read_dict(const std::string& d, bool* bad) {
    std::vector<std::pair<int, std::vector<double>>> out;
    std::vector<double> args;
    for (size_t i = 0; i < d.size();) {
        const int b = static_cast<unsigned char>(d[i++]);
        auto byte = [&]() -> int {
            if (i >= d.size()) {
                *bad = true;
                return 0;
            }
            return static_cast<unsigned char>(d[i++]);
        };
        if (b <= 21) {
            const int op = b == 12 ? 100 + byte() : b;
            out.emplace_back(op, args);
            args.clear();
        } else if (b == 28) {
            const int hi = byte(), lo = byte();
            args.push_back(int16_t(hi << 8 | lo));
        } else if (b == 29) {
            uint32_t v = 0;
            for (int k = 0; k < 4; k++) v = v << 8 | uint32_t(byte());
            args.push_back(int32_t(v));
        } else if (b == 30) {
            // A real number is packed as two decimal nibbles per byte, ended by nibble f: e2 a2 5f
            // gives "-2.25".
            std::string text;
            // Testing *bad as well ends the loop when the data runs out before the f nibble;
            // byte() would otherwise return zeros forever.
            for (bool done = false; !done && !*bad;) {
                const int v = byte();
                for (int nib : {v >> 4, v & 15}) {
                    if (nib <= 9) text += char('0' + nib);
                    else if (nib == 0xa) text += '.';
                    else if (nib == 0xb) text += 'E';
                    else if (nib == 0xc) text += "E-";
                    else if (nib == 0xe) text += '-';
                    else if (nib == 0xf) {
                        done = true;
                        break;
                    }
                }
            }
            args.push_back(std::strtod(text.c_str(), nullptr));
        } else if (b >= 32 && b <= 246) {
            args.push_back(b - 139);
        } else if (b >= 247 && b <= 250) {
            // Two-byte integers continue where the one-byte range stops at 107: 247 0 is 108 and
            // 248 10 is 374. The next branch mirrors this for negatives, from -108 down to -1131.
            args.push_back((b - 247) * 256 + byte() + 108);
        } else if (b >= 251 && b <= 254) {
            args.push_back(-(b - 251) * 256 - byte() - 108);
        } else {
            *bad = true;
            break;
        }
    }
    return out;
}

}  // namespace

// Gives the operands of the first matching operator, or null. The pointer refers into top, so it
// lasts only as long as that vector is unchanged.
const std::vector<double>* Cff::top_value(int op) const {
    for (const auto& [o, v] : top)
        if (o == op) return &v;
    return nullptr;
}

// Accepts only the layout the tests expect, which is narrower than CFF allows: a 4-byte header,
// one font, then charset, CharStrings and Private DICT back to back up to the last byte.
// Structural failures return early; others record an error and go on, so the last one recorded is
// reported.
Cff read_cff(const std::string& bytes) {
    Cff c;
    Reader r{bytes};
    c.header = bytes.substr(0, 4);
    r.pos = 4;
    c.names = r.index();
    const auto tops = r.index();
    const auto strings = r.index();
    c.strings = strings;
    // Peeks at the subroutine count, then rewinds so that index() can step over the whole INDEX
    // and leave r.pos where the charset must start.
    const size_t global_at = r.pos;
    c.global_subrs = int(r.u(2));
    r.pos = global_at;
    r.index();
    if (r.bad || tops.size() != 1) {
        c.error = "bad INDEX structure";
        return c;
    }
    bool bad = false;
    c.top = read_dict(tops[0], &bad);
    const auto* charset = c.top_value(15);
    const auto* charstrings = c.top_value(17);
    const auto* priv = c.top_value(18);
    // Operators 15, 17 and 18 give the charset, CharStrings and Private entries; Private has two
    // operands, its size and then its offset.
    if (bad || !charset || !charstrings || !priv || priv->size() != 2) {
        c.error = "bad Top DICT";
        return c;
    }
    if (size_t((*charset)[0]) != r.pos) {
        c.error = "charset not after the Global Subr INDEX";
        return c;
    }
    Reader cs{bytes};
    cs.pos = size_t((*charstrings)[0]);
    c.charstrings = cs.index();
    r.pos = size_t((*charset)[0]);
    if (r.u(1) != 0) c.error = "charset format";
    // Format 0 lists a two-byte SID per glyph but omits glyph 0, so the loop starts at 1 and takes
    // the glyph count from CharStrings.
    for (size_t k = 1; k < c.charstrings.size(); k++) c.charset.push_back(int(r.u(2)));
    if (r.pos != size_t((*charstrings)[0])) c.error = "CharStrings not after the charset";
    const size_t psize = size_t((*priv)[0]), pat = size_t((*priv)[1]);
    if (pat != cs.pos || pat + psize != bytes.size()) c.error = "Private DICT not at the end";
    if (cs.bad || r.bad || pat + psize > bytes.size()) {
        c.error = "cut font";
        return c;
    }
    c.private_bytes = bytes.substr(pat, psize);
    c.private_dict = read_dict(c.private_bytes, &bad);
    if (bad) c.error = "bad Private DICT";
    c.ok = c.error.empty();
    return c;
}

// Decodes without executing: it tracks only the operands since the last operator and the running
// stem count, because the length of a hint mask depends on how many stems came before. Subroutine
// calls are not followed.
std::string t2_text(const std::string& cs) {
    std::string out;
    int stems = 0, args = 0;
    auto word = [&](const std::string& w) { out += (out.empty() ? "" : " ") + w; };
    auto num = [&](double v) {
        char b[32];
        std::snprintf(b, sizeof b, "%g", v);
        word(b);
        args++;
    };
    static const std::map<int, std::string> names = {
        {1, "hstem"},       {3, "vstem"},      {4, "vmoveto"},    {5, "rlineto"},    {6, "hlineto"},
        {7, "vlineto"},     {8, "rrcurveto"},  {14, "endchar"},   {18, "hstemhm"},   {19, "hintmask"},
        {20, "cntrmask"},   {21, "rmoveto"},   {22, "hmoveto"},   {23, "vstemhm"},   {135, "flex"}};
    for (size_t i = 0; i < cs.size();) {
        const int b = static_cast<unsigned char>(cs[i++]);
        auto next = [&]() { return i < cs.size() ? static_cast<unsigned char>(cs[i++]) : 0; };
        if (b == 28) {
            const int hi = next(), lo = next();
            num(int16_t(hi << 8 | lo));
        } else if (b >= 32 && b <= 246) {
            num(b - 139);
        } else if (b >= 247 && b <= 250) {
            num((b - 247) * 256 + next() + 108);
        } else if (b >= 251 && b <= 254) {
            num(-(b - 251) * 256 - next() - 108);
        } else if (b == 255) {
            uint32_t v = 0;
            for (int k = 0; k < 4; k++) v = v << 8 | next();
            // Byte 255 introduces a 16.16 fixed-point number: 00 01 80 00 is 98304 / 65536 = 1.5.
            num(int32_t(v) / 65536.0);
        } else {
            const int op = b == 12 ? 100 + next() : b;
            // A stem takes two operands, and the integer division drops an extra leading width:
            // "500 10 20 hstem" has three operands and adds one stem.
            if (op == 1 || op == 3 || op == 18 || op == 23) stems += args / 2;
            if (op == 19 || op == 20) {
                stems += args / 2;  // an implied vstem
                std::string mask = "hintmask:";
                // One bit per stem, rounded up to whole bytes, so 9 stems need 2. A wrong count
                // here would make mask bytes read as operators.
                for (int k = 0; k < (stems + 7) / 8; k++) {
                    char h[4];
                    std::snprintf(h, sizeof h, "%02X", next());
                    mask += h;
                }
                word(mask);
            } else {
                const auto it = names.find(op);
                word(it != names.end() ? it->second : "op" + std::to_string(op));
            }
            args = 0;
        }
    }
    return out;
}

namespace {

// Owns the FreeType library and face. FreeType reads a memory face straight from the caller's
// buffer, so the string must outlive this object. face stays null when either step fails.
struct Face {
    FT_Library lib = nullptr;
    FT_Face face = nullptr;
    explicit Face(const std::string& bytes) {
        if (FT_Init_FreeType(&lib)) return;
        if (FT_New_Memory_Face(lib, reinterpret_cast<const FT_Byte*>(bytes.data()), FT_Long(bytes.size()), 0, &face))
            face = nullptr;
    }
    ~Face() {
        if (face) FT_Done_Face(face);
        if (lib) FT_Done_FreeType(lib);
    }
};

// A copy of a rendered glyph bitmap with its placement. Pixels outside it read as 0, so bitmaps of
// different sizes can be compared at the same page position: with top = 30, y = -30 is row 0.
struct Coverage {
    int left = 0, top = 0, w = 0, h = 0;
    std::vector<unsigned char> px;
    int at(int x, int y) const {  // page coordinates: x right, y down from the baseline
        const int c = x - left, r = y + top;
        return c >= 0 && c < w && r >= 0 && r < h ? px[size_t(r * w + c)] : 0;
    }
};

}  // namespace

std::vector<std::string> freetype_names(const std::string& font) {
    std::vector<std::string> out;
    Face f(font);
    if (!f.face) return out;
    for (FT_Long k = 0; k < f.face->num_glyphs; k++) {
        char name[128] = "";
        if (FT_Get_Glyph_Name(f.face, FT_UInt(k), name, sizeof name) == 0) out.push_back(name);
    }
    return out;
}

std::vector<std::string> compare_with_freetype(const std::string& type1, const std::string& cff,
                                               const std::vector<std::string>& names, int ppem) {
    std::vector<std::string> problems;
    Face a(type1), b(cff);
    if (!a.face) return {"FreeType cannot open the Type 1 font"};
    if (!b.face) return {"FreeType cannot open the CFF font"};
    for (Face* f : {&a, &b}) FT_Set_Pixel_Sizes(f->face, 0, FT_UInt(ppem));
    for (const auto& name : names) {
        const FT_UInt ia = FT_Get_Name_Index(a.face, name.c_str());
        const FT_UInt ib = FT_Get_Name_Index(b.face, name.c_str());
        // FreeType returns index 0 for an unknown name, which is also the index of .notdef, so
        // that name is exempt.
        if (ib == 0 && name != ".notdef") {
            problems.push_back(name + ": not in the CFF font");
            continue;
        }
        FT_BBox box[2];
        FT_Pos advance[2];
        Coverage cov[2];
        bool loaded = true;
        int side = 0;
        for (auto [face, index] : {std::pair{a.face, ia}, std::pair{b.face, ib}}) {
            // The unscaled load gives box and advance in font units. Both must be taken before the
            // rendering load below, which replaces the contents of the same glyph slot.
            if (FT_Load_Glyph(face, index, FT_LOAD_NO_SCALE)) {
                loaded = false;
                break;
            }
            FT_Outline_Get_CBox(&face->glyph->outline, &box[side]);
            if (face->glyph->outline.n_points == 0) box[side] = FT_BBox{0, 0, 0, 0};
            advance[side] = face->glyph->metrics.horiAdvance;
            if (FT_Load_Glyph(face, index, FT_LOAD_NO_HINTING | FT_LOAD_RENDER)) {
                loaded = false;
                break;
            }
            const FT_Bitmap& bm = face->glyph->bitmap;
            Coverage& c = cov[side];
            c.left = face->glyph->bitmap_left;
            c.top = face->glyph->bitmap_top;
            c.w = int(bm.width);
            c.h = int(bm.rows);
            // The pixels are copied because the next load into this face reuses its bitmap. Source
            // rows are stepped by pitch, which may differ from the width.
            c.px.resize(size_t(c.w) * size_t(c.h));
            for (int r = 0; r < c.h; r++)
                for (int x = 0; x < c.w; x++) c.px[size_t(r * c.w + x)] = bm.buffer[r * bm.pitch + x];
            side++;
        }
        // The hinter reads the stems and hint masks: it must take them too.
        if (loaded && FT_Load_Glyph(b.face, ib, FT_LOAD_DEFAULT)) loaded = false;
        if (!loaded) {
            problems.push_back(name + ": FreeType cannot load it");
            continue;
        }
        if (std::labs(box[0].xMin - box[1].xMin) > 1 || std::labs(box[0].yMin - box[1].yMin) > 1 ||
            std::labs(box[0].xMax - box[1].xMax) > 1 || std::labs(box[0].yMax - box[1].yMax) > 1) {
            char b2[200];
            std::snprintf(b2, sizeof b2, ": control box %ld %ld %ld %ld against %ld %ld %ld %ld", box[0].xMin,
                          box[0].yMin, box[0].xMax, box[0].yMax, box[1].xMin, box[1].yMin, box[1].xMax, box[1].yMax);
            problems.push_back(name + b2);
        }
        if (std::labs(advance[0] - advance[1]) > 1)
            problems.push_back(name + ": advance " + std::to_string(advance[0]) + " against " +
                               std::to_string(advance[1]));
        // Covers the union of both bitmaps, so ink present in only one of them counts as a
        // difference. A bitmap with top 30 and 40 rows spans y from -30 to 9.
        const int x0 = std::min(cov[0].left, cov[1].left), x1 = std::max(cov[0].left + cov[0].w, cov[1].left + cov[1].w);
        const int y0 = std::min(-cov[0].top, -cov[1].top), y1 = std::max(cov[0].h - cov[0].top, cov[1].h - cov[1].top);
        int worst = 0;
        for (int y = y0; y < y1; y++)
            for (int x = x0; x < x1; x++) worst = std::max(worst, std::abs(cov[0].at(x, y) - cov[1].at(x, y)));
        if (worst > 1) problems.push_back(name + ": coverage differs by " + std::to_string(worst) + " grey levels");
    }
    return problems;
}

}  // namespace t1test
