// Deterministic mutation fuzzing of PDF code in specials: the tokenizer, the
// interpreter and the special dispatcher run mutated picture-package code held in
// buffers of exactly its size (so a read past the special shows under
// AddressSanitizer), against a device that draws nothing, and afterwards the
// context is still usable.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "display_list.h"
#include "dvi_context.h"
#include "dvi_images.h"
#include "dvi_pdfcode.h"
#include "dvi_pdfparse.h"
#include "dvi_specials.h"
#include "qvtest/support.h"
#include "texfont_support.h"
#include "vstack.h"

namespace {

const std::vector<std::string> seeds = {
    "q 1 0 0 1 10 20 cm 0.4 w [3 1] 0 d 1 J 2 j 0 0 m 10 0 l 10 10 5 15 0 10 c h S Q",
    "0 0 10 10 re W n 0.5 g 0 0 m 1 1 l B* 1 0 0 RG 0 0 1 1 re f*",
    "/pgf@CA0.5 gs /pgf@ca.25 gs /Pattern cs 0.2 0.4 0.6 /pgfpat3 scn 0 0 5 5 re f",
    "BT /F1 10 Tf (a\\(b\\)\\101) Tj [(x) -250 (y)] TJ ET <41 42 4> Tj /a#20b cs",
    "<< /CA 0.3 /Type /ExtGState >> [1 2 3 0 R] true false null 3 0 R 0 0 1 1 re n",
    "1 0 0 1 0 0 cm 0 0 m 0 0 10 10 10 10 c 5 5 m 0 0 10 10 re h b 0 0 0 1 k 0 0 0 1 K",
};

// The last prefix opens a string without closing it, so where it ends, if at all, depends on the
// mutated code behind it.
const std::vector<std::string> special_prefixes = {"pdf:code ", "pdf:content ", "pdf:literal direct ", "pdf:literal ",
                                                   "pdf:stream @pgfpatternobject1 ("};

// Makes 1 to 8 edits on a seed: overwrite a byte, insert a character the syntax cares about, erase
// up to 6, repeat a stretch of up to 24, or splice in the tail of a seed. All choices come from
// the generator, so the same generator state gives the same text. The result can be empty and can
// hold NUL bytes.
std::string mutate(std::mt19937& rng) {
    std::string s = seeds[rng() % seeds.size()];
    static const std::string alphabet = "()<>[]/#\\ \n\r\t%-+.0123456789qQmlcvyhreSsfFBbnWwJjMdgGkKRcsSCN*'\"TBIE";
    const int edits = 1 + int(rng() % 8);
    for (int i = 0; i < edits; i++) {
        // The position may be the end of the string, which suits the inserts; the edits that need
        // an existing byte take it modulo the length, after checking that there is one.
        const size_t at = s.empty() ? 0 : rng() % (s.size() + 1);
        switch (rng() % 5) {
            case 0:
                if (!s.empty()) s[at % s.size()] = char(rng() % 256);
                break;
            case 1:
                s.insert(at, 1, alphabet[rng() % alphabet.size()]);
                break;
            case 2:
                if (!s.empty()) s.erase(at % s.size(), 1 + rng() % 6);
                break;
            case 3: {
                if (s.empty()) break;
                const size_t from = rng() % s.size();
                s.insert(at, s.substr(from, 1 + rng() % 24));
                break;
            }
            default: {
                const std::string& o = seeds[rng() % seeds.size()];
                s.insert(at, o.substr(rng() % o.size()));
            }
        }
    }
    return s;
}

// A heap copy of exactly the text's size.
std::unique_ptr<char[]> exact(const std::string& s) {
    // No NUL is added, so code that looks for one reads outside the allocation. An empty text
    // still gets one byte, which the callers do not count in the length.
    std::unique_ptr<char[]> b(new char[s.size() ? s.size() : 1]);
    std::memcpy(b.get(), s.data(), s.size());
    return b;
}

// Every device operation present, drawing nothing, checking what it is handed.
qvl_device null_device() {
    // Starts from all zeros; the lambdas capture nothing, so they turn into the plain function
    // pointers the table holds. The assertions hold path lengths to their capacities and a dash
    // pattern to 4 entries.
    qvl_device d{};
    d.fill_path = [](qvl_ctx*, qvl_device*, const qvl_path* p, int, qvl_matrix, const float*, float) {
        ASSERT_LE(p->cmd_len, p->cmd_cap);
        ASSERT_LE(p->coord_len, p->coord_cap);
    };
    d.stroke_path = [](qvl_ctx*, qvl_device*, const qvl_path* p, const qvl_stroke_state* st, qvl_matrix, const float*,
                       float) {
        ASSERT_LE(p->cmd_len, p->cmd_cap);
        ASSERT_LE(st->dash_len, 4);
    };
    d.clip_path = [](qvl_ctx*, qvl_device*, const qvl_path*, int, qvl_matrix, qvl_rect) {};
    d.pop_clip = [](qvl_ctx*, qvl_device*) {};
    d.fill_image = [](qvl_ctx*, qvl_device*, qvl_image*, qvl_matrix, float) {};
    d.fill_text = [](qvl_ctx*, qvl_device*, const qvl_text*, qvl_matrix, const float*, float) {};
    return d;
}

TEST(PdfCodeFuzz, TokenizerStaysInsideItsBytes) {
    qvtest::FuzzLoop loop("pdfcode-tokens", 7);
    std::mt19937 rng(uint32_t(loop.seed()));
    texfont::Ctx ctx;
    vstack* vs = vstack_new(ctx);
    while (loop.running()) {
        const std::string s = mutate(rng);
        loop.trying(s);
        auto b = exact(s);
        const char* cursor = b.get();
        const char* end = b.get() + s.size();
        qvl_try(ctx) {
            // The bound ends a run in which the cursor stops moving without PDF_NONE coming back.
            for (int n = 0; n < 10000; n++) {
                const char* before = cursor;
                const int op = pdf_parse_command(ctx, vs, &cursor, end);
                ASSERT_GE(cursor, before);
                ASSERT_LE(cursor, end);
                ASSERT_GE(op, 0);
                ASSERT_LE(op, PDF_OP_LAST);
                if (op == PDF_NONE) break;
                vstack_reset(vs);
            }
        }
        // Mutated code may raise an error; that is a valid outcome as long as the cursor is still
        // within the text. Operands left on the stack are cleared before the next text.
        qvl_catch(ctx) { ASSERT_LE(cursor, end); }
        vstack_reset(vs);
    }
    vstack_free(ctx, vs);
}

TEST(PdfCodeFuzz, InterpreterAndDispatcherOnANullDevice) {
    qvtest::FuzzLoop loop("pdfcode-specials", 11);
    std::mt19937 rng(uint32_t(loop.seed()));
    texfont::Ctx ctx;
    qvtest::QuietStdio quiet;  // the interpreter's diagnostics; sanitizer reports still show
    qvl_device dev = null_device();
    dvi_context* c = dvi_context_new(ctx, dvi_hooks{nullptr, nullptr, nullptr});
    // No preamble is read here to set the scale, so it is given by hand: bp for one sp.
    c->dvi_unit = float(72.0 / 72.27 / 65536.0);
    dvi_context_begin_frame(ctx, c, &dev);
    for (int i = 0; loop.running(); i++) {
        const std::string code = mutate(rng);
        auto b = exact(code);
        // The state is carried from round to round, so an unbalanced q left by one text meets the
        // next.
        const int r = pdf_code(ctx, c, &c->state, b.get(), b.get() + code.size());
        ASSERT_TRUE(r == 0 || r == 1);
        const std::string special = special_prefixes[rng() % special_prefixes.size()] + code;
        loop.trying(special);
        auto sb = exact(special);
        dvi_exec_special(ctx, c, &c->state, sb.get(), sb.get() + special.size());
        float colour[3];
        int set;
        const float cov = pattern_tile_coverage(ctx, b.get(), code.size(), colour, &set, 5, 5);
        ASSERT_TRUE(cov == -1 || (cov >= 0.01f && cov <= 1));
        char name[64];
        parse_pdf_string(b.get(), b.get() + code.size(), name, sizeof name);
        // A length below 64 shows that the closing NUL lies inside the buffer, however long the
        // string in the code was.
        ASSERT_LT(std::strlen(name), sizeof name);
        ASSERT_GE(c->state.gstack_count, 0);
        ASSERT_LE(c->state.gstack_count, c->state.gstack_capacity);
        // Pages end: what a special left open goes with the frame.
        if (i % 50 == 49) {
            // After rounds 49, 99 and so on the frame is closed, which must give up an unfinished
            // path, and a new one is begun.
            dvi_context_end_frame(ctx, c);
            ASSERT_EQ(c->pdf_path, nullptr);
            dvi_context_begin_frame(ctx, c, &dev);
        }
    }
    dvi_context_end_frame(ctx, c);
    // Still usable after all that.
    dvi_context_begin_frame(ctx, c, &dev);
    // The context has been through the whole run, and a plain line must still be accepted. The
    // length passed leaves out the literal's closing NUL.
    const char ok[] = "0 0 m 1 1 l S";
    EXPECT_EQ(pdf_code(ctx, c, &c->state, ok, ok + sizeof ok - 1), 1);
    dvi_context_end_frame(ctx, c);
    dvi_context_free(ctx, c);
}

}  // namespace
