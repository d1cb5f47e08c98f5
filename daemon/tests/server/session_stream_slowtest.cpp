// Page streaming end to end: `vornd serve` with TeX Live's xelatex on a 50-page document.
// Every streamed page must pass `qpdf --check`; after a one-line edit on page 3 only the
// changed page is published, and it draws like page 3 of that job's final PDF.
#include <gtest/gtest.h>

#include <map>

#include "host.h"
#include "jsonx.h"
#include "protocol.h"
#include "qvtest/support.h"
#include "session_fixture.h"
#include "stream/stream_fixture.h"

using namespace session_test;

namespace {

struct StreamHost {
    std::unique_ptr<vorndtest::ScriptedHost> host;
    explicit StreamHost(std::vector<std::string> args) {
        vorndtest::HostOptions opt;
        opt.args = {"--no-fast", "--quiet-ms", "0"};
        opt.args.insert(opt.args.end(), args.begin(), args.end());
        host = std::make_unique<vorndtest::ScriptedHost>(opt);
    }
    void send(const json& op) { host->send(vornd::jsonx::dump(op)); }
    std::vector<json> until_done(const std::string& op_id, std::chrono::milliseconds within) {
        return host->events_until_done(op_id, within);
    }
    // One authoritative compile of `tex`: every event up to its reply, and a copy of its PDF.
    std::vector<json> compile(const std::string& n, const std::string& tex, const fs::path& keep_pdf) {
        send(Session::stage("s" + n, "main.tex", tex));
        until_done("s" + n, 10s);
        send(Session::compile("c" + n, "e" + n, "auth"));
        auto ev = until_done("c" + n, 240s);
        EXPECT_FALSE(ev.empty());
        if (ev.empty() || ev.back().value("ok", false) != true) {
            ADD_FAILURE() << "compile " << n << " failed: " << (ev.empty() ? "no reply" : ev.back().dump());
            return ev;
        }
        fs::copy_file(ev.back()["pdf_path"].get<std::string>(), keep_pdf, fs::copy_options::overwrite_existing);
        return ev;
    }
};

// The last stream_page of each page index.
std::map<std::uint32_t, json> last_pages(const std::vector<json>& ev) {
    std::map<std::uint32_t, json> out;
    for (const auto& e : of_kind(ev, "stream_page")) out[e["page"].get<std::uint32_t>()] = e;
    return out;
}

void expect_like_final(const std::map<std::uint32_t, json>& pages, const fs::path& final_pdf) {
    for (const auto& [index, e] : pages) {
        SCOPED_TRACE("page index " + std::to_string(index));
        const fs::path p = e["pdf_path"].get<std::string>();
        EXPECT_TRUE(stream_test::qpdf_check(p)) << p;
        EXPECT_TRUE(stream_test::render_page(p, 1) == stream_test::render_page(final_pdf, static_cast<int>(index) + 1))
            << p << " draws unlike page " << index + 1 << " of " << final_pdf;
    }
}

TEST(SessionStreamE2E, FiftyPagesStreamAndAnEditPublishesOnlyItsPage) {
    for (const char* t : {"xelatex", "xdvipdfmx", "qpdf", "pdftoppm"}) QVTEST_REQUIRE_PROGRAM(t);
    qvtest::TempDir keep("v8-e2e");
    StreamHost h({"--stream-min-pages", "0"});
    h.send({{"op", "hello"}, {"op_id", "h"}, {"protocol", vornd::protocol::kProtocolVersion}});
    h.until_done("h", 10s);
    h.send(Session::open("o", "p"));
    auto opened = h.until_done("o", 20s);
    ASSERT_FALSE(opened.empty());
    ASSERT_EQ(opened.back().value("auth_scheduler", false), true) << opened.back().dump();

    const std::string doc = texfixtures::document(50);
    auto first = h.compile("1", doc, keep.path() / "first.pdf");
    ASSERT_FALSE(HasFailure());
    auto starts = of_kind(first, "stream_start");
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0]["feed"], "xdv");
    EXPECT_EQ(starts[0]["mode"], "auth");
    auto pages = last_pages(first);
    EXPECT_FALSE(pages.empty()) << "no page streamed while the 50-page job ran";
    for (const auto& [i, e] : pages) {
        EXPECT_EQ(e["provisional"], true);
        EXPECT_EQ(e["covered_edit_id"], "e1");
        EXPECT_LT(i, 50u);
    }
    // Pages of the first pass carry "??" for references the second pass resolves: only
    // their validity is checked here; the second job's pass 1 already reads the final aux.
    for (const auto& [i, e] : pages) EXPECT_TRUE(stream_test::qpdf_check(e["pdf_path"].get<std::string>()));
    auto done = of_kind(first, "stream_done");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0]["reason"], "stream:superseded_by_auth");

    // A one-line edit on page 3: the other 49 pages equal what the host shows. The tail
    // races the job (a loaded machine may end the job first), so an edit is tried up to
    // six times until its page is streamed; no other page may ever be.
    bool streamed = false;
    for (int n = 2; n <= 7 && !streamed; ++n) {
        std::string edited = doc;
        const std::string line = "Text of page 3 with";
        edited.replace(edited.find(line), line.size(), "Edit " + std::to_string(n) + " of page 3 with");
        const fs::path final_pdf = keep.path() / ("edit" + std::to_string(n) + ".pdf");
        auto ev = h.compile(std::to_string(n), edited, final_pdf);
        ASSERT_FALSE(HasFailure());
        ASSERT_EQ(of_kind(ev, "stream_start").size(), 1u);
        EXPECT_EQ(of_kind(ev, "stream_start")[0]["baseline_pages"], 50);
        auto changed = last_pages(ev);
        for (const auto& [i, e] : changed) EXPECT_EQ(i, 2u) << "published a page the edit did not change";
        if (changed.count(2) == 0) continue;
        streamed = true;
        expect_like_final(changed, final_pdf);
        auto done = of_kind(ev, "stream_done");
        ASSERT_EQ(done.size(), 1u);
        EXPECT_EQ(done[0]["published"].size(), of_kind(ev, "stream_page").size());
    }
    EXPECT_TRUE(streamed) << "the edited page was never streamed before its job ended";
}

// A document of long pages whose engine stops a dozen pages in (by then lualatex has put
// complete pages of its .dvi on disk; it writes a small .dvi only when it ends) until `go`
// exists, for two minutes at most: the tail streams a page while the job is held, and no
// end of the job can come first.
std::string held_document(const fs::path& go) {
    std::string para;
    for (int i = 0; i < 40; ++i) para += "Words that fill the page with text of the tail, line after line. ";
    std::string tex = "\\documentclass{article}\n\\begin{document}\n";
    for (int i = 1; i <= 18; ++i) {
        tex += "\\section{Part " + std::to_string(i) + "}\n" + para + "\\par\n";
        if (i == 16)
            tex += "\\directlua{local t = os.gettimeofday() while not lfs.isfile([[" + go.string() +
                   "]]) and os.gettimeofday() - t < 120 do os.sleep(1, 50) end}\n";
    }
    return tex + "\\end{document}\n";
}

TEST(SessionStreamE2E, DvilualatexStreamsThroughTheDviTail) {
    for (const char* t : {"dvilualatex", "dvipdfmx", "qpdf"}) QVTEST_REQUIRE_PROGRAM(t);
    qvtest::TempDir keep("v8-e2e-dvi");
    StreamHost h({"--stream-min-pages", "0"});
    h.send({{"op", "hello"}, {"op_id", "h"}, {"protocol", vornd::protocol::kProtocolVersion}});
    h.until_done("h", 10s);
    json open = Session::open("o", "p");
    open["engine"] = "lualatex";
    h.send(open);
    auto opened = h.until_done("o", 20s);
    ASSERT_FALSE(opened.empty());
    ASSERT_EQ(opened.back().value("auth_scheduler", false), true) << opened.back().dump();
    const fs::path go = keep.path() / "go";
    h.send(Session::stage("s1", "main.tex", held_document(go)));
    h.until_done("s1", 10s);
    h.send(Session::compile("c1", "e1", "auth"));
    // Every event up to the compile's reply; the first streamed page lets the engine go on.
    std::vector<json> ev;
    const auto give_up = std::chrono::steady_clock::now() + 240s;
    while (ev.empty() || ev.back().value("ev", "") != "done" || ev.back().value("op_id", "") != "c1") {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now());
        auto line = left.count() > 0 ? h.host->next_line(left) : std::nullopt;
        ASSERT_TRUE(line) << "no reply to the compile";
        ev.push_back(json::parse(*line));
        if (ev.back().value("ev", "") == "stream_page" && !fs::exists(go)) qvtest::write_file(go, "");
    }
    ASSERT_EQ(ev.back().value("ok", false), true) << ev.back().dump();
    auto starts = of_kind(ev, "stream_start");
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0]["engine"], "lualatex");
    EXPECT_FALSE(starts[0].contains("feed"));
    auto pages = last_pages(ev);
    EXPECT_FALSE(pages.empty()) << "no page streamed from the growing .dvi";
    for (const auto& [i, e] : pages) {
        EXPECT_EQ(e["renderer"], "cold");
        EXPECT_TRUE(stream_test::qpdf_check(e["pdf_path"].get<std::string>()));
    }
}

}  // namespace
