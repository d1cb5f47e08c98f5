// Deterministic mutation fuzzing of the SyncTeX index and searches: random and
// mutated SyncTeX fed byte by byte, with rollbacks, forward targets and clicks
// between the bytes, must never abort; the offsets must equal those of the
// whole buffer fed at once (run under ASan in the sanitizer preset).
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "qvtest/support.h"
#include "synctex_support.h"

namespace {

using namespace synctextest;

std::string seed() {
    std::string s = preamble({"doc.tex"}) + page(1, 1, 5, {{1, 2}, {1, 3}}) + "Input:2:part.tex\n" +
                    page(2, 2, 3, {{2, 1}, {2, 2}, {1, 6}}) + "/2\n{3\n}2\n";
    // A scaled box and a table-like row.
    s += "{3\n[1,9:0,900:800,900,0\n(1,9:10,100:500,20,5\n(1,10:60,100:200,40,10\n(1,10:60,100:0,40,10\n"
         "(1,10:60,100:0,20,5\n(1,10:60,100:100,20,5\ng1,5:70,100\n$1,6:90,100\n)\nk1,10:60,100:-100\n)\n)\n"
         "g1,10:260,100\n)\nh1,8:300,100:40,20,5\nk1,9:340,100:3\n)\n]\n}3\n";
    return s + "Postamble:\nCount:3\nPost scriptum:\n";
}

std::string mutate(std::mt19937& rng, const std::string& base) {
    std::string s = base;
    static const std::string alphabet = "{}[]()/:,-0123456789\nkgx$hvIInput:!";
    int edits = 1 + static_cast<int>(rng() % 8);
    for (int i = 0; i < edits; i++) {
        size_t at = rng() % (s.size() + 1);
        switch (rng() % 5) {
        case 0:
            if (!s.empty()) s[at % s.size()] = static_cast<char>(rng() % 256);
            break;
        case 1:
            s.insert(at, 1, alphabet[rng() % alphabet.size()]);
            break;
        case 2:
            if (!s.empty()) s.erase(at % s.size(), 1 + rng() % 8);
            break;
        case 3: {
            if (s.empty()) break;
            size_t from = rng() % s.size();
            s.insert(at, s.substr(from, 1 + rng() % 40));
            break;
        }
        default: {
            std::string digits = std::to_string(static_cast<int32_t>(rng()));
            s.insert(at, digits);
        }
        }
    }
    return s;
}

void poke(Indexed& ix, std::mt19937& rng) {
    int pg;
    float x, y;
    ix.find(&pg, &x, &y);
    ix.inverse(static_cast<int>(rng() % 4), static_cast<int>(rng() % 1000) - 100, static_cast<int>(rng() % 1000));
    ix.inverse(0, kLeft + static_cast<int>(rng() % (400 * 65536)), kFirstBaseline + static_cast<int>(rng() % 65536));
}

TEST(SynctexFuzz, MutatedOutputNeverAbortsAndIndexesAlikeInPieces) {
    qvtest::FuzzLoop loop("synctex", 20261213);
    std::mt19937 rng(static_cast<uint32_t>(loop.seed()));
    const std::string base = seed();
    qvtest::QuietStdio quiet;  // the index's complaints; sanitizer reports still show
    for (int round = 0; loop.running(); round++) {
        std::string text = round % 10 == 9 ? std::string(rng() % 600, '\0') : mutate(rng, base);
        if (round % 10 == 9)
            for (char& c : text) c = static_cast<char>(rng() % 256);
        loop.trying(text);
        Indexed whole;
        whole.append(text);
        Indexed bytes;
        int pg;
        float x, y;
        bytes.forward(rng() % 2 ? "part.tex" : "doc.tex", static_cast<int>(rng() % 8), &pg, &x, &y);
        for (size_t i = 0; i < text.size(); i++) {
            bytes.append(std::string(1, text[i]));
            if (rng() % 64 == 0) poke(bytes, rng);
        }
        // A search that met a malformed record broke the index early; else
        // the pieces give the offsets of the whole.
        auto comparable = [&] { return bytes.index->broken_end == whole.index->broken_end; };
        if (comparable()) {
            EXPECT_EQ(bytes.offsets(), whole.offsets()) << "round " << round;
        }
        // Cut somewhere and grow again: the same offsets once more.
        size_t cut = text.empty() ? 0 : rng() % text.size();
        bytes.cut(cut);
        poke(bytes, rng);
        bytes.append(text.substr(cut));
        if (comparable()) {
            EXPECT_EQ(bytes.offsets(), whole.offsets()) << "round " << round << " cut " << cut;
        }
        poke(whole, rng);
    }
}

}  // namespace
