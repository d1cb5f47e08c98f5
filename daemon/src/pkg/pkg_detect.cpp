/*
 * Scans TeX logs and related tool output with fixed regular expressions and turns each hit into a
 * missing item together with what would supply it. Hits are compared by their needs, so a list
 * holds one item per need and the first finder gives its evidence. read_log_evidence drives the
 * log classes: one read gathers flags and the lists that do not depend on them, and an optional
 * second read runs LogRules with the finished flags. Each class is fed its lines in order and then
 * emptied with take.
 */
#include "pkg_detect.h"

#include <re2/re2.h>

#include <array>
#include <cstdlib>
#include <memory>

#include <spdlog/spdlog.h>

#include "lines.h"
#include "logdiag.h"

namespace vornd::pkg_detect {

namespace {

// RE2 reads \d and \s as ASCII classes where Perl-like dialects read Unicode ones; TeX
// writes its messages in ASCII, so only exotic white space or digits inside a line differ.
const RE2& compiled(const char* pattern, const char* what) {
    // Never freed: patterns live for the process.
    auto* re = new RE2(pattern);
    if (!re->ok()) {
        spdlog::critical("{}: {}", what, re->error());
        std::abort();
    }
    return *re;
}

// The position in this array is the rule number that cap1, matches and P take, so an entry added
// in the middle shifts the number of every later rule. Rules 8, 10 and 11 have no capture group
// and go through matches; the others carry one group, which becomes the captured name.
constexpr std::array<const char*, 30> kPatterns = {
    R"re(Package widetext error: Install the ([^ ]+) package)re",
    // ".*" where the common form has ".+": with ".+" a font loaded without a size,
    // "\font\x=cmr10 not loadable", lost its last character to the gap.
    R"re(! Font [^=]+=("?\[[^\]]*\][^ ]*|[^ ]+).* not loadable)re",
    R"re(! .*The font "([^"]+)" cannot be found)re",
    R"re(!.+ error:.+\(file ([^)]+)\): )re",
    R"re(Unable to find TFM file "([^"]+)")re",
    R"re(\(fontspec\)\s+The font "([^"]+)" cannot be)re",
    R"re(No file ([^`'. ]+\.fd)\.)re",
    R"re( File [`'](.+eps-converted-to\.pdf)')re",
    R"re(xdvipdfmx:fatal: pdf_ref_obj)re",
    R"re( Package pdfx Error: No color profile ([^ ]+))re",
    R"re(\(pdf backend\): cannot open file for embedding)re",
    R"re(No support files for \\DocumentMetadata found)re",
    R"re( module '(lua-uni-normalize)' not found:)re",
    R"re((?:tikz|pgf)library([^ ]+?)\.code\.tex)re",
    R"re(^File: ([^ ]+) \d{4,}-\d{2}-\d{2} .*$)re",
    R"re(! Package babel Error: Unknown option [`']([^'`]+)')re",
    R"re( Loading '([^']+)' aborted!)re",
    R"re(! LaTeX Error: File [`']([^']+)' not found)re",
    R"re( [fF]ile ['`]?([^' ]+?)'? not found)re",
    R"re(the language definition file ([^ ]+) )re",
    R"re( \(file ([^)]+)\): cannot open )re",
    R"re( open style file ([^ ]+))re",
    R"re(file [`']([^']+)' .*is missing)re",
    R"re(! CTeX fontset [`']([^']+)' is unavailable)re",
    R"re(: ([^:]+): command not found)re",
    R"re(! I can't find file [`']([^']+)')re",
    R"re(^(?:\(babel\).* |Package babel Warning: No hyphenation patterns were preloaded for the )language [`']([^']+)')re",
    R"re(^\(glossaries\).* [`']([^']+)')re",
    R"re(^Package polyglossia Warning: No hyphenation patterns were loaded for ([`'][^']+'|British English))re",
    R"re(^Package datetime2 Warning: Date-Time Language Module [`']([^']+)' not installed)re",
};

// The size must stay equal to that of kPatterns, because table() fills one slot per pattern by
// index.
struct Table {
    std::array<std::unique_ptr<RE2>, 30> p;
};

const Table& table() {
    static const Table t = [] {
        Table out;
        for (std::size_t i = 0; i < kPatterns.size(); ++i) {
            out.p[i] = std::make_unique<RE2>(kPatterns[i]);
            if (!out.p[i]->ok()) {
                spdlog::critical("detection pattern must compile: {}", out.p[i]->error());
                std::abort();
            }
        }
        return out;
    }();
    return t;
}

const RE2& P(std::size_t i) { return *table().p[i]; }

// The search is not anchored unless the pattern says so, and only the leftmost match counts. A
// rule that may hit several times on a line needs FindAndConsume instead, as rule 13 does.
std::optional<std::string> cap1(std::string_view t, std::size_t rule) {
    std::string c;
    if (RE2::PartialMatch(re2::StringPiece(t.data(), t.size()), P(rule), &c)) return c;
    return std::nullopt;
}
bool matches(std::string_view t, std::size_t rule) {
    return RE2::PartialMatch(re2::StringPiece(t.data(), t.size()), P(rule));
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}
bool ends_with(std::string_view s, std::string_view suf) {
    return s.size() >= suf.size() && s.substr(s.size() - suf.size()) == suf;
}
std::string trimmed(std::string_view t) { return std::string(lines::trim(t)); }

// Suffixes of files that a compile writes itself. push compares them with a lower-cased name, so
// they must be written in lower case.
constexpr std::array<std::string_view, 24> kGenerated = {
    ".bbl", ".aux", ".toc", ".lof", ".lot", ".out", ".nav", ".snm", ".vrb", ".bcf", ".fls", ".fdb_latexmk",
    ".idx", ".ilg", ".ind", ".glo", ".gls", ".glg", ".xdv", ".dvi", ".blg", ".log", ".run.xml", "-eps-converted-to.pdf"};

constexpr std::array<std::string_view, 36> kKnownExt = {
    "tex", "ltx", "sty", "cls", "clo", "def", "cfg", "fd",  "ldf", "dtx", "ins", "bbx", "cbx", "lbx", "bst", "bib", "bbl", "lua",
    "ini", "dat", "txt", "map", "enc", "pro", "mkii", "mkiv", "mkvi", "pdf", "png", "jpg", "eps", "ps", "tfm", "pfb", "otf", "ttf"};

bool has_needs(const List& l, const Needs& n) {
    for (const auto& d : l)
        if (d.needs == n) return true;
    return false;
}

// What `\input` or `\include` of X needs: X itself when its extension is a known one,
// else X or X.tex.
Needs input_needs(const std::string& x) {
    const std::size_t cut = x.find_last_of("/\\");
    const std::string b = cut == std::string::npos ? x : x.substr(cut + 1);
    const std::size_t dot = b.rfind('.');
    // An unknown ending counts as part of the name: "intro.v2" has the extension "v2", so it falls
    // through and is tried as "intro.v2.tex" and then as "intro.v2".
    if (dot != std::string::npos) {
        const std::string ext = lower(std::string_view(b).substr(dot + 1));
        for (auto k : kKnownExt)
            if (ext == k) return Needs::file(x);
    }
    if (b.empty()) return Needs::file(x);
    if (b == x) return Needs::any_of({b + ".tex", b}, escape(b) + "([.]tex)?");
    return Needs::any_of({}, x);
}

// Runs the rules in a fixed order into a list for this line alone, then moves the survivors to
// result. The order matters where two rules find equal needs, since push keeps the first one's
// kind and evidence. The separate list lets the "Info:" filter at the end leave earlier results
// alone.
void line_rules(std::string_view t, List& result, std::optional<std::string>& slot, bool tikz_err, bool pgf_err,
                bool undefined_cs) {
    List run;
    if (auto c = cap1(t, 0)) push(run, "widetext", *c, Needs::file(*c + ".sty"));
    for (std::size_t r = 1; r <= 5; ++r)
        if (auto c = cap1(t, r)) push(run, "font", bracket_font_file(*c).value_or(*c), font_needs(*c));
    if (auto c = cap1(t, 6))
        if (auto n = fd_needs(*c)) push(run, "fd", *c, *n);
    if (auto c = cap1(t, 7)) push(run, "epstopdf", *c, Needs::package("epstopdf"));
    if (matches(t, 8)) push(run, "epstopdf", trimmed(t), Needs::package("epstopdf"));
    if (auto c = cap1(t, 9)) push(run, "colorprofiles", *c, Needs::file("colorprofiles.sty"));
    if (matches(t, 10)) push(run, "colorprofiles", trimmed(t), Needs::file("colorprofiles.sty"));
    if (matches(t, 11)) push(run, "latex-lab", trimmed(t), Needs::package("latex-lab"));
    if (auto c = cap1(t, 12)) push(run, "lua-uni-algos", *c, Needs::file("lua-uni-algos.lua"));
    if (tikz_err || pgf_err) {
        const bool tikz_form = t.find("did not find the tikz library") != std::string_view::npos;
        const bool pgf_form = !tikz_form && t.find("did not find the pgf library") != std::string_view::npos;
        if (tikz_form || pgf_form) {
            re2::StringPiece in(t.data(), t.size());
            std::string lib;
            // One line can name several library files. With "tikzlibraryfoo.code.tex" and
            // "pgflibraryfoo.code.tex" on a tikz line, both passes capture "foo" and build equal
            // needs, so push drops the second.
            while (RE2::FindAndConsume(&in, P(13), &lib)) {
                if (tikz_form)
                    push(run, "tikz", lib,
                         Needs::any_of({"tikzlibrary" + lib + ".code.tex", "pgflibrary" + lib + ".code.tex"},
                                       "(tikz|pgf)library" + escape(lib) + "[.]code[.]tex"));
                else
                    push(run, "tikz", lib,
                         Needs::any_of({"pgflibrary" + lib + ".code.tex"}, "pgflibrary" + escape(lib) + "[.]code[.]tex"));
            }
        }
    }
    // Each matching line overwrites the slot, so the last file named in the log is the one
    // LogRules::take reports.
    if (undefined_cs)
        if (auto c = cap1(t, 14)) slot = *c;
    if (auto c = cap1(t, 15)) push(run, "babel", *c, Needs::babel(*c));
    for (std::size_t r = 16; r <= 22; ++r)
        if (auto c = cap1(t, r)) push(run, "style", *c, Needs::file(*c));
    if (auto c = cap1(t, 23)) push(run, "ctex", *c, Needs::package(*c));
    if (auto c = cap1(t, 24)) push(run, "command", *c, Needs::file(*c));
    if (auto c = cap1(t, 25)) push(run, "style", *c, input_needs(*c));

    // An "Info:" line only reports what a package looked for; of those, only biblatex's
    // style files are real misses.
    const bool info = t.find("Info:") != std::string_view::npos;
    for (auto& d : run) {
        if (info) {
            if (d.needs.kind != Needs::Kind::File) continue;
            const std::string l = lower(d.needs.name);
            if (!ends_with(l, ".bbx") && !ends_with(l, ".cbx") && !ends_with(l, ".lbx")) continue;
        }
        if (!has_needs(result, d.needs)) result.push_back(std::move(d));
    }
}

bool font_name_ok(std::string_view n) {
    if (n.empty() || n.front() == '-') return false;
    for (char c : n) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
                        c == '-' || c == '.' || c == '_';
        if (!ok) return false;
    }
    return true;
}

List bitmap_matches(std::string_view text, const RE2& re) {
    List out;
    re2::StringPiece in(text.data(), text.size());
    std::string name;
    while (RE2::FindAndConsume(&in, re, &name))
        if (font_name_ok(name)) push(out, "pkfont", name, Needs::bitmap_font(name));
    return out;
}

}  // namespace

std::string Detected::wire_name() const { return needs.kind == Needs::Kind::AnyOf ? evidence : needs.name; }

// Only File needs are checked against the generated suffixes. For "! LaTeX Error: File
// `fig-eps-converted-to.pdf' not found" the style rule's File need is dropped here, while the
// epstopdf rule's Package need stays, so the converter package is asked for and not the generated
// figure.
void push(List& list, const char* kind, std::string evidence, Needs needs) {
    if (needs.kind == Needs::Kind::File) {
        const std::string l = lower(needs.name);
        for (auto g : kGenerated)
            if (ends_with(l, g)) return;
    }
    if (has_needs(list, needs)) return;
    list.push_back(Detected{std::move(evidence), std::move(needs), kind});
}

void merge(List& into, const List& from) {
    for (const auto& d : from)
        if (!has_needs(into, d.needs)) into.push_back(d);
}

std::vector<Needs> needs_of(const List& list) {
    std::vector<Needs> out;
    out.reserve(list.size());
    for (const auto& d : list) out.push_back(d.needs);
    return out;
}

std::string escape(std::string_view text) { return RE2::QuoteMeta(re2::StringPiece(text.data(), text.size())); }

// Returns the file inside the brackets after any leading quotes, or nothing when there is no
// closed bracket. A purely numeric suffix after the last colon is cut: "[fonts.ttc:2]:+kern" gives
// "fonts.ttc", while "[fonts.ttc:x]" keeps "fonts.ttc:x". Empty brackets give an empty string,
// which font_needs handles.
std::optional<std::string> bracket_font_file(std::string_view spec) {
    std::size_t i = 0;
    while (i < spec.size() && spec[i] == '"') ++i;
    if (i >= spec.size() || spec[i] != '[') return std::nullopt;
    const std::size_t close = spec.find(']', i + 1);
    if (close == std::string_view::npos) return std::nullopt;
    std::string file(spec.substr(i + 1, close - i - 1));
    const std::size_t colon = file.rfind(':');
    if (colon != std::string::npos && colon + 1 < file.size()) {
        bool digits = true;
        for (std::size_t k = colon + 1; k < file.size(); ++k) digits = digits && file[k] >= '0' && file[k] <= '9';
        if (digits) file.resize(colon);
    }
    return file;
}

// A bracketed file goes by its file name, or becomes a bare search pattern when it is empty or has
// a directory. Otherwise the part between the first and second colon is taken:
// "file:lmroman10-regular:+liga" gives "lmroman10-regular". A name without a colon is used whole.
Needs font_needs(std::string_view spec) {
    if (auto f = bracket_font_file(spec)) {
        if (f->empty() || f->find_first_of("/\\") != std::string::npos) return Needs::any_of({}, *f);
        return font_needs_plain(*f);
    }
    std::string_view name = spec;
    if (const std::size_t c = spec.find(':'); c != std::string_view::npos) {
        name = spec.substr(c + 1);
        if (const std::size_t e = name.find(':'); e != std::string_view::npos) name = name.substr(0, e);
    }
    return font_needs_plain(name);
}

// A dot is taken to mean that the extension is already there. Without one, the pattern reaches
// further than the candidates do: for "Foo" it also matches "Foo-BoldItalic.otf".
Needs font_needs_plain(std::string_view name) {
    const std::string n(name);
    if (n.find('.') != std::string::npos) return Needs::file(n);
    return Needs::any_of({n + ".tfm", n + ".afm", n + ".mf", n + ".otf", n + ".ttf", n + "-Regular.otf",
                          n + "-Regular.ttf"},
                         escape(n) + "(-(Bold|Italic|Regular).*)?[.](tfm|afm|mf|otf|ttf)");
}

// Yields nothing for a name with other characters, such as a path separator, and for one that
// begins with "tu" in either case, so the callers report no miss. Other names are lower-cased:
// "T1lmr.fd" becomes "t1lmr.fd".
std::optional<Needs> fd_needs(std::string_view name) {
    static const RE2& re = compiled(R"re(^[A-Za-z0-9+_-]+\.fd$)re", "fd shape");
    if (!RE2::FullMatch(re2::StringPiece(name.data(), name.size()), re)) return std::nullopt;
    if (name.size() >= 2 && (name[0] == 't' || name[0] == 'T') && (name[1] == 'u' || name[1] == 'U'))
        return std::nullopt;
    return Needs::file(lower(name));
}

// Flags only go from false to true, so one hit anywhere in the log is enough. Each error is looked
// for in two forms, after "! " and after the ": " that ends a file and line prefix, as in
// "./a.tex:12: Undefined control sequence".
void LogFlags::line(std::string_view line) {
    const auto has = [&](std::string_view a, std::string_view b) {
        return line.find(a) != std::string_view::npos || line.find(b) != std::string_view::npos;
    };
    tikz_err = tikz_err || has("! Package tikz Error:", ": Package tikz Error:");
    pgf_err = pgf_err || has("! Package pgf Error:", ": Package pgf Error:");
    undefined_cs = undefined_cs || has("! Undefined control sequence", ": Undefined control sequence");
}

// Many patterns demand a leading "! ", which errors in file:line:error form lack. Their message is
// therefore run a second time with that mark put in front; whatever both runs find is dropped as a
// duplicate.
void LogRules::line(std::string_view line) {
    line_rules(line, result_, slot_, flags_.tikz_err, flags_.pgf_err, flags_.undefined_cs);
    if (auto fle = auth::split_file_line_error(line))
        if (!fle->message.empty())
            line_rules("! " + fle->message, result_, slot_, flags_.tikz_err, flags_.pgf_err, flags_.undefined_cs);
}

// The slot joins the list only now, because a later line could still replace it. The list is moved
// out, so call this once, after the last line.
List LogRules::take() {
    if (slot_) push(result_, "l3backend", *slot_, Needs::file(*slot_));
    return std::move(result_);
}

void LangRules::line(std::string_view line) {
    if (auto c = cap1(line, 26)) {
        // The package name is built from the first word, lower-cased; a capture without words is
        // used as it is. "Pinyin" asks for hyphen-chinese, any other language for "hyphen-" plus
        // its name.
        const auto w = lines::words(*c);
        const std::string lang = lower(w.empty() ? std::string_view(*c) : w.front());
        push(result_, "babel-hyphen", *c, Needs::package(lang == "pinyin" ? "hyphen-chinese" : "hyphen-" + lang));
    }
    if (auto c = cap1(line, 27)) push(result_, "glossaries", *c, Needs::package(*c));
    // This rule captures the quotes along with the name, because its other branch, British
    // English, has none. "`german'" is stripped to "german" and asks for hyphen-german; the
    // evidence keeps the quotes.
    if (auto c = cap1(line, 28)) {
        std::string_view l = *c;
        while (!l.empty() && (l.front() == '`' || l.front() == '\'')) l.remove_prefix(1);
        while (!l.empty() && (l.back() == '`' || l.back() == '\'')) l.remove_suffix(1);
        const std::string lang = l == "British English" ? "english" : std::string(l);
        push(result_, "polyglossia", *c, Needs::package("hyphen-" + lang));
    }
    if (auto c = cap1(line, 29)) push(result_, "datetime2", *c, Needs::package("datetime2-" + *c));
}

void Exit0Rules::line(std::string_view line) {
    const auto fd_rule = [&](std::string_view t) {
        if (auto c = cap1(t, 6))
            if (auto n = fd_needs(*c)) push(result_, "fd", *c, *n);
    };
    fd_rule(line);
    if (auto fle = auth::split_file_line_error(line))
        if (!fle->message.empty()) fd_rule("! " + fle->message);
    lang_.line(line);
}

List Exit0Rules::take() {
    merge(result_, lang_.take());
    return std::move(result_);
}

// The log is taken as one text without its line breaks (TeX wraps long lines, and an
// entry broken at the wrap is whole again). An entry runs from a "<" to the next ">"
// with neither inside, so each such stretch is matched on its own; of a stretch longer
// than any path only its end is kept, which is all the entry's name can come from.
void BitmapRules::line(std::string_view line) {
    static const RE2& re = compiled(R"re(<[^<>]*?([^<>/\\]+)\.\d+pk>)re", "pk entry shape");
    for (char c : line) {
        // A "<" inside an open stretch starts it anew, so of "<a<cmr10.600pk>" only
        // "<cmr10.600pk>" is matched.
        if (c == '<') {
            stretch_.assign(1, '<');
        } else if (stretch_.empty() || c == '\r') {
            // Text outside a stretch is dropped at once. A carriage return is dropped inside one
            // too, so a name wrapped in a log with CRLF line ends still joins up.
            continue;
        } else if (c == '>') {
            stretch_.push_back('>');
            merge(result_, bitmap_matches(stretch_, re));
            stretch_.clear();
        } else {
            stretch_.push_back(c);
            // Trimming waits until twice the limit, so the cost of shifting is spread over many
            // characters: at 131073 bytes, 65537 are erased and 65536 remain. Erasing from index 1
            // keeps the "<" the pattern needs.
            if (stretch_.size() > 2 * kStretchEnd) stretch_.erase(1, stretch_.size() - kStretchEnd);
        }
    }
}

List detect_missfont(std::string_view text) {
    List result;
    for (std::string_view line : lines::split(text)) {
        const auto w = lines::words(lines::trim_end(line));
        // The last word is taken as the font and the first as the program that was to make it;
        // "mktextfm ecrm1000" reports both. A line with one word, or with the same word at both
        // ends, has no such pair.
        if (w.size() < 2 || w.front() == w.back()) continue;
        push(result, "missfont", std::string(w.back()), font_needs(w.back()));
        push(result, "missfont", std::string(w.front()), Needs::file(std::string(w.front())));
    }
    return result;
}

List detect_blg(std::string_view text) {
    List result;
    for (std::string_view line : lines::split(text))
        if (auto c = cap1(line, 21)) {
            const std::string file = ends_with(lower(*c), ".bst") ? *c : *c + ".bst";
            push(result, "style", *c, Needs::file(file));
        }
    return result;
}

List detect_bitmap_fonts_converter(std::string_view text) {
    static const RE2& re = compiled(R"re(\(([^()\[\]\s]+)\[Type3/PK\])re", "dvipdfmx font summary shape");
    return bitmap_matches(text, re);
}

LogEvidence read_log_evidence(const std::filesystem::path& log, bool log_rules, const lines::FileLines& how) {
    LogFlags flags;
    LangRules lang;
    Exit0Rules exit0;
    BitmapRules bitmaps;
    lines::for_each_line(
        log,
        [&](std::string_view line) {
            flags.line(line);
            lang.line(line);
            exit0.line(line);
            bitmaps.line(line);
        },
        how);
    LogEvidence out{{}, lang.take(), exit0.take(), bitmaps.take()};
    if (log_rules) {
        // This must come after the first read: LogRules copies the flags, and an error such as "!
        // Undefined control sequence" may stand below the "File:" lines it gives meaning to.
        LogRules rules(flags);
        lines::for_each_line(
            log, [&](std::string_view line) { rules.line(line); }, how);
        out.log = rules.take();
    }
    return out;
}

}  // namespace vornd::pkg_detect
