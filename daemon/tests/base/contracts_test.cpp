// The shared types every daemon module builds on: channel, reasons, errors, text forms.
#include <gtest/gtest.h>

#include <thread>

#include "channel.h"
#include "error.h"
#include "jsonx.h"
#include "msg.h"
#include "reasons.h"
#include "text.h"

using namespace vornd;
using namespace std::chrono_literals;

// Pins the behaviour of the base types by exact values, so a change to a wire code, a report
// layout or a text form shows up as a failed comparison. The channel tests follow messages from
// send to receive and on to the closed state, which depends on which handles are still alive. The
// reason tests take codes out to text and back, then count them by that text. The error tests
// build context chains and read them from the outside in. The remaining tests are mostly tables of
// input and expected text for the formatting and JSON helpers.
TEST(Channel, ManySendersOneReceiverClosesWhenAllSendersAreGone) {
    auto [tx, rx] = make_channel<int>();
    std::vector<std::thread> ts;
    // Each closure copies the sender while this thread builds it, so the original can be dropped
    // below even if some threads have not yet run.
    for (int t = 0; t < 4; ++t)
        ts.emplace_back([tx = tx, t] {
            for (int i = 0; i < 100; ++i) tx.send(t * 1000 + i);
        });
    { auto drop = std::move(tx); }
    for (auto& t : ts) t.join();
    // This loop ends only because no sender is left: with one still alive, recv would wait for
    // more after the 400th value instead of returning empty.
    std::vector<int> got;
    while (auto v = rx.recv()) got.push_back(*v);
    EXPECT_EQ(got.size(), 400u);
    // Each sender's messages arrive in its own order.
    for (int t = 0; t < 4; ++t) {
        // Sender 0's first value is 0, so the strict comparison needs a start below it. Dividing
        // by 1000 recovers the sender because i stays under 100: 3099 / 1000 is 3.
        int last = -1;
        for (int v : got)
            if (v / 1000 == t) {
                EXPECT_GT(v, last);
                last = v;
            }
    }
    EXPECT_TRUE(rx.closed());
}

TEST(Channel, ReceiveWithDeadlineTellsTimeoutFromClosed) {
    auto [tx, rx] = make_channel<std::string>();
    // Left unset on purpose of the call: recv_timeout fills it in, and it is what separates the
    // two kinds of empty result.
    RecvStatus st;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(rx.recv_timeout(30ms, &st));
    EXPECT_EQ(st, RecvStatus::Timeout);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 30ms);

    tx.send("queued");
    { auto drop = std::move(tx); }
    // What was queued before the last sender left is still delivered.
    auto v = rx.recv_timeout(1s, &st);
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, "queued");
    // The queue is now empty and no sender remains, so the status has to be Closed even though a
    // deadline was given.
    EXPECT_FALSE(rx.recv_timeout(1s, &st));
    EXPECT_EQ(st, RecvStatus::Closed);
}

TEST(Channel, SendFailsOnceTheReceiverIsGone) {
    auto [tx, rx] = make_channel<int>();
    // Nothing ever receives this value; the send succeeds because the receiver still exists, not
    // because the message was taken.
    EXPECT_TRUE(tx.send(1));
    { auto drop = std::move(rx); }
    EXPECT_FALSE(tx.send(2));
}

TEST(Channel, CarriesServerMessagesWithUndefinedPayloadTypes) {
    auto [tx, rx] = make_channel<server::Msg>();
    tx.send(server::Msg::Line{"{\"op\":\"hello\"}"});
    tx.send(server::Msg::TexExited{7});
    tx.send(server::Msg::BootstrapDone{"op1", server::Msg::BootstrapFailure{reasons::Kind::PkgRepoUnreachable, "down"}});
    // All three messages were sent on this thread already, so a receive that does not wait must
    // find them, in sending order.
    auto a = rx.try_recv();
    ASSERT_TRUE(a && a->is<server::Msg::Line>());
    EXPECT_EQ(a->get<server::Msg::Line>()->text, "{\"op\":\"hello\"}");
    auto b = rx.try_recv();
    ASSERT_TRUE(b && b->is<server::Msg::TexExited>());
    EXPECT_EQ(b->get<server::Msg::TexExited>()->child, 7u);
    auto c = rx.try_recv();
    ASSERT_TRUE(c && c->is<server::Msg::BootstrapDone>());
}

TEST(Reasons, CodesInTheirFixedOrder) {
    using reasons::Kind;
    using reasons::Reason;
    // An index belongs to the kind, not to the whole reason: both rows at 29 differ only in the
    // tool name, and both at 37 only in the cause. The detail shows up in the code's last part.
    struct Case {
        int index;
        Reason reason;
        const char* code;
    } cases[] = {
        {0, Kind::InfraSpawn, "infra:spawn"},
        {4, Kind::InfraPathNotAnsi, "infra:path_not_ansi"},
        {9, Kind::FastTimeout, "fast:timeout"},
        {25, Kind::FastNoPages, "fast:no_pages"},
        {29, Reason::auth_tool_missing("biber"), "auth:tool_missing:biber"},
        {29, Kind::AuthToolMissing, "auth:tool_missing:"},
        {35, Kind::LimitProcesses, "limit:processes"},
        {36, Kind::LimitFileSize, "limit:file_size"},
        {37, Reason::engine_mode_fallback(reasons::FallbackCause::HarfbuzzRenderer),
         "auth:engine_mode_fallback:harfbuzz_renderer"},
        {37, Reason::engine_mode_fallback(reasons::FallbackCause::DviPageRunaway),
         "auth:engine_mode_fallback:dvi_page_runaway"},
        {43, Kind::PublishServedCiteStore, "publish:served:cite_store"},
        {57, Kind::AuthMissingInput, "auth:missing_input"},
        {62, Reason::pkg_tool_missing("xz"), "pkg:tool_missing:xz"},
        {66, Kind::RasterFormatUnsupported, "raster:format_unsupported"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.reason.index(), c.index) << c.code;
        EXPECT_EQ(c.reason.code(), c.code);
        auto back = Reason::from_code(c.code);
        ASSERT_TRUE(back) << c.code;
        EXPECT_EQ(*back, c.reason) << c.code;
    }
    // Every kind has its own code, and every plain code reads back as its kind.
    std::set<std::string> seen;
    // The cast requires the kinds to be numbered from 0 to kReasonCount - 1 without gaps.
    for (int i = 0; i < reasons::kReasonCount; ++i) {
        Reason r(static_cast<Kind>(i));
        // insert reports false in its second member when the text is already there, which is how
        // two kinds sharing a code would be caught.
        EXPECT_TRUE(seen.insert(std::string(reasons::code_text(r.kind()))).second) << i;
        EXPECT_EQ(Reason::from_code(r.code())->index(), i);
    }
    // The prefix is a known one, but the cause must be a known name too, unlike the tool name in
    // auth:tool_missing, which may even be empty.
    EXPECT_FALSE(Reason::from_code("auth:engine_mode_fallback:nonsense"));
    EXPECT_FALSE(Reason::from_code("fast:nope"));
}

TEST(Reasons, FallbackCauseNames) {
    using reasons::FallbackCause;
    EXPECT_EQ(reasons::wire_name(FallbackCause::PdfLiteralSilentDrop), "pdf_literal_silent_drop");
    EXPECT_EQ(reasons::display_name(FallbackCause::PdfLiteralSilentDrop), "PdfLiteralSilentDrop");
    EXPECT_EQ(reasons::display_name(FallbackCause::DviModeEscape), "DviModeEscape");
    EXPECT_EQ(reasons::fallback_cause_from_index(6), FallbackCause::DviModeEscape);
    EXPECT_FALSE(reasons::fallback_cause_from_index(reasons::kNoFallbackCause));
}

TEST(Reasons, CountersKeyByWholeCodeInByteOrder) {
    reasons::ReasonCounters counters;
    EXPECT_TRUE(counters.snapshot().empty());
    counters.count(reasons::Kind::FastTimeout);
    counters.count(reasons::Kind::FastTimeout);
    counters.count(reasons::Kind::CitecacheHit);
    counters.count(reasons::Reason::auth_tool_missing("biber"));
    counters.count(reasons::Reason::auth_tool_missing("bibtex"));
    auto snap = counters.snapshot();
    // Copying into a vector makes the order part of the comparison. FastTimeout is counted first
    // yet comes last, and biber precedes bibtex because they first differ at 'e' against 't'.
    std::vector<std::pair<std::string, std::uint64_t>> got(snap.begin(), snap.end());
    std::vector<std::pair<std::string, std::uint64_t>> want = {
        {"auth:tool_missing:biber", 1}, {"auth:tool_missing:bibtex", 1}, {"citecache:hit", 1}, {"fast:timeout", 2}};
    EXPECT_EQ(got, want);
}

TEST(Error, ContextChainAndReport) {
    Error e = Error::os(EACCES).context("creating state dir \"/x\"");
    EXPECT_EQ(e.message(), "creating state dir \"/x\"");
    // The code and kind come from the system error underneath, while message() gives only the
    // outermost context.
    EXPECT_EQ(e.os_code(), EACCES);
    EXPECT_EQ(e.kind(), ErrorKind::PermissionDenied);
    EXPECT_EQ(e.report(), "creating state dir \"/x\"\n\nCaused by:\n    Permission denied");

    Error deep = Error::msg("root").context("middle").context("top");
    // Causes are numbered only when there are several; the single cause above has no number.
    EXPECT_EQ(deep.report(), "top\n\nCaused by:\n    0: middle\n    1: root");
    EXPECT_EQ(Error::msg("alone").report(), "alone");
}

TEST(Error, PayloadSurvivesOuterContext) {
    struct NotFoundThing {
        std::string what;
    };
    Error e = Error::with_payload("missing", NotFoundThing{"biber"}).context("running the job");
    // The lookup goes by type and reaches through the added context. It yields null for a type the
    // error does not carry, so this must be asserted before the dereference below.
    ASSERT_NE(e.find<NotFoundThing>(), nullptr);
    EXPECT_EQ(e.find<NotFoundThing>()->what, "biber");
    EXPECT_EQ(e.find<int>(), nullptr);

    Result<int> r = Error::os(EAGAIN);
    EXPECT_FALSE(r);
    EXPECT_TRUE(r.error().would_block());
    // Adding context consumes r, so r is not read again after this.
    Result<int> r2 = std::move(r).context("outer");
    EXPECT_EQ(r2.error().chain(), (std::vector<std::string>{"outer", errno_text(EAGAIN)}));
}

TEST(Text, QuotedForm) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"plain/path", "\"plain/path\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"tab\tnl\ncr\r", "\"tab\\tnl\\ncr\\r\""},
        {std::string("nul\0x", 5), "\"nul\\0x\""},
        {"\x1b[0m", "\"\\u{1b}[0m\""},
        {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
        {"bad\xFF", "\"bad\\xff\""},
        {"", "\"\""},
    };
    for (const auto& c : cases) EXPECT_EQ(text::quoted(c.in), c.out);
}

TEST(Text, DurationsLikeTheLogsWriteThem) {
    using std::chrono::nanoseconds;
    struct Case {
        // The unit is the largest one that the value reaches, with seconds as the top: 61500ms
        // gives 61.5s, not minutes. Fractions keep every digit needed and drop trailing zeros, so
        // 1250us gives 1.25ms.
        nanoseconds d;
        const char* out;
    } cases[] = {
        {61500ms, "61.5s"},    {2s, "2s"},           {150ms, "150ms"},    {nanoseconds(1500), "1.5\xC2\xB5s"},
        {nanoseconds(0), "0ns"}, {nanoseconds(1'000'000'001), "1.000000001s"}, {nanoseconds(999), "999ns"},
        {1250us, "1.25ms"},
    };
    for (const auto& c : cases) EXPECT_EQ(text::duration_text(c.d), c.out);
}

// Bounds as the user is told them: the largest whole unit, else bytes.
TEST(Text, SizesLikeTheBoundsAreNamed) {
    struct Case {
        // A unit is used only if it divides the value exactly: 1536 MiB is one and a half GiB, so
        // it stays in MiB, and one byte over 1 MiB falls back to bytes.
        std::uint64_t bytes;
        const char* out;
    } cases[] = {
        {std::uint64_t{2} << 30, "2 GiB"},
        {std::uint64_t{64} << 20, "64 MiB"},
        {std::uint64_t{1536} << 20, "1536 MiB"},
        {1000, "1000 bytes"},
        {1, "1 byte"},
        {0, "0 bytes"},
        {(std::uint64_t{1} << 20) + 1, "1048577 bytes"},
    };
    for (const auto& c : cases) EXPECT_EQ(text::size_text(c.bytes), c.out);
}

TEST(Text, SetsListsAndOptions) {
    std::set<std::string> s = {"b", "a"};
    EXPECT_EQ(text::set_text(s), "{\"a\", \"b\"}");
    std::vector<std::string> l = {"x\"y", "z"};
    EXPECT_EQ(text::list_text(l), "[\"x\\\"y\", \"z\"]");
    EXPECT_EQ(text::list_text(std::vector<std::string>{}), "[]");
    EXPECT_EQ(text::option_text(std::optional<std::string>("v")), "Some(\"v\")");
    EXPECT_EQ(text::option_text(std::optional<std::string>()), "None");
    // Only strings are quoted inside the option; a number is written bare.
    EXPECT_EQ(text::option_text(std::optional<int>(3)), "Some(3)");
}

TEST(Text, LossyUtf8) {
    EXPECT_EQ(text::lossy_utf8("ok\xC3\xA9"), "ok\xC3\xA9");
    // The literal is split because a hex escape takes every hex digit after it, and b is one. The
    // bad byte becomes U+FFFD, which is EF BF BD in UTF-8.
    EXPECT_EQ(text::lossy_utf8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
    // The three bytes have the shape of a valid sequence but decode to U+D800, which UTF-8
    // excludes.
    EXPECT_FALSE(text::is_valid_utf8("\xED\xA0\x80"));  // a surrogate
}

TEST(Json, CompactSortedAndTolerantOfBadBytes) {
    // The keys are given out of order to show the sorting. The library's own dump throws by
    // default on invalid UTF-8 such as the value of m, where this one writes the replacement
    // character.
    nlohmann::json j = {{"z", 1}, {"a", "caf\xC3\xA9"}, {"m", std::string("bad\xFF")}};
    EXPECT_EQ(jsonx::dump(j), "{\"a\":\"caf\xC3\xA9\",\"m\":\"bad\xEF\xBF\xBD\",\"z\":1}");
}
