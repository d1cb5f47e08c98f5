// Deterministic mutation loops over what reads picture files and stored
// renders in the one-page PDF writer: the PNG chunk walk, the JPEG frame
// scan and the figure render decoder. Every mutated input must be answered
// (passed through, decoded or refused) without reading out of bounds; run
// under the sanitizer build to catch such reads.
#include <gtest/gtest.h>

#include <random>

#include "graphics_test_util.h"
#include "image_embed.h"
#include "pdfpage_internal.h"
#include "picture_fixtures.h"
#include "qvtest/support.h"

namespace {

std::string mutate(const std::string& seed, std::mt19937& rng) {
    std::string s = seed;
    const int edits = 1 + int(rng() % 4);
    for (int e = 0; e < edits && !s.empty(); e++) {
        const size_t at = rng() % s.size();
        switch (rng() % 5) {
            case 0: s[at] = char(rng()); break;
            case 1: s.erase(at, 1 + rng() % 16); break;
            case 2: s.insert(at, std::string(1 + rng() % 8, char(rng()))); break;
            case 3: s.resize(at); break;
            default: s[at] = char(0xff); break;  // lengths and markers
        }
    }
    return s;
}

TEST(ImageEmbedFuzz, PassthroughReadersStayInBounds) {
    fixtures::PngSpec ps;
    ps.width = ps.height = 4;
    for (int i = 0; i < 48; i++) ps.rows.push_back(uint8_t(i * 5));
    fixtures::JpegSpec js;
    const std::string seeds[] = {fixtures::make_png(ps), fixtures::make_jpeg(js)};
    qvtest::FuzzLoop loop("image-passthrough", 41);
    std::mt19937 rng(uint32_t(loop.seed()));
    for (int round = 0; loop.running(); round++) {
        const std::string s = mutate(seeds[round % 2], rng);
        loop.trying(s);
        // A copy of exactly the input's size, so reads past it are caught.
        std::vector<unsigned char> bytes(s.begin(), s.end());
        const uint64_t n = passthrough_bytes(bytes.data(), bytes.size());
        rc_entry e;
        const uint64_t idat = png_passthrough(bytes.data(), bytes.size(), &e);
        EXPECT_LE(idat, bytes.size());
        EXPECT_LE(n, bytes.size());
        EXPECT_EQ(e.data.len, idat);
        vb_free(&e.data);
    }
}

TEST(ImageEmbedFuzz, DamagedRendersAreRefusedOrDecoded) {
    gfx_test::Ctx ctx;
    std::vector<uint8_t> rows;
    for (int i = 0; i < 3 * 5 * 4; i++) rows.push_back(uint8_t(i * 7));
    vb seed;
    deflate_buf(rows.data(), rows.size(), &seed);
    const std::string plain(reinterpret_cast<char*>(seed.data), seed.len);
    vb_free(&seed);
    qvtest::FuzzLoop loop("image-render", 42);
    std::mt19937 rng(uint32_t(loop.seed()));
    while (loop.running()) {
        const std::string s = mutate(plain, rng);
        loop.trying(s);
        figure_render fr;
        fr.width = 5 + int(rng() % 3) - 1;
        fr.height = 4 + int(rng() % 3) - 1;
        vb_put(&fr.rgb, s.data(), s.size());
        if (qvl_pixmap* pix = figure_decode(ctx, &fr)) {
            EXPECT_EQ(pix->w, fr.width);
            qvl_drop_pixmap(ctx, pix);
        }
        vb_free(&fr.rgb);
    }
}

}  // namespace
