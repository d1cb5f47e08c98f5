// The reference engine for tests.
#include "xetex_reference.h"

#include <filesystem>

#include "qvtest/support.h"

namespace qxtest {

std::string xetex_initex_log(const std::string& tex) {
    qvtest::TempDir dir("qx-reference");
    dir.write("reference.tex", tex);
    qvtest::RunOptions opt;
    // The relative file name resolves here, and xetex writes reference.log beside it.
    opt.cwd = dir.path();
    qvtest::RunResult r = qvtest::run({"xetex", "-ini", "-etex", "-interaction=batchmode", "reference.tex"}, opt);
    // A timeout yields an empty string even if a partial log exists; the exit status is not
    // checked, so runs with TeX errors still return their log.
    if (r.timed_out || !std::filesystem::exists(dir / "reference.log")) return {};
    return qvtest::read_file(dir / "reference.log");
}

}  // namespace qxtest
