// Forward SyncTeX through the driver program running the real engine, against
// TeX Live's `synctex view` on xelatex's SyncTeX file of the same document: the
// LaTeX document that reads files with \input and \include. The engine names
// its inputs absolutely ("<folder>/./part1.tex"); the editor asks by the path
// it has, absolute or relative.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "controller/synctex_support.h"
#include "driver_session.h"
#include "qvtest/support.h"

namespace {

namespace fs = std::filesystem;

int lines_of(const std::string& text) { return static_cast<int>(std::count(text.begin(), text.end(), '\n')); }

struct Query {
    std::string file;
    int line;
    int view_page;  // synctex view's first answer, from 1
};

TEST(SynctexRealEngine, ForwardQueriesAgreeWithSynctexViewOnThePage) {
    for (const char* program : {"xelatex", "synctex", "kpsewhich"}) QVTEST_REQUIRE_PROGRAM(program);
    qvtest::TempDir cache("synctex-real-cache");
    qvtest::ScopedEnv xdg("XDG_CACHE_HOME", (cache / "xdg").string());
    const auto files = synctextest::inputs_document();

    // The reference: xelatex's compressed SyncTeX file, read by synctex view.
    qvtest::TempDir ref("synctex-real-ref");
    for (const auto& [name, text] : files) ref.write(name, text);
    auto tex = qvtest::run({"xelatex", "-synctex=1", "-no-pdf", "-interaction=nonstopmode", "doc.tex"},
                           {.timeout = std::chrono::seconds(120), .cwd = ref.path()});
    ASSERT_TRUE(tex.ok() && fs::exists(ref / "doc.synctex.gz")) << tex.out;
    std::vector<Query> queries;
    for (const auto& [name, text] : files) {
        const int n = lines_of(text);
        std::vector<std::future<std::vector<synctextest::ViewResult>>> views;
        for (int line = 1; line <= n; line++)
            views.push_back(
                std::async(std::launch::async, synctextest::synctex_view, ref.path(), name, line, "doc.xdv"));
        for (int line = 1; line <= n; line++) {
            auto results = views[static_cast<size_t>(line - 1)].get();
            if (!results.empty()) queries.push_back({name, line, results.front().page});
        }
    }
    ASSERT_GT(queries.size(), 60u);

    // The driver: one forward query at a time. Each goes with an inverse search of a
    // page that does not exist, whose miss comes back in the same turn, before the
    // next query is sent: the answer to query i lies between miss i and miss i + 1.
    qvtest::TempDir dir("synctex-real-driver");
    for (const auto& [name, text] : files) dir.write(name, text);
    const std::string folder = fs::canonical(dir.path()).string();
    std::vector<drivertest::SessionStep> steps;
    for (size_t i = 0; i < queries.size(); i++) {
        // The editor sends the path it has: absolute for some files, relative for others.
        const std::string path = queries[i].file == "part1.tex" ? "./part1.tex" : folder + "/" + queries[i].file;
        const std::string send = "(synctex-forward \"" + path + "\" " + std::to_string(queries[i].line) +
                                 ")\n(synctex-inverse " + std::to_string(i) + " 9999 0 0)\n";
        steps.push_back({i == 0 ? "(typeset-done 1 " : "(synctex-miss " + std::to_string(i - 1) + ")", send});
    }
    steps.push_back({"(synctex-miss " + std::to_string(queries.size() - 1) + ")", ""});
    auto r =
        drivertest::run_script(qvtest::program("quarvelle-headless"), {"-texlive", "doc.tex"}, steps, dir.path(), 300);
    ASSERT_TRUE(r.saw_until) << r.out.substr(0, 2000) << "\n" << r.err.substr(0, 2000);
    EXPECT_EQ(r.exit_code, 0);

    int answered = 0, agree = 0;
    std::string report;
    for (size_t i = 0; i < queries.size(); i++) {
        const std::string miss = "(synctex-miss " + std::to_string(i) + ")";
        const size_t from = r.out.find(miss);
        ASSERT_NE(from, std::string::npos) << miss;
        const size_t to = r.out.find("(synctex-miss " + std::to_string(i + 1) + ")", from);
        const std::string turn = r.out.substr(from, to == std::string::npos ? std::string::npos : to - from);
        const size_t at = turn.rfind("(synctex-target ");
        int page = -1;
        if (at != std::string::npos) {
            answered++;
            page = std::atoi(turn.c_str() + at + 16) + 1;
        }
        if (page == queries[i].view_page)
            agree++;
        else
            report += queries[i].file + ":" + std::to_string(queries[i].line) + " synctex view page " +
                      std::to_string(queries[i].view_page) + ", driver " + std::to_string(page) + "\n";
    }
    std::printf("forward query through the driver: %d of %zu lines answered, %d on synctex view's page\n", answered,
                queries.size(), agree);
    EXPECT_EQ(agree, static_cast<int>(queries.size())) << report;
}

}  // namespace
