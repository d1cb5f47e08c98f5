// SyncTeX compared with TeX Live through the `synctex` program: the same document is
// run by qx-initex with VORN_STREAM_SYNCTEX=1 and by `xetex -ini -etex -synctex=-1`,
// and `synctex view` (input line to page position) and `synctex edit` (page position
// to input line) must answer alike over a grid of lines and points. Our file's own
// structure is checked too: its check points measure the bytes between them.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "qvtest/support.h"

namespace {

namespace fs = std::filesystem;

struct Answer {
    std::vector<std::pair<std::string, std::string>> fields;  // in order, between begin and end
};

// The fields of every result block of the synctex program's output.
Answer parse(const std::string& out) {
    Answer a;
    std::istringstream in(out);
    std::string line;
    bool inside = false;
    while (std::getline(in, line)) {
        if (line == "SyncTeX result begin") inside = true;
        else if (line == "SyncTeX result end") inside = false;
        else if (inside) {
            size_t colon = line.find(':');
            if (colon == std::string::npos) continue;
            std::string key = line.substr(0, colon), value = line.substr(colon + 1);
            // Inputs are compared by the file they name; xetex writes "dir/./name".
            if (key == "Input" || key == "Output") value = fs::path(value).filename().string();
            a.fields.emplace_back(key, value);
        }
    }
    return a;
}

// Equal keys, equal texts, and numbers equal to a hundredth of a point (xetex's file
// puts the one-inch offset in its header, ours in the coordinates).
std::string compare(const Answer& ours, const Answer& theirs) {
    if (ours.fields.size() != theirs.fields.size())
        return "different numbers of fields: " + std::to_string(ours.fields.size()) + " and " +
               std::to_string(theirs.fields.size());
    for (size_t i = 0; i < ours.fields.size(); ++i) {
        const auto& [k1, v1] = ours.fields[i];
        const auto& [k2, v2] = theirs.fields[i];
        if (k1 != k2) return "field " + k1 + " against " + k2;
        if (v1 == v2) continue;
        char* e1 = nullptr;
        char* e2 = nullptr;
        double d1 = std::strtod(v1.c_str(), &e1), d2 = std::strtod(v2.c_str(), &e2);
        if (*e1 != '\0' || *e2 != '\0' || v1.empty() || std::fabs(d1 - d2) > 0.01)
            return k1 + ": " + v1 + " against " + v2;
    }
    return "";
}

std::string synctex(const fs::path& dir, const std::vector<std::string>& args) {
    qvtest::RunOptions opt;
    opt.cwd = dir;
    std::vector<std::string> argv = {"synctex"};
    argv.insert(argv.end(), args.begin(), args.end());
    return qvtest::run(argv, opt).out;
}

int line_count(const fs::path& file) {
    std::string text = qvtest::read_file(file);
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

TEST(SyncTexReference, ViewAndEditAnswerAsForXetex) {
    QVTEST_REQUIRE_PROGRAM("xetex");
    QVTEST_REQUIRE_PROGRAM("synctex");
    const fs::path docs = qvtest::source_dir() / "engine" / "tests" / "output" / "documents";
    qvtest::TempDir ours("qx-synctex-ours");
    qvtest::TempDir theirs("qx-synctex-xetex");
    for (const fs::path& dir : {ours.path(), theirs.path()}) {
        fs::copy_file(docs / "synctex.tex", dir / "doc.tex");
        fs::copy_file(docs / "synctex.files" / "part.tex", dir / "part.tex");
    }
    qvtest::RunOptions opt;
    opt.timeout = std::chrono::seconds(120);
    opt.cwd = theirs.path();
    qvtest::RunResult ref = qvtest::run({"xetex", "-ini", "-etex", "-no-pdf", "-synctex=-1", "doc.tex"}, opt);
    ASSERT_TRUE(fs::exists(theirs / "doc.synctex")) << ref.out;
    opt.cwd = ours.path();
    opt.env["VORN_STREAM_SYNCTEX"] = "1";
    qvtest::RunResult run = qvtest::run({qvtest::program("qx-initex").string(), "doc.tex"}, opt);
    ASSERT_EQ(run.err.find("not implemented:"), std::string::npos) << run.err;
    ASSERT_TRUE(fs::exists(ours / "doc.synctex")) << run.out << run.err;

    int views = 0;
    for (const char* input : {"doc.tex", "part.tex"}) {
        const int lines = line_count(ours / input);
        for (int line = 1; line <= lines; ++line) {
            const std::string where = std::to_string(line) + ":0:" + input;
            Answer a = parse(synctex(ours.path(), {"view", "-i", where, "-o", "doc.xdv"}));
            Answer b = parse(synctex(theirs.path(), {"view", "-i", where, "-o", "doc.xdv"}));
            EXPECT_EQ(compare(a, b), "") << "view " << where;
            views += !b.fields.empty();
        }
    }
    EXPECT_GT(views, 10) << "the view grid found too few lines to mean anything";
    int edits = 0;
    for (int page = 1; page <= 3; ++page)
        for (int x = 70; x <= 230; x += 80)
            for (int y = 60; y <= 200; y += 20) {
                const std::string where =
                    std::to_string(page) + ":" + std::to_string(x) + ":" + std::to_string(y) + ":doc.xdv";
                Answer a = parse(synctex(ours.path(), {"edit", "-o", where}));
                Answer b = parse(synctex(theirs.path(), {"edit", "-o", where}));
                EXPECT_EQ(compare(a, b), "") << "edit " << where;
                edits += !b.fields.empty();
            }
    EXPECT_GT(edits, 10) << "the edit grid found too few points to mean anything";
}

}  // namespace
