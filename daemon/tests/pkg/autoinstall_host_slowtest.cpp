// A host session with package auto-install on a stand-in tree: TeX Live's xelatex,
// xdvipdfmx and kpsewhich copied into the tree's bin folder (first on PATH, so the compile
// runs from the tree), TEXMFAUXTREES naming the tree so the programs see what tlmgr
// installs, and a repository that alone has the package and the .fd the document needs.
#include <fstream>

#include <gtest/gtest.h>

#include "host.h"
#include "jsonx.h"
#include "pkg/tlfixture.h"
#include "pkg.h"
#include "session_fixture.h"

namespace {

namespace fs = std::filesystem;
using vorndtest::json;
using namespace std::chrono_literals;

// A file that cannot be opened gives an empty list, so a trace that was never written counts as no
// installs and fails the count below.
std::vector<std::string> lines_of(const fs::path& p) {
    std::vector<std::string> out;
    std::ifstream in(p);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// Two missing inputs take two routes. The absent package stops the first compile, so the job
// installs it and runs again; the absent .fd only makes LaTeX substitute a font, so the job can
// end well before that file is fetched.
TEST(AutoInstallHost, MissingPackageInstalledAndRerunFdWaitsForFollowUp) {
    std::vector<fs::path> progs;
    for (const char* name : {"xelatex", "xdvipdfmx", "kpsewhich"}) {
        auto p = qvtest::find_on_path(name);
        if (!p) QVTEST_SKIP_MISSING(name << " missing: the auto-install session is not tested");
        // Links are resolved to the real binary, and the copy below gets the command's own name
        // back, because a TeX engine picks its format by the name it is started under. The order
        // here must match the name list in the copy loop, which pairs them by index.
        progs.push_back(fs::canonical(*p));
    }
    vornd_test::TlFixture tl;
    tl.make_repo({"base", "+vornpkga", "+vornfd=tex/latex/vornfd/t1vornzz.fd"});
    tl.install_tree();
    const fs::path bin = tl.root / "bin/x86_64-linux";
    for (std::size_t i = 0; i < progs.size(); ++i)
        fs::copy_file(progs[i], bin / std::vector<std::string>{"xelatex", "xdvipdfmx", "kpsewhich"}[i]);
    qvtest::write_file(tl.root / ".vorn-managed", R"({"bootstrapped_by":"vornd bootstrap-tl"})");
    // Removed up front so that the check at the end proves an install wrote it again.
    fs::remove(tl.root / "texmf-dist/ls-R");
    const fs::path trace = tl.dir / "tlmgr.trace";

    vorndtest::HostOptions ho;
    ho.args = {"--auto-install", "--tl-root", tl.root.string(), "--tl-repo", tl.repo_url};
    ho.env["PATH"] = bin.string() + ":" + std::string(std::getenv("PATH"));
    // The trailing comma is part of the value: texmf.cnf puts it straight before the next tree in
    // a brace list, and without the comma the two paths would run together.
    ho.env["TEXMFAUXTREES"] = tl.root.string() + "/texmf-dist/,";
    ho.env["QV_FAKE_TLMGR_LOG"] = trace.string();
    vorndtest::ScriptedHost host(ho);
    auto send = [&](const json& op) { host.send(vornd::jsonx::dump(op)); };
    send(session_test::Session::open("o", "p"));
    auto opened = host.wait_done("o", 120s);
    ASSERT_TRUE(opened);
    ASSERT_TRUE(opened->contains("auto_install")) << opened->dump() << host.stderr_text();
    // The key has to be known to exist by now: operator[] on a missing key would insert a null,
    // and value() throws on a null.
    ASSERT_EQ((*opened)["auto_install"].value("active", false), true) << opened->dump();
    send(session_test::Session::stage("s", "main.tex",
                        "\\documentclass{article}\\usepackage{vornpkga}\\begin{document}"
                        "{\\fontencoding{T1}\\fontfamily{vornzz}\\selectfont x}\\end{document}\n"));
    ASSERT_TRUE(host.wait_done("s"));
    send(session_test::Session::compile("c", "e1", "auth"));

    std::vector<json> events;
    // The predicate also records each event it is shown, so the pkg and progress events that
    // precede the job's done are at hand for the checks.
    auto done = host.wait_for(
        [&](const json& e) {
            events.push_back(e);
            return e.value("op_id", "") == "c" && e.value("ev", "") == "done";
        },
        180s);
    ASSERT_TRUE(done) << host.stderr_text();
    EXPECT_EQ(done->value("ok", false), true) << done->dump();
    std::vector<std::string> pkg_phases, progress;
    for (const auto& e : events) {
        if (e.value("ev", "") == "pkg") pkg_phases.push_back(e.value("phase", "") + ":" + e.value("package", ""));
        if (e.value("ev", "") == "auth_progress") progress.push_back(e.value("phase", ""));
    }
    // Nothing is chosen yet while resolving, hence the empty name after the colon. Comparing the
    // whole list also shows that vornfd was not installed within the job.
    EXPECT_EQ(pkg_phases, (std::vector<std::string>{"resolving:", "installing:vornpkga", "done:vornpkga"}));
    EXPECT_NE(std::find(progress.begin(), progress.end(), "pkg:rerun:1"), progress.end());

    // The .fd waits for the follow-up round after the job reported.
    std::vector<json> later;
    auto follow = host.wait_for(
        [&](const json& e) {
            later.push_back(e);
            return e.value("ev", "") == "pkg" && e.value("phase", "") == "done" && e.value("package", "") == "vornfd";
        },
        120s);
    ASSERT_TRUE(follow) << host.stderr_text();
    EXPECT_EQ(follow->value("ok", false), true);

    int installs = 0;
    // The spaces on both sides keep longer words that merely contain "install" out of the count.
    for (const auto& l : lines_of(trace)) installs += l.find(" install ") != std::string::npos;
    EXPECT_EQ(installs, 2) << "one tlmgr install per round: the job's and the follow-up's";
    for (const char* f : {"vornpkga.sty", "t1vornzz.fd"}) {
        // The tree's own kpsewhich is asked, with the same TEXMFAUXTREES as the session; it prints
        // nothing for a file it cannot find.
        auto r = qvtest::run({(bin / "kpsewhich").string(), f}, {.env = {{"TEXMFAUXTREES", ho.env["TEXMFAUXTREES"]}}});
        EXPECT_FALSE(r.out.empty()) << f;
    }
    EXPECT_TRUE(fs::exists(tl.root / "texmf-dist/ls-R")) << "ls-R rebuilt after the install";
    EXPECT_FALSE(fs::exists(tl.root / vornd::pkg::kRecordsName));
    host.finish();
}

}  // namespace
