/*
 * Lets tests give a TeX log as a string: the text goes into main.log in a temporary directory of
 * its own, which lasts until the reader has returned its result.
 */
#include "logtext.h"

#include "qvtest/support.h"

namespace vornd::auth {

// Found by googletest through the argument's namespace, so it must stay in that of LogFacts;
// absent values print as - or 0.
void PrintTo(const LogFacts& f, std::ostream* os) {
    *os << "{errors:";
    for (const auto& e : f.errors)
        *os << " [" << e.file.value_or("-") << ":" << (e.line ? std::to_string(*e.line) : "-") << ": " << e.message
            << "]";
    *os << " openouts:";
    for (const auto& n : f.openouts) *os << " " << n;
    *os << " wrong formats: " << f.wrong_formats.size() << " pages: " << f.xdv_pages.value_or(0) << "/"
        << f.dvi_pages.value_or(0) << "/" << f.pdf_pages.value_or(0) << " flags: " << f.dvi_mode_refused << f.luatex85
        << f.no_pages << f.rerun << f.please_rerun << f.citation_undefined << "}";
}

}  // namespace vornd::auth

namespace logtext {

vornd::auth::LogFacts facts_of(const std::string& text) {
    qvtest::TempDir dir("logtext");
    return vornd::auth::read_log_facts(dir.write("main.log", text));
}

vornd::pkg_detect::LogEvidence evidence_of(const std::string& text) {
    qvtest::TempDir dir("logtext");
    return vornd::pkg_detect::read_log_evidence(dir.write("main.log", text), true);
}

}  // namespace logtext
