// What the job keeps of a pass's log, read from its file as the job reads it: each row a
// log text and every fact it gives (the rest keep their empty values).
#include <gtest/gtest.h>

#include <functional>

#include "logfacts.h"
#include "logtext.h"

namespace {

using namespace vornd::auth;
using logtext::facts_of;

TEST(LogFacts, WhatTheLinesOfALogSay) {
    struct Case {
        const char* name;
        std::string log;
        std::function<void(LogFacts&)> facts;
    };
    const std::vector<Case> cases = {
        {"an empty log", "", [](LogFacts&) {}},
        // Another pass is asked for in LaTeX's words and in longtable's.
        {"rerun to get", "LaTeX Warning: Label(s) may have changed. Rerun to get cross-references right.\n",
         [](LogFacts& f) { f.rerun = true; }},
        {"rerun LaTeX", "Package longtable Warning: Table widths have changed. Rerun LaTeX.\n",
         [](LogFacts& f) { f.rerun = true; }},
        {"please rerun", "Package biblatex Warning: Please (re)run Biber on the file:\n(biblatex) main\n",
         [](LogFacts& f) { f.please_rerun = true; }},
        {"an undefined citation", "LaTeX Warning: Citation `knuth84' on page 1 undefined on input line 3.\n",
         [](LogFacts& f) { f.citation_undefined = true; }},
        {"citation and undefined on two lines", "LaTeX Warning: Citation `knuth84' on page 1\nundefined\n",
         [](LogFacts&) {}},
        {"no pages", "No pages of output.\n", [](LogFacts& f) { f.no_pages = true; }},
        {"luatex85 loaded", "Package: luatex85 2016/06/15 v1.4 pdftex aliases for LuaTeX\n",
         [](LogFacts& f) { f.luatex85 = true; }},
        {"luatex85 read", "(/usr/share/texlive/texmf-dist/tex/generic/luatex85/luatex85.sty\n",
         [](LogFacts& f) { f.luatex85 = true; }},
        {"refused in DVI mode", "(hyperref) \\pdfstringdef is not allowed in DVI mode\n",
         [](LogFacts& f) { f.dvi_mode_refused = true; }},
        {"files written", "\\openout1 = `main.aux'.\n\\openout3 = `notes.dat'.\n\\openout1 = `main.aux'.\n",
         [](LogFacts& f) {
             f.openouts = {"main.aux", "notes.dat"};
         }},
        {"a biblatex wrong-format warning, twice",
         "Package biblatex Warning: File 'x.bbl' is wrong format version - expected 3.2.\n"
         "Package biblatex Warning: File 'x.bbl' is wrong format version - expected 3.2.\n",
         [](LogFacts& f) {
             f.wrong_formats = {{"x.bbl", "3.2"}};
         }},
        {"an error", "./main.tex:3: Undefined control sequence.\n",
         [](LogFacts& f) {
             f.errors = {TexError{"Undefined control sequence.", "./main.tex", 3, true}};
         }},
        // The page count of the output the line names, nothing for another output.
        {"a PDF's pages", "Output written on main.pdf (12 pages, 34567 bytes).\n",
         [](LogFacts& f) { f.pdf_pages = 12; }},
        {"an XDV's page, no line feed", "Output written on main.xdv (1 page, 300 bytes).",
         [](LogFacts& f) { f.xdv_pages = 1; }},
        {"a count past 64 bits", "Output written on main.pdf (99999999999999999999 pages\n", [](LogFacts&) {}},
        // The engine prints its line after all the document prints: an earlier line in
        // its words (a \message) does not count, and a later line without a count does
        // not undo the count before it.
        {"the engine's line after a printed one",
         " Output written on main.xdv (99 pages, 1 bytes). [1\n] (./main.aux) )\n"
         "Output written on main.xdv (1 page, 428 bytes).\n",
         [](LogFacts& f) { f.xdv_pages = 1; }},
        {"a later line without a count",
         "Output written on main.xdv (3 pages, 900 bytes).\nOutput written on main.xdv (no pages\n",
         [](LogFacts& f) { f.xdv_pages = 3; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogFacts want;
        c.facts(want);
        EXPECT_EQ(facts_of(c.log), want);
    }
}

}  // namespace
