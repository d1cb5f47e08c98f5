// Host lines: the strict JSON reader's fault texts, op records and their fault texts,
// the dpi rule, and the event shapes.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "jsonx.h"
#include "protocol.h"
#include "protocol_json.h"
#include "server.h"

using namespace vornd;
using namespace vornd::protocol;
using nlohmann::json;

namespace {

// What the host is told about a line: the op's name, or the rejection / unknown-op
// message with the op_id it carries.
struct Answer {
    std::string kind;  // "op", "rejected", "unknown"
    std::string text;  // op name, rejection message, or unknown op message
    // Absent when the line is not valid JSON, has no op_id, or gives one that is not a string,
    // such as `"op_id":3`. An empty string still counts as an id.
    std::optional<std::string> op_id;
};

// Tries Op, then UnknownOp, and takes whatever is left as Rejected. std::get throws if parse_line
// ever yields some other alternative, so a new outcome fails the test instead of passing as one of
// the three.
Answer answer(std::string_view line) {
    auto p = parse_line(line);
    if (auto* op = std::get_if<Op>(&p)) return {"op", std::string(op->name()), op->op_id()};
    if (auto* u = std::get_if<UnknownOp>(&p)) return {"unknown", unknown_op_message(u->name), u->op_id};
    auto& r = std::get<Rejected>(p);
    return {"rejected", r.message, r.op_id};
}

}  // namespace

TEST(StrictJson, FaultTextsWithTheirPositions) {
    struct Case {
        const char* line;
        const char* fault;
    };
    const Case cases[] = {
        {"{", "EOF while parsing an object at line 1 column 1"},
        {"[", "EOF while parsing a list at line 1 column 1"},
        {"[1,", "EOF while parsing a value at line 1 column 3"},
        {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
        {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
        {"{\"a", "EOF while parsing a string at line 1 column 3"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
        {"tru", "EOF while parsing a value at line 1 column 3"},
        {"trux", "expected ident at line 1 column 4"},
        {"{\"a\":nul}", "expected ident at line 1 column 9"},
        {"}", "expected value at line 1 column 1"},
        {"{\"a\":x}", "expected value at line 1 column 6"},
        {"\"\\q\"", "invalid escape at line 1 column 3"},
        {"\"\\u12G4\"", "invalid escape at line 1 column 6"},
        {"01", "invalid number at line 1 column 2"},
        {"-x", "invalid number at line 1 column 2"},
        {"1.e5", "invalid number at line 1 column 3"},
        {"1e400", "number out of range at line 1 column 5"},
        {"\"\\uDC00\"", "invalid unicode code point at line 1 column 4"},
        {"\"\\uD800x\"", "unexpected end of hex escape at line 1 column 8"},
        {"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 10"},
        {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"{\"a\":1,}", "trailing comma at line 1 column 8"},
        {"{} {}", "trailing characters at line 1 column 4"},
        {"[1]\n x", "trailing characters at line 2 column 2"},
    };
    for (const auto& c : cases) {
        auto r = read_json_strict(c.line);
        // Must be an ASSERT: for a line the reader accepted, the std::get below would throw. The
        // line is streamed because the table has no other label to tell which case failed.
        ASSERT_TRUE(std::holds_alternative<JsonFault>(r)) << c.line;
        EXPECT_EQ(std::get<JsonFault>(r).describe(), c.fault) << c.line;
    }
}

TEST(StrictJson, ReadsValuesKeepingIntegersAndTheLastOfTwoNames) {
    auto r = read_json_strict(R"( {"b":1,"a":-2,"a":3,"big":18446744073709551616,"s":"\u00e9\ud83d\ude00","f":2.0} )");
    ASSERT_TRUE(std::holds_alternative<json>(r));
    const json& v = std::get<json>(r);
    // The default nlohmann object sorts its members by name, so the order differs from the input.
    // Of the two values for `a` the later one, 3, remains. `f` keeps its `.0`, and `big` shows the
    // rounding of a double.
    EXPECT_EQ(v.dump(), R"({"a":3,"b":1,"big":1.8446744073709552e+19,"f":2.0,"s":"é😀"})");
    EXPECT_TRUE(v["b"].is_number_unsigned());
    EXPECT_TRUE(v["big"].is_number_float());
    // This is the lowest signed 64-bit value, so it must still be held as an integer. Reading the
    // digits as a positive number first and negating afterwards would overflow, since
    // 9223372036854775808 does not fit the signed type.
    EXPECT_TRUE(std::get<json>(read_json_strict("-9223372036854775808")).is_number_integer());
    // Too small for a double is accepted, while too large, such as 1e400, is a fault.
    EXPECT_TRUE(std::get<json>(read_json_strict("1e-400")).is_number_float());
}

// The limit counts open containers: 127 nested lists are read, and the bracket that opens the
// 128th is the one reported, hence column 128.
TEST(StrictJson, NestingBeyond127IsRefused) {
    std::string ok = std::string(127, '[') + std::string(127, ']');
    EXPECT_TRUE(std::holds_alternative<json>(read_json_strict(ok)));
    std::string deep = std::string(128, '[') + std::string(128, ']');
    auto r = read_json_strict(deep);
    ASSERT_TRUE(std::holds_alternative<JsonFault>(r));
    EXPECT_EQ(std::get<JsonFault>(r).describe(), "recursion limit exceeded at line 1 column 128");
    // The same inside an op line: a rejection, not a crash, however deep.
    std::string line = R"({"op":"status","op_id":"d","x":)" + std::string(100000, '[');
    // The enclosing object is the first level, so only 126 of the brackets fit and the 127th is
    // refused. The text before the brackets is 31 bytes long, and 31 + 127 gives column 158. The
    // reader has to stop there and not recurse through all 100000.
    auto a = answer(line);
    EXPECT_EQ(a.kind, "rejected");
    EXPECT_EQ(a.text, "not valid JSON: recursion limit exceeded at line 1 column 158");
}

// Three outcomes are told apart. Text that is not exactly one JSON value is rejected without an
// id; valid JSON whose `op` is missing, not a string or not a known name is unknown; a known op
// with a member that does not read is rejected under its own name. Op names are case-sensitive, so
// `Hello` is unknown.
TEST(HostLines, MalformedLinesAndOpRecordsGetTheirExactAnswers) {
    struct Case {
        const char* line;
        const char* kind;
        const char* text;
        std::optional<std::string> op_id;
    };
    // One fault is reported per line, and its choice does not follow the order of the text: `view`
    // complains about `first` although the bad `last` comes earlier. A wrong type also wins over a
    // missing member, as in `open` with `"root":5` and no project_id. Null is accepted for
    // `client` but refused for `project_id` and `page_reasons`. A `page` of 4294967296, which is
    // 2^32, is too big for `render` yet fine for `synctex_inverse`.
    const Case cases[] = {
        // Not JSON, or more than one value.
        {"{", "rejected", "not valid JSON: EOF while parsing an object at line 1 column 1", std::nullopt},
        {R"({"op":"close","op_id":"a"}{"op":"close","op_id":"b"})", "rejected",
         "not valid JSON: trailing characters at line 1 column 27", std::nullopt},
        // Valid JSON but no op.
        {"42", "unknown", "unknown op \"<missing>\"", std::nullopt},
        {"\"hello\"", "unknown", "unknown op \"<missing>\"", std::nullopt},
        {"null", "unknown", "unknown op \"<missing>\"", std::nullopt},
        {R"(["hello","h",2])", "unknown", "unknown op \"<missing>\"", std::nullopt},
        {R"({"op":"frobnicate","op_id":"x1"})", "unknown", "unknown op \"frobnicate\"", "x1"},
        {R"({"op":"Hello","op_id":"x1"})", "unknown", "unknown op \"Hello\"", "x1"},
        {R"({"op":7,"op_id":"x1"})", "unknown", "unknown op \"<missing>\"", "x1"},
        {R"({"op":"a\"b\\c\n","op_id":3})", "unknown", "unknown op \"a\\\"b\\\\c\\n\"", std::nullopt},
        // Known ops whose members do not read.
        {R"({"op":"hello","op_id":7,"protocol":2})", "rejected",
         "invalid hello op: invalid type: integer `7`, expected a string", std::nullopt},
        {R"({"op":"hello","op_id":"x2"})", "rejected", "invalid hello op: missing field `protocol`", "x2"},
        {R"({"op":"status"})", "rejected", "invalid status op: missing field `op_id`", std::nullopt},
        {R"({"op":"hello","op_id":"h","protocol":2.0})", "rejected",
         "invalid hello op: invalid type: floating point `2.0`, expected u64", "h"},
        {R"({"op":"hello","op_id":"h","protocol":-1})", "rejected",
         "invalid hello op: invalid value: integer `-1`, expected u64", "h"},
        {R"({"op":"hello","op_id":"h","protocol":"2"})", "rejected",
         "invalid hello op: invalid type: string \"2\", expected u64", "h"},
        {R"({"op":"render","op_id":"r","page":4294967296})", "rejected",
         "invalid render op: invalid value: integer `4294967296`, expected u32", "r"},
        {R"({"op":"render","op_id":"r","page":-3})", "rejected",
         "invalid render op: invalid value: integer `-3`, expected u32", "r"},
        {R"({"op":"open","op_id":"o","project_id":null,"root":"main.tex"})", "rejected",
         "invalid open op: invalid type: null, expected a string", "o"},
        {R"({"op":"open","op_id":"o","root":5})", "rejected",
         "invalid open op: invalid type: integer `5`, expected a string", "o"},
        {R"({"op":"open","op_id":"o","project_id":"p","root":"m","options":{"raster":{"dpi":"x"}}})", "rejected",
         "invalid open op: invalid type: string \"x\", expected f64", "o"},
        {R"({"op":"open","op_id":"o","project_id":"p","root":"m","options":[]})", "rejected",
         "invalid open op: invalid type: sequence, expected struct OpenOptions", "o"},
        {R"({"op":"open","op_id":"o","project_id":"p","root":"m","options":{"raster":{"page_reasons":null}}})",
         "rejected", "invalid open op: invalid type: null, expected a boolean", "o"},
        {R"({"op":"view","op_id":"v","last":"9","first":"0"})", "rejected",
         "invalid view op: invalid type: string \"0\", expected u32", "v"},
        {R"({"op":"compile","op_id":"c","Edit_id":"e"})", "rejected", "invalid compile op: missing field `edit_id`", "c"},
        {R"({"op":"compile","op_id":"c","edit-id":"e"})", "rejected", "invalid compile op: missing field `edit_id`", "c"},
        {R"({"op":"compile","op_id":"c","edit_id":"e","changed":["a",1]})", "rejected",
         "invalid compile op: invalid type: integer `1`, expected a string", "c"},
        {R"({"op":"compile","op_id":"c","edit_id":"e","changed":"a"})", "rejected",
         "invalid compile op: invalid type: string \"a\", expected a sequence", "c"},
        {R"({"op":"compile","op_id":"c","edit_id":"e","active":{"path":"a","line":true}})", "rejected",
         "invalid compile op: invalid type: boolean `true`, expected u64", "c"},
        {R"({"op":"stage","op_id":"s","files":[{"path":"a","text":"x"},7]})", "rejected",
         "invalid stage op: invalid type: integer `7`, expected struct StageFile", "s"},
        {R"({"op":"stage","op_id":"s","files":[{"text":"x"}]})", "rejected", "invalid stage op: missing field `path`",
         "s"},
        {R"({"op":"stage","op_id":"s","clean":1,"files":[]})", "rejected",
         "invalid stage op: invalid type: integer `1`, expected a boolean", "s"},
        {R"({"op":"synctex_inverse","op_id":"i","page":0,"x":{},"y":1})", "rejected",
         "invalid synctex_inverse op: invalid type: map, expected f64", "i"},
        {R"({"op":"cancel","op_id":"k"})", "rejected", "invalid cancel op: missing field `scope`", "k"},
        {R"({"op":"bootstrap_tl","op_id":"b","packages":[null]})", "rejected",
         "invalid bootstrap_tl op: invalid type: null, expected a string", "b"},
        // Reads: unknown members skipped, empty op_id, null optional members.
        {R"({"op":"status","op_id":"s","verbose":true})", "op", "status", "s"},
        {R"({"op":"status","op_id":""})", "op", "status", ""},
        {R"({"op":"hello","op_id":"h","protocol":1,"client":null})", "op", "hello", "h"},
        {R"({"op":"synctex_inverse","op_id":"i","page":4294967296,"x":3,"y":-1.5})", "op", "synctex_inverse", "i"},
        {R"({"op":"stage","op_id":"s","files":[{"path":"a","text":"x","base64":"eA=="},{"path":"b"}]})", "op", "stage",
         "s"},
    };
    for (const auto& c : cases) {
        Answer a = answer(c.line);
        EXPECT_EQ(a.kind, c.kind) << c.line;
        EXPECT_EQ(a.text, c.text) << c.line;
        // Compares optionals, so an absent id and an empty one differ: `"op_id":""` must come back
        // as a present, empty string.
        EXPECT_EQ(a.op_id, c.op_id) << c.line;
    }
}

TEST(HostLines, OpRecordsTakeTheirDefaults) {
    auto p = parse_line(R"({"op":"compile","op_id":"c","edit_id":"e"})");
    // The pointer is taken from the op held in p, so it must not be used once p is assigned the
    // next line. The later blocks follow the same order: parse, get, check.
    const auto* c = std::get<Op>(p).get<Compile>();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->wait, "fast");
    EXPECT_TRUE(c->changed.empty());
    EXPECT_FALSE(c->active);

    p = parse_line(R"({"op":"synctex_inverse","op_id":"i","page":4294967296,"x":3,"y":1})");
    const auto* inv = std::get<Op>(p).get<SynctexInverse>();
    // 4294967296 would turn into 0 if the page were narrowed to 32 bits anywhere on the way.
    EXPECT_EQ(inv->page, 4294967296u);
    // The line has the integer `3`; a coordinate accepts it and stores it as a double.
    EXPECT_EQ(inv->x, 3.0);
    EXPECT_FALSE(inv->source);

    p = parse_line(R"({"op":"open","op_id":"o","project_id":"p","root":"main.tex","options":{"raster":{}}})");
    const auto* o = std::get<Op>(p).get<Open>();
    EXPECT_FALSE(o->engine);
    // An empty `raster` object is present, which is not the same as a missing one. The ASSERT also
    // protects the dereferences of options and raster that follow.
    ASSERT_TRUE(o->options && o->options->raster);
    EXPECT_FALSE(o->options->raster->format);
    EXPECT_FALSE(o->options->raster->page_reasons);
    EXPECT_FALSE(o->options->epoch);

    p = parse_line(R"({"op":"stage","op_id":"s","files":[{"path":"a","base64":"eA=="}]})");
    const auto* s = std::get<Op>(p).get<Stage>();
    EXPECT_FALSE(s->clean);
    ASSERT_EQ(s->files.size(), 1u);
    // The payload stays in its encoded form; parsing the line does not decode it. With `text` left
    // empty, a file sent as base64 can be told from one sent as text.
    EXPECT_EQ(s->files[0].base64, "eA==");
    EXPECT_FALSE(s->files[0].text);
}

// The range is checked on the value as given and only then is it rounded. That is why 2400.1 is
// refused although it would round to an allowed 2400. Halves round away from zero: 2.5 becomes 3
// and 96.5 becomes 97, where rounding to the even neighbour would give 2 and 96.
TEST(HostLines, RasterDpiRule) {
    struct Case {
        double dpi;
        std::optional<double> accepted;
        // Null for accepted values, and also for 1e300, whose refusal is too long to spell out and
        // is checked by its beginning instead.
        const char* refusal;
    };
    const double inf = std::numeric_limits<double>::infinity();
    const Case cases[] = {
        {0.5, 1, nullptr},
        {96.5, 97, nullptr},
        {2.5, 3, nullptr},
        {2400, 2400, nullptr},
        {110, 110, nullptr},
        {0.49, std::nullopt, "dpi 0.49 outside 0.5..=2400 (rounded to an integer, 1..=2400)"},
        {2400.1, std::nullopt, "dpi 2400.1 outside 0.5..=2400 (rounded to an integer, 1..=2400)"},
        {3000, std::nullopt, "dpi 3000 outside 0.5..=2400 (rounded to an integer, 1..=2400)"},
        {0.25, std::nullopt, "dpi 0.25 outside 0.5..=2400 (rounded to an integer, 1..=2400)"},
        {-1, std::nullopt, "dpi -1 outside 0.5..=2400 (rounded to an integer, 1..=2400)"},
        {inf, std::nullopt, "dpi inf outside 0.5..=2400 (rounded to an integer, 1..=2400)"},
        {std::nan(""), std::nullopt, "dpi NaN outside 0.5..=2400 (rounded to an integer, 1..=2400)"},
        {1e300, std::nullopt, nullptr},
    };
    for (const auto& c : cases) {
        auto r = check_raster_dpi(c.dpi);
        if (c.accepted) {
            ASSERT_TRUE(std::holds_alternative<double>(r)) << c.dpi;
            EXPECT_EQ(std::get<double>(r), *c.accepted);
        } else {
            ASSERT_TRUE(std::holds_alternative<std::string>(r)) << c.dpi;
            if (c.refusal) EXPECT_EQ(std::get<std::string>(r), c.refusal);
            else {
                // Plain decimal notation, never an exponent.
                EXPECT_TRUE(std::get<std::string>(r).starts_with("dpi 10000000000000000525")) << std::get<std::string>(r);
                // The double nearest to 1e300 is not an exact power of ten, so its full expansion
                // shows 525 after sixteen zeros. The prefix above checks those digits, and this
                // search rules out an exponent further along.
                EXPECT_EQ(std::get<std::string>(r).find("e+"), std::string::npos);
            }
        }
    }
}

TEST(Events, BuildersWriteCompactLinesInByteOrder) {
    // Members of the result are merged into the event and can replace the default `"ok":true`, as
    // `ok` does here. A result that is not an object, such as the 5 or the null below, adds
    // nothing and is dropped.
    EXPECT_EQ(jsonx::dump(ev::done_ok("a", {{"n_pages", 3}, {"ok", false}})),
              R"({"ev":"done","n_pages":3,"ok":false,"op_id":"a"})");
    EXPECT_EQ(jsonx::dump(ev::done_ok("a", 5)), R"({"ev":"done","ok":true,"op_id":"a"})");
    EXPECT_EQ(jsonx::dump(ev::done_ok("a", nullptr)), R"({"ev":"done","ok":true,"op_id":"a"})");
    EXPECT_EQ(jsonx::dump(ev::done_err("a", "infra:protocol", "bad")),
              R"({"error":{"code":"infra:protocol","message":"bad"},"ev":"done","ok":false,"op_id":"a"})");
    // Absent ids and a false `first_changed` are left out entirely, while a zero is still written,
    // as `page` and `truncate` show below. The integer arguments are page, gen and n_pages, in
    // that order; different values here expose a swap.
    EXPECT_EQ(jsonx::dump(ev::page_dirty(std::nullopt, std::nullopt, 3, 7, 4, false)),
              R"({"ev":"page_dirty","gen":7,"n_pages":4,"page":3})");
    EXPECT_EQ(jsonx::dump(ev::page_dirty("o", "e", 0, 1, 1, true)),
              R"({"edit_id":"e","ev":"page_dirty","first_changed":true,"gen":1,"n_pages":1,"op_id":"o","page":0})");
    EXPECT_EQ(jsonx::dump(ev::log("o", "e", 0, "x")), R"({"append":"x","edit_id":"e","ev":"log","op_id":"o","truncate":0})");
    // Four neighbouring integers that the compiler cannot tell apart: page, gen, pages_known,
    // held_ms. Each has its own value so that an exchange shows up.
    EXPECT_EQ(jsonx::dump(ev::render_held("o", 2, 5, 1, 1500)),
              R"({"ev":"render_held","gen":5,"held_ms":1500,"op_id":"o","page":2,"pages_known":1})");
    // Floats keep a fraction, non-finite ones are null, invalid UTF-8 is replaced.
    json e = {{"ev", "x"}, {"w", 72.0}, {"h", std::nan("")}, {"t", std::string("a\xff")}, {"Z", 1}, {"é", 2}};
    // Byte order puts `Z` before the lower-case names and `é`, which starts with 0xC3, after them.
    // nlohmann's plain dump() throws on the stray 0xFF, so this also checks that an event with
    // broken text still gets written, with U+FFFD in its place.
    EXPECT_EQ(jsonx::dump(e), "{\"Z\":1,\"ev\":\"x\",\"h\":null,\"t\":\"a\xEF\xBF\xBD\",\"w\":72.0,\"\xC3\xA9\":2}");
}

TEST(Events, ReplyHelpers) {
    // Being null is not enough to be removed: `tree_release` goes but `x` stays. A value that is
    // not an object, like the array below, comes back unchanged.
    EXPECT_EQ(server::strip_nulls({{"tree_release", nullptr}, {"x", nullptr}}), json({{"x", nullptr}}));
    EXPECT_EQ(server::strip_nulls({{"tree_release", "2025"}}), json({{"tree_release", "2025"}}));
    EXPECT_EQ(server::strip_nulls(json::array({nullptr})), json::array({nullptr}));
    // The folder itself does not count as generated, only paths below it, and the comparison is
    // case-sensitive.
    EXPECT_FALSE(server::is_generated_rel(".vornd"));
    EXPECT_TRUE(server::is_generated_rel(".vornd/build/main.pdf"));
    EXPECT_FALSE(server::is_generated_rel(".VORND/x"));
    // The object is returned whole, and only when `active` is the boolean true. The number 1,
    // false and a missing member all give nothing.
    EXPECT_EQ(server::active_auto_install({{"active", true}, {"tl_root", "/t"}}), json({{"active", true}, {"tl_root", "/t"}}));
    EXPECT_FALSE(server::active_auto_install({{"active", 1}}));
    EXPECT_FALSE(server::active_auto_install({{"active", false}}));
    EXPECT_FALSE(server::active_auto_install(json::object()));
    // The ends hold U+3000 and U+00A0, which a trim limited to ASCII blanks would leave in place.
    // Text made only of such characters, as in the next check, becomes empty.
    EXPECT_EQ(trim_unicode_ws("\xE3\x80\x80 \t{}\xC2\xA0\r"), "{}");
    EXPECT_EQ(trim_unicode_ws(" \xE2\x80\xA8 "), "");
    // E3 C0 80 differs from U+3000, which is E3 80 80, in the middle byte alone, and C0 cannot
    // continue a sequence. Trimming has to decode whole characters to see that.
    EXPECT_EQ(trim_unicode_ws("\xE3\xC0\x80x"), "\xE3\xC0\x80x") << "bytes that are not UTF-8 are kept";
}
