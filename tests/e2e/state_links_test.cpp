// Links planted in the session's state folder between two compiles. Each of the daemon's
// own folders there (the published build, the job's build folder, the SyncTeX copy, the
// stream's pages, the converters' temporary root, the cite store, the page rasters) is
// replaced by a link to a folder outside the state folder that holds files with the
// names the daemon writes and removes there. The next compiles must leave every outside
// folder exactly as it was.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

#include "e2e_project.h"

namespace {

using namespace e2e;

// Thirty pages, so the second authoritative build streams its pages; a table of contents
// and a bibliography, so the family published holds .aux, .toc and .bbl files and the
// cite store keeps a copy.
std::string document(const std::string& word) {
    return "\\documentclass{article}\n\\begin{document}\n\\tableofcontents\n\\section{" + word +
           "}\nSee \\cite{knuth84}.\n\\newcount\\n\\loop\\ifnum\\n<30 \\advance\\n by 1 Page "
           "\\the\\n.\\newpage\\repeat\n"
           "\\bibliographystyle{plain}\n\\bibliography{refs}\n\\end{document}\n";
}

constexpr const char* kBib = "@book{knuth84, author={Donald E. Knuth}, title={The {\\TeX}book}, year={1984}}\n";

// Every entry below a folder: a file by its size and a hash of its bytes (a failure then
// prints short lines), a link by its target.
std::map<std::string, std::string> contents(const fs::path& dir) {
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
        const std::string rel = fs::relative(it->path(), dir).string();
        if (it->is_symlink())
            out[rel] = "-> " + fs::read_symlink(it->path()).string();
        else if (it->is_regular_file()) {
            const std::string bytes = qvtest::read_file(it->path());
            out[rel] = std::to_string(bytes.size()) + " bytes, hash " + std::to_string(std::hash<std::string>{}(bytes));
        } else
            out[rel + "/"] = "";
    }
    return out;
}

TEST(StateLinks, AnOutsideFolderIsUnchangedAfterEachPlantedLink) {
    if (!qvtest::reference_available("xelatex") || !qvtest::reference_available("bibtex")) return;
    Project p("statelinks");
    ASSERT_EQ(p.open().value("ok", false), true);
    ASSERT_EQ(p.stage({{"main.tex", document("One")}, {"refs.bib", kBib}}).value("ok", false), true);
    json fast = p.first_compile();
    ASSERT_EQ(fast.value("fast_status", ""), "ok") << fast.dump() << p.host().stderr_text();
    json first = p.settle();
    ASSERT_TRUE(first.value("ok", false)) << first.dump() << p.host().stderr_text();

    const fs::path session = p.state_dir() / "e2e";
    const fs::path mirror = session / "mirror";
    ASSERT_TRUE(fs::is_regular_file(mirror / ".vornd/build/main.aux")) << "the first build published nothing";

    // The files each outside folder starts with: the names the daemon or the driver
    // writes, replaces or removes in the folder the link stands for, plus one of its own.
    const std::map<std::string, std::string> sentinels = {{"main.aux", "outside main.aux\n"},
                                                          {"main.toc", "outside main.toc\n"},
                                                          {"main.bbl", "outside main.bbl\n"},
                                                          {"main.out", "outside main.out\n"},
                                                          {"other.aux", "outside other.aux\n"},
                                                          {"victim.aux", "outside victim.aux\n"},
                                                          {"main.synctex.gz", "not gzip\n"},
                                                          {"p0-g1.png", "not a png\n"},
                                                          {"notes.txt", "keep me\n"}};
    struct Planted {
        const char* name;
        fs::path at;
        bool rebuilt;  // the daemon makes a real folder in place of the link
    };
    const std::vector<Planted> table = {
        {"build", mirror / ".vornd/build", true},
        {"build.tmp", mirror / ".vornd/build.tmp", true},
        {"synctex", session / "synctex", true},
        {"stream pages", session / "stream/pages", true},
        {"convtmp", session / "convtmp", true},
        {"citecache", session / "citecache", true},
        // The driver writes through the folder it opened at its start, which is gone;
        // the daemon refuses page files from a folder that is no longer the one it opened.
        {"rasters", session / "rasters", false},
    };
    qvtest::TempDir outside("statelinks-outside");
    std::map<std::string, std::map<std::string, std::string>> before;
    for (const auto& row : table) {
        const fs::path target = outside / row.name;
        fs::create_directories(target / "sub");
        for (const auto& [name, bytes] : sentinels) qvtest::write_file(target / name, bytes);
        qvtest::write_file(target / "sub" / "main.aux", "outside sub/main.aux\n");
        before[row.name] = contents(target);
        // Moved away in one step (the preview may still be writing pages), then the link.
        const fs::path moved = outside / "moved" / row.name;
        fs::create_directories(moved.parent_path());
        std::error_code ec;
        if (fs::exists(row.at)) fs::rename(row.at, moved, ec);
        ASSERT_FALSE(ec) << row.at << ": " << ec.message();
        fs::create_directories(row.at.parent_path());
        fs::create_directory_symlink(target, row.at, ec);
        ASSERT_FALSE(ec) << row.at << ": " << ec.message();
    }

    // An edit that changes the family (the section title lands in main.aux and main.toc),
    // so the publish writes and removes files, then both roads compile.
    ASSERT_EQ(p.stage({{"main.tex", document("Two")}}).value("ok", false), true);
    json second = p.compile("auth");
    EXPECT_TRUE(second.value("ok", false)) << second.dump() << p.host().stderr_text();
    auto published = p.until(
        [&](const json& e) {
            return e.value("ev", "") == "baseline_refreshed" && e.value("auth_id", "") == second.value("auth_id", "");
        },
        60s);
    ASSERT_TRUE(published) << p.host().stderr_text();
    EXPECT_FALSE(published->contains("error")) << published->dump();
    // The rows are exercised: the build streamed pages and the cite store took a copy.
    int streamed = 0;
    for (const auto& e : p.host().events())
        if (e.ev.value("ev", "") == "stream_page" && e.ev.value("auth_id", "") == second.value("auth_id", ""))
            ++streamed;
    EXPECT_GT(streamed, 0) << "no page streamed";
    EXPECT_FALSE(fs::is_empty(session / "citecache"));
    json again = p.compile("fast");
    std::printf("[ figure   ] fast compile after the planted links: %s\n", again.dump().c_str());
    json forward = p.op({{"op", "synctex_forward"}, {"path", "main.tex"}, {"line", 4}});
    EXPECT_TRUE(forward.value("ok", false)) << forward.dump();

    for (const auto& row : table) {
        std::error_code ec;
        const auto st = fs::symlink_status(row.at, ec);
        if (row.rebuilt) {
            EXPECT_TRUE(fs::is_directory(st)) << row.name << ": a link is left at " << row.at;
        }
    }
    EXPECT_TRUE(fs::is_regular_file(mirror / ".vornd/build/main.aux"));
    EXPECT_EQ(p.close(), 0);
    // Closing removes the session's passing folders too: compared after it.
    for (const auto& row : table) EXPECT_EQ(contents(outside / row.name), before[row.name]) << row.name;
}

}  // namespace
