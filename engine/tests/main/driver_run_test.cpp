// Whole INITEX runs in driver mode, every file over the channel, against a test
// playing the driver: the log, the terminal and the files a document writes are the
// ones a standalone run of the same document gives (the reference documents are run
// so in driver_run_slowtest.cpp); and a run forked at a chosen
// READ, whose child is served (or ended) before an edit, resumes from the snapshot
// and ends with what a fresh run of the edited files gives. No process is left and
// no descriptor leaks.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "bridge_input.h"
#include "bridge_output.h"
#include "channel_client.h"
#include "driver_peer.h"
#include "driver_runs.h"
#include "qvtest/support.h"
#include "xetex.h"

namespace {

using namespace qx;
using namespace qxtest;
namespace fs = std::filesystem;
namespace w = qvwire;

// A document that inputs a chapter, writes a file, reads it back and asks the
// terminal nothing.
const std::map<std::string, std::string> book = {
    {"book.tex",
     "\\catcode`\\{=1 \\catcode`\\}=2 \\catcode`\\#=6\n"
     "\\immediate\\openout3=notes.tex\n"
     "\\immediate\\write3{\\noexpand\\def\\noexpand\\fromnotes{noted}}\n"
     "\\immediate\\closeout3\n"
     "\\def\\a{first}\n"
     "\\input chap\n"
     "\\input notes\n"
     "\\openin5=data.txt \\read5 to\\line \\closein5\n"
     "\\immediate\\openout4=out.txt\n"
     "\\immediate\\write4{\\a/\\b/\\fromnotes/\\line}\n"
     "\\immediate\\closeout4\n"
     "\\message{\\a/\\b/\\line}\n"
     "\\end\n"},
    {"chap.tex", "\\def\\b{chapter one}\n\\message{in chap: \\b}\n"},
    {"data.txt", "a line of data\n"},
};
const std::string edited_chapter = "\\def\\b{chapter EDITED}\n\\message{in chap: \\b, edited}\n";

TEST(DriverRunBook, InputWriteAndReadEqualStandalone) {
    qvtest::TempDir dir;
    write_inputs(dir.path(), book);
    Result standalone = run_standalone(dir.path(), "book.tex");
    EXPECT_EQ(standalone.files["out.txt"], "first/chapter one/noted/a line of data \n");
    FileServer server;
    server.files = book;
    server.mtime = file_time;
    Result driver = run_through_driver(server, "book.tex");
    expect_same(driver, standalone);
}

// Forked at the first READ of the chapter; the child is either served to its end
// or ended by the driver at its first request; then the chapter is edited. The
// resumed snapshot must end as a fresh run of the edited files.
TEST(DriverRunBook, SnapshotResumedAfterAnEditEqualsAFreshRun) {
    int descriptors = qxtest::open_descriptor_count();
    auto edited = book;
    edited["chap.tex"] = edited_chapter;
    FileServer fresh_server;
    fresh_server.files = edited;
    Result fresh = run_through_driver(fresh_server, "book.tex");
    FileServer original_server;
    original_server.files = book;
    Result original = run_through_driver(original_server, "book.tex");
    ASSERT_NE(fresh.files["out.txt"], original.files["out.txt"]);

    for (bool kill_child : {false, true}) {
        SCOPED_TRACE(kill_child ? "child ended by the driver" : "child served to its end");
        FileServer server;
        server.files = book;
        int forks = 0;
        server.fork_at = [&](const std::string& name, int32_t pos) {
            if (name != "chap.tex" || pos != 0 || forks > 0) return false;
            ++forks;
            return true;
        };
        pid_t child_pid = 0;
        server.on_child = [&](Connection& child, pid_t pid) {
            child_pid = pid;
            if (kill_child) {
                // Ids: book.tex 0, book.log 1, chap.tex 2 (notes.tex, written and closed
                // before it, gave its id back).
                EXPECT_EQ(child.describe_next(), "READ 2 0 1024") << "the child asks again";
                kill(pid, SIGKILL);
            } else {
                FileServer::Outcome o = server.serve_child(child);
                EXPECT_TRUE(o.finished);
                Result r = as_result(o, 0, book);
                EXPECT_EQ(r.files["out.txt"], original.files["out.txt"]);
                EXPECT_EQ(r.files["book.log"], original.files["book.log"]);
            }
            // The edit reaches the driver while the snapshot is frozen.
            server.files["chap.tex"] = edited_chapter;
        };
        qvtest::TempDir empty("qx-driver-run");
        EngineProcess engine([&] { return driver_side("book.tex", empty.path()); });
        FileServer::Outcome o = server.serve(engine.conn());
        int status = engine.wait();
        EXPECT_TRUE(o.finished) << engine.errors();
        EXPECT_EQ(forks, 1);
        Result resumed = as_result(o, status, edited);
        expect_same(resumed, fresh);
        EXPECT_EQ(kill(child_pid, 0), -1) << "the snapshot reaped its child";
    }
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << "no process left";
    EXPECT_EQ(qxtest::open_descriptor_count(), descriptors);
}

// A chain of snapshots: every READ of a long document at a position not asked before
// is answered with FORK, so each child forks again at its next block. Every process of
// the chain (each child served to its end, then each snapshot resumed) ends as a fresh
// run does.
TEST(DriverRunBook, SnapshotChainEveryProcessEndsAsAFreshRun) {
    int descriptors = open_descriptor_count();
    std::string long_book = "\\catcode`\\{=1 \\catcode`\\}=2 \\catcode`\\#=6\n\\immediate\\openout3=out.txt\n";
    for (int i = 0; i < 120; ++i)
        long_book += "\\def\\x{" + std::to_string(i) + "}\\immediate\\write3{line \\x}\\message{\\x}\n";
    long_book += "\\immediate\\closeout3\n\\end\n";
    ASSERT_GT(long_book.size(), 4096u);
    const std::map<std::string, std::string> files = {{"long.tex", long_book}};
    FileServer fresh_server;
    fresh_server.files = files;
    Result fresh = run_through_driver(fresh_server, "long.tex");
    EXPECT_NE(fresh.files["out.txt"].find("line 119"), std::string::npos);

    FileServer server;
    server.files = files;
    std::set<int32_t> asked;
    server.fork_at = [&](const std::string& name, int32_t pos) {
        // At most 12 forks, so a fault cannot grow the chain without end.
        return name == "long.tex" && pos > 0 && asked.size() < 12 && asked.insert(pos).second;
    };
    FileServer::Outcome o;
    int status = -1;
    {
        qvtest::TempDir empty("qx-driver-run");
        EngineProcess engine([&] { return driver_side("long.tex", empty.path()); });
        o = server.serve(engine.conn());
        status = engine.wait();
        EXPECT_TRUE(o.finished) << engine.errors();
    }
    EXPECT_GE(asked.size(), 4u) << "a chain of several snapshots";
    // A child uses the block its repeated READ brought: one fork per block, none for
    // a READ of the block's undelivered rest.
    EXPECT_LE(asked.size(), long_book.size() / 1024 + 1);
    ASSERT_EQ(server.children.size(), asked.size());
    for (const FileServer::Outcome& child : server.children) {
        EXPECT_TRUE(child.finished);
        expect_same(as_result(child, status, files), fresh);
    }
    expect_same(as_result(o, status, files), fresh);
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << "no process left";
    EXPECT_EQ(open_descriptor_count(), descriptors);
}

// The engine opens its own outputs with their role's tag, whatever their names, and
// every file the document opens with the ordinary one: the driver knows the log, the
// XDV and the SyncTeX file by nothing else.
TEST(DriverRunBook, TheEnginesOwnOutputsOpenWithTheirRolesTag) {
    const std::string head = "\\catcode`\\{=1 \\catcode`\\}=2\n";
    struct Case {
        const char* name;
        std::string document;
        std::vector<std::string> opens;  // the name and tag of every OPWR, in order
    } cases[] = {
        {"a page shipped with SyncTeX on",
         head + "\\synctex=1 \\immediate\\openout3=notes.tex \\immediate\\closeout3\n"
                "\\shipout\\hbox{}\n\\end\n",
         {"roles.log OLOG", "notes.tex OTHR", "roles.synctex OSYN", "roles.xdv ODOC"}},
        {"the document's files with the names of the engine's",
         head + "\\immediate\\openout3=roles.synctex \\immediate\\closeout3\n"
                "\\immediate\\openout3=roles.xdv \\immediate\\closeout3\n\\end\n",
         {"roles.log OLOG", "roles.synctex OTHR", "roles.xdv OTHR"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FileServer server;
        server.files = {{"roles.tex", c.document}};
        server.mtime = file_time;
        FileServer::Outcome o;
        {
            qvtest::TempDir empty("qx-driver-run");
            EngineProcess engine([&] { return driver_side("roles.tex", empty.path()); });
            o = server.serve(engine.conn());
            EXPECT_EQ(engine.wait(), 0) << engine.errors();
        }
        EXPECT_TRUE(o.finished);
        std::vector<std::string> opens;
        for (const std::string& r : o.requests)
            if (r.rfind("OPWR ", 0) == 0) opens.push_back(r.substr(r.find(' ', 5) + 1));
        EXPECT_EQ(opens, c.opens);
    }
}

}  // namespace
