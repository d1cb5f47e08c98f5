// Change detection, fences, rollback and the snapshot policy: the decision
// tables on hand-made traces, and the fake engine run under the controller,
// where the output after an edit must equal a fresh run's on the final files.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "context.h"
#include "driver_session.h"
#include "editor_messages.h"
#include "engine_tex.h"
#include "platform.h"
#include "qvcommon/channel_wire.h"
#include "qvtest/support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// ---- the policy's pure functions --------------------------------------------------

// The progress threshold is the policy's unless a measurement sets another; a
// value that is not a positive count is reported and the policy's is kept.
TEST(SnapshotPolicy, ProgressThresholdFromTheEnvironment) {
    struct Case {
        std::optional<std::string> value;
        int32_t units;
        bool reported;
    } cases[] = {
        {std::nullopt, SNAP_PROGRESS_UNITS, false}, {"", SNAP_PROGRESS_UNITS, false},
        {"20000", 20000, false},                    {"off", SNAP_PROGRESS_OFF, false},
        {"0", SNAP_PROGRESS_UNITS, true},           {"-5", SNAP_PROGRESS_UNITS, true},
        {"12x", SNAP_PROGRESS_UNITS, true},         {"99999999999", SNAP_PROGRESS_UNITS, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value.value_or("(unset)"));
        qvtest::ScopedEnv env("QUARVELLE_SNAP_UNITS", c.value);
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(snap_progress_units(), c.units);
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(err.find("is not a count of units") != std::string::npos, c.reported) << err;
    }
}

// The body begins after the line of the first "\begin{document}" that no comment
// hides, and the begin line where that line starts; a begin that starts past the
// limit is not looked for yet.
TEST(SnapshotPolicy, BodyOffsetOfAMainFile) {
    struct Case {
        const char* text;
        size_t limit;
        int32_t offset, line;
    } cases[] = {
        {"\\documentclass{article}\n\\begin{document}\nHello\n", 1000, 41, 24},
        {"\\begin{document} Hello\nworld\n", 1000, 23, 0},
        {"\\begin{document}\r\nHello\r\n", 1000, 18, 0},
        {"\\begin{document}", 1000, 16, 0},
        {"% \\begin{document}\n\\begin{document}\nx", 1000, 36, 19},
        {"text % \\begin{document}\nx", 1000, -1, -1},
        {"100\\% sure \\begin{document}\nx", 1000, 28, 0},
        {"\\documentclass{article}\n\\begin{document}\nHello\n", 24, -1, -1},
        {"\\documentclass{article}\n\\begin{document}\nHello\n", 25, 41, 24},
        {"\\begin{documents}\n\\input body\n", 1000, -1, -1},
        {"", 1000, -1, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string text = c.text;
        int32_t line = -1;
        EXPECT_EQ(snap_body_offset(reinterpret_cast<const unsigned char*>(text.data()), text.size(), c.limit, &line),
                  c.offset);
        EXPECT_EQ(line, c.line);
    }
}

TEST(SnapshotPolicy, AnchorTargetsOfAWindow) {
    struct Case {
        int first;
        int32_t a, b;
    } cases[] = {{-1, -1, -1}, {0, -1, -1}, {2, 2, -1}, {3, 3, -1}, {4, 4, 1}, {10, 10, 7}};
    for (const Case& c : cases) {
        int32_t t[2];
        snap_anchor_targets(c.first, t);
        EXPECT_EQ(t[0], c.a) << c.first;
        EXPECT_EQ(t[1], c.b) << c.first;
    }
}

TEST(SnapshotPolicy, AnchorHolders) {
    // Frozen snapshots at pages 0, 3, 8, 20; the last entry is the running process.
    std::vector<snap_summary> s = {{0, 0, 0, 0}, {10, 3, 0, 0}, {20, 8, 0, 0}, {30, 20, 0, 0}, {40, 25, 0, 0}};
    struct Case {
        int32_t page, current;
        int holder;
    } cases[] = {
        {8, 25, 2},    // exact page
        {8, 5, 2},     // exact page even before the engine passed it
        {12, 25, 2},   // the snapshot before the first one past it, within 6 pages
        {15, 25, -1},  // 7 pages back: too far
        {22, 25, 3},   // none exceeds: the last frozen one
        {22, 22, -1},  // the engine has not passed page 22 yet
        {-1, 25, -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(snap_anchor_holder(s.data(), static_cast<int>(s.size()), c.page, c.current), c.holder) << c.page;
    EXPECT_EQ(snap_anchor_holder(s.data(), 1, 0, 25), -1) << "one process holds nothing";
}

std::vector<snap_summary> spread(int n, int per_page) {
    std::vector<snap_summary> s;
    for (int k = 0; k < n; k++) s.push_back({k * 100, k / per_page, 0, 0});
    return s;
}

TEST(SnapshotPolicy, DecimationKeepsPinnedEntriesAndThinsCrowdedPages) {
    // 33 entries, three per page: the thinning drops crowded snapshots first, so
    // every page that had a snapshot keeps one.
    auto s = spread(33, 3);
    s[5].anchors = 1;
    s[6].locus = 1;
    bool keep[33];
    int kept = snap_decimate(s.data(), 33, 8, 20, keep);
    EXPECT_EQ(kept, 20);
    EXPECT_TRUE(keep[0]);
    EXPECT_TRUE(keep[32]) << "the running process";
    EXPECT_TRUE(keep[5]) << "anchor";
    EXPECT_TRUE(keep[6]) << "newest locus";
    std::vector<int> per_page(11, 0);
    for (int k = 0; k < 33; k++) per_page[static_cast<size_t>(s[k].pages)] += keep[k];
    for (int page = 0; page < 11; page++) EXPECT_GE(per_page[static_cast<size_t>(page)], 1) << page;

    // More pinned entries than the target: all of them stay.
    auto loci = spread(33, 1);
    for (int k = 0; k < 33; k++) loci[k].anchors = k % 3 == 0 ? 1 : 0;
    for (int k = 20; k < 33; k++) loci[k].locus = 1;
    kept = snap_decimate(loci.data(), 33, 8, 20, keep);
    int pinned = 0;
    for (int k = 0; k < 33; k++) pinned += (loci[k].anchors || k == 32 || (loci[k].locus && k >= 25)) ? 1 : 0;
    EXPECT_EQ(kept, std::max(20, pinned));
    for (int k = 25; k < 33; k++) EXPECT_TRUE(keep[k]) << k;

    EXPECT_EQ(snap_decimate(s.data(), 0, 8, 20, keep), 0);
    EXPECT_EQ(snap_decimate(s.data(), 2, 8, 1, keep), 2) << "fewer than three entries are never thinned";
}

TEST(SnapshotPolicy, DecimationCostsWithoutPageProgressUseTheTimeSpan) {
    // Page span 0: the unit is the whole time span (600), so a gap below 150 to
    // the next entry on the same page is cheap; entry 2 (gap 10) goes first,
    // then entry 4 (gap 50), while evenly spread entries stay.
    std::vector<snap_summary> s = {{0, 0, 0, 0},   {200, 0, 0, 0}, {390, 0, 0, 0},
                                   {400, 0, 0, 0}, {550, 0, 0, 0}, {600, 0, 0, 0}};
    bool keep[6];
    EXPECT_EQ(snap_decimate(s.data(), 6, 8, 5, keep), 5);
    EXPECT_FALSE(keep[2]);
    EXPECT_EQ(snap_decimate(s.data(), 6, 8, 4, keep), 4);
    EXPECT_FALSE(keep[2]);
    EXPECT_FALSE(keep[4]);
}

// ---- decision tables on hand-made traces -------------------------------------------

class TraceTest : public ::testing::Test {
protected:
    void SetUp() override {
        old_cwd = fs::current_path();
        fs::current_path(dir.path());
        messages = std::tmpfile();
        editor_set_output(messages);
        e = fresh();
    }
    void TearDown() override {
        e->base.cls->destroy(&e->base, ctx);
        for (int fd : peers) close(fd);
        editor_set_output(stdout);
        std::fclose(messages);
        fs::current_path(old_cwd);
        qvl_drop_ctx(ctx);
    }
    tex_engine* fresh() {
        return as_tex_engine(qvl_create_tex_engine(ctx, "/nonexistent-engine", true, false, "\0", "doc.tex", nullptr));
    }
    // A process record at a trace length, on a socket whose other end stays
    // silent (a frozen snapshot, or a running engine that asks nothing).
    void push(int32_t length, int32_t pages = 0) {
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        peers.push_back(sv[1]);
        engine_process& p = e->processes[e->process_count++];
        std::memset(&p, 0, sizeof p);
        p.fd = sv[0];
        p.pid = -1;
        p.pidfd = -1;
        p.trace_length = length;
        p.pages = pages;
        p.log_mark = log_snapshot(ctx, e->log);
    }
    fileentry* file(const char* path, int32_t length) {
        fileentry* f = filesystem_lookup_or_create(ctx, e->fs, path);
        f->engine_use = FILE_READ;
        qvl_buffer* b = qvl_buffer_new(ctx, static_cast<size_t>(length) + 1);
        std::string text(static_cast<size_t>(length), 'x');
        qvl_buffer_append_data(ctx, b, text.data(), text.size());
        f->editor = b;
        return f;
    }
    // The engine read `f` up to `seen` at `time`, as record_seen keeps it.
    void read(fileentry* f, int32_t seen, int32_t time) { record_seen(ctx, e, f, seen, time); }
    void begin() { e->base.cls->begin_changes(&e->base, ctx); }
    int end() { return e->base.cls->end_changes(&e->base, ctx); }
    void notify(fileentry* f, int offset) { e->base.cls->notify_file_changes(&e->base, ctx, f, offset); }
    std::string heard(int peer) {
        std::string in;
        char buf[256];
        ssize_t n;
        while ((n = recv(peer, buf, sizeof buf, MSG_DONTWAIT)) > 0) in.append(buf, static_cast<size_t>(n));
        return in;
    }

    qvtest::TempDir dir;
    fs::path old_cwd;
    qvl_ctx* ctx = qvl_new_ctx();
    FILE* messages = nullptr;
    tex_engine* e = nullptr;
    std::vector<int> peers;
};

TEST_F(TraceTest, AnEditAfterWhatWasReadRollsNothingBack) {
    push(0);
    fileentry* doc = file("doc.tex", 2000);
    read(doc, 500, 100);
    begin();
    e->synchronised = true;  // already caught up in this batch
    notify(doc, 800);
    EXPECT_EQ(e->change_mark, 1);
    EXPECT_EQ(end(), 0);
    EXPECT_EQ(e->process_count, 1);
    EXPECT_EQ(e->top_fence, -1);
    EXPECT_EQ(heard(peers[0]).substr(0, 4), "FLSH") << "the engine drops its read buffers";

    begin();  // not synchronised and nothing changed: nothing is sent
    EXPECT_EQ(end(), 0);
    EXPECT_EQ(heard(peers[0]), "");
}

TEST_F(TraceTest, AnEngineThatAsksNothingWhileSynchronisingIsEndedAndRolledBackOneEntry) {
    push(0);
    fileentry* doc = file("doc.tex", 2000);
    read(doc, 0, 0);
    push(1);
    read(doc, 500, 100);
    begin();
    notify(doc, 800);  // beyond what was read: synchronise, and the engine is silent
    EXPECT_TRUE(e->synchronised);
    EXPECT_EQ(end(), 1);
    EXPECT_EQ(e->process_count, 1);
    EXPECT_EQ(engine_running(e)->trace_length, 1);
    EXPECT_EQ(doc->seen, 0);
    EXPECT_EQ(e->fences[0].offset, 0);
}

// A resumed snapshot's first request may have been queued while it was frozen,
// before it was killed: it is answered, then steps find nothing for a while (the
// end of its connection is slow to come), then the end. It is still a snapshot
// killed while frozen, not the end of the run, nor an engine death.
TEST_F(TraceTest, AResumedSnapshotThatEndsAfterItsFirstAnswerIsSkipped) {
    push(0);
    push(0);
    engine_mark_resumed(engine_running(e));
    unsigned char apnd[17];
    qvwire::put_u32(apnd, qvwire::TAG_APND);
    qvwire::put_i32(apnd + 4, 0);
    qvwire::put_i32(apnd + 8, qvwire::TERMINAL_ID);
    qvwire::put_i32(apnd + 12, 1);
    apnd[16] = 'x';
    ASSERT_EQ(send(peers[1], apnd, sizeof apnd, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof apnd));
    EXPECT_EQ(e->base.cls->step(&e->base, ctx, 0), 1);
    for (int i = 0; i < 3; i++) EXPECT_EQ(e->base.cls->step(&e->base, ctx, 0), 0) << "nothing more comes yet";
    close(peers[1]);
    peers.pop_back();
    for (int i = 0; i < 100 && e->process_count == 2; i++) e->base.cls->step(&e->base, ctx, 0);
    EXPECT_EQ(e->process_count, 1) << "the snapshot below runs instead";
    EXPECT_EQ(engine_running(e)->resumed, 1);
    EXPECT_EQ(e->backend->death_count, 0);
}

// A child the running process announced that the driver never took on (its CHLD
// parked by a change batch, or unread at the front of the input) ends when the
// process is dropped: nothing else would answer it or end it.
TEST_F(TraceTest, AnAnnouncedChildThatIsNeverTakenOnEndsWithItsParent) {
    qvl_process_init(0, nullptr);
    for (bool parked : {true, false}) {
        SCOPED_TRACE(parked ? "parked" : "unread");
        push(0);
        push(0);
        pid_t child = fork();
        if (child == 0) {
            pause();
            _exit(0);
        }
        ASSERT_GT(child, 0);
        int sv[2];  // the child's connection: the driver's end, the child's end
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        if (parked) {
            e->stash = {};
            e->stash.tag = qvwire::TAG_CHLD;
            e->stash.pid = child;
            e->stash.fid = sv[0];
            e->stashed = true;
        } else {
            unsigned char chld[qvwire::CHLD_SIZE];
            qvwire::put_u32(chld, qvwire::TAG_CHLD);
            qvwire::put_i32(chld + 4, 0);
            qvwire::put_i32(chld + 8, child);
            ASSERT_EQ(qvl_chan_send_fd(peers.back(), chld, sizeof chld, sv[0]), static_cast<ssize_t>(sizeof chld));
            close(sv[0]);
            ASSERT_EQ(channel_peek_query(e->chan, engine_running(e)->fd), qvwire::TAG_CHLD);
        }
        engine_pop_process(e, ctx);
        int status = 0;
        pid_t got = 0;
        for (int i = 0; i < 3000 && got == 0; i++) {
            got = waitpid(child, &status, WNOHANG);
            if (got == 0) usleep(10000);
        }
        ASSERT_EQ(got, child) << "the child still runs";
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
        char c;
        EXPECT_EQ(recv(sv[1], &c, 1, 0), 0) << "the driver's end of its connection is closed";
        close(sv[1]);
        engine_pop_process(e, ctx);
    }
}

TEST_F(TraceTest, AnEditAtByte1000PlacesFence0AtByte896) {
    push(0);
    fileentry* doc = file("doc.tex", 2000);
    read(doc, 0, 0);
    push(1);  // a snapshot after the open
    read(doc, 1500, 1500);
    begin();
    notify(doc, 1000);
    EXPECT_EQ(e->change_mark, 1);
    EXPECT_EQ(e->change_offset, 1000);
    EXPECT_EQ(end(), 1);
    ASSERT_EQ(e->top_fence, 0);
    EXPECT_EQ(e->fences[0].file, doc);
    EXPECT_EQ(e->fences[0].offset, 896);
    EXPECT_EQ(e->process_count, 1) << "the running process was dropped, the snapshot resumed";
    EXPECT_EQ(doc->seen, 0);
    EXPECT_EQ(e->relaunches, 0);
    EXPECT_TRUE(engine_running(e)->resumed);
}

TEST_F(TraceTest, TwoChangesRollBackToTheEarlier) {
    for (bool earlier_first : {false, true}) {
        SCOPED_TRACE(earlier_first);
        if (earlier_first) {
            e->base.cls->destroy(&e->base, ctx);
            e = fresh();
        }
        push(0);
        fileentry* doc = file("doc.tex", 4000);
        fileentry* chap = file("chap.tex", 4000);
        read(doc, 0, 0);          // 0: doc opened
        push(1);
        read(doc, 100, 100);      // 1
        read(chap, 0, 110);       // 2: chap opened
        push(3);
        read(chap, 3000, 3100);   // 3
        read(doc, 2000, 5000);    // 4
        push(5);
        read(chap, 3500, 5500);   // 5
        begin();
        if (earlier_first) {
            notify(chap, 200);
            notify(doc, 1500);
        } else {
            notify(doc, 1500);
            EXPECT_EQ(e->change_mark, 4);
            notify(chap, 200);
        }
        EXPECT_EQ(e->change_mark, 3);
        EXPECT_EQ(e->change_offset, 200);
        EXPECT_EQ(end(), 1);
        EXPECT_EQ(e->fences[0].file, chap);
        EXPECT_EQ(e->fences[0].offset, 128);
        EXPECT_EQ(e->process_count, 2);
        EXPECT_EQ(engine_running(e)->trace_length, 3);
        EXPECT_EQ(chap->seen, 0);
        EXPECT_EQ(doc->seen, 100);
    }
}

TEST_F(TraceTest, AnEditInAFileWhoseSizeWasAskedRollsBackToTheQuestion) {
    push(0);
    fileentry* doc = file("doc.tex", 4000);
    fileentry* data = file("data.tex", 4000);
    read(doc, 100, 100);   // 0
    read(data, 0, 150);    // 1: data.tex opened
    push(2);
    read(data, 50, 200);   // 2: 50 bytes read
    data->whole_use = 3;   // then its size was asked
    push(3);
    read(doc, 3000, 900);  // 3
    begin();
    notify(data, 3900);  // far beyond the 50 bytes read
    EXPECT_EQ(e->change_mark, 2);
    EXPECT_EQ(e->change_offset, 0) << "the whole file: the fence goes where that read began";
    EXPECT_EQ(end(), 1);
    EXPECT_EQ(e->process_count, 1);
    EXPECT_EQ(engine_running(e)->trace_length, 2);
    EXPECT_EQ(data->whole_use, -1);
    EXPECT_EQ(e->fences[0].file, data);
    EXPECT_EQ(e->fences[0].offset, 0);
}

TEST_F(TraceTest, FencesWalkBackAtSpacedTimesTowardsTheNewestSnapshot) {
    push(0);
    fileentry* a = file("a.tex", 100000);
    fileentry* b = file("b.tex", 100000);
    // Alternating reads, 100 units apart, with no snapshot taken.
    for (int i = 0; i < 40; i++) read(i % 2 ? b : a, 64 * (i + 1), 100 * (i + 1));
    begin();
    notify(a, 64 * 37);
    EXPECT_EQ(e->change_mark, 36);
    EXPECT_EQ(end(), 1);
    // Fence 0 just before the change; then entries at times 3600, 3500, 3400,
    // 3300, 2900, 2100, 500: gaps of 50, 100, 200, ... units back.
    ASSERT_EQ(e->top_fence, 7);
    EXPECT_EQ(e->fences[0].file, a);
    EXPECT_EQ(e->fences[0].offset, 2304);
    int entries[] = {35, 34, 33, 32, 28, 20, 4};
    for (int k = 1; k <= 7; k++) {
        int i = entries[k - 1];
        EXPECT_EQ(e->fences[k].file, i % 2 ? b : a) << k;
        EXPECT_EQ(e->fences[k].offset, 64 * (i - 1)) << k;
    }
    EXPECT_EQ(e->process_count, 0) << "no snapshot before the change: the engine starts over";
    EXPECT_EQ(a->seen, -1);
}

TEST_F(TraceTest, ADeletedOpenFileCountsAsChangedAtByte0) {
    dir.write("doc.tex", "text hello\n");
    dir.write("gone.tex", std::string(300, 'g'));
    dir.write("unread.tex", "u");
    push(0);
    fileentry* doc = filesystem_lookup_or_create(ctx, e->fs, "doc.tex");
    fileentry* gone = filesystem_lookup_or_create(ctx, e->fs, "gone.tex");
    fileentry* unread = filesystem_lookup_or_create(ctx, e->fs, "unread.tex");
    for (fileentry* f : {doc, gone, unread}) {
        qvl_stat(f->path, &f->disk_status);
        fileentry_set_fs_data(ctx, f, fileentry_read_disk_copy(ctx, f->path));
    }
    doc->engine_use = gone->engine_use = FILE_READ;
    read(doc, 0, 0);  // 0: doc.tex opened
    push(1);
    read(doc, 50, 5);      // 1
    read(gone, 0, 10);     // 2: gone.tex opened
    push(3);
    read(gone, 200, 300);  // 3
    fs::remove(dir / "gone.tex");
    fs::remove(dir / "unread.tex");
    EXPECT_EQ(scan_entry(e, ctx, doc), -1) << "unchanged";
    EXPECT_EQ(scan_entry(e, ctx, gone), 0);
    EXPECT_TRUE(gone->gone);
    EXPECT_EQ(gone->disk, nullptr);
    EXPECT_EQ(scan_entry(e, ctx, unread), -1) << "not open: the engine does not care";
    // Back on disk: it appeared, and the engine had looked for it.
    dir.write("gone.tex", "new");
    EXPECT_EQ(scan_entry(e, ctx, gone), 0);
    EXPECT_FALSE(gone->gone);

    // Through a whole batch: the engine depended on the file being there, so
    // the rescan rolls back to before its open, fencing the read before it.
    fs::remove(dir / "gone.tex");
    qvl_stat("doc.tex", &gone->disk_status);  // a status on record, so the scan looks again
    begin();
    e->base.cls->detect_changes(&e->base, ctx);
    EXPECT_EQ(e->change_mark, 1);
    EXPECT_EQ(end(), 1);
    EXPECT_EQ(e->process_count, 1);
    EXPECT_EQ(gone->seen, -1);
    EXPECT_EQ(doc->seen, 0);
    EXPECT_EQ(e->fences[0].file, doc);
    EXPECT_EQ(e->fences[0].offset, 0);
}

TEST_F(TraceTest, ContentChangesOnDiskFindTheFirstChangedByte) {
    push(0);
    fileentry* f = filesystem_lookup_or_create(ctx, e->fs, "f.tex");
    f->engine_use = FILE_READ;
    struct Case {
        const char* before;
        const char* after;
        int offset;
    } cases[] = {{"abcdef", "abXdef", 2}, {"abc", "abcdef", 3}, {"abcdef", "abc", 3}, {"same", "same", -1}};
    int second = 0;
    for (const Case& c : cases) {
        dir.write("f.tex", c.before);
        qvl_stat("f.tex", &f->disk_status);
        fileentry_set_fs_data(ctx, f, fileentry_read_disk_copy(ctx, "f.tex"));
        dir.write("f.tex", c.after);
        timespec times[2] = {{0, UTIME_OMIT}, {1000000 + ++second, 0}};  // a new status even within one tick
        utimensat(AT_FDCWD, "f.tex", times, 0);
        EXPECT_EQ(scan_entry(e, ctx, f), c.offset) << c.before << " -> " << c.after;
        EXPECT_EQ(std::string(reinterpret_cast<char*>(f->disk->data), f->disk->len),
                  c.offset < 0 ? c.before : c.after);
    }
    f->editor = qvl_buffer_new(ctx, 4);
    EXPECT_EQ(scan_entry(e, ctx, f), -1) << "the editor's copy decides";
}

TEST_F(TraceTest, ATraceThatDoesNotAddUpStartsTheEngineOver) {
    push(0);
    fileentry* doc = file("doc.tex", 2000);
    fileentry* other = file("other.tex", 2000);
    read(doc, 1000, 10);
    push(1);
    read(other, 500, 20);
    // The table claims other.tex was read further than any trace entry says.
    other->seen = 1500;
    e->trace[1].previous_seen = 1200;
    begin();
    notify(other, 100);
    EXPECT_EQ(e->relaunches, 1);
    EXPECT_EQ(end(), 1);
    EXPECT_EQ(e->process_count, 0) << "every engine process ended; the next step launches afresh";
    EXPECT_EQ(doc->seen, -1);
}

}  // namespace

// ---- the fake engine under the controller ------------------------------------------

#include "incremental_support.h"

namespace {

class IncrementalTest : public ::testing::Test {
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
        qvl_drop_ctx(ctx);
    }
    inctest::Outputs scratch() {
        tex_engine* fresh = inctest::make_engine(ctx);
        EXPECT_TRUE(inctest::run_to_end(ctx, fresh));
        inctest::Outputs o = inctest::outputs(fresh);
        inctest::destroy(ctx, fresh);
        return o;
    }
    qvtest::TempDir dir;
    fs::path old_cwd;
    qvl_ctx* ctx = qvl_new_ctx();
    FILE* messages = nullptr;
};

std::string lines(const char* prefix, int n, int page_every) {
    std::string s;
    for (int i = 0; i < n; i++) {
        s += std::string("text ") + prefix + " line " + std::to_string(i) + " with some words\n";
        if (page_every && i % page_every == page_every - 1) s += "page\n";
    }
    return s;
}

TEST_F(IncrementalTest, AnEditAfterTheRunEqualsAFreshRun) {
    inctest::write_file(dir / "doc.tex", lines("main", 30, 10) + "input chap.tex\n" + lines("tail", 10, 5));
    inctest::write_file(dir / "chap.tex", lines("chapter", 40, 8));
    tex_engine* e = inctest::make_engine(ctx);
    ASSERT_TRUE(inctest::run_to_end(ctx, e));
    ASSERT_GE(e->process_count, 3) << "snapshots were taken along the way";
    struct Edit {
        const char* file;
        std::string text;
        bool rolls_back;
    } edits[] = {
        {"chap.tex", lines("chapter", 20, 8) + "text an inserted line\n" + lines("chapter2", 20, 8), true},
        {"doc.tex", lines("main", 29, 10) + "input chap.tex\n" + lines("tail", 10, 5), true},
        {"unrelated.tex", "text nobody reads me\n", false},
    };
    for (const Edit& edit : edits) {
        SCOPED_TRACE(edit.file);
        inctest::write_file(dir / edit.file, edit.text);
        EXPECT_EQ(inctest::rescan(ctx, e), edit.rolls_back ? 1 : 0);
        ASSERT_TRUE(inctest::run_to_end(ctx, e));
        EXPECT_EQ(e->relaunches, 0);
        inctest::Outputs incremental = inctest::outputs(e);
        inctest::Outputs fresh = scratch();
        EXPECT_EQ(incremental.xdv, fresh.xdv);
        EXPECT_EQ(incremental.synctex, fresh.synctex);
        EXPECT_PRED_FORMAT2(qvtest::SameText, incremental.log, fresh.log);
    }
    inctest::destroy(ctx, e);
}

int count_of(const std::string& hay, const std::string& needle) {
    int n = 0;
    for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) n++;
    return n;
}

// Waits (at most a generous 30 s, for a loaded machine) until every process of
// `pidfds` has ended, then closes the descriptors; false when one still runs.
bool wait_ended(const std::vector<int>& pidfds) {
    bool all = true;
    for (int pidfd : pidfds) {
        all = all && qvl_pidfd_wait_exit(pidfd, 30'000) == 1;
        close(pidfd);
    }
    return all;
}

// Two snapshots killed while frozen: the rollback resumes the newer, a step
// finds it gone and resumes the older, which is gone as well; the one below it
// runs and the output ends as a fresh run's. Every frozen snapshot is stopped
// over the rollback, so that the two are killed before they could run (a
// snapshot that ran and was killed after would be an ended run).
TEST_F(IncrementalTest, SnapshotsKilledWhileFrozenAreSkippedOnResume) {
    const std::string text = lines("main", 300, 6);
    inctest::write_file(dir / "doc.tex", text);
    tex_engine* e = inctest::make_engine(ctx);
    ASSERT_TRUE(inctest::run_to_end(ctx, e));
    ASSERT_GE(e->process_count, 5);
    std::vector<pid_t> frozen;
    for (int k = 0; k + 1 < e->process_count; k++) frozen.push_back(e->processes[k].pid);
    for (pid_t pid : frozen) ASSERT_EQ(kill(pid, SIGSTOP), 0);
    inctest::write_file(dir / "doc.tex", text + "text one more line at the end\n");
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(inctest::rescan(ctx, e), 1);
    const int resumed = e->process_count;
    const pid_t newer = e->processes[resumed - 1].pid, older = e->processes[resumed - 2].pid;
    std::vector<int> doomed = {qvl_pidfd_open(newer), qvl_pidfd_open(older)};
    ASSERT_EQ(kill(newer, SIGKILL), 0);
    ASSERT_EQ(kill(older, SIGKILL), 0);
    for (pid_t pid : frozen) kill(pid, SIGCONT);
    ASSERT_TRUE(wait_ended(doomed));
    // A step finds the newer gone; a change batch with nothing changed follows.
    inctest::steps(ctx, e, 1);
    EXPECT_EQ(e->process_count, resumed - 1);
    EXPECT_EQ(inctest::rescan(ctx, e), 0);
    const bool ended = inctest::run_to_end(ctx, e);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(ended);
    EXPECT_EQ(count_of(err, "the resumed process was gone"), 2) << err;
    EXPECT_EQ(inctest::outputs(e), scratch());
    EXPECT_EQ(e->relaunches, 0);
    inctest::destroy(ctx, e);
}

// Snapshots killed while frozen, before the rollback that would resume them:
// the rollback passes over them to the newest one still there.
TEST_F(IncrementalTest, SnapshotsKilledBeforeARollbackArePassedOver) {
    const std::string text = lines("main", 300, 6);
    inctest::write_file(dir / "doc.tex", text);
    tex_engine* e = inctest::make_engine(ctx);
    ASSERT_TRUE(inctest::run_to_end(ctx, e));
    ASSERT_GE(e->process_count, 6);
    std::vector<int> doomed;
    for (int k = e->process_count - 4; k < e->process_count - 1; k++) {
        doomed.push_back(qvl_pidfd_open(e->processes[k].pid));
        ASSERT_EQ(kill(e->processes[k].pid, SIGKILL), 0);
    }
    ASSERT_TRUE(wait_ended(doomed));
    const int before = e->process_count;
    inctest::write_file(dir / "doc.tex", text + "text one more line at the end\n");
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(inctest::rescan(ctx, e), 1);
    EXPECT_LE(e->process_count, before - 4) << "no killed snapshot is resumed";
    const bool ended = inctest::run_to_end(ctx, e);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(ended);
    EXPECT_NE(err.find("[rollback] the snapshot at position"), std::string::npos) << err;
    EXPECT_EQ(err.find("the resumed process was gone"), std::string::npos) << err;
    EXPECT_EQ(inctest::outputs(e), scratch());
    EXPECT_EQ(e->relaunches, 0);
    inctest::destroy(ctx, e);
}

// A run stopped at the written bound is never resumed: a change, even one past all it
// read, rolls back from it to a snapshot of this launch, whose written count comes back
// with it, and the run stops at the same write again. Without the writes the document
// then ends as a fresh run does.
TEST_F(IncrementalTest, ARunStoppedAtTheWrittenBoundGoesOnFromASnapshotAtTheNextChange) {
    std::string writes;  // 65 bytes written each (the line feed too): the bound of 1000 takes 15
    for (int i = 0; i < 40; i++) writes += "write f" + std::to_string(i) + ".dat " + std::string(64, 'w') + "\n";
    const std::string text = lines("main", 40, 10) + writes + lines("tail", 10, 5);
    inctest::write_file(dir / "doc.tex", text);
    tex_engine* e = inctest::make_engine(ctx);
    e->written_bound = 1000;
    // The files written with their line, and the one whose line was refused.
    auto files_written = [&] {
        int full = 0;
        for (int i = 0; i < 40; i++) {
            fileentry* f = filesystem_lookup(e->fs, ("f" + std::to_string(i) + ".dat").c_str());
            if (!f || !f->engine) break;
            if (f->engine->len == 0) return std::to_string(full) + " and one empty";
            full++;
        }
        return std::to_string(full);
    };
    auto expect_stopped = [&] {
        EXPECT_EQ(e->base.cls->get_status(&e->base), 1);
        const char* detail = nullptr;
        EXPECT_STREQ(e->base.cls->end_status(&e->base, &detail), "file-limit");
        EXPECT_EQ(incdvi_page_count(e->index), 4) << "the pages before the writes";
        EXPECT_EQ(files_written(), "15 and one empty");
        EXPECT_EQ(e->written, 975u);
    };
    ASSERT_TRUE(inctest::run_to_end(ctx, e));
    expect_stopped();
    const int snapshots = e->process_count - 1;
    ASSERT_GE(snapshots, 3);

    EXPECT_EQ(inctest::rescan(ctx, e), 0) << "nothing changed: the run stays stopped";
    EXPECT_EQ(e->base.cls->get_status(&e->base), 1);
    ::testing::internal::CaptureStderr();
    inctest::write_file(dir / "doc.tex", text + "text a line the stopped run never read\n");
    EXPECT_EQ(inctest::rescan(ctx, e), 1);
    EXPECT_GE(e->process_count, snapshots - 1) << "the snapshots below the stopped run are kept";
    ASSERT_TRUE(inctest::run_to_end(ctx, e));
    const std::string err = ::testing::internal::GetCapturedStderr();
    expect_stopped();
    EXPECT_EQ(err.find("[process] launched"), std::string::npos) << "resumed, not launched again: " << err;
    EXPECT_EQ(e->backend->death_count, 0);

    inctest::write_file(dir / "doc.tex", lines("main", 40, 10) + lines("tail", 10, 5));
    EXPECT_EQ(inctest::rescan(ctx, e), 1);
    ASSERT_TRUE(inctest::run_to_end(ctx, e));
    EXPECT_EQ(e->base.cls->end_status(&e->base, nullptr), nullptr);
    EXPECT_EQ(inctest::outputs(e), scratch());
    EXPECT_EQ(e->relaunches, 0);
    EXPECT_EQ(e->backend->death_count, 0);
    inctest::destroy(ctx, e);
}

// A run stopped at the output bound is never resumed either: what the output document
// and SyncTeX file hold goes back with the rollback, so the run resumed from a snapshot
// stops at the same page with the same output, and a document that ships fewer pages
// then ends as a fresh run does.
TEST_F(IncrementalTest, ARunStoppedAtTheOutputBoundStopsAgainAtTheSamePageAfterARollback) {
    const std::string text = lines("main", 200, 5);  // 40 pages
    inctest::write_file(dir / "doc.tex", text);
    const inctest::Outputs whole = scratch();
    tex_engine* e = inctest::make_engine(ctx);
    e->output_bound = (whole.xdv.size() + whole.synctex.size()) / 2;
    inctest::Outputs stopped;
    auto expect_stopped = [&] {
        EXPECT_EQ(e->base.cls->get_status(&e->base), 1);
        const char* detail = nullptr;
        EXPECT_STREQ(e->base.cls->end_status(&e->base, &detail), "output-limit");
        EXPECT_EQ(detail ? detail : "", std::to_string(e->output_bound));
        const inctest::Outputs now = inctest::outputs(e);
        EXPECT_LE(now.xdv.size() + now.synctex.size(), e->output_bound);
        EXPECT_GT(now.xdv.size() + now.synctex.size(), e->output_bound * 3 / 4) << "stopped near the bound";
        if (stopped.xdv.empty()) stopped = now;
        EXPECT_TRUE(now == stopped) << "the same output at the same stop";
    };
    ASSERT_TRUE(inctest::run_to_end(ctx, e));
    expect_stopped();
    const int pages = incdvi_page_count(e->index);
    EXPECT_GT(pages, 10);
    EXPECT_LT(pages, 35);
    const int snapshots = e->process_count - 1;
    ASSERT_GE(snapshots, 3);

    ::testing::internal::CaptureStderr();
    inctest::write_file(dir / "doc.tex", text + "text a line the stopped run never read\n");
    EXPECT_EQ(inctest::rescan(ctx, e), 1);
    ASSERT_TRUE(inctest::run_to_end(ctx, e));
    const std::string err = ::testing::internal::GetCapturedStderr();
    expect_stopped();
    EXPECT_EQ(incdvi_page_count(e->index), pages);
    EXPECT_EQ(err.find("[process] launched"), std::string::npos) << "resumed, not launched again: " << err;
    EXPECT_EQ(e->backend->death_count, 0);

    inctest::write_file(dir / "doc.tex", lines("main", 40, 5));
    EXPECT_EQ(inctest::rescan(ctx, e), 1);
    ASSERT_TRUE(inctest::run_to_end(ctx, e));
    EXPECT_EQ(e->base.cls->end_status(&e->base, nullptr), nullptr);
    EXPECT_EQ(inctest::outputs(e), scratch());
    EXPECT_EQ(e->relaunches, 0);
    EXPECT_EQ(e->backend->death_count, 0);
    inctest::destroy(ctx, e);
}

TEST_F(IncrementalTest, AnEditWhileTheEngineRunsEqualsAFreshRun) {
    inctest::write_file(dir / "doc.tex", lines("main", 300, 6));
    tex_engine* e = inctest::make_engine(ctx);
    e->base.cls->step(&e->base, ctx, 1);
    inctest::steps(ctx, e, 150);
    ASSERT_EQ(e->base.cls->get_status(&e->base), 0) << "still typesetting";
    inctest::write_file(dir / "doc.tex", "text a new first line\n" + lines("main", 300, 6));
    EXPECT_EQ(inctest::rescan(ctx, e), 1);
    ASSERT_TRUE(inctest::run_to_end(ctx, e));
    EXPECT_EQ(inctest::outputs(e), scratch());
    EXPECT_EQ(e->relaunches, 0);
    inctest::destroy(ctx, e);
}

}  // namespace

namespace {

TEST_F(IncrementalTest, AFullStackIsThinnedAndEditsStillEqualAFreshRun) {
    // About 40 KB of text: one progress snapshot per 500 bytes read would make
    // some 80 processes; the stack never holds more than 32.
    inctest::write_file(dir / "doc.tex", lines("main", 800, 40));
    tex_engine* e = inctest::make_engine(ctx);
    ::testing::internal::CaptureStderr();
    e->base.cls->step(&e->base, ctx, 1);
    int most = 0;
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (e->base.cls->get_status(&e->base) == 0 && std::chrono::steady_clock::now() < deadline) {
        e->base.cls->step(&e->base, ctx, 0);
        most = std::max(most, e->process_count);
    }
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_LE(most, ENGINE_MAX_PROCESSES);
    EXPECT_NE(err.find("[decimate] kept 20 of 32"), std::string::npos);
    // Edits near the start, the middle and the end, each against a fresh run.
    int descriptors = inctest::open_descriptors();
    for (int line : {5, 400, 790}) {
        SCOPED_TRACE(line);
        std::string rest = lines("main", 800, 40);
        size_t cut = 0;
        for (int i = 0; i < line; i++) cut = rest.find('\n', cut) + 1;
        inctest::write_file(dir / "doc.tex", rest.substr(0, cut) + "text an edit here\n" + rest.substr(cut));
        EXPECT_EQ(inctest::rescan(ctx, e), 1);
        ASSERT_TRUE(inctest::run_to_end(ctx, e));
        EXPECT_EQ(inctest::outputs(e), scratch());
        EXPECT_LE(e->process_count, ENGINE_MAX_PROCESSES);
    }
    EXPECT_EQ(e->relaunches, 0);
    inctest::destroy(ctx, e);
    EXPECT_LE(inctest::open_descriptors(), descriptors) << "no descriptor outlives the engine";
}

// The first snapshot is taken where the main file's body begins, before any page
// ships: an edit on the first page resumes it rather than launching the engine
// again, and the resumed process takes it anew for the next edit. A commented-out
// begin line, or progress snapshots off, leave the launch as the only way back.
TEST_F(IncrementalTest, AnEditOnTheFirstPageResumesFromTheStartOfTheBody) {
    const std::string preamble = "message setting up\nmessage more\n% \\begin{document} is not this one\n";
    const std::string body = lines("main", 60, 10);
    struct Case {
        const char* begin;
        bool snapshots_off;
        bool relaunches;
    } cases[] = {
        {"\\begin{document}\n", false, false},
        {"%\\begin{document}\n", false, true},
        {"\\begin{document}\n", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.begin) + (c.snapshots_off ? " snapshots off" : ""));
        inctest::write_file(dir / "doc.tex", preamble + c.begin + body);
        tex_engine* e = inctest::make_engine(ctx);
        if (c.snapshots_off) e->progress_units = SNAP_PROGRESS_OFF;
        ASSERT_TRUE(inctest::run_to_end(ctx, e));
        const int32_t launches = e->backend->spawn_count;
        std::string inserted;
        for (int round = 0; round < 2; round++) {
            inserted += "text edited at the start of the body\n";
            inctest::write_file(dir / "doc.tex", preamble + c.begin + inserted + body);
            EXPECT_EQ(inctest::rescan(ctx, e), 1);
            ASSERT_TRUE(inctest::run_to_end(ctx, e));
            EXPECT_EQ(e->backend->spawn_count != launches, c.relaunches) << "round " << round;
            EXPECT_EQ(e->relaunches, 0);
            EXPECT_EQ(inctest::outputs(e), scratch()) << "round " << round;
        }
        inctest::destroy(ctx, e);
    }
}

// A second start snapshot is taken where the begin line is read, before the engine
// runs it (LaTeX reads the job's .aux there): a change on that line resumes it rather
// than a new launch, both start snapshots are taken anew, and a change above the
// line still goes back to the launch.
TEST_F(IncrementalTest, AnEditOnTheBeginLineResumesTheSnapshotTakenWhereItIsRead) {
    const std::string preamble = "message setting up\nmessage more\n";
    const std::string body = lines("main", 60, 10);
    auto points = [](const tex_engine* e) {
        std::string held;
        for (int k = 0; k + 1 < e->process_count; k++)
            if (e->processes[k].start_point) held += std::to_string(e->processes[k].start_point);
        return held;
    };
    inctest::write_file(dir / "doc.tex", preamble + "\\begin{document}\n" + body);
    tex_engine* e = inctest::make_engine(ctx);
    ASSERT_TRUE(inctest::run_to_end(ctx, e));
    EXPECT_EQ(points(e), "12") << "the begin line's snapshot, then the body's";
    const int32_t launches = e->backend->spawn_count;
    for (int round = 0; round < 2; round++) {
        inctest::write_file(dir / "doc.tex",
                            preamble + "\\begin{document} edited " + std::to_string(round) + "\n" + body);
        EXPECT_EQ(inctest::rescan(ctx, e), 1);
        ASSERT_TRUE(inctest::run_to_end(ctx, e));
        EXPECT_EQ(e->backend->spawn_count, launches) << "round " << round;
        EXPECT_EQ(points(e), "12") << "round " << round;
        EXPECT_EQ(inctest::outputs(e), scratch()) << "round " << round;
    }
    inctest::write_file(dir / "doc.tex", preamble + "message added\n\\begin{document} edited 1\n" + body);
    EXPECT_EQ(inctest::rescan(ctx, e), 1);
    ASSERT_TRUE(inctest::run_to_end(ctx, e));
    EXPECT_EQ(e->backend->spawn_count, launches + 1) << "a change above the begin line";
    EXPECT_EQ(points(e), "12");
    EXPECT_EQ(e->relaunches, 0);
    EXPECT_EQ(inctest::outputs(e), scratch());
    inctest::destroy(ctx, e);
}

TEST_F(IncrementalTest, WindowAnchorsAreHeldBySnapshotsNearThePages) {
    inctest::write_file(dir / "doc.tex", lines("main", 400, 10));
    tex_engine* e = inctest::make_engine(ctx);
    e->base.cls->set_view(&e->base, 20, 22);
    EXPECT_EQ(e->anchor_pages[0], 20);
    EXPECT_EQ(e->anchor_pages[1], 17);
    ASSERT_TRUE(inctest::run_to_end(ctx, e));
    // Both anchors are held by snapshots taken at or shortly before their pages.
    int held = 0;
    for (int k = 0; k + 1 < e->process_count; k++) {
        const engine_process& p = e->processes[k];
        if (p.anchor_flags & 1) {
            EXPECT_TRUE(p.pages <= 20 && p.pages >= 14) << p.pages;
        }
        if (p.anchor_flags & 2) {
            EXPECT_TRUE(p.pages <= 17 && p.pages >= 11) << p.pages;
        }
        held |= p.anchor_flags;
    }
    EXPECT_EQ(held, 3);
    EXPECT_EQ(e->anchors_wanted, 0);
    // An edit on page 21 rolls back no further than the anchor's snapshot.
    std::string text = lines("main", 400, 10);
    size_t cut = 0;
    for (int i = 0; i < 215; i++) cut = text.find('\n', cut) + 1;
    inctest::write_file(dir / "doc.tex", text.substr(0, cut) + "text edited on the visible page\n" + text.substr(cut));
    EXPECT_EQ(inctest::rescan(ctx, e), 1);
    EXPECT_GE(incdvi_page_count(e->index), 14);
    ASSERT_TRUE(inctest::run_to_end(ctx, e));
    EXPECT_EQ(inctest::outputs(e), scratch());
    // The same window again changes nothing.
    e->base.cls->set_view(&e->base, 20, 22);
    EXPECT_EQ(e->anchor_pages[0], 20);
    inctest::destroy(ctx, e);
}

}  // namespace
