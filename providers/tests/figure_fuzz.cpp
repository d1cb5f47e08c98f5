// Deterministic mutation fuzzing of figure measurement and the PDF reader.
// Runs as every fuzz loop does (qvtest::FuzzLoop: QV_FUZZ_SECONDS, QV_FUZZ_SEED);
// meant for the sanitizer build, where any read past a buffer ends the run.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "figure_fixtures.h"
#include "figure_measure.h"
#include "pdf_reader.h"
#include "qvtest/fuzz_rng.h"
#include "qvtest/support.h"

using namespace qv::providers;
using namespace figtest;

namespace {

using Rng = qvtest::FuzzRng;

// Object numbers follow the order of the list, so the first string is object 1 and `4 0 R` names
// the array `[1 2 3 4]`, which makes /BleedBox an indirect box. The page tree refers to neither of
// the last two objects, so measuring a page has no need of them; the object walk in exercise() is
// what reaches their filters.
Pdf boxes_pdf() {
    return Pdf{{"<< /Type /Catalog /Pages 2 0 R /Version /1.7 >>",
               "<< /Type /Pages /Kids [3 0 R] /Count 1 /Resources << /Font << >> >> >>",
               "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /CropBox [10 20 300 400] /Rotate 270 "
               "/TrimBox [5 6 105 206] /BleedBox 4 0 R /ArtBox [50 60 70 80] >>",
               "[1 2 3 4]",
               "<< /Length 22 /Filter /ASCIIHexDecode >>\nstream\n48656c6c6f2c20776f726c>\nendstream",
               "<< /Length 11 /Filter [/ASCII85Decode] >>\nstream\n87cURD]j7B~>\nendstream"}};
}

// Covers each raster format and the PDF reader. The PDF documents appear both as build() and as
// build(true), and `base` is kept in a variable because pdf_update() works from the same bytes.
// The test first runs these inputs unchanged, then uses them as starting points and as splice
// material in mutate().
std::vector<std::string> seeds() {
    const Pdf boxes = boxes_pdf();
    const std::string base = three_pages().build();
    return {
        base,
        three_pages().build(true),
        boxes.build(),
        boxes.build(true),
        pdf_update(base, {{6, "<< /Type /Page /Parent 4 0 R /MediaBox [0 0 10 20] >>"}}, {{3, 0}}),
        png_image(30, 15, {{11811, 11811}}),
        png_signature() + png_ihdr(10, 10, 8, 3) + png_chunk("PLTE", "abc") + png_phys(100, 200) + png_idat(),
        jpeg({jfif(1, 300, 300), exif(300), sof(300, 150)}),
        jpeg({exif(100, 3, true, 6), jpeg_segment(0xFE, "comment"), sof(30, 15, 0xC2)}),
        bmp(12, 30, 20),
        bmp(40, 96, -48, 3780, 3780),
        bmp(124, 10, 20, 2000, 3000),
    };
}

// Fragments of the formats' own syntax, which single-byte edits would rarely put together. The
// Exif entry is built with an explicit length of 8 because its literal holds zero bytes and would
// otherwise end at the first one.
const std::vector<std::string> kTokens = {
    "R",          " 0 R",         "<<",        ">>",           "[",          "]",          "(",
    ")",          "stream\n",     "endstream", " obj ",        "endobj",     "/Length 5",  "/Filter /FlateDecode",
    "/Predictor 15 /Columns 4", "/DecodeParms << /Predictor 2 /BitsPerComponent 4 >>", "99999999",
    "-1",         "1e308",        "/Prev 0",   "xref\n0 1\n",  "trailer",    "startxref\n", "%",
    "\r\n",       "4294967295",   "/Kids [",   "/Count 1000000000", "/Type /ObjStm /N 1 /First 4", "<41>",
    "IDAT",       "IHDR",         "pHYs",      "\xFF\xD8",     "\xFF\xC0",   std::string("Exif\0\0MM", 8), "\xFF\xFF\xFF\xFF",
    "/Rotate 90", "/Encrypt",     "null",      "/XRefStm 0",   "/W [1 8 2]", "/Index [0 5]",
};

// Applies one random edit to `s` in place; callers repeat it for heavier damage. `pool` must not
// be empty. Indexing edits are skipped for an empty string, while insertions draw from size() + 1
// positions so that the end, or an empty string, can be hit too.
void mutate(std::string& s, Rng& rng, const std::vector<std::string>& pool) {
    static const char kBytes[] = {'\0', '\xFF', '0', '9', ' ', '\n', '\r', '<', '>', '[', ']', '/', 'R', '%', '#', '.',
                                  '-', '\x80', '\x7F', '(', ')', '\\'};
    switch (rng.below(9)) {
    case 0:
        if (!s.empty()) s[rng.below(s.size())] ^= static_cast<char>(1u << rng.below(8));
        break;
    case 1:
        if (!s.empty()) s[rng.below(s.size())] = kBytes[rng.below(sizeof kBytes)];
        break;
    case 2: s.insert(rng.below(s.size() + 1), kTokens[rng.below(kTokens.size())]); break;
    case 3:
        if (!s.empty()) {
            size_t at = rng.below(s.size());
            // Erases 1 to 64 bytes without running past the end: with 100 bytes and `at` 90, the
            // minimum is 10, so 1 to 10 bytes go.
            s.erase(at, 1 + rng.below(std::min<size_t>(64, s.size() - at)));
        }
        break;
    case 4:
        if (!s.empty()) {
            size_t at = rng.below(s.size());
            // substr() stops at the end of the string, so the length needs no clamping here.
            std::string piece = s.substr(at, 1 + rng.below(256));
            s.insert(rng.below(s.size() + 1), piece);
        }
        break;
    case 5: s.resize(rng.below(s.size() + 1)); break;
    case 6: {  // rewrite a run of digits
        if (s.empty()) break;
        size_t at = rng.below(s.size());
        while (at < s.size() && !(s[at] >= '0' && s[at] <= '9')) ++at;
        size_t end = at;
        while (end < s.size() && s[end] >= '0' && s[end] <= '9') ++end;
        static const char* kNumbers[] = {"0", "1", "4", "65535", "2147483647", "4294967296", "16777216", "10", "9"};
        // In "a12b" with a start at 0, `at` moves to 1 and `end` to 3, so "12" is replaced. When
        // no digit follows the start, both equal s.size() and the number is appended instead.
        s.replace(at, end - at, kNumbers[rng.below(std::size(kNumbers))]);
        break;
    }
    case 7: {  // splice with another seed
        const std::string& other = pool[rng.below(pool.size())];
        size_t cut = rng.below(s.size() + 1);
        // `other` may be `s` itself when the pool holds the string being mutated. That works
        // because both pieces are copied into a new string before the assignment.
        s = s.substr(0, cut) + other.substr(rng.below(other.size() + 1));
        break;
    }
    default:
        if (!s.empty()) s[rng.below(s.size())] = static_cast<char>(rng.next());
        break;
    }
    // Insertions and splices can make the input grow, so it is cut to 1 MiB to bound the cost of a
    // run.
    if (s.size() > (1u << 20)) s.resize(1u << 20);
}

struct Stats {
    uint64_t measured = 0;  // inputs measured by at least one figure type
    uint64_t opened = 0;    // inputs the PDF reader opened
};

// The ASSERT macros return from this function only, so a failed check skips the remaining steps
// for this input.
void exercise(const std::string& input, Rng& rng, Stats& stats) {
    const auto* data = reinterpret_cast<const uint8_t*>(input.data());
    // Gives pages -4 to 4, which takes in zero and counting from the end.
    const int page = static_cast<int>(rng.below(9)) - 4;
    bool measured = false;
    for (int type = 0; type <= 6; ++type) {
        // -7 marks the output as unwritten, so a change on a failed call is visible.
        figm_bounds b{-7, -7, -7, -7};
        int rc = figm_measure(data, input.size(), type, page, &b);
        ASSERT_TRUE(rc == figm_ok || rc == figm_malformed || (type == 0 && rc == figm_unknown_format)) << rc;
        measured |= rc == figm_ok;
        if (rc != figm_ok) {
            ASSERT_EQ(b.width, -7) << "output touched on failure";
        }
    }
    (void)figm_pdf_page_count(data, input.size());
    // Adds at most one for each input, however many of the seven types succeeded.
    stats.measured += measured;

    // The reader itself: every object and every stream's decoding.
    pdf::pdf_doc doc(data, input.size());
    if (!pdf::doc_open(&doc)) return;
    ++stats.opened;
    // At most entries 1 to 63 are visited, which bounds the work when a damaged table claims to be
    // huge. Entry 0 is skipped because PDF reserves it as the head of the free list.
    uint32_t n = std::min<uint32_t>(doc.table_size, 64);
    for (uint32_t i = 1; i < n && !doc.broken; ++i) {
        // Type 1 entries carry their own generation; objects kept in an object stream have
        // generation 0 by definition.
        pdf::pdf_object* o = pdf::get_object(&doc, i, doc.table[i].type == 1 ? doc.table[i].generation : 0);
        o = pdf::resolve(&doc, o);
        pdf::decoded out;
        if (o && o->kind == pdf::k_stream) (void)pdf::decode(&doc, o, &out);
    }
}

TEST(FigureFuzz, MutatedInputsAreHandledSafely) {
    qvtest::FuzzLoop loop("figure", 20261213);
    // All random choices come from this one generator, so the same seed replays the same sequence
    // of inputs.
    Rng rng(loop.seed());
    const std::vector<std::string> pool = seeds();
    Stats stats;
    for (const auto& s : pool) {
        loop.trying(s);
        exercise(s, rng, stats);
    }
    const std::vector<Pdf> structured = {three_pages(), boxes_pdf()};
    while (loop.running()) {
        std::string input;
        if (rng.below(2)) {
            input = pool[rng.below(pool.size())];
            const size_t steps = 1 + rng.below(6);
            for (size_t k = 0; k < steps; ++k) mutate(input, rng, pool);
        } else {
            // Mutate object bodies, then write a file with correct offsets around them.
            Pdf pdf = structured[rng.below(structured.size())];
            const size_t steps = 1 + rng.below(4);
            // The body list doubles as the splice pool, so an object can receive the tail of
            // another object or of itself. Editing before build() lets the damage reach the object
            // parser instead of stopping at a wrong offset.
            for (size_t k = 0; k < steps; ++k) mutate(pdf.objects[rng.below(pdf.objects.size())], rng, pdf.objects);
            input = pdf.build(rng.below(2) == 1);
        }
        loop.trying(input);
        exercise(input, rng, stats);
    }
    std::printf("figure fuzz: %llu measured, %llu opened as PDF\n", static_cast<unsigned long long>(stats.measured),
                static_cast<unsigned long long>(stats.opened));
}

}  // namespace
