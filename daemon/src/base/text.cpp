/*
 * Turns byte strings, sizes and durations into readable text. The UTF-8 functions share one loop
 * pattern: utf8_seq_len gives the length of the sequence at an offset, and 0 marks a byte that
 * starts none, which each caller treats in its own way. The option_text overloads here build on
 * quoted, while the number forms work by division alone.
 */
#include "text.h"

#include <cstdint>
#include <cstdio>

#include "qvcommon/utf8.h"

namespace vornd::text {

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not one.
std::size_t utf8_seq_len(std::string_view s, std::size_t i) {
    return qvcommon::utf8_sequence_length(reinterpret_cast<const unsigned char*>(s.data()) + i, s.size() - i);
}

}  // namespace

std::size_t utf8_sequence_length(std::string_view bytes, std::size_t i) { return utf8_seq_len(bytes, i); }

std::optional<std::size_t> first_invalid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        std::size_t n = utf8_seq_len(s, i);
        // Stopping here also keeps the loop from standing still, as a step of 0 would never end.
        if (n == 0) return i;
        i += n;
    }
    return std::nullopt;
}

bool is_valid_utf8(std::string_view s) { return !first_invalid_utf8(s); }

std::string lossy_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        std::size_t n = utf8_seq_len(s, i);
        if (n == 0) {
            // Each byte that starts no sequence gets its own U+FFFD, and the scan resumes at the
            // next byte: "a\xFF\xFE" becomes "a" and two replacements.
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(s.substr(i, n));
            i += n;
        }
    }
    return out;
}

std::string quoted(std::string_view s) {
    std::string out = "\"";
    char buf[16];
    for (std::size_t i = 0; i < s.size();) {
        std::size_t n = utf8_seq_len(s, i);
        if (n == 0) {
            // Without the cast a negative char would be sign-extended and print as ffffffff
            // instead of ff.
            std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(s[i]));
            out += buf;
            ++i;
            continue;
        }
        // Multi-byte characters are copied unescaped, so the switch below sees only single-byte
        // ones.
        if (n > 1) {
            out.append(s.substr(i, n));
            i += n;
            continue;
        }
        char c = s[i++];
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
                    std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(static_cast<unsigned char>(c)));
                    out += buf;
                } else {
                    out += c;
                }
        }
    }
    out += '"';
    return out;
}

std::string quoted(const std::filesystem::path& p) { return quoted(std::string_view(p.native())); }

std::string ms_text(std::chrono::milliseconds d) {
    // Zero is a multiple of 1000 and gives "0s".
    if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
    return std::to_string(d.count()) + "ms";
}

std::string size_text(std::uint64_t bytes) {
    // Zero is kept out because it divides evenly and would read "0 GiB". The larger unit is tried
    // first: 2048 MiB gives "2 GiB", but 1536 MiB stays "1536 MiB".
    if (bytes != 0 && bytes % (std::uint64_t{1} << 30) == 0) return std::to_string(bytes >> 30) + " GiB";
    if (bytes != 0 && bytes % (std::uint64_t{1} << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
    return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
}

std::string duration_text(std::chrono::nanoseconds d) {
    std::int64_t ns = d.count();
    std::string sign;
    if (ns < 0) {
        sign = "-";
        ns = -ns;
    }
    // The integer part, then the fraction without trailing zeros, then the unit.
    auto decimal = [](std::int64_t whole, std::int64_t frac, std::int64_t frac_scale, const char* unit) {
        std::string out = std::to_string(whole);
        if (frac > 0) {
            std::string digits;
            // Takes the digits from the highest place down, so leading zeros of the fraction
            // survive. For 1050000 ns, whole is 1 and frac 50000; the digits "050000" are trimmed
            // to "05", giving "1.05ms".
            for (std::int64_t scale = frac_scale / 10; scale > 0; scale /= 10) {
                digits += static_cast<char>('0' + (frac / scale) % 10);
            }
            while (!digits.empty() && digits.back() == '0') digits.pop_back();
            out += "." + digits;
        }
        return out + unit;
    };
    // The largest unit that leaves a whole part of at least 1 is used, and nothing is rounded:
    // 999999999 ns gives "999.999999ms".
    if (ns >= 1'000'000'000) return sign + decimal(ns / 1'000'000'000, ns % 1'000'000'000, 1'000'000'000, "s");
    if (ns >= 1'000'000) return sign + decimal(ns / 1'000'000, ns % 1'000'000, 1'000'000, "ms");
    if (ns >= 1'000) return sign + decimal(ns / 1'000, ns % 1'000, 1'000, "\xC2\xB5s");
    return sign + std::to_string(ns) + "ns";
}

// A present but empty string gives Some(""), distinct from None.
std::string option_text(const std::optional<std::string>& v) { return v ? "Some(" + quoted(*v) + ")" : "None"; }
std::string option_text(const std::optional<std::filesystem::path>& v) {
    return v ? "Some(" + quoted(*v) + ")" : "None";
}

}  // namespace vornd::text
