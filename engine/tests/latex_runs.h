// A LaTeX document run by hand with `quarvelle-xetex -texlive` and with `xelatex -no-pdf`,
// each in a folder of its own, twice (the second run reads the first's labels): after
// each run the pages must be equal after normalisation and the logs must give the same
// warnings. Failures are reported through gtest.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

namespace qxtest {

// write_files puts NAME.tex and what it reads into the folder it is given.
void expect_latex_like_xelatex(const std::string& name,
                               const std::function<void(const std::filesystem::path&)>& write_files,
                               bool resolve_movements = false);

}  // namespace qxtest
