// Requests answered one at a time, with this test as the engine process on
// the other end of a socket: reads and the fork decision, fences, opens of
// every kind, sizes, pictures, halts.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "context.h"
#include "driver_session.h"
#include "editor_messages.h"
#include "engine_tex.h"
#include "incremental_support.h"
#include "platform.h"
#include "qvcommon/channel_wire.h"
#include "qvtest/dvibuild.h"
#include "qvtest/support.h"
#include "synctex_support.h"

namespace {

namespace fs = std::filesystem;
using namespace qvwire;

struct Answer {
    std::string tag;
    std::string run;    // OPEN and READ
    int32_t value = 0;  // SIZE, MTIM
    float box[4] = {};
};

class AnswerTest : public ::testing::Test {
protected:
    virtual bool stream_mode() const { return false; }
    void SetUp() override {
        old_cwd = fs::current_path();
        fs::current_path(dir.path());
        messages = std::tmpfile();
        editor_set_output(messages);
        e = as_tex_engine(
            qvl_create_tex_engine(ctx, "/nonexistent-engine", true, stream_mode(), "\0", "doc.tex", nullptr));
        e->progress_units = inctest::FAKE_PROGRESS_UNITS;  // the time stamps below are at that scale
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        peer = sv[1];
        e->process_count = 1;
        engine_process& p = e->processes[0];
        std::memset(&p, 0, sizeof p);
        p.fd = sv[0];
        p.pid = -1;
        p.pidfd = -1;
    }
    void TearDown() override {
        e->base.cls->destroy(&e->base, ctx);
        close(peer);
        editor_set_output(stdout);
        std::fclose(messages);
        fs::current_path(old_cwd);
        qvl_drop_ctx(ctx);
    }

    // Answers one request and decodes what the engine would read; an empty
    // tag when nothing was answered.
    Answer ask(channel_query q) {
        q.time = time;
        answer_query(ctx, e, &q);
        channel_flush(e->chan, e->processes[0].fd);
        std::string in;
        char buf[8192];
        ssize_t n;
        while ((n = recv(peer, buf, sizeof buf, MSG_DONTWAIT)) > 0) in.append(buf, static_cast<size_t>(n));
        Answer a;
        if (in.size() < 4) return a;
        a.tag = in.substr(0, 4);
        auto word = [&](size_t at) { return get_i32(reinterpret_cast<const unsigned char*>(in.data()) + at); };
        if (a.tag == "OPEN" || a.tag == "READ") {
            a.run = in.substr(8, static_cast<size_t>(word(4)));
        } else if (a.tag == "SIZE" || a.tag == "MTIM") {
            a.value = word(4);
        } else if (a.tag == "GPIC") {
            for (int i = 0; i < 4; i++) a.box[i] = bits_float(static_cast<uint32_t>(word(4 + 4 * i)));
        }
        return a;
    }
    static channel_query open(uint32_t tag, int32_t fid, const char* path, uint32_t kind = KIND_TEX) {
        channel_query q{};
        q.tag = tag;
        q.fid = fid;
        q.path = path;
        q.kind = kind;
        return q;
    }
    static channel_query on(uint32_t tag, int32_t fid, int32_t pos = 0, int32_t size = 0) {
        channel_query q{};
        q.tag = tag;
        q.fid = fid;
        q.pos = pos;
        q.size = size;
        return q;
    }
    // Appends bytes to an open output (or the terminal), answered DONE.
    void append(int32_t fid, const std::string& bytes) {
        channel_query q = on(TAG_APND, fid);
        q.data = reinterpret_cast<const unsigned char*>(bytes.data());
        q.length = static_cast<int32_t>(bytes.size());
        EXPECT_EQ(ask(q).tag, "DONE");
    }
    std::string message_text() { return qvtest::stream_text(messages); }

    qvtest::TempDir dir;
    fs::path old_cwd;
    qvl_ctx* ctx = qvl_new_ctx();
    FILE* messages = nullptr;
    tex_engine* e = nullptr;
    int peer = -1;
    int32_t time = 0;
};

TEST_F(AnswerTest, ReadsAreCutAtTheEndAndAtAFence) {
    dir.write("a.tex", std::string(300, 'a'));
    ASSERT_EQ(ask(open(TAG_OPRD, 0, "a.tex")).run, "a.tex");
    struct Case {
        int32_t pos, size;
        const char* tag;
        size_t length;
    } plain[] = {{0, 1024, "READ", 300}, {300, 1024, "READ", 0}, {290, 5, "READ", 5}};
    for (const Case& c : plain) {
        Answer a = ask(on(TAG_READ, 0, c.pos, c.size));
        EXPECT_EQ(a.tag, c.tag) << c.pos;
        EXPECT_EQ(a.run.size(), c.length) << c.pos;
    }
    fileentry* entry = filesystem_lookup(e->fs, "a.tex");
    e->fences[0] = {entry, 100};
    e->top_fence = 0;
    Answer cut = ask(on(TAG_READ, 0, 64, 64));
    EXPECT_EQ(cut.tag, "READ");
    EXPECT_EQ(cut.run.size(), 36u);
    EXPECT_EQ(ask(on(TAG_READ, 0, 100, 64)).tag, "FORK");
    EXPECT_EQ(e->top_fence, -1);
    EXPECT_EQ(e->fork_at_fence, 1);
}

TEST_F(AnswerTest, ReadsForkOnceTheOutputHasStartedAndTimeHasPassed) {
    dir.write("a.tex", std::string(300, 'a'));
    ask(open(TAG_OPRD, 0, "a.tex"));
    time = 900;
    EXPECT_EQ(ask(on(TAG_READ, 0, 0, 10)).tag, "READ") << "no output yet: no snapshot";
    ask(open(TAG_OPWR, 1, "doc.xdv", KIND_ODOC));
    channel_query apnd = on(TAG_APND, 1);
    // A preamble and the first bop: the output has started once a page has begun.
    std::string xdv = {char(247), 7, 0x01, char(0x83), (char)0x92, (char)0xc0, 0x1c, 0x3b, 0x00, 0x00,
                       0x00, 0x00, 0x03, (char)0xe8, 0};
    apnd.data = reinterpret_cast<const unsigned char*>(xdv.data());
    apnd.length = static_cast<int32_t>(xdv.size());
    EXPECT_EQ(ask(apnd).tag, "DONE");
    EXPECT_EQ(ask(on(TAG_READ, 0, 10, 10)).tag, "READ") << "a preamble alone is no output yet";
    xdv = std::string(1, char(139)) + std::string(44, '\0');
    apnd.data = reinterpret_cast<const unsigned char*>(xdv.data());
    apnd.length = static_cast<int32_t>(xdv.size());
    EXPECT_EQ(ask(apnd).tag, "DONE");
    EXPECT_EQ(ask(on(TAG_READ, 0, 10, 10)).tag, "FORK");
}

// The engine's own outputs are known by the mark on their open, never by their name:
// whatever a document writes is an ordinary file, held whole.
TEST_F(AnswerTest, WrittenFilesAreClassifiedByTheMarkOnTheirOpen) {
    struct Case {
        const char* name;
        uint32_t kind;
        int32_t cell;  // -1: an ordinary file
    } cases[] = {{"doc.xdv", KIND_ODOC, FILECELL_DOCUMENT},
                 {"doc.synctex", KIND_OSYN, FILECELL_SYNCTEX},
                 {"doc.log", KIND_OLOG, FILECELL_LOG},
                 {"log", KIND_OLOG, FILECELL_LOG},
                 {"doc.xdv", KIND_OTHR, -1},
                 {"other.pdf", KIND_OTHR, -1},
                 {"notes.dvi", KIND_OTHR, -1},
                 {"doc.synctex", KIND_OTHR, -1},
                 {"doc.log", KIND_OTHR, -1},
                 {"stdout", KIND_OTHR, -1},
                 {"doc.aux", KIND_OTHR, -1},
                 {"doc.log", KIND_TEX, -1}};
    int32_t fid = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.cell < 0 ? " (ordinary)" : " (own)"));
        for (int32_t cell : {FILECELL_DOCUMENT, FILECELL_SYNCTEX, FILECELL_LOG, FILECELL_TERMINAL})
            e->state[cell].entry = nullptr;
        Answer a = ask(open(TAG_OPWR, fid, c.name, c.kind));
        EXPECT_EQ(a.tag, "OPEN");
        EXPECT_EQ(a.run, c.name);
        fileentry* entry = e->state[fid].entry;
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->engine_use, FILE_WRITTEN);
        EXPECT_EQ(entry->held != nullptr, c.cell == FILECELL_LOG);
        EXPECT_EQ(filesystem_lookup(e->fs, c.name) == entry, c.cell < 0) << "only an ordinary file has a name";
        for (int32_t cell : {FILECELL_DOCUMENT, FILECELL_SYNCTEX, FILECELL_LOG, FILECELL_TERMINAL}) {
            EXPECT_EQ(e->state[cell].entry, cell == c.cell ? entry : nullptr) << cell;
            if (cell == c.cell) {
                EXPECT_EQ(e->state[cell].id, fid);
            }
        }
        fid++;
    }
}

// Whatever a document writes, reads or closes under the names of the engine's own
// outputs (or "stdout"), the roles stay where the engine's opens put them: the log and
// the terminal output go on reaching the editor, a read of the log's name gets the log
// until the document writes a file of that name (read back whole from then on), and
// only the role's own id ends it.
TEST_F(AnswerTest, TheEnginesOwnOutputsKeepTheirRolesWhateverADocumentOpens) {
    auto read_back = [&](int32_t fid, const char* name) {
        EXPECT_EQ(ask(open(TAG_OPRD, fid, name)).tag, "OPEN");
        Answer a = ask(on(TAG_READ, fid, 0, 4096));
        EXPECT_EQ(ask(on(TAG_CLOS, fid)).tag, "DONE");
        return a.run;
    };
    dir.write("stdout", "staged text\n");
    ASSERT_EQ(ask(open(TAG_OPWR, 0, "doc.log", KIND_OLOG)).tag, "OPEN");
    ASSERT_EQ(ask(open(TAG_OPWR, 1, "doc.xdv", KIND_ODOC)).tag, "OPEN");
    append(0, "log start\n");
    append(TERMINAL_ID, "terminal start\n");
    fileentry* log = e->state[FILECELL_LOG].entry;
    fileentry* xdv = e->state[FILECELL_DOCUMENT].entry;
    fileentry* terminal = e->state[FILECELL_TERMINAL].entry;
    ASSERT_TRUE(log && xdv && terminal);

    EXPECT_EQ(read_back(2, "doc.log"), "log start\n") << "the log's name reads the log";
    EXPECT_EQ(read_back(2, "stdout"), "staged text\n") << "the terminal output has no name";
    struct Case {
        const char* name;
        const char* text;
    } writes[] = {{"foo.log", "mine foo\n"},   {"doc.log", "mine log\n"},      {"doc.xdv", "mine xdv\n"},
                  {"other.pdf", "mine pdf\n"}, {"doc.synctex", "mine sync\n"}, {"stdout", "mine stdout\n"}};
    int32_t fid = 3;
    for (const Case& c : writes) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(ask(open(TAG_OPWR, fid, c.name, KIND_OTHR)).tag, "OPEN");
        append(fid, c.text);
        EXPECT_EQ(ask(on(TAG_CLOS, fid)).tag, "DONE");
        fid++;
        EXPECT_EQ(read_back(fid, c.name), c.text) << "a file the document wrote reads back as it wrote it";
        EXPECT_EQ(e->state[FILECELL_LOG].entry, log);
        EXPECT_EQ(e->state[FILECELL_LOG].id, 0);
        EXPECT_EQ(e->state[FILECELL_DOCUMENT].entry, xdv);
        EXPECT_EQ(e->state[FILECELL_DOCUMENT].id, 1);
        EXPECT_EQ(e->state[FILECELL_TERMINAL].entry, terminal);
        fid++;
    }
    append(0, "log end\n");
    append(TERMINAL_ID, "terminal end\n");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(xdv->engine->data), xdv->engine->len), "");
    const std::string m = message_text();
    EXPECT_NE(m.find("(append log 0 \"log start\\n\")\n(append out 0 \"terminal start\\n\")\n"), std::string::npos)
        << m;
    EXPECT_NE(m.find("(append log 10 \"log end\\n\")\n(append out 15 \"terminal end\\n\")\n"), std::string::npos) << m;
    EXPECT_EQ(m.find("mine"), std::string::npos) << m;
    EXPECT_FALSE(e->processes[0].log_closed);
}

// The engine opens each of its outputs once. Should a second open of a role come, it
// takes the role (the output the engine now writes), and only its id ends it; a
// rollback puts back the role with the id it had.
TEST_F(AnswerTest, ASecondOpenOfARoleTakesItAndARollbackGivesItBack) {
    ASSERT_EQ(ask(open(TAG_OPWR, 0, "doc.log", KIND_OLOG)).tag, "OPEN");
    fileentry* first = e->state[FILECELL_LOG].entry;
    const uint32_t mark = log_snapshot(ctx, e->log);
    ASSERT_EQ(ask(open(TAG_OPWR, 1, "again.log", KIND_OLOG)).tag, "OPEN");
    fileentry* second = e->state[FILECELL_LOG].entry;
    EXPECT_NE(second, first);
    EXPECT_EQ(e->state[FILECELL_LOG].id, 1);
    EXPECT_EQ(ask(on(TAG_CLOS, 0)).tag, "DONE");
    EXPECT_EQ(e->state[FILECELL_LOG].entry, second) << "the first id no longer holds the role";
    EXPECT_FALSE(e->processes[0].log_closed);
    EXPECT_EQ(ask(on(TAG_CLOS, 1)).tag, "DONE");
    EXPECT_EQ(e->state[FILECELL_LOG].entry, nullptr);
    EXPECT_TRUE(e->processes[0].log_closed);
    log_rollback(ctx, e->log, mark);
    EXPECT_EQ(e->state[FILECELL_LOG].entry, first);
    EXPECT_EQ(e->state[FILECELL_LOG].id, 0);
    EXPECT_EQ(e->state[0].entry, first);
    EXPECT_EQ(e->state[1].entry, nullptr);
}

// The engine gives an id back at its close and may open another file under it, as a
// document writing a scratch file per box does. Once the output document, the SyncTeX
// file or the log is closed, what comes under its id is the new file's alone: the
// pages and the SyncTeX index stay as they were, the host hears nothing of it, and it
// counts as an ordinary file. A rollback to a mark taken while the role's output was
// open gives the id back to that output.
TEST_F(AnswerTest, AnIdAnOutputOfTheEngineClosedIsAnotherFilesWhenReused) {
    auto text_of = [](const fileentry* entry) {
        return std::string(reinterpret_cast<const char*>(entry->engine->data), entry->engine->len);
    };
    // A preamble, one page (bop, eop).
    const std::string xdv = std::string{char(247), 7, 0x01, char(0x83), char(0x92), char(0xc0), 0x1c, 0x3b,
                                        0,         0, 0,    0,          0x03,       char(0xe8), 0} +
                            char(139) + std::string(44, '\0') + char(140);
    const std::string synctex =
        "SyncTeX Version:1\nInput:1:doc.tex\nOutput:pdf\nMagnification:1000\nUnit:1\nX Offset:0\nY Offset:0\n"
        "Content:\n!100\n{1\n[1,1:0,0:100,100,0\n]\n!20\n}1\n";
    struct Case {
        const char* name;
        uint32_t kind;
        int32_t role;
        std::string bytes;
    } cases[] = {{"doc.xdv", KIND_ODOC, FILECELL_DOCUMENT, xdv},
                 {"doc.synctex", KIND_OSYN, FILECELL_SYNCTEX, synctex},
                 {"doc.log", KIND_OLOG, FILECELL_LOG, "This is the log.\n"}};
    const int32_t fid = 4;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        e->written = 0;
        ASSERT_EQ(ask(open(TAG_OPWR, fid, c.name, c.kind)).tag, "OPEN");
        fileentry* own = e->state[c.role].entry;
        ASSERT_NE(own, nullptr);
        append(fid, c.bytes);
        const int pages = incdvi_page_count(e->index);
        const int sync_pages = synctex_page_count(e->synctex);
        if (c.role == FILECELL_DOCUMENT) {
            ASSERT_EQ(pages, 1);
        }
        if (c.role == FILECELL_SYNCTEX) {
            ASSERT_EQ(sync_pages, 1);
        }
        const uint32_t mark = log_snapshot(ctx, e->log);
        EXPECT_EQ(ask(on(TAG_CLOS, fid)).tag, "DONE");
        EXPECT_EQ(e->state[c.role].entry, c.role == FILECELL_LOG ? nullptr : own);
        const std::string before = message_text();

        ASSERT_EQ(ask(open(TAG_OPWR, fid, "box.vrb", KIND_OTHR)).tag, "OPEN");
        append(fid, "\\verb|boxed text|\n");
        EXPECT_EQ(ask(on(TAG_CLOS, fid)).tag, "DONE");
        fileentry* box = filesystem_lookup(e->fs, "box.vrb");
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(text_of(box), "\\verb|boxed text|\n");
        EXPECT_EQ(e->written, 18u) << "an ordinary file's bytes";
        EXPECT_EQ(text_of(own), c.bytes);
        EXPECT_EQ(incdvi_page_count(e->index), pages);
        EXPECT_EQ(synctex_page_count(e->synctex), sync_pages);
        EXPECT_EQ(message_text().find("(append", before.size()), std::string::npos)
            << "the host hears nothing of another file's bytes";

        log_rollback(ctx, e->log, mark);
        EXPECT_EQ(e->state[fid].entry, own);
        EXPECT_EQ(e->state[c.role].entry, own);
        EXPECT_EQ(e->state[c.role].id, fid);
        append(fid, "more\n");
        EXPECT_EQ(text_of(own).substr(c.bytes.size()), "more\n") << "the id is the role's own again";
        EXPECT_EQ(ask(on(TAG_CLOS, fid)).tag, "DONE");
        for (int32_t cell : {FILECELL_DOCUMENT, FILECELL_SYNCTEX, FILECELL_LOG}) e->state[cell].entry = nullptr;
    }
}

TEST_F(AnswerTest, OutputAndLogAppendsReachTheEditorAndClosingTheLogIsNoted) {
    ask(open(TAG_OPWR, 0, "doc.log", KIND_OLOG));
    for (const char* text : {"first ", "second"}) {
        channel_query q = on(TAG_APND, 0);
        q.data = reinterpret_cast<const unsigned char*>(text);
        q.length = static_cast<int32_t>(std::strlen(text));
        EXPECT_EQ(ask(q).tag, "DONE");
    }
    channel_query term = on(TAG_APND, TERMINAL_ID);
    term.data = reinterpret_cast<const unsigned char*>("hello");
    term.length = 5;
    EXPECT_EQ(ask(term).tag, "DONE");
    std::string m = message_text();
    EXPECT_NE(m.find("(append log 0 \"first \")\n(append log 6 \"second\")\n(append out 0 \"hello\")\n"),
              std::string::npos)
        << m;
    EXPECT_EQ(ask(on(TAG_CLOS, 0)).tag, "DONE");
    EXPECT_TRUE(e->processes[0].log_closed);
    EXPECT_EQ(e->state[FILECELL_LOG].entry, nullptr);
}

// A document printing in a loop: however much goes through the log and the terminal,
// the driver holds a few MiB of them, the host hears every byte at its offset, and
// rollbacks into the part left out cut the streams back at the right lengths.
TEST_F(AnswerTest, TheLogAndTerminalOutputHoldAFewMiBHoweverMuchIsPrinted) {
    ask(open(TAG_OPWR, 0, "doc.log", KIND_OLOG));
    const uint32_t before_loop = log_snapshot(ctx, e->log);
    int64_t buffers0, bytes0;
    qvl_buffer_live(&buffers0, &bytes0);
    std::string chunk;
    for (int i = 0; chunk.size() < (64u << 10); i++) chunk += "line " + std::to_string(i) + " lorem ipsum dolor sit\n";
    FILE* sink = std::fopen("/dev/null", "w");
    ASSERT_NE(sink, nullptr);
    editor_set_output(sink);
    const int chunks = 768;  // 48 MiB and more on each stream
    uint32_t in_loop = 0;
    for (int i = 0; i < chunks; i++) {
        if (i == chunks / 2) in_loop = log_snapshot(ctx, e->log);
        append(0, chunk);
        append(TERMINAL_ID, chunk);
    }
    append(0, "unfinished ");
    editor_set_output(messages);
    std::fclose(sink);
    int64_t buffers, bytes;
    qvl_buffer_live(&buffers, &bytes);
    EXPECT_LT(bytes - bytes0, int64_t{10} << 20);

    const uint64_t printed = uint64_t{chunks} * chunk.size();
    const uint64_t mid = uint64_t{chunks / 2} * chunk.size();
    editor_set_line_output(1);
    append(0, "line\n");
    editor_set_line_output(0);
    append(0, "end\n");
    std::string m = message_text();
    EXPECT_NE(m.find("(append-lines log \"unfinished line\")\n(append log " + std::to_string(printed + 16) +
                     " \"end\\n\")\n"),
              std::string::npos)
        << m.substr(0, 2000);

    // A dump shows the start, what was left out, and the newest part.
    std::string shown;
    size_t n = 0;
    fileentry* log = e->state[FILECELL_LOG].entry;
    const unsigned char* dumped = fileentry_current_bytes(log, &n, &shown);
    const std::string text(reinterpret_cast<const char*>(dumped), n);
    EXPECT_EQ(text.substr(0, 1000), chunk.substr(0, 1000));
    EXPECT_LT(n, size_t{5} << 20);
    EXPECT_NE(text.find(" bytes left out ...]\n"), std::string::npos);
    const std::string newest = chunk + "unfinished line\nend\n";
    EXPECT_EQ(text.substr(text.size() - 100), newest.substr(newest.size() - 100));

    // Back into the part left out, then to before the loop: the lengths the host hears
    // are the streams' at those points, in bytes or, to a line-based host, in lines; and
    // the memory goes back.
    log_rollback(ctx, e->log, in_loop);
    engine_report_lengths(e);
    editor_set_line_output(1);
    engine_report_lengths(e);
    editor_set_line_output(0);
    log_rollback(ctx, e->log, before_loop);
    engine_report_lengths(e);
    m = message_text();
    const std::string half = std::to_string(mid);
    const std::string half_lines = std::to_string((chunks / 2) * std::count(chunk.begin(), chunk.end(), '\n'));
    EXPECT_NE(m.find("(truncate out " + half + ")\n(truncate log " + half + ")\n(truncate-lines out " + half_lines +
                     ")\n(truncate-lines log " + half_lines + ")\n(truncate out 0)\n(truncate log 0)\n"),
              std::string::npos)
        << m.substr(m.size() > 2000 ? m.size() - 2000 : 0);
    qvl_buffer_live(&buffers, &bytes);
    EXPECT_LT(bytes - bytes0, int64_t{2} << 20);
    append(0, "again\n");
    EXPECT_NE(message_text().find("(append log 0 \"again\\n\")"), std::string::npos);
}

// A file the engine wrote reads back whole, whatever its name; its own log reads back
// as its first MiB (the whole of any normal document's log).
TEST_F(AnswerTest, WrittenFilesReadBackWholeAndTheLogAsItsFirstMiB) {
    struct Case {
        const char* name;
        uint32_t kind;
        size_t written, read;
    } cases[] = {{"doc.aux", KIND_OTHR, 6u << 20, 6u << 20},   {"doc.toc", KIND_OTHR, 100, 100},
                 {"notes.tex", KIND_OTHR, 5u << 20, 5u << 20}, {"doc.log", KIND_OLOG, 6u << 20, 1u << 20},
                 {"other.log", KIND_OTHR, 70000, 70000},       {"foo.log", KIND_OTHR, 6u << 20, 6u << 20}};
    FILE* sink = std::fopen("/dev/null", "w");
    ASSERT_NE(sink, nullptr);
    editor_set_output(sink);
    int32_t fid = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string bytes;
        for (int i = 0; bytes.size() < c.written; i++) bytes += "\\line{" + std::to_string(i) + "}\n";
        bytes.resize(c.written);
        const int32_t writer = fid++, reader = fid++;
        ASSERT_EQ(ask(open(TAG_OPWR, writer, c.name, c.kind)).tag, "OPEN");
        for (size_t at = 0; at < bytes.size(); at += 60000) {
            const std::string part = bytes.substr(at, 60000);
            channel_query q = on(TAG_APND, writer);
            q.data = reinterpret_cast<const unsigned char*>(part.data());
            q.length = static_cast<int32_t>(part.size());
            ASSERT_EQ(ask(q).tag, "DONE");
        }
        ASSERT_EQ(ask(open(TAG_OPRD, reader, c.name)).tag, "OPEN");
        EXPECT_EQ(ask(on(TAG_SIZE, reader)).value, static_cast<int32_t>(c.read));
        std::string read;
        for (;;) {
            Answer a = ask(on(TAG_READ, reader, static_cast<int32_t>(read.size()), 32768));
            ASSERT_EQ(a.tag, "READ");
            if (a.run.empty()) break;
            read += a.run;
        }
        EXPECT_EQ(read.size(), c.read);
        EXPECT_TRUE(read == bytes.substr(0, c.read));
    }
    editor_set_output(messages);
    std::fclose(sink);
}

// What a run writes to its ordinary files counts against one bound for the run, and what
// its output document and SyncTeX file hold against another: an append that would pass
// either is neither taken nor answered, and the run ends there, naming the bound it
// passed. The log and the terminal output count against neither. Every append taken into
// a file held whole (all but the log and the terminal output) is work the main loop tells
// (files_written).
TEST_F(AnswerTest, AppendsPastARunsBoundsAreNotTakenAndEndTheRun) {
    struct Write {
        const char* file;  // "stdout": the terminal output
        size_t bytes;
        bool open;                  // opened (again) for this write, else appended to the last one opened
        uint32_t kind = KIND_OTHR;  // the engine's own outputs open with their role's tag
    };
    struct Case {
        const char* name;
        std::vector<Write> writes;
        const char* stopped;  // the status and bound named when the last write was not taken, else null
        size_t last_len;      // what the last file written holds then
        uint64_t work;        // what files_written grew by
    } cases[] = {
        {"up to the bound", {{"x.dat", 600, true}, {"x.dat", 400, false}}, nullptr, 1000, 1000},
        {"one byte past", {{"x.dat", 600, true}, {"x.dat", 401, false}}, "file-limit 1000", 600, 600},
        {"one append past", {{"x.dat", 1001, true}}, "file-limit 1000", 0, 0},
        {"over two files", {{"a.dat", 600, true}, {"b.aux", 401, true}}, "file-limit 1000", 0, 600},
        {"a file opened again", {{"x.dat", 600, true}, {"x.dat", 401, true}}, "file-limit 1000", 0, 600},
        {"the engine's own outputs",
         {{"doc.log", 5000, true, KIND_OLOG},
          {"stdout", 5000, false},
          {"doc.synctex", 2500, true, KIND_OSYN},
          {"x.dat", 1000, true}},
         nullptr,
         1000,
         3500},
        {"a document's own .log", {{"foo.log", 600, true}, {"foo.log", 401, false}}, "file-limit 1000", 600, 600},
        {"the output document up to its bound",
         {{"doc.xdv", 2000, true, KIND_ODOC}, {"doc.xdv", 1000, false}},
         nullptr,
         3000,
         3000},
        {"the output document one byte past",
         {{"doc.xdv", 2000, true, KIND_ODOC}, {"doc.xdv", 1001, false}},
         "output-limit 3000",
         2000,
         2000},
        {"the SyncTeX file one byte past", {{"doc.synctex", 3001, true, KIND_OSYN}}, "output-limit 3000", 0, 0},
        {"the two together",
         {{"doc.xdv", 2000, true, KIND_ODOC}, {"doc.synctex", 1001, true, KIND_OSYN}},
         "output-limit 3000",
         0,
         2000},
        {"ordinary files and the log beside the output document",
         {{"x.dat", 1000, true},
          {"doc.log", 5000, true, KIND_OLOG},
          {"doc.synctex", 1000, true, KIND_OSYN},
          {"doc.xdv", 2000, true, KIND_ODOC}},
         nullptr,
         2000,
         4000},
        {"a document's own file of the output document's name", {{"doc.xdv", 1001, true}}, "file-limit 1000", 0, 0},
    };
    FILE* sink = std::fopen("/dev/null", "w");
    ASSERT_NE(sink, nullptr);
    editor_set_output(sink);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log_rollback(ctx, e->log, e->initial_log_mark);
        e->processes[0].over_bound = 0;
        e->written = 0;
        e->written_bound = 1000;
        e->output_bound = 3000;
        const uint64_t work0 = e->base.cls->files_written(&e->base);
        int32_t fid = -1;
        std::string answered;
        for (const Write& w : c.writes) {
            if (w.open) {
                ASSERT_EQ(ask(open(TAG_OPWR, ++fid, w.file, w.kind)).tag, "OPEN");
            }
            const std::string bytes(w.bytes, 'w');
            channel_query q = on(TAG_APND, std::strcmp(w.file, "stdout") == 0 ? TERMINAL_ID : fid);
            q.data = reinterpret_cast<const unsigned char*>(bytes.data());
            q.length = static_cast<int32_t>(bytes.size());
            answered = ask(q).tag;
        }
        EXPECT_EQ(answered, c.stopped ? "" : "DONE");
        EXPECT_EQ(e->state[fid].entry->engine->len, c.last_len);
        const char* detail = nullptr;
        const char* status = e->base.cls->end_status(&e->base, &detail);
        EXPECT_EQ(e->base.cls->get_status(&e->base), c.stopped ? 1 : 0);
        EXPECT_EQ(status ? std::string(status) + " " + (detail ? detail : "") : "", c.stopped ? c.stopped : "");
        EXPECT_EQ(e->base.cls->files_written(&e->base) - work0, c.work);
    }
    editor_set_output(messages);
    std::fclose(sink);
}

// A document writing a file in a loop, or shipping pages or SyncTeX records without end:
// the driver holds what the bound lets through, however much more the engine would write,
// and names that bound; a rollback to before the loop gives that memory back.
TEST_F(AnswerTest, AFileWrittenInALoopHoldsBoundedMemory) {
    ASSERT_EQ(e->written_bound, ENGINE_WRITTEN_BOUND);
    ASSERT_EQ(e->output_bound, ENGINE_OUTPUT_BOUND);
    // A page with a 100 KB special; a SyncTeX page of 60 lines of 20 words (about 30 KB).
    dvibuild::Builder xdv;
    const size_t preamble = xdv.size();
    xdv.bop().special(std::string(100000, 's'), 4).eop();
    const std::string xdv_page(xdv.b.begin() + static_cast<std::ptrdiff_t>(preamble), xdv.b.end());
    std::vector<synctextest::TextLine> lines;
    for (int l = 1; l <= 60; l++) lines.push_back({1, l, 20});
    const std::string synctex_page = synctextest::page(1, 1, 1, lines);
    const size_t body = synctex_page.find("\n[");
    const std::string synctex_body = synctex_page.substr(body, synctex_page.rfind('}') - body);
    auto synctex_page_of = [&](int i) {
        return "!100\n{" + std::to_string(i + 1) + synctex_body + "}" + std::to_string(i + 1) + "\n";
    };
    dvibuild::Builder two_pages;
    two_pages.page().page();
    struct Case {
        const char* name;
        const char* file;
        uint32_t kind;
        std::string head;                       // written first, with the first chunk
        std::function<std::string(int)> chunk;  // the loop's i-th write
        uint64_t bound;
        const char* status;  // the run's end, which says which bound stopped it
        int pages;           // the output document's whole pages in the head and the first chunk
    } cases[] = {
        {"an ordinary file", "x.dat", KIND_OTHR, "", [](int) { return std::string(10000, 'x'); }, ENGINE_WRITTEN_BOUND,
         "file-limit", 0},
        {"the output document, pages with a 100 KB special", "doc.xdv", KIND_ODOC,
         std::string(two_pages.b.begin(), two_pages.b.end()), [&](int) { return xdv_page; }, ENGINE_OUTPUT_BOUND,
         "output-limit", 3},
        {"the SyncTeX file", "doc.synctex", KIND_OSYN, synctextest::preamble({"doc.tex"}), synctex_page_of,
         ENGINE_OUTPUT_BOUND, "output-limit", 0},
    };
    FILE* sink = std::fopen("/dev/null", "w");
    ASSERT_NE(sink, nullptr);
    editor_set_output(sink);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log_rollback(ctx, e->log, e->initial_log_mark);
        engine_undo_trace(e, ctx, 0);
        e->processes[0].over_bound = 0;
        e->written = 0;
        int64_t buffers0, bytes0;
        qvl_buffer_live(&buffers0, &bytes0);
        const uint32_t before_open = log_snapshot(ctx, e->log);
        ASSERT_EQ(ask(open(TAG_OPWR, 0, c.file, c.kind)).tag, "OPEN");
        auto write = [&](const std::string& bytes) {
            channel_query q = on(TAG_APND, 0);
            q.data = reinterpret_cast<const unsigned char*>(bytes.data());
            q.length = static_cast<int32_t>(bytes.size());
            return ask(q).tag == "DONE";
        };
        const std::string first = c.head + c.chunk(0);
        ASSERT_TRUE(write(first));
        const uint32_t before_loop = log_snapshot(ctx, e->log);
        uint64_t taken = first.size(), refused = 0;
        for (int i = 1; taken < 2 * c.bound; i++) {  // up to twice the bound
            const std::string bytes = c.chunk(i);
            if (!write(bytes)) {
                refused = bytes.size();
                break;
            }
            taken += bytes.size();
        }
        EXPECT_GT(refused, 0u) << "the loop ran to twice the bound";
        EXPECT_LE(taken, c.bound);
        EXPECT_GT(taken + refused, c.bound);
        EXPECT_EQ(e->state[0].entry->engine->len, taken);
        if (c.kind == KIND_ODOC) {
            EXPECT_EQ(incdvi_page_count(e->index),
                      static_cast<int>((taken - first.size()) / c.chunk(0).size()) + c.pages)
                << "every page taken is there to be drawn";
        }
        EXPECT_EQ(e->base.cls->get_status(&e->base), 1);
        const char* detail = nullptr;
        EXPECT_STREQ(e->base.cls->end_status(&e->base, &detail), c.status);
        EXPECT_EQ(detail ? detail : "", std::to_string(c.bound));
        int64_t buffers, bytes;
        qvl_buffer_live(&buffers, &bytes);
        EXPECT_LT(bytes - bytes0, static_cast<int64_t>(c.bound * 3 / 2 + (1u << 20)));

        log_rollback(ctx, e->log, before_loop);
        engine_undo_trace(e, ctx, e->processes[0].trace_length);
        EXPECT_EQ(e->state[0].entry->engine->len, first.size());
        if (c.kind == KIND_ODOC) {
            EXPECT_EQ(incdvi_page_count(e->index), c.pages);
        }
        qvl_buffer_live(&buffers, &bytes);
        EXPECT_LT(bytes - bytes0, int64_t{1} << 20);
        log_rollback(ctx, e->log, before_open);
    }
    editor_set_output(messages);
    std::fclose(sink);
}

TEST_F(AnswerTest, MissingFilesFailAndCaseVariantsAskForAFoldedRetry) {
    dir.write("Figure.png", "png");
    Answer missing = ask(open(TAG_OPRD, 0, "nothing.tex"));
    EXPECT_EQ(missing.tag, "PASS");
    EXPECT_EQ(filesystem_lookup(e->fs, "nothing.tex")->seen, SEEN_ALL);
    EXPECT_EQ(e->state[0].entry, nullptr);
    EXPECT_EQ(ask(open(TAG_OPRD, 0, "figure.png", KIND_PICT)).tag, "PSCF");
    Answer folded = ask(open(TAG_OPCF, 0, "figure.png", KIND_PICT));
    EXPECT_EQ(folded.tag, "OPEN");
    EXPECT_EQ(folded.run, "Figure.png");
    EXPECT_EQ(ask(open(TAG_OPCF, 1, "nofigure.png", KIND_PICT)).tag, "PASS");
    std::string m = message_text();
    EXPECT_NE(m.find("(lookup-file read failed \"nothing.tex\")"), std::string::npos);
    EXPECT_NE(m.find("(lookup-file read successful \"Figure.png\")"), std::string::npos);
}

TEST_F(AnswerTest, SizesTimesAndPictures) {
    dir.write("a.tex", "12345");
    dir.write("empty.pdf", "not a pdf");
    ask(open(TAG_OPRD, 0, "a.tex"));
    EXPECT_EQ(ask(on(TAG_SIZE, 0)).value, 5);
    EXPECT_EQ(ask(on(TAG_FSIZ, 0)).value, 5);
    EXPECT_GT(ask(on(TAG_MTIM, 0)).value, 1000000000);
    ask(open(TAG_OPRD, 1, "empty.pdf", KIND_PICT));
    EXPECT_EQ(ask(on(TAG_PDFN, 1)).value, 0);
    channel_query m = on(TAG_MPIC, 1);
    m.type = 1;
    m.page = 1;
    EXPECT_EQ(ask(m).tag, "PASS");

    channel_query g{};
    g.tag = TAG_GPIC;
    g.path = "empty.pdf";
    g.type = 1;
    g.page = 1;
    EXPECT_EQ(ask(g).tag, "PASS") << "nothing cached yet";
    channel_query s = g;
    s.tag = TAG_SPIC;
    float box[4] = {1.5f, 2.5f, 30.25f, 40.125f};
    std::memcpy(s.box, box, sizeof box);
    EXPECT_EQ(ask(s).tag, "DONE");
    Answer cached = ask(g);
    ASSERT_EQ(cached.tag, "GPIC");
    for (int i = 0; i < 4; i++) EXPECT_EQ(cached.box[i], box[i]);
    g.page = 2;
    EXPECT_EQ(ask(g).tag, "PASS") << "another page is not cached";
}

TEST_F(AnswerTest, HaltTextAndFinish) {
    channel_query h{};
    h.tag = TAG_HALT;
    h.path = "";
    EXPECT_EQ(ask(h).tag, "DONE");
    EXPECT_STREQ(e->processes[0].halt, "halted");
    std::string long_text(500, 'z');
    h.path = long_text.c_str();
    ask(h);
    EXPECT_EQ(std::strlen(e->processes[0].halt), 199u);
    channel_query f{};
    f.tag = TAG_FINI;
    EXPECT_EQ(ask(f).tag, "DONE");
    EXPECT_TRUE(e->processes[0].finished);
}

TEST_F(AnswerTest, SeenPositionsGrowTheTraceOncePerRunOfOneFile) {
    dir.write("a.tex", std::string(100, 'a'));
    dir.write("b.tex", std::string(100, 'b'));
    ask(open(TAG_OPRD, 0, "a.tex"));
    ask(open(TAG_OPRD, 1, "b.tex"));
    int32_t start = e->processes[0].trace_length;
    ask(on(TAG_SEEN, 1, 10));
    ask(on(TAG_SEEN, 1, 20));
    ask(on(TAG_SEEN, 1, 15));  // backwards: nothing
    ask(on(TAG_SEEN, 0, 30));
    EXPECT_EQ(e->processes[0].trace_length, start + 1) << "b.tex continued its own run of reads";
    EXPECT_EQ(filesystem_lookup(e->fs, "b.tex")->seen, 20);
    EXPECT_EQ(filesystem_lookup(e->fs, "a.tex")->seen, 30);
    ask(on(TAG_SEEN, 0, SEEN_ALL));
    EXPECT_TRUE(filesystem_lookup(e->fs, "a.tex")->seen_all);
}

}  // namespace

namespace {

TEST_F(AnswerTest, SynchronisingAnswersOnlyASeenAndKeepsTheRestForTheNextStep) {
    dir.write("a.tex", std::string(100, 'a'));
    ask(open(TAG_OPRD, 0, "a.tex"));
    auto send_words = [&](std::initializer_list<int32_t> words) {
        std::string bytes;
        for (int32_t w : words) {
            unsigned char b[4];
            put_i32(b, w);
            bytes.append(reinterpret_cast<char*>(b), 4);
        }
        ASSERT_EQ(write(peer, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    };
    auto pending_answer = [&] {
        char buf[64];
        return recv(peer, buf, sizeof buf, MSG_DONTWAIT) > 0;
    };
    const int32_t seen = static_cast<int32_t>(TAG_SEEN), read = static_cast<int32_t>(TAG_READ);
    // A SEEN and a READ behind it: the SEEN is taken, the READ waits.
    send_words({seen, 7, 0, 40, read, 8, 0, 40, 10});
    engine_synchronise(e, ctx);
    EXPECT_TRUE(e->synchronised);
    EXPECT_EQ(filesystem_lookup(e->fs, "a.tex")->seen, 40);
    engine_synchronise(e, ctx);  // the READ is buffered now: peeked and left alone
    EXPECT_FALSE(pending_answer());
    EXPECT_TRUE(engine_answer_next(e, ctx, 0));
    EXPECT_TRUE(pending_answer());
    // A READ alone is read and kept; the next step answers it without waiting.
    send_words({read, 9, 0, 40, 10});
    engine_synchronise(e, ctx);
    EXPECT_FALSE(pending_answer());
    EXPECT_TRUE(e->stashed);
    EXPECT_TRUE(engine_answer_next(e, ctx, 0));
    EXPECT_TRUE(pending_answer());
    EXPECT_GE(e->processes[0].fd, 0) << "a process that asked is not stuck";
}

}  // namespace

namespace {

class StreamAnswerTest : public AnswerTest {
protected:
    bool stream_mode() const override { return true; }
};

// A file the engine read before (its use reset, as a rollback does) that is
// gone from disk when it is opened again.
void reopen_vanished(tex_engine* e, const fs::path& file) {
    fileentry* entry = filesystem_lookup(e->fs, "a.tex");
    ASSERT_NE(entry, nullptr);
    entry->engine_use = FILE_UNUSED;
    e->state[0].entry = nullptr;
    fs::remove(file);
}

TEST_F(AnswerTest, AFileGoneFromDiskIsReadAsMissing) {
    dir.write("a.tex", "text");
    ASSERT_EQ(ask(open(TAG_OPRD, 0, "a.tex")).tag, "OPEN");
    reopen_vanished(e, dir / "a.tex");
    EXPECT_EQ(ask(open(TAG_OPRD, 0, "a.tex")).tag, "PASS");
    fileentry* entry = filesystem_lookup(e->fs, "a.tex");
    EXPECT_EQ(entry->disk, nullptr);
    EXPECT_TRUE(entry->gone);
    EXPECT_EQ(e->state[0].entry, nullptr);
}

TEST_F(StreamAnswerTest, StreamModeKeepsTheDiskCopyAndPrefersTheEditors) {
    dir.write("a.tex", "text");
    ASSERT_EQ(ask(open(TAG_OPRD, 0, "a.tex")).tag, "OPEN");
    reopen_vanished(e, dir / "a.tex");
    EXPECT_EQ(ask(open(TAG_OPRD, 0, "a.tex")).tag, "PASS");
    fileentry* entry = filesystem_lookup(e->fs, "a.tex");
    EXPECT_NE(entry->disk, nullptr) << "stream mode keeps what it read";
    EXPECT_FALSE(entry->gone);
    // An editor copy is opened as it is, even with a file of that name on disk.
    dir.write("b.tex", "disk");
    fileentry* b = filesystem_lookup_or_create(ctx, e->fs, "b.tex");
    b->editor = qvl_buffer_new_from_copied_data(ctx, "editor", 6);
    ASSERT_EQ(ask(open(TAG_OPRD, 1, "b.tex")).tag, "OPEN");
    EXPECT_EQ(b->disk, nullptr);
    EXPECT_EQ(ask(on(TAG_READ, 1, 0, 64)).run, "editor");
}

}  // namespace
