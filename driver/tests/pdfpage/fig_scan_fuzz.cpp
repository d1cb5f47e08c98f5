// Deterministic mutation loops over what reads figures and figure renders in
// the one-page PDF writer: the figure scanner (walk and operator count), the
// carrier's structure reading and normalisation, and the check of the
// figure child's answer file. Every mutated input must be answered without
// reading out of bounds; run under the sanitizer build to catch such reads.
#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

#include "fig_import.h"
#include "fig_scan.h"
#include "figure_jobs.h"
#include "graphics_test_util.h"
#include "pdfpage/flate.h"
#include "pdfpage_internal.h"
#include "qvtest/support.h"

namespace {

using pdfpage_test::deflated;

// Applies one to four edits to a copy of the seed, each at a position drawn from the string's
// current size. The loop ends early once an edit has emptied the string, since a remainder by zero
// is undefined.
std::string mutate(const std::string& seed, std::mt19937& rng) {
    static const char* const tokens[] = {"<<", ">>", "[", "]", " R ", "stream", "endstream", "obj", "/Resources",
                                         "/XObject", "Do", "ID", "EI", "(", ")", "%", "xref", "1 0 R", "\n"};
    std::string s = seed;
    const int edits = 1 + int(rng() % 4);
    for (int e = 0; e < edits && !s.empty(); e++) {
        const size_t at = rng() % s.size();
        // An erase that reaches past the end removes just what is left, and a resize at position 0
        // empties the string.
        switch (rng() % 6) {
            case 0: s[at] = char(rng()); break;
            case 1: s.erase(at, 1 + rng() % 16); break;
            case 2: s.insert(at, tokens[rng() % (sizeof tokens / sizeof *tokens)]); break;
            case 3: s.resize(at); break;
            case 4: s[at] = char('0' + rng() % 10); break;  // offsets, lengths, numbers
            default: s.insert(at, std::string(1 + rng() % 8, char(rng()))); break;
        }
    }
    return s;
}

// Object 4 is the figure: a deflated form that draws object 5 twice and uses a CMYK colour, an
// escaped parenthesis, a blend array and the ICC profile in object 6. Lengths are taken from the
// data, so the unmutated file is consistent and a small edit still gets deep into the readers.
std::string seed_carrier() {
    const std::string inner = "0 0 m 1 1 l S BI /W 1 /H 1 ID x EI";
    const std::string outer = deflated("/A Do /A Do 0 0 1 k (str\\)) Tj");
    return gfx_test::pdf_file({
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /Resources << /XObject << /X 4 0 R >> >> >>",
        "<< /Subtype /Form /Matrix [1 0 0 1 5 5] /Filter /FlateDecode /Resources << /XObject << /A 5 0 R >> "
        "/ExtGState << /G << /BM [/Normal] >> >> /ColorSpace << /C [/ICCBased 6 0 R] >> >> /Length " +
            std::to_string(outer.size()) + " >>\nstream\n" + outer + "\nendstream",
        "<< /Subtype /Form /Length " + std::to_string(inner.size()) + " >>\nstream\n" + inner + "\nendstream",
        "<< /N 4 /Length 3 >>\nstream\nicc\nendstream",
    });
}

TEST(FigScanFuzz, ScannerAndCarrierReadersStayInBounds) {
    const std::string seed = seed_carrier();
    qvtest::FuzzLoop loop("fig-scan", 105);
    std::mt19937 rng(uint32_t(loop.seed()));
    while (loop.running()) {
        const std::string s = mutate(seed, rng);
        loop.trying(s);
        // A copy of exactly the input's size, so reads past it are caught.
        std::vector<unsigned char> bytes(s.begin(), s.end());
        int64_t ops = 0;
        int flags = 0;
        fig_scan_figure(bytes.data(), bytes.size(), 4, 1000000, &ops, &flags);
        // -1 stands for an unknown cost, so it is the lowest count a damaged file may give.
        EXPECT_GE(ops, -1);
        rc_entry e;
        vb_put(&e.data, bytes.data(), bytes.size());
        // Normalising gets a pointer and a length, so it cannot grow the buffer; the structure
        // reader then works on the bytes it leaves.
        carrier_normalise(e.data.data, size_t(e.data.len));
        (void)carrier_read(&e, 1);
        vb_free(&e.data);
    }
}

TEST(FigScanFuzz, DamagedAnswerFilesAreRefusedOrRead) {
    rc_entry good;
    std::vector<unsigned char> plane(5 * 3 * 3, 0x40);
    int up = 0;
    ASSERT_TRUE(deflate_figure(plane.data(), 5, 3, 3, &good.data, &up));
    // Fields in order: width, height, predictor flags of the RGB and alpha planes, then their
    // lengths. An opaque render has 0 for both alpha fields.
    const std::string header = "QVLFIG1 5 3 " + std::to_string(up) + " 0 " + std::to_string(good.data.len) + " 0\n";
    const std::string seed = header + std::string(reinterpret_cast<char*>(good.data.data), good.data.len);
    vb_free(&good.data);
    qvtest::FuzzLoop loop("fig-answer", 104);
    std::mt19937 rng(uint32_t(loop.seed()));
    while (loop.running()) {
        const std::string s = mutate(seed, rng);
        loop.trying(s);
        std::vector<unsigned char> bytes(s.begin(), s.end());
        rc_entry e;
        // A mutated file may still be a valid answer, so acceptance is no failure; the sizes must
        // then lie in 1 to 8192.
        if (answer_parse(bytes.data(), bytes.size(), &e)) {
            EXPECT_GE(e.width, 1);
            EXPECT_LE(e.width, 8192);
            EXPECT_GE(e.height, 1);
            EXPECT_LE(e.height, 8192);
        }
        // Freed after a refusal too, so the parser must leave both buffers in a state that vb_free
        // accepts.
        vb_free(&e.data);
        vb_free(&e.mask);
    }
}

}  // namespace
