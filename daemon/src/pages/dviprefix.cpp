/*
 * Steps through the bytes of a plain DVI prefix and records page spans and font definitions. walk
 * comes first; harfbuzz_hazard and page_bytes_normalized then use its offsets, which mean
 * something only against the same bytes. A cut-off tail is a normal end of the walk, while an
 * unknown opcode or a stray EOP is an error. The argument builders at the end are independent of
 * the walk.
 */
#include "dviprefix.h"

#include "qvcommon/dvi_sizes.h"
#include "text.h"

namespace vornd::dviprefix {

namespace {

using namespace qvcommon::dvi_op;

// Plain DVI knows no PRE or POST_POST inside its body and none of the XDV opcodes.
bool plain_dvi_opcode(std::uint8_t op) { return op != kPre && op != kPostPost && op < 250; }

}  // namespace

Result<Walk> walk(Bytes bytes) {
    const std::uint64_t n = bytes.size();
    const std::uint8_t* b = bytes.data();
    if (n < 15 || b[0] != kPre) return Error::msg("dvi does not start with a complete PRE");
    if (b[1] != 2)
        return Error::msg("preamble id byte " + std::to_string(b[1]) +
                     " is not plain DVI (id 2); xdv/xelatex has its own path");

    Walk w;
    // PRE has 15 fixed bytes, the last being the length of the comment that follows; with b[14] =
    // 20 the first command is at byte 35.
    std::uint64_t d = 15 + std::uint64_t{b[14]};
    if (d >= n) {
        w.stop = n;
        return w;
    }
    std::uint64_t open_bop = 0;  // the open page's BOP, when `page_open`
    bool page_open = false;
    for (;;) {
        if (d == n) {
            w.stop = n;
            return w;
        }
        const std::uint8_t g = b[d];
        // Opcodes below 128 typeset one character and have no operands.
        if (g < 128) {
            ++d;
            continue;
        }
        const std::uint64_t avail = n - d;
        if (g == kPost) {
            w.stop = d;
            w.complete = true;
            return w;
        }
        if (g == kBop) {
            if (avail < kBopLength) break;
            open_bop = d;
            page_open = true;
            d += kBopLength;
            continue;
        }
        if (g == kEop) {
            if (!page_open) return Error::msg("EOP at " + std::to_string(d) + " without a preceding BOP");
            // A page is recorded only at its EOP, so one still being written is left out. The end
            // is d + 1 to take in the one-byte EOP.
            w.pages.push_back(PageSpan{open_bop, d + 1, static_cast<std::uint32_t>(w.pages.size() + 1)});
            page_open = false;
            ++d;
            continue;
        }
        if (!plain_dvi_opcode(g))
            return Error::msg("unknown DVI opcode " + std::to_string(g) + " at byte " + std::to_string(d));
        const std::int64_t size = qvcommon::dvi_instr_size(b + d, avail, qvcommon::DviSizing::Daemon);
        // An incomplete command leaves d on its opcode, which becomes the stop offset.
        if (size < 0 || static_cast<std::uint64_t>(size) > avail) break;
        if (g >= 243 && g <= 246) w.font_defs.emplace_back(d, d + static_cast<std::uint64_t>(size));
        d += static_cast<std::uint64_t>(size);
    }
    w.stop = d;  // the first command that is not complete in the bytes
    return w;
}

std::optional<HarfBuzzHazard> harfbuzz_hazard(Bytes bytes, const Walk& walk) {
    HarfBuzzHazard hazard;
    for (const auto& [start, end] : walk.font_defs) {
        if (end > bytes.size() || start >= end) continue;
        const int k = bytes[start] - 242;
        // Before the name come the opcode, k bytes of font number, three four-byte fields and two
        // length bytes, k + 15 in all. Opcode 243 has k = 1, so its name starts 16 bytes in.
        const std::uint64_t names = start + static_cast<std::uint64_t>(k) + 15;
        if (names > end) continue;
        std::string name(reinterpret_cast<const char*>(bytes.data() + names), end - names);
        name = text::lossy_utf8(name);
        if ((!name.empty() && name.front() == '"') || name.find("mode=harf") != std::string::npos)
            hazard.requests.push_back(std::move(name));
    }
    if (hazard.requests.empty()) return std::nullopt;
    return hazard;
}

std::string HarfBuzzHazard::to_string() const {
    std::string names;
    for (std::size_t i = 0; i < requests.size(); ++i) {
        if (i) names += ", ";
        names += requests[i];
    }
    return "DVI carries " + std::to_string(requests.size()) +
           " unresolved HarfBuzz font request(s) \u2014 dvipdfmx conversion would fail fatally: " + names;
}

Result<std::vector<std::uint8_t>> page_bytes_normalized(Bytes bytes, const PageSpan& span) {
    // A page is at least a whole BOP and its EOP.
    if (span.bop >= bytes.size() || bytes[span.bop] != kBop || span.end > bytes.size() ||
        span.end < span.bop + kBopLength + 1)
        return Error::msg("page " + std::to_string(span.ordinal) + " span does not sit on BOP..EOP");
    std::vector<std::uint8_t> out(bytes.begin() + static_cast<std::ptrdiff_t>(span.bop),
                                  bytes.begin() + static_cast<std::ptrdiff_t>(span.end));
    // A BOP is the opcode, ten four-byte counters and the back pointer, which therefore fills
    // bytes 41 to 44. It changes when earlier pages change length, so zeroing it lets an unchanged
    // page compare equal.
    for (int i = 41; i <= 44; ++i) out[i] = 0;
    return out;
}

std::vector<std::string> auth_base_flags() {
    return {"-shell-restricted", "-interaction=nonstopmode", "-file-line-error", "-synctex=1"};
}

std::vector<std::string> auth_pass_args(bool engine_writes_dvi, const std::string& root,
                                        const std::string& jobname, const std::string& output_dir) {
    std::vector<std::string> args = auth_base_flags();
    if (!engine_writes_dvi) args.emplace_back("-output-format=dvi");
    args.push_back("-output-directory=" + output_dir);
    args.push_back("-jobname=" + jobname);
    // The driver choices must precede \input: \PassOptionsToPackage works only before the package
    // is loaded, which the root document does.
    std::string tex;
    for (const char* package : {"graphicx", "hyperref", "xcolor", "color", "geometry"})
        tex += std::string("\\PassOptionsToPackage{dvipdfmx}{") + package + "}";
    tex += "\\def\\pgfsysdriver{pgfsys-dvipdfmx.def}";
    tex += "\\input{" + root + "}";
    args.push_back(std::move(tex));
    return args;
}

}  // namespace vornd::dviprefix
