// Deterministic mutation fuzzing of the command-stream parsers: mutated inputs
// must never crash, must parse the same whole or in pieces, and every value
// they yield must survive editor_parse.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <random>

#include <string>
#include <vector>
#include "qvtest/support.h"

#include "editor_commands.h"
#include "editor_messages.h"
#include "protocol_parser.h"
#include "value_text.h"

namespace {

// The S-expression seeds are valid streams with octal escapes, raw UTF-8 bytes, bare words between
// lists and nested empty lists, so a few edits already reach the less common paths.
const std::vector<std::string> sexp_seeds = {
    "(open \"doc.tex\" \"\\\\documentclass{article}\\n\\101\\7x\")\n",
    "(change-range \"doc.tex\" 0 5 1 16777217 \"\xC3\xA9\")(render-page 3)",
    "(synctex-inverse 7 0 -12.5 3.25) sym 12 \"s\" (raster-config 110 1.5 png)",
    "(theme (1 0.5 0) (0 0 0)) (stay-on-top nil) (a (b (c ())))",
};

const std::vector<std::string> json_seeds = {
    "[\"open\", \"doc.tex\", \"\\u00e9\\ud83d\\ude00\\n\\\"\\\\\\/\"]\n",
    "[\"change\", \"doc.tex\", 16777217, 0, \"x\"] {\"a\": {\"b\": [null, false, true]},}",
    "[\"theme\", [0.1, 0.2, 0.3], [1, 1e0, -2.5E-1]] 42 \"top\" [[], [1,],]",
    "[\"synctex-inverse\", 5, 0, 1.5e+3, -2.5e-3] [\"render-page\", +7]",
};

// Applies one to six random edits to one seed. The choices come from rng alone, so the same
// generator state gives the same input again.
std::string mutate(std::mt19937& rng, const std::vector<std::string>& seeds) {
    std::string s = seeds[rng() % seeds.size()];
    static const std::string alphabet = "()[]{}\",:\\ -+.eE0123456789tfnulr\n\t\x01\xC3\xA9\xFF";
    int edits = 1 + static_cast<int>(rng() % 6);
    for (int i = 0; i < edits; i++) {
        // The position may equal the length, which lets insertions append. Replacing and deleting
        // fold it back with a modulo: in a 10-byte string, position 10 appends or hits byte 0.
        size_t at = s.empty() ? 0 : rng() % (s.size() + 1);
        switch (rng() % 5) {
        case 0:  // replace a byte
            if (!s.empty()) s[at % s.size()] = static_cast<char>(rng() % 256);
            break;
        case 1:  // insert a meaningful byte
            s.insert(at, 1, alphabet[rng() % alphabet.size()]);
            break;
        case 2:  // delete a run
            // std::string stops the erase at its end, so a run of up to four bytes may come out
            // shorter.
            if (!s.empty()) s.erase(at % s.size(), 1 + rng() % 4);
            break;
        case 3: {  // duplicate a slice
            if (s.empty()) break;
            size_t from = rng() % s.size(), len = 1 + rng() % 16;
            // substr copies the slice first, so inserting it into the same string is well defined.
            s.insert(at, s.substr(from, len));
            break;
        }
        default: {  // splice another seed
            const std::string& o = seeds[rng() % seeds.size()];
            // The modulo needs a seed that is not empty, so keep empty strings out of the seed
            // lists.
            s.insert(at, o.substr(rng() % o.size()));
        }
        }
    }
    return s;
}

// Parses in pieces and hands every value to editor_parse.
void parse_and_dispatch(int protocol, const std::string& input, size_t chunk) {
    qvl_ctx* ctx = qvl_new_ctx();
    vstack* vs = vstack_new(ctx);
    prot_parser p;
    prot_initialize(&p, protocol);
    for (size_t at = 0; at < input.size(); at += chunk) {
        const char* begin = input.data() + at;
        const char* end = input.data() + std::min(input.size(), at + chunk);
        // Each chunk has its own try block: after an error the rest of that chunk is dropped and
        // the next one starts on a fresh parser.
        qvl_try(ctx) {
            while (begin < end) {
                const char* next = prot_parse(ctx, &p, vs, begin, end);
                // Null means the chunk ran out inside a value; p and vs carry the unfinished state
                // into the next chunk. The break leaves only the while loop, so the try block
                // still ends normally.
                if (!next) break;
                vstack_val all = vstack_get_values(ctx, vs);
                for (uint32_t i = 0; i < val_length(all); i++) {
                    editor_command cmd;
                    editor_parse(ctx, vs, val_array_get(ctx, vs, all, static_cast<int>(i)), &cmd);
                }
                begin = next;
            }
        }
        qvl_catch(ctx) {
            // An error can leave half-built arrays on the stack and the parser inside a value, so
            // both are reset together.
            vstack_reset(vs);
            prot_reinitialize(&p);
        }
    }
    EXPECT_EQ(ctx->top, -1);
    vstack_free(ctx, vs);
    qvl_drop_ctx(ctx);
}

void fuzz(const char* name, int protocol, const std::vector<std::string>& seeds, uint32_t seed) {
    qvtest::FuzzLoop loop(name, seed);
    std::mt19937 rng(static_cast<uint32_t>(loop.seed()));
    // editor_parse takes no protocol argument, so the shared setting has to match the seeds before
    // the first dispatch; it goes back to 0 at the end.
    editor_set_protocol(protocol);
    qvtest::QuietStdio quiet;  // the refused commands' messages
    while (loop.running()) {
        std::string input = mutate(rng, seeds);
        loop.trying(input);
        auto whole = drivertest::parse_stream(protocol, input);
        // Pieces of one to nine bytes cut through escapes, numbers and multi-byte characters.
        size_t chunk = 1 + rng() % 9;
        auto pieces = drivertest::parse_stream(protocol, input, chunk);
        ASSERT_EQ(pieces.batches, whole.batches) << "input: " << input << " chunk " << chunk;
        ASSERT_EQ(pieces.error, whole.error) << "input: " << input << " chunk " << chunk;
        // Reading on after each error, too, yields the same however the reads split.
        std::vector<std::string> reads;
        for (size_t at = 0; at < input.size(); at += chunk) reads.push_back(input.substr(at, chunk));
        auto recovered = drivertest::parse_reads(protocol, {input});
        auto recovered_pieces = drivertest::parse_reads(protocol, reads);
        ASSERT_EQ(recovered_pieces.batches, recovered.batches) << "input: " << input << " chunk " << chunk;
        ASSERT_EQ(recovered_pieces.errors, recovered.errors) << "input: " << input << " chunk " << chunk;
        parse_and_dispatch(protocol, input, chunk);
    }
    editor_set_protocol(0);
}

TEST(ParserFuzz, SexpMutations) { fuzz("parser-sexp", PROT_SEXP, sexp_seeds, 1234); }
TEST(ParserFuzz, JsonMutations) { fuzz("parser-json", PROT_JSON, json_seeds, 5678); }

}  // namespace
