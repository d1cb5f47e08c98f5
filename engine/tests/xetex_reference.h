// The reference engine for tests: TeX Live's xetex run as `xetex -ini -etex` on a
// document in a fresh folder. Callers skip their test first with
// QVTEST_REQUIRE_PROGRAM("xetex").
#pragma once

#include <string>

namespace qxtest {

// The log that `xetex -ini -etex -interaction=batchmode` writes for the document
// text; empty when the run left no log.
std::string xetex_initex_log(const std::string& tex);

}  // namespace qxtest
