// A page of heavy EPS figures in a host editor's session: each takes seconds to
// convert (inside the conversion's bound), and together far longer than the daemon
// waits for an acknowledgement or lets a run go on. The driver says how long each
// conversion took, so it is neither restarted as wedged nor its engine stopped as a
// runaway: the page with every figure arrives, left idle after one compile as well as
// under an edit every 10 s, and an edit without the figures then answers ok. The driver
// tells a conversion as it goes, so the compile waits for the figures, to the 120 s cap.
//
// The figures' PostScript counts in a loop sized on this machine so that one conversion
// takes about the time asked. QVTEST_HEAVY_EPS="<count>x<seconds>" sets the figures;
// by default 34 of 3 s (some 100 s of conversions, past the wait for an acknowledgement),
// and 28 of 5 s under scripts/test --slow (some 140 s, past the runaway bound too). The
// default run starts this test first, beside the rest of the suite: a machine can turn
// much busier after the figures were sized, which stretches a conversion but not the
// processor time it uses, and that is what the 10 s bound counts.
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "e2e_project.h"
#include "spinning_eps.h"

namespace {

using namespace e2e;
using Clock = std::chrono::steady_clock;

// A line of the record, out at once: the run is long.
template <typename... Args>
void note(const char* format, Args... args) {
    std::printf("[ heavy    ] ");
    std::printf(format, args...);
    std::fflush(stdout);
}

struct Figures {
    int count = qvtest::test_size(34, 28);
    double seconds = qvtest::test_size(3, 5);
    long iterations = 0;
};

std::string counting_eps(long iterations) {
    return "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 100 50\n0 1 1 " + std::to_string(iterations) +
           " { pop } for\n0 0 100 50 rectfill\nshowpage\n";
}

// The processor time the children this process has reaped used, in seconds.
double children_processor_seconds() {
    struct rusage u {};
    ::getrusage(RUSAGE_CHILDREN, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// How many loop turns make one conversion take `seconds` of processor time here, from two
// timed ones (their difference leaves Ghostscript's start-up out of the rate). Processor
// time, not the clock's: the suite's start beside this test may stretch either timed
// conversion on the clock, and sized by a stretched short one the figures would each go
// past the conversion's bound of processor time.
long calibrate(double seconds) {
    qvtest::TempDir dir("heavy-eps-calibrate");
    auto timed = [&](long turns) {
        dir.write("probe.eps", counting_eps(turns));
        const double before = children_processor_seconds();
        auto r = qvtest::run({"gs", "-q", "-dSAFER", "-dBATCH", "-dNOPAUSE", "-sDEVICE=pdfwrite", "-dEPSCrop", "-o",
                              (dir / "probe.pdf").string(), (dir / "probe.eps").string()});
        return r.ok() ? children_processor_seconds() - before : -1.0;
    };
    constexpr long kShort = 10'000'000, kLong = 40'000'000;
    const double t_short = timed(kShort), t_long = timed(kLong);
    if (t_short < 0 || t_long <= t_short) return 0;
    const double per_second = (kLong - kShort) / (t_long - t_short);
    return std::max(1L, kShort + static_cast<long>(per_second * (seconds - t_short)));
}

Figures figures_asked() {
    Figures f;
    if (const char* v = std::getenv("QVTEST_HEAVY_EPS")) std::sscanf(v, "%dx%lf", &f.count, &f.seconds);
    f.iterations = calibrate(f.seconds);
    return f;
}

// The document (`tag` tells edits apart) and its figures fig<i>.eps.
std::map<std::string, std::string> heavy_project(const Figures& f, const std::string& tag, bool with_figures) {
    std::map<std::string, std::string> files;
    std::vector<std::string> names;
    for (int i = 0; i < f.count && with_figures; i++) {
        names.push_back("fig" + std::to_string(i) + ".eps");
        files[names.back()] = counting_eps(f.iterations + i);  // each its own file
    }
    files["main.tex"] = spinning_figures_document(tag, names);
    return files;
}

// After a compile: the seconds since `since` at which a page image with every figure
// came, among the compile's pages, the events read next or the answer to a render of
// the page (asked every 10 s, as a viewer would: a page whose generation a newer one
// overtook comes to no event of its own); -1 when none came within `within`.
double page_with_figures(Project& p, int count, Clock::time_point since, std::chrono::milliseconds within) {
    auto shows = [&](const json& ev) { return page_shows_figures(ev, count); };
    bool found = std::any_of(p.last_pages().begin(), p.last_pages().end(), shows);
    for (const auto end = Clock::now() + within; !found && Clock::now() < end;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
        found = p.until(shows, std::min<std::chrono::milliseconds>(left, 10s)).has_value();
        if (!found && Clock::now() < end) {
            const std::size_t first = p.host().events().size();
            p.op({{"op", "render"}, {"page", 0}}, 10s);
            for (std::size_t i = first; i < p.host().events().size() && !found; i++)
                found = p.host().events()[i].ev.is_object() && shows(p.host().events()[i].ev);
        }
    }
    return found ? std::chrono::duration<double>(Clock::now() - since).count() : -1;
}

// How long the page may take: every conversion taking 10 s, the processor time it may
// use, and three minutes more for the rest of the run.
std::chrono::milliseconds patience(const Figures& f) { return f.count * 10s + 180s; }

// The figures the preview dropped, as the status says (a conversion past its bound on
// a machine busier than when the figures were sized shows there).
std::string dropped(Project& p) {
    const json status = p.op({{"op", "status"}});
    return "dropped figures: " +
           status.value("quarvelle", json::object()).value("dropped_figures", json::array()).dump() + "\n";
}

// The seconds one figure of the document takes to convert now, for the record.
double conversion_seconds(const fs::path& eps) {
    qvtest::TempDir dir("heavy-eps-timed");
    const auto start = Clock::now();
    qvtest::run({"gs", "-q", "-dSAFER", "-dBATCH", "-dNOPAUSE", "-sDEVICE=pdfwrite", "-dEPSCrop", "-o",
                 (dir / "out.pdf").string(), eps.string()});
    return std::chrono::duration<double>(Clock::now() - start).count();
}

TEST(HostHeavyFigures, APageOfHeavyEpsFiguresArrivesIdleAndUnderEdits) {
    for (const char* tool : {"xelatex", "gs"})
        if (!qvtest::reference_available(tool)) return;
    const Figures f = figures_asked();
    ASSERT_GT(f.iterations, 0) << "Ghostscript did not convert the calibration figure";
    note("%d figures of about %.1f s (%ld loop turns each)\n", f.count, f.seconds, f.iterations);

    {
        SCOPED_TRACE("one compile, then idle");
        Project p("heavy-idle");
        ASSERT_EQ(p.open().value("ok", false), true);
        ASSERT_EQ(p.view(0, 0).value("ok", false), true);  // the page is sent as it comes
        // A started preview first: a cold one is silent for reasons of its own.
        ASSERT_EQ(p.stage(heavy_project(f, "warm", false)).value("ok", false), true);
        const json warm = p.first_compile();
        ASSERT_EQ(warm.value("fast_status", ""), "ok") << warm.dump() << p.host().stderr_text();
        const auto start = Clock::now();
        ASSERT_EQ(p.stage(heavy_project(f, "first", true)).value("ok", false), true);
        const json first = p.compile("fast");
        note("idle: the compile answered %s\n", first.dump().c_str());
        // The conversions are work the compile waits for, to the 120 s cap at most.
        EXPECT_TRUE(first.value("fast_status", "") == "ok" ||
                    (first.value("fallback_reason", "") == "fast:timeout" && first.value("fast_ms", 0) >= 120000))
            << first.dump();
        const double arrived = page_with_figures(p, f.count, start, patience(f));
        EXPECT_GE(arrived, 0) << "no page with every figure\n" << dropped(p) << p.host().stderr_text();
        note("idle: the page with every figure arrived %.1f s after the stage\n", arrived);
        note("one figure converts in %.1f s now\n", conversion_seconds(p.state_dir() / "e2e" / "mirror" / "fig0.eps"));
        EXPECT_EQ(p.close(), 0) << p.host().stderr_text();
    }
    {
        SCOPED_TRACE("an edit every 10 s");
        Project p("heavy-edits");
        ASSERT_EQ(p.open().value("ok", false), true);
        ASSERT_EQ(p.view(0, 0).value("ok", false), true);
        const auto start = Clock::now();
        double arrived = -1;
        int edits = 0;
        while (arrived < 0 && Clock::now() - start < patience(f)) {
            const auto edit_at = Clock::now();
            auto files = heavy_project(f, "edit " + std::to_string(edits), true);
            if (edits++ > 0) files = {{"main.tex", files["main.tex"]}};  // the figures stay as they are
            ASSERT_EQ(p.stage(files).value("ok", false), true);
            // Not waited for: the next edit comes 10 s after this one whatever the answer.
            const std::string n = std::to_string(edits);
            p.host().send({{"op", "compile"}, {"op_id", "edit-c" + n}, {"edit_id", "edit-e" + n}, {"wait", "fast"}});
            const auto next = edit_at + 10s;
            arrived = page_with_figures(
                p, f.count, start,
                std::max(std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()), 1ms));
        }
        EXPECT_GE(arrived, 0) << "no page with every figure after " << edits << " edits\n"
                              << dropped(p) << p.host().stderr_text();
        note("edits: the page with every figure arrived %.1f s after the first stage (%d edits)\n", arrived, edits);

        ASSERT_EQ(p.stage(heavy_project(f, "no figures", false)).value("ok", false), true);
        const auto plain_at = Clock::now();
        const json plain = p.compile("fast", 120s);
        EXPECT_EQ(plain.value("fast_status", ""), "ok") << plain.dump() << p.host().stderr_text();
        note("edits: the edit without figures answered %s in %.1f s\n", plain.value("fast_status", "?").c_str(),
             std::chrono::duration<double>(Clock::now() - plain_at).count());
        EXPECT_EQ(p.close(), 0) << p.host().stderr_text();
    }
}

}  // namespace
