// The host bridge in driver mode, against a test playing the driver: which names
// it asks for and in what order, the file-id table shared with outputs, channel
// inputs read byte-wise, in blocks and after seeks, stale buffers after FLSH, and
// the outputs, pictures and digests that travel over the channel.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bridge_input.h"
#include "bridge_output.h"
#include "channel_client.h"
#include "driver_peer.h"
#include "qvtest/support.h"
#include "xetex.h"

namespace {

using namespace qx;
using qxtest::Connection;
using qxtest::EngineProcess;
using qxtest::FileServer;
namespace w = qvwire;

file_kind kind(int32_t n) { return static_cast<file_kind>(n); }
constexpr int32_t tex = 26;

void report(const std::string& text) { qvl_append(quarvelle, -1, text.data(), static_cast<int32_t>(text.size())); }

std::string opened_id(input_handle* h) { return h == nullptr ? "null" : std::to_string(input_channel_id(h)); }

// Runs body as a driver-mode engine against a FileServer holding `files`; the
// requests it made, what it reported on the terminal, and its exit status.
struct Served {
    FileServer::Outcome outcome;
    int status;
    std::string errors;
};
Served serve(const std::map<std::string, std::string>& files, std::function<int()> body) {
    FileServer server;
    server.files = files;
    EngineProcess engine([body] {
        int status = body();
        qvl_fini(quarvelle);
        return status;
    });
    Served s{server.serve(engine.conn()), 0, {}};
    s.status = engine.wait();
    s.errors = engine.errors();
    return s;
}

std::vector<std::string> opens_of(const std::vector<std::string>& requests) {
    std::vector<std::string> out;
    for (const std::string& r : requests)
        if (r.rfind("OP", 0) == 0 || r.rfind("CLOS", 0) == 0) out.push_back(r);
    return out;
}

// Every id goes back to the table at its close, an output's as an input's, and the
// lowest free one is taken next: a document that opens files in a loop never runs
// out of ids, however many opens it makes.
TEST(BridgeChannel, IdsAreGivenBackAtTheirClose) {
    Served s = serve({{"a.tex", "A"}, {"b.tex", "B"}, {"c.tex", "C"}, {"d.tex", "D"}}, [] {
        std::string ids;
        input_handle* a = ttstub_input_open("a.tex", kind(tex), 0);
        input_handle* b = ttstub_input_open("b.tex", kind(tex), 0);
        input_handle* c = ttstub_input_open("c.tex", kind(tex), 0);
        ids += opened_id(a) + opened_id(b) + opened_id(c);
        ttstub_input_close(b);
        output_handle* x = ttstub_output_open("x.log", 0, output_role::log);  // takes the freed id 1
        ttstub_output_close(x);                                               // ... and gives it back
        input_handle* d = ttstub_input_open("d.tex", kind(tex), 0);
        ids += " " + opened_id(d);
        output_handle* y = ttstub_output_open("y.aux", 0, output_role::ordinary);  // 3
        ttstub_input_close(d);
        input_handle* e = ttstub_input_open("a.tex", kind(tex), 0);  // 1 again
        ids += opened_id(e);
        ttstub_output_close(y);
        ttstub_input_close(e);
        // Far more opens than there are ids: one file again and again, and many files.
        for (int i = 0; i < 3000; ++i) {
            output_handle* again = ttstub_output_open_document("again.tmp", 0);
            ttstub_output_write(again, "x", 1);
            ttstub_output_close(again);
        }
        for (int i = 0; i < 1100; ++i) {
            const std::string name = "box" + std::to_string(i) + ".vrb";
            ttstub_output_close(ttstub_output_open_document(name.c_str(), 0));
        }
        ttstub_output_close(ttstub_output_open_document("last.tmp", 0));
        report(ids);
        return 0;
    });
    EXPECT_EQ(s.status, 0) << s.errors;
    EXPECT_EQ(s.outcome.terminal, "012 11");
    const std::vector<std::string> opens = opens_of(s.outcome.requests);
    const std::vector<std::string> expected = {
        "OPRD 0 a.tex TEX.",
        "OPRD 1 b.tex TEX.",
        "OPRD 2 c.tex TEX.",
        "CLOS 1",
        "OPWR 1 x.log OLOG",
        "CLOS 1",
        "OPRD 1 d.tex TEX.",
        "OPWR 3 y.aux OTHR",
        "CLOS 1",
        "OPRD 1 a.tex TEX.",
        "CLOS 3",
        "CLOS 1",
    };
    ASSERT_EQ(opens.size(), expected.size() + 2 * (3000 + 1100 + 1)) << s.errors;
    EXPECT_EQ(std::vector<std::string>(opens.begin(), opens.begin() + static_cast<long>(expected.size())), expected);
    EXPECT_EQ(opens[expected.size()], "OPWR 1 again.tmp OTHR");
    EXPECT_EQ(opens[expected.size() + 2 * 3000], "OPWR 1 box0.vrb OTHR");
    EXPECT_EQ(opens[opens.size() - 2], "OPWR 1 last.tmp OTHR") << "id 0 is a.tex's, still open";
    EXPECT_EQ(s.outcome.outputs["again.tmp"], "x");
}

// A snapshot forked while an output is open goes on writing that file under its id,
// though the run after the fork gave the id back and opened another file under it:
// each process keeps its own table, and the driver knows each one's files.
TEST(BridgeChannel, ASnapshotWritesItsOwnFileUnderAnIdTheRunReused) {
    FileServer server;
    server.files = {{"in.tex", "x"}};
    server.fork_at = [forked = false](const std::string& name, int32_t) mutable {
        if (name != "in.tex" || forked) return false;
        return forked = true;
    };
    FileServer::Outcome run;
    server.on_child = [&](Connection& child, pid_t) {
        run = server.serve_child(child);
        server.files["in.tex"] = "y";  // an edit while the snapshot is frozen
    };
    EngineProcess engine([] {
        output_handle* a = ttstub_output_open_document("a.out", 0);
        ttstub_output_write(a, "before ", 7);
        input_handle* in = ttstub_input_open("in.tex", kind(tex), 0);
        const char c = static_cast<char>(ttstub_input_getc(in));  // answered FORK first
        ttstub_input_close(in);
        ttstub_output_write(a, &c, 1);
        ttstub_output_close(a);
        const std::string name = std::string(1, c) + ".out";
        output_handle* b = ttstub_output_open_document(name.c_str(), 0);
        ttstub_output_write(b, "after", 5);
        ttstub_output_close(b);
        qvl_fini(quarvelle);
        return 0;
    });
    FileServer::Outcome snapshot = server.serve(engine.conn());
    EXPECT_EQ(engine.wait(), 0) << engine.errors();
    ASSERT_TRUE(run.finished);
    ASSERT_TRUE(snapshot.finished);
    // Each goes on from the fork: in.tex (id 1) and a.out (id 0) closed, then its own file under id 0.
    const std::vector<std::string> run_opens = {"CLOS 1", "CLOS 0", "OPWR 0 x.out OTHR", "CLOS 0"};
    EXPECT_EQ(opens_of(run.requests), run_opens);
    EXPECT_EQ(run.outputs, (std::map<std::string, std::string>{{"a.out", "before x"}, {"x.out", "after"}}));
    EXPECT_EQ(snapshot.outputs, (std::map<std::string, std::string>{{"a.out", "before y"}, {"y.out", "after"}}));
    const std::vector<std::string> resumed = {"CLOS 1", "CLOS 0", "OPWR 0 y.out OTHR", "CLOS 0"};
    const std::vector<std::string> snapshot_opens = opens_of(snapshot.requests);
    ASSERT_GE(snapshot_opens.size(), resumed.size());
    EXPECT_EQ(std::vector<std::string>(snapshot_opens.end() - static_cast<long>(resumed.size()), snapshot_opens.end()),
              resumed);
}

// The driver knows the engine's own outputs by the tag of their open alone: each role
// has its own, and a file the document opens (\openout) goes out as OTHR whatever its
// name.
TEST(BridgeChannel, EachOutputIsOpenedWithTheTagOfItsRole) {
    Served s = serve({}, [] {
        ttstub_output_close(ttstub_output_open("doc.log", 0, output_role::log));
        ttstub_output_close(ttstub_output_open("doc.xdv", 0, output_role::xdv));
        ttstub_output_close(ttstub_output_open("doc.synctex", 0, output_role::synctex));
        ttstub_output_close(ttstub_output_open("doc.aux", 0, output_role::ordinary));
        for (const char* name : {"doc.log", "doc.xdv", "doc.synctex", "stdout"})
            ttstub_output_close(ttstub_output_open_document(name, 0));
        return 0;
    });
    EXPECT_EQ(s.status, 0) << s.errors;
    // Each closed before the next opens: all under id 0.
    const std::vector<std::string> expected = {
        "OPWR 0 doc.log OLOG",     "CLOS 0", "OPWR 0 doc.xdv ODOC", "CLOS 0", "OPWR 0 doc.synctex OSYN", "CLOS 0",
        "OPWR 0 doc.aux OTHR",     "CLOS 0", "OPWR 0 doc.log OTHR", "CLOS 0", "OPWR 0 doc.xdv OTHR",     "CLOS 0",
        "OPWR 0 doc.synctex OTHR", "CLOS 0", "OPWR 0 stdout OTHR",  "CLOS 0",
    };
    EXPECT_EQ(opens_of(s.outcome.requests), expected);
}

TEST(BridgeChannel, NamesAskedWithExtensionsCaseFoldedOnlyAfterPscf) {
    qvtest::TempDir dir;
    dir.write("local.tex", "on disk");
    std::string old_cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    Served s = serve({{"chap.tex", "chapter"}, {"Other.tex", "other"}}, [] {
        std::string out;
        // Served under the extension: OPRD chap, then chap.tex.
        input_handle* chap = ttstub_input_open("chap", kind(tex), 0);
        out += opened_id(chap) + ":" + last_open + ":" + (ttstub_input_casefolded_name() ? "folded" : "exact");
        // Passed on every name: the local search finds it; no OPCF is sent.
        input_handle* local = ttstub_input_open("local", kind(tex), 0);
        char text[16] = {};
        ttstub_input_read(local, text, sizeof text);
        out += std::string(" ") + opened_id(local) + ":" + last_open + ":" + text;
        // PSCF for other.tex: OPCF for other, then other.tex.
        input_handle* other = ttstub_input_open("other", kind(tex), 0);
        const char* folded = ttstub_input_casefolded_name();
        out += " " + opened_id(other) + ":" + last_open + ":" + (folded ? folded : "-");
        // Nowhere at all.
        out += std::string(" ") + (ttstub_input_open("missing", kind(tex), 0) == nullptr ? "null" : "found");
        report(out);
        return 0;
    });
    std::filesystem::current_path(old_cwd);
    EXPECT_EQ(s.status, 0) << s.errors;
    EXPECT_EQ(s.outcome.terminal, "0:chap.tex:exact -1:local.tex:on disk 1:Other.tex:Other.tex null");
    const std::vector<std::string> expected = {
        "OPRD 0 chap TEX.",  "OPRD 0 chap.tex TEX.",  "OPRD 1 local TEX.", "OPRD 1 local.tex TEX.",
        "OPRD 1 other TEX.", "OPRD 1 other.tex TEX.", "OPCF 1 other TEX.", "OPCF 1 other.tex TEX.",
        "OPRD 2 missing TEX.", "OPRD 2 missing.tex TEX.",
    };
    EXPECT_EQ(opens_of(s.outcome.requests), expected);
}

TEST(BridgeChannel, ByteReadsPushBackAndBuffersDroppedOnFlsh) {
    EngineProcess engine([] {
        std::string out;
        input_handle* h = ttstub_input_open("f.tex", kind(tex), 0);
        out += std::to_string(ttstub_input_ungetc(h, 'z'));  // nothing read yet: -1
        out += static_cast<char>(ttstub_input_getc(h));
        out += static_cast<char>(ttstub_input_getc(h));
        out += static_cast<char>(ttstub_input_ungetc(h, 'B'));
        out += static_cast<char>(ttstub_input_getc(h));
        out += std::to_string(ttstub_input_get_size(h));  // a FLSH comes with this answer
        out += static_cast<char>(ttstub_input_getc(h));   // refetched from the first undelivered byte
        out += static_cast<char>(ttstub_input_getc(h));
        out += std::to_string(ttstub_input_getc(h));      // end of file: -1
        report(out);
        ttstub_input_close(h);
        qvl_fini(quarvelle);
        return 0;
    });
    Connection& c = engine.conn();
    EXPECT_EQ(c.describe_next(), "OPRD 0 f.tex TEX.");
    c.open("f.tex");
    EXPECT_EQ(c.describe_next(), "READ 0 0 1024");
    c.data("abcdef");
    EXPECT_EQ(c.describe_next(), "SEEN 0 2") << "one SEEN: the highest position";
    EXPECT_EQ(c.describe_next(), "SIZE 0");
    c.flsh();
    c.value(w::TAG_SIZE, 5);
    EXPECT_EQ(c.describe_next(), "READ 0 2 1024");
    c.data("CD");  // the driver changed the file
    EXPECT_EQ(c.describe_next(), "SEEN 0 4");
    EXPECT_EQ(c.describe_next(), "READ 0 4 1024");
    c.data("");
    EXPECT_EQ(c.describe_next(), "APND -1 -1abBB5CD-1");
    c.plain(w::TAG_DONE);
    EXPECT_EQ(c.describe_next(), "CLOS 0");
    c.plain(w::TAG_DONE);
    EXPECT_EQ(c.describe_next(), "FINI");
    c.plain(w::TAG_DONE);
    EXPECT_EQ(engine.wait(), 0) << engine.errors();
}

TEST(BridgeChannel, BlockReadsAndSeeks) {
    EngineProcess engine([] {
        std::string out;
        input_handle* h = ttstub_input_open("g.bin", kind(39), 0);
        char buf[2048];
        // Each result is taken before the bytes it read are shown.
        auto shown = [&](ssize_t n, size_t k) { return std::to_string(n) + std::string(buf, k); };
        // 4 bytes through the buffer, asking for exactly 4.
        ssize_t n = internal_input_read(h, buf, 4);
        out += shown(n, 4);
        // Exactly what is buffered (nothing): one block read of 0 bytes asks READ size 0.
        n = ttstub_input_read(h, buf, 3);
        out += " " + shown(n, 3);
        // 1,024 bytes or more go straight into the destination.
        out += " " + std::to_string(internal_input_read(h, buf, 1500));
        out += " " + std::to_string(ttstub_input_seek(h, 2, SEEK_SET));  // not within a buffer: empties it
        n = internal_input_read(h, buf, 10);
        out += " " + shown(n, 10);
        out += " " + std::to_string(ttstub_input_seek(h, 12, SEEK_SET));  // base + fill: buffer kept
        out += " " + std::to_string(ttstub_input_seek(h, -6, SEEK_CUR));   // within: cursor moves
        n = internal_input_read(h, buf, 3);
        out += " " + shown(n, 3);
        out += " " + std::to_string(ttstub_input_seek(h, 2, SEEK_SET));  // base itself: emptied
        out += " " + std::to_string(ttstub_input_seek(h, -20, SEEK_CUR));
        out += " " + std::to_string(ttstub_input_seek(h, -3, SEEK_END));  // SEEN all, then SIZE
        out += " " + std::to_string(ttstub_input_seek(h, -1, SEEK_END));  // the size is kept
        out += " " + std::to_string(ttstub_input_get_filesize(h));
        out += " " + std::to_string(ttstub_input_get_filesize(h));
        out += " " + std::to_string(ttstub_input_get_mtime(h));
        report(out);
        qvl_fini(quarvelle);
        return 0;
    });
    std::string data;
    for (int i = 0; i < 3000; ++i) data += static_cast<char>('a' + i % 26);
    Connection& c = engine.conn();
    auto part = [&](size_t pos, size_t n) { return data.substr(pos, n); };
    EXPECT_EQ(c.describe_next(), "OPRD 0 g.bin PDAT");
    c.open("g.bin");
    EXPECT_EQ(c.describe_next(), "READ 0 0 4");
    c.data(part(0, 4));
    EXPECT_EQ(c.describe_next(), "SEEN 0 4");
    EXPECT_EQ(c.describe_next(), "READ 0 4 3");
    c.data(part(4, 3));
    EXPECT_EQ(c.describe_next(), "SEEN 0 7");
    EXPECT_EQ(c.describe_next(), "READ 0 7 0");
    c.data("");
    // The empty block read reports position 7 once more.
    EXPECT_EQ(c.describe_next(), "SEEN 0 7");
    EXPECT_EQ(c.describe_next(), "READ 0 7 1500");
    c.data(part(7, 1500));
    EXPECT_EQ(c.describe_next(), "SEEN 0 1507");
    EXPECT_EQ(c.describe_next(), "READ 0 2 10");
    c.data(part(2, 10));
    // Seeking to the end: the whole file counts as seen before the size is asked.
    EXPECT_EQ(c.describe_next(), "SEEN 0 2147483647");
    EXPECT_EQ(c.describe_next(), "SIZE 0");
    c.value(w::TAG_SIZE, 3000);
    EXPECT_EQ(c.describe_next(), "SEEN 0 2147483647");
    EXPECT_EQ(c.describe_next(), "FSIZ 0");
    c.value(w::TAG_SIZE, 3000);
    EXPECT_EQ(c.describe_next(), "FSIZ 0");  // asked every time
    c.value(w::TAG_SIZE, -1);
    EXPECT_EQ(c.describe_next(), "MTIM 0");
    c.value(w::TAG_MTIM, 1234);
    // Within the buffer read at 2: cursor 4 -> "ghi" at 6.
    EXPECT_EQ(c.describe_next(), "APND -1 4abcd 3efg 1500 2 10cdefghijkl 12 6 3ghi 2 -1 2997 2999 3000 4294967295 1234");
    c.plain(w::TAG_DONE);
    EXPECT_EQ(c.describe_next(), "FINI");
    c.plain(w::TAG_DONE);
    EXPECT_EQ(engine.wait(), 0) << engine.errors();
}

TEST(BridgeChannel, OutputsTerminalPicturesAndDigestsGoOverTheChannel) {
    Served s = serve({{"abc.txt", "abc"}}, [] {
        output_handle* term = ttstub_output_open_stdout();
        output_handle* out = ttstub_output_open("doc.log", 0, output_role::log);
        ttstub_output_putc(term, 'T');
        ttstub_output_write(out, "log line\n", 9);
        ttstub_fprintf(out, "%d pages\n", 3);
        ttstub_output_flush(out);
        ttstub_output_close(out);
        uint8_t digest[16];
        std::string hex;
        int missing = ttstub_get_file_md5("nowhere", digest);
        ttstub_get_file_md5("abc.txt", digest);
        for (uint8_t b : digest) {
            char two[3];
            std::snprintf(two, sizeof two, "%02x", b);
            hex += two;
        }
        real_rect box{9, 9, 9, 9};
        int cached = ttstub_pic_get_cached_bounds("fig.pdf", 1, 1, &box);
        input_handle* pic = ttstub_input_open("abc.txt", kind(25), 0);
        int measured = ttstub_pic_measure(pic, 1, 1, &box);
        int pages = ttstub_pic_page_count(pic);
        ttstub_input_close(pic);
        report(" " + std::to_string(missing) + " " + hex + " " + std::to_string(cached) + std::to_string(measured) +
               std::to_string(pages) + " " + std::to_string(box.x));
        return 0;
    });
    EXPECT_EQ(s.status, 0) << s.errors;
    EXPECT_EQ(s.outcome.outputs["doc.log"], "log line\n3 pages\n");
    EXPECT_EQ(s.outcome.terminal, "T 1 900150983cd24fb0d6963f7d28e17f72 010 9.000000");
    std::vector<std::string> pictures;
    for (const std::string& r : s.outcome.requests)
        if (r.rfind("GPIC", 0) == 0 || r.rfind("MPIC", 0) == 0 || r.rfind("PDFN", 0) == 0) pictures.push_back(r);
    // The figure takes id 0, which the closed log gave back.
    EXPECT_EQ(pictures, (std::vector<std::string>{"GPIC fig.pdf 1 1", "MPIC 0 1 1", "PDFN 0"}));
}

// Paths that do not fit where the engine keeps them are refused: the driver's
// answer (the file it opened is closed again) and an output name.
TEST(BridgeChannel, OverlongPathsAreRefused) {
    EngineProcess engine([] {
        std::string out = ttstub_input_open("long.tex", kind(tex), 0) == nullptr ? "null" : "open";
        out +=
            ttstub_output_open(std::string(1100, 'o').c_str(), 0, output_role::ordinary) == nullptr ? " null" : " open";
        input_handle* h = ttstub_input_open("short.tex", kind(tex), 0);
        out += " " + opened_id(h);
        report(out);
        qvl_fini(quarvelle);
        return 0;
    });
    Connection& c = engine.conn();
    EXPECT_EQ(c.describe_next(), "OPRD 0 long.tex TEX.");
    c.open("/" + std::string(1100, 'p'));
    EXPECT_EQ(c.describe_next(), "CLOS 0") << "the driver is told the file is not kept";
    c.plain(w::TAG_DONE);
    EXPECT_EQ(c.describe_next(), "OPRD 0 short.tex TEX.") << "no OPWR for the long name; id 0 is free again";
    c.open("short.tex");
    EXPECT_EQ(c.describe_next(), "APND -1 null null 0");
    c.plain(w::TAG_DONE);
    EXPECT_EQ(c.describe_next(), "FINI");
    c.plain(w::TAG_DONE);
    EXPECT_EQ(engine.wait(), 0) << engine.errors();
    EXPECT_NE(engine.errors().find("longer than 1024 bytes"), std::string::npos);
}

TEST(BridgeChannel, AllIdsTakenEndsTheRun) {
    EngineProcess engine([] {
        for (uint64_t& word : allocated) word = ~uint64_t{0};
        ttstub_input_open("one.tex", kind(tex), 0);
        return 0;
    });
    EXPECT_EQ(engine.conn().describe_next(), "HALT All ids have been allocated");
    engine.conn().plain(w::TAG_DONE);
    EXPECT_EQ(engine.wait(), 1);
    EXPECT_EQ(engine.errors().rfind("quarvelle: handshake success\nAll ids have been allocated\n", 0), 0u)
        << engine.errors();
}

TEST(BridgeChannel, FatalStopsTellTheDriverHalt) {
    struct Case {
        const char* name;
        void (*stop)();
        const char* halt;
    };
    const Case cases[] = {
        {"_tt_abort", [] { _tt_abort("cannot open log file output \"%s\"", "x.log"); },
         "HALT cannot open log file output \"x.log\""},
        {"a procedure not built yet", [] { not_implemented("line_break"); }, "HALT not implemented: line_break"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        auto stop = k.stop;
        EngineProcess engine([stop] {
            report("before");
            stop();
            return 0;
        });
        EXPECT_EQ(engine.conn().describe_next(), "APND -1 before") << "pending output goes first";
        engine.conn().plain(w::TAG_DONE);
        EXPECT_EQ(engine.conn().describe_next(), k.halt);
        engine.conn().plain(w::TAG_DONE);
        EXPECT_EQ(engine.wait(), 1);
    }
}

}  // namespace
