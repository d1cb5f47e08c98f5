// Forward and inverse search over TeX Live's SyncTeX output (converted to the
// engine's form), compared with TeX Live's synctex program on the same file:
// a document of several pages that reads files with \input and \include.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <future>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "qvcommon/synctex_records.h"
#include "qvtest/support.h"
#include "synctex_support.h"

namespace {

namespace fs = std::filesystem;
using namespace synctextest;

class SynctexTexLive : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!qvtest::find_on_path("xelatex") || !qvtest::find_on_path("synctex")) return;
        dir_ = new qvtest::TempDir("synctexref");
        for (const auto& [name, text] : inputs_document()) dir_->write(name, text);
        auto text = xelatex_synctex(dir_->path(), "doc.tex");
        if (text) texlive_ = new std::string(*text);
    }
    static void TearDownTestSuite() {
        delete texlive_;
        texlive_ = nullptr;
        delete dir_;
        dir_ = nullptr;
    }
    void SetUp() override {
        QVTEST_REQUIRE_PROGRAM("xelatex");
        QVTEST_REQUIRE_PROGRAM("synctex");
        ASSERT_NE(texlive_, nullptr) << "xelatex failed on the test document";
        ix.append(engine_form(*texlive_, fs::canonical(dir_->path()).string()));
        ASSERT_FALSE(synctex_broken(ix.index));
    }
    static int lines_of(const std::string& file) {
        std::string t = qvtest::read_file(dir_->path() / file);
        return static_cast<int>(std::count(t.begin(), t.end(), '\n'));
    }

    static qvtest::TempDir* dir_;
    static std::string* texlive_;
    Indexed ix;
};
qvtest::TempDir* SynctexTexLive::dir_ = nullptr;
std::string* SynctexTexLive::texlive_ = nullptr;

TEST_F(SynctexTexLive, ConvertedFileIndexesLikeTheOriginal) {
    // The same page and input records in both forms; the index fed one byte
    // at a time agrees with the whole.
    std::string engine = ix.text();
    Indexed bytes;
    for (size_t i = 0; i < engine.size(); i += 7) bytes.append(engine.substr(i, 7));
    EXPECT_EQ(bytes.offsets(), ix.offsets());
    int pages = 0;
    for (size_t at = 0; (at = texlive_->find("\n}", at)) != std::string::npos; at++) pages++;
    EXPECT_EQ(synctex_page_count(ix.index), pages);
    EXPECT_GE(pages, 3);
    EXPECT_NE(ix.messages().find("(input-file 12 \"part1.tex\")"), std::string::npos) << ix.messages();
}

TEST_F(SynctexTexLive, ForwardSearchAgreesWithSynctexView) {
    int compared = 0, pages_differ = 0, points_off = 0;
    std::string report;
    for (const char* file : {"doc.tex", "part1.tex", "chap2.tex"}) {
        int n = lines_of(file);
        std::vector<std::future<std::vector<ViewResult>>> views;
        for (int line = 1; line <= n; line++)
            views.push_back(std::async(std::launch::async, synctex_view, dir_->path(), file, line, "doc.xdv"));
        for (int line = 1; line <= n; line++) {
            auto results = views[static_cast<size_t>(line - 1)].get();
            if (results.empty()) continue;
            const ViewResult& view = results.front();
            int page = -1;
            float x = 0, y = 0;
            bool found = ix.forward(file, line, &page, &x, &y);
            // The last answer is the one the editor keeps.
            while (ix.find(&page, &x, &y)) found = true;
            compared++;
            std::ostringstream where;
            where << file << ":" << line << " synctex page " << view.page << " (" << view.x << "," << view.y
                  << ") box " << view.h << "," << view.v - view.H << " " << view.W << "x" << view.H << "; ours "
                  << (found ? page + 1 : -1) << " (" << x / kSpPerBp << "," << y / kSpPerBp << ")\n";
            if (!found || page + 1 != view.page) {
                pages_differ++;
                report += "page: " + where.str();
                continue;
            }
            // Inside a box that synctex names on that page, or within one line height of it.
            double bx = x / kSpPerBp, by = y / kSpPerBp;
            bool near = false;
            for (const ViewResult& r : results) {
                double slack = std::max(r.H, 12.0);
                near = near || (r.page == view.page && bx >= r.h - slack && bx <= r.h + r.W + slack &&
                                by >= r.v - r.H - slack && by <= r.v + slack);
            }
            if (!near) {
                points_off++;
                report += "point: " + where.str();
            }
        }
    }
    EXPECT_GT(compared, 60);
    EXPECT_EQ(pages_differ, 0) << report;
    // Lines with no typeset material of their own (\input, \begin{itemize})
    // and a tabular's rows, which open with a record of the tabular's last
    // line, answer the end of the text before them where synctex shows the
    // text after them: the search stops at the first record past the line.
    EXPECT_LE(points_off, compared / 10) << report;
    std::printf("forward search: %d lines, %d pages and %d points differ from synctex view\n%s", compared,
                pages_differ, points_off, report.c_str());
}

// The rows of a page in the engine's form: the boxes of horizontal lists
// that hold kern, glue or math records, in big points.
struct Rect {
    double left, top, right, bottom;
};
std::vector<Rect> text_rows(const std::string& text, int32_t start, int32_t end) {
    std::vector<Rect> rows;
    std::vector<std::pair<Rect, bool>> open;
    std::istringstream in(text.substr(static_cast<size_t>(start), static_cast<size_t>(end - start)));
    std::string line;
    while (std::getline(in, line)) {
        qvsynctex::record r;
        qvsynctex::parse_record(line.data(), line.data() + line.size(), r);
        if (r.kind == qvsynctex::KIND_HBOX_OPEN || r.kind == qvsynctex::KIND_VBOX_OPEN) {
            open.push_back({Rect{r.h / kSpPerBp, (r.v - r.height) / kSpPerBp, (r.h + r.width) / kSpPerBp,
                                 (r.v + r.depth) / kSpPerBp},
                            false});
        } else if (r.kind == qvsynctex::KIND_HBOX_CLOSE || r.kind == qvsynctex::KIND_VBOX_CLOSE) {
            if (open.empty()) continue;
            if (open.back().second) rows.push_back(open.back().first);
            open.pop_back();
        } else if (r.kind >= qvsynctex::KIND_KERN && r.kind <= qvsynctex::KIND_MATH && !open.empty()) {
            open.back().second = true;
        }
    }
    return rows;
}

// The input path as both programs name it, relative to the document folder.
std::string relative(const std::string& path, const std::string& dir) {
    std::string p = path;
    if (p.rfind(dir + "/", 0) == 0) p = p.substr(dir.size() + 1);
    while (p.rfind("./", 0) == 0) p = p.substr(2);
    return p;
}

// synctex edit's answers for clicks (page from 0, x and y in big points) on
// dir/doc.xdv, a few processes at a time.
template <class Click>
std::vector<std::optional<EditResult>> synctex_edits(const fs::path& dir, const std::vector<Click>& clicks) {
    std::vector<std::optional<EditResult>> edits(clicks.size());
    std::vector<std::future<void>> workers;
    const size_t threads = 6;
    for (size_t t = 0; t < threads; t++)
        workers.push_back(std::async(std::launch::async, [&, t] {
            for (size_t i = t; i < clicks.size(); i += threads)
                edits[i] = synctex_edit(dir, clicks[i].page + 1, clicks[i].x, clicks[i].y, "doc.xdv");
        }));
    for (auto& w : workers) w.get();
    return edits;
}

TEST_F(SynctexTexLive, InverseSearchOnAClickGridAgreesWithSynctexEdit) {
    const std::string dir = fs::canonical(dir_->path()).string();
    struct Click {
        int page;
        double x, y;
    };
    std::vector<Click> clicks;
    for (int p = 0; p < synctex_page_count(ix.index); p++) {
        int32_t start, end;
        synctex_page_offset(ix.index, p, &start, &end);
        auto rows = text_rows(ix.text(), start, end);
        if (rows.empty()) continue;
        // Clicks on the text: inside a row's box.
        for (const Rect& r : rows)
            for (double y = std::ceil(r.top / 12) * 12; y <= r.bottom; y += 12)
                for (double x = std::ceil(r.left / 12) * 12; x <= r.right; x += 12) clicks.push_back({p, x, y});
    }
    std::sort(clicks.begin(), clicks.end(), [](const Click& a, const Click& b) {
        return std::tie(a.page, a.y, a.x) < std::tie(b.page, b.y, b.x);
    });
    clicks.erase(std::unique(clicks.begin(), clicks.end(),
                             [](const Click& a, const Click& b) {
                                 return a.page == b.page && a.x == b.x && a.y == b.y;
                             }),
                 clicks.end());
    ASSERT_GT(clicks.size(), 200u);
    const auto edits = synctex_edits(dir_->path(), clicks);

    int compared = 0, files_differ = 0, lines_differ = 0;
    std::string report;
    for (size_t i = 0; i < clicks.size(); i++) {
        if (!edits[i]) continue;
        const Click& c = clicks[i];
        testing::internal::CaptureStderr();
        std::string ours = ix.inverse(c.page, static_cast<int>(c.x * kSpPerBp), static_cast<int>(c.y * kSpPerBp));
        std::string how = testing::internal::GetCapturedStderr();
        compared++;
        // (synctex 1 "/doc/part1.tex" 7 -1)
        std::string file;
        int line = -1;
        if (size_t q = ours.find('"'); q != std::string::npos) {
            size_t q2 = ours.find('"', q + 1);
            file = relative(ours.substr(q + 1, q2 - q - 1), "/doc");
            line = std::atoi(ours.c_str() + q2 + 2);
        }
        std::string theirs = relative(edits[i]->input, dir);
        std::ostringstream where;
        where << "page " << c.page + 1 << " (" << c.x << "," << c.y << "): synctex " << theirs << ":"
              << edits[i]->line << ", ours " << file << ":" << line << " " << how.substr(0, 24) << "\n";
        if (file != theirs) {
            files_differ++;
            report += "file: " + where.str();
        } else if (line != edits[i]->line) {
            lines_differ++;
            if (lines_differ <= 40) report += "line: " + where.str();
        }
    }
    ASSERT_GT(compared, 200);
    EXPECT_EQ(files_differ, 0) << report;
    // Clicks on a word next to a source line break differ most: this search
    // answers the record at or right of the click (the space after the word),
    // synctex often the one before it.
    EXPECT_LE(lines_differ, compared / 10) << compared << " clicks\n" << report;
    std::printf("inverse search: %d clicks, %d files and %d lines differ from synctex edit\n", compared,
                files_differ, lines_differ);
}

// Clicks level with a line of text but beside it: just past its end (0.45bp,
// where the last glyph ends at the box's edge), further out in the margin, and
// as far on its left. Each answers what a click just inside that edge answers,
// and so agrees with synctex edit wherever the click inside does. (At the end
// of a paragraph both name the last line of text where synctex names the
// paragraph's end.)
TEST_F(SynctexTexLive, ClicksBesideALineAnswerAsItsEdgeAndAgreeWithSynctexEdit) {
    struct Click {
        int page;
        double x, y;
        size_t edge;  // the click just inside the same edge of the line (itself for those)
    };
    std::vector<Click> clicks;
    for (int p = 0; p < synctex_page_count(ix.index); p++) {
        int32_t start, end;
        synctex_page_offset(ix.index, p, &start, &end);
        const auto rows = text_rows(ix.text(), start, end);
        auto inside = [](const Rect& a, const Rect& b) {
            return a.left >= b.left && a.right <= b.right && a.top >= b.top && a.bottom <= b.bottom;
        };
        for (size_t i = 0; i < rows.size(); i++) {
            // Lines of text: rows that hold no other row and lie in none (not table cells).
            const Rect& r = rows[i];
            bool plain = r.bottom - r.top >= 4;
            for (size_t k = 0; k < rows.size() && plain; k++)
                plain = k == i || (!inside(rows[k], r) && !inside(r, rows[k]));
            if (!plain) continue;
            const double y = (r.top + r.bottom) / 2;
            for (int side : {1, -1}) {
                const size_t edge = clicks.size();
                clicks.push_back({p, side > 0 ? r.right - 0.2 : r.left + 0.2, y, edge});
                for (double d : {0.45, 5.0, 40.0}) clicks.push_back({p, side > 0 ? r.right + d : r.left - d, y, edge});
            }
        }
    }
    ASSERT_GT(clicks.size(), 200u);
    const auto edits = synctex_edits(dir_->path(), clicks);
    const std::string dir = fs::canonical(dir_->path()).string();
    std::vector<std::string> ours(clicks.size()), theirs(clicks.size());
    for (size_t i = 0; i < clicks.size(); i++) {
        const Click& c = clicks[i];
        testing::internal::CaptureStderr();
        const std::string answer =
            ix.inverse(c.page, static_cast<int>(c.x * kSpPerBp), static_cast<int>(c.y * kSpPerBp));
        testing::internal::GetCapturedStderr();
        if (size_t q = answer.find('"'); q != std::string::npos) {
            size_t q2 = answer.find('"', q + 1);
            ours[i] = relative(answer.substr(q + 1, q2 - q - 1), "/doc") + ":" +
                      std::to_string(std::atoi(answer.c_str() + q2 + 2));
        }
        if (edits[i]) theirs[i] = relative(edits[i]->input, dir) + ":" + std::to_string(edits[i]->line);
    }
    int beside = 0, unlike_edge = 0, differ_beside = 0, differ_edge = 0, synctex_turns = 0;
    std::string report;
    for (size_t i = 0; i < clicks.size(); i++) {
        const Click& c = clicks[i];
        char where[200];
        std::snprintf(where, sizeof where, "page %d (%.2f,%.2f): synctex %s, ours %s, ours inside the edge %s\n",
                      c.page + 1, c.x, c.y, theirs[i].c_str(), ours[i].c_str(), ours[c.edge].c_str());
        if (c.edge == i) {
            differ_edge += ours[i] != theirs[i];
            continue;
        }
        beside++;
        if (ours[i] != ours[c.edge]) {
            unlike_edge++;
            report += where;
        }
        if (ours[i] == theirs[i]) continue;
        // synctex edit names a paragraph's end (the blank line after it) for a
        // click right of its last line, and its last line of text inside it.
        if (theirs[i] != theirs[c.edge]) {
            synctex_turns++;
            continue;
        }
        differ_beside++;
        report += where;
    }
    EXPECT_EQ(unlike_edge, 0) << report;
    // Three clicks beside each edge click: no more disagreement than inside.
    EXPECT_LE(differ_beside, 3 * differ_edge) << report;
    std::printf(
        "clicks beside lines: %d, %d answer unlike the line's edge; %d differ from synctex edit (%d of the "
        "%d clicks inside the edges), %d more where synctex edit answers otherwise than inside\n",
        beside, unlike_edge, differ_beside, differ_edge, static_cast<int>(clicks.size()) - beside, synctex_turns);
}

}  // namespace
