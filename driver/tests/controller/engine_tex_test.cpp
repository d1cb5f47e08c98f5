// The TeX engine controller driving the fake engine over the real channel:
// launch and handshake, answered requests, captured output, fork snapshots,
// run statuses, engine deaths, held lookups, and clean-up of processes and
// descriptors.
#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "context.h"
#include "display_list.h"
#include "driver_session.h"
#include "dvi_hooks.h"
#include "editor_messages.h"
#include "engine_tex.h"
#include "incremental_support.h"
#include "platform.h"
#include "qvtest/support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Ctx {
    qvl_ctx* ctx = qvl_new_ctx();
    ~Ctx() { qvl_drop_ctx(ctx); }
    operator qvl_ctx*() const { return ctx; }
};

// Runs in a fresh folder (the document directory), with the driver's messages
// captured.
class EngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        qvl_process_init(0, nullptr);
        old_cwd = fs::current_path();
        fs::current_path(dir.path());
        messages = std::tmpfile();
        editor_set_output(messages);
    }
    void TearDown() override {
        editor_set_output(stdout);
        std::fclose(messages);
        fs::current_path(old_cwd);
    }

    tex_engine* make(const char* include_list = "\0", const char* document = "doc.tex") {
        std::string fake = qvtest::program("fake-xetex").string();
        tex_engine* e =
            as_tex_engine(qvl_create_tex_engine(ctx, fake.c_str(), true, false, include_list, document, nullptr));
        e->progress_units = inctest::FAKE_PROGRESS_UNITS;
        return e;
    }
    // Steps until the run is over (or 10 s pass); the number of answered requests.
    int run(tex_engine* e, bool restart = true) {
        int answered = e->base.cls->step(&e->base, ctx, restart ? 1 : 0);
        auto deadline = std::chrono::steady_clock::now() + 10s;
        while (e->base.cls->get_status(&e->base) == 0 && std::chrono::steady_clock::now() < deadline)
            answered += e->base.cls->step(&e->base, ctx, 0);
        return answered;
    }
    void destroy(tex_engine* e) { e->base.cls->destroy(&e->base, ctx); }
    std::string message_text() { return qvtest::stream_text(messages); }
    static std::string bytes(qvl_buffer* b) { return b ? std::string(reinterpret_cast<char*>(b->data), b->len) : ""; }
    // What the engine wrote under path, as a read of it would get it (the engine's own
    // log, XDV and SyncTeX file are known by their role, not by name).
    std::string output(tex_engine* e, const char* path) {
        fileentry* f = engine_file_as_read(e, path);
        return f ? bytes(f->engine) : "";
    }
    const char* end_status(tex_engine* e, const char** detail) { return e->base.cls->end_status(&e->base, detail); }

    qvtest::TempDir dir;
    fs::path old_cwd;
    Ctx ctx;
    FILE* messages = nullptr;
};

// A 3x2 PNG: signature, header and the start of the image data are all a
// measurement needs.
std::string tiny_png() {
    std::string png = "\x89PNG\r\n\x1a\n";
    std::string ihdr = std::string("IHDR") + std::string("\0\0\0\3\0\0\0\2\x08\x02\0\0\0", 13);
    png += std::string("\0\0\0\x0d", 4) + ihdr;
    uLong crc = crc32(0, reinterpret_cast<const Bytef*>(ihdr.data()), static_cast<uInt>(ihdr.size()));
    for (int s = 24; s >= 0; s -= 8) png += static_cast<char>((crc >> s) & 0xFF);
    std::string iend = "IDAT";
    crc = crc32(0, reinterpret_cast<const Bytef*>(iend.data()), 4);
    png += std::string("\0\0\0\0", 4) + iend;
    for (int s = 24; s >= 0; s -= 8) png += static_cast<char>((crc >> s) & 0xFF);
    return png;
}

int count_of(const std::string& hay, const std::string& needle) {
    int n = 0;
    for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) n++;
    return n;
}

// Lines long enough that the document takes many 64-byte reads.
std::string filler(int lines) {
    std::string s;
    for (int i = 0; i < lines; i++) s += "text The quick brown fox jumps over the lazy dog, line " + std::to_string(i) + "\n";
    return s;
}

TEST_F(EngineTest, FullRunAnswersEveryRequestAndCapturesTheOutputs) {
    dir.write("doc.tex", filler(2) + "page\ninput chapter\ninput missing.tex\nstat other.tex\n"
                         "picture tiny.png\npicture tiny.png\nwrite notes.aux hello notes\nmessage done here\n");
    dir.write("chapter", filler(3) + "page\n");
    dir.write("other.tex", std::string(300, 'x'));
    dir.write("tiny.png", tiny_png());
    tex_engine* e = make();
    EXPECT_EQ(e->base.cls->get_status(&e->base), 1) << "nothing runs before the first step";
    run(e);
    ASSERT_EQ(e->base.cls->get_status(&e->base), 1);
    const char* detail = "unset";
    EXPECT_EQ(end_status(e, &detail), nullptr);
    EXPECT_EQ(detail, nullptr);
    EXPECT_TRUE(engine_running(e)->finished);

    // The XDV: preamble, two pages with the page-size special and cmr10 defined, postamble.
    std::string xdv = bytes(e->base.cls->get_document(&e->base));
    ASSERT_GT(xdv.size(), 40u);
    EXPECT_EQ(static_cast<unsigned char>(xdv[0]), 247);
    EXPECT_EQ(xdv[1], 7);
    EXPECT_EQ(count_of(xdv, "pdf:pagesize width 597pt height 845pt"), 2);
    EXPECT_EQ(count_of(xdv, "cmr10"), 3);  // once per page, once in the postamble
    EXPECT_EQ(static_cast<unsigned char>(xdv.back()), 223);
    EXPECT_EQ(xdv.size() % 4, 0u);

    // TeX Live's own converter reads it: two pages of cmr10 text.
    if (qvtest::reference_available("xdvipdfmx") && qvtest::reference_available("pdftotext")) {
        qvtest::write_file(dir / "check.xdv", xdv);
        auto pdf = qvtest::run({"xdvipdfmx", "-q", "-o", "check.pdf", "check.xdv"}, {.cwd = dir.path()});
        EXPECT_EQ(pdf.exit_code, 0) << pdf.err;
        auto text = qvtest::run({"pdftotext", "check.pdf", "-"}, {.cwd = dir.path()});
        EXPECT_NE(text.out.find("The quick brown fox jumps over the lazy dog, line 0\n"
                                "The quick brown fox jumps over the lazy dog, line 1\n"),
                  std::string::npos)
            << text.out;
        EXPECT_EQ(count_of(text.out, "\f"), 2);
    }

    std::string log = output(e, "doc.log");
    EXPECT_NE(log.find("(doc.tex[1] (chapter[2] )! File `missing.tex' not found.\n"), std::string::npos) << log;
    EXPECT_NE(log.find("stat other.tex: size 300 fsize 300 mtime set\n"), std::string::npos) << log;
    EXPECT_NE(log.find("picture tiny.png measured: 0.00 0.00 3.01 2.01\n"), std::string::npos) << log;
    EXPECT_NE(log.find("picture tiny.png cached: 0.00 0.00 3.01 2.01\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Output written on doc.xdv (2 pages).\n"), std::string::npos) << log;
    EXPECT_EQ(output(e, "notes.aux"), "hello notes\n");
    qvl_buffer* sync = nullptr;
    e->base.cls->synctex(&e->base, &sync);
    std::string st = bytes(sync);
    EXPECT_EQ(st.rfind("SyncTeX Version:1\n", 0), 0u);
    // The chapter ends after its page: its end record follows that page.
    EXPECT_NE(st.find("}2\n/2\nPostamble:\nCount:2\n"), std::string::npos) << st;
    // TeX Live's synctex reads it beside the PDF made above: the lines of
    // page 1 lead back to lines 1 and 2 of the document.
    if (fs::exists(dir / "check.pdf") && qvtest::reference_available("synctex")) {
        qvtest::write_file(dir / "check.synctex", st);
        for (auto [point, line] : {std::pair{"1:100:80:check.pdf", "Line:1\n"}, {"1:100:92:check.pdf", "Line:2\n"}}) {
            auto edit = qvtest::run({"synctex", "edit", "-o", point}, {.cwd = dir.path()});
            EXPECT_NE(edit.out.find(std::string("Input:doc.tex\n") + line), std::string::npos) << edit.out;
        }
    }

    // The editor heard about every lookup and every byte of the log and terminal.
    std::string m = message_text();
    for (const char* line : {"(lookup-file write successful \"doc.log\")", "(lookup-file read successful \"doc.tex\")",
                             "(lookup-file read successful \"chapter\")", "(lookup-file read failed \"missing.tex\")",
                             "(lookup-file read successful \"tiny.png\")", "(append log 0 \"This is fake-xetex\\n\")",
                             "(append out 0 \"This is fake-xetex\\n\")"})
        EXPECT_NE(m.find(line), std::string::npos) << line << "\n" << m;
    // The missing file is in the trace as depended upon whole.
    fileentry* missing = filesystem_lookup(e->fs, "missing.tex");
    ASSERT_NE(missing, nullptr);
    EXPECT_EQ(missing->seen, 0x7FFFFFFF);
    // Pages past the first made snapshots: the stack holds frozen processes.
    EXPECT_GE(e->process_count, 2);
    destroy(e);
}

TEST_F(EngineTest, EndStatusTellsHowTheRunEnded) {
    struct Case {
        const char* tail;
        const char* status;
        const char* detail;
    } cases[] = {
        {"message fine\n", nullptr, nullptr},
        {"halt Something broke\n", "halted", "Something broke"},
        {"halt\n", "halted", "halted"},
        {"crash\n", "exited", nullptr},
    };
    for (const Case& c : cases) {
        dir.write("doc.tex", "text Hello\n" + std::string(c.tail));
        tex_engine* e = make();
        run(e);
        const char* detail = nullptr;
        const char* status = end_status(e, &detail);
        EXPECT_STREQ(status, c.status) << c.tail;
        EXPECT_STREQ(detail, c.detail) << c.tail;
        destroy(e);
    }
}

TEST_F(EngineTest, DeadSnapshotIsPoppedAndTheOneBelowCarriesOn) {
    dir.write("doc.tex", filler(2) + "page\n" + filler(2) + "page\n" + filler(2) + "page\n" + filler(2) + "spin\n");
    tex_engine* e = make();
    e->base.cls->step(&e->base, ctx, 1);
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (e->process_count < 3 && std::chrono::steady_clock::now() < deadline) e->base.cls->step(&e->base, ctx, 0);
    ASSERT_EQ(e->process_count, 3) << "every page after the first makes a snapshot";
    // The snapshot below the running process dies while frozen; then the
    // running one is dropped (as a rollback would) and the dead one resumed.
    engine_process* doomed = &e->processes[1];
    ASSERT_EQ(kill(doomed->pid, SIGKILL), 0);
    size_t log_before = output(e, "doc.log").size();
    engine_pop_process(e, ctx);
    engine_running(e)->resumed = 1;
    // Stepping finds it gone, pops it and resumes the first process, whose
    // child is gone too: it asks its read again and is answered.
    for (int i = 0; i < 1000 && (e->process_count > 1 || engine_running(e)->resumed); i++)
        e->base.cls->step(&e->base, ctx, 0);
    EXPECT_EQ(e->process_count, 1);
    EXPECT_EQ(engine_running(e)->resumed, 0) << "the first process has sent a request since";
    EXPECT_EQ(e->base.cls->get_status(&e->base), 0);
    // The file table went back to the first process's snapshot: one page of
    // log, and the editor was told how long the log and the terminal are now.
    EXPECT_EQ(output(e, "doc.log").rfind("This is fake-xetex\n(doc.tex[1] ", 0), 0u);
    std::string m = message_text();
    size_t at = m.find("(truncate log ");
    ASSERT_NE(at, std::string::npos) << m;
    EXPECT_LT(std::stoul(m.substr(at + 14)), log_before);
    EXPECT_NE(m.find("(truncate out "), std::string::npos);
    destroy(e);
}

uint64_t fake_now = 0;
uint64_t fake_clock() { return fake_now; }

TEST_F(EngineTest, ThreeDeathsWithinAMinuteEndTheDriver) {
    dir.write("doc.tex", "text Hello\ncrash\n");
    struct Case {
        uint64_t deaths[3];
        uint64_t launch;
        bool ends;
    } cases[] = {
        {{0, 10, 59}, 59, true},
        {{0, 10, 59}, 60, true},
        {{0, 10, 59}, 61, false},
        {{0, 10, 61}, 61, false},
    };
    for (const Case& c : cases) {
        auto scenario = [&] {
            tex_engine* e = make();
            e->backend->now = fake_clock;
            for (uint64_t t : c.deaths) {
                fake_now = t * 1'000'000'000ull;
                run(e);
                while (e->process_count > 0) engine_pop_process(e, ctx);
            }
            fake_now = c.launch * 1'000'000'000ull;
            e->base.cls->step(&e->base, ctx, 1);
            destroy(e);
            std::exit(0);
        };
        if (c.ends)
            EXPECT_EXIT(scenario(), ::testing::ExitedWithCode(70), "the engine died 3 times within 60 s")
                << c.launch;
        else
            EXPECT_EXIT(scenario(), ::testing::ExitedWithCode(0), "") << c.launch;
    }
}

// An engine that ends before its handshake (it could not make its format ready, on a full
// volume say, and has said why on the standard error it shares) broke no protocol: the
// driver says so and ends with status 1, with no abort and no backtrace.
TEST_F(EngineTest, AnEngineThatEndsBeforeItIsReadyEndsTheDriver) {
    const fs::path engine = dir.write("not-ready", "#!/bin/sh\necho 'Failed to generate format.' >&2\nexit 1\n");
    fs::permissions(engine, fs::perms::owner_all);
    auto scenario = [&] {
        tex_engine* e =
            as_tex_engine(qvl_create_tex_engine(ctx, engine.c_str(), true, false, "\0", "doc.tex", nullptr));
        e->base.cls->step(&e->base, ctx, 1);
        destroy(e);
        std::exit(0);
    };
    EXPECT_EXIT(
        scenario(), ::testing::ExitedWithCode(ENGINE_NOT_READY_STATUS),
        "Failed to generate format.\n(.|\n)*\\[process\\] the engine ended before it was ready: the driver ends\n");
}

TEST_F(EngineTest, OnlyUnaskedEndsWithoutFiniOrHaltCountAsDeaths) {
    dir.write("doc.tex", "text Hello\nhalt stop\n");
    tex_engine* e = make();
    for (int i = 0; i < 3; i++) {
        run(e);
        while (e->process_count > 0) engine_pop_process(e, ctx);
    }
    EXPECT_EQ(e->backend->death_count, 0) << "halts are not deaths";
    dir.write("doc.tex", "text Hello\nspin\n");
    for (int i = 0; i < 3; i++) {
        e->base.cls->step(&e->base, ctx, 1);
        while (e->process_count > 0) engine_pop_process(e, ctx);  // killed by the driver
    }
    EXPECT_EQ(e->backend->death_count, 0) << "processes the driver killed are not deaths";
    dir.write("doc.tex", "crash\n");
    run(e);
    EXPECT_EQ(e->backend->death_count, 1);
    destroy(e);
}

TEST_F(EngineTest, PromisedFileHoldsTheOpenUntilTheEditorSendsIt) {
    dir.write("doc.tex", "input later.tex\nmessage after\n");
    tex_engine* e = make();
    fileentry* later = filesystem_lookup_or_create(ctx, e->fs, "later.tex");
    later->promised = 1;
    auto deadline = std::chrono::steady_clock::now() + 10s;
    e->base.cls->step(&e->base, ctx, 1);
    while (!e->held && std::chrono::steady_clock::now() < deadline) e->base.cls->step(&e->base, ctx, 0);
    ASSERT_TRUE(e->held);
    EXPECT_NE(message_text().find("(lookup-file read promised \"later.tex\")"), std::string::npos);
    for (int i = 0; i < 5; i++) EXPECT_EQ(e->base.cls->step(&e->base, ctx, 0), 0) << "held: nothing is answered";
    EXPECT_EQ(e->base.cls->get_status(&e->base), 0);
    std::string text = "message from the editor\n";
    later->editor = qvl_buffer_new_from_copied_data(ctx, text.data(), text.size());
    EXPECT_EQ(e->base.cls->step(&e->base, ctx, 0), 1);
    EXPECT_FALSE(e->held);
    run(e, false);
    std::string log = output(e, "doc.log");
    EXPECT_NE(log.find("(doc.tex(later.texfrom the editor\n)after\n)"), std::string::npos) << log;
    destroy(e);
}

TEST_F(EngineTest, CaseVariantIsOpenedAfterAFoldedRetry) {
    dir.write("doc.tex", "input Chapter.TEX\n");
    dir.write("chapter.tex", "message folded in\n");
    tex_engine* e = make();
    run(e);
    std::string m = message_text();
    EXPECT_NE(m.find("(lookup-file read failed \"Chapter.TEX\")"), std::string::npos) << m;
    EXPECT_NE(m.find("(lookup-file read successful \"chapter.tex\")"), std::string::npos) << m;
    EXPECT_NE(output(e, "doc.log").find("folded in\n"), std::string::npos);
    destroy(e);
}

std::vector<std::string> open_descriptors() {
    std::vector<std::string> out;
    DIR* d = opendir("/proc/self/fd");
    while (dirent* de = readdir(d)) {
        if (de->d_name[0] == '.') continue;
        char target[4096] = "";
        std::string link = std::string("/proc/self/fd/") + de->d_name;
        ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        if (n > 0) target[n] = 0;
        if (std::string(target).find("/proc/") == std::string::npos) out.push_back(std::string(de->d_name) + target);
    }
    closedir(d);
    return out;
}

// Children of this process that have ended but are not reaped, or are still running.
int children_left() {
    auto deadline = std::chrono::steady_clock::now() + 30s;
    for (;;) {
        qvl_reap_children();
        qvl_collect_dropped();
        siginfo_t info{};
        int r = waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT);
        if (r != 0 && errno == ECHILD) return 0;
        if (std::chrono::steady_clock::now() > deadline) return 1;
        std::this_thread::sleep_for(10ms);
    }
}

TEST_F(EngineTest, RepeatedRunsLeaveNoProcessAndNoDescriptor) {
    dir.write("doc.tex", filler(2) + "page\n" + filler(2) + "page\n" + filler(2) + "page\n");
    {  // one warm-up run: lazily opened library descriptors settle
        tex_engine* e = make();
        run(e);
        destroy(e);
        ASSERT_EQ(children_left(), 0);
    }
    std::vector<std::string> before = open_descriptors();
    int64_t buffers_before = 0, bytes_before = 0;
    qvl_buffer_live(&buffers_before, &bytes_before);
    for (const char* tail : {"", "crash\n", "halt x\n", "spin\n"}) {
        dir.write("doc.tex", filler(2) + "page\nwrite notes.aux one\n" + filler(2) + "page\nwrite notes.aux two\n" + tail);
        tex_engine* e = make();
        if (std::string(tail) == "spin\n") {
            e->base.cls->step(&e->base, ctx, 1);
            for (int i = 0; i < 500 && e->process_count < 2; i++) e->base.cls->step(&e->base, ctx, 0);
            for (int i = 0; i < 5; i++) e->base.cls->step(&e->base, ctx, 0);
        } else {
            run(e);
        }
        destroy(e);
        EXPECT_EQ(children_left(), 0) << "after a run ending with " << tail;
    }
    EXPECT_EQ(open_descriptors(), before);
    int64_t buffers_after = 0, bytes_after = 0;
    qvl_buffer_live(&buffers_after, &bytes_after);
    EXPECT_EQ(buffers_after, buffers_before) << "every buffer of the runs was freed";
}

}  // namespace

namespace {

TEST_F(EngineTest, RequiringALayersEngineStopsAtAForkingOne) {
    dir.write("doc.tex", "text Hello\n");
    qvtest::ScopedEnv require("QVL_REQUIRE_LAYERS", "1");
    EXPECT_DEATH(
        {
            tex_engine* e = make();
            e->base.cls->step(&e->base, ctx, 1);
        },
        "QVL_REQUIRE_LAYERS: .*fake-xetex is not a snapshot-layers engine\n(.|\n)*Aborting from engine_tex:");
}

// The render slot: a page of the engine's growing XDV becomes a display list of
// the page's size, with the glyphs of its text; a page not yet shipped is an error.
TEST_F(EngineTest, RendersShippedPagesIntoDisplayLists) {
    QVTEST_REQUIRE_PROGRAM("kpsewhich");
    qvtest::write_file(dir / "doc.tex", "text Hello world\npage\ntext Two\n");
    dvi_hooks hooks = dvi_texlive_hooks(ctx, dir.path().c_str());
    std::string fake = qvtest::program("fake-xetex").string();
    testing::internal::CaptureStderr();
    tex_engine* e = as_tex_engine(qvl_create_tex_engine(ctx, fake.c_str(), true, false, "\0", "doc.tex", &hooks));
    run(e);
    ASSERT_EQ(e->base.cls->page_count(&e->base), 2);
    qvl_display_list* list = e->base.cls->render_page(&e->base, ctx, 0, 1.0f);
    testing::internal::GetCapturedStderr();
    ASSERT_NE(list, nullptr);
    int texts = 0;
    for (int i = 0; i < list->len; i++) texts += list->entries[i].kind == QVL_DL_FILL_TEXT;
    EXPECT_GT(texts, 0);
    EXPECT_GT(list->page.x1, 100);
    qvl_drop_display_list(ctx, list);
    bool thrown = false;
    qvl_try(ctx) { e->base.cls->render_page(&e->base, ctx, 2, 1.0f); }
    qvl_catch(ctx) { thrown = true; }
    EXPECT_TRUE(thrown);
    destroy(e);
    dvi_free_hooks(ctx, &hooks);
}

}  // namespace
