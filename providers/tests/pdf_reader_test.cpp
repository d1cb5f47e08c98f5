// The PDF object reader: opening, cross-reference sections, lookups, parsing limits and filters.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "figure_fixtures.h"
#include "pdf_reader.h"

using namespace qv::providers::pdf;
using figtest::Pdf;

namespace {

// A document over bytes that it keeps alive.
struct Doc {
    // Declared before doc because members are built in declaration order, and doc is built from
    // this string's data pointer and size.
    std::string bytes;
    pdf_doc doc;
    // The result of doc_open. Null means the open was refused, which is the only verdict many of
    // the tests look at.
    pdf_object* root = nullptr;
    explicit Doc(std::string b)
        : bytes(std::move(b)), doc(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()) {
        root = doc_open(&doc);
    }
};

// Follows a reference to its end before looking at the kind. An absent or non-number value gives
// -1, so -1 cannot serve as an expected value here.
double number_of(pdf_doc* doc, pdf_object* dict, const char* key) {
    pdf_object* v = resolve(doc, dict_get(dict, key));
    return v && v->kind == k_number ? v->number : -1;
}

// Parses one object straight from text, with no file or cross-reference table around it. Tests
// that go on to decode a stream hold the text in a local variable until the decoding is done.
pdf_object* parse(pdf_doc* doc, const std::string& text) {
    const auto* p = reinterpret_cast<const uint8_t*>(text.data());
    return parse_obj(doc, p, p + text.size());
}

// Writes a /Length that is exactly the size of data; the line feed before "endstream" is not
// counted in it. dict_extra follows /Length, so a caller can add filter entries or edit the
// "/Length N" text afterwards.
std::string stream_obj(const std::string& dict_extra, const std::string& data) {
    return "<< /Length " + std::to_string(data.size()) + " " + dict_extra + " >>\nstream\n" + data + "\nendstream";
}

TEST(PdfReader, OpensClassicAndCompressedFilesAlike) {
    for (bool compressed : {false, true}) {
        SCOPED_TRACE(compressed ? "xref stream + object stream" : "xref table");
        Doc d(figtest::three_pages().build(compressed));
        ASSERT_NE(d.root, nullptr);
        EXPECT_EQ(page_count(&d.doc, d.root), 3);
        // Object 5 is the page that carries /Rotate 90. In the compressed form it has to come out
        // of the object stream.
        pdf_object* kid = get_object(&d.doc, 5, 0);
        ASSERT_NE(kid, nullptr);
        EXPECT_EQ(number_of(&d.doc, kid, "Rotate"), 90);
        // Out of the table, a wrong generation, or object 0: the null object.
        EXPECT_EQ(get_object(&d.doc, 99, 0), &null_obj);
        EXPECT_EQ(get_object(&d.doc, 0, 0), &null_obj);
        // Asked of the table form only. For an object in an object stream the generation field
        // holds its index there, as the ObjectStreamEntriesAreCheckedAgainstTheirIndex test relies
        // on.
        if (!compressed) {
            EXPECT_EQ(get_object(&d.doc, 5, 1), &null_obj);
        }
        // Asking for an object that does not exist is an ordinary answer and must leave the
        // document usable.
        EXPECT_FALSE(d.doc.broken);
    }
}

TEST(PdfReader, StartxrefIsLookedForInTheLastNineLines) {
    const std::string base = figtest::three_pages().build();
    const std::string head = base.substr(0, base.rfind("%%EOF"));  // through the offset line
    // startxref is line start k + 3 from the end with a final LF, k + 4 with a final CR LF
    // (which counts as one more, empty, line) and k + 3 without a final line end.
    auto file = [&](int k, const std::string& ending) {
        // The k comment lines push startxref away from the end without changing any offset, since
        // they come after everything the offsets point to.
        std::string s = head;
        for (int i = 0; i < k; ++i) s += "%comment\n";
        return s + "%%EOF" + ending;
    };
    struct Case {
        int k;
        const char* ending;
        bool opens;
    };
    for (Case c : {Case{6, "\n", true}, Case{7, "\n", false}, Case{5, "\r\n", true}, Case{6, "\r\n", false},
                   Case{6, "", true}, Case{7, "", false}}) {
        // PrintToString shows the line ends as escapes, so a failing CR LF case can be told from a
        // failing LF one.
        SCOPED_TRACE(testing::Message() << c.k << " comment lines, ending " << testing::PrintToString(c.ending));
        EXPECT_EQ(Doc(file(c.k, c.ending)).root != nullptr, c.opens);
    }
}

TEST(PdfReader, TableEntryLinesMustHaveTheExactShape) {
    const std::string good = figtest::three_pages().build();
    // The free entry of object 0 heads the table, so its text finds the place to edit.
    const size_t at = good.find("0000000000 65535 f");
    ASSERT_NE(at, std::string::npos);
    struct Case {
        const char* name;
        std::string entry;  // replaces the 20-byte free entry of object 0
        bool opens;
    };
    const Case cases[] = {
        {"standard", "0000000000 65535 f \n", true},
        {"CR LF end", "0000000000 65535 f\r\n", true},
        {"comment after", "0000000000 65535 f%c\n", true},
        {"nine-digit offset", "000000000 65535 f  \n", false},
        {"four-digit generation", "0000000000 6553 f  \n", false},
        {"unknown kind", "0000000000 65535 x \n", false},
        {"junk after kind", "0000000000 65535 fx\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string bytes = good;
        // The "comment after" entry is 21 bytes long, one more than it replaces, and must still
        // open. Entries are therefore read line by line and not at fixed steps of 20 bytes. The
        // section itself starts before this place, so the offset after startxref stays right.
        bytes.replace(at, 20, c.entry);
        EXPECT_EQ(Doc(bytes).root != nullptr, c.opens);
    }
    // An "n" entry pointing past the data fails the open.
    std::string past = good;
    // The match starts at the space after the offset field, so the ten digits just before it are
    // the offset of the first entry in use.
    size_t first_n = past.find(" 00000 n");
    // Ten digits replace ten, which keeps the line's shape valid; only the offset, 999999999, can
    // cause the refusal.
    past.replace(first_n - 10, 10, "0999999999");
    EXPECT_EQ(Doc(past).root, nullptr);
}

// An update adds a newer section over the one in base. A free entry whose offset field is 0 counts
// as no entry, so the older one is used; with any other value, 7 here, it settles the object as
// null.
TEST(PdfReader, NewerSectionsWinAndEmptyFreeEntriesLetOlderOnesThrough) {
    const std::string base = figtest::three_pages().build();
    // Object 6 redefined with a different box; object 3 freed with an offset field of 0.
    std::string updated = figtest::pdf_update(
        base, {{6, "<< /Type /Page /Parent 4 0 R /MediaBox [0 0 10 20] >>"}}, {{3, 0}});
    Doc d(updated);
    ASSERT_NE(d.root, nullptr);
    pdf_object* six = get_object(&d.doc, 6, 0);
    pdf_object* box = resolve(&d.doc, dict_get(six, "MediaBox"));
    ASSERT_TRUE(box && box->kind == k_array && box->count == 4);
    // The 10 comes only from the redefined box, so it shows that object 6 was read through the
    // newer section.
    EXPECT_EQ(box->items[2]->number, 10);
    pdf_object* three = get_object(&d.doc, 3, 0);  // still the older entry
    ASSERT_TRUE(three && three->kind == k_dict);

    // A free entry with a non-zero offset field hides the older one.
    Doc hidden(figtest::pdf_update(base, {}, {{3, 7}}));
    ASSERT_NE(hidden.root, nullptr);
    // The null object, not nullptr: the object is absent, and nothing failed to load.
    EXPECT_EQ(get_object(&hidden.doc, 3, 0), &null_obj);
}

TEST(PdfReader, HybridFilesReadTheirCrossReferenceStream) {
    // A table section listing only object 6, over a cross-reference stream that
    // places the other objects in an object stream.
    const std::string compressed = figtest::three_pages().build(true);
    // The stream underneath lists an object 6 as well, so the box 10 by 20 tells which of the two
    // entries was taken.
    const std::map<int, std::string> six = {{6, "<< /Type /Page /Parent 4 0 R /MediaBox [0 0 10 20] >>"}};
    Doc hybrid(figtest::pdf_update(compressed, six, {}, 9, "/XRefStm"));
    ASSERT_NE(hybrid.root, nullptr);
    // Counting three pages needs objects that only the cross-reference stream places, so /XRefStm
    // must have been followed.
    EXPECT_EQ(page_count(&hybrid.doc, hybrid.root), 3);
    pdf_object* box = resolve(&hybrid.doc, dict_get(get_object(&hybrid.doc, 6, 0), "MediaBox"));
    ASSERT_TRUE(box && box->kind == k_array && box->count == 4);
    EXPECT_EQ(box->items[3]->number, 20) << "the table's entry comes first";
    // Without the stream the catalogue is unreachable.
    EXPECT_EQ(Doc(figtest::pdf_update(compressed, six, {}, 9, "/Unrelated")).root, nullptr);
}

TEST(PdfReader, CrossReferenceStreamDictionaryIsChecked) {
    const std::string good = figtest::three_pages().build(true);
    // The last match lies in the cross-reference stream's own dictionary. Text put in here may be
    // longer than the original, because the objects that the offsets name start before it.
    const size_t w = good.rfind("/W [1 4 2]");
    ASSERT_NE(w, std::string::npos);
    struct Case {
        const char* name;
        std::string replacement;  // for "/W [1 4 2]"
        bool opens;
    };
    // Widths 1, 4 and 2 make entries of 7 bytes. Nine entries, objects 0 to 8, take 63 bytes; an
    // index of [0 10] would need 70, more than the data holds. The index [0 4 4 5] covers objects
    // 0 to 3 and then 4 to 8, again nine. The last case works by repeating a key: the later /Size
    // replaces the one already written.
    const Case cases[] = {
        {"as written", "/W [1 4 2]", true},
        {"explicit index", "/W [1 4 2] /Index [0 9]", true},
        {"index in two pieces", "/W [1 4 2] /Index [0 4 4 5]", true},
        {"odd index", "/W [1 4 2] /Index [0 9 1]", false},
        {"index beyond the data", "/W [1 4 2] /Index [0 10]", false},
        {"negative index", "/W [1 4 2] /Index [-1 9]", false},
        {"two widths", "/W [1 4]", false},
        {"width above 8", "/W [1 9 2]", false},
        {"size not a number", "/W [1 4 2] /Size /x", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string bytes = good;
        bytes.replace(w, 10, c.replacement);
        EXPECT_EQ(Doc(bytes).root != nullptr, c.opens);
    }
    // The object stream must say it is one.
    std::string not_objstm = good;
    // One letter changes and the length stays 13, so offsets remain right and the type name alone
    // decides. The catalogue lies in that object stream, so without it there is no root.
    not_objstm.replace(not_objstm.find("/Type /ObjStm"), 13, "/Type /ObjStn");
    EXPECT_EQ(Doc(not_objstm).root, nullptr);
}

TEST(PdfReader, PrevChainThatLoopsDoesNotOpen) {
    std::string base = figtest::three_pages().build();
    size_t sx = base.rfind("startxref\n");
    // Takes the digits between "startxref" with its line feed, 10 characters, and the next line
    // feed: the offset of the one cross-reference section.
    std::string xref_at = base.substr(sx + 10, base.find('\n', sx + 10) - sx - 10);
    std::string looped = base;
    // /Prev now names the section it stands in. The trailer comes after the start of that section,
    // so the longer text does not move the offset.
    looped.replace(looped.find("/Root 1 0 R"), 11, "/Root 1 0 R /Prev " + xref_at);
    EXPECT_EQ(Doc(looped).root, nullptr);
}

// The presence of the key is enough. Even null is refused, although PDF otherwise treats a null
// entry like an absent one, and so is a reference to object 5, which is only a page.
TEST(PdfReader, EncryptedFilesAreRefusedWhateverTheValue) {
    for (const char* value : {"null", "5 0 R", "<< /Filter /Standard >>"}) {
        SCOPED_TRACE(value);
        Pdf pdf = figtest::three_pages();
        pdf.trailer_extra = std::string("/Encrypt ") + value;
        EXPECT_EQ(Doc(pdf.build()).root, nullptr);
        EXPECT_EQ(Doc(pdf.build(true)).root, nullptr);
    }
}

TEST(PdfReader, CatalogueVersionMustBeNullOrDottedNumbers) {
    struct Case {
        const char* version;
        bool opens;
    };
    for (Case c : {Case{"/1.7", true}, Case{"null", true}, Case{"/2.0", true}, Case{"/1.x", false},
                   Case{"(1.7)", false}, Case{"/17", false}}) {
        SCOPED_TRACE(c.version);
        Pdf pdf = figtest::three_pages();
        // Object numbers start at 1, so objects[0] is object 1, the catalogue that /Root names.
        // Refused are a part that is not a number (/1.x), a string in place of a name, and a name
        // without a dot (/17).
        pdf.objects[0] = std::string("<< /Type /Catalog /Pages 2 0 R /Version ") + c.version + " >>";
        EXPECT_EQ(Doc(pdf.build()).root != nullptr, c.opens);
    }
}

TEST(PdfReader, StreamLengthMustLandOnEndstream) {
    const std::string data = "0123456789";
    // One byte more takes in the line feed before "endstream", which is allowed;
    // one byte short or two more miss "endstream", which is not searched for.
    for (int delta : {0, 1, -1, 2}) {
        SCOPED_TRACE(delta);
        Pdf pdf = figtest::three_pages();
        std::string obj = stream_obj("", data);
        // Done before build, so the file's offsets are computed from the changed text and only
        // /Length is wrong.
        obj.replace(obj.find("/Length 10"), 10, "/Length " + std::to_string(10 + delta));
        // The fixture has six objects, so this one becomes object 7. Nothing refers to it, and the
        // document opens whatever its length says.
        pdf.objects.push_back(obj);
        Doc d(pdf.build());
        ASSERT_NE(d.root, nullptr);
        pdf_object* s = get_object(&d.doc, 7, 0);
        if (delta == 0 || delta == 1) {
            ASSERT_TRUE(s && s->kind == k_stream);
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(s->data), s->length),
                      delta == 0 ? data : data + "\n");
        } else {
            // A plain nullptr, unlike the null object given for a missing number: the object is
            // there but could not be loaded.
            EXPECT_EQ(s, nullptr);
        }
    }
}

TEST(PdfReader, ReferenceChainsAndLoopsAreBounded) {
    // /Rotate of page 5 goes through a chain of `steps` references.
    auto chain = [](int steps) {
        Pdf pdf = figtest::three_pages();
        int first = static_cast<int>(pdf.objects.size()) + 1;
        // objects[4] is object 5, whose direct /Rotate is replaced by a reference to the first
        // object of the chain.
        pdf.objects[4] = "<< /Type /Page /Parent 4 0 R /Rotate " + std::to_string(first) + " 0 R >>";
        for (int i = 1; i < steps; ++i) pdf.objects.push_back(std::to_string(first + i) + " 0 R");
        pdf.objects.push_back("90");
        return pdf.build();
    };
    // 29 references are followed and 31 are not. The tests do not pin down what happens at 30.
    Doc ok(chain(29));
    ASSERT_NE(ok.root, nullptr);
    EXPECT_EQ(number_of(&ok.doc, get_object(&ok.doc, 5, 0), "Rotate"), 90);
    EXPECT_FALSE(ok.doc.broken);

    Doc too_long(chain(31));
    ASSERT_NE(too_long.root, nullptr);
    // Going past the limit gives nullptr and also marks the document broken, which is lasting:
    // object 3 has nothing to do with the chain, yet it can no longer be read.
    EXPECT_EQ(resolve(&too_long.doc, dict_get(get_object(&too_long.doc, 5, 0), "Rotate")), nullptr);
    EXPECT_TRUE(too_long.doc.broken);
    EXPECT_EQ(get_object(&too_long.doc, 3, 0), nullptr) << "a broken document answers nothing";

    // A stream whose /Length is itself: a loop found while loading.
    Pdf loop = figtest::three_pages();
    // This becomes object 7. Its data cannot be delimited without the length, and the length
    // cannot be known without loading object 7.
    loop.objects.push_back("<< /Length 7 0 R >>\nstream\nabc\nendstream");
    Doc looped(loop.build());
    // The open succeeds because the loop is only met when object 7 is asked for.
    ASSERT_NE(looped.root, nullptr);
    EXPECT_EQ(get_object(&looped.doc, 7, 0), nullptr);
    EXPECT_TRUE(looped.doc.broken);
}

TEST(PdfReader, ParsesTheObjectSyntax) {
    pdf_doc doc;
    // The first string holds a nested pair of parentheses and an escaped one, so ending it at the
    // wrong place would upset the rest of the dictionary. The hex string has spaces among its
    // digits, and the name /x is ended by a comment.
    pdf_object* o = parse(&doc, "<< /A#20B (str (nested) \\) \\101) /N -12.5 /R 12 0 R /H <41 4 2> "
                                "/Arr [true false null /x%comment\n+.5] /A#20B 3 /E#4 1 >>");
    ASSERT_TRUE(o && o->kind == k_dict);
    // Seven pairs are written, but /A#20B appears twice, since #20 is a space and both give "A B".
    // That leaves A B, N, R, H, Arr and E.
    EXPECT_EQ(o->count, 6u);
    EXPECT_EQ(dict_get(o, "A B")->number, 3) << "a repeated key replaces the value in place";
    EXPECT_STREQ(o->entries[0].key, "A B");
    EXPECT_EQ(dict_get(o, "N")->number, -12.5);
    // Parsing keeps a reference as it is, with its object number; following it is the work of
    // resolve.
    EXPECT_EQ(dict_get(o, "R")->kind, k_ref);
    EXPECT_EQ(dict_get(o, "R")->ref_num, 12u);
    EXPECT_EQ(dict_get(o, "H")->kind, k_string);
    pdf_object* arr = dict_get(o, "Arr");
    ASSERT_EQ(arr->count, 5u);
    // null is one shared object, so it is recognised by its address.
    EXPECT_EQ(arr->items[2], &null_obj);
    EXPECT_STREQ(arr->items[3]->name, "x");
    EXPECT_EQ(arr->items[4]->number, 0.5);
    EXPECT_NE(dict_get(o, "E"), nullptr) << "a bad # escape drops three characters";

    // Among these are a key without a value, a key that is not a name, unclosed strings and
    // arrays, and keywords or numbers with more characters stuck to them.
    for (const char* bad : {"/", "(unbalanced", "<4G>", "1.2.3", "nul", "[1 2", "<< /A >>", "<< 1 2 >>",
                            "truex", "-x", "1+"}) {
        // A new document for each text, because a document that is already broken parses nothing
        // and would make every later case pass.
        pdf_doc d;
        EXPECT_EQ(parse(&d, bad), nullptr) << bad;
    }
}

TEST(PdfReader, LargeDictionariesKeepOneEntryPerKey) {
    std::string text = "<<";
    for (int i = 0; i < 100000; ++i) text += " /k" + std::to_string(i) + " " + std::to_string(i);
    // Repeats the first key, the last and one between after the dictionary has grown large. The
    // text then has 100003 pairs for 100000 keys, and the count must not move.
    text += " /k0 -1 /k99999 -2 /k40 -3 >>";
    pdf_doc doc;
    pdf_object* d = parse(&doc, text);
    ASSERT_TRUE(d && d->kind == k_dict);
    EXPECT_EQ(d->count, 100000u);
    EXPECT_EQ(dict_get(d, "k0")->number, -1);
    EXPECT_EQ(dict_get(d, "k40")->number, -3);
    EXPECT_EQ(dict_get(d, "k99999")->number, -2);
    // A key that was not repeated keeps its value, so the replacements touched only their own
    // entries.
    EXPECT_EQ(dict_get(d, "k77")->number, 77);
    EXPECT_STREQ(d->entries[0].key, "k0") << "replaced in place";
}

TEST(PdfReader, NestingDeeperThanTenThousandBreaksTheDocument) {
    for (int depth : {10000, 10001}) {
        pdf_doc doc;
        // The brackets balance, so depth is the only thing that can make the parse fail. At 10000
        // it passes, and one level more also marks the document broken.
        std::string text = std::string(depth, '[') + std::string(depth, ']');
        pdf_object* o = parse(&doc, text);
        EXPECT_EQ(o != nullptr, depth == 10000) << depth;
        EXPECT_EQ(doc.broken, depth == 10001);
    }
}

// One stream to decode: dict is added to the stream's dictionary, and expect is compared only when
// ok is true.
struct FilterCase {
    const char* name;
    std::string dict;   // filter entries
    std::string data;   // raw stream data
    bool ok;
    std::string expect; // decoded bytes when ok
};

// Each row begins with its PNG filter tag, one byte, followed by the column bytes. Rows containing
// zero bytes must be built with an explicit length, or the string would stop at the zero.
std::string png_rows(const std::vector<std::string>& rows) {
    std::string s;
    for (const auto& r : rows) s += r;
    return figtest::deflate(s);
}

TEST(PdfReader, DecodesFiltersAndPredictors) {
    using std::string;
    const string plain = "Hello, figure!";
    // Worked values: an odd last hex digit is padded, so "7>" gives 0x70. In ASCII85, z is four
    // zero bytes and "!!" one more, while "uuuuu" is 4437053124, above the 32-bit maximum. PNG up
    // adds the row above: 1 1 1 over 1 2 3 gives 2 3 4. The average row 2 2 2 under 1 2 3 gives 2
    // 4 5, halves rounded down. TIFF adds the same colour one pixel back: 1 2 3 4 with two colours
    // gives 1 2 4 6, and the 4-bit samples 1 1 1 F give 1 2 3 2, wrapping at 16.
    const FilterCase cases[] = {
        {"no filter", "", plain, true, plain},
        {"flate", "/Filter /FlateDecode", figtest::deflate(plain), true, plain},
        {"hex", "/Filter /ASCIIHexDecode", "48 65\n6c6C%c\n6F 7>", true, "Hello" + string(1, '\x70')},
        {"hex without >", "/Filter /ASCIIHexDecode", "4865", false, ""},
        {"hex bad digit", "/Filter /ASCIIHexDecode", "48x5>", false, ""},
        {"a85", "/Filter /ASCII85Decode", "87cURD]j7BEbo7~>", true, "Hello world"},
        {"a85 z", "/Filter /ASCII85Decode", "z!!~>", true, string(5, '\0')},
        {"a85 overflow", "/Filter /ASCII85Decode", "uuuuu~>", false, ""},
        {"a85 lone final char", "/Filter /ASCII85Decode", "87cURD~>", false, ""},
        {"a85 without ~>", "/Filter /ASCII85Decode", "87cUR", false, ""},
        {"chain", "/Filter [/ASCIIHexDecode /FlateDecode]", "", true, plain},
        {"unknown filter", "/Filter /LZWDecode", plain, false, ""},
        {"truncated flate", "/Filter /FlateDecode", figtest::deflate(plain).substr(0, 8), false, ""},
        // PNG predictors: rows of 3 columns.
        {"png up", "/Filter /FlateDecode /DecodeParms << /Predictor 12 /Columns 3 >>",
         png_rows({string("\2\1\2\3", 4), string("\2\1\1\1", 4)}), true, string("\1\2\3\2\3\4", 6)},
        {"png 12 with a sub row", "/Filter /FlateDecode /DecodeParms << /Predictor 12 /Columns 3 >>",
         png_rows({string("\1\1\2\3", 4)}), false, ""},
        {"png 15 mixed", "/Filter /FlateDecode /DecodeParms << /Predictor 15 /Columns 3 >>",
         png_rows({string("\1\1\1\1", 4), string("\4\0\0\0", 4), string("\3\2\2\2", 4)}), true,
         string("\1\2\3\1\2\3\2\4\5", 9)},
        {"png partial row dropped", "/Filter /FlateDecode /DecodeParms << /Predictor 10 /Columns 3 >>",
         png_rows({string("\0abc", 4), string("\0d", 2)}), true, "abc"},
        {"png bad tag", "/Filter /FlateDecode /DecodeParms << /Predictor 15 /Columns 3 >>",
         png_rows({string("\5abc", 4)}), false, ""},
        {"tiff 8 bit", "/Filter /FlateDecode /DecodeParms << /Predictor 2 /Colors 2 /Columns 2 >>",
         figtest::deflate(string("\1\2\3\4", 4)), true, string("\1\2\4\6", 4)},
        {"tiff 16 bit", "/Filter /FlateDecode /DecodeParms << /Predictor 2 /BitsPerComponent 16 /Columns 2 >>",
         figtest::deflate(string("\0\xFF\0\1", 4)), true, string("\0\xFF\1\0", 4)},
        {"tiff 4 bit", "/Filter /FlateDecode /DecodeParms << /Predictor 2 /BitsPerComponent 4 /Columns 4 >>",
         figtest::deflate(string("\x11\x1F", 2)), true, string("\x12\x32", 2)},
        {"unknown predictor", "/Filter /FlateDecode /DecodeParms << /Predictor 3 >>", figtest::deflate(plain),
         false, ""},
        {"bad bits", "/Filter /FlateDecode /DecodeParms << /Predictor 12 /BitsPerComponent 3 >>",
         figtest::deflate(plain), false, ""},
        {"parms not a dict", "/Filter /FlateDecode /DecodeParms [<< >>]", figtest::deflate(plain), false, ""},
        {"parms array with null", "/Filter [/FlateDecode] /DecodeParms [null]", figtest::deflate(plain), true, plain},
        {"parms array length", "/Filter [/FlateDecode] /DecodeParms [null null]", figtest::deflate(plain), false, ""},
    };
    for (const FilterCase& c : cases) {
        SCOPED_TRACE(c.name);
        string data = c.data;
        // The table leaves this case's data empty because it is built here: the deflated text
        // written as hex, so the filters must be undone in the order the array lists them.
        if (string(c.name) == "chain") {
            string z = figtest::deflate(plain);
            static const char* hex = "0123456789ABCDEF";
            // ch is unsigned so that bytes from 0x80 up give an index of 8 to 15 and not a
            // negative one.
            for (unsigned char ch : z) data += string{hex[ch >> 4], hex[ch & 15]};
            data += ">";
        }
        pdf_doc doc;
        string text = stream_obj(c.dict, data);
        pdf_object* s = parse(&doc, text);
        ASSERT_TRUE(s && s->kind == k_stream);
        decoded out;
        // An assertion, not an expectation, so that out is not read when the decoding result was
        // not the one foreseen.
        ASSERT_EQ(decode(&doc, s, &out), c.ok);
        if (c.ok) {
            // Compared by length, as several expected results contain zero bytes.
            EXPECT_EQ(string(reinterpret_cast<const char*>(out.bytes), out.length), c.expect);
        }
    }
}

TEST(PdfReader, FlateOutputIsCappedAtSixtyFourMebibytes) {
    for (size_t size : {inflate_limit, inflate_limit + 1}) {
        pdf_doc doc;
        // A run of one letter deflates to very little, so the limit is met by the output and not
        // by the size of the input. Exactly inflate_limit bytes pass; one more fails the decoding
        // instead of cutting the output short.
        std::string text = stream_obj("/Filter /FlateDecode", figtest::deflate(std::string(size, 'a')));
        pdf_object* s = parse(&doc, text);
        ASSERT_TRUE(s);
        decoded out;
        EXPECT_EQ(decode(&doc, s, &out), size == inflate_limit) << size;
        if (size == inflate_limit) {
            EXPECT_EQ(out.length, size);
        }
    }
}

TEST(PdfReader, ObjectStreamEntriesAreCheckedAgainstTheirIndex) {
    std::string good = figtest::three_pages().build(true);
    // An entry whose index in the object stream holds another object answers null.
    Doc d(good);
    ASSERT_NE(d.root, nullptr);
    // Type 2 marks an object held in an object stream. The edit below only makes sense for such
    // entries, where generation is the index.
    EXPECT_EQ(d.doc.table[2].type, 2);
    d.doc.table[3].generation = 0;  // object 3 claims index 0, which holds object 1
    EXPECT_EQ(get_object(&d.doc, 3, 0), &null_obj);
    EXPECT_FALSE(d.doc.broken);
}

TEST(PdfReader, ArenaLimitMakesTheDocumentUnusable) {
    pdf_doc doc;
    EXPECT_NE(arena_alloc(&doc, 100), nullptr);
    // The request alone equals the limit, and 100 bytes are already taken, so the total goes over.
    EXPECT_EQ(arena_alloc(&doc, arena_limit), nullptr);
    EXPECT_TRUE(doc.arena_failed);
    EXPECT_TRUE(doc.broken);
    EXPECT_EQ(arena_alloc(&doc, 16), nullptr) << "a failed arena stays failed";
    // Even a single number needs arena memory, so nothing can be parsed any more.
    EXPECT_EQ(parse(&doc, "1"), nullptr);
}

}  // namespace
