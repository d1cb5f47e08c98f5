/*
 * Exercises the table that maps paths to file entries and the undo log that puts those entries
 * back to an earlier state. The table tests create entries by path and check key forms, growth,
 * stable entry pointers, disk copy counts and which contents win. The undo tests share one order
 * of calls: log an object before changing it, take a snapshot to get a mark, change more, then
 * roll back to the mark. The copy and live-buffer counters are read without a context, so tests
 * take a baseline first and compare differences. Each context is declared before its table, so the
 * table is freed while the context still exists.
 */
#include "file_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "engine.h"
#include "held_output.h"
#include "qvtest/support.h"
#include "undo_log.h"

namespace {

// Owns one context for the length of a scope and converts to the raw pointer, so it can be passed
// straight to the C functions. It must not be copied: the implicit copy would hold the same
// pointer and drop it a second time.
struct Ctx {
    qvl_ctx* ctx = qvl_new_ctx();
    ~Ctx() { qvl_drop_ctx(ctx); }
    operator qvl_ctx*() const { return ctx; }
};

// Owns a filesystem but borrows the context, which must outlive it because the destructor passes
// it to filesystem_free.
struct Table {
    qvl_ctx* ctx;
    filesystem* fs;
    explicit Table(qvl_ctx* c) : ctx(c), fs(filesystem_new(c)) {}
    ~Table() { filesystem_free(ctx, fs); }
    // Tests often pass temporary strings here, so the C string may be gone once the calling
    // statement ends. Paths read from the entry later must not depend on it.
    fileentry* get(const std::string& p) { return filesystem_lookup_or_create(ctx, fs, p.c_str()); }
};

// Computes the slot a path would start from, for choosing names that collide. It has to agree with
// the table's own computation for those names to meet there. Capacity must be a power of two,
// since capacity - 1 serves as the bit mask: 64 gives mask 63, the low six bits. Reading bytes as
// unsigned char keeps those above 127 from being added as negative numbers.
uint64_t home(const std::string& path, int32_t capacity) {
    uint64_t h = 0;
    for (unsigned char c : path) h = h * 65599u + c;
    return (h * 0x9E3779B1u) & static_cast<uint64_t>(capacity - 1);
}

TEST(FileTable, DotSlashKeys) {
    Ctx ctx;
    struct Case {
        const char* path;
        const char* key;
    } cases[] = {{"./a.tex", "a.tex"}, {".//a.tex", "a.tex"}, {"a.tex", "a.tex"}, {"./", ""},
                 {"../a.tex", "../a.tex"}, {".hidden", ".hidden"}, {".", "."}};
    // One table serves all seven cases, so spellings that reduce to the same key must land on the
    // same entry; the count below depends on that.
    Table t(ctx);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_STREQ(t.get(c.path)->path, c.key);
    }
    EXPECT_EQ(t.fs->count, 5);  // a.tex, "", ../a.tex, .hidden, .
    // Lookup has to reduce the path just as creation does, or an entry made from one spelling
    // could not be found by the other.
    EXPECT_EQ(filesystem_lookup(t.fs, "./a.tex"), filesystem_lookup(t.fs, "a.tex"));

    Table kept(ctx);
    // The flag is set before the first entry is made, so all three keys are stored under the same
    // rule. With it on, even ./ and .// stay distinct, giving three entries where the table above
    // has one.
    filesystem_keep_dot_slash(kept.fs, true);
    fileentry* a = kept.get("./a.tex");
    fileentry* b = kept.get(".//a.tex");
    fileentry* c = kept.get("a.tex");
    EXPECT_NE(a, b);
    EXPECT_NE(b, c);
    EXPECT_NE(a, c);
    EXPECT_STREQ(a->path, "./a.tex");
    EXPECT_EQ(kept.fs->count, 3);
}

TEST(FileTable, NewEntryDefaults) {
    Ctx ctx;
    Table t(ctx);
    fileentry* e = t.get("x.tex");
    // These fields start at -1, so an entry that was merely zero-filled would fail here.
    EXPECT_EQ(e->seen, -1);
    EXPECT_EQ(e->whole_use, -1);
    EXPECT_EQ(e->figure.type, -1);
    EXPECT_EQ(e->engine_use, FILE_UNUSED);
    EXPECT_FALSE(qvl_stat_present(&e->disk_status));
    EXPECT_EQ(e->disk, nullptr);
    EXPECT_EQ(e->editor, nullptr);
    EXPECT_EQ(e->engine, nullptr);
    EXPECT_EQ(filesystem_lookup(t.fs, "y.tex"), nullptr);
    EXPECT_EQ(t.get("x.tex"), e);
}

TEST(FileTable, GrowsAtThreeQuartersAndKeepsEveryEntry) {
    Ctx ctx;
    Table t(ctx);
    std::vector<std::string> names;
    // Pointers are collected before the table grows and compared afterwards, so growth may
    // rearrange slots but must not move the entries themselves.
    std::vector<fileentry*> entries;
    for (int i = 0; i < 47; i++) {
        names.push_back("f" + std::to_string(i) + ".tex");
        entries.push_back(t.get(names.back()));
    }
    // 47 entries still fit in 64 slots. The 48th reaches three quarters of 64 and doubles the
    // table.
    EXPECT_EQ(t.fs->capacity, 64);
    names.push_back("f47.tex");
    entries.push_back(t.get(names.back()));
    EXPECT_EQ(t.fs->capacity, 128);
    for (int i = 0; i < 400; i++) {
        names.push_back("more/" + std::to_string(i));
        entries.push_back(t.get(names.back()));
    }
    // 48 + 400 = 448 entries. By the three-quarters rule the table doubles at 96, 192 and 384,
    // going 128, 256, 512, 1024; the next step would come at 768.
    EXPECT_EQ(t.fs->capacity, 1024);
    EXPECT_EQ(t.fs->count, 448);
    for (size_t i = 0; i < names.size(); i++) ASSERT_EQ(filesystem_lookup(t.fs, names[i].c_str()), entries[i]) << names[i];

    std::set<fileentry*> seen;
    // The scan keeps its place in pos, starting from 0. Inserting into the set fails on an entry
    // returned twice, and the size check after the loop catches one that was skipped.
    int32_t pos = 0;
    while (fileentry* e = filesystem_scan(t.fs, &pos)) EXPECT_TRUE(seen.insert(e).second);
    EXPECT_EQ(seen.size(), names.size());
    // A finished scan must go on returning null for the same pos instead of starting over.
    EXPECT_EQ(filesystem_scan(t.fs, &pos), nullptr);
}

TEST(FileTable, SameHomeSlotInEitherOrderAndAcrossGrowth) {
    // Two names sharing a home slot at 64 slots, and a third sharing it with
    // the second at 128, so growth has to move entries past each other.
    std::vector<std::string> same;
    std::string first = "n0";
    for (int i = 1; same.size() < 3 && i < 100000; i++) {
        std::string n = "n" + std::to_string(i);
        // Collects three names besides the first, so four share a slot at capacity 64. At 128 the
        // mask takes in one more bit, which sends each name to that slot or to the one 64 further
        // on; with four names and two slots, at least two still collide after growth.
        if (home(n, 64) == home(first, 64)) same.push_back(n);
    }
    ASSERT_EQ(same.size(), 3u);
    Ctx ctx;
    // Reversing the insertion order changes which name gets the home slot and which ones have to
    // be placed elsewhere.
    for (bool reversed : {false, true}) {
        Table t(ctx);
        std::vector<std::string> order = {first, same[0], same[1], same[2]};
        if (reversed) std::reverse(order.begin(), order.end());
        std::vector<fileentry*> es;
        for (auto& n : order) es.push_back(t.get(n));
        for (size_t i = 0; i < order.size(); i++) EXPECT_EQ(filesystem_lookup(t.fs, order[i].c_str()), es[i]);
        // 4 + 60 = 64 entries pass the limit of 48 for 64 slots but stay under 96, so the table
        // grows exactly once, to 128.
        for (int i = 0; i < 60; i++) t.get("fill" + std::to_string(i));
        EXPECT_EQ(t.fs->capacity, 128);
        for (size_t i = 0; i < order.size(); i++) EXPECT_EQ(filesystem_lookup(t.fs, order[i].c_str()), es[i]);
    }
}

TEST(FileTable, DiskCopiesAreCounted) {
    Ctx ctx;
    qvtest::TempDir dir;
    auto small = dir.write("small", std::string(10, 'a'));
    auto big = dir.write("big", std::string(20, 'b'));
    int64_t r0, c0, b0;
    filesystem_copy_stats(&r0, &c0, &b0);
    {
        Table t(ctx);
        fileentry* e = t.get("x");
        fileentry_set_fs_data(ctx, e, fileentry_read_disk_copy(ctx, small.c_str()));
        // The second copy replaces the first on the same entry. Reads go up by two, while live
        // copies and bytes describe just the survivor: one copy of 20 bytes, with the first 10 no
        // longer counted.
        fileentry_set_fs_data(ctx, e, fileentry_read_disk_copy(ctx, big.c_str()));
        int64_t r, c, b;
        filesystem_copy_stats(&r, &c, &b);
        EXPECT_EQ(r - r0, 2);
        EXPECT_EQ(c - c0, 1);
        EXPECT_EQ(b - b0, 20);
        size_t n;
        std::string shown;
        const unsigned char* bytes = fileentry_current_bytes(e, &n, &shown);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes), n), std::string(20, 'b'));
    }
    int64_t r, c, b;
    filesystem_copy_stats(&r, &c, &b);
    EXPECT_EQ(c, c0);  // freeing the table uncounts its copies
    EXPECT_EQ(b, b0);

    // Without this flag, a read of the missing file that returned normally would skip the catch
    // block and the test would pass unnoticed.
    bool threw = false;
    qvl_try(ctx) { fileentry_read_disk_copy(ctx, (dir / "missing").c_str()); }
    qvl_catch(ctx) {
        threw = true;
        EXPECT_EQ(qvl_err_caught_code(ctx), QVL_ERR_FILE);
    }
    EXPECT_TRUE(threw);
}

TEST(FileTable, CurrentBytesPreferEngineThenEditorThenDisk) {
    Ctx ctx;
    Table t(ctx);
    fileentry* e = t.get("x");
    // Starts at a nonzero value so that the check for 0 proves the call writes the length even
    // when it returns null.
    size_t n = 99;
    std::string shown;
    EXPECT_EQ(fileentry_current_bytes(e, &n, &shown), nullptr);
    EXPECT_EQ(n, 0u);
    e->disk = qvl_buffer_new_from_copied_data(ctx, "disk", 4);
    e->editor = qvl_buffer_new_from_copied_data(ctx, "editor", 6);
    // Compares pointers, not text: the result must be the buffer's own data, not a copy of it.
    EXPECT_EQ(fileentry_current_bytes(e, &n, &shown), e->editor->data);
    e->engine = qvl_buffer_new_from_copied_data(ctx, "out", 3);
    EXPECT_EQ(fileentry_current_bytes(e, &n, &shown), e->engine->data);
    EXPECT_EQ(n, 3u);
    qvl_buffer_drop(ctx, e->disk);  // never counted as a disk copy: not through fileentry_set_fs_data
    // Cleared so that freeing the table does not find a buffer that has already been dropped.
    e->disk = nullptr;
}

// ---- undo log ------------------------------------------------------------------

void append(qvl_ctx* ctx, undo_log* log, fileentry* e, const std::string& bytes) {
    log_fileentry(ctx, log, e);
    if (!e->engine) e->engine = qvl_buffer_new(ctx, 16);
    e->engine_use = FILE_WRITTEN;
    qvl_buffer_append_data(ctx, e->engine, bytes.data(), bytes.size());
}

// Returns a marker text when there is no buffer, so a dropped output can be told from an empty
// one.
std::string engine_text(const fileentry* e) {
    return e->engine ? std::string(reinterpret_cast<const char*>(e->engine->data), e->engine->len) : "<none>";
}

TEST(UndoLog, RollbackToAFreshMarkChangesNothing) {
    Ctx ctx;
    undo_log* log = log_new(ctx);
    // Marks are offsets into the log's bytes. A new log already holds one zero byte, so the first
    // mark is 1 and rolling back to it leaves that byte in place.
    EXPECT_EQ(log->mark, 1u);
    log_rollback(ctx, log, 1);
    EXPECT_EQ(log->log->len, 1u);
    EXPECT_EQ(log->log->data[0], 0);

    Table t(ctx);
    fileentry* e = t.get("out.xdv");
    append(ctx, log, e, "abc");
    uint32_t m = log_snapshot(ctx, log);
    // Nothing was logged after this snapshot, so there is no record to undo and the earlier append
    // stays.
    log_rollback(ctx, log, m);
    EXPECT_EQ(engine_text(e), "abc");
    EXPECT_EQ(log->mark, m);
    log_free(ctx, log);
}

TEST(UndoLog, OutputIsCutBackInTheSameBuffer) {
    Ctx ctx;
    int64_t live0, bytes0;
    // The inner block ends before the counters are read again, so the table and the log are gone
    // by then and a reference still held by either would show as a difference.
    qvl_buffer_live(&live0, &bytes0);
    {
        Table t(ctx);
        undo_log* log = log_new(ctx);
        fileentry* out = t.get("out.xdv");
        fileentry* late = t.get("late.log");
        append(ctx, log, out, "page1");
        uint32_t m1 = log_snapshot(ctx, log);
        qvl_buffer* buffer = out->engine;
        append(ctx, log, out, "page2");
        append(ctx, log, out, "page3");  // saved once per mark
        append(ctx, log, late, "new");
        uint32_t m2 = log_snapshot(ctx, log);
        append(ctx, log, out, "page4");
        // Changed without a log call after m2, so the rollback to m2 has no record of it. The
        // record made by the append after m1 is what brings the use back to FILE_UNUSED.
        late->engine_use = FILE_READ;

        log_rollback(ctx, log, m2);
        EXPECT_EQ(engine_text(out), "page1page2page3");
        log_rollback(ctx, log, m1);
        EXPECT_EQ(engine_text(out), "page1");
        EXPECT_EQ(out->engine, buffer);
        EXPECT_EQ(engine_text(late), "<none>");  // created after the mark: dropped
        EXPECT_EQ(late->engine_use, FILE_UNUSED);
        EXPECT_EQ(log->log->len, m1);

        // Writing again after the rollback is recorded again.
        append(ctx, log, out, "again");
        // After the rollback the log's mark is m1 again, yet the entry must not count as already
        // saved. If it did, this append would go unrecorded and "page1again" would remain.
        log_rollback(ctx, log, m1);
        EXPECT_EQ(engine_text(out), "page1");
        // Mark 1 precedes the first append, whose record was taken before a buffer existed, so the
        // output disappears entirely.
        log_rollback(ctx, log, 1);
        EXPECT_EQ(engine_text(out), "<none>");
        log_free(ctx, log);
    }
    int64_t live, bytes;
    qvl_buffer_live(&live, &bytes);
    EXPECT_EQ(live, live0);  // every reference the log took went back
}

// A held output goes back to its length and line count at the mark: what its ring
// still holds of the kept bytes stays, the rest of them is counted as left out.
TEST(UndoLog, AHeldOutputIsCutBackToItsLengthAtTheMark) {
    const uint64_t MiB = uint64_t{1} << 20;
    std::string stream;
    // Numbered lines make stretches of the stream distinguishable, so bytes kept from a wrong
    // offset show up. 9 MiB covers the largest offset used below, 8 MiB.
    for (int i = 0; stream.size() < 9 * MiB; i++) stream += "line " + std::to_string(i) + "\n";
    // Appends the stream's bytes from one offset up to another in pieces of 100000, the last one
    // shorter. That size does not divide a MiB, so writes starting from 0 straddle the end of the
    // head.
    auto write = [&](qvl_ctx* ctx, fileentry* e, uint64_t from, uint64_t to) {
        for (uint64_t at = from; at < to; at += std::min<uint64_t>(to - at, 100000))
            held_output_append(ctx, e, reinterpret_cast<const unsigned char*>(stream.data()) + at,
                               std::min<uint64_t>(to - at, 100000));
    };
    // Begins a new output on the entry. Logging comes first because the old head and held state
    // are dropped right after it; the log's own hold on them is what lets a rollback bring the
    // previous run back.
    auto start = [](qvl_ctx* ctx, undo_log* log, fileentry* e) {
        log_fileentry(ctx, log, e);
        qvl_buffer_drop(ctx, e->engine);
        held_output_drop(ctx, e->held);
        e->engine = qvl_buffer_new(ctx, 1024);
        e->held = held_output_new(ctx);
        e->engine_use = FILE_WRITTEN;
    };
    // The kept bytes as shown, with `ring` of them held past the head.
    auto shown = [&](uint64_t kept, uint64_t ring) {
        // The ring must not exceed the bytes past the head, or this unsigned subtraction wraps.
        // With 6 MiB kept and 1 MiB in the ring, the head takes 1 MiB and 4194304 bytes are
        // reported as left out.
        const uint64_t head = std::min(kept, MiB), left_out = kept - head - ring;
        if (left_out == 0) return stream.substr(0, kept);
        std::string text = stream.substr(0, head);
        if (text.back() != '\n') text += '\n';
        return text + "[... " + std::to_string(left_out) + " bytes left out ...]\n" + stream.substr(kept - ring, ring);
    };
    struct Case {
        const char* what;
        // The ring covers the newest 3 MiB past the head, and a rollback can keep just the part of
        // it before the mark. After 8 MiB it spans 5 to 8: a mark at 6 keeps 1 MiB, a mark at 3
        // keeps none. After 3.5 MiB it spans 1 to 3.5, so a mark at 3 keeps 2. After a new start,
        // written counts from 0 again and the earlier run's full 3 MiB ring returns.
        uint64_t at_mark, written, ring_after;
        bool started_again;  // the output started anew after the mark (another run)
    } cases[] = {
        {"into the head", MiB / 2, 8 * MiB, 0, false},
        {"into the newest part", 6 * MiB, 8 * MiB, MiB, false},
        {"into the part left out", 3 * MiB, 8 * MiB, 0, false},
        {"nothing left out", 3 * MiB, 3 * MiB + MiB / 2, 2 * MiB, false},
        {"before a new start", 5 * MiB, 2 * MiB, 3 * MiB, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Ctx ctx;
        int64_t live0, bytes0;
        qvl_buffer_live(&live0, &bytes0);
        {
            Table t(ctx);
            undo_log* log = log_new(ctx);
            fileentry* e = t.get("doc.log");
            start(ctx, log, e);
            write(ctx, e, 0, c.at_mark);
            const uint32_t m = log_snapshot(ctx, log);
            if (c.started_again) {
                start(ctx, log, e);
                write(ctx, e, 0, c.written);
            } else {
                // Logged before writing on, since the appends change the ring in place and the
                // size and line count at the mark would otherwise be lost.
                log_fileentry(ctx, log, e);
                write(ctx, e, c.at_mark, c.written);
            }
            int64_t live, bytes;
            qvl_buffer_live(&live, &bytes);
            // A head and a ring, and the ones the undo log keeps from before a new start.
            EXPECT_LE(bytes - bytes0, int64_t{c.started_again ? 9 : 5} << 20);

            log_rollback(ctx, log, m);
            // An assertion that ends the test, because the checks below dereference the pointer.
            ASSERT_NE(e->held, nullptr);
            EXPECT_EQ(e->held->size, c.at_mark);
            EXPECT_EQ(e->held->lines,
                      static_cast<uint64_t>(std::count(stream.begin(), stream.begin() + c.at_mark, '\n')));
            EXPECT_EQ(e->engine->len, std::min(c.at_mark, MiB));
            // The ring pointer may be null, for instance when the output never grew past the head,
            // and that counts as holding 0 bytes.
            EXPECT_EQ(e->held->ring ? e->held->ring->len : 0, c.ring_after);
            // Compared inside EXPECT_TRUE so that a failure does not print megabytes of text.
            EXPECT_TRUE(held_output_text(e) == shown(c.at_mark, c.ring_after));

            log_rollback(ctx, log, 1);
            EXPECT_EQ(e->held, nullptr);
            EXPECT_EQ(e->engine, nullptr);
            log_free(ctx, log);
        }
        int64_t live, bytes;
        qvl_buffer_live(&live, &bytes);
        EXPECT_EQ(live, live0);
        EXPECT_EQ(bytes, bytes0);
    }
}

TEST(UndoLog, CellsAndOverwritesReturnToTheirValueAtTheMark) {
    Ctx ctx;
    Table t(ctx);
    undo_log* log = log_new(ctx);
    std::vector<filecell> cells(FILECELL_COUNT);
    state_init(cells.data());
    fileentry* a = t.get("a");
    fileentry* b = t.get("b");
    fileentry* c = t.get("c");
    // Saved while mark 1 is current, which is the save_mark value expected back after the
    // rollback.
    log_filecell(ctx, log, &cells[3]);
    cells[3].entry = a;
    uint32_t m = log_snapshot(ctx, log);
    log_filecell(ctx, log, &cells[3]);
    cells[3].entry = b;
    log_filecell(ctx, log, &cells[3]);  // no second record since the mark
    cells[3].entry = c;
    log_filecell(ctx, log, &cells[FILECELL_LOG]);
    cells[FILECELL_LOG].entry = c;

    qvl_buffer* buf = qvl_buffer_new_from_copied_data(ctx, "hello world", 11);
    // Saves the 5 bytes at offset 6, "world", and so has to run before the memcpy replaces them.
    log_overwrite(ctx, log, buf, 6, 5);
    std::memcpy(buf->data + 6, "WORLD", 5);

    log_rollback(ctx, log, m);
    EXPECT_EQ(cells[3].entry, a);
    // The save mark must return along with the entry. If it kept the later mark, the cell would
    // look already saved and its next change would go unrecorded.
    EXPECT_EQ(cells[3].save_mark, 1u);
    EXPECT_EQ(cells[FILECELL_LOG].entry, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf->data), buf->len), "hello world");
    // The rollback must release the reference the log took on the buffer, leaving the test's own
    // as the last one.
    EXPECT_EQ(buf->refs, 1);
    qvl_buffer_drop(ctx, buf);
    log_free(ctx, log);
}

TEST(UndoLogDeathTest, BrokenInvariantsAbort) {
    // EXPECT_DEATH runs its block in a child process, so the abort does not end the test run. A
    // new log's mark is 1, so 2 lies beyond it.
    EXPECT_DEATH(
        {
            Ctx ctx;
            undo_log* log = log_new(ctx);
            log_rollback(ctx, log, 2);
        },
        "rollback beyond the current mark");
    // The target lies 3 bytes before the end of the record, below the current mark, so the check
    // for going beyond the mark does not catch it. Undoing whole records steps past that offset
    // without landing on it, which has to abort as well.
    EXPECT_DEATH(
        {
            Ctx ctx;
            Table t(ctx);
            undo_log* log = log_new(ctx);
            log_filecell(ctx, log, new filecell{});
            uint32_t inside = static_cast<uint32_t>(log->log->len) - 3;  // in the middle of the record
            log_snapshot(ctx, log);
            log_rollback(ctx, log, inside);
        },
        "rollback: mark=");
}

}  // namespace
