/*
 * Finds the pages of an XDV or DVI byte stream by stepping over its instructions, and builds on
 * the spans this yields. Walker::advance does the stepping and keeps its place between calls, so a
 * growing file can be walked piece by piece; walk runs it once over a fixed prefix. The spans then
 * serve page_bytes_normalized, which copies one page for comparison, and close_prefix, which turns
 * a prefix into a complete file. parse_shiplog gets such spans from a text log instead.
 */
#include "xdv.h"

#include <charconv>

#include "qvcommon/dvi_sizes.h"
#include "text.h"

namespace vornd::xdv {

namespace {

using namespace qvcommon::dvi_op;

bool is_font_def(std::uint8_t op) { return (op >= 243 && op <= 246) || op == kNativeFontDef; }

}  // namespace

// Each exit from the loop stores `position` at an instruction boundary, so the next call resumes
// decoding exactly there. On an error it points at the offending instruction, and the pages found
// before it stay in `pages`.
Status Walker::advance(Bytes bytes, std::optional<std::uint64_t> limit) {
    std::uint64_t end = bytes.size();
    if (limit && *limit < end) end = *limit;
    const std::uint8_t* b = bytes.data();

    if (!started) {
        if (end < kPreambleHead || b[0] != kPre)
            return Error::msg("xdv does not start with a complete PRE");
        // Byte 14 is the length of the preamble's comment, so the first instruction lies that many
        // bytes past the fixed head; a length of 27 puts `position` 27 bytes beyond it.
        position = kPreambleHead + b[14];
        started = true;
        // A comment that reaches past the bytes: go on from `position` next time.
        if (position > end) return Status{};
    }
    if (finished) return Status{};
    // Still inside the preamble's comment: nothing decoded yet.
    if (position > end) return Status{};

    std::uint64_t pos = position;
    for (;;) {
        if (pos == end) {
            position = pos;
            scanned_to = end;
            return Status{};
        }
        const std::uint8_t op = b[pos];
        if (op < 128) {  // set_char: by far the most common instruction of DVI text
            ++pos;
            continue;
        }
        const std::uint64_t avail = end - pos;
        // Within this switch, continue goes on to the next instruction, while break means that
        // `end` cuts the instruction off and leads to the code below that saves its start.
        switch (op) {
        case kBop:
            if (avail < kBopLength) break;
            // Kept in the walker, not in a local, because the matching EOP may only arrive in a
            // later call.
            open_page = pos;
            pos += kBopLength;
            continue;
        case kEop:
            if (!open_page) {
                position = pos;
                return Error::msg("EOP at " + std::to_string(pos) + " without a preceding BOP");
            }
            // The number comes from the count of pages already held, so a caller that keeps
            // advancing must not clear `pages`: numbering would start at 1 again.
            pages.push_back(PageSpan{*open_page, pos + 1,
                                     static_cast<std::uint32_t>(pages.size() + 1)});
            open_page.reset();
            ++pos;
            continue;
        case kPost:
            position = pos;
            scanned_to = pos;
            finished = true;
            return Status{};
        default: {
            if (const int fixed = qvcommon::dvi_fixed_size(op, qvcommon::DviSizing::Daemon)) {
                if (avail < static_cast<std::uint64_t>(fixed)) break;
                pos += static_cast<std::uint64_t>(fixed);
                continue;
            }
            const std::int64_t size =
                qvcommon::dvi_instr_size(b + pos, avail, qvcommon::DviSizing::Daemon);
            if (size == 0) {
                position = pos;
                return Error::msg("unknown XDV opcode " + std::to_string(op) + " at byte " +
                             std::to_string(pos));
            }
            // A negative size is handled like one larger than `avail`: the walker waits for more
            // bytes instead of failing.
            if (size < 0 || static_cast<std::uint64_t>(size) > avail) break;
            if (is_font_def(op)) font_defs.emplace_back(pos, pos + static_cast<std::uint64_t>(size));
            pos += static_cast<std::uint64_t>(size);
            continue;
        }
        }
        // The instruction at `pos` is not complete yet: decode it whole next time.
        position = pos;
        scanned_to = pos;
        return Status{};
    }
}

Result<Walk> walk(Bytes bytes, std::optional<std::uint64_t> limit) {
    Walker w;
    if (auto st = w.advance(bytes, limit); !st) return std::move(st).error();
    return Walk{std::move(w.pages), std::move(w.font_defs), w.scanned_to, w.finished};
}

Result<std::vector<std::uint8_t>> page_bytes_normalized(Bytes bytes, const PageSpan& span) {
    if (span.end > bytes.size() || span.bop >= span.end)
        return Error::msg("page " + std::to_string(span.number) + " range [" +
                     std::to_string(span.bop) + ", " + std::to_string(span.end) +
                     ") out of bounds for " + std::to_string(bytes.size()) + "-byte xdv");
    if (bytes[span.bop] != kBop)
        return Error::msg("page " + std::to_string(span.number) + " does not start on BOP");
    std::vector<std::uint8_t> out(bytes.begin() + static_cast<std::ptrdiff_t>(span.bop),
                                  bytes.begin() + static_cast<std::ptrdiff_t>(span.end));
    // A BOP is its opcode, ten four-byte counters, then the back pointer: 1 + 40 = 41, so the
    // pointer fills bytes 41 to 44. The size test keeps the writes inside a shorter copy.
    if (out.size() > 44)
        for (int i = 41; i <= 44; ++i) out[i] = 0;
    return out;
}

namespace {

// Appends the low k bytes of v, highest first: v = 0x1234 with k = 4 gives 00 00 12 34. Higher
// bits are dropped without notice, so close_prefix checks its ranges beforehand.
void put_be(std::vector<std::uint8_t>& out, std::uint64_t v, int k) {
    for (int i = k - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

}  // namespace

Result<std::vector<std::uint8_t>> close_prefix(Bytes bytes, const PageSpan& last,
                                               std::span<const FontDefRange> font_defs) {
    const std::uint64_t end = last.end;
    // last.bop is compared with the size before it serves as an index, and the span must have room
    // for a full BOP and an EOP.
    if (bytes.size() < kPreambleHead || last.bop >= bytes.size() || bytes[last.bop] != kBop ||
        end > bytes.size() || end < last.bop + kBopLength + 1 || bytes[end - 1] != kEop)
        return Error::msg("page " + std::to_string(last.number) + " span does not sit on BOP..EOP");
    if (last.number > 0xffff)
        return Error::msg("cannot close the prefix after page " + std::to_string(last.number) +
                     ": a postamble counts at most 65535 pages");
    if (end > 0xffffffffu)
        return Error::msg("cannot close the prefix at byte " + std::to_string(end) +
                     ": a postamble addresses at most 4 GiB");

    std::vector<std::uint8_t> out(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(end));
    out.push_back(kPost);
    put_be(out, last.bop, 4);
    out.insert(out.end(), bytes.begin() + 2, bytes.begin() + 14);  // num, den, mag
    put_be(out, 0x3fffffff, 4);                                    // tallest page
    put_be(out, 0x3fffffff, 4);                                    // widest page
    put_be(out, 100, 2);                                           // stack depth
    put_be(out, last.number, 2);
    for (const auto& [from, to] : font_defs)
        if (to <= end && from < to)
            out.insert(out.end(), bytes.begin() + static_cast<std::ptrdiff_t>(from),
                       bytes.begin() + static_cast<std::ptrdiff_t>(to));
    out.push_back(249);
    // The copied prefix is exactly `end` bytes long, so `end` is also the offset at which kPost
    // was written.
    put_be(out, end, 4);
    out.push_back(bytes[1]);  // identification
    // DVI asks for at least four filler bytes, so the count starts at 4 and grows to at most 7:
    // with 101 bytes so far it stops at 7, for a total of 108.
    std::size_t padding = 4;
    while ((out.size() + padding) % 4 != 0) ++padding;
    out.insert(out.end(), padding, 223);
    return out;
}

std::string chain_text(const Error& e) {
    std::string out;
    for (const auto& m : e.chain()) out += (out.empty() ? "" : ": ") + m;
    return out;
}

namespace {

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

// The words are views into `line` and stay valid only as long as the text behind it. Runs of
// blanks yield no empty words.
std::vector<std::string_view> split_words(std::string_view line) {
    std::vector<std::string_view> words;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && is_space(line[i])) ++i;
        const std::size_t start = i;
        while (i < line.size() && !is_space(line[i])) ++i;
        if (i > start) words.push_back(line.substr(start, i - start));
    }
    return words;
}

// A plain unsigned decimal of type T: an optional "+", then digits only.
template <class T>
Result<T> parse_unsigned(std::string_view word) {
    std::string_view digits = word;
    // from_chars accepts no plus sign, so one is removed here; a second one, or a minus, fails
    // below as not a plain decimal.
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    const char* width = sizeof(T) == 4 ? "32" : "64";
    if (digits.empty())
        return Error::msg("invalid unsigned " + std::string(width) + "-bit number " + text::quoted(word) +
                     ": no digits");
    T value{};
    const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec == std::errc::result_out_of_range)
        return Error::msg("unsigned " + std::string(width) + "-bit number " + text::quoted(word) +
                     " is too large");
    // from_chars stops at the first character it cannot use: for 12x it reads 12 and leaves ptr at
    // the x, which the second test catches.
    if (ec != std::errc() || ptr != digits.data() + digits.size())
        return Error::msg("invalid unsigned " + std::string(width) + "-bit number " + text::quoted(word) +
                     ": not a plain decimal");
    return value;
}

// Word `i` of a record as an unsigned number; `missing` when the record is shorter.
template <class T>
Result<T> field(const std::vector<std::string_view>& words, std::size_t i, const char* missing) {
    if (i >= words.size()) return Error::msg(missing);
    return parse_unsigned<T>(words[i]);
}

}  // namespace

Result<Shiplog> parse_shiplog(std::string_view text) {
    Shiplog log;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t nl = text.find('\n', at);
        if (nl == std::string_view::npos) nl = text.size();
        std::string_view line = text.substr(at, nl - at);
        at = nl + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        const auto words = split_words(line);
        if (words.empty()) continue;
        const std::string_view tag = words[0];
        if (tag == "S") continue;
        if (tag == "R") {
            // Pages logged before an R line are dropped, so the result lists only those after the
            // last one.
            log.pages.clear();
            log.rewound = true;
            continue;
        }
        if (tag == "P") {
            auto number = field<std::uint32_t>(words, 1, "P line missing page");
            if (!number) return std::move(number).error();
            auto bop = field<std::uint64_t>(words, 2, "P line missing bop");
            if (!bop) return std::move(bop).error();
            auto end = field<std::uint64_t>(words, 3, "P line missing eop");
            if (!end) return std::move(end).error();
            // The end is exclusive, so "P 1 42 42" would cover no byte and is refused.
            if (*bop >= *end) return Error::msg("P line with empty range: " + std::string(line));
            log.pages.push_back(PageSpan{*bop, *end, *number});
            continue;
        }
        if (tag == "D") {
            auto pages = field<std::uint32_t>(words, 1, "D line missing pages");
            if (!pages) return std::move(pages).error();
            auto total = field<std::uint64_t>(words, 2, "D line missing bytes");
            if (!total) return std::move(total).error();
            log.done = ShiplogDone{*pages, *total};
            continue;
        }
        return Error::msg("unknown shiplog tag " + text::quoted(tag));
    }
    return log;
}

}  // namespace vornd::xdv
