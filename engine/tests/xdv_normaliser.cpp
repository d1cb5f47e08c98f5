/*
 * Turns a binary XDV file and a TeX log into text that two runs can be compared by, dropping what
 * differs for reasons other than typesetting. The XDV half is one loop over the bytes: an index
 * rests on an opcode, the matching branch prints the operands and moves the index past them, so a
 * wrong length in one branch misreads everything after it. Page offsets and movement registers are
 * carried from instruction to instruction. Operands are read through one bounds-checked reader
 * that throws when the data ends too early. The log half is independent and works on plain text.
 */
#include "xdv_normaliser.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "qvcommon/xdv_format.h"

namespace qxtest {

namespace fs = std::filesystem;
namespace op = qvcommon::xdv::op;

// Reads n bytes at offset at, most significant first. A signed value with its top bit set has
// 2^(8n) subtracted: the single byte 0xFE is 254 - 256 = -2. Callers pass n from 1 to 4; n = 0
// with is_signed would shift by a negative count, so movements without an operand must not come
// here.
static int64_t be(const std::string& b, size_t at, int n, bool is_signed) {
    if (at + static_cast<size_t>(n) > b.size()) throw std::out_of_range("instruction runs past the end");
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
    if (is_signed && (v >> (8 * n - 1)) != 0) return static_cast<int64_t>(v) - (int64_t{1} << (8 * n));
    return static_cast<int64_t>(v);
}

// One line per instruction with its operands. Offsets of BOPs become page numbers,
// so files whose preamble comments differ in length compare equal.
std::string normalise_xdv(const std::string& b, bool resolve_movements) {
    std::ostringstream out;
    // w, x, y, z with their saved copies: movements resolved print their amounts only.
    struct Registers {
        int64_t w = 0, x = 0, y = 0, z = 0;
    };
    // Stack of register sets, one entry for each push still open on the current page.
    std::vector<Registers> saved;
    Registers regs;
    // Byte offset of each bop already read, mapped to its page number counted from 1.
    std::map<int64_t, int> bops;
    // An offset that matches no earlier bop is printed as the number itself, as happens with the
    // -1 that the first page has for its predecessor.
    auto page_of = [&](int64_t offset) {
        auto it = bops.find(offset);
        return it == bops.end() ? std::to_string(offset) : "page " + std::to_string(it->second);
    };
    size_t i = 0;
    while (i < b.size()) {
        const unsigned o = static_cast<unsigned char>(b[i]);
        if (o < 128) {
            out << "set_char " << o << '\n';
            i += 1;
        } else if (o <= 131) {
            int n = static_cast<int>(o) - 127;
            out << "set" << n << ' ' << be(b, i + 1, n, false) << '\n';
            i += 1 + n;
        } else if (o == op::kSetRule || o == op::kPutRule) {
            out << (o == op::kSetRule ? "set_rule " : "put_rule ") << be(b, i + 1, 4, true) << ' '
                << be(b, i + 5, 4, true) << '\n';
            i += 9;
        } else if (o == op::kBop) {
            int page = static_cast<int>(bops.size()) + 1;
            out << "bop";
            // Ten four-byte counters fill i + 1 to i + 40 and the back pointer follows at i + 41,
            // which makes 45 bytes with the opcode.
            for (int k = 0; k < 10; ++k) out << ' ' << be(b, i + 1 + 4 * k, 4, true);
            out << " previous " << page_of(be(b, i + 41, 4, true)) << '\n';
            bops[static_cast<int64_t>(i)] = page;
            // Registers and stack start afresh on each page, so nothing carries over from a page
            // with unbalanced pushes.
            regs = Registers{};
            saved.clear();
            i += 45;
        } else if (o == op::kEop || o == op::kPush || o == op::kPop) {
            if (o == op::kPush) saved.push_back(regs);
            // A pop with nothing saved leaves the registers as they are, but is still printed.
            if (o == op::kPop && !saved.empty()) {
                regs = saved.back();
                saved.pop_back();
            }
            out << (o == op::kEop ? "eop" : o == op::kPush ? "push" : "pop") << '\n';
            i += 1;
        } else if (o >= op::kRight1 && o <= 170) {
            static const char* names[] = {"right", "w", "x", "down", "y", "z"};
            // First opcode of each group in names. The w, x, y and z groups begin with a form that
            // has no operand, so the distance from the start is the operand size: 148 is w with 1
            // byte, 147 is w with 0. Right and down have no such form, so 1 is added: 143 is right
            // with 1 byte.
            static const unsigned starts[] = {143, 147, 152, 157, 161, 166};
            int g = 0;
            while (g < 5 && o >= starts[g + 1]) ++g;
            int n = static_cast<int>(o - starts[g]) - (g == 0 || g == 3 ? -1 : 0);
            if (resolve_movements) {
                int64_t* reg[] = {nullptr, &regs.w, &regs.x, nullptr, &regs.y, &regs.z};
                // n is 0 only for w, x, y and z, so the null entries for right and down are never
                // dereferenced. A w that sets 5 and a bare w after it both print "right 5", the
                // same as two plain right movements.
                int64_t amount = n > 0 ? be(b, i + 1, n, true) : *reg[g];
                if (reg[g] != nullptr) *reg[g] = amount;
                out << (g < 3 ? "right " : "down ") << amount << '\n';
                i += 1 + n;
                continue;
            }
            out << names[g] << n;
            if (n > 0) out << ' ' << be(b, i + 1, n, true);
            out << '\n';
            i += 1 + n;
        } else if (o >= op::kFntNum0 && o < op::kFnt1) {
            out << "fnt " << o - op::kFntNum0 << '\n';
            i += 1;
        } else if (o == op::kFnt1 || o == op::kFnt2) {
            int n = o == op::kFnt1 ? 1 : 2;
            out << "fnt " << be(b, i + 1, n, false) << '\n';
            i += 1 + n;
        } else if (o == op::kXxx1 || o == op::kXxx4) {
            int n = o == op::kXxx1 ? 1 : 4;
            int64_t len = be(b, i + 1, n, false);
            std::string text = b.substr(i + 1 + n, static_cast<size_t>(len));
            // xetex names the pictures it found with a leading "./"; the file is the same.
            if (text.rfind("pdf:image ", 0) == 0) {
                size_t open = text.rfind("(./");
                if (open != std::string::npos) text.erase(open + 1, 2);
            }
            out << "xxx" << n << ' ' << text << '\n';
            i += 1 + n + static_cast<size_t>(len);
        } else if (o == op::kFntDef1 || o == op::kFntDef2) {
            int n = o == op::kFntDef1 ? 1 : 2;
            size_t j = i + 1 + n;
            // Fourteen fixed bytes follow the font number: checksum, size, design size and two
            // length bytes. They are checked here because the lengths are then read by plain
            // indexing.
            if (j + 14 > b.size()) throw std::out_of_range("font definition runs past the end");
            size_t a = static_cast<unsigned char>(b[j + 12]), l = static_cast<unsigned char>(b[j + 13]);
            out << "fnt_def" << n << ' ' << be(b, i + 1, n, false) << " check " << be(b, j, 4, false) << " size "
                << be(b, j + 4, 4, true) << " design " << be(b, j + 8, 4, true) << ' ' << b.substr(j + 14, a + l)
                << '\n';
            i = j + 14 + a + l;
        } else if (o == qvcommon::xdv::kNativeFontDef) {
            // The font file is compared by its name: xetex writes the path it found,
            // we the path as the font specification gave it.
            if (i + 12 > b.size()) throw std::out_of_range("native font definition runs past the end");
            size_t l = static_cast<unsigned char>(b[i + 11]);
            uint16_t flags = static_cast<uint16_t>(be(b, i + 9, 2, false));
            std::string name = fs::path(b.substr(i + 12, l)).filename().string();
            out << "native_font_def " << be(b, i + 1, 4, false) << " size " << be(b, i + 5, 4, true) << " flags "
                << flags << ' ' << name << " index " << be(b, i + 12 + l, 4, false);
            size_t j = i + 16 + l;
            // The optional operands follow the face index in this order, four bytes for each flag
            // that is set, so the order of the list matters. Only the colour is read as unsigned.
            for (uint16_t bit : {qvcommon::xdv::kFlagColored, qvcommon::xdv::kFlagExtend, qvcommon::xdv::kFlagSlant,
                                 qvcommon::xdv::kFlagEmbolden})
                if (flags & bit) {
                    out << ' ' << be(b, j, 4, bit != qvcommon::xdv::kFlagColored);
                    j += 4;
                }
            out << '\n';
            i = j;
        } else if (o == qvcommon::xdv::kGlyphs || o == qvcommon::xdv::kTextGlyphs) {
            size_t j = i + 1;
            // This form puts a count and that many two-byte text units first; what follows has the
            // same layout as plain glyphs, so j just moves on to it.
            if (o == qvcommon::xdv::kTextGlyphs) {
                int64_t m = be(b, j, 2, false);
                out << "text";
                for (int64_t k = 0; k < m; ++k) out << ' ' << be(b, j + 2 + 2 * k, 2, false);
                out << '\n';
                j += 2 + 2 * static_cast<size_t>(m);
            }
            // After the width and count come all n position pairs of 8 bytes, then all n glyph
            // numbers of 2 bytes. With n = 2 the pairs are at j + 6 and j + 14, the numbers at j +
            // 22 and j + 24, and the next instruction is at j + 26.
            int64_t n = be(b, j + 4, 2, false);
            out << "glyphs width " << be(b, j, 4, true) << " count " << n << '\n';
            for (int64_t k = 0; k < n; ++k)
                out << "  glyph " << be(b, j + 6 + 8 * n + 2 * k, 2, false) << " at " << be(b, j + 6 + 8 * k, 4, true)
                    << ' ' << be(b, j + 10 + 8 * k, 4, true) << '\n';
            i = j + 6 + 10 * static_cast<size_t>(n);
        } else if (o == op::kPre) {
            out << "pre " << be(b, i + 1, 1, false) << ' ' << be(b, i + 2, 4, false) << ' ' << be(b, i + 6, 4, false)
                << ' ' << be(b, i + 10, 4, false) << '\n';
            // The byte at i + 14 is the length of the preamble comment, which is skipped without
            // being printed.
            i += 15 + static_cast<size_t>(be(b, i + 14, 1, false));
        } else if (o == op::kPost) {
            out << "post last " << page_of(be(b, i + 1, 4, true));
            for (int k = 0; k < 5; ++k) out << ' ' << be(b, i + 5 + 4 * k, 4, true);
            out << " push " << be(b, i + 25, 2, false) << " pages " << be(b, i + 27, 2, false) << '\n';
            i += 29;
        } else if (o == op::kPostPost) {
            // The four-byte pointer at i + 1 is left out, since its offset shifts with the length
            // of the preamble comment.
            out << "post_post " << be(b, i + 5, 1, false) << '\n';
            size_t pad = b.size() - (i + 6);
            bool all_padding = true;
            for (size_t k = i + 6; k < b.size(); ++k) all_padding &= static_cast<unsigned char>(b[k]) == op::kPadding;
            // The amount of padding is printed only when it is outside 4 to 7 bytes or holds
            // another byte value, so files that differ just in valid padding compare equal.
            if (pad < 4 || pad > 7 || !all_padding) out << "bad padding of " << pad << " bytes\n";
            break;
        } else {
            // Without a known length the next instruction cannot be found, so decoding ends here
            // and the text keeps what came before.
            out << "unknown opcode " << o << '\n';
            break;
        }
    }
    return out.str();
}

// The run's part of the log, without xetex's "./" and the byte count of the
// "Output written" line (the preamble comments differ in length).
std::string normalise_log(const std::string& log) {
    // Stays 0 when no line begins with "**", and then the whole log is kept.
    size_t start = 0;
    for (size_t at = 0; at < log.size();) {
        size_t end = log.find('\n', at);
        if (end == std::string::npos) end = log.size();
        if (log.compare(at, 2, "**") == 0) {
            start = end + 1;
            break;
        }
        at = end + 1;
    }
    // A "**" line that ends the log without a newline sets start one past the end.
    start = std::min(start, log.size());
    std::string out;
    for (size_t i = start; i < log.size(); ++i) {
        if (log.compare(i, 3, "(./") == 0) {
            out += '(';
            // Together with the loop's own increment this passes three characters, so "(./doc.tex"
            // becomes "(doc.tex".
            i += 2;
            continue;
        }
        out += log[i];
    }
    size_t at = out.find("Output written on ");
    if (at != std::string::npos) {
        // Only the text between the comma and " bytes)." is replaced: "(1 page, 228 bytes)."
        // becomes "(1 page, N bytes).", so the page count is still compared.
        size_t comma = out.find(", ", at), close = out.find(" bytes).", at);
        if (comma != std::string::npos && close != std::string::npos) out.replace(comma + 2, close - comma - 2, "N");
    }
    return out;
}

}  // namespace qxtest
