// PK fonts made in the background, against a stand-in kpsewhich (a shell script
// that logs its arguments and answers as the test asks) and a clock the test
// moves: resolutions and names, the job limits, retries, the time limit, the
// grace wait while drawing, news and repaint.
#include "dvi_pk.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "dvi_figures.h"
#include "dvi_fonttable.h"
#include "dvi_resmanager.h"
#include "platform.h"
#include "qvtest/support.h"
#include "texfont_support.h"

namespace {

namespace fs = std::filesystem;

// Tests cross retry delays and time limits by adding to this instead of sleeping. It is a global
// because the clock hook takes no argument through which a fixture could be passed.
uint64_t fake_ns = 0;

// Hooks that open absolute font files and nothing else.
qvl_stream* open_absolute(qvl_ctx* ctx, void*, int kind, const char* name) {
    if (kind != 5 || name[0] != '/') return nullptr;
    // An error thrown while opening becomes a null stream, the same answer as for a refused kind
    // or a relative name.
    qvl_stream* s = nullptr;
    qvl_try(ctx) { s = qvl_stream_open_file(ctx, name); }
    qvl_catch(ctx) { s = nullptr; }
    return s;
}
uint64_t fake_clock() { return fake_ns; }

// The file the script prints as its answer. Tests that load it skip when it is not installed;
// those that only count jobs need no more than the printed path.
const char* kPkFile = "/usr/share/texlive/texmf-dist/fonts/pk/ljfour/public/cm/dpi600/cmr10.pk";

// Each test gets its own directory, script, log and manager. The environment outlives a test, so
// SetUp resets the log, file and delay variables, while a test that makes requests must choose its
// own mode. Messages from request() and poll() pile up in err across calls.
struct PkFixture : testing::Test {
    texfont::Ctx ctx;
    qvtest::TempDir dir{"qv-pk"};
    dvi_resmanager* m = nullptr;
    std::vector<dvi_tex_font*> fonts;
    std::string err;

    void SetUp() override {
        // The arguments are logged before the mode is looked at, so a call that fails or hangs is
        // still counted. The mode is read from the environment when a job starts and does not
        // change for a job already running.
        dir.write("kpsewhich",
                  "#!/bin/sh\n"
                  "echo \"$*\" >> \"$FAKE_PK_LOG\"\n"
                  "case \"$FAKE_PK_MODE\" in\n"
                  "  empty) exit 0 ;;\n"
                  "  found) sleep \"${FAKE_PK_DELAY:-0}\"; echo \"$FAKE_PK_FILE\"; exit 0 ;;\n"
                  "  make) case \"$*\" in *--mktex=pk*) echo \"$FAKE_PK_FILE\" ;; esac; exit 0 ;;\n"
                  "  fail) exit 1 ;;\n"
                  "  hang) sleep 30 ;;\n"
                  "esac\n");
        // The script is run as a program, so it needs the execute bit.
        chmod((dir / "kpsewhich").c_str(), 0755);
        setenv("FAKE_PK_LOG", (dir / "log").c_str(), 1);
        setenv("FAKE_PK_FILE", kPkFile, 1);
        setenv("FAKE_PK_DELAY", "0", 1);
        dvi_pk_set_program((dir / "kpsewhich").c_str());
        fake_ns = 1000000000000ull;
        dvi_pk_set_clock(fake_clock);
        m = dvi_resmanager_new(ctx, dvi_hooks{nullptr, open_absolute, nullptr});
    }
    void TearDown() override {
        // The manager goes first, while the fonts its requests were made for still exist.
        dvi_resmanager_free(ctx, m);
        for (dvi_tex_font* f : fonts) {
            // Pairs with strdup and calloc in font(), so these are freed with free and not delete.
            std::free(f->name);
            std::free(f);
        }
        // The program and the clock are process-wide. Null puts the defaults back, so later tests
        // do not call a script in a removed directory.
        dvi_pk_set_program(nullptr);
        dvi_pk_set_clock(nullptr);
    }
    // The parameter hides the member m: here it is the mode's name, not the manager.
    void mode(const char* m) { setenv("FAKE_PK_MODE", m, 1); }
    // A TeX font with metrics only (the metrics themselves are never read here).
    dvi_tex_font* font(const std::string& name) {
        // Zeroed memory leaves vf, mapped and pk unset, which makes this a font that needs a PK
        // file. The fixture owns it and frees it in TearDown.
        auto* f = static_cast<dvi_tex_font*>(std::calloc(1, sizeof(dvi_tex_font)));
        f->name = strdup(name.c_str());
        f->name_length = name.size();
        f->tfm = reinterpret_cast<tex_tfm*>(f);  // present; never dereferenced by the PK unit
        fonts.push_back(f);
        return f;
    }
    // Equal s and d mean a scale of 1 and so 600 dpi. Google Test allows one stderr capture at a
    // time, so neither this nor poll() may be called while a test is capturing.
    pk_request* request(dvi_tex_font* f, int32_t s = 10 << 16, int32_t d = 10 << 16) {
        testing::internal::CaptureStderr();
        pk_request* r = dvi_resmanager_request_pk(ctx, m, f, s, d);
        err += testing::internal::GetCapturedStderr();
        return r;
    }
    int poll() {
        testing::internal::CaptureStderr();
        const int n = dvi_resmanager_poll_pk(ctx, m);
        err += testing::internal::GetCapturedStderr();
        return n;
    }
    // Polls (in real time, the fake clock standing still) until the request leaves
    // its state or three seconds have passed.
    void settle(pk_request* r, int32_t from) {
        // 300 rounds of 10 ms make the three seconds. Running out is not reported, so callers
        // check the state afterwards. The fake clock stands still, so a retry delay cannot pass in
        // here.
        for (int i = 0; i < 300 && r->state == from; i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            poll();
        }
    }
    // A log that was never written reads as an empty string, which is how a test shows that the
    // script was not called.
    std::string log() const {
        std::ifstream in(dir / "log");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // A request without a job is either finished or waiting for its turn, so only those holding
    // one are counted.
    int jobs() const {
        int n = 0;
        for (pk_request* r = m->pk_requests; r; r = r->next) n += r->job ? 1 : 0;
        return n;
    }
};

TEST_F(PkFixture, ResolutionsAndNames) {
    // The name is settled when the request is made, so the script's answer does not matter here.
    mode("fail");
    // The resolution is 600 * s / d: 12 over 10 gives 720. A ratio of 40 would give 24000 but is
    // held at 19200, and 1 over 1 << 20 would round to 0 but is raised to 1. A d of zero or less
    // counts as a scale of 1.
    struct Case {
        int32_t s, d;
        const char* name;
    } cases[] = {
        {10 << 16, 10 << 16, "f1.600pk"}, {12 << 16, 10 << 16, "f2.720pk"}, {400 << 16, 10 << 16, "f3.19200pk"},
        {1, 1 << 20, "f4.1pk"},           {10 << 16, 0, "f5.600pk"},        {10 << 16, -5, "f6.600pk"},
    };
    int i = 1;
    for (const Case& k : cases) {
        pk_request* r = request(font("f" + std::to_string(i++)), k.s, k.d);
        ASSERT_NE(r, nullptr);
        EXPECT_STREQ(r->name, k.name);
    }
    // The same font and resolution: the same request.
    dvi_tex_font* f = fonts[0];
    // fonts[0] was first requested with the same s and d as the defaults, so this repeats that
    // request exactly.
    EXPECT_EQ(request(f), f->pk);
    // Fonts with something to draw with ask for nothing.
    dvi_tex_font* vf = font("withvf");
    // Only the presence of a virtual font counts here, so any non-null pointer will do.
    vf->vf = reinterpret_cast<tex_vf*>(vf);
    EXPECT_EQ(request(vf), nullptr);
    dvi_tex_font* mapped = font("mapped");
    mapped->mapped = 1;
    EXPECT_EQ(request(mapped), nullptr);
    dvi_tex_font* no_tfm = font("notfm");
    // A font without metrics is turned down too, although it has nothing else to draw with.
    no_tfm->tfm = nullptr;
    EXPECT_EQ(request(no_tfm), nullptr);
}

TEST_F(PkFixture, NamesTheFileSearchIsNotAskedFor) {
    // A lookup would succeed in this mode, so the refusals can only come from the names
    // themselves.
    mode("found");
    for (const std::string& name : std::vector<std::string>{"-evil", "a/b", "a\\b", "c:d", std::string(250, 'x')}) {
        // Cleared for each name, so the message found below belongs to this one and not to an
        // earlier one.
        err.clear();
        pk_request* r = request(font(name));
        ASSERT_NE(r, nullptr);
        // The refusal is final at once: no poll is needed and no job was started.
        EXPECT_EQ(r->state, PK_UNAVAILABLE) << name;
        EXPECT_EQ(r->job, nullptr);
        EXPECT_NE(err.find("unavailable (not a font name the TeX file search is asked for); its glyphs are dropped"),
                  std::string::npos)
            << err;
    }
    EXPECT_EQ(log(), "") << "never looked up";
}

TEST_F(PkFixture, LimitFromTheEnvironment) {
    // Whole numbers from 1 to 3600 are taken. Unset, empty, out of range, overflowing or followed
    // by other text, as in "12s", all fall back to 120.
    struct Case {
        const char* value;
        int seconds;
    } cases[] = {{nullptr, 120}, {"", 120},      {"0", 120},
                 {"3601", 120},  {"text", 120},  {"-5", 120},
                 {"1", 1},       {"3600", 3600}, {"99999999999999999999", 120},
                 {"12s", 120}};
    for (const Case& k : cases) EXPECT_EQ(pk_limit_seconds(k.value), k.seconds) << (k.value ? k.value : "unset");
}

TEST_F(PkFixture, FoundFileBecomesReadyAndRepaintsOncePageWaited) {
    if (!fs::exists(kPkFile)) QVTEST_SKIP_MISSING("TeX Live's cmr10.pk is not installed");
    mode("found");
    // Keeps the lookup running long enough for a page to be drawn without the font.
    setenv("FAKE_PK_DELAY", "0.2", 1);
    dvi_tex_font* f = font("cmr10");
    pk_request* r = request(f);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->state, PK_LOOKING_UP);
    EXPECT_NE(r->job, nullptr);
    // A page drawn now finds it pending, and says so.
    dvi_font_entry e{};
    e.font = f;
    e.s = e.d = 10 << 16;
    e.pk = r;
    const char* reason;
    const char* name;
    fake_ns += 400000000ull;  // past the grace wait
    EXPECT_EQ(dvi_resmanager_pk_font(ctx, m, &e, 1, &reason, &name), nullptr);
    EXPECT_STREQ(reason, "pk_pending");
    EXPECT_STREQ(name, "cmr10.600pk");
    // The mark that a page was drawn without this font. It makes the font's arrival news; a font
    // that came within the grace leaves it at 0 and causes none.
    EXPECT_EQ(r->waited, 1);
    EXPECT_EQ(dvi_resmanager_pk_news(m), 0);
    settle(r, PK_LOOKING_UP);
    EXPECT_EQ(r->state, PK_READY) << err;
    EXPECT_NE(err.find(std::string("[pk] cmr10.600pk: ready, ") + kPkFile), std::string::npos) << err;
    // One lookup was enough. The "--" ends the options, so what follows is read as a file name.
    EXPECT_EQ(log(), "--format=pk -- cmr10.600pk\n");
    EXPECT_EQ(dvi_resmanager_pk_news(m), 1);
    EXPECT_EQ(dvi_resmanager_pk_news(m), 0) << "reported once";
    // Taken before the repaint, so the check below shows that two calls raise the epoch by one
    // only.
    const int epoch = dvi_figure_epoch();
    testing::internal::CaptureStderr();
    EXPECT_EQ(dvi_resmanager_pk_repaint(ctx, m), 1);
    EXPECT_EQ(dvi_resmanager_pk_repaint(ctx, m), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[pk] bitmap fonts ready: pages repaint\n");
    EXPECT_EQ(dvi_figure_epoch(), epoch + 1);
    // The same entry that was pending before now yields the font.
    EXPECT_NE(dvi_resmanager_pk_font(ctx, m, &e, 1, &reason, &name), nullptr);
    EXPECT_EQ(dvi_resmanager_poll_pk(ctx, m), 0);
}

TEST_F(PkFixture, GraceWaitWhileDrawing) {
    if (!fs::exists(kPkFile)) QVTEST_SKIP_MISSING("TeX Live's cmr10.pk is not installed");
    mode("found");
    // The real clock: a quick lookup is waited for, so the first page has the font; a
    // slow one is waited for only until its grace of 300 ms runs out. The slack over
    // the grace is for a loaded machine's scheduling; the slow lookup takes far longer,
    // so a draw that waited for the lookup itself still fails the bound.
    dvi_pk_set_clock(nullptr);
    // The upper bound is 2300 ms, well under the six seconds of the slow lookup.
    constexpr uint64_t kGraceMs = 300, kSlackMs = 2000;
    struct Case {
        const char* delay;
        bool quick;
    } cases[] = {{"0", true}, {"6", false}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.delay);
        setenv("FAKE_PK_DELAY", k.delay, 1);
        // The second case needs a font of its own, as the first already has its request. The
        // script prints the same path for either name.
        dvi_tex_font* f = font(k.quick ? "cmr10" : "cmr12");
        // The grace runs from the request, not from the draw: on a loaded machine time
        // passes between the two, and the draw then waits only what is left of it.
        const uint64_t requested = qvl_monotonic_ns();
        pk_request* r = request(f);
        ASSERT_NE(r, nullptr);
        dvi_font_entry e{};
        e.font = f;
        e.s = e.d = 10 << 16;
        e.pk = r;
        const char* reason;
        const char* name;
        testing::internal::CaptureStderr();
        const uint64_t t0 = qvl_monotonic_ns();
        qvl_font* got = dvi_resmanager_pk_font(ctx, m, &e, 1, &reason, &name);
        const uint64_t waited_ms = (qvl_monotonic_ns() - t0) / 1000000;
        testing::internal::GetCapturedStderr();
        EXPECT_LE(waited_ms, kGraceMs + kSlackMs) << "the wait is bounded by the grace";
        // A font may come back only in the quick case, and then the page was complete: nothing is
        // marked as waited for and there is no news.
        if (got) {
            EXPECT_TRUE(k.quick) << "a lookup of seconds cannot have been waited for";
            EXPECT_EQ(r->waited, 0);
            EXPECT_EQ(dvi_resmanager_pk_news(m), 0) << "no page waited: no news";
            continue;
        }
        // The slow lookup, or a loaded machine on which even the quick one outlasted the grace.
        EXPECT_GE((qvl_monotonic_ns() - requested) / 1000000, kGraceMs) << "the grace ran out before its 300 ms";
        EXPECT_STREQ(reason, "pk_pending");
        EXPECT_EQ(r->waited, 1);
    }
}

TEST_F(PkFixture, EmptyAnswersMakeThenRetryThenGiveUp) {
    // The script exits with 0 but prints nothing, so success has to be judged by the output and
    // not by the status alone.
    mode("empty");
    pk_request* r = request(font("nofont"));
    settle(r, PK_LOOKING_UP);
    EXPECT_EQ(r->state, PK_MAKING);
    EXPECT_NE(err.find("[pk] nofont.600pk: not found, making it (mktexpk)\n"), std::string::npos);
    settle(r, PK_MAKING);
    EXPECT_EQ(r->state, PK_WAITING);
    EXPECT_NE(err.find("[pk] nofont.600pk: not had (kpsewhich printed no file); trying again in 5 s\n"),
              std::string::npos)
        << err;
    poll();
    EXPECT_EQ(r->state, PK_WAITING) << "not before 5 s";
    // Exactly the five seconds announced, so the retry is due at the limit itself and not only
    // after it.
    fake_ns += 5000000000ull;
    poll();
    EXPECT_NE(r->state, PK_WAITING);
    settle(r, PK_LOOKING_UP);
    settle(r, PK_MAKING);
    // The second failed making is the last. The log below shows the whole course: look up, make,
    // then both once more after the delay.
    EXPECT_EQ(r->state, PK_UNAVAILABLE);
    EXPECT_NE(err.find("[pk] nofont.600pk: unavailable (kpsewhich printed no file); its glyphs are dropped\n"),
              std::string::npos);
    EXPECT_EQ(log(),
              "--format=pk -- nofont.600pk\n--format=pk --mktex=pk -- nofont.600pk\n"
              "--format=pk -- nofont.600pk\n--format=pk --mktex=pk -- nofont.600pk\n");
    dvi_font_entry e{};
    e.font = fonts[0];
    e.pk = r;
    const char* reason;
    const char* name;
    EXPECT_EQ(dvi_resmanager_pk_font(ctx, m, &e, 1, &reason, &name), nullptr);
    // An unavailable font gives another reason than a pending one, as there is nothing left to
    // wait for.
    EXPECT_STREQ(reason, "unloadable");
    EXPECT_EQ(poll(), 0);
}

TEST_F(PkFixture, MakingFailsWithTheStatus) {
    mode("fail");
    // The failed lookup still leads on to making. Only the second failure is reported as
    // mktexpk's, unlike a making that succeeds without printing a file.
    pk_request* r = request(font("broken"));
    settle(r, PK_LOOKING_UP);
    settle(r, PK_MAKING);
    EXPECT_NE(err.find("not had (mktexpk could not make it)"), std::string::npos) << err;
}

TEST_F(PkFixture, FiveFontsStartFourJobs) {
    mode("found");
    // The first four jobs must still be running when the fifth font is asked for.
    setenv("FAKE_PK_DELAY", "0.3", 1);
    std::vector<pk_request*> rs;
    for (int i = 0; i < 5; i++) rs.push_back(request(font("five" + std::to_string(i))));
    EXPECT_EQ(jobs(), 4);
    // Looking up with no job means queued: the state alone does not tell whether a process has
    // been started.
    EXPECT_EQ(rs[4]->job, nullptr) << "the fifth waits";
    EXPECT_EQ(rs[4]->state, PK_LOOKING_UP);
    for (int i = 0; i < 300 && !rs[4]->job && rs[4]->state == PK_LOOKING_UP; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        poll();
    }
    // Either outcome proves a start: the job may still be running, or a poll may already have
    // moved the request on.
    EXPECT_TRUE(rs[4]->job || rs[4]->state != PK_LOOKING_UP) << "started at a later poll";
    EXPECT_LE(jobs(), 4);
}

TEST_F(PkFixture, AtMostTwoMakeAtOnce) {
    mode("hang");
    std::vector<pk_request*> rs;
    for (int i = 0; i < 3; i++) {
        pk_request* r = request(font("mk" + std::to_string(i)));
        // Straight to making: the lookup's job is swapped for a making one.
        qvl_job_free(r->job);
        r->job = nullptr;
        r->state = PK_MAKING;
        rs.push_back(r);
    }
    // Four jobs may run together, but of these three only two get one, so making has a lower limit
    // of its own.
    poll();
    int making = 0;
    for (pk_request* r : rs) making += r->job ? 1 : 0;
    EXPECT_EQ(making, 2);
}

TEST_F(PkFixture, HungJobsRunIntoTheTimeLimit) {
    mode("hang");
    pk_request* r = request(font("slow"));
    ASSERT_NE(r->job, nullptr);
    poll();
    EXPECT_EQ(r->state, PK_LOOKING_UP);
    // The limit is worked out from the same variable the driver reads, so the test also holds
    // where that is set. Unset, it moves the clock by 120 s and one nanosecond.
    fake_ns += uint64_t(pk_limit_seconds(std::getenv("QUARVELLE_PK_LIMIT_S"))) * 1000000000ull + 1;
    poll();
    EXPECT_EQ(r->state, PK_WAITING);
    // The hung job is given up along with its place among the running ones, so it cannot hold back
    // other fonts.
    EXPECT_EQ(r->job, nullptr);
    EXPECT_NE(err.find("[pk] slow.600pk: not had (kpsewhich ran too long); trying again in 5 s\n"), std::string::npos)
        << err;
}

TEST_F(PkFixture, VanishedFileIsLookedUpAgainOnce) {
    if (!fs::exists(kPkFile)) QVTEST_SKIP_MISSING("TeX Live's cmr10.pk is not installed");
    // A copy, since the test deletes the file and must leave the installed font alone.
    const fs::path copy = dir / "copy.600pk";
    fs::copy_file(kPkFile, copy);
    setenv("FAKE_PK_FILE", copy.c_str(), 1);
    mode("found");
    dvi_tex_font* f = font("cmr10");
    pk_request* r = request(f);
    settle(r, PK_LOOKING_UP);
    ASSERT_EQ(r->state, PK_READY) << err;
    dvi_font_entry e{};
    e.font = f;
    e.pk = r;
    const char* reason;
    const char* name;
    // The slot's font check found the file gone.
    fs::remove(copy);
    testing::internal::CaptureStderr();
    // The check notices the missing file and empties the slot. The request itself still says
    // ready, which is the mismatch the next draw has to deal with.
    font_check(ctx, m, r->slot, 0);
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(dvi_xdv_font_slot_font(r->slot), nullptr);
    testing::internal::CaptureStderr();
    EXPECT_EQ(dvi_resmanager_pk_font(ctx, m, &e, 0, &reason, &name), nullptr);
    err += testing::internal::GetCapturedStderr();
    EXPECT_STREQ(reason, "pk_pending");
    EXPECT_NE(err.find("[pk] cmr10.600pk: the PK file is gone or broken; looking it up again\n"), std::string::npos);
    // Back from ready to the first step, so the file can be found elsewhere or made anew.
    EXPECT_EQ(r->state, PK_LOOKING_UP);
}

}  // namespace
