// Generated paragraphs against xetex: documents of a hundred random paragraphs each
// (words of plain English with ligatures, punctuation, math, boxes, penalties,
// explicit hyphens and discretionaries, two languages, TeX--XeT segments) in cmr10,
// ecrm1000 (boundary characters) and an OpenType font, each under random settings
// of the line breaker (measure, tolerances, looseness, emergency stretch, last-line
// fit, protrusion, hanging and shaped paragraphs, skips, demerits, hyphen minima).
// Every paragraph is set in a \vbox and shown in full; the logs of qx-initex and
// `xetex -ini -etex` must be equal from the end of plain.tex on.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "qvtest/support.h"

namespace {

namespace fs = std::filesystem;

// A small deterministic generator, so a failing seed can be rerun.
class Random {
public:
    // The seed is scaled and offset in wrapping 64-bit arithmetic, so the neighbouring seeds 1 to
    // 6 start from widely separated states.
    explicit Random(uint64_t seed) : state_(seed * 2862933555777941757ULL + 3037000493ULL) {}
    // Multiply-and-add generator modulo 2^64. The low bits of such a state repeat with short
    // periods, so the shift drops them and leaves a 31-bit result, which also fits an int.
    uint32_t next() {
        state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<uint32_t>(state_ >> 33);
    }
    // Gives 0 to n-1; n must be positive, since zero would divide by zero.
    int below(int n) { return static_cast<int>(next() % static_cast<uint32_t>(n)); }
    // Draws in thousandths: chance(15) holds for 0 to 149 out of 0 to 999.
    bool chance(int percent) { return below(1000) < percent * 10; }
    // The vector must not be empty. The result refers into v, so with a temporary vector it has to
    // be used within the same expression, as settings does.
    template <class T>
    const T& pick(const std::vector<T>& v) {
        return v[static_cast<size_t>(below(static_cast<int>(v.size())))];
    }

private:
    // Each draw advances this, so adding or removing one changes the rest of that seed's document.
    uint64_t state_;
};

const std::vector<std::string> kWords = {
    "the", "of", "and", "to", "in", "is", "was", "that", "for", "it", "with", "as", "on", "be", "at", "by",
    "had", "are", "but", "from", "or", "have", "they", "which", "one", "you", "were", "all", "there", "would",
    "their", "been", "when", "who", "will", "more", "about", "into", "than", "them", "only", "other", "some",
    "could", "time", "these", "first", "people", "another", "between", "american", "government", "general",
    "something", "nothing", "called", "without", "difficult", "efficient", "sufficient", "office", "affluent",
    "waffle", "shuffle", "baffling", "flight", "fluffy", "hyphenation", "typesetting", "paragraph",
    "extraordinary", "incomprehensibilities", "Together", "Anyway", "Typewriter", "VAT", "AWAY"};

// One draw out of 200 picks the form, and the limits are cumulative: 0 to 5 add a comma (3%), 6 to
// 9 a full stop (2%), and 21 upwards (89.5%) leave the word plain.
std::string word(Random& r, int k) {
    std::string w = r.pick(kWords);
    const int x = r.below(200);
    if (x < 6) return w + ",";
    if (x < 10) return w + ".";
    if (x < 12) return "``" + w + "''";
    if (x < 14) return w + "\\-" + r.pick(kWords);
    if (x < 16) return "$x_{" + std::to_string(k) + "}$";
    if (x < 17) return "\\hbox{" + w + "}";
    if (x < 18) return w + "\\penalty" + std::to_string(r.below(401) - 200) + " ";
    // The word must not be empty. "the" gives a pre-break text "t-", a post-break text "e" and
    // nothing when the line is not broken there.
    if (x < 19) return w + "\\discretionary{" + w.substr(0, 1) + "-}{" + w.substr(w.size() - 1) + "}{}";
    // The change of language lasts to the end of the paragraph's \vbox, not just for this word.
    if (x < 20) return "\\language=" + std::to_string(r.below(2)) + " " + w;
    // settings turns on \TeXXeTstate in about a tenth of the paragraphs. Elsewhere these commands
    // are errors, which \scrollmode passes over and both logs must report alike.
    if (x < 21) return "\\beginR " + w + "\\endR";
    return w;
}

// The text goes inside the \vbox group, so its parameter and font changes end with the paragraph
// and the next one starts from plain's values again.
std::string settings(Random& r, bool native) {
    std::string s;
    // \lm is defined only in native documents, hence the test of native first. There, half the
    // paragraphs use \lm and 30% of the rest \ec; the others stay in plain's font.
    if (native && r.chance(50)) s += "\\lm ";
    else if (r.chance(30)) s += "\\ec ";  // boundary characters
    // This starts the paragraph before the settings below are made. They still count, because TeX
    // reads the line-breaking parameters when the paragraph ends.
    if (r.chance(10)) s += "\\noindent ";
    s += "\\hsize=" + std::to_string(r.pick(std::vector<int>{60, 90, 120, 150, 200, 250, 345})) + "pt ";
    if (r.chance(30)) s += "\\pretolerance=" + std::to_string(r.pick(std::vector<int>{-1, 0, 100, 1000})) + " ";
    if (r.chance(30)) s += "\\tolerance=" + std::to_string(r.pick(std::vector<int>{100, 200, 1000, 10000})) + " ";
    if (r.chance(20)) s += "\\looseness=" + std::to_string(r.pick(std::vector<int>{-2, -1, 1, 2})) + " ";
    if (r.chance(20)) s += "\\emergencystretch=" + std::to_string(r.pick(std::vector<int>{5, 20})) + "pt ";
    if (r.chance(20)) s += "\\lastlinefit=" + std::to_string(r.pick(std::vector<int>{300, 1000})) + " ";
    if (r.chance(20)) s += "\\XeTeXprotrudechars=" + std::to_string(1 + r.below(2)) + " ";
    if (r.chance(15)) {
        s += "\\hangindent=" + std::to_string(r.chance(50) ? -20 : 20) + "pt \\hangafter=" +
             std::to_string(r.pick(std::vector<int>{-3, -1, 0, 2})) + " ";
    }
    // When \hangindent was chosen too, \parshape takes precedence; its third line specification
    // serves all later lines.
    if (r.chance(10)) s += "\\parshape 3 5pt 50pt 0pt 80pt 10pt 70pt ";
    if (r.chance(10)) s += "\\leftskip=0pt plus 10pt \\rightskip=0pt plus 20pt ";
    if (r.chance(10)) s += "\\adjdemerits=0 \\linepenalty=" + std::to_string(r.pick(std::vector<int>{1, 50, 500})) + " ";
    if (r.chance(10)) s += "\\uchyph=0 ";
    if (r.chance(10)) s += "\\lefthyphenmin=1 \\righthyphenmin=2 ";
    if (r.chance(10)) s += "\\TeXXeTstate=1 ";
    return s;
}

std::string document(uint64_t seed, bool native) {
    Random r(seed);
    // An ini run has no format, so braces and # need category codes before plain can be read.
    // Stream -1 writes the marker to the log alone, and \immediate does it at once. The patterns
    // for language 1 must come before any paragraph is broken.
    std::string doc =
        "\\catcode`\\{=1 \\catcode`\\}=2 \\catcode`\\#=6\n\\input plain\n\\immediate\\write-1{REFERENCE-START}\n"
        "\\scrollmode\n\\showboxdepth=100 \\showboxbreadth=100000 \\tracingonline0\n"
        "\\lpcode\\tenrm`\\T=100 \\rpcode\\tenrm`\\.=700 \\rpcode\\tenrm`\\,=500 \\rpcode\\tenrm`\\-=600\n"
        "\\font\\ec=ecrm1000 \\hyphenchar\\ec=`\\-\n"
        "\\language=1 \\patterns{1ba 1ca 1da 1fa 1ga 1ta 1ra 1na 1la 1sa 2t1t 2f1f}\\language=0\n";
    // \XeTeXcharglyph looks in the current font, so the group selects \lm while the protrusion
    // codes are set.
    if (native) {
        doc += "\\font\\lm=\"[lmroman10-regular.otf]\" \\hyphenchar\\lm=`\\-\n"
               "{\\lm \\lpcode\\lm\\XeTeXcharglyph`\\T=100 \\rpcode\\lm\\XeTeXcharglyph`\\,=700}\n";
    }
    // LogsEqualXetex expects exactly this number of boxes.
    for (int i = 0; i < 100; ++i) {
        doc += "\\setbox0\\vbox{" + settings(r, native);
        // From 5 to 120 words.
        const int n = 5 + r.below(116);
        for (int k = 0; k < n; ++k) doc += word(r, k) + " ";
        doc += "}\\showbox0\n";
    }
    // Native words keep their glyphs outside mem: none is left in a box at the end.
    doc += "\\setbox0\\hbox{}\n\\end\n";
    return doc;
}

// argv must name generated.tex, since the log takes its name from it. A missing log gives an empty
// string, and the failures recorded here do not stop the caller.
std::string run_log(const std::vector<std::string>& argv, const fs::path& dir) {
    qvtest::RunOptions opt;
    opt.cwd = dir;
    opt.timeout = std::chrono::seconds(300);
    qvtest::RunResult r = qvtest::run(argv, opt);
    EXPECT_FALSE(r.timed_out) << argv[0];
    EXPECT_EQ(r.err.find("not implemented:"), std::string::npos) << r.err;
    const fs::path log = dir / "generated.log";
    return fs::exists(log) ? qvtest::read_file(log) : std::string();
}

// The newlines on both sides demand a line holding nothing but the marker. Without one the result
// is empty.
std::string from_marker(const std::string& log) {
    const size_t at = log.find("\nREFERENCE-START\n");
    return at == std::string::npos ? std::string() : log.substr(at);
}

TEST(GeneratedParagraphs, LogsEqualXetex) {
    QVTEST_REQUIRE_PROGRAM("xetex");
    for (uint64_t seed = 1; seed <= 6; ++seed) {
        const bool native = seed % 2 == 0;
        // Both programs write generated.log, so each needs its own directory.
        qvtest::TempDir ours("qx-paragraphs-ours");
        qvtest::TempDir theirs("qx-paragraphs-xetex");
        const std::string doc = document(seed, native);
        ours.write("generated.tex", doc);
        theirs.write("generated.tex", doc);
        const std::string ref =
            from_marker(run_log({"xetex", "-ini", "-etex", "-no-shell-escape", "generated.tex"}, theirs.path()));
        // Without this, two logs lacking the marker would compare equal.
        ASSERT_FALSE(ref.empty()) << "xetex's log has no marker, seed " << seed;
        size_t boxes = 0;
        // Counting the headings catches a document that stopped early, which could otherwise match
        // in both programs.
        for (size_t at = ref.find("> \\box0="); at != std::string::npos; at = ref.find("> \\box0=", at + 1)) ++boxes;
        ASSERT_EQ(boxes, 100u) << "xetex did not show every paragraph, seed " << seed;
        const std::string run = from_marker(run_log({qvtest::program("qx-initex").string(), "generated.tex"}, ours.path()));
        EXPECT_PRED_FORMAT2(qvtest::SameText, run, ref)
            << "seed " << seed << (native ? " (with an OpenType font)" : "");
    }
}

}  // namespace
