// The DVI-tail stream job against TeX Live: pdflatex's DVI route and dvilualatex publish
// pages that draw like dvipdfmx's PDF of the whole file; a second pass starts over and
// publishes only what changed; a HarfBuzz font request ends the job before converting.
#include <gtest/gtest.h>

#include "log_capture.h"
#include "stream.h"
#include "stream_fixture.h"

using namespace stream_test;
using vornd::stream::DviTailConfig;

namespace {

// Each cfg() call points into this one temporary folder, so a DviDir has to outlive the job and
// the Replay that use its paths. The configured deadline of 120 s is longer than the 90 s
// run_dvi_until waits, so a stuck job meets the test's kill switch first.
struct DviDir {
    qvtest::TempDir dir{"stream-dvi"};
    DviTailConfig cfg() const { return tail_config<DviTailConfig>(dir.path(), "dvipdfmx", 120s); }
};

// A DVI of `tex` written by `engine` (with its arguments), or nothing (test skipped/failed).
std::optional<fs::path> real_dvi(const fs::path& dir, const std::string& name, const std::string& tex,
                                 const std::vector<std::string>& engine) {
    fs::create_directories(dir);
    return texfixtures::run_tex(dir, name, tex, engine, ".dvi");
}

// Converts the whole file in one dvipdfmx run, under the same epoch that tail_config gives the
// job. A failed run is recorded by EXPECT but the path is still returned, so the caller's drawing
// of it fails too.
fs::path dvi_reference(const fs::path& dvi, const fs::path& dir) {
    const fs::path out = dir / (dvi.stem().string() + "-reference.pdf");
    qvtest::RunOptions o;
    o.cwd = dvi.parent_path();
    o.env["SOURCE_DATE_EPOCH"] = "1769900000";
    o.env["FORCE_SOURCE_DATE"] = "1";
    auto r = qvtest::run({"dvipdfmx", "-q", "-o", out.string(), dvi.string()}, o);
    EXPECT_TRUE(r.ok()) << r.err;
    return out;
}

// Records every delivered page as shown, as the server's event loop does.
vornd::stream::Deliver delivering(DirectJob& job) {
    // `inner` keeps a pointer to job.events, so the returned function must not outlive the job.
    auto inner = job.events.deliver();
    auto state = job.state;
    return [inner, state](StreamEvent e) {
        if (auto* p = std::get_if<StreamEvent::Page>(&e.v)) {
            std::lock_guard lk(state->mu);
            // Events count pages from 0 and the shared state from 1: the event for index 2 is
            // recorded as page 3. This has to come before the event is forwarded, since `p` points
            // into `e` and the move below empties it.
            state->s.delivered(p->page + 1, p->norm);
        }
        // The state's lock is already released here, so it is never held together with the
        // collector's own.
        return inner(std::move(e));
    };
}

// Differs from run_until in its deliver function: pages that come out are marked as shown, which
// is what lets a second pass find some of them unchanged. Reaching the 90 s bound is not reported
// here; the caller's assertions have to notice it.
template <class Body>
vornd::Status run_dvi_until(DirectJob& job, Body body, const std::function<bool()>& until) {
    vornd::Status result;
    std::atomic<bool> finished{false};
    std::thread t([&] {
        auto in = job.inputs();
        in.deliver = delivering(job);
        result = body(in);
        finished = true;
    });
    const auto end = std::chrono::steady_clock::now() + 90s;
    while (!finished && !until() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
    // Reached on all three ways out of the loop: the body returned, `until` held, or time ran out.
    // The join has to follow, because the thread holds references to this function's locals and
    // `result` may be read only once it has ended.
    job.kill.kill();
    t.join();
    return result;
}

// qpdf and pdftoppm are on the list because qpdf_check and render_page run them.
#define REQUIRE_DVI_TOOLS(engine) \
    for (const char* t : {engine, "dvipdfmx", "qpdf", "pdftoppm"}) QVTEST_REQUIRE_PROGRAM(t)

TEST(StreamDviTail, PdflatexAndDvilualatexPagesDrawLikeDvipdfmx) {
    struct Case {
        const char* engine;
        std::vector<std::string> argv;
    } cases[] = {
        {"pdflatex", {"pdflatex", "-output-format=dvi"}},
        {"dvilualatex", {"dvilualatex"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.engine);
        REQUIRE_DVI_TOOLS(c.engine);
        DviDir d;
        auto cfg = d.cfg();
        auto dvi = real_dvi(d.dir.path() / "src", "doc", texfixtures::document(4), c.argv);
        if (!dvi) return;
        const auto bytes = texfixtures::read_bytes(*dvi);
        // The spans come from the finished file and tell the replayer where each page begins and
        // ends as it plays the file back.
        const auto spans = write_spans(bytes, d.dir.path() / "spans.txt");
        DirectJob job;
        // Declared after `d` and `job`, so it is destroyed first: its destructor joins the
        // replaying thread before the folder it writes to goes away. With no ship log, the job has
        // nothing but the DVI itself to find pages by.
        Replay replay(*dvi, cfg.dir / "doc.dvi", spans, {{"VORN_REPLAY_NOLOG", "1"}});
        // The prefix snapshot is read while the tail runs: a tail stopped removes its folder.
        const fs::path snapshot = cfg.own / "stream" / "doc.stream.dvi";
        std::optional<std::uintmax_t> snapshot_size;
        auto st = run_dvi_until(
            job, [&](auto& in) { return vornd::stream::run_dvi_tail_job(cfg, in); },
            [&] {
                // Holds off until the fourth page is out, then takes the size before run_dvi_until
                // trips the switch. The error_code form keeps a missing file from throwing; the
                // size then stays empty.
                if (job.stats.published.size() < 4) return false;
                std::error_code ec;
                if (const auto n = fs::file_size(snapshot, ec); !ec) snapshot_size = n;
                return true;
            });
        ASSERT_TRUE(st) << st.error().chain_text();
        auto pages = job.events.pages();
        ASSERT_EQ(pages.size(), 4u);
        const fs::path reference = dvi_reference(*dvi, d.dir.path());
        for (const auto& p : pages) {
            EXPECT_STREQ(p.renderer, "cold");
            EXPECT_TRUE(qpdf_check(p.pdf_path));
            // A published PDF is drawn at its page 1 and compared with its place in the whole
            // document: index 2 goes against reference page 3. EXPECT_TRUE on `==` keeps a
            // mismatch from printing the pixel bytes of both.
            EXPECT_TRUE(render_page(p.pdf_path, 1) == render_page(reference, static_cast<int>(p.page) + 1))
                << p.pdf_path << " draws unlike page " << p.page + 1;
        }
        // The prefix snapshot is a whole DVI: its length is a multiple of four.
        if (!snapshot_size) snapshot_size = fs::file_size(snapshot);  // the tail ended on its own
        EXPECT_EQ(*snapshot_size % 4, 0u);
        EXPECT_FALSE(job.stats.warm_state);
        EXPECT_FALSE(job.stats.shiplog_seen);  // no ship log was written
    }
}

TEST(StreamDviTail, ASecondPassStartsOverAndPublishesOnlyWhatChanged) {
    REQUIRE_DVI_TOOLS("pdflatex");
    DviDir d;
    auto cfg = d.cfg();
    std::string tex = texfixtures::document(3);
    auto first = real_dvi(d.dir.path() / "a", "doc", tex, {"pdflatex", "-output-format=dvi"});
    if (!first) return;
    const std::string line = "Text of page 2 with";
    // The phrase must occur in the text of texfixtures::document: if it did not, find would give
    // npos and replace would throw. Just this one page differs between the two files.
    tex.replace(tex.find(line), line.size(), "Changed text of page 2 with");
    auto second = real_dvi(d.dir.path() / "b", "doc", tex, {"pdflatex", "-output-format=dvi"});
    if (!second) return;

    DirectJob job;
    fs::copy_file(*first, cfg.dir / "doc.dvi");
    std::atomic<bool> rewritten{false};
    auto st = run_dvi_until(
        job, [&](auto& in) { return vornd::stream::run_dvi_tail_job(cfg, in); },
        [&] {
            // The flag makes the swap happen once, and three published pages mean the first pass
            // is fully out.
            if (!rewritten && job.stats.published.size() == 3) {
                // The engine's next pass: a new file in the same place.
                fs::copy_file(*second, cfg.dir / "doc.dvi.new");
                // A rename within one folder replaces the file in a single step, so the tail can't
                // meet a half-copied second pass.
                fs::rename(cfg.dir / "doc.dvi.new", cfg.dir / "doc.dvi");
                rewritten = true;
            }
            // Waiting for the fourth publication alone would be too early: page 2 comes out before
            // page 3 has been compared, and a kill then would leave `suppressed` at 1.
            return rewritten && job.stats.published.size() >= 4 && job.stats.suppressed >= 2;
        });
    ASSERT_TRUE(st) << st.error().chain_text();
    // The first pass gives indexes 0, 1, 2; the second gives index 1 again and suppresses 0 and 2.
    // The page count below is 3 and not 6, as it starts over with the new pass.
    EXPECT_EQ(job.stats.published, (std::vector<std::uint32_t>{0, 1, 2, 1}));
    EXPECT_EQ(job.stats.suppressed, 2u);
    EXPECT_EQ(job.stats.pages, 3u);
}

TEST(StreamDviTail, AHarfBuzzFontRequestEndsItBeforeConverting) {
    REQUIRE_DVI_TOOLS("dvilualatex");
    DviDir d;
    auto cfg = d.cfg();
    auto dvi = real_dvi(d.dir.path() / "src", "doc",
                        "\\documentclass{article}\\usepackage{fontspec}"
                        "\\setmainfont{Latin Modern Roman}[Renderer=HarfBuzz]\\begin{document}Hello\\end{document}\n",
                        {"dvilualatex"});
    if (!dvi) return;
    fs::copy_file(*dvi, cfg.dir / "doc.dvi");
    DirectJob job;
    // The condition never holds, so the job has to end by itself with the error; the kill after 90
    // s is just a bound.
    auto st = run_dvi_until(
        job, [&](auto& in) { return vornd::stream::run_dvi_tail_job(cfg, in); }, [] { return false; });
    ASSERT_FALSE(st);
    const std::string m = st.error().chain_text();
    // rfind with position 0 matches at the start or not at all, so this asks for a prefix.
    EXPECT_EQ(m.rfind("harfbuzz renderer hazard: ", 0), 0u) << m;
    EXPECT_NE(m.find("mode=harf"), std::string::npos) << m;
    EXPECT_EQ(vornd::stream::classify_reason(m), "stream:engine_fallback");
    EXPECT_FALSE(fs::exists(cfg.own / "stream" / "doc.stream.pdf"));
    EXPECT_TRUE(job.events.pages().empty());
}

TEST(StreamDviTail, NoDviWithinTheGraceAndAFailingConverter) {
    REQUIRE_DVI_TOOLS("pdflatex");
    DviDir d;
    auto cfg = d.cfg();
    // Nothing is put in the build folder for the first run, so it lasts about as long as this
    // grace.
    cfg.grace = 150ms;
    DirectJob job;
    auto st = run_dvi_until(
        job, [&](auto& in) { return vornd::stream::run_dvi_tail_job(cfg, in); }, [] { return false; });
    ASSERT_FALSE(st);
    EXPECT_EQ(vornd::stream::classify_reason(st.error().chain_text()), "stream:no_dvi");

    auto dvi = real_dvi(d.dir.path() / "src", "doc", texfixtures::document(2), {"pdflatex", "-output-format=dvi"});
    if (!dvi) return;
    fs::copy_file(*dvi, cfg.dir / "doc.dvi");
    cfg.converter = "/bin/false";
    // A fresh job is needed, because run_dvi_until has already tripped the first one's kill
    // switch.
    DirectJob failing;
    st = run_dvi_until(
        failing, [&](auto& in) { return vornd::stream::run_dvi_tail_job(cfg, in); }, [] { return false; });
    ASSERT_FALSE(st);
    // Both pages are in the file before the job starts, so they go to the converter as one prefix,
    // 1..2. The message says dvipdfmx whatever program is configured.
    EXPECT_EQ(st.error().chain_text(), "dvipdfmx failed on stream prefix 1..2");
}

TEST(StreamDviTail, ShipLogRecordsAreCheckedAgainstTheWalk) {
    REQUIRE_DVI_TOOLS("pdflatex");
    DviDir d;
    auto cfg = d.cfg();
    auto dvi = real_dvi(d.dir.path() / "src", "doc", texfixtures::document(4), {"pdflatex", "-output-format=dvi"});
    if (!dvi) return;
    const auto spans = write_spans(texfixtures::read_bytes(*dvi), d.dir.path() / "spans.txt");
    DirectJob job;
    vornd_test::LogCapture logs;
    // The replayer must write its log at the path the job reads. The mismatch setting makes the
    // record of page 2 disagree with the walk; this job counts that and still publishes the page,
    // where the auth tail ends with an error.
    Replay replay(*dvi, cfg.dir / "doc.dvi", spans,
                  {{"VORN_SHIPLOG", cfg.shiplog->string()}, {"VORN_REPLAY_MISMATCH", "2"}});
    auto st = run_dvi_until(
        job, [&](auto& in) { return vornd::stream::run_dvi_tail_job(cfg, in); },
        [&] {
            // Pages may be out before their records have been compared, so the wait also asks for
            // four verdicts, of either kind.
            return job.stats.published.size() >= 4 && job.stats.shiplog_attested + job.stats.shiplog_mismatched == 4;
        });
    ASSERT_TRUE(st) << st.error().chain_text();
    EXPECT_TRUE(job.stats.shiplog_seen);
    EXPECT_EQ(job.stats.shiplog_attested, 3u);
    EXPECT_EQ(job.stats.shiplog_mismatched, 1u);
    EXPECT_EQ(logs.lines("warning").size(), 1u) << "the disagreement is warned about once";
    EXPECT_EQ(job.telemetry->get().shiplog_mismatched, 1u);
}

}  // namespace
