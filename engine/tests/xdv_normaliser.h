// XDV and log normalisation for comparing our runs with TeX Live's: one line per XDV
// instruction with its operands (the preamble comment and the padding length dropped,
// page pointers as page numbers, font files by name), and the run's part of a log
// without "./" and the byte count of the "Output written" line.
#pragma once

#include <string>

namespace qxtest {

std::string normalise_xdv(const std::string& xdv);
std::string normalise_log(const std::string& log);

}  // namespace qxtest
