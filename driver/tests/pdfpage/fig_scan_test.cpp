// The figure scanner over small hand-made carriers: operator counts and the
// colour, blend and size marks, the object finder's rules, and hostile files
// that must stop within the budget.
#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <string>
#include <vector>

#include "fig_scan.h"
#include "graphics_test_util.h"
#include "pdfpage/flate.h"
#include "pdfpage_internal.h"

namespace {

using pdfpage_test::deflated;

// The length comes from the data itself, so binary content such as deflated bytes is described
// exactly. Cases that need a wrong or indirect length write their object out by hand instead.
std::string stream_obj(const std::string& dict, const std::string& data) {
    return "<< " + dict + " /Length " + std::to_string(data.size()) + " >>\nstream\n" + data + "\nendstream";
}

// What is passed as extra lands inside the form's dictionary, which is how the cases attach
// resources.
std::string form(const std::string& content, const std::string& extra = "") {
    return stream_obj("/Type /XObject /Subtype /Form /BBox [0 0 100 100] " + extra, content);
}

// ops is -1 when the cost is unknown, and flags combines FIG_ marks as bits, with 0 for a plain
// figure.
struct Result {
    int64_t ops;
    int flags;
};

// Scans object `n` of a file made of these objects (object 1 first).
Result scan(const std::vector<std::string>& objects, int n = 1, int64_t ceiling = 1000000) {
    const std::string pdf = gfx_test::pdf_file(objects);
    Result r;
    fig_scan_figure(reinterpret_cast<const unsigned char*>(pdf.data()), pdf.size(), n, ceiling, &r.ops, &r.flags);
    return r;
}

TEST(FigScan, OperatorCountsAndMarks) {
    // The first object of each case is the figure and the others are numbered from 2. In "q BI ...
    // ID \x01 EI Q" the count is q, BI, ID, EI and Q, so 5. In "ID aEIbEI EI" the second EI has
    // white space after it but not before it, so it is still data and the last one ends the image.
    // A form with three operators of its own that draws a three-operator form twice counts 3 + 2 *
    // 3 = 9.
    struct Case {
        const char* what;
        std::vector<std::string> objects;
        int64_t ops;
        int flags;
    } cases[] = {
        {"moveto, lineto, stroke", {form("10 10 m 20.5 -3 l S")}, 3, 0},
        {"numbers, booleans and null are operands", {form("true false null 1 +2 -3 .5 re")}, 1, 0},
        {"names, strings and arrays are operands",
         {form("/P <</MCID 0>> BDC (a (nested) \\) string) Tj [1 2] 0 d <414243> Tj EMC")}, 5, 0},
        {"an inline image is three operators", {form("q BI /W 2 /H 1 /BPC 8 /CS /G ID \x01 EI Q")}, 5, 0},
        {"inline data holding EI without white space", {form("BI /W 4 /H 1 ID aEIbEI EI")}, 3, 0},
        {"a comment is nothing", {form("% 1 2 3 m l\n0 0 m")}, 1, 0},
        {"an inner form drawn twice counts twice",
         {form("/X1 Do 5 5 m /X1 Do", "/Resources << /XObject << /X1 2 0 R >> >>"), form("0 0 m 1 1 l S")}, 3 + 2 * 3, 0},
        {"resources by reference", {form("/A Do", "/Resources 2 0 R"), "<< /XObject 3 0 R >>", "<< /A 4 0 R >>",
                                     form("1 0 0 1 0 0 cm")},
         2, 0},
        {"an image drawn counts only its Do",
         {form("/Im Do", "/Resources << /XObject << /Im 2 0 R >> >>"),
          stream_obj("/Type /XObject /Subtype /Image /Width 1 /Height 1 /ColorSpace /DeviceGray /BitsPerComponent 8",
                     "\x80")},
         1, 0},
        {"a deflated stream", {stream_obj("/Subtype /Form /Filter /FlateDecode", deflated("0 0 m 1 1 l S"))}, 3, 0},
        {"a filter array of FlateDecode",
         {stream_obj("/Subtype /Form /Filter [/FlateDecode]", deflated("0 0 m 1 1 l S"))}, 3, 0},
        {"/Length by reference", {"<< /Subtype /Form /Length 2 0 R >>\nstream\n0 0 m\nendstream", "5"}, 1, 0},
        {"CMYK operators are colour", {form("0 0 0 1 k 0 0 m")}, 2, FIG_COLOUR},
        {"a DeviceN name in content is colour", {form("/DeviceN cs")}, 1, FIG_COLOUR},
        {"/DeviceCMYK in resources is colour",
         {form("", "/Resources << /ColorSpace << /C /DeviceCMYK >> >>")}, 0, FIG_COLOUR},
        {"a Separation space is colour",
         {form("", "/Resources << /ColorSpace << /C [/Separation /Gold /DeviceRGB 3 0 R] >> >>"), "<< >>",
          "<< /FunctionType 2 /Domain [0 1] /N 1 >>"},
         0, FIG_COLOUR},
        {"ICC profile with four components",
         {form("", "/Resources << /ColorSpace << /C [/ICCBased 2 0 R] >> >>"), stream_obj("/N 4", "icc")}, 0,
         FIG_COLOUR},
        {"ICC profile with three components",
         {form("", "/Resources << /ColorSpace << /C [/ICCBased 2 0 R] >> >>"), stream_obj("/N 3", "icc")}, 0, 0},
        {"a Multiply blend mode", {form("/G gs", "/Resources << /ExtGState << /G << /BM /Multiply >> >> >>")}, 1,
         FIG_BLEND},
        {"a blend array of Normal only",
         {form("/G gs", "/Resources << /ExtGState << /G << /BM [/Normal /Compatible] >> >> >>")}, 1, 0},
        {"a blend array with Screen", {form("", "/Resources << /ExtGState << /G << /BM [/Normal /Screen] >> >> >>")},
         0, FIG_BLEND},
        {"a parent link is not followed",
         {form("", "/Parent 2 0 R"), "<< /Resources << /ColorSpace << /C /DeviceCMYK >> >> >>"}, 0, 0},
        {"/DecodeParms: cost unknown", {stream_obj("/Subtype /Form /DecodeParms << /Predictor 2 >>", "0 0 m")}, -1,
         FIG_COST_UNKNOWN},
        {"another filter: cost unknown", {stream_obj("/Subtype /Form /Filter /ASCIIHexDecode", "30>")}, -1,
         FIG_COST_UNKNOWN},
        {"broken flate data: cost unknown", {stream_obj("/Subtype /Form /Filter /FlateDecode", "not zlib")}, -1,
         FIG_COST_UNKNOWN},
        {"a truncated flate stream: cost unknown",
         {stream_obj("/Subtype /Form /Filter /FlateDecode", deflated("0 0 m 1 1 l S").substr(0, 6))}, -1,
         FIG_COST_UNKNOWN},
        {"no stream at all: cost unknown", {"<< /Subtype /Form >>"}, -1, FIG_COST_UNKNOWN},
        {"over the ceiling: too large", {form("0 0 m 1 1 l 2 2 l 3 3 l S")}, -1, FIG_TOO_LARGE},
    };
    for (const Case& c : cases) {
        // The ceiling is chosen by the case's name: one that contains "ceiling" runs with 3, the
        // others with a million. The case meant here has five operators (m, l, l, l, S). A new
        // case with that word in its name gets the low ceiling too.
        const Result r = scan(c.objects, 1, std::string(c.what).find("ceiling") != std::string::npos ? 3 : 1000000);
        EXPECT_EQ(r.flags, c.flags) << c.what;
        // Once the ceiling is passed the table makes no promise about the count, so the mark alone
        // is compared.
        if (!(c.flags & FIG_TOO_LARGE)) {
            EXPECT_EQ(r.ops, c.ops) << c.what;
        }
    }
}

TEST(FigScan, ObjectFinderFollowsTheLastClassicTable) {
    std::string pdf = gfx_test::pdf_file({form("0 0 m"), form("0 0 m 1 1 l")});
    fig_scan s;
    fig_scan_init(&s, reinterpret_cast<const unsigned char*>(pdf.data()), pdf.size(), 1000);
    int64_t a, b;
    // The file has objects 1 and 2. Number 3 lies past the table, and number 0 is the head of the
    // free list, never a real object.
    EXPECT_TRUE(find_obj(&s, 2, &a, &b));
    EXPECT_FALSE(find_obj(&s, 3, &a, &b)) << "beyond the table";
    EXPECT_FALSE(find_obj(&s, 0, &a, &b));
    fig_scan_free(&s);

    // An entry marked free makes the object unfindable.
    const size_t entry = pdf.find(" 00000 n \n", pdf.find("xref") + 30);
    // In the matched text " 00000 n \n" the n stands at index 7. Overwriting it keeps the file's
    // length, so the other offsets and startxref stay right and the free mark is the one
    // difference.
    pdf[entry + 7] = 'f';
    fig_scan_init(&s, reinterpret_cast<const unsigned char*>(pdf.data()), pdf.size(), 1000);
    EXPECT_FALSE(find_obj(&s, 1, &a, &b));
    EXPECT_TRUE(find_obj(&s, 2, &a, &b));
    fig_scan_free(&s);

    // A startxref that does not point at "xref" finds nothing.
    std::string moved = gfx_test::pdf_file({form("0 0 m")});
    // The space pushes the table one byte on while the number after startxref stays, so it now
    // points at the space. The object itself has not moved, which shows that the finder does not
    // look for the table nearby or search for the object.
    moved.insert(moved.find("xref"), " ");
    fig_scan_init(&s, reinterpret_cast<const unsigned char*>(moved.data()), moved.size(), 1000);
    EXPECT_FALSE(find_obj(&s, 1, &a, &b));
    fig_scan_free(&s);
}

TEST(FigScan, ReadersTable) {
    // -1 means that no reference or integer was read. "7 R" lacks a generation number, so it is no
    // reference but still the integer 7, and "3 0 Rx" fails because a letter follows the R.
    // "1.2.3" gives no integer rather than 1. 100000001 is too big for read_uint yet fine as a
    // real, while the run of 32 nines is refused by all three readers.
    struct Case {
        const char* text;
        int64_t ref, uint;
        bool real;
    } cases[] = {
        {"12 0 R", 12, 12, true},     {"  7 3 R/x", 7, 7, true},  {"7 R", -1, 7, true},
        {"-4", -1, -1, true},         {"+.5", -1, -1, true},     {"1.2.3", -1, -1, false},
        {"100000001", -1, -1, true},  {"3 0 Rx", -1, 3, true},   {"abc", -1, -1, false},
        {"99999999999999999999999999999999", -1, -1, false},
    };
    for (const Case& c : cases) {
        const std::string t = c.text;
        fig_scan s;
        fig_scan_init(&s, reinterpret_cast<const unsigned char*>(t.data()), t.size(), 1);
        int64_t p = 0;
        EXPECT_EQ(read_ref(&s, &p, s.len), c.ref) << c.text;
        // The readers take the position by pointer and may move it, so it goes back to the start
        // before the next one.
        p = 0;
        EXPECT_EQ(read_uint(&s, &p, s.len), c.uint) << c.text;
        p = 0;
        double v;
        EXPECT_EQ(read_real(&s, &p, s.len, &v), c.real) << c.text;
        fig_scan_free(&s);
    }
}

// Hostile figures end with a mark, quickly.
TEST(FigScan, HostileFiguresStopWithinTheBudget) {
    // Taken before the fixtures are built, so the time checked at the end includes deflating them.
    const auto started = std::chrono::steady_clock::now();

    // A million operators under a ceiling of a million and one: counted.
    std::string many;
    for (int i = 0; i < 1000000; i++) many += "n\n";
    Result r = scan({stream_obj("/Subtype /Form /Filter /FlateDecode", deflated(many))}, 1, 1000001);
    EXPECT_EQ(r.ops, 1000000);
    EXPECT_EQ(r.flags, 0);
    // Under the default ceiling of a million, one more is too large.
    r = scan({stream_obj("/Subtype /Form /Filter /FlateDecode", deflated(many + "n"))});
    EXPECT_EQ(r.flags, FIG_TOO_LARGE);

    // A zip bomb: 100 MiB of blanks from a small stream.
    std::string bomb_data;
    {
        // The zeroed struct leaves the allocator fields null, which makes zlib use its own
        // allocator.
        z_stream z{};
        deflateInit(&z, 9);
        // The string holds blanks, despite its name. Blanks are no operators, so the operator
        // ceiling can't end this scan and the limit on inflated size has to.
        std::string zeros(1 << 20, ' ');
        std::vector<unsigned char> out(1 << 20);
        // The same mebibyte is fed a hundred times, so the test never holds the whole 100 MiB
        // itself. Z_FINISH goes with the last round alone; earlier it would end the stream too
        // soon.
        for (int i = 0; i < 100; i++) {
            z.next_in = reinterpret_cast<Bytef*>(zeros.data());
            z.avail_in = uInt(zeros.size());
            // A full output buffer may mean that more is waiting, so deflate is called again until
            // it leaves room.
            do {
                z.next_out = out.data();
                z.avail_out = uInt(out.size());
                deflate(&z, i == 99 ? Z_FINISH : Z_NO_FLUSH);
                bomb_data.append(reinterpret_cast<char*>(out.data()), out.size() - z.avail_out);
            } while (z.avail_out == 0);
        }
        deflateEnd(&z);
    }
    r = scan({stream_obj("/Subtype /Form /Filter /FlateDecode", bomb_data)});
    // Tested as a bit, since the scan may set other marks as well.
    EXPECT_EQ(r.flags & FIG_TOO_LARGE, FIG_TOO_LARGE) << "64 MiB of content at most";

    // Forms nested ten deep: the ninth level counts nothing more.
    std::vector<std::string> nested;
    // Object i draws object i + 1. The last one names object 13, which does not exist, but the
    // depth limit stops the scan long before that.
    for (int i = 1; i <= 12; i++)
        nested.push_back(form("0 0 m /N Do", "/Resources << /XObject << /N " + std::to_string(i + 1) + " 0 R >> >>"));
    r = scan(nested);
    // Each level has two operators, m and Do. The Do at the deepest counted level still counts
    // although the form it names is not entered, so nine levels give 18.
    EXPECT_EQ(r.ops, 2 * 9) << "levels 0..8 are counted, the ninth draws nothing";

    // A form that draws itself: counted once.
    r = scan({form("0 0 m /Me Do", "/Resources << /XObject << /Me 1 0 R >> >>")});
    // The m and the Do count; the form is already being drawn, so it is not entered a second time.
    EXPECT_EQ(r.ops, 2);

    // Looping references: visited once.
    r = scan({form("", "/Resources << /A 2 0 R >>"), "<< /B 3 0 R >>", "<< /C 2 0 R /D 1 0 R >>"});
    // Object 3 points back at both 2 and 1. Meeting an object again is no error, so no mark is
    // set.
    EXPECT_EQ(r.flags, 0);

    // A chain of references deeper than the walk allows: cost unknown.
    std::vector<std::string> chain = {form("", "/Resources << /Next 2 0 R >>")};
    // Objects 2 to 60 each point at the next and object 61 ends the chain. No object repeats, so
    // remembering visited ones does not help here and the depth limit must act.
    for (int i = 2; i <= 60; i++) chain.push_back("<< /Next " + std::to_string(i + 1) + " 0 R >>");
    chain.push_back("<< >>");
    r = scan(chain);
    EXPECT_EQ(r.flags, FIG_COST_UNKNOWN);

    // Dictionaries nested a thousand deep inside one object.
    std::string deep = "/Resources ";
    // This nesting has no references at all, so the limit has to hold while a single object is
    // parsed, before recursion can use up the stack.
    for (int i = 0; i < 1000; i++) deep += "<< /A ";
    deep += "1";
    for (int i = 0; i < 1000; i++) deep += " >>";
    r = scan({form("0 0 m", deep)});
    EXPECT_EQ(r.flags, FIG_COST_UNKNOWN);

    // Under a second on an idle machine, fixtures included; the bound only catches a scan
    // that runs away, not a machine that is busy.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
}

}  // namespace
