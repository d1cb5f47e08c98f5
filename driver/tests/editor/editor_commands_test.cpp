/*
 * Feeds one command at a time, as an S-expression (protocol 0) or JSON (protocol 1), through the
 * protocol parser and editor_parse, then checks what came out. parse_command makes the whole round
 * trip and returns a Parsed, which keeps three results apart: an accepted command, a rejection
 * with a diagnostic on standard error, and a raised error. The protocol is a global setting, so it
 * is chosen before parsing and put back to 0 afterwards.
 */
#include "editor_commands.h"

#include <gtest/gtest.h>

#include <string>

#include "editor_messages.h"
#include "protocol_parser.h"

namespace {

// Parses one command and hands it to editor_parse; reports what came out.
struct Parsed {
    bool accepted = false;
    editor_command cmd{};
    std::string diagnostic;  // standard error
    std::string thrown;      // message of a raised error
    std::string path, text;  // copies of the strings the command points at (the stack is gone)
};

// Each call builds its own context, value stack and parser, so one case cannot leave values behind
// for the next.
Parsed parse_command(int protocol, const std::string& input) {
    Parsed out;
    editor_set_protocol(protocol);
    qvl_ctx* ctx = qvl_new_ctx();
    vstack* vs = vstack_new(ctx);
    prot_parser p;
    prot_initialize(&p, protocol);
    testing::internal::CaptureStderr();
    qvl_try(ctx) {
        const char* end = prot_parse(ctx, &p, vs, input.data(), input.data() + input.size());
        // Throwing here puts the message in thrown, so a test input with a missing bracket cannot
        // pass for a rejection by editor_parse.
        if (!end) qvl_throw(ctx, 0, "incomplete test input");
        vstack_val all = vstack_get_values(ctx, vs);
        out.accepted = editor_parse(ctx, vs, val_array_get(ctx, vs, all, 0), &out.cmd);
        // mode says which member of u is filled, so it is tested before one is read. The text is
        // copied by its length rather than up to a zero byte.
        if (out.accepted && out.cmd.mode == EDIT_CHANGE) {
            out.path = out.cmd.u.change.path;
            out.text.assign(out.cmd.u.change.text, static_cast<size_t>(out.cmd.u.change.length));
        }
        if (out.accepted && out.cmd.mode == EDIT_RASTER_CONFIG) out.text = out.cmd.u.raster_config.format;
    }
    qvl_catch(ctx) { out.thrown = qvl_err_caught_message(ctx); }
    // Reached after a raised error too, because the catch above ends it. The capture must be
    // closed on both paths: googletest aborts if a second one starts while the first is open.
    out.diagnostic = testing::internal::GetCapturedStderr();
    vstack_free(ctx, vs);
    qvl_drop_ctx(ctx);
    editor_set_protocol(0);
    return out;
}

TEST(EditorCommands, RejectionsWriteOneDiagnosticLine) {
    struct Case {
        int protocol;
        const char* input;
        const char* diagnostic;
    };
    // Whole-number fields are not rounded: 2.9 does not become page 2 nor -0.5 page 0, and
    // 2147483648 is one past the largest int32_t. Verbs are case-sensitive, and a quoted verb is
    // refused in an S-expression though JSON takes it.
    const Case cases[] = {
        {0, "(42)", "[command] invalid (no verb)\n"},
        {0, "(\"open\" \"a\" \"b\")", "[command] invalid (no verb)\n"},
        {0, "()", "[command] invalid (empty array)\n"},
        {1, "\"open\"", "[command] invalid (not an array)\n"},
        {0, "(frobnicate)", "[command] unknown verb: frobnicate\n"},
        {0, "(Open \"a\" \"b\")", "[command] unknown verb: Open\n"},
        {0, "(dump-xdv \"a\" \"b\")", "[command] dump-xdv: invalid arity\n"},
        {0, "(dump-file \"a\")", "[command] dump-file: invalid arity\n"},
        {0, "(synctex-inverse 1 2)", "[command] synctex-inverse: invalid arity\n"},
        {0, "(open a \"b\")", "[command] open: invalid arguments\n"},
        {0, "(render-page 2.9)", "[command] render-page: invalid arguments\n"},
        {0, "(render-page -0.5)", "[command] render-page: invalid arguments\n"},
        {0, "(render-page 2147483648)", "[command] render-page: invalid arguments\n"},
        {1, "[\"change\", \"a\", 1e300, 0, \"x\"]", "[command] change: invalid arguments\n"},
        {1, "[\"change-range\", \"a\", 0, 1.5, 0, 2, \"x\"]", "[command] change-range: invalid arguments\n"},
        {0, "(synctex-inverse \"id\" 0 1 2)", "[command] synctex-inverse: invalid arguments\n"},
        {0, "(raster-config \"110\" 1 png)", "[command] raster-config: invalid arguments\n"},
    };
    for (const Case& c : cases) {
        Parsed r = parse_command(c.protocol, c.input);
        EXPECT_FALSE(r.accepted) << c.input;
        EXPECT_EQ(r.diagnostic, c.diagnostic) << c.input;
        // An empty thrown shows that the command was turned down by the return value, not by a
        // raised error.
        EXPECT_EQ(r.thrown, "") << c.input;
    }
}

TEST(EditorCommands, TypeErrorsOfUiVerbsAreRaised) {
    struct Case {
        int protocol;
        const char* input;
        const char* thrown;
    };
    // The second case has a list one short of three, so the failure comes from fetching the
    // element and the message names val_array_get. The last one needs a real JSON boolean, whereas
    // the S-expression form takes the number 0.
    const Case cases[] = {
        {0, "(theme (1 2 x) (1 2 3))", "val_number: value is not a number"},
        {0, "(theme (1 2) (1 2 3))", "val_array_get: invalid context"},
        {0, "(move-window 1 2 3 \"4\")", "val_number: value is not a number"},
        {1, "[\"stay-on-top\", 1]", "val_bool: value is not a bool"},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_command(c.protocol, c.input).thrown, c.thrown) << c.input;
}

TEST(EditorCommands, ChangesKeepLargeIntegersExact) {
    // 16777217 is 2^24 + 1, the first whole number a float cannot hold: passing through one would
    // give 16777216. Likewise 33554433, 2^25 + 1, would drop to 33554432.
    Parsed plain = parse_command(0, "(change \"doc.tex\" 16777217 33554433 \"new\")");
    ASSERT_TRUE(plain.accepted) << plain.diagnostic;
    EXPECT_EQ(plain.cmd.u.change.change_kind, CHANGE_PLAIN);
    EXPECT_EQ(plain.cmd.u.change.numbers[0], 16777217);
    EXPECT_EQ(plain.cmd.u.change.numbers[1], 33554433);
    EXPECT_EQ(plain.path, "doc.tex");
    EXPECT_EQ(plain.text, "new");

    // The C++ literal leaves a backslash and an n for the JSON parser to decode, so the expected
    // text is four bytes: x, newline, y, newline.
    Parsed lines = parse_command(1, "[\"change-lines\", \"a.tex\", 3, 2, \"x\\ny\\n\"]");
    ASSERT_TRUE(lines.accepted);
    EXPECT_EQ(lines.cmd.u.change.change_kind, CHANGE_LINES);
    EXPECT_EQ(lines.text, "x\ny\n");

    // Columns count UTF-16 units: the text may hold characters outside the BMP.
    Parsed range = parse_command(1, "[\"change-range\", \"a.tex\", 0, 2, 2147483647, 4, \"\\ud83d\\ude00\"]");
    ASSERT_TRUE(range.accepted) << range.diagnostic;
    EXPECT_EQ(range.cmd.u.change.change_kind, CHANGE_RANGE);
    // 2147483647 is the largest int32_t and has to arrive unchanged, neither refused nor wrapped.
    const int32_t want[4] = {0, 2, 2147483647, 4};
    for (int i = 0; i < 4; i++) EXPECT_EQ(range.cmd.u.change.numbers[i], want[i]);
    EXPECT_EQ(range.text.size(), 6u);  // two surrogate halves, three bytes each
}

TEST(EditorCommands, AcceptedFormsFillTheirFields) {
    Parsed inv4 = parse_command(0, "(synctex-inverse 3 10.5 -2)");
    ASSERT_TRUE(inv4.accepted);
    EXPECT_EQ(inv4.cmd.mode, EDIT_SYNCTEX_INVERSE);
    // With three numbers there is no request id and -1 takes its place; with four, as in inv5
    // below, the first is the id.
    EXPECT_EQ(inv4.cmd.u.synctex_inverse.request_id, -1);
    EXPECT_EQ(inv4.cmd.u.synctex_inverse.page, 3);
    EXPECT_EQ(inv4.cmd.u.synctex_inverse.x, 10.5f);
    EXPECT_EQ(inv4.cmd.u.synctex_inverse.y, -2.0f);

    Parsed inv5 = parse_command(1, "[\"synctex-inverse\", 9, 0, 1, 2]");
    ASSERT_TRUE(inv5.accepted);
    EXPECT_EQ(inv5.cmd.u.synctex_inverse.request_id, 9);

    Parsed cfg = parse_command(0, "(raster-config 96.5 2 raw)");
    ASSERT_TRUE(cfg.accepted);
    EXPECT_EQ(cfg.cmd.u.raster_config.dpi, 96.5f);
    EXPECT_EQ(cfg.text, "raw");  // a symbol is fine here

    Parsed verb = parse_command(1, "[\"raster-window\", 2, 5]");
    ASSERT_TRUE(verb.accepted);  // JSON verbs may be strings
    EXPECT_EQ(verb.cmd.u.raster_window.first, 2);
    EXPECT_EQ(verb.cmd.u.raster_window.last, 5);

    // A payload of padding alone is accepted: the verb sets the base64 flag, and the parse does
    // not reject the command over its content.
    Parsed b64 = parse_command(0, "(open-base64 \"a\" \"====\")");
    ASSERT_TRUE(b64.accepted);
    EXPECT_EQ(b64.cmd.u.open.base64, 1);

    EXPECT_EQ(parse_command(0, "(dump-file \"a\" \"b\")").cmd.mode, EDIT_DUMP_FILE);
    EXPECT_EQ(parse_command(0, "(dump-xdv \"b\")").cmd.mode, EDIT_DUMP_XDV);

    struct Truth {
        int protocol;
        const char* input;
        int flag;
    };
    // S-expressions follow Lisp truth: nil gives 0, while the number 0 counts as true and gives 1.
    for (Truth t : {Truth{0, "(stay-on-top nil)", 0}, Truth{0, "(stay-on-top 0)", 1}, Truth{0, "(stay-on-top t)", 1},
                    Truth{1, "[\"stay-on-top\", false]", 0}, Truth{1, "[\"stay-on-top\", true]", 1}}) {
        Parsed r = parse_command(t.protocol, t.input);
        ASSERT_TRUE(r.accepted) << t.input;
        EXPECT_EQ(r.cmd.u.stay_on_top.flag, t.flag) << t.input;
    }
}

}  // namespace
