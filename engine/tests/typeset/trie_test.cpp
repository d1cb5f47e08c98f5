// Patterns and exceptions: the packed trie of plain TeX's hyphen.tex must have the
// length and op count TeX Live reports when it dumps the same patterns; the
// \patterns and \hyphenation errors equal xetex's; the exception dictionary keys
// words by language and replaces repeated words in place; protrusion codes.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "expansion_fixture.h"
#include "qvtest/support.h"
#include "xetex_reference.h"

namespace {

using namespace qx;

class TrieTest : public qxtest::ExpansionTest {
protected:
    // Runs the assignments of text (\patterns, \hyphenation, \lccode, ...).
    void run(std::u32string_view text) { assign(text); }

    // The word of language lang with a hyphen wherever its patterns allow one (no
    // \lefthyphenmin or \righthyphenmin applied), found by walking the packed trie
    // as the line breaker does; empty when the language has no patterns.
    static std::string pattern_levels(const std::u32string& word, int lang) {
        const int32_t hn = static_cast<int32_t>(word.size());
        hc[0] = 0;
        for (int32_t j = 1; j <= hn; ++j) hc[j] = lc_code(static_cast<int32_t>(word[j - 1]));
        hc[hn + 1] = 0;
        hc[hn + 2] = max_hyph_char;
        for (int32_t j = 0; j <= hn; ++j) hyf[j] = 0;
        if (trie_trc[lang + 1] != lang) return "";
        for (int32_t j = 0; j <= hn + 1; ++j) {
            int32_t z = trie_trl[lang + 1] + hc[j];
            int32_t l = j;
            while (hc[l] == trie_trc[z]) {
                if (trie_tro[z] != 0) {
                    int32_t v = trie_tro[z];
                    do {
                        v += op_start[lang];
                        const int32_t i = l - hyf_distance[v];
                        if (hyf_num[v] > hyf[i]) hyf[i] = static_cast<uint8_t>(hyf_num[v]);
                        v = hyf_next[v];
                    } while (v != 0);
                }
                ++l;
                z = trie_trl[z] + hc[l];
            }
        }
        // A hyphen where the level is odd; even levels forbid one.
        std::string out;
        for (int32_t j = 1; j <= hn; ++j) {
            out += static_cast<char>(word[j - 1]);
            if (j < hn && hyf[j] % 2 == 1) out += '-';
        }
        return out;
    }

    // The positions stored for an exception of language lang (codes of word), or
    // "none".
    static std::string exception(const std::u32string& word, int lang) {
        for (int32_t h = 0; h <= hyph_size; ++h) {
            const str_number s = hyph_word[h];
            if (s == 0) continue;
            const pool_pointer b = str_start[s - first_pool_string];
            const pool_pointer e = str_start[s + 1 - first_pool_string];
            if (e - b != static_cast<int32_t>(word.size()) + 1 || str_pool[e - 1] != lang) continue;
            bool same = true;
            for (size_t k = 0; k < word.size(); ++k) same = same && str_pool[b + k] == word[k];
            if (!same) continue;
            std::string out;
            for (int32_t p = hyph_list[h]; p != null_pointer; p = link(p)) out = std::to_string(info(p)) + (out.empty() ? "" : ",") + out;
            return out;
        }
        return "none";
    }
};

TEST_F(TrieTest, PlainHyphenationPatternsPackAsTexLiveDoes) {
    QVTEST_REQUIRE_PROGRAM("xetex");
    const std::string log = qxtest::xetex_initex_log("\\catcode`\\{=1 \\catcode`\\}=2 \\input hyphen \\dump\n");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(log, m, std::regex("Hyphenation trie of length ([0-9]+) has ([0-9]+) ops?")))
        << log;
    std::smatch exceptions;
    ASSERT_TRUE(std::regex_search(log, exceptions, std::regex("([0-9]+) hyphenation exceptions?")));
    run(U"\\input hyphen ");
    EXPECT_TRUE(trie_not_ready);
    init_trie();
    EXPECT_FALSE(trie_not_ready);
    EXPECT_EQ(std::to_string(trie_max), m[1].str());
    EXPECT_EQ(std::to_string(trie_op_ptr), m[2].str());
    EXPECT_EQ(max_hyph_char, 257);
    EXPECT_EQ(trie_trc[0], '?');
    EXPECT_EQ(pattern_levels(U"hyphenation", 0), "hy-phen-ation");
    EXPECT_EQ(pattern_levels(U"concatenation", 0), "con-cate-na-tion");
    // Plain's exceptions went into the dictionary with their positions.
    EXPECT_EQ(std::to_string(hyph_count), exceptions[1].str());
    EXPECT_EQ(exception(U"table", 0), "2");
    EXPECT_EQ(exception(U"recognizance", 0), "2,5,7");
    EXPECT_EQ(exception(U"present", 0), "");
}

TEST_F(TrieTest, PatternsOfSeveralLanguagesAndWordEdges) {
    run(U"\\patterns{.ab1c a1b} \\language=3 \\patterns{a1b 2bc.} \\language=0");
    init_trie();
    // .ab1c and a1b share one op (distance 1, level 1); language 3 has its own.
    EXPECT_EQ(trie_used[0], 1);
    EXPECT_EQ(trie_used[3], 2);
    EXPECT_EQ(op_start[3], 1);
    EXPECT_EQ(pattern_levels(U"abc", 0), "a-b-c");
    EXPECT_EQ(pattern_levels(U"xabc", 0), "xa-bc");
    // 2bc. outranks a1b at a word's end only.
    EXPECT_EQ(pattern_levels(U"abc", 3), "abc");
    EXPECT_EQ(pattern_levels(U"abcd", 3), "a-bcd");
    EXPECT_EQ(pattern_levels(U"abc", 5), "");
}

TEST_F(TrieTest, PatternErrorsAsXetexReportsThem) {
    const std::string body =
        "\\patterns{ab1c ab2c a\\relax b} \\lccode`\\q=0 \\patterns{q1x} "
        "\\hyphenation{ab-c a\\relax b} \\hyphenation{q-x}";
    run(U"\\patterns{ab1c ab2c a\\relax b} \\lccode`\\q=0 \\patterns{q1x} "
        U"\\hyphenation{ab-c a\\relax b} \\hyphenation{q-x}");
    const std::vector<std::string> expected = {"! Duplicate pattern.", "! Bad \\patterns.", "! Nonletter.",
                                               "! Improper \\hyphenation will be flushed.", "! Not a letter."};
    EXPECT_EQ(errors(), expected);
    init_trie();
    run(U"\\patterns{x1y}");
    EXPECT_EQ(errors().back(), "! Too late for \\patterns.");
    if (qvtest::reference_available("xetex")) {
        std::vector<std::string> ref = qxtest::reference_errors(body + " \\pretolerance=-1 \\setbox0\\vbox{x} \\patterns{x1y}");
        ASSERT_GE(ref.size(), 5u);
        EXPECT_EQ(std::vector<std::string>(ref.begin(), ref.begin() + 5), expected);
        EXPECT_EQ(ref.back(), "! Too late for \\patterns.");
    }
}

TEST_F(TrieTest, ExceptionsAreKeyedByLanguageAndReplacedInPlace) {
    run(U"\\hyphenation{ta-ble} \\language=2 \\hyphenation{tab-le} \\language=0");
    EXPECT_EQ(hyph_count, 2);
    EXPECT_EQ(exception(U"table", 0), "2");
    EXPECT_EQ(exception(U"table", 2), "3");
    const int32_t strings = str_ptr;
    run(U"\\hyphenation{t-a-b-l-e}");
    EXPECT_EQ(hyph_count, 2);
    EXPECT_EQ(str_ptr, strings);
    EXPECT_EQ(exception(U"table", 0), "1,2,3,4");
    // Capitals enter as their \lccode; one-letter words are not entered.
    run(U"\\hyphenation{A-B-C x}");
    EXPECT_EQ(exception(U"abc", 0), "1,2");
    EXPECT_EQ(hyph_count, 3);
    // Positions past \XeTeXhyphenatablelength are not kept, nor are the letters.
    int_par(xetex_hyphenatable_length_code) = 3;
    run(U"\\hyphenation{d-e-f-g-h}");
    EXPECT_EQ(exception(U"def", 0), "1,2");
    int_par(xetex_hyphenatable_length_code) = 5000;
    EXPECT_EQ(max_hyphenatable_length(), 4095);
}

TEST_F(TrieTest, SavedHyphenationCodesServeTheirLanguage) {
    run(U"\\savinghyphcodes=1 \\lccode`\\Q=`\\z \\patterns{z1z} \\lccode`\\Q=0");
    init_trie();
    const int32_t base = hyph_start;
    ASSERT_EQ(trie_trc[base + 0], 0);
    const int32_t table = trie_trl[base + 0];
    EXPECT_EQ(trie_trc[table + 'Q'], 'Q');
    EXPECT_EQ(trie_tro[table + 'Q'], 'z');
    // \hyphenation reads the saved table, not the \lccode now in force.
    run(U"\\hyphenation{Q-Q}");
    EXPECT_EQ(exception(U"zz", 0), "1");
}

TEST(ProtrusionCodes, StoredPerFontAndSideAndForgottenByANewRun) {
    set_cp_code(5, 65, 0, 100);
    set_cp_code(5, 65, 0, 200);
    set_cp_code(6, 65, 1, -50);
    EXPECT_EQ(get_cp_code(5, 65, 0), 200);
    EXPECT_EQ(get_cp_code(5, 65, 1), 0);
    EXPECT_EQ(get_cp_code(6, 65, 1), -50);
    EXPECT_EQ(get_cp_code(6, 65, 0), 0);
    EXPECT_EQ(get_cp_code(5, 0xFFFFFFFFu, 0), 0);
    { qxtest::EngineSession session; }
    EXPECT_EQ(get_cp_code(5, 65, 0), 0);
    EXPECT_EQ(get_cp_code(6, 65, 1), 0);
}

}  // namespace
