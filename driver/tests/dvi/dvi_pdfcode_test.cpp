// PDF code in specials: the tokenizer's tokens and errors, the path builder's
// rules, the interpreter's device calls and state changes, pattern coverage, and
// the placement of raster images (size, crop, clip) and the routing of figures.
#include "dvi_pdfcode.h"

#include <gtest/gtest.h>
#include <png.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "display_list.h"
#include "dvi/special_frame.h"
#include "dvi_context.h"
#include "dvi_images.h"
#include "dvi_pdfparse.h"
#include "dvi_specials.h"
#include "pdfium_fence.h"
#include "qvtest/support.h"
#include "texfont_support.h"
#include "vstack.h"

namespace {

using namespace dvitest;

// A device that writes every call as one line.
struct Log {
    // Must stay the first member: self() turns the device pointer handed to a callback back into
    // the Log by its address alone. The empty braces leave every callback that the constructor
    // does not set null.
    qvl_device dev{};
    std::vector<std::string> calls;
    std::vector<qvl_stroke_state> strokes;
    std::vector<float> alphas;
    std::vector<std::array<float, 3>> colours;
    static Log* self(qvl_device* d) { return reinterpret_cast<Log*>(d); }
    // The lambdas capture nothing, because only such lambdas convert to the plain function
    // pointers of qvl_device; each one finds its Log through the device argument. Fills and
    // strokes both add to alphas and colours in call order, but only strokes add to strokes, so
    // after one B the stroke's colour is colours[1] while its state is strokes[0]. Images and
    // clips add to calls alone.
    Log() {
        dev.fill_path = [](qvl_ctx*, qvl_device* d, const qvl_path* p, int eo, qvl_matrix m, const float* c, float a) {
            self(d)->calls.push_back(std::string(eo ? "fill* " : "fill ") + path_text(p) + " " + matrix_text(m));
            self(d)->alphas.push_back(a);
            self(d)->colours.push_back({c[0], c[1], c[2]});
        };
        dev.stroke_path = [](qvl_ctx*, qvl_device* d, const qvl_path* p, const qvl_stroke_state* st, qvl_matrix m,
                             const float* c, float a) {
            self(d)->calls.push_back("stroke " + path_text(p) + " " + matrix_text(m));
            // The state is copied, so a test can read it after the call has returned.
            self(d)->strokes.push_back(*st);
            self(d)->alphas.push_back(a);
            self(d)->colours.push_back({c[0], c[1], c[2]});
        };
        dev.clip_path = [](qvl_ctx*, qvl_device* d, const qvl_path* p, int eo, qvl_matrix m, qvl_rect r) {
            // A finite rectangle shows up as " scissor" at the end of the line, so a test that
            // expects a bare clip line also demands that no scissor was passed.
            self(d)->calls.push_back(std::string(eo ? "clip* " : "clip ") + path_text(p) + " " + matrix_text(m) +
                                     (qvl_is_infinite_rect(r) ? "" : " scissor"));
        };
        dev.pop_clip = [](qvl_ctx*, qvl_device* d) { self(d)->calls.push_back("pop"); };
        dev.fill_image = [](qvl_ctx*, qvl_device* d, qvl_image* im, qvl_matrix m, float) {
            self(d)->calls.push_back("image " + std::to_string(im->w) + "x" + std::to_string(im->h) + " " +
                                     matrix_text(m));
        };
    }
};

using Frame = SpecialFrame<Log>;

// ---- tokenizer ----------------------------------------------------------------

struct Parsed {
    // Stays -1 when the parser throws, because the assignment from pdf_parse_command is then never
    // reached.
    int op = -1;
    // Taken from the cursor after the try and catch, so it is filled in on an error as well.
    size_t consumed = 0;
    std::string values;  // the operands, one token each
    std::string error;
};

// Writes one operand as text that cannot be mistaken for another kind: names keep their slash,
// strings become hex bytes in angle brackets so that control characters show, and arrays recurse.
// A dictionary gives only its number of pairs; its length counts keys and values separately, so <<
// /CA 0.5 >> has length 2 and prints as <<1>>.
std::string describe(qvl_ctx* ctx, const vstack* vs, vstack_val v) {
    switch (val_kind(v)) {
        case VAL_NUMBER:
            return fmt(float(val_number(ctx, vs, v)));
        case VAL_BOOL:
            return val_bool_of(v) ? "true" : "false";
        case VAL_NULL:
            return "null";
        case VAL_REF:
            return "ref" + std::to_string(val_ref_object(v));
        case VAL_NAME:
            return "/" + std::string(val_string(ctx, vs, v), val_length(v));
        case VAL_STRING:
        case VAL_HEXSTRING: {
            std::string out = "<";
            const char* s = val_string(ctx, vs, v);
            for (uint32_t i = 0; i < val_length(v); i++) {
                char b[4];
                // The cast to unsigned char comes first because a negative char would be
                // sign-extended and print as more than two digits, which the four-byte buffer
                // would cut short.
                std::snprintf(b, sizeof b, "%02x", unsigned(static_cast<unsigned char>(s[i])));
                out += b;
            }
            return out + ">";
        }
        case VAL_ARRAY: {
            std::string out = "[";
            for (uint32_t i = 0; i < val_length(v); i++)
                out += (i ? " " : "") + describe(ctx, vs, val_array_get(ctx, vs, v, int(i)));
            return out + "]";
        }
        case VAL_DICT:
            return "<<" + std::to_string(val_length(v) / 2) + ">>";
    }
    // Reached only by a value whose kind has no case above.
    return "?";
}

// Runs the parser for exactly one command on a fresh context and stack, so no operand carries over
// between calls. An error thrown by the parser ends up as text in the result, and the stack is
// freed on both paths.
Parsed parse(const std::string& text) {
    texfont::Ctx ctx;
    Parsed out;
    vstack* vs = vstack_new(ctx);
    const char* cursor = text.data();
    qvl_try(ctx) {
        // The end is passed as a pointer, so the text may hold NUL bytes; the length of the string
        // decides, not a terminator.
        out.op = pdf_parse_command(ctx, vs, &cursor, text.data() + text.size());
        const vstack_val all = vstack_get_values(ctx, vs);
        for (uint32_t i = 0; i < val_length(all); i++)
            out.values += (i ? " " : "") + describe(ctx, vs, val_array_get(ctx, vs, all, int(i)));
    }
    qvl_catch(ctx) { out.error = qvl_err_caught_message(ctx); }
    out.consumed = size_t(cursor - text.data());
    vstack_free(ctx, vs);
    return out;
}

// Operators match by the longest known name at the cursor, not by whole words: "BDX" gives B and
// "nu" gives n. In strings, \101 is octal for 41, an unknown escape such as \z keeps its backslash
// (5c 7a), and CR LF becomes a single 0a. In hex strings an odd last digit is padded with zero, so
// <41 42 4> ends in 40.
TEST(PdfParse, TokensOperatorsAndErrors) {
    struct Case {
        const char* text;
        int op;
        const char* values;
        const char* error;
    } cases[] = {
        {"", PDF_NONE, "", ""},
        {"  \n\t", PDF_NONE, "", ""},
        {"1 0 0 1 5 6 cm", PDF_cm, "1 0 0 1 5 6", ""},
        {"-.5 +5 5. g", PDF_g, "-0.5 5 5", ""},
        {"3 0 R Do", PDF_Do, "ref3", ""},
        {"[3 0 R]", -1, "", "parse_command: invalid input"},
        {"(a(b)c) Tj", PDF_Tj, "<6128622963>", ""},
        {"(a\\)b) Tj", PDF_Tj, "<612962>", ""},
        {"(\\101\\n\\z) Tj", PDF_Tj, "<410a5c7a>", ""},
        {"(a\r\nb) Tj", PDF_Tj, "<610a62>", ""},
        {"(a\\\nb) Tj", PDF_Tj, "<610a62>", ""},
        {"<41 42 4> Tj", PDF_Tj, "<414240>", ""},
        {"/a#20b cs", PDF_cs, "/a b", ""},
        {"/a#00 cs", -1, "", "parse_name: NULL byte"},
        {"/a#g1 cs", -1, "", "parse_name: NULL byte"},
        {"<< /CA 0.5 >> BDC", PDF_BDC, "<<1>>", ""},
        {"[1 2] 0 d", PDF_d, "[1 2] 0", ""},
        {"true false null n", PDF_n, "true false null", ""},
        {"0 0 10 10 re", PDF_re, "0 0 10 10", ""},
        {"f*", PDF_f_star, "", ""},
        {"BDX", PDF_B, "", ""},
        {"fal", PDF_f, "", ""},
        {"nu", PDF_n, "", ""},
        {"SCN", PDF_SCN, "", ""},
        {"1 0 0 scn", PDF_scn, "1 0 0", ""},
        {"BI", -1, "", "parse_command: BI: TODO"},
        {"(abc", -1, "", "parse_string: unterminated string"},
        {"<41x>", -1, "", "parse_hexstring: unterminated hexstring"},
        {"<41", -1, "", "parse_hexstring: unterminated hexstring"},
        {"> ", -1, "", "parse_command: invalid input"},
        {"%c", -1, "", "parse_command: invalid input"},
        {"- 1", -1, "", "parse_command: invalid input"},
        {". 1", -1, "", "parse_command: invalid input"},
        {"R", -1, "", "parse_command: invalid input"},
        {"x", -1, "", "parse_command: invalid input"},
    };
    // A row with an error compares only the message; its op and values columns are placeholders
    // and are not checked.
    for (const Case& k : cases) {
        const Parsed p = parse(k.text);
        EXPECT_EQ(p.error, k.error) << k.text;
        if (!*k.error) {
            EXPECT_EQ(p.op, k.op) << k.text;
            EXPECT_EQ(p.values, k.values) << k.text;
        }
    }
    // A NUL byte is no whitespace.
    EXPECT_EQ(parse(std::string("\0 m", 3)).error, "parse_command: invalid input");
    // The cursor stops right after the operator; "fal" leaves "al" to fail next.
    const std::string six = "1 0 0 1 5 6 cm 7 w";
    // "cm" starts at offset 12, so the expected count is 14; the blank after the operator is left
    // for the next call.
    EXPECT_EQ(parse(six).consumed, six.find("cm") + 2);
    EXPECT_EQ(parse("fal").consumed, 1u);
    EXPECT_EQ(parse("al").error, "parse_command: invalid input");
    EXPECT_STREQ(pdf_op_name(PDF_cm), "PDF_cm");
    // The double-quote operator's name is spelled with two single quotes.
    EXPECT_STREQ(pdf_op_name(PDF_dquote), "PDF_''");
    EXPECT_STREQ(pdf_op_name(71), "INVALID");
}

// ---- path builder -------------------------------------------------------------

TEST(PdfPath, BuilderRules) {
    // The rows fix what is dropped or simplified. A moveto followed by another moveto or by re
    // vanishes. A line of no length is kept right after a moveto but dropped after another line. A
    // curve whose control points equal its two end points becomes a line, while one where only the
    // first control point coincides stays a curve. A second h, or an h after re, adds nothing.
    struct Case {
        const char* code;
        const char* path;  // what S hands to the device
    } cases[] = {
        {"0 0 m 5 5 m 10 10 l S", "M 5 5 L 10 10"},
        {"1 1 m 1 1 l S", "M 1 1 L 1 1"},
        {"1 1 m 2 2 l 2 2 l S", "M 1 1 L 2 2"},
        {"0 0 m 0 0 10 10 10 10 c S", "M 0 0 L 10 10"},
        {"0 0 m 0 0 5 9 10 10 c S", "M 0 0 C 0 0 5 9 10 10"},
        {"0 0 10 10 re h S", "R 0 0 10 10"},
        {"5 5 m 0 0 10 10 re S", "R 0 0 10 10"},
        {"0 0 m 10 0 l h h S", "M 0 0 L 10 0 H"},
        {"0 0 m 10 0 l s", "M 0 0 L 10 0 H"},
    };
    for (const Case& k : cases) {
        Frame f;
        EXPECT_EQ(f.code(k.code), 1) << k.code;
        ASSERT_EQ(f.log.calls.size(), 1u) << k.code << "\n" << f.calls();
        // Cuts the path out of "stroke PATH [MATRIX]": 7 is the length of "stroke ", and the path
        // ends where " [" begins the matrix, so a default matrix need not be spelled out in the
        // table.
        EXPECT_EQ(f.log.calls[0].substr(7, f.log.calls[0].find(" [") - 7), k.path) << k.code;
    }
}

TEST(PdfPath, ExactLinesThroughTheWrittenCurrentPoint) {
    texfont::Ctx ctx;
    qvl_path* p = qvl_new_path(ctx);
    qvl_moveto(ctx, p, 0.1f, 0.2f);
    // A coordinate equal to the current point's is written as the value written for it.
    p->current_written = {7, 8};
    // x equals the current 0.1, so the 7 planted in current_written is stored; y is 5 rather than
    // 0.2, so it is stored as given and the planted 8 never appears.
    qvl_lineto(ctx, p, 0.1f, 5);
    EXPECT_EQ(path_text(p), "M 0.1 0.2 L 7 5");
    qvl_drop_path(ctx, p);

    std::vector<std::string> warnings;
    qvl_set_warn_callback(
        ctx, [](void* u, const char* m) { static_cast<std::vector<std::string>*>(u)->push_back(m); }, &warnings);
    // A new path has no current point, so each of the three calls has to be refused with its own
    // warning and must leave the command list empty.
    p = qvl_new_path(ctx);
    qvl_lineto(ctx, p, 1, 1);
    qvl_curveto(ctx, p, 1, 1, 2, 2, 3, 3);
    qvl_closepath(ctx, p);
    EXPECT_EQ(p->cmd_len, 0);
    EXPECT_EQ(warnings, (std::vector<std::string>{"lineto with no current point", "curveto with no current point",
                                                  "closepath with no current point"}));
    qvl_drop_path(ctx, p);
}

// ---- interpreter --------------------------------------------------------------

TEST(PdfCode, PathSpansSpecialsAndDrawsAtTheLaterPosition) {
    Frame f;
    // With the identity matrix, the only translation in the logged call is the one that comes from
    // the current position.
    f.s()->g.matrix = qvl_identity;
    EXPECT_EQ(f.code("0 0 m"), 1);
    f.s()->r.h = 65536 * 10;  // ten points to the right
    EXPECT_EQ(f.code("10 0 l S"), 1);
    ASSERT_EQ(f.log.calls.size(), 1u);
    const float x = float(65536 * 10) * kUnit;
    // The whole path moves to the position at the time of S, including the moveto that was read
    // while h was still 0. Its coordinates are stored untransformed and the matrix is taken when
    // the path is painted.
    EXPECT_EQ(f.log.calls[0], "stroke M 0 0 L 10 0 [1 0 0 1 " + fmt(x) + " 0]");
    // Between the two specials the context owns the unfinished path; painting releases it and
    // clears the pointer.
    EXPECT_EQ(f.c->pdf_path, nullptr);
}

TEST(PdfCode, AnUnpaintedPathEndsWithItsPage) {
    Frame f;
    EXPECT_EQ(f.code("0 0 m 5 5 l"), 1);
    // Ending a page with a path still open may write to stderr; the capture keeps that out of the
    // test output, and the text is not compared.
    testing::internal::CaptureStderr();
    dvi_context_end_frame(f.ctx, f.c);
    dvi_context_begin_frame(f.ctx, f.c, &f.log.dev);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(f.code("10 10 l S"), 1);
    ASSERT_EQ(f.log.calls.size(), 1u);
    // Nine characters are "stroke", two blanks and the bracket: with an empty path nothing stands
    // between the blanks. Had the old path survived, "M 0 0" would follow the first blank.
    EXPECT_EQ(f.log.calls[0].substr(0, 9), "stroke  [") << "the lineto found no current point";
}

// B and b fill before they stroke, and b also closes the path. W takes effect only with the
// painting operator after it, here n. The v row shows an unhandled operator leaving the path
// alone: the later l still starts at 0 0. The last two rows stop early, at a Q with nothing to
// restore and at an S with an operand it does not take, so nothing reaches the device.
TEST(PdfCode, PaintingOperators) {
    struct Case {
        const char* code;
        const char* calls;
    } cases[] = {
        {"0 0 m 1 0 l f", "fill M 0 0 L 1 0"},
        {"0 0 m 1 0 l F", "fill M 0 0 L 1 0"},
        {"0 0 m 1 0 l f*", "fill* M 0 0 L 1 0"},
        {"0 0 m 1 0 l B", "fill M 0 0 L 1 0|stroke M 0 0 L 1 0"},
        {"0 0 m 1 0 l B*", "fill* M 0 0 L 1 0|stroke M 0 0 L 1 0"},
        {"0 0 m 1 0 l b", "fill M 0 0 L 1 0 H|stroke M 0 0 L 1 0 H"},
        {"0 0 m 1 0 l b*", "fill* M 0 0 L 1 0 H|stroke M 0 0 L 1 0 H"},
        {"0 0 m 1 0 l n", ""},
        {"S", "stroke "},
        {"0 0 10 10 re W n", "clip R 0 0 10 10"},
        {"0 0 10 10 re W* n", "clip* R 0 0 10 10"},
        {"q 0 0 10 10 re W n Q", "clip R 0 0 10 10|pop"},
        {"BT /F1 10 Tf ET 0 0 m 10 10 l S", "stroke M 0 0 L 10 10"},
        {"0 0 m 1 1 2 2 v 1 1 l S", "stroke M 0 0 L 1 1"},
        {"Q 0 0 m 1 1 l S", ""},
        {"0 0 m 1 1 l 1 S", ""},
    };
    for (const Case& k : cases) {
        Frame f;
        // The result is left unchecked because the table mixes code that runs to its end with code
        // that stops early.
        f.code(k.code);
        std::string got;
        // Drops the matrix from each call. "pop" has none, so find gives npos and substr keeps the
        // whole text.
        for (const std::string& c : f.log.calls) got += (got.empty() ? "" : "|") + c.substr(0, c.find(" ["));
        EXPECT_EQ(got, k.calls) << k.code << "\n" << f.err;
    }
}

TEST(PdfCode, ResultsClipDepthAndMessages) {
    Frame f;
    EXPECT_EQ(f.code("q 0 0 10 10 re W n"), 1);
    // Counts the clips pushed in this graphics state; Q has to pop that many from the device so
    // that clips stay balanced.
    EXPECT_EQ(f.s()->g.clip_depth, 1);
    EXPECT_EQ(f.c->pdf_path, nullptr);
    EXPECT_EQ(f.code("Q"), 1);
    EXPECT_EQ(f.s()->g.clip_depth, 0);
    EXPECT_EQ(f.log.calls.back(), "pop");

    EXPECT_EQ(f.code("Q 0 0 m 1 1 l S"), 0);  // empty graphics-state stack: nothing after it
    // The last call is still the earlier pop, so the S after the failing Q was not run.
    EXPECT_EQ(f.log.calls.back(), "pop");

    f.err.clear();
    EXPECT_EQ(f.code("BT /F1 10 Tf ET"), 1);
    EXPECT_EQ(f.err,
              "pdf unhandled op PDF_BT in:\nBT\npdf unhandled op PDF_Tf in:\n/F1 10 Tf\n"
              "pdf unhandled op PDF_ET in:\nET\n");
    f.err.clear();
    // These two colour space names are accepted in silence, unlike the device space in the next
    // step.
    EXPECT_EQ(f.code("/Pattern cs /pgfprgb CS"), 1);
    EXPECT_EQ(f.err, "");
    EXPECT_EQ(f.code("/DeviceRGB cs"), 1);
    EXPECT_EQ(f.err, "pdf unhandled op PDF_cs in:\n/DeviceRGB cs\n");
    // Operands of an unhandled operator go with it.
    f.err.clear();
    // If the three operands of sc stayed on the stack, g would find four numbers instead of one
    // and the code would stop with result 0.
    EXPECT_EQ(f.code("1 2 3 sc 0.5 g"), 1);
    EXPECT_FLOAT_EQ(f.s()->g.fill[0], 0.5f);

    // Operand errors stop the code without a message.
    f.err.clear();
    // The three cases are one operand too many, an operand of the wrong kind, and a number where d
    // needs its array.
    EXPECT_EQ(f.code("1 2 w"), 0);
    EXPECT_EQ(f.code("(x) w"), 0);
    EXPECT_EQ(f.code("1 0 d"), 0);
    EXPECT_EQ(f.err, "");
}

// Shadings, XObjects, marked content, named and device colour spaces and the
// operators beside them are not interpreted: each gives the unhandled message with
// its own command's text, takes its operands with it and changes neither the
// colours nor the clip; painting around them goes on in the colours in force.
TEST(PdfCode, OperatorsLeftUnhandled) {
    struct Case {
        const char* code;
        const char* messages;  // operator names and command texts, "name:text" a line each
    } cases[] = {
        {"/Sh1 sh", "PDF_sh:/Sh1 sh"},
        {"/Fm1 Do", "PDF_Do:/Fm1 Do"},
        {"/DeviceRGB CS 1 0 0 SC", "PDF_CS:/DeviceRGB CS|PDF_SC:1 0 0 SC"},
        {"/DeviceGray cs 0.5 sc", "PDF_cs:/DeviceGray cs|PDF_sc:0.5 sc"},
        {"/CS1 cs 1 sc", "PDF_cs:/CS1 cs|PDF_sc:1 sc"},
        {"/DeviceCMYK cs 0 1 1 0 scn", "PDF_cs:/DeviceCMYK cs|PDF_scn:0 1 1 0 scn"},
        {"/OC /oc1 BDC EMC", "PDF_BDC:/OC /oc1 BDC|PDF_EMC:EMC"},
        {"/Span BMC /Tag MP EMC", "PDF_BMC:/Span BMC|PDF_MP:/Tag MP|PDF_EMC:EMC"},
        {"BX /Perceptual ri 0.5 i EX", "PDF_BX:BX|PDF_ri:/Perceptual ri|PDF_i:0.5 i|PDF_EX:EX"},
        {"0 0 m 1 1 2 2 v 3 3 4 4 y", "PDF_v:1 1 2 2 v|PDF_y:3 3 4 4 y"},
    };
    for (const Case& k : cases) {
        Frame f;
        f.s()->g.matrix = qvl_identity;
        // Blue for fills and red for strokes act as markers: black is what a fresh state fills
        // with, so a colour that was reset or changed by the row's code would show in the paint
        // below.
        EXPECT_EQ(f.code("0 0 1 rg 1 0 0 RG"), 1);
        EXPECT_EQ(f.code(k.code), 1) << k.code;
        std::string want;
        // Builds the expected log from the table: entries are separated by '|', and the first ':'
        // splits operator from command text. "PDF_i:0.5 i" becomes "pdf unhandled op PDF_i in:", a
        // line break, "0.5 i" and another line break. After the last entry m lands on the
        // terminator, which ends the loop.
        for (const char* m = k.messages; *m;) {
            const char* bar = std::strchr(m, '|');
            const std::string one(m, bar ? size_t(bar - m) : std::strlen(m));
            const size_t colon = one.find(':');
            want += "pdf unhandled op " + one.substr(0, colon) + " in:\n" + one.substr(colon + 1) + "\n";
            m = bar ? bar + 1 : m + one.size();
        }
        EXPECT_EQ(f.err, want) << k.code;
        EXPECT_EQ(f.s()->g.clip_depth, 0) << k.code;
        // The operands went with their operators: the next paint uses the colours set before.
        EXPECT_EQ(f.code("0 0 5 5 re B"), 1) << k.code;
        // B makes two calls, the fill first, so index 0 holds the fill colour and index 1 the
        // stroke colour.
        ASSERT_EQ(f.log.colours.size(), 2u) << k.code;
        EXPECT_EQ(f.log.colours[0], (std::array<float, 3>{0, 0, 1})) << k.code;
        EXPECT_EQ(f.log.colours[1], (std::array<float, 3>{1, 0, 0})) << k.code;
        EXPECT_EQ(f.log.calls[0].substr(0, 5), "fill ") << k.code;
    }
}

TEST(PdfCode, StateOperators) {
    Frame f;
    f.s()->g.matrix = qvl_identity;
    // The dash array has six entries on purpose: only the first four are kept, which gives a count
    // of 4 and 1 as the last dash.
    EXPECT_EQ(f.code("2.5 w 1 J 2 j 4 M [3 1 2 1 5 9] 0.5 d 1 0 0 RG 0 1 0 rg"), 1);
    // A reference to the live state and not a copy, so the later checks see what each following
    // piece of code changed.
    const dvi_graphics& g = f.s()->g;
    EXPECT_FLOAT_EQ(g.line_width, 2.5f);
    EXPECT_EQ(g.line_cap, 1);
    EXPECT_EQ(g.line_join, 2);
    EXPECT_FLOAT_EQ(g.miter_limit, 4);
    EXPECT_EQ(g.dash_count, 4);
    EXPECT_FLOAT_EQ(g.dash[3], 1);
    EXPECT_FLOAT_EQ(g.dash_phase, 0.5f);
    EXPECT_EQ(f.code("0 0 m 1 1 l S"), 1);
    ASSERT_EQ(f.log.strokes.size(), 1u);
    const qvl_stroke_state& st = f.log.strokes[0];
    // The single value set by J goes to the start, end and dash caps alike.
    EXPECT_EQ(st.start_cap, 1);
    EXPECT_EQ(st.end_cap, 1);
    EXPECT_EQ(st.dash_cap, 1);
    EXPECT_EQ(st.linejoin, 2);
    EXPECT_EQ(st.dash_len, 4);
    EXPECT_FLOAT_EQ(st.linewidth, 2.5f);
    EXPECT_EQ(f.log.colours[0], (std::array<float, 3>{1, 0, 0}));

    // Full black in CMYK has to arrive as RGB 0 0 0; the fill was green before, so the zeros are a
    // real change.
    EXPECT_EQ(f.code("0 0 0 1 k 0.5 G"), 1);
    EXPECT_EQ(std::vector<float>(g.fill, g.fill + 3), (std::vector<float>{0, 0, 0}));
    EXPECT_FLOAT_EQ(g.stroke[1], 0.5f);
    // The cap was 1 until here, so 0 shows that a negative value is raised to 0 rather than
    // ignored.
    EXPECT_EQ(f.code("-1 J"), 1);
    EXPECT_EQ(g.line_cap, 0);

    // cm moves the origin to the current point first.
    f.s()->r.h = 65536;
    EXPECT_EQ(f.code("2 0 0 2 0 0 cm 0 0 m 1 0 l S"), 1);
    EXPECT_FLOAT_EQ(g.matrix.a, 2);
    EXPECT_FLOAT_EQ(g.matrix.e, 65536 * kUnit);
    // The position enters once and unscaled: cm has already put it into the matrix, and S at the
    // same point must not add it again or double it by the scale of 2.
    EXPECT_EQ(f.log.calls.back(), "stroke M 0 0 L 1 0 [2 0 0 2 " + fmt(65536 * kUnit) + " 0]");
}

// The pgf names carry the value in the name itself, CA for strokes and ca for fills; without a
// number after the prefix nothing changes. Other names are looked up among the registered states,
// and an unknown one such as /GS7 leaves both alphas at 1. In the last row the open bracket puts
// the name inside an unfinished array, so gs has no effect.
TEST(PdfCode, TransparencyThroughExtGState) {
    struct Case {
        const char* code;
        float fill, stroke;
    } cases[] = {
        {"/pgf@CA0.5 gs", 1, 0.5f}, {"/pgf@ca0.25 gs", 0.25f, 1}, {"/pgf@ca gs", 1, 1},
        {"/GS7 gs", 1, 1},          {"/GS1 gs", 0.75f, 1},        {"[/GS1 gs", 1, 1},
    };
    for (const Case& k : cases) {
        Frame f;
        // 3 is the length of the name. The -1 stands for a stroke alpha that is not given, so the
        // /GS1 row changes the fill and leaves the stroke at 1.
        dvi_extgs_register(f.ctx, f.c, "GS1", 3, 0.75f, -1);
        f.code(k.code);
        EXPECT_FLOAT_EQ(f.s()->g.fill_alpha, k.fill) << k.code;
        EXPECT_FLOAT_EQ(f.s()->g.stroke_alpha, k.stroke) << k.code;
    }
    Frame f;
    f.code("/pgf@ca0.3 gs 0 0 1 1 re f");
    EXPECT_FLOAT_EQ(f.log.alphas.at(0), 0.3f);
}

TEST(PdfCode, PatternColours) {
    Frame f;
    // The entry is filled in through the returned pointer, after it has been registered under its
    // name.
    dvi_pattern* p = dvi_pattern_register(f.ctx, f.c, "P1", 2);
    p->coverage = 0.5f;
    p->paint_type = 2;
    EXPECT_EQ(f.code("0.2 0.4 0.6 /P1 scn"), 1);
    // A pattern is replaced by a flat colour, its base mixed with white by coverage: 0.2 * 0.5 +
    // (1 - 0.5) = 0.6, and in the same way 0.4 gives 0.7 and 0.6 gives 0.8. With paint type 2 the
    // base comes from the operands before the name.
    EXPECT_NEAR(f.s()->g.fill[0], 0.6f, 1e-6);
    EXPECT_NEAR(f.s()->g.fill[1], 0.7f, 1e-6);
    EXPECT_NEAR(f.s()->g.fill[2], 0.8f, 1e-6);
    EXPECT_NE(f.err.find("[pattern] approximated: /P1 (uncolored) coverage 0.500 base 0.200 0.400 0.600 -> flat "
                         "fill rgb 0.600 0.700 0.800\n"),
              std::string::npos)
        << f.err;
    dvi_pattern* q = dvi_pattern_register(f.ctx, f.c, "P2", 2);
    q->coverage = 0.25f;
    // Paint type 1 brings its own colour, so no operands are needed: black at coverage 0.25 gives
    // 1 - 0.25 = 0.75. SCN puts the result in the stroke colour.
    q->paint_type = 1;
    q->colour[0] = q->colour[1] = q->colour[2] = 0;
    EXPECT_EQ(f.code("/P2 SCN"), 1);
    EXPECT_FLOAT_EQ(f.s()->g.stroke[0], 0.75f);
    f.err.clear();
    EXPECT_EQ(f.code("/Nope scn"), 1);  // unregistered: coverage 0.15 over mid grey
    EXPECT_FLOAT_EQ(f.s()->g.fill[0], 1 - 0.15f * 0.5f);
    EXPECT_NE(f.err.find("(UNREGISTERED, default coverage)"), std::string::npos);
    f.err.clear();
    // Without a pattern name at the end, scn is treated like any unhandled operator, and the code
    // goes on.
    EXPECT_EQ(f.code("1 scn"), 1);
    EXPECT_EQ(f.err, "pdf unhandled op PDF_scn in:\n1 scn\n");
}

TEST(PdfCode, WithoutADevicePaintingOnlyReleases) {
    Frame f(false);
    EXPECT_EQ(f.code("0 0 m 1 1 l S 0 0 5 5 re W n"), 1);
    EXPECT_EQ(f.c->pdf_path, nullptr);
    // The clip depth must stay 0: no clip was pushed to a device, so a later restore may not try
    // to pop one.
    EXPECT_EQ(f.s()->g.clip_depth, 0);
}

TEST(PdfCode, ContentRunsBetweenSaveAndRestore) {
    Frame f;
    EXPECT_EQ(f.special("pdf:content 0.5 g"), 1);
    // The 0.5 was in force only inside the content; the fill is back at its value from before the
    // special.
    EXPECT_FLOAT_EQ(f.s()->g.fill[0], 0);
    // A Q of the content's own gives result 0, and the graphics-state stack is still left empty,
    // with no saved state behind.
    EXPECT_EQ(f.special("pdf:content Q"), 0);
    EXPECT_EQ(f.s()->gstack_count, 0);
    // A literal is not wrapped in a save and restore, so its colour stays for what follows.
    EXPECT_EQ(f.special("pdf:literal 0.5 g"), 1);
    EXPECT_FLOAT_EQ(f.s()->g.fill[0], 0.5f);
}

// Coverage is painted area over xstep * ystep. The 5 x 5 square gives 25 / 100 = 0.25, the stroke
// 10 long and 1 wide 0.1, and the triangle 8 / 100 = 0.08; under the scale of 2 the square becomes
// 10 x 10 and fills the tile. A tiny mark is raised to 0.01. The result is -1 when nothing is
// painted, when a step is zero, or when the code has a syntax error, even after a valid fill.
TEST(PdfCode, PatternTileCoverage) {
    struct Case {
        const char* content;
        float xstep, ystep;
        float coverage;
    } cases[] = {
        {"0 0 5 5 re f", 10, 10, 0.25f},
        {"0 0 m 10 0 l S", 10, 10, 0.1f},
        {"2 w 0 0 m 10 0 l S", 10, 10, 0.2f},
        {"2 0 0 2 0 0 cm 0 0 5 5 re f", 10, 10, 1},
        {"0 0 m 4 0 l 4 4 l f", 10, 10, 0.08f},
        {"0 0 0.01 0.01 re f", 10, 10, 0.01f},
        {"0 0 m 10 0 l n", 10, 10, -1},
        {"", 10, 10, -1},
        {"0 0 5 5 re f", 0, 10, -1},
        {"0 0 5 5 re f (", 10, 10, -1},
        {"5 m 0 0 5 5 re f", 10, 10, 0.25f},  // a short moveto is skipped
    };
    for (const Case& k : cases) {
        texfont::Ctx ctx;
        float colour[3];
        int set = 0;
        const float c = pattern_tile_coverage(ctx, k.content, std::strlen(k.content), colour, &set, k.xstep, k.ystep);
        EXPECT_NEAR(c, k.coverage, 1e-5) << k.content;
    }
    texfont::Ctx ctx;
    float colour[3];
    int set = 0;
    const char* cell = "1 0 0 rg 0 0 5 5 re f";
    // The flag reports that the cell set a colour of its own, and only then is the colour array
    // meaningful; the caller leaves it uninitialised.
    pattern_tile_coverage(ctx, cell, std::strlen(cell), colour, &set, 10, 10);
    EXPECT_EQ(set, 1);
    EXPECT_FLOAT_EQ(colour[0], 1);
}

TEST(PdfCode, TailFloats) {
    texfont::Ctx ctx;
    vstack* vs = vstack_new(ctx);
    float out[2];
    vstack_push_number(ctx, vs, 1);
    vstack_push_number(ctx, vs, 2);
    vstack_push_number(ctx, vs, 3);
    // Takes the last two numbers in the order they were pushed and ignores the 1 below them.
    EXPECT_EQ(vstack_tail_floats(ctx, vs, out, 2), 1);
    EXPECT_EQ(out[0], 2);
    EXPECT_EQ(out[1], 3);
    vstack_push_number(ctx, vs, 1);
    // Each call empties the stack. Had the first 1 been left behind, there would be two numbers
    // here and the call would succeed.
    EXPECT_EQ(vstack_tail_floats(ctx, vs, out, 2), 0);
    vstack_push_bool(ctx, vs, 1);
    vstack_push_number(ctx, vs, 1);
    EXPECT_EQ(vstack_tail_floats(ctx, vs, out, 2), 0);
    // The array is never closed, so the number after it belongs to the array and is not an
    // operand. The reset must also drop this open array, or the 4 pushed later would land inside
    // it.
    vstack_begin_array(ctx, vs);
    vstack_push_number(ctx, vs, 1);
    EXPECT_EQ(vstack_tail_floats(ctx, vs, out, 1), 0);
    vstack_push_number(ctx, vs, 4);
    EXPECT_EQ(vstack_tail_floats(ctx, vs, out, 1), 1);  // the stack was reset
    vstack_free(ctx, vs);
}

// ---- images -------------------------------------------------------------------

// Writes a w x h RGB PNG with the stated resolution (0: none).
void write_png(const std::string& path, int w, int h, int dpi) {
    FILE* f = std::fopen(path.c_str(), "wb");
    // The macro needs a function returning void, and on failure it leaves only this function: the
    // constructor that called it goes on.
    ASSERT_NE(f, nullptr);
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_init_io(png, f);
    png_set_IHDR(png, info, png_uint_32(w), png_uint_32(h), 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (dpi > 0) {
        // PNG stores the resolution in pixels per metre as a whole number: 72 / 0.0254 = 2834.6 is
        // written as 2835, and 144 dpi as 5669.
        const png_uint_32 ppm = png_uint_32(std::lround(dpi / 0.0254));
        png_set_pHYs(png, info, ppm, ppm, PNG_RESOLUTION_METER);
    }
    png_write_info(png, info);
    // One row of uniform grey serves for every line; the tests look at size and placement, never
    // at pixels.
    std::vector<unsigned char> row(size_t(w) * 3, 200);
    for (int y = 0; y < h; y++) png_write_row(png, row.data());
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    std::fclose(f);
}

// The order of the members matters: dir is initialised from folder, and the files are there only
// as long as the object lives. Both images have 200 x 100 pixels, so a.png measures 200 x 100
// points at 72 dpi and b.png 100 x 50 at 144 dpi.
struct ImageDir {
    qvtest::TempDir folder{"qv-images"};
    std::string dir = folder.path().string();
    ImageDir() {
        write_png(dir + "/a.png", 200, 100, 72);
        write_png(dir + "/b.png", 200, 100, 144);
    }
};

TEST(PdfImage, PlacementSizesCropsAndClips) {
    ImageDir d;
    const std::string a = d.dir + "/a.png", b = d.dir + "/b.png";
    // A TeX point is 1/72.27 inch and the output unit 1/72 inch, so lengths given in pt shrink by
    // 72 / 72.27 = 800 / 803.
    auto pt = [](float v) { return fmt(v * 800 / 803); };
    // With only a width or a height, the other side follows in proportion. In the crop to 50pt,
    // the box from 50 to 150 is 100 wide and scales by one half: the full image becomes 100pt wide
    // and 50pt high and starts 25pt to the left, so the clip shows its middle. Without clip 1 the
    // image is shifted by the box but not cut. The matrix row turns the image by a quarter about
    // the origin.
    struct Case {
        std::string special;
        std::string calls;
    } cases[] = {
        {"pdf:image (" + a + ")", "image 200x100 [200 0 0 -100 0 100]"},
        {"pdf:image width 100pt (" + a + ")", "image 200x100 [" + pt(100) + " 0 0 -" + pt(50) + " 0 " + pt(50) + "]"},
        {"pdf:image height 50pt (" + a + ")", "image 200x100 [" + pt(100) + " 0 0 -" + pt(50) + " 0 " + pt(50) + "]"},
        {"pdf:image width 10pt height 20pt (" + a + ")",
         "image 200x100 [" + pt(10) + " 0 0 -" + pt(20) + " 0 " + pt(20) + "]"},
        {"pdf:image bbox 0 0 200 100 (" + a + ")", "image 200x100 [200 0 0 -100 0 100]"},
        {"pdf:image bbox 0 0 100 50 (" + b + ")", "image 200x100 [200 0 0 -100 0 100]"},
        {"pdf:image bbox 0 0 100 50 (" + a + ")", "image 200x100 [200 0 0 -100 0 100]"},
        {"pdf:image bbox 50 0 150 100 clip 1 (" + a + ")",
         "clip R 0 0 100 100 [1 0 0 1 0 0]|image 200x100 [200 0 0 -100 -50 100]|pop"},
        {"pdf:image bbox 50 0 150 100 clip 0 (" + a + ")", "image 200x100 [200 0 0 -100 -50 100]"},
        {"pdf:image bbox 50 0 150 100 width 50pt clip 1 (" + a + ")",
         "clip R 0 0 " + pt(50) + " " + pt(50) + " [1 0 0 1 0 0]|image 200x100 [" + pt(100) + " 0 0 -" + pt(50) + " -" +
             pt(25) + " " + pt(50) + "]|pop"},
        {"pdf:image bbox 0 0 50 25 clip 1 (" + b + ")",
         "clip R 0 0 50 25 [1 0 0 1 0 0]|image 200x100 [100 0 0 -50 0 50]|pop"},
        {"pdf:image matrix 0 1 -1 0 0 0 (" + a + ")", "image 200x100 [0 200 100 0 -100 0]"},
    };
    for (const Case& k : cases) {
        Frame f;
        f.s()->g.matrix = qvl_identity;
        EXPECT_EQ(f.special(k.special), 1) << k.special << "\n" << f.err;
        std::string got;
        for (const std::string& c : f.log.calls) got += (got.empty() ? "" : "|") + c;
        EXPECT_EQ(got, k.calls) << k.special;
    }
    // With the page's own matrix (y downward from the top-left corner, one inch
    // in), the lower-left corner lies at the current position.
    Frame f;
    f.s()->r.v = 65536 * 100;
    EXPECT_EQ(f.special("pdf:image (" + a + ")"), 1);
    // 72 is the one-inch margin, and v lies a hundred TeX points below it. The image's upper edge
    // is 100 above that, which is the y - 100 expected as the matrix's last entry.
    const float y = 72 + 65536 * 100 * kUnit;
    EXPECT_EQ(f.calls(), "image 200x100 [200 0 0 100 72 " + fmt(y - 100) + "]\n");
}

// The case of the extension does not matter. The rows show pdf and eps matching as the beginning
// of an extension, as in pdfx and EPSF, while psd is not taken for ps. A name without an extension
// goes to the raster loader.
TEST(PdfImage, RoutingByExtension) {
    struct Case {
        const char* path;
        int road;
    } cases[] = {
        {"x.PDF", FIGURE_PDF},  {"x.pdfx", FIGURE_PDF},   {"x.Ps", FIGURE_EPS}, {"x.eps", FIGURE_EPS},
        {"x.EPSF", FIGURE_EPS}, {"x.psd", FIGURE_RASTER}, {"x", FIGURE_RASTER}, {"x.png", FIGURE_RASTER},
    };
    for (const Case& k : cases) EXPECT_EQ(figure_road(k.path), k.road) << k.path;
}

TEST(PdfImage, FiguresTheFenceCannotDrawAreDroppedWithoutARasterAttempt) {
    struct Drop {
        std::vector<std::string> seen;
    } drops;
    pdfium_fence_set_drop_hook(
        [](const char* figure, const char* reason, void* u) {
            static_cast<Drop*>(u)->seen.push_back(std::string(figure) + " " + reason);
            return 0;
        },
        &drops);
    Frame f;
    // Without the library the fence is unavailable; with it, the files are missing.
    const bool fence = pdfium_fence_enabled() == 1;
    const std::string reason = fence ? "render_failed" : "lib_unloadable";
    EXPECT_EQ(f.special("pdf:image page 2 (missing-figure.pdf)"), 0);
    EXPECT_EQ(f.special("pdf:image (missing-figure.eps)"), 0);
    EXPECT_EQ(f.special("pdf:image (missing-figure.png)"), 0);
    // Cleared before the first ASSERT, which may leave the test early: the hook holds a pointer to
    // the local drops.
    pdfium_fence_set_drop_hook(nullptr, nullptr);
    ASSERT_EQ(drops.seen.size(), 3u);
    EXPECT_EQ(drops.seen[0], "missing-figure.pdf " + reason);
    EXPECT_EQ(drops.seen[1], "missing-figure.eps " + reason);
    // The raster road does not use the library, so its reason is the same whether or not the fence
    // is available.
    EXPECT_EQ(drops.seen[2], "missing-figure.png render_failed");
    if (!fence) {
        EXPECT_NE(f.err.find("[fence] embedded PDF missing-figure.pdf: libpdfium not loadable"), std::string::npos);
    }
    // Only the raster figure was loaded.
    EXPECT_EQ(f.err.find("loading image missing-figure.pdf"), std::string::npos) << f.err;
    EXPECT_NE(f.err.find("loading image missing-figure.png"), std::string::npos) << f.err;
    EXPECT_NE(f.err.find("error rendering image: image (missing-figure.png)"), std::string::npos) << f.err;
    EXPECT_TRUE(f.log.calls.empty());
}

TEST(PdfImage, OutsideAFrameNothingLoads) {
    Frame f(false);
    special_xform x;
    // The file does not exist, yet the result is 1: without a device the call returns before it
    // tries to load.
    EXPECT_EQ(embed_graphics(f.ctx, f.c, f.s(), &x, "no-such.png"), 1);
    char name[8];
    // Starts just after the opening parenthesis. The escaped one does not close the string and the
    // inner pair is balanced, so the string ends at the parenthesis after d. The result has seven
    // characters and fills name exactly with its terminator.
    const std::string text = "a\\)b(c)d) rest";
    const char* after = parse_pdf_string(text.data(), text.data() + text.size(), name, sizeof name);
    EXPECT_STREQ(name, "a)b(c)d");
    EXPECT_EQ(std::string(after), " rest");
}

// ---- PSfile specials --------------------------------------------------------

TEST(PsFile, Numbers) {
    // The column used is how far the cursor moved: past the number only, and not at all when none
    // is found. The row of 70 zeros shows the limit on one number: 62 characters are read and the
    // rest stay unread.
    struct Case {
        std::string text;
        int found;
        float value;
        size_t used;
    } cases[] = {
        {"12.5x", 1, 12.5f, 4}, {"-3", 1, -3, 2}, {"+.5 7", 1, 0.5f, 3}, {"", 0, 0, 0},
        {"abc", 0, 0, 0},       {std::string(70, '0'), 1, 0, 62},
    };
    for (const Case& k : cases) {
        const char* p = k.text.data();
        float v = 0;
        EXPECT_EQ(ps_float(&p, k.text.data() + k.text.size(), &v), k.found) << k.text;
        EXPECT_EQ(size_t(p - k.text.data()), k.used) << k.text;
        if (k.found) {
            EXPECT_FLOAT_EQ(v, k.value) << k.text;
        }
    }
}

// The specials of the table, each on a frame of its own, with the current point at
// (h, v); an EPS file of 100 x 50 points drawn where it is placed.
TEST(PsFile, SpecialsArePlacedOrDroppedWithTheirReason) {
    // The library is named before the tests run (pdfium_fence_test.cpp).
    if (pdfium_fence_enabled() != 1) QVTEST_SKIP_MISSING("libpdfium.so not available (scripts/install-deps)");
    if (!qvtest::reference_available("gs")) return;
    qvtest::TempDir dir("qv-psfile");
    const std::string eps =
        "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 100 50\n0 0 1 setrgbcolor 0 0 100 50 rectfill\nshowpage\n";
    dir.write("fig.eps", eps);
    dir.write("my fig.eps", eps);
    const std::string f = (dir / "fig.eps").string();
    const std::string spaced = (dir / "my fig.eps").string();
    // rwi and rhi are in tenths of a point, and the other side follows in proportion: rwi=500
    // gives 50 x 25 and rhi=100 gives 20 x 10. Leaving out ury fits a value of 0: with lly=-50 the
    // box is still 50 high, with lly=0 it is empty. A missing number, an angle or a box of no
    // width also ends in a drop. A special without a file name, or of another kind, gives 0 and
    // reports nothing.
    struct Case {
        std::string special;
        int result;
        std::string size;  // "WxH" of the drawn image, empty when nothing is drawn
        std::string drop;  // the reported reason, empty when none
    } cases[] = {
        {"PSfile=" + f + " llx=0 lly=0 urx=100 ury=50 rwi=500", 1, "50x25", ""},
        {"psfile=\"" + spaced + "\" LLX=0 LLY=0 URX=100 URY=50", 1, "100x50", ""},
        // Only a special that starts with the keyword is a figure.
        {" PSfile=" + f + " llx=0 lly=0 urx=100 ury=50", 0, "", ""},
        {"  psfile=\"" + spaced + "\" LLX=0 LLY=0 URX=100 URY=50", 0, "", ""},
        {"PSfile=" + f + " llx=0 lly=0 urx=100 ury=50 rhi=100", 1, "20x10", ""},
        {"PSfile=" + f + " llx=0 llx=0 lly=-50 urx=100", 1, "100x50", ""},
        {"PSfile=" + f + " llx=0 lly=0 urx=100", 0, "", "render_failed"},
        {"PSfile=" + f + " llx=0 lly=0 urx=100 ury=50 angle=90", 0, "", "render_failed"},
        {"PSfile=" + f + " llx=10 lly=0 urx=10 ury=50", 0, "", "render_failed"},
        {"PSfile=" + f + " llx= lly=0 urx=100 ury=50", 0, "", "render_failed"},
        {"PSfile=" + (dir / "none.eps").string() + " llx=0 lly=0 urx=10 ury=10", 0, "", "render_failed"},
        {"PSfile= llx=0", 0, "", ""},
        {"pdf:nothing-to-see", 0, "", ""},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.special);
        std::vector<std::string> drops;
        pdfium_fence_set_drop_hook(
            [](const char*, const char* reason, void* u) {
                static_cast<std::vector<std::string>*>(u)->push_back(reason);
                return 0;
            },
            &drops);
        Frame fr;
        fr.s()->r.h = 100 * 65536;
        fr.s()->r.v = 200 * 65536;
        // Computed before the special runs, to serve as the reference for the placement checks
        // below.
        const qvl_point at = dvi_state_point(fr.c, fr.s(), fr.s()->r.h, fr.s()->r.v);
        EXPECT_EQ(fr.special(k.special), k.result) << fr.err;
        // The hook points at this round's drops vector, so it has to go before the vector does.
        pdfium_fence_set_drop_hook(nullptr, nullptr);
        EXPECT_EQ(drops.empty() ? "" : drops[0], k.drop);
        if (k.size.empty()) {
            EXPECT_TRUE(fr.log.calls.empty()) << fr.calls();
            continue;
        }
        ASSERT_EQ(fr.log.calls.size(), 1u);
        // The image's lower-left corner is the current point (y grows downward).
        const std::string& call = fr.log.calls[0];
        float w, h, x0, y1;
        // The pixel size is skipped because it depends on the resolution of the rendering; only
        // the placement counts. The literal zeros in the format make the match fail for an image
        // that is rotated or skewed.
        ASSERT_EQ(std::sscanf(call.c_str(), "image %*dx%*d [%f 0 0 %f %f %f]", &w, &h, &x0, &y1), 4) << call;
        // The fourth matrix entry is negative: the image starts on its lower edge and reaches
        // upward, against the direction of y, so the sign is turned to get a height.
        EXPECT_EQ(fmt(w) + "x" + fmt(-h), k.size) << call;
        EXPECT_NEAR(x0, at.x, 1.0f) << call;
        EXPECT_NEAR(y1, at.y, 1.0f) << call;
    }
}

TEST(PsFile, AngleIsLoggedAsUnsupported) {
    if (pdfium_fence_enabled() != 1) QVTEST_SKIP_MISSING("libpdfium.so not available (scripts/install-deps)");
    Frame fr;
    // The file does not exist either, yet the log has to give the angle as the cause.
    EXPECT_EQ(fr.special("PSfile=x.eps llx=0 lly=0 urx=1 ury=1 angle=90"), 0);
    EXPECT_NE(fr.err.find("[fence] PSfile angle!=0 unsupported (x.eps) — legacy drop"), std::string::npos) << fr.err;
}

}  // namespace
