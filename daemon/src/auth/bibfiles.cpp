#include "bibfiles.h"

#include "lines.h"
#include "sys.h"
#include "text.h"

namespace vornd::auth {

namespace {

void replace_all(std::string& s, std::string_view from, std::string_view to) {
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
}

std::string rtrim_copy(std::string_view s) { return std::string(lines::trim_end(s)); }

const std::string kStandInMark = "% vornd: ignored ";

}  // namespace

std::vector<std::pair<std::string, std::string>> bcf_datasources(std::string_view bcf) {
    std::vector<std::pair<std::string, std::string>> out;
    std::size_t pos = 0;
    while (true) {
        std::size_t open = bcf.find("<bcf:datasource", pos);
        if (open == std::string_view::npos) break;
        std::size_t gt = bcf.find('>', open);
        if (gt == std::string_view::npos) break;
        std::size_t close = bcf.find("</bcf:datasource>", gt);
        // An element cut off by the end of the text stops the scan; the pairs found so far are
        // still returned.
        if (close == std::string_view::npos) break;
        std::string value(lines::trim(bcf.substr(gt + 1, close - gt - 1)));
        replace_all(value, "&lt;", "<");
        replace_all(value, "&gt;", ">");
        replace_all(value, "&quot;", "\"");
        replace_all(value, "&apos;", "'");
        // The ampersand comes last, so that "&amp;lt;" decodes to "&lt;" and not on to "<".
        replace_all(value, "&amp;", "&");
        out.emplace_back(std::string(bcf.substr(open, gt - open)), std::move(value));
        pos = close;
    }
    return out;
}

std::optional<std::string> bcf_attr(std::string_view tag, std::string_view attribute) {
    // The leading space keeps a search for type from matching inside datatype="bibtex".
    const std::string needle = " " + std::string(attribute) + "=\"";
    std::size_t at = tag.find(needle);
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view rest = tag.substr(at + needle.size());
    return std::string(rest.substr(0, rest.find('"')));
}

std::optional<std::string> bbl_format_version(std::string_view bytes) {
    const std::string head = text::lossy_utf8(bytes.substr(0, 512));
    auto ls = lines::split(head);
    if (ls.size() < 2) return std::nullopt;
    if (rtrim_copy(ls[0]) != "% $ biblatex auxiliary file $") return std::nullopt;
    const std::string second = rtrim_copy(ls[1]);
    const std::string pre = "% $ biblatex bbl format version ";
    // The prefix has 32 characters and the suffix 2. A 33-character line ending in "version $"
    // would match both through one shared space, and the length computed below would wrap around.
    if (second.size() < 34 || !second.starts_with(pre) || !second.ends_with(" $")) return std::nullopt;
    std::string v(lines::trim(std::string_view(second).substr(pre.size(), second.size() - pre.size() - 2)));
    if (v.empty()) return std::nullopt;
    return v;
}

std::string bbl_stand_in(const std::string& name, const std::string& found, const std::string& expected) {
    return "% $ biblatex auxiliary file $\n% $ biblatex bbl format version " + expected + " $\n" + kStandInMark + name +
           " (bbl format " + found + ", this biblatex reads " + expected +
           "); no bibliography tool could rebuild it, so it is not read\n";
}

bool is_bbl_stand_in(const fs::path& path) {
    auto b = sys::read_file(path);
    if (!b) return false;
    const std::string head = text::lossy_utf8(std::string_view(*b).substr(0, 1024));
    auto ls = lines::split(head);
    return ls.size() >= 3 && ls[2].starts_with(kStandInMark);
}

// A definition \def\blx@bblversion{3.3} yields "3.3"; an empty one counts as not found.
std::optional<std::string> biblatex_version_of(std::string_view sty) {
    const std::string_view key = "\\def\\blx@bblversion{";
    std::size_t at = sty.find(key);
    if (at == std::string_view::npos) return std::nullopt;
    std::size_t close = sty.find('}', at + key.size());
    if (close == std::string_view::npos) return std::nullopt;
    std::string v(lines::trim(sty.substr(at + key.size(), close - at - key.size())));
    if (v.empty()) return std::nullopt;
    return v;
}

}  // namespace vornd::auth
