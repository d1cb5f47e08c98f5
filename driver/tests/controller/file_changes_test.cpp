/*
 * Checks how editor paths become engine keys, in which order include folders are searched, and how
 * UTF-16 columns become byte offsets. The later tests run the open, change, close and register
 * commands against a small engine that looks files up in a table and then on disk. A Session ties
 * that engine, a temporary folder and the editor context together. Each command is judged by its
 * messages on stderr, the text left in the editor copy and the change notifications the engine
 * recorded. Notifications pile up within a session, so tests clear them or count on from the
 * earlier ones.
 */
#include "file_changes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "engine.h"
#include "file_table.h"
#include "platform.h"
#include "qvtest/support.h"

namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;

// Packs the folders as zero-terminated strings with one more zero at the end: {".", "/q"} becomes
// ".", 0, "/q", 0, 0. An empty list is a single zero.
std::string include_block(const std::vector<std::string>& entries) {
    std::string s;
    for (const auto& e : entries) s += e + '\0';
    s += '\0';
    return s;
}

// Returns the keys in the order vfs_keys gives them. They are copied into strings while the local
// buffers still exist, so the caller holds no pointer into them. The context has neither an engine
// nor a qvl_ctx, as only the root and the include block matter here.
std::vector<std::string> keys_of(const char* root, const std::string& includes, const std::string& path,
                                 bool search, int max = VFS_MAX_KEYS) {
    editor_context ec{nullptr, root, nullptr, includes.data()};
    const char* keys[VFS_MAX_KEYS];
    char scratch[VFS_SCRATCH_SIZE], buffer[VFS_SCRATCH_SIZE];
    int n = vfs_keys(&ec, path.c_str(), keys, max, scratch, buffer, search);
    return std::vector<std::string>(keys, keys + n);
}

using Keys = std::vector<std::string>;

TEST(EditorKeys, RootIncludeFoldersShadowingAndParents) {
    qvtest::TempDir t;
    std::string p = t.path() / "p", q = t.path() / "q", pq = t.path() / "p" / "q";
    t.write("p/a.tex", "p");
    t.write("q/a.tex", "q");
    // Only q has b.tex, so its short key stays valid when q is an include folder. a.tex exists in
    // both folders, and there one hides the other.
    t.write("q/b.tex", "q");
    t.write("p/x.tex", "p");
    // Differs from q/case.tex only in letter case. With search on, the copy in the root hides the
    // one in q, so the short key "case.tex" is left out.
    t.write("p/CASE.TEX", "p");
    t.write("q/case.tex", "q");
    const std::string none = include_block({});
    const std::string dot_q = include_block({".", q});
    // The trailing slash checks that a folder written this way still matches the paths below it.
    const std::string only_q = include_block({q + "/"});
    struct Case {
        const char* what;
        std::string root, includes, path;
        bool search;
        Keys keys;
    } cases[] = {
        {"relative path is its own key", p, dot_q, "sub/a.tex", true, {"sub/a.tex"}},
        {"below the root", p, none, p + "/sub/a.tex", true, {"sub/a.tex"}},
        {"runs of slashes", p, none, p + "//sub/a.tex", true, {"sub/a.tex"}},
        {"./a.tex hidden by q/a.tex", p, dot_q, p + "/a.tex", true, {"a.tex"}},
        {"a.tex hidden by p/a.tex", p, dot_q, q + "/a.tex", true, {"../q/a.tex"}},
        {"dot key when nothing hides it", p, dot_q, p + "/x.tex", true, {"x.tex", "./x.tex"}},
        {"include folder and parent", p, only_q, q + "/b.tex", true, {"b.tex", "../q/b.tex"}},
        {"outside a deeper root", pq, none, p + "/r/a.tex", true, {"../r/a.tex"}},
        {"case-folded shadow with search", p, only_q, q + "/case.tex", true, {"../q/case.tex"}},
        {"no case folding without search", p, only_q, q + "/case.tex", false, {"case.tex", "../q/case.tex"}},
        {"the root itself has no key", p, none, p, true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Compares the order as well as the contents, since the short key has to come before the
        // longer one.
        EXPECT_EQ(keys_of(c.root.c_str(), c.includes, c.path, c.search), c.keys);
    }
    // The same path yields "x.tex" and "./x.tex" without a limit. A limit of 1 keeps the first,
    // and 0 gives an empty list.
    EXPECT_EQ(keys_of(p.c_str(), dot_q, p + "/x.tex", true, 1), Keys{"x.tex"});
    EXPECT_EQ(keys_of(p.c_str(), dot_q, p + "/x.tex", true, 0), Keys{});
}

TEST(EditorKeys, ParentKeyOfASiblingFolder) {
    // With root /p/q, a path /p/r/a.tex is one level up.
    std::string none = include_block({});
    EXPECT_EQ(keys_of("/p/q", none, "/p/r/a.tex", false), Keys{"../r/a.tex"});
    EXPECT_EQ(keys_of("/p", none, "/p/sub/a.tex", false), Keys{"sub/a.tex"});
    // "/pp" begins with the letters of "/p" but is a sibling folder, so the prefix must be matched
    // by whole path components.
    EXPECT_EQ(keys_of("/p", none, "/pp/a.tex", false), Keys{"../pp/a.tex"});
}

// Without "." in the list the bare name is tried first, then each folder in order. With ".", the
// current folder takes the place of that entry. An absolute name is tried alone. For "./a.tex"
// with {"/r", ".", "/q"}, the search goes on with "/q" after the "." entry, and "./a.tex" comes
// last.
TEST(EditorKeys, SearchOrder) {
    struct Case {
        std::vector<std::string> includes;
        const char* name;
        Keys order;
    } cases[] = {
        {{}, "a.tex", {"a.tex"}},
        {{"/q", "sub/"}, "a.tex", {"a.tex", "/q/a.tex", "sub/a.tex"}},
        {{"/q"}, "/abs/a.tex", {"/abs/a.tex"}},
        {{".", "/q"}, "a.tex", {"./a.tex", "/q/a.tex"}},
        {{"/r", ".", "/q"}, "./a.tex", {"/q/a.tex", "./a.tex"}},
        {{".", "/q"}, "../a.tex", {"../a.tex"}},
        {{"/q"}, "./a.tex", {"./a.tex", "/q/a.tex"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A named variable keeps the block alive for as long as the iterator runs over it.
        std::string inc = include_block(c.includes);
        qvl_search_iter it;
        qvl_search_begin(&it, inc.data(), c.name);
        Keys got;
        // The buffer is reused for each candidate, so the loop stores a copy of it.
        char out[4096];
        while (qvl_search_next(&it, out, sizeof out)) got.emplace_back(out);
        EXPECT_EQ(got, c.order);
    }
}

// Columns count UTF-16 units, while the engine works with bytes. An offset of -1 means the column
// can't be mapped. Stray continuation bytes are the exception among the rows with a message: they
// are reported, yet "\xA9\xA9x" with 1 unit still gives 3, as the two stray bytes take no unit and
// x takes one.
TEST(EditorPositions, Utf16UnitsToBytes) {
    struct Case {
        std::string line;
        int units;
        int offset;
        const char* message;
    } cases[] = {
        {"abc", 0, 0, nullptr},
        {"abc", 3, 3, nullptr},
        {"\xC3\xA9x", 1, 2, nullptr},                        // é is one unit, two bytes
        {"\xE2\x82\xAC!", 1, 3, nullptr},                    // € is one unit, three bytes
        {"\xF0\x9F\x98\x80!", 2, 4, nullptr},                // 😀 is two units
        {"\xF0\x9F\x98\x80!", 1, -1, "middle of a surrogate pair"},
        {"ab", -1, -1, "middle of a surrogate pair"},
        {"ab\ncd", 3, -1, "past end of line"},
        {"ab", 3, -1, "past end of buffer"},
        {"\xF0\x9F", 2, -1, "past end of buffer"},            // a cut four-byte sequence
        {"\xC3\n", 1, -1, "line return in the middle of a codepoint"},
        {"\xA9\xA9x", 1, 3, "unexpected continuation byte"},
        {"", 0, 0, nullptr},
        {"", 1, -1, nullptr},
    };
    for (const Case& c : cases) {
        // PrintToString escapes bytes that are not valid text, which keeps the trace readable for
        // the broken sequences.
        SCOPED_TRACE(testing::PrintToString(c.line) + " units " + std::to_string(c.units));
        auto* b = reinterpret_cast<const unsigned char*>(c.line.data());
        testing::internal::CaptureStderr();
        int got = utf16_to_utf8_offset(b, b + c.line.size(), c.units);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(got, c.offset);
        if (c.message) {
            EXPECT_THAT(err, HasSubstr(c.message));
            // The first line feed must also be the last character. Two stray bytes in one line
            // therefore still give a single message.
            EXPECT_EQ(err.find('\n'), err.size() - 1) << "one message per call";
        } else {
            EXPECT_EQ(err, "");
        }
    }
}

// ---- commands against a small document engine ------------------------------------

// Finds files below its root: an entry exists once the file was on disk or
// the engine or editor named it before. Records every change notification.
struct TestEngine {
    // Has to stay the first member: self() casts a pointer to base straight to the whole
    // TestEngine.
    qvl_engine base;
    qvl_engine_class cls;
    // Created and freed by Session, not by this struct.
    filesystem* files;
    std::string root;
    std::vector<std::pair<std::string, int>> notified;

    static TestEngine* self(qvl_engine* e) { return reinterpret_cast<TestEngine*>(e); }
    static fileentry* find(qvl_engine* e, qvl_ctx* ctx, const char* key) {
        TestEngine* t = self(e);
        // The table comes before the disk, so an entry is still found after its file was removed.
        // Closing a file that is gone from disk depends on this.
        if (fileentry* f = filesystem_lookup(t->files, key)) return f;
        std::string disk = t->root + "/" + key;
        qvl_stat_t st;
        // Leaving here before an entry is created keeps a missing file out of the table, so a
        // failed command doesn't make the name known. Folders count as missing too.
        if (qvl_stat(disk.c_str(), &st) != 0 || !qvl_stat_is_reg(&st)) return nullptr;
        fileentry* f = filesystem_lookup_or_create(ctx, t->files, key);
        fileentry_set_fs_data(ctx, f, fileentry_read_disk_copy(ctx, disk.c_str()));
        // Kept with the disk copy so that both describe the same moment as closely as possible.
        f->disk_status = st;
        return f;
    }
    static void notify(qvl_engine* e, qvl_ctx*, fileentry* f, int offset) {
        self(e)->notified.emplace_back(f->path, offset);
    }
};

// Members are initialised in the order they are declared, so root can read dir. The context and
// the engine hold pointers into this object, so a Session must not be copied or moved.
struct Session {
    qvl_ctx* ctx = qvl_new_ctx();
    qvtest::TempDir dir;
    std::string root = dir.path().string();
    std::string includes = include_block({});
    TestEngine engine{};
    editor_context ec{};
    Session() {
        // Only these two entries are filled in. The others stay zero from the braces on engine, so
        // commands tested here can use no other engine method.
        engine.cls.find_file = TestEngine::find;
        engine.cls.notify_file_changes = TestEngine::notify;
        engine.base.cls = &engine.cls;
        engine.files = filesystem_new(ctx);
        engine.root = root;
        // Filled last because it borrows the text of root and includes and the address of the
        // engine. Changing either string afterwards could leave a dangling pointer.
        ec = editor_context{ctx, root.c_str(), &engine.base, includes.data()};
    }
    ~Session() {
        // Freeing the table needs the context, so it goes before the context is dropped.
        filesystem_free(ctx, engine.files);
        qvl_drop_ctx(ctx);
    }
    std::string abs(const std::string& rel) const { return root + "/" + rel; }
    // Looks in the table only, never on disk, so checking an entry can't create it.
    fileentry* entry(const std::string& key) { return filesystem_lookup(engine.files, key.c_str()); }
    std::string editor_text(const std::string& key) {
        fileentry* e = entry(key);
        return e && e->editor ? std::string(reinterpret_cast<char*>(e->editor->data), e->editor->len) : "<none>";
    }
    std::string open(const std::string& rel, const std::string& text) {
        testing::internal::CaptureStderr();
        interpret_open(&ec, abs(rel).c_str(), text.data(), static_cast<int>(text.size()));
        return testing::internal::GetCapturedStderr();
    }
    std::string close(const std::string& rel) {
        testing::internal::CaptureStderr();
        interpret_close(&ec, abs(rel).c_str());
        return testing::internal::GetCapturedStderr();
    }
    // Runs one change command and returns its messages. The command borrows path and text, and
    // both live until interpret_change returns.
    std::string change(const std::string& rel, int kind, std::vector<int32_t> n, const std::string& text) {
        std::string path = abs(rel);
        editor_command c{};
        c.mode = EDIT_CHANGE;
        c.u.change.path = path.c_str();
        c.u.change.text = text.data();
        c.u.change.length = static_cast<int32_t>(text.size());
        c.u.change.change_kind = kind;
        // The meaning depends on the kind: first line and line count for CHANGE_LINES, offset and
        // length in bytes for CHANGE_PLAIN, start line and column then end line and column for
        // CHANGE_RANGE. Plain {1, 3} on "hello" replaces "ell", so "ipp" gives "hippo". Numbers
        // not given stay 0.
        for (size_t i = 0; i < n.size() && i < 4; i++) c.u.change.numbers[i] = n[i];
        testing::internal::CaptureStderr();
        interpret_change(&ec, &c);
        return testing::internal::GetCapturedStderr();
    }
};

TEST(EditorChanges, LinesAndRanges) {
    struct Case {
        const char* what;
        std::string start;
        int kind;
        std::vector<int32_t> numbers;
        std::string text;
        std::string result;  // empty when refused
        // The byte where the edit starts, as passed to the engine. Not checked for rows that
        // expect a refusal.
        int offset;
        const char* message;
    } cases[] = {
        {"first line with its line feed", "x\ny", CHANGE_LINES, {0, 1}, "Z\n", "Z\ny", 0, nullptr},
        {"last line without line feed", "x\ny", CHANGE_LINES, {1, 1}, "W", "x\nW", 2, nullptr},
        {"one missing line is allowed", "x\ny", CHANGE_LINES, {1, 2}, "W", "x\nW", 2, nullptr},
        {"insert before line 1", "x\ny", CHANGE_LINES, {1, 0}, "i\n", "x\ni\ny", 2, nullptr},
        {"line past the end", "x\ny", CHANGE_LINES, {3, 1}, "", "", 0, "change line k.tex: invalid line number"},
        {"too many lines", "x\ny", CHANGE_LINES, {1, 3}, "", "", 0, "change line k.tex: invalid line count"},
        {"plain bytes", "hello", CHANGE_PLAIN, {1, 3}, "ipp", "hippo", 1, nullptr},
        {"plain beyond the copy", "hello", CHANGE_PLAIN, {4, 2}, "", "", 0, "change k.tex: invalid range"},
        {"negative plain offset", "hello", CHANGE_PLAIN, {-1, 1}, "", "", 0, "change k.tex: invalid range"},
        {"range after a two-byte letter", "\xC3\xA9" "a\n\xF0\x9F\x98\x80" "b\n", CHANGE_RANGE, {0, 1, 0, 2}, "X",
         "\xC3\xA9X\n\xF0\x9F\x98\x80" "b\n", 2, nullptr},
        {"range after a surrogate pair", "\xC3\xA9" "a\n\xF0\x9F\x98\x80" "b\n", CHANGE_RANGE, {1, 2, 1, 3}, "Y",
         "\xC3\xA9" "a\n\xF0\x9F\x98\x80Y\n", 8, nullptr},
        {"range across lines", "ab\ncd\n", CHANGE_RANGE, {0, 1, 1, 1}, "-", "a-d\n", 1, nullptr},
        {"inside a surrogate pair", "\xC3\xA9" "a\n\xF0\x9F\x98\x80" "b\n", CHANGE_RANGE, {1, 1, 1, 1}, "", "", 0,
         "change range k.tex: invalid start char"},
        {"end before start line", "ab\ncd\n", CHANGE_RANGE, {1, 0, 0, 0}, "", "", 0,
         "change range k.tex: invalid end line"},
        {"start line missing", "ab\ncd", CHANGE_RANGE, {5, 0, 5, 0}, "", "", 0,
         "change range k.tex: invalid start line"},
        {"end char past the line", "ab\ncd", CHANGE_RANGE, {0, 0, 0, 3}, "", "", 0,
         "change range k.tex: invalid end char"},
        {"end before start", "abcd", CHANGE_RANGE, {0, 3, 0, 1}, "", "", 0, "change k.tex: invalid range"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Session s;
        // The file must exist for the engine to find it. Its text differs from the start text,
        // which shows that edits apply to the editor copy.
        s.dir.write("k.tex", "on disk");
        s.open("k.tex", c.start);
        // Opening with text that differs from the disk may notify the engine, so only the change
        // itself is counted below.
        s.engine.notified.clear();
        std::string err = s.change("k.tex", c.kind, c.numbers, c.text);
        if (c.message) {
            EXPECT_THAT(err, HasSubstr(c.message));
            // A refused change must leave no trace: the old text stays and the engine hears
            // nothing.
            EXPECT_EQ(s.editor_text("k.tex"), c.start);
            EXPECT_TRUE(s.engine.notified.empty());
        } else {
            EXPECT_EQ(s.editor_text("k.tex"), c.result) << err;
            // Stops the row here if nothing was recorded, because the next check reads the first
            // element.
            ASSERT_EQ(s.engine.notified.size(), 1u) << err;
            EXPECT_EQ(s.engine.notified[0].second, c.offset);
            EXPECT_THAT(err, HasSubstr("[command] change k.tex: changed offset " + std::to_string(c.offset)));
        }
    }
}

TEST(EditorChanges, ChangeNeedsAnOpenFile) {
    Session s;
    s.dir.write("k.tex", "disk");
    // k.tex is on disk and gets an entry, but has no editor copy to change. nothing.tex fails
    // earlier, as no entry can be found for it.
    EXPECT_THAT(s.change("k.tex", CHANGE_PLAIN, {0, 1}, "x"), HasSubstr("[command] change k.tex: file not opened"));
    EXPECT_THAT(s.change("nothing.tex", CHANGE_PLAIN, {0, 1}, "x"),
                HasSubstr("[command] change nothing.tex: file not found, skipping"));
}

TEST(EditorChanges, GrowingEditsKeepTheText) {
    Session s;
    s.dir.write("g.tex", "");
    s.open("g.tex", "ab");
    std::string expect = "ab";
    // Inserts 50 chunks of 37 bytes at offset 1, taking the copy from 2 to 1852 bytes. "a" stays
    // first and "b" last while the newest chunk pushes the older ones back, so text lost or moved
    // as the copy grows shows up in the comparison.
    for (int i = 0; i < 50; i++) {
        std::string chunk(37, static_cast<char>('a' + i % 26));
        s.change("g.tex", CHANGE_PLAIN, {1, 0}, chunk);
        expect.insert(1, chunk);
    }
    EXPECT_EQ(s.editor_text("g.tex"), expect);
}

TEST(EditorOpenClose, NotifiesOnlyRealChanges) {
    Session s;
    s.dir.write("a.tex", "hello\n");
    std::string err = s.open("a.tex", "hello\n");
    EXPECT_THAT(err, HasSubstr("[command] open a.tex: new file"));
    // "hello\n" is 6 bytes long, and the comparison with the disk copy runs to its end without a
    // difference.
    EXPECT_THAT(err, HasSubstr("i:6 len:6 size:6"));
    EXPECT_THAT(err, HasSubstr("[command] open a.tex: content has not changed"));
    EXPECT_TRUE(s.engine.notified.empty());

    err = s.open("a.tex", "hello\n");
    EXPECT_THAT(err, HasSubstr("[command] open a.tex: known file, updating"));
    EXPECT_THAT(err, HasSubstr("[command] open a.tex: unchanged"));
    EXPECT_TRUE(s.engine.notified.empty());

    err = s.open("a.tex", "help\n");
    // "help\n" and "hello\n" share "hel", so the first different byte is at offset 3.
    EXPECT_THAT(err, HasSubstr("[command] open a.tex: changed offset is 3"));
    ASSERT_EQ(s.engine.notified.size(), 1u);
    EXPECT_EQ(s.engine.notified[0], std::make_pair(std::string("a.tex"), 3));

    // Back to the disk text, then closed: the engine sees the same bytes.
    s.open("a.tex", "hello\n");
    // Going back from "help\n" is a change of its own; clearing it leaves only what the close
    // reports.
    s.engine.notified.clear();
    err = s.close("a.tex");
    EXPECT_THAT(err, HasSubstr("[command] close a.tex: closing, content has not changed"));
    EXPECT_TRUE(s.engine.notified.empty());
    EXPECT_EQ(s.entry("a.tex")->editor, nullptr);
    // The flag outlives the editor copy, and the next open uses it to recognise a reopened file.
    EXPECT_EQ(s.entry("a.tex")->closed, 1);

    // Reopened with the disk text: still reported, at the end of the text.
    err = s.open("a.tex", "hello\n");
    // No byte differs, so the offset is the length of the text, 6, rather than a position inside
    // it.
    EXPECT_THAT(err, HasSubstr("[command] open a.tex: reopened after a close, changed offset is 6"));
    ASSERT_EQ(s.engine.notified.size(), 1u);
    EXPECT_EQ(s.engine.notified[0].second, 6);
    EXPECT_EQ(s.entry("a.tex")->closed, 0);

    EXPECT_THAT(s.close("a.tex"), HasSubstr("closing, content has not changed"));
    // The first close removed the editor copy, so the second has nothing to close and is skipped.
    EXPECT_THAT(s.close("a.tex"), HasSubstr("[command] close a.tex: file not opened, skipping"));
}

TEST(EditorOpenClose, FilesWithoutDiskCopy) {
    Session s;
    // Known to the engine (it wrote or asked for it) but never read, no disk copy.
    fileentry* fresh = filesystem_lookup_or_create(s.ctx, s.engine.files, "fresh.tex");
    std::string err = s.open("fresh.tex", "text");
    EXPECT_THAT(err, HasSubstr("[command] open fresh.tex: new file"));
    // seen was left as the table created it, so the engine has read nothing that the new text
    // could contradict.
    EXPECT_TRUE(s.engine.notified.empty());
    EXPECT_EQ(s.editor_text("fresh.tex"), "text");

    // Read by the engine already (it found nothing): every byte may differ.
    fileentry* read = filesystem_lookup_or_create(s.ctx, s.engine.files, "read.tex");
    // Marks the file as read up to position 0. This alone makes the same open count as a change,
    // where fresh.tex caused no notification.
    read->seen = 0;
    err = s.open("read.tex", "text");
    EXPECT_THAT(err, HasSubstr("[command] open read.tex: changed offset is 0"));
    ASSERT_EQ(s.engine.notified.size(), 1u);

    // Promised: the held open is answered from the new copy, no rollback.
    fileentry* promised = filesystem_lookup_or_create(s.ctx, s.engine.files, "promised.tex");
    // Set as for read.tex, so the promise is the only difference between the two. Without it this
    // open would add a second notification.
    promised->seen = 0;
    testing::internal::CaptureStderr();
    interpret_register(&s.ec, s.abs("promised.tex").c_str());
    EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("[command] register promised.tex: marked as promised"));
    EXPECT_EQ(promised->promised, 1);
    err = s.open("promised.tex", "later");
    EXPECT_THAT(err, HasSubstr("[command] open promised.tex: resolving deferred query"));
    // Still the one from read.tex.
    EXPECT_EQ(s.engine.notified.size(), 1u);

    testing::internal::CaptureStderr();
    // Neither in the table nor on disk, so there is no entry to mark as promised.
    interpret_register(&s.ec, s.abs("unknown.tex").c_str());
    EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("[command] register unknown.tex: file not found"));
    (void)fresh;
}

TEST(EditorOpenClose, CloseOfAFileGoneFromDisk) {
    Session s;
    auto path = s.dir.write("gone.tex", "bytes");
    // The extra "!" makes the editor copy differ from the disk, and the notification this may
    // cause is cleared before the close.
    s.open("gone.tex", "bytes!");
    s.engine.notified.clear();
    fs::remove(path);
    std::string err = s.close("gone.tex");
    EXPECT_THAT(err, HasSubstr("[command] close gone.tex: the file is gone from disk"));
    // With the disk copy gone there are no bytes left to compare, so the change is reported from
    // the very start.
    EXPECT_THAT(err, HasSubstr("[command] close gone.tex: closing, changed offset 0"));
    fileentry* e = s.entry("gone.tex");
    EXPECT_EQ(e->gone, 1);
    EXPECT_EQ(e->disk, nullptr);
    EXPECT_FALSE(qvl_stat_present(&e->disk_status));
    ASSERT_EQ(s.engine.notified.size(), 1u);
}

TEST(EditorOpenClose, PathWithoutKeys) {
    Session s;
    std::string err;
    testing::internal::CaptureStderr();
    // The root folder has no key, so the command stops before asking the engine and its message
    // shows an empty name.
    interpret_open(&s.ec, s.root.c_str(), "x", 1);
    err = testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, HasSubstr("[command] open : file has a different root, skipping"));
    // This path does have a key, but the engine finds no file for it. The two refusals must stay
    // distinct.
    EXPECT_THAT(s.open("missing.tex", "x"), HasSubstr("[command] open missing.tex: file not found, skipping"));
}

}  // namespace
