// A package repository made by the stand-in generator and a tree installed from it by the
// stand-in installer, for the tree management tests.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <qvtest/support.h>

namespace vornd_test {

struct TlFixture {
    qvtest::TempDir dir{"tltree"};
    std::filesystem::path repo = dir / "repo";
    std::filesystem::path root = dir / "tree";
    std::string repo_url = "file://" + repo.string();

    // Makes the repository holding `names` (its scheme-small depends on all of them).
    void make_repo(const std::vector<std::string>& names);
    // Installs the scheme into `root` with the stand-in installer, without the daemon.
    void install_tree();
    std::filesystem::path tlmgr() const { return root / "bin" / "x86_64-linux" / "tlmgr"; }
};

std::filesystem::path tl_fakes();

}  // namespace vornd_test
