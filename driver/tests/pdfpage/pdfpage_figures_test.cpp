// The figure rule's decisions on page records made by hand: the page sum,
// which figures are flattened and in what order, figures that are never
// flattened, the kept /Fg numbers, the tuning variables and the waiting keys.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pdfpage.h"
#include "pdfpage_internal.h"
#include "qvtest/support.h"

namespace {

// A negative `ops` stands for a cost that was not counted; the flags then say whether it was too
// large or unknown.
pd_figure fig(int64_t ops, int flags = 0, int uses = 1) {
    pd_figure f;
    f.operators = ops;
    f.cost_flags = flags;
    f.uses = uses;
    return f;
}

// One character per figure in page order, F for flattened and a dot for kept, so a whole selection
// compares as a string.
std::string flattened(const pd_page& page) {
    std::string s;
    for (const pd_figure& f : page.figures) s += f.flatten ? 'F' : '.';
    return s;
}

// The page sum is its own operators plus operators times uses for each figure still kept, against
// a default budget of 30000. 29000 + 2 * 500 is exactly 30000 and fits; 29000 + 1001 does not. In
// "costliest first" the sum of 54000 drops to 29000 once the 25000 figure goes, so the others
// stay. Where flattening cannot help enough, the marks already made remain beside the error.
TEST(PdfFigureRule, SelectionTable) {
    struct Case {
        const char* name;
        uint64_t own;
        std::vector<pd_figure> figures;
        int flatten;
        int status;
        const char* marks;
    } cases[] = {
        {"fits", 10000, {fig(10000), fig(10000)}, 1, 0, ".."},
        {"exactly the budget", 29000, {fig(500, 0, 2)}, 0, 0, "."},
        {"one over without flattening", 29000, {fig(1001)}, 0, PDFPAGE_TOO_COMPLEX, "."},
        {"two placements count twice", 20000, {fig(6000, 0, 2)}, 1, 0, "F"},
        {"costliest first", 0, {fig(20000), fig(25000), fig(9000)}, 1, 0, ".F."},
        {"first on ties", 0, {fig(16000), fig(16000), fig(100)}, 1, 0, "F.."},
        {"several until it fits", 0, {fig(20000), fig(20000), fig(20000)}, 1, 0, "FF."},
        {"too large to count is never flattened", 0, {fig(-1, FIG_TOO_LARGE)}, 1, PDFPAGE_TOO_COMPLEX, "."},
        {"blend and colour are never flattened", 0, {fig(40000, FIG_BLEND), fig(5000)}, 1, PDFPAGE_TOO_COMPLEX, ".F"},
        {"unknown costs count nothing", 29000, {fig(-1, FIG_COST_UNKNOWN), fig(1000)}, 1, 0, ".."},
        {"own drawing over the budget", 30001, {fig(10)}, 1, PDFPAGE_TOO_COMPLEX, "F"},
    };
    figure_tuning t;
    for (const Case& c : cases) {
        // A new page for each row, because figure_select leaves its marks in the figures.
        pd_page page;
        page.operators = c.own;
        page.figures = c.figures;
        EXPECT_EQ(figure_select(&page, t, c.flatten), c.status) << c.name;
        EXPECT_EQ(flattened(page), c.marks) << c.name;
    }
}

TEST(PdfFigureRule, PendingAndExcludedFiguresAreLeftOut) {
    figure_tuning t;
    pd_page page;
    page.figures = {fig(50000), fig(40000), fig(100)};
    page.figures[0].pending = 1;   // waits for its render: out of the sum
    page.figures[1].excluded = 1;  // its render failed: may not be chosen
    // Only the pending figure leaves the sum. The excluded one still counts, giving 40000 + 100.
    EXPECT_EQ(figure_page_sum(&page), 40100u);
    // Flattening the 100 still leaves 40000, above the budget of 30000.
    EXPECT_EQ(figure_select(&page, t, 1), PDFPAGE_TOO_COMPLEX);
    EXPECT_EQ(flattened(page), "..F") << "the small one is tried before the rule gives up";
}

TEST(PdfFigureRule, CostlyFiguresAndTheExcludedPngSwitch) {
    figure_tuning t;
    pd_page page;
    // The threshold is exclusive: 12000 stays and 12001 is flattened. The other two are dearer but
    // carry flags that forbid flattening, which is no error while excluded_png is off.
    page.figures = {fig(12000), fig(12001), fig(13000, FIG_BLEND), fig(14000, FIG_TOO_LARGE | FIG_COLOUR)};
    EXPECT_EQ(figure_mark_costly(&page, t), 0);
    EXPECT_EQ(flattened(page), ".F..");
    t.excluded_png = 1;
    page.figures = {fig(12001), fig(13000, FIG_COLOUR)};
    // With the switch on, a figure above the threshold that may not be flattened for its colour
    // fails the page.
    EXPECT_EQ(figure_mark_costly(&page, t), PDFPAGE_TOO_COMPLEX);
    page.figures = {fig(11000, FIG_BLEND), fig(14000, FIG_TOO_LARGE | FIG_BLEND)};
    EXPECT_EQ(figure_mark_costly(&page, t), 0) << "below the threshold, or too large anyway";
}

// Flattened figures get -1 and use up no number, so the /Fg names run without gaps.
TEST(PdfFigureRule, KeptFiguresAreNumberedInPageOrder) {
    pd_page page;
    page.figures = {fig(1), fig(2), fig(3), fig(4)};
    page.figures[1].flatten = 1;
    EXPECT_EQ(figure_kept_indices(&page), 3);
    std::vector<int> got;
    for (const pd_figure& f : page.figures) got.push_back(f.kept_index);
    EXPECT_EQ(got, (std::vector<int>{0, -1, 1, 2}));
    EXPECT_EQ(page.kept_figures, 3);
}

// Zero, signs, leading blanks and trailing letters all give the default of 30000 instead of a
// partly read number.
TEST(PdfFigureRule, TuningVariablesFallBackUnlessWholeDecimalsInRange) {
    struct Case {
        const char* value;
        long long page_ops;
    } cases[] = {{"45000", 45000}, {"0", 30000}, {"abc", 30000}, {"12x", 30000}, {"-5", 30000},
                 {" 7", 30000},    {"", 30000},  {"1", 1}};
    for (const Case& c : cases) {
        // Set anew in each pass, which works because the variables are read on every call and not
        // remembered.
        qvtest::ScopedEnv env("QUARVELLE_PDFPAGE_PAGE_OPS", c.value);
        EXPECT_EQ(figure_tuning_from_env().page_ops, c.page_ops) << c.value;
    }
    qvtest::ScopedEnv zero("QUARVELLE_PDFPAGE_SYNC_RENDER_MS", "0");
    EXPECT_EQ(figure_tuning_from_env().sync_render_ms, 0) << "0 is allowed here";
}

// The keys live in shared state, so the test clears them first and last. Eight distinct keys fit;
// a ninth turns the answer to -1 until the next clear, even if a known key is added afterwards.
TEST(PdfFigureRule, WaitingKeysUpToEightThenUnknown) {
    wait_keys_clear();
    for (uint64_t k = 1; k <= 8; k++) {
        wait_key_add(k);
        wait_key_add(k);  // no duplicates
    }
    uint64_t keys[8];
    ASSERT_EQ(pdfpage_last_deferred_keys(keys, 8), 8);
    EXPECT_EQ(keys[7], 8u);
    EXPECT_EQ(pdfpage_last_deferred_keys(keys, 7), -1) << "capacity below the count";
    // A repeat of a stored key is harmless even when the list is full.
    wait_key_add(3);
    EXPECT_EQ(pdfpage_last_deferred_keys(keys, 8), 8);
    wait_key_add(9);
    EXPECT_EQ(pdfpage_last_deferred_keys(keys, 8), -1);
    wait_key_add(1);
    EXPECT_EQ(pdfpage_last_deferred_keys(keys, 8), -1) << "for the rest of the call";
    wait_keys_clear();
    // A capacity of 0 is enough for an empty list, so the answer is 0 and not -1.
    EXPECT_EQ(pdfpage_last_deferred_keys(keys, 0), 0);
}

}  // namespace

namespace {

struct Spliced {
    std::string text;
    int status;
};

// Runs splice_figures on plain strings. `carrier` may be null, which is an error only once a kept
// figure needs it.
Spliced splice(const std::string& content, const pd_page& page, const rc_entry* carrier) {
    vb in, out;
    vb_put(&in, content.data(), content.size());
    // Cleared before and after, so that neither an earlier failure nor this one leaks into another
    // test through the global status.
    page_status = 0;
    splice_figures(&in, &page, carrier, &out);
    // The output buffer has no data if nothing was written, and a string must not be built from a
    // null pointer. The text is copied here, before both buffers are freed.
    Spliced s{out.data ? std::string(reinterpret_cast<char*>(out.data), out.len) : "", page_status};
    page_status = 0;
    vb_free(&in);
    vb_free(&out);
    return s;
}

// Figure 0 kept as /Fg0, figure 1 flattened into /Im3 (its page box turned a
// quarter, so its width and height swap).
pd_page two_figures() {
    pd_page page;
    page.figures = {fig(10), fig(10)};
    // Set by hand, as figure_kept_indices does not run in these tests.
    page.figures[0].kept_index = 0;
    page.figures[1].flatten = 1;
    pd_placement kept;
    kept.figure = 0;
    kept.figure_matrix = {2, 0, 0, 2, 5, 5};
    kept.page_box = {0, 0, 10, 10};
    pd_placement flat;
    flat.figure = 1;
    flat.page_box = {0, 0, 20, 10};
    flat.rotation = 1;
    flat.device = {30, 0, 0, 40, 1, 2};
    flat.image_number = 3;
    page.placements = {kept, flat};
    return page;
}

TEST(PdfFigureSplice, PlaceholdersBecomeFormsAndRenders) {
    rc_entry carrier;
    carrier.form_numbers = {7};
    carrier.form_matrices = {qvl_identity};
    const pd_page page = two_figures();
    // A placeholder is byte 1, a decimal number, byte 1 and a line end. The literals are split
    // because a hex escape takes every hex digit after it: "\x010" would be one character.
    const Spliced s = splice("q\n\x01" "0\x01\nQ\nq\n\x01" "1\x01\nQ\n", page, &carrier);
    EXPECT_EQ(s.status, 0);
    // The form's top-left corner (0, 10) lands on the figure matrix's origin (5, 5).
    EXPECT_EQ(s.text,
              "q\n2 0 0 -2 5 25 cm\n0 0 10 10 re W n /Fg0 Do\nQ\n"
              "q\n0 0 10 20 re\nW n\n30 0 0 40 1 2 cm 1 0 0 -1 0 1 cm /Im3 Do\nQ\n");
    // A form whose /Matrix moves it: the clip follows the box it shows.
    carrier.form_matrices = {{1, 0, 0, 1, 3, 4}};
    // The box now shows at x 3 to 13 and y 4 to 14. Its top-left corner (3, 14) must still land on
    // (5, 5), so the shifts are 5 - 2 * 3 = -1 and 5 + 2 * 14 = 33.
    EXPECT_EQ(splice("\x01" "0\x01\n", page, &carrier).text, "2 0 0 -2 -1 33 cm\n3 4 10 10 re W n /Fg0 Do\n");
}

TEST(PdfFigureSplice, MalformedPlaceholdersAreWriterErrors) {
    rc_entry carrier;
    carrier.form_numbers = {7};
    carrier.form_matrices = {qvl_identity};
    pd_page page = two_figures();
    // In order: a number past the two placements, a missing closing mark at the end and before a
    // line end, a letter for the number, no number, and an opening mark as the last byte.
    const char* bad[] = {"\x01" "2\x01\n", "\x01" "0", "\x01" "0\n", "\x01x\x01\n", "\x01\x01\n", "text \x01"};
    for (const char* c : bad) EXPECT_EQ(splice(c, page, &carrier).status, PDFPAGE_WRITER_ERROR) << c;
    EXPECT_EQ(splice("\x01" "0\x01\n", page, nullptr).status, PDFPAGE_WRITER_ERROR) << "kept without a carrier";
    // A number of -1 means that no image was written for this placement.
    page.placements[1].image_number = -1;
    EXPECT_EQ(splice("\x01" "1\x01\n", page, &carrier).status, PDFPAGE_WRITER_ERROR) << "flattened without a render";
    // Content without placeholders passes unchanged, even though the page still holds a flattened
    // figure with no render.
    EXPECT_EQ(splice("no figures here\n", page, &carrier).text, "no figures here\n");
}

}  // namespace
