// XDV and log normalisation for comparing our runs with TeX Live's: one line per XDV
// instruction with its operands (the preamble comment and the padding length dropped,
// page pointers as page numbers, font files by name), and the run's part of a log
// without "./" and the byte count of the "Output written" line.
#pragma once

#include <string>

namespace qxtest {

// With resolve_movements every movement prints as "right AMOUNT" or "down AMOUNT":
// files that reuse the w, x, y and z registers differently then compare equal (the
// engine writes each page out at its end, so the half-buffer bounds on reusing an
// earlier movement fall elsewhere within a page than in xetex's file).
std::string normalise_xdv(const std::string& xdv, bool resolve_movements = false);
std::string normalise_log(const std::string& log);

}  // namespace qxtest
