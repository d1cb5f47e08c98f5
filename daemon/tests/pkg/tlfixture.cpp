/*
 * Runs external scripts that make a package repository and install a tree from it. make_repo has
 * to come first, as install_tree unpacks the installer archive found in that repository; a script
 * that fails becomes a fatal test failure showing its output.
 */
#include "pkg/tlfixture.h"

#include <gtest/gtest.h>

namespace vornd_test {

std::filesystem::path tl_fakes() { return qvtest::fakes_dir() / "texlive"; }

void TlFixture::make_repo(const std::vector<std::string>& names) {
    std::vector<std::string> argv{(tl_fakes() / "make-tl-repo").string(), repo.string()};
    argv.insert(argv.end(), names.begin(), names.end());
    auto r = qvtest::run(argv);
    ASSERT_TRUE(r.ok()) << r.err;
}

void TlFixture::install_tree() {
    const auto work = dir / "unpack";
    std::filesystem::create_directories(work);
    auto r = qvtest::run({"tar", "-xzf", (repo / "install-tl-unx.tar.gz").string(), "-C", work.string()});
    ASSERT_TRUE(r.ok()) << r.err;
    // TEXDIR is what puts the installed tree at `root`.
    qvtest::write_file(dir / "p.profile", "selected_scheme scheme-small\nTEXDIR " + root.string() + "\n");
    r = qvtest::run({(work / "install-tl-20250101" / "install-tl").string(), "-profile", (dir / "p.profile").string(),
                     "-repository", repo_url, "-no-interaction"});
    ASSERT_TRUE(r.ok()) << r.out << r.err;
}

}  // namespace vornd_test
