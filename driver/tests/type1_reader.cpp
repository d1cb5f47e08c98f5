#include "type1_reader.h"

#include <cstdint>

namespace type1 {

namespace {
std::string decrypt(const std::string& in, uint16_t r) {
    std::string out(in.size(), '\0');
    for (size_t i = 0; i < in.size(); i++) {
        const unsigned char c = static_cast<unsigned char>(in[i]);
        out[i] = char(c ^ (r >> 8));
        r = uint16_t((c + r) * 52845u + 22719u);
    }
    return out;
}

// Each "<label> <count> RD <bytes>" of the text, as (label, bytes).
std::vector<std::pair<std::string, std::string>> binary_entries(const std::string& text) {
    std::vector<std::pair<std::string, std::string>> out;
    size_t pos = 0;
    while ((pos = text.find(" RD ", pos)) != std::string::npos) {
        size_t num_end = pos, num_start = pos;
        while (num_start > 0 && isdigit(static_cast<unsigned char>(text[num_start - 1]))) num_start--;
        const size_t n = std::stoul(text.substr(num_start, num_end - num_start));
        const size_t line_start = text.rfind('\n', num_start) + 1;  // npos + 1 is 0
        std::string label = text.substr(line_start, num_start - 1 - line_start);
        out.emplace_back(label, text.substr(pos + 4, n));
        pos += 4 + n;
    }
    return out;
}
}  // namespace

std::string decode_charstring(const std::string& encrypted, int len_iv) {
    const std::string cs = decrypt(encrypted, 4330).substr(size_t(len_iv));
    std::string out;
    auto word = [&](const std::string& w) { out += (out.empty() ? "" : " ") + w; };
    for (size_t i = 0; i < cs.size(); i++) {
        const int v = static_cast<unsigned char>(cs[i]);
        if (v >= 32 && v <= 246) {
            word(std::to_string(v - 139));
        } else if (v >= 247 && v <= 250) {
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
        for (int i = 3; i >= 0; i--) n = (n << 8) | static_cast<unsigned char>(pfb[pos + 2 + size_t(i)]);
        if (pos + 6 + n > pfb.size()) {
            f.error = "cut segment";
            return f;
        }
        f.segments.emplace_back(type, pfb.substr(pos + 6, n));
        pos += 6 + n;
    }
    if (pos != pfb.size() || f.segments.size() != 4) {
        f.error = "unexpected segments";
        return f;
    }
    f.clear = f.segments[0].second;
    f.priv = decrypt(f.segments[1].second, 55665).substr(4);
    f.trailer = f.segments[2].second;
    for (const auto& [label, bytes] : binary_entries(f.priv)) {
        if (label.rfind("dup ", 0) == 0)
            f.subrs.push_back(decode_charstring(bytes));
        else
            f.charstrings[label.substr(1)] = decode_charstring(bytes);
    }
    f.ok = true;
    return f;
}

}  // namespace type1
