// The engine's channel client against the driver's end of the channel: the
// handshake, what goes out before each request (one coalesced SEEN, the terminal's
// bytes, then one file's gathered bytes), FLSH generations, fork snapshots and the
// process ends on a broken or hostile peer.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "channel_client.h"
#include "driver_peer.h"
#include "xetex.h"

namespace {

using namespace qx;
using qxtest::Connection;
using qxtest::EngineProcess;
using qxtest::word;
namespace w = qvwire;

// The generation as text, for the engine side to report on the terminal.
void report(const std::string& text) {
    qvl_append(quarvelle, -1, text.data(), static_cast<int32_t>(text.size()));
}

TEST(ChannelClient, HandshakeThenFiniAnsweredDone) {
    EngineProcess engine([] {
        qvl_fini(quarvelle);
        return 0;
    });
    EXPECT_EQ(engine.conn().describe_next(), "FINI");
    engine.conn().plain(w::TAG_DONE);
    EXPECT_EQ(engine.wait(), 0);
    EXPECT_EQ(engine.errors(), "quarvelle: handshake success\n");
}

TEST(ChannelClient, WrongHandshakeEndsTheEngine) {
    EngineProcess engine(
        [] {
            qvl_connect(qxtest::engine_channel_fd);
            return 0;
        },
        false);
    char hello[w::HELLO_SIZE];
    ASSERT_EQ(recv(engine.conn().fd(), hello, sizeof hello, MSG_WAITALL), static_cast<ssize_t>(sizeof hello));
    EXPECT_EQ(std::string(hello, sizeof hello), w::CLIENT_HELLO);
    engine.conn().raw("QUARVELLES02");
    EXPECT_EQ(engine.wait(), 1);
    EXPECT_NE(engine.errors().find("Invalid handshake"), std::string::npos) << engine.errors();
}

TEST(ChannelClient, SeenPositionsAreCoalescedPerFile) {
    EngineProcess engine([] {
        qvl_seen(quarvelle, 3, 10);
        qvl_seen(quarvelle, 3, 40);
        qvl_seen(quarvelle, 3, 20);  // lower: ignored
        qvl_seen(quarvelle, 5, 7);   // a switch sends file 3's position
        int32_t a = qvl_size(quarvelle, 9);
        qvl_seen(quarvelle, 5, 0);  // position 0 is never sent
        int32_t b = qvl_size(quarvelle, 9);
        qvl_seen(quarvelle, 5, 0x7FFFFFFF);
        qvl_fini(quarvelle);
        return a == 123 && b == 456 ? 0 : 1;
    });
    Connection& c = engine.conn();
    EXPECT_EQ(c.describe_next(), "SEEN 3 40");
    EXPECT_EQ(c.describe_next(), "SEEN 5 7");
    EXPECT_EQ(c.describe_next(), "SIZE 9");
    c.value(w::TAG_SIZE, 123);
    EXPECT_EQ(c.describe_next(), "SIZE 9");
    c.value(w::TAG_SIZE, 456);
    EXPECT_EQ(c.describe_next(), "SEEN 5 2147483647");
    EXPECT_EQ(c.describe_next(), "FINI");
    c.plain(w::TAG_DONE);
    EXPECT_EQ(engine.wait(), 0);
}

TEST(ChannelClient, OutputIsGatheredIntoBlocksTerminalFirst) {
    EngineProcess engine([] {
        std::string a(4000, 'a'), b(200, 'b'), big(5000, 'c');
        qvl_append(quarvelle, 4, a.data(), 4000);
        qvl_append(quarvelle, 4, b.data(), 200);  // does not fit: the 4,000 go out now
        qvl_putc(quarvelle, -1, 'x');
        qvl_append(quarvelle, 6, big.data(), 5000);  // pending first, then the block at once
        qvl_putc(quarvelle, -1, 'y');
        qvl_putc(quarvelle, 7, 'p');
        qvl_append(quarvelle, 7, "qr", 2);
        qvl_seen(quarvelle, 0, 12);
        qvl_close(quarvelle, 7);
        qvl_fini(quarvelle);
        return 0;
    });
    Connection& c = engine.conn();
    const std::vector<std::string> expected = {
        "APND 4 " + std::string(4000, 'a'),
        // Before the 5,000-byte block: the terminal, then file 4's 200 bytes.
        "APND -1 x",
        "APND 4 " + std::string(200, 'b'),
        "APND 6 " + std::string(5000, 'c'),
        // A new file flushes what is pending: the terminal's y.
        "APND -1 y",
        // Before CLOS: the SEEN, the terminal (empty), then file 7's bytes.
        "SEEN 0 12",
        "APND 7 pqr",
        "CLOS 7",
        "FINI",
    };
    for (const std::string& want : expected) {
        std::string got = c.describe_next();
        EXPECT_EQ(got.substr(0, 40), want.substr(0, 40));
        EXPECT_EQ(got.size(), want.size()) << want.substr(0, 10);
        if (got.rfind("SEEN", 0) != 0) c.plain(w::TAG_DONE);
    }
    EXPECT_EQ(engine.wait(), 0);
}

TEST(ChannelClient, TerminalBytesKeepTheirOrderPastAFullBuffer) {
    EngineProcess engine([] {
        std::string text;
        for (int i = 0; i < 5000; ++i) text += static_cast<char>('a' + i % 26);
        // Blocks and single bytes interleaved, past the 4,096-byte terminal buffer.
        for (size_t i = 0; i < text.size();) {
            if (i % 3 == 0) {
                size_t n = std::min<size_t>(37, text.size() - i);
                qvl_append(quarvelle, -1, text.data() + i, static_cast<int32_t>(n));
                i += n;
            } else {
                qvl_putc(quarvelle, -1, text[i++]);
            }
        }
        qvl_fini(quarvelle);
        return 0;
    });
    std::string terminal;
    for (;;) {
        channel_query q;
        ASSERT_TRUE(engine.conn().next(&q));
        if (q.tag == w::TAG_FINI) break;
        ASSERT_EQ(q.tag, w::TAG_APND);
        EXPECT_EQ(q.fid, -1);
        terminal.append(reinterpret_cast<const char*>(q.data), static_cast<size_t>(q.length));
        engine.conn().plain(w::TAG_DONE);
    }
    engine.conn().plain(w::TAG_DONE);
    std::string want;
    for (int i = 0; i < 5000; ++i) want += static_cast<char>('a' + i % 26);
    EXPECT_EQ(terminal, want);
    EXPECT_EQ(engine.wait(), 0);
}

TEST(ChannelClient, FlshAnswersMoveTheGeneration) {
    EngineProcess engine([] {
        char buffer[16];
        uint32_t before = qvl_generation(quarvelle);
        int32_t n = qvl_read(quarvelle, 2, 0, buffer, 10);
        report(std::string(buffer, static_cast<size_t>(n)) + " " + std::to_string(qvl_generation(quarvelle) - before));
        qvl_fini(quarvelle);  // a FLSH before DONE counts as well
        report(std::to_string(qvl_generation(quarvelle) - before));
        qvl_flush(quarvelle);
        return 0;
    });
    Connection& c = engine.conn();
    EXPECT_EQ(c.describe_next(), "READ 2 0 10");
    c.flsh();
    c.flsh();
    c.flsh();
    c.data("hello");
    EXPECT_EQ(c.describe_next(), "APND -1 hello 3");
    c.plain(w::TAG_DONE);
    EXPECT_EQ(c.describe_next(), "FINI");
    c.flsh();
    c.plain(w::TAG_DONE);
    EXPECT_EQ(c.describe_next(), "APND -1 4");
    c.plain(w::TAG_DONE);
    EXPECT_EQ(engine.wait(), 0);
}

TEST(ChannelClient, OpenAnswersPathsPassAndCaseFoldHint) {
    EngineProcess engine([] {
        std::string out;
        const char* p = qvl_open(quarvelle, 0, "doc.tex", "TEX", false);
        out += p ? std::string("[") + p + "]" : "null";
        const char* e = qvl_open(quarvelle, 1, "empty", "TEX", false);
        out += e ? std::string("[") + e + "]" : "null";
        out += qvl_open(quarvelle, 2, "x", "TEX", false) ? "open" : "null";
        out += std::to_string(qvl_take_casefold_hint(quarvelle));
        out += qvl_open(quarvelle, 2, "Y", "TEX", false) ? "open" : "null";
        out += std::to_string(qvl_take_casefold_hint(quarvelle));
        out += std::to_string(qvl_take_casefold_hint(quarvelle));
        const char* f = qvl_open_casefold(quarvelle, 2, "Y", "TEX");
        out += f ? f : "null";
        out += qvl_open(quarvelle, 3, "out.log", "OTHR", true) ? " written" : " refused";
        real_rect box{1, 2, 3, 4};
        out += " " + std::to_string(qvl_gpic(quarvelle, "fig.png", 0, 1, &box));
        out += " " + std::to_string(box.x) + "," + std::to_string(box.ht);
        out += " " + std::to_string(qvl_mpic(quarvelle, 2, 1, 3, &box));
        out += " " + std::to_string(box.x) + "," + std::to_string(box.wd);
        out += " " + std::to_string(qvl_pdfn(quarvelle, 2));
        out += " " + std::to_string(qvl_fsize(quarvelle, 2));
        out += " " + std::to_string(static_cast<uint32_t>(qvl_mtime(quarvelle, 2)));
        report(out);
        qvl_halt(quarvelle, "fatal error");
        return 0;
    });
    Connection& c = engine.conn();
    EXPECT_EQ(c.describe_next(), "OPRD 0 doc.tex TEX.");
    c.open("/abs/doc.tex");
    EXPECT_EQ(c.describe_next(), "OPRD 1 empty TEX.");
    c.open("");
    EXPECT_EQ(c.describe_next(), "OPRD 2 x TEX.");
    c.plain(w::TAG_PASS);
    EXPECT_EQ(c.describe_next(), "OPRD 2 Y TEX.");
    c.plain(w::TAG_PSCF);
    EXPECT_EQ(c.describe_next(), "OPCF 2 Y TEX.");
    c.open("y");
    EXPECT_EQ(c.describe_next(), "OPWR 3 out.log OTHR");
    c.plain(w::TAG_PASS);
    EXPECT_EQ(c.describe_next(), "GPIC fig.png 0 1");
    c.box(0.5f, -1, 20, 30.25f);
    EXPECT_EQ(c.describe_next(), "MPIC 2 1 3");
    c.plain(w::TAG_PASS);
    EXPECT_EQ(c.describe_next(), "PDFN 2");
    c.value(w::TAG_SIZE, 7);
    EXPECT_EQ(c.describe_next(), "FSIZ 2");
    c.value(w::TAG_SIZE, 99);
    EXPECT_EQ(c.describe_next(), "MTIM 2");
    c.value(w::TAG_MTIM, -2);
    EXPECT_EQ(c.describe_next(),
              "APND -1 [/abs/doc.tex][]null0null10y refused 1 0.500000,30.250000 0 0.500000,20.000000 7 99 4294967294");
    c.plain(w::TAG_DONE);
    EXPECT_EQ(c.describe_next(), "HALT fatal error");
    c.plain(w::TAG_DONE);
    EXPECT_EQ(engine.wait(), 0);
}

// A peer that breaks the wire format, answers out of turn or goes away ends the
// engine with status 1 and a message naming the fault.
TEST(ChannelClient, BrokenOrHostileAnswersEndTheEngine) {
    struct Case {
        const char* name;
        bool read;            // the engine sends READ(1, 0, 10), else OPRD
        std::string answer;   // raw bytes; empty: the driver closes its end
        const char* message;  // expected on standard error; "" for none at all
    };
    const Case cases[] = {
        {"open length below 0", false, "OPEN" + word(-1), "Quarvelle: protocol error: OPEN path length (-1)"},
        {"open length past the string limit", false, "OPEN" + word(5000),
         "Quarvelle: protocol error: OPEN path length (5000)"},
        {"negative read count", true, "READ" + word(-5), "Quarvelle: protocol error: READ count (-5)"},
        {"read count above the size asked", true, "READ" + word(11) + std::string(11, 'x'), ""},
        {"answer of another request", false, "DONE", "Quarvelle: unexpected tag DONE"},
        {"unknown answer", true, "WHAT", "Quarvelle: unexpected tag WHAT"},
        {"driver gone while waiting", true, "", "Cannot read from server"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        bool read = k.read;
        EngineProcess engine([read] {
            char buffer[10];
            if (read)
                qvl_read(quarvelle, 1, 0, buffer, 10);
            else
                qvl_open(quarvelle, 0, "a.tex", "TEX", false);
            return 0;
        });
        engine.conn().describe_next();
        if (k.answer.empty())
            shutdown(engine.conn().fd(), SHUT_RDWR);
        else
            engine.conn().raw(k.answer);
        EXPECT_EQ(engine.wait(), 1);
        std::string err = engine.errors();
        err.erase(0, err.find('\n') + 1);  // the handshake line
        if (std::string(k.message).empty())
            EXPECT_EQ(err, "");
        else
            EXPECT_EQ(err.rfind(k.message, 0), 0u) << err;
    }
}

TEST(ChannelClient, DeadDriverGivesCannotWriteToServer) {
    EngineProcess engine([] {
        // Wait until the driver has gone, then try to send.
        char probe;
        recv(qxtest::engine_channel_fd, &probe, 1, MSG_PEEK);
        qvl_fini(quarvelle);
        return 0;
    });
    shutdown(engine.conn().fd(), SHUT_RDWR);
    EXPECT_EQ(engine.wait(), 1);
    EXPECT_NE(engine.errors().find("Cannot write to server"), std::string::npos) << engine.errors();
}

// ---- Fork snapshots ------------------------------------------------------------------

// The engine side of the snapshot tests: one READ, then it reports what it read and
// its generation, and finishes.
int read_and_report() {
    xetex_tokens = 4711;
    char buffer[64];
    int32_t n = qvl_read(quarvelle, 1, 100, buffer, 50);
    report(std::string(buffer, static_cast<size_t>(n)) + " gen " + std::to_string(qvl_generation(quarvelle)));
    qvl_fini(quarvelle);
    return 0;
}

// Serves the rest of a process that has its READ(1, 100, 50) pending: answers it with
// `text`, takes its report and its FINI.
std::string finish_reader(Connection& c, const std::string& text) {
    c.data(text);
    std::string report = c.describe_next();
    c.plain(w::TAG_DONE);
    EXPECT_EQ(c.describe_next(), "FINI");
    c.plain(w::TAG_DONE);
    return report;
}

bool process_exists(pid_t pid) { return kill(pid, 0) == 0 || errno != ESRCH; }

TEST(ForkSnapshot, ChildCarriesOnAndSnapshotResendsTheSameRead) {
    int descriptors = qxtest::open_descriptor_count();
    pid_t child_pid = 0;
    {
        EngineProcess engine(read_and_report);
        Connection& snap = engine.conn();
        EXPECT_EQ(snap.describe_next(), "READ 1 100 50");
        int32_t read_time = snap.last().time;
        EXPECT_EQ(read_time, 4711);
        snap.plain(w::TAG_FORK);
        EXPECT_EQ(snap.describe_next(), "CHLD");
        EXPECT_EQ(snap.last().time, 4711) << "the token counter at the fork";
        child_pid = snap.last().pid;
        EXPECT_GT(child_pid, 0);
        EXPECT_NE(child_pid, engine.pid());
        // FLSH before DONE: skipped by the snapshot, the generation stays as the fork left it.
        snap.flsh();
        snap.plain(w::TAG_DONE);
        {
            Connection child(snap.last().fid);
            EXPECT_EQ(child.describe_next(), "READ 1 100 50") << "the child asks again on its own connection";
            EXPECT_EQ(finish_reader(child, "from the child"), "APND -1 from the child gen 1");
            EXPECT_EQ(child.describe_next(), "") << "the child ended";
        }
        // The snapshot wakes once its child has ended and asks again on its connection.
        EXPECT_EQ(snap.describe_next(), "READ 1 100 50");
        EXPECT_EQ(finish_reader(snap, "resumed"), "APND -1 resumed gen 1");
        EXPECT_EQ(engine.wait(), 0);
    }
    EXPECT_FALSE(process_exists(child_pid)) << "the snapshot reaped its child";
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << "no process left";
    EXPECT_EQ(qxtest::open_descriptor_count(), descriptors);
}

TEST(ForkSnapshot, KilledChildResumesTheSnapshotWhichMayForkAgain) {
    int descriptors = qxtest::open_descriptor_count();
    std::vector<pid_t> children;
    {
        EngineProcess engine(read_and_report);
        Connection& snap = engine.conn();
        EXPECT_EQ(snap.describe_next(), "READ 1 100 50");
        snap.plain(w::TAG_FORK);
        EXPECT_EQ(snap.describe_next(), "CHLD");
        children.push_back(snap.last().pid);
        snap.plain(w::TAG_DONE);
        {
            Connection child(snap.last().fid);
            EXPECT_EQ(child.describe_next(), "READ 1 100 50");
            // The driver ends a child in the middle of its work: the snapshot resumes.
            kill(children.back(), SIGKILL);
        }
        EXPECT_EQ(snap.describe_next(), "READ 1 100 50");
        snap.plain(w::TAG_FORK);  // a second child from the same snapshot
        EXPECT_EQ(snap.describe_next(), "CHLD");
        children.push_back(snap.last().pid);
        snap.plain(w::TAG_DONE);
        {
            Connection child(snap.last().fid);
            EXPECT_EQ(child.describe_next(), "READ 1 100 50");
            EXPECT_EQ(finish_reader(child, "second"), "APND -1 second gen 2");
        }
        EXPECT_EQ(snap.describe_next(), "READ 1 100 50");
        EXPECT_EQ(finish_reader(snap, "last"), "APND -1 last gen 2");
        EXPECT_EQ(engine.wait(), 0);
    }
    for (pid_t pid : children) EXPECT_FALSE(process_exists(pid));
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(qxtest::open_descriptor_count(), descriptors);
}

// A driver that goes away (its end of a frozen snapshot's connection closed) ends the
// snapshot at once, while its child still runs: a chain of snapshots then ends all
// together instead of one process after another as each child goes.
TEST(ForkSnapshot, HangingUpAFrozenSnapshotEndsItWithoutWaitingForTheChild) {
    EngineProcess engine(read_and_report);
    Connection& snap = engine.conn();
    EXPECT_EQ(snap.describe_next(), "READ 1 100 50");
    snap.plain(w::TAG_FORK);
    EXPECT_EQ(snap.describe_next(), "CHLD");
    const pid_t child = snap.last().pid;
    snap.plain(w::TAG_DONE);
    Connection child_conn(snap.last().fid);
    EXPECT_EQ(child_conn.describe_next(), "READ 1 100 50") << "the child runs, waiting for an answer";
    ::shutdown(snap.fd(), SHUT_RDWR);
    EXPECT_EQ(engine.wait(5000), 1) << "the snapshot ended by itself";
    EXPECT_TRUE(process_exists(child)) << "its child was left to notice its own connection";
}

TEST(ForkSnapshot, AnswerOtherThanDoneToChldStopsTheSnapshot) {
    EngineProcess engine(read_and_report);
    Connection& snap = engine.conn();
    EXPECT_EQ(snap.describe_next(), "READ 1 100 50");
    snap.plain(w::TAG_FORK);
    EXPECT_EQ(snap.describe_next(), "CHLD");
    pid_t child = snap.last().pid;
    snap.plain(w::TAG_PASS);
    EXPECT_EQ(engine.wait(), 128 + SIGABRT);
    EXPECT_NE(engine.errors().find("qvl_snap_take failure (recvd == 4 && answer[0] == 'D'"), std::string::npos)
        << engine.errors();
    EXPECT_NE(engine.errors().find("recvd: 4, answer: PASS"), std::string::npos);
    // The orphaned child finds its connection closed when the driver drops it.
    {
        Connection orphan(snap.last().fid);
    }
    for (int i = 0; i < 500 && process_exists(child); ++i) usleep(2000);
}

}  // namespace
