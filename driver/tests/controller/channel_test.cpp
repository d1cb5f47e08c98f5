/*
 * Tests the driver's end of the engine protocol over real Unix sockets: hellos, incoming queries,
 * outgoing answers, the snapshots of a forking engine and the framed layers variant. A test writes
 * engine bytes built with Wire into one end of a Pair and lets a channel decode them at the other,
 * or has the channel write answers and compares the bytes that come out. Answers stay buffered
 * until they are flushed, and a channel keeps state for one connection, so it is reset before it
 * turns to another descriptor. Input that the protocol forbids ends the process and is therefore
 * run in death tests.
 */
#include "channel.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform.h"

namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;

// Bytes as the engine (or the driver) puts them on the wire.
struct Wire {
    // The message built so far. The builders append to it and return the object, so a query reads
    // as one chain: tag, time, then its fields in wire order.
    std::string bytes;
    Wire& tag(const char* t) {
        // Copies exactly four bytes whatever the text holds, so t must have at least four
        // characters.
        bytes.append(t, 4);
        return *this;
    }
    Wire& i32(int32_t v) {
        unsigned char b[4];
        qvwire::put_i32(b, v);
        bytes.append(reinterpret_cast<char*>(b), 4);
        return *this;
    }
    // A float travels as its bit pattern in an integer field, so no rounding or text conversion
    // takes place.
    Wire& f32(float f) { return i32(static_cast<int32_t>(qvwire::float_bits(f))); }
    Wire& str(const std::string& s) {
        bytes.append(s);
        // The zero byte ends a path or message on the wire. Counted runs use raw() instead, which
        // adds neither a terminator nor a length, so the caller writes the count first.
        bytes.push_back('\0');
        return *this;
    }
    Wire& raw(const std::string& s) {
        bytes.append(s);
        return *this;
    }
    Wire& query(const char* t, int32_t time) { return tag(t).i32(time); }
    // A frame of the layers protocol (engine to driver).
    Wire& frame(int32_t counter, const std::string& body) { return i32(counter).i32(static_cast<int32_t>(body.size())).raw(body); }
};

// A connected socket pair: the channel under test works on `driver`, and the test plays the engine
// on `peer`. Both stay -1 if the pair cannot be made. The destructor closes what is still open, so
// a test may close the peer early to signal the end of the stream.
struct Pair {
    int driver = -1, peer = -1;
    Pair() {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0) {
            driver = sv[0];
            peer = sv[1];
        }
    }
    ~Pair() {
        if (driver >= 0) close(driver);
        close_peer();
    }
    void close_peer() {
        if (peer >= 0) close(peer);
        // Marks the end as closed, so that the destructor does not close the number again after it
        // may have been given to another descriptor.
        peer = -1;
    }
    void send(const std::string& s, int passed_fd = -1) const {
        size_t off = 0;
        while (off < s.size()) {
            // A stream socket may take only part of the data, hence the loop. The descriptor goes
            // with the first piece alone; passing it again with each piece would hand the driver
            // several copies. An empty string sends nothing, not even the descriptor.
            ssize_t r = qvl_chan_send_fd(peer, s.data() + off, s.size() - off, off == 0 ? passed_fd : -1);
            ASSERT_GT(r, 0);
            off += static_cast<size_t>(r);
        }
    }
    // Everything the driver sent within the wait.
    std::string receive(int wait_ms = 200) const {
        std::string s;
        char buf[65536];
        for (;;) {
            struct pollfd p = {peer, POLLIN, 0};
            // Waits the full time for the first bytes, then only 20 ms for each further piece. A
            // pause of that length ends the collection, so a test that expects nothing pays for
            // the whole wait.
            if (poll(&p, 1, s.empty() ? wait_ms : 20) <= 0) break;
            ssize_t r = read(peer, buf, sizeof buf);
            if (r <= 0) break;
            s.append(buf, static_cast<size_t>(r));
        }
        return s;
    }
};

// Owns a channel for one scope and converts to the raw pointer, so it can be passed straight to
// the channel functions; `ch.ch` reaches the fields. The channel does not own the socket, which
// stays with Pair.
struct Chan {
    channel* ch = channel_new();
    ~Chan() { channel_free(ch); }
    operator channel*() const { return ch; }
};

// Builds the string from a count, because a run of data may contain zero bytes and need not end in
// one.
std::string str_of(const unsigned char* p, int32_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

std::string logged(const channel_query& q) {
    char* text = nullptr;
    size_t n = 0;
    FILE* f = open_memstream(&text, &n);
    log_query(f, &q);
    // The stream must be closed before text and n are used: open_memstream brings them up to date
    // only on a flush or close. The buffer then belongs to the caller and is freed below.
    std::fclose(f);
    std::string s(text, n);
    std::free(text);
    return s;
}

TEST(ChannelQueries, EveryTagDecodes) {
    // All sixteen queries are sent in one go and the peer is closed before the first read. The
    // decoder must therefore find each boundary from the fields alone. The times 1 to 16 number
    // the queries and reappear at the head of the expected log lines.
    Pair p;
    Chan ch;
    Wire w;
    w.query("OPRD", 1).i32(3).str("chap/a.tex").i32(static_cast<int32_t>(qvwire::KIND_TEX));
    w.query("OPCF", 2).i32(4).str("A.TEX").i32(static_cast<int32_t>(qvwire::KIND_TEX));
    w.query("OPWR", 3).i32(0).str("doc.xdv").i32(static_cast<int32_t>(qvwire::KIND_OTHR));
    w.query("READ", 4).i32(3).i32(1024).i32(512);
    w.query("SEEN", 5).i32(3).i32(qvwire::SEEN_ALL);
    // The id -1 is accepted for an append, while the death tests show that CLOS refuses it.
    w.query("APND", 6).i32(-1).i32(5).raw("hello");
    w.query("CLOS", 7).i32(3);
    // 1023 is accepted as a file id; the death tests use 1024 as the first id refused by an open
    // and an append.
    w.query("SIZE", 8).i32(1023);
    w.query("FSIZ", 9).i32(2);
    w.query("MTIM", 10).i32(2);
    w.query("GPIC", 11).str("fig.pdf").i32(2).i32(1);
    w.query("SPIC", 12).str("fig.pdf").i32(2).i32(1).f32(1.5f).f32(-2).f32(100.25f).f32(50);
    w.query("MPIC", 13).i32(5).i32(0).i32(3);
    w.query("PDFN", 14).i32(5);
    w.query("HALT", 15).str("fatal error");
    w.query("FINI", 16);
    p.send(w.bytes);
    p.close_peer();

    struct Expect {
        const char* log;
    } expected[] = {
        {"0001ms: OPRD(3, \"chap/a.tex\")\n"},
        {"0002ms: OPCF(4, \"A.TEX\")\n"},
        {"0003ms: OPWR(0, \"doc.xdv\")\n"},
        {"0004ms: READ(3, 1024, 512)\n"},
        {"0005ms: SEEN(3, 2147483647)\n"},
        {"0006ms: APND(-1, 5)\n"},
        {"0007ms: CLOS(3)\n"},
        {"0008ms: SIZE(1023)\n"},
        {"0009ms: FSIZ(2)\n"},
        {"0010ms: MTIM(2)\n"},
        {"0011ms: GPIC(\"fig.pdf\",2,1)\n"},
        {"0012ms: SPIC(\"fig.pdf\", 2, 1, 1.50, -2.00, 100.25, 50.00)\n"},
        {"0013ms: MPIC(5, 0, 3)\n"},
        {"0014ms: PDFN(5)\n"},
        {"0015ms: HALT(\"fatal error\")\n"},
        {"0016ms: FINI"},
    };
    channel_query q;
    for (const Expect& e : expected) {
        ASSERT_TRUE(channel_read_query(ch, p.driver, &q)) << e.log;
        EXPECT_EQ(logged(q), e.log);
        // The log line leaves out the kind, which follows the path on the wire, so it is checked
        // separately. A kind that was not consumed would also shift every query after it.
        if (q.tag == qvwire::TAG_OPRD) {
            EXPECT_EQ(q.kind, qvwire::KIND_TEX);
        }
        if (q.tag == qvwire::TAG_OPWR) {
            EXPECT_EQ(q.kind, qvwire::KIND_OTHR);
        }
        if (q.tag == qvwire::TAG_APND) {
            EXPECT_EQ(str_of(q.data, q.length), "hello");
        }
    }
    // With every byte consumed and the peer closed, the next read reports the end by returning
    // false rather than by ending the process.
    EXPECT_FALSE(channel_read_query(ch, p.driver, &q));
}

TEST(ChannelWire, TagsKindsAndAcceptedAnswers) {
    unsigned char b[4];
    qvwire::put_u32(b, qvwire::TAG_READ);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(b), 4), "READ");
    // Short tags are padded with zero bytes to four. The expected string needs its explicit length
    // of 4, or it would stop after the F.
    qvwire::put_u32(b, qvwire::kind_tag(33));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(b), 4), std::string("VF\0\0", 4));
    EXPECT_EQ(qvwire::kind_tag(10), qvwire::KIND_FRMT);
    // An index without a tag gives 0, the same value a query's kind has when the stream ends
    // before it.
    EXPECT_EQ(qvwire::kind_tag(2), 0u);
    EXPECT_TRUE(qvwire::known_kind_tag(qvwire::KIND_OTHR));
    // All four bytes count: OTH followed by zero is not taken for OTHR.
    EXPECT_FALSE(qvwire::known_kind_tag(qvwire::make_tag('O', 'T', 'H', 0)));
    // The engine's own outputs: a tag of their role each, none an input kind's.
    for (const char* role : {"OLOG", "ODOC", "OSYN"}) {
        const uint32_t tag = qvwire::make_tag(role[0], role[1], role[2], role[3]);
        EXPECT_TRUE(qvwire::known_kind_tag(tag) && qvwire::output_kind_tag(tag)) << role;
        EXPECT_FALSE(qvwire::input_kind_tag(tag)) << role;
    }
    EXPECT_EQ(qvwire::KIND_OLOG, qvwire::make_tag('O', 'L', 'O', 'G'));

    using namespace qvwire;
    // Which answers a query may get. The pairs are specific: DONE fits CHLD but neither READ nor
    // SEEN, and SIZE fits PDFN but not MTIM. OPWR appears twice because it may be answered with
    // either PASS or OPEN.
    struct Case {
        uint32_t query, answer;
        bool ok;
    } cases[] = {
        {TAG_OPWR, TAG_PASS, true}, {TAG_OPWR, TAG_OPEN, true},  {TAG_OPRD, TAG_PSCF, true},
        {TAG_READ, TAG_FORK, true}, {TAG_READ, TAG_DONE, false}, {TAG_CHLD, TAG_DONE, true},
        {TAG_MPIC, TAG_PASS, true}, {TAG_PDFN, TAG_SIZE, true},  {TAG_MTIM, TAG_SIZE, false},
        {TAG_SEEN, TAG_DONE, false}, {TAG_APND, TAG_FLSH, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(accepts(c.query, c.answer), c.ok) << query_to_string(c.query) << " " << answer_to_string(c.answer);
}

TEST(ChannelQueries, SplitAcrossReadsDecodesTheSame) {
    // The READ takes 20 bytes (tag, time and three integers) and the OPRD 22 (tag, time, id, six
    // for the path with its zero, and the kind). A cut at 22 thus falls inside the second tag, and
    // a cut at 40 inside the kind, which fills bytes 38 to 41.
    Wire w;
    w.query("READ", 77).i32(12).i32(4096).i32(1024);
    w.query("OPRD", 78).i32(1).str("x.tex").i32(static_cast<int32_t>(qvwire::KIND_TEX));
    const std::string bytes = w.bytes;
    // Inside the tag, the time, each field, the string and the kind.
    for (size_t cut : {1u, 2u, 5u, 6u, 9u, 11u, 14u, 17u, 19u, 22u, 27u, 32u, 40u}) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        Pair p;
        Chan ch;
        // The peer needs its own thread, since the driver's read has to wait for the second part
        // while that part is still to be sent.
        std::thread peer([&] {
            p.send(bytes.substr(0, cut));
            // The pause gives the driver time to read the first part alone; sent back to back, the
            // two parts could arrive in a single read and the split would not be tried.
            std::this_thread::sleep_for(30ms);
            p.send(bytes.substr(cut));
        });
        channel_query q;
        ASSERT_TRUE(channel_read_query(ch, p.driver, &q));
        EXPECT_EQ(logged(q), "0077ms: READ(12, 4096, 1024)\n");
        ASSERT_TRUE(channel_read_query(ch, p.driver, &q));
        EXPECT_EQ(logged(q), "0078ms: OPRD(1, \"x.tex\")\n");
        peer.join();
    }
}

TEST(ChannelQueries, LargeAppendIsDeliveredWhole) {
    std::string run(10000, '\0');
    // The letters repeat every 23 bytes, and 1500 is not a multiple of 23 (it leaves 5). A piece
    // that is lost, doubled or swapped therefore shifts the pattern and shows in the comparison.
    for (size_t i = 0; i < run.size(); i++) run[i] = static_cast<char>('a' + i % 23);
    Wire w;
    w.query("SEEN", 1).i32(0).i32(10);
    w.query("APND", 2).i32(7).i32(10000).raw(run);
    w.query("CLOS", 3).i32(7);
    for (bool in_pieces : {false, true}) {
        SCOPED_TRACE(in_pieces ? "sent in pieces" : "sent at once");
        Pair p;
        Chan ch;
        std::thread peer([&] {
            if (!in_pieces) return p.send(w.bytes);
            for (size_t off = 0; off < w.bytes.size(); off += 1500) {
                p.send(w.bytes.substr(off, 1500));
                std::this_thread::sleep_for(5ms);
            }
        });
        channel_query q;
        ASSERT_TRUE(channel_read_query(ch, p.driver, &q));
        EXPECT_EQ(q.tag, qvwire::TAG_SEEN);
        ASSERT_TRUE(channel_read_query(ch, p.driver, &q));
        EXPECT_EQ(q.tag, qvwire::TAG_APND);
        EXPECT_EQ(q.fid, 7);
        ASSERT_EQ(q.length, 10000);
        // Compared inside EXPECT_TRUE so that a failure does not print 10000 characters twice.
        EXPECT_TRUE(str_of(q.data, q.length) == run);
        // The CLOS behind the run shows that exactly 10000 bytes were consumed; one more or less
        // would spoil its tag.
        ASSERT_TRUE(channel_read_query(ch, p.driver, &q));
        EXPECT_EQ(logged(q), "0003ms: CLOS(7)\n");
        peer.join();
    }
}

TEST(ChannelQueries, StreamEndingInsideAQuery) {
    {
        Pair p;
        Chan ch;
        // Only the tag and time are sent. The query is still delivered, with its three absent
        // integers read as 0, and the end is reported by the read after it.
        p.send(Wire().query("READ", 9).bytes);
        p.close_peer();
        channel_query q;
        ASSERT_TRUE(channel_read_query(ch, p.driver, &q));
        EXPECT_EQ(logged(q), "0009ms: READ(0, 0, 0)\n");
        EXPECT_FALSE(channel_read_query(ch, p.driver, &q));
    }
    {
        Pair p;
        Chan ch;
        // The path has no closing zero and no kind follows. What arrived is kept as a terminated
        // path, and the kind becomes 0.
        p.send(Wire().query("OPRD", 9).i32(2).raw("half/na").bytes);
        p.close_peer();
        channel_query q;
        ASSERT_TRUE(channel_read_query(ch, p.driver, &q));
        EXPECT_STREQ(q.path, "half/na");
        EXPECT_EQ(q.kind, 0u);
        EXPECT_FALSE(channel_read_query(ch, p.driver, &q));
    }
    {
        Pair p;
        Chan ch;
        p.send(Wire().query("APND", 9).i32(2).i32(100).raw("only this").bytes);
        p.close_peer();
        channel_query q;
        ASSERT_TRUE(channel_read_query(ch, p.driver, &q));
        // The length stays at the announced 100 although nine bytes arrived, so only those nine
        // are compared.
        EXPECT_EQ(q.length, 100);
        EXPECT_EQ(str_of(q.data, 9), "only this");
        EXPECT_FALSE(channel_read_query(ch, p.driver, &q));
    }
}

// F_GETFD changes nothing and fails on a number that is not open, which makes it a plain test for
// a closed descriptor.
bool fd_open(int fd) { return fcntl(fd, F_GETFD) >= 0; }

TEST(ChannelChild, DescriptorArrivingWithEarlierBytes) {
    Pair p;
    Chan ch;
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    // The descriptor travels with the bytes of the SEEN before the CHLD.
    p.send(Wire().query("SEEN", 40).i32(1).i32(99).bytes, sv[0]);
    p.send(Wire().query("CHLD", 41).i32(4242).bytes);
    // The message in flight holds its own reference to the socket, so the sender may close its
    // copy before the driver has read anything.
    close(sv[0]);
    channel_query q;
    ASSERT_TRUE(channel_read_query(ch, p.driver, &q));
    EXPECT_EQ(q.tag, qvwire::TAG_SEEN);
    // A stream does not tie a descriptor to one query. The channel parks it in pending_fd when the
    // bytes arrive, and the CHLD that follows takes it over into q.fid, leaving -1 behind. From
    // then on the caller must close it.
    EXPECT_GE(ch.ch->pending_fd, 0);
    ASSERT_TRUE(channel_read_query(ch, p.driver, &q));
    EXPECT_EQ(q.tag, qvwire::TAG_CHLD);
    EXPECT_EQ(q.pid, 4242);
    EXPECT_EQ(q.time, 41);
    EXPECT_EQ(ch.ch->pending_fd, -1);
    ASSERT_GE(q.fid, 0);
    // The close-on-exec flag belongs to a descriptor number and does not travel with a passed
    // socket, so it must have been set on the receiving side.
    EXPECT_TRUE(fcntl(q.fid, F_GETFD) & FD_CLOEXEC);
    // The received descriptor is the child's connection.
    ASSERT_EQ(write(q.fid, "ping", 4), 4);
    char buf[4];
    ASSERT_EQ(read(sv[1], buf, 4), 4);
    EXPECT_EQ(std::string(buf, 4), "ping");
    close(q.fid);
    close(sv[1]);
}

TEST(ChannelChild, DescriptorWithItsOwnMessageAndResetOfAnUnclaimedOne) {
    Pair p;
    Chan ch;
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    p.send(Wire().query("CHLD", 1).i32(100).bytes, sv[0]);
    // The second descriptor rides on a FINI, which does not claim it. It may arrive because the
    // CHLD has already taken the first; a second one while another is still parked ends the
    // driver.
    p.send(Wire().query("FINI", 2).bytes, sv[1]);
    channel_query q;
    ASSERT_TRUE(channel_read_query(ch, p.driver, &q));
    EXPECT_GE(q.fid, 0);
    close(q.fid);
    ASSERT_TRUE(channel_read_query(ch, p.driver, &q));
    EXPECT_EQ(q.tag, qvwire::TAG_FINI);
    // Saved before the reset, which closes the descriptor, clears the field and names the number
    // in its message.
    int unclaimed = ch.ch->pending_fd;
    ASSERT_GE(unclaimed, 0);
    testing::internal::CaptureStderr();
    channel_reset(ch);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[channel] dropping unconsumed child socket " + std::to_string(unclaimed) + "\n");
    EXPECT_EQ(ch.ch->pending_fd, -1);
    EXPECT_FALSE(fd_open(unclaimed));
    close(sv[0]);
    close(sv[1]);
}

TEST(ChannelHandshake, Variants) {
    std::string c03 = "QUARVELLEC03", l02 = "QUARVELLEL02";
    // Each case gives all that the peer sends, whether the handshake should succeed, and whether
    // the channel then counts as layered. A layers engine sends its L02 hello bare and the C03
    // hello inside a frame. The layered mark is expected only after both have been accepted.
    struct Case {
        const char* what;
        std::string peer;
        bool ok;
        bool layers;
    } cases[] = {
        {"forking engine", c03, true, false},
        {"layers engine", l02 + Wire().frame(0, c03).bytes, true, true},
        {"wrong version", "QUARVELLEC02", false, false},
        {"garbage", "GET / HTTP/1", false, false},
        {"short then end", "QUARV", false, false},
        {"nothing", "", false, false},
        {"layers, wrong framed hello", l02 + Wire().frame(0, "QUARVELLEL02").bytes, false, false},
        {"layers, then end", l02, false, false},
        {"layers, unframed hello", l02 + c03, false, false},
        {"layers, negative frame length", l02 + Wire().i32(0).i32(-7).raw(c03).bytes, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Pair p;
        Chan ch;
        p.send(c.peer);
        // Ends the peer's sending side only. The short cases then meet the end of the stream
        // instead of waiting for more, while the driver's hello can still be received.
        shutdown(p.peer, SHUT_WR);
        EXPECT_EQ(channel_handshake(ch, p.driver), c.ok);
        // The driver's hello is expected in every case, including those where the peer's own hello
        // is refused.
        EXPECT_EQ(p.receive(), "QUARVELLES03");
        EXPECT_EQ(channel_is_layers(ch), c.layers);
    }
}

TEST(ChannelHandshake, SendsItsHelloAndKeepsAQuerySentRightAfter) {
    Pair p;
    Chan ch;
    // The engine reads the driver's hello and sends its first query at once:
    // the bytes can sit behind its own hello in the same read.
    p.send("QUARVELLEC03" + Wire().query("OPRD", 0).i32(0).str("doc.tex").i32(static_cast<int32_t>(qvwire::KIND_PRIM)).bytes);
    ASSERT_TRUE(channel_handshake(ch, p.driver));
    EXPECT_EQ(p.receive(), "QUARVELLES03");
    // A wait of 0 finds the query even when its bytes have already left the socket and lie in the
    // channel's buffer. Looking at the socket alone would miss them.
    EXPECT_TRUE(channel_has_pending_query(ch, p.driver, 0));
    // Peeking does not consume the tag: the read below still decodes the whole query.
    EXPECT_EQ(channel_peek_query(ch, p.driver), qvwire::TAG_OPRD);
    channel_query q;
    ASSERT_TRUE(channel_read_query(ch, p.driver, &q));
    EXPECT_STREQ(q.path, "doc.tex");
    EXPECT_EQ(q.kind, qvwire::KIND_PRIM);
    EXPECT_FALSE(channel_has_pending_query(ch, p.driver, 0));
}

TEST(ChannelAnswers, EncodingAndBuffering) {
    Pair p;
    Chan ch;
    channel_answer a{};
    // A payload goes into the channel's buffer first, and the answer then gives its length in the
    // value field; "dir/a.tex" has 9 bytes.
    std::memcpy(channel_get_buffer(ch, 9), "dir/a.tex", 9);
    a = {qvwire::TAG_OPEN, 9, {}};
    channel_write_answer(ch, p.driver, &a);
    // Only puts the word FLSH among the buffered bytes; it does not send anything, as the empty
    // receive below confirms. Sending is the job of channel_flush.
    channel_write_ask(ch, p.driver, qvwire::TAG_FLSH);
    a = {qvwire::TAG_SIZE, 123456, {}};
    channel_write_answer(ch, p.driver, &a);
    // GPIC carries four floats as bit patterns, the first in the value field and the other three
    // in the array after it.
    a = {qvwire::TAG_GPIC, static_cast<int32_t>(qvwire::float_bits(1.5f)),
         {static_cast<int32_t>(qvwire::float_bits(2.5f)), static_cast<int32_t>(qvwire::float_bits(-3.f)),
          static_cast<int32_t>(qvwire::float_bits(4.f))}};
    channel_write_answer(ch, p.driver, &a);
    // These answers are a bare word of four bytes; the 0 in the value field is not sent.
    for (uint32_t t : {qvwire::TAG_PASS, qvwire::TAG_PSCF, qvwire::TAG_FORK, qvwire::TAG_DONE}) {
        a = {t, 0, {}};
        channel_write_answer(ch, p.driver, &a);
    }
    a = {qvwire::TAG_MTIM, -5, {}};
    channel_write_answer(ch, p.driver, &a);
    EXPECT_EQ(p.receive(20), "") << "nothing leaves before a flush";

    // A run larger than the buffer goes out after what was buffered, in order.
    std::string run(10000, 'r');
    run[0] = '<';
    run[9999] = '>';
    // Asking for room for 10000 bytes must come before writing the answer, since the answer's size
    // is checked against the buffer.
    std::memcpy(channel_get_buffer(ch, 10000), run.data(), run.size());
    a = {qvwire::TAG_READ, 10000, {}};
    channel_write_answer(ch, p.driver, &a);
    channel_flush(ch, p.driver);

    Wire w;
    // The small answers add up to 73 bytes (17, 4, 8, 20, 16 and 8), and the READ adds 8 and
    // 10000, which makes 10081 in all.
    w.tag("OPEN").i32(9).raw("dir/a.tex").tag("FLSH").tag("SIZE").i32(123456);
    w.tag("GPIC").f32(1.5f).f32(2.5f).f32(-3.f).f32(4.f);
    w.tag("PASS").tag("PSCF").tag("FORK").tag("DONE").tag("MTIM").i32(-5);
    w.tag("READ").i32(10000).raw(run);
    std::string got = p.receive();
    EXPECT_EQ(got.size(), w.bytes.size());
    EXPECT_TRUE(got == w.bytes);
}

TEST(ChannelLayers, FramesRestoresAndEnd) {
    Pair p;
    Chan ch;
    p.send("QUARVELLEL02" + Wire().frame(0, "QUARVELLEC03").bytes);
    ASSERT_TRUE(channel_handshake(ch, p.driver));
    ASSERT_TRUE(channel_is_layers(ch));
    EXPECT_EQ(p.receive(), "QUARVELLES03") << "the driver's hello is not framed";

    EXPECT_FALSE(channel_has_pending_query(ch, p.driver, 0));
    // A query split over two frames.
    std::string seen = Wire().query("SEEN", 3).i32(2).i32(50).bytes;
    // The cut after 5 bytes leaves one byte of the time in the first frame. Frame boundaries
    // therefore carry no meaning for queries, whose bytes are joined before decoding.
    p.send(Wire().frame(0, seen.substr(0, 5)).frame(0, seen.substr(5)).bytes);
    EXPECT_TRUE(channel_has_pending_query(ch, p.driver, 1000));
    channel_query q;
    ASSERT_TRUE(channel_read_query(ch, p.driver, &q));
    EXPECT_EQ(logged(q), "0003ms: SEEN(2, 50)\n");

    // Answers go out as data frames; control records are unframed.
    channel_answer done{qvwire::TAG_DONE, 0, {}};
    channel_write_answer(ch, p.driver, &done);
    // The flush has to come before the restore, which ends the driver if answers are still
    // buffered.
    channel_flush(ch, p.driver);
    channel_layers_drop(ch, p.driver, 4);
    channel_layers_restore(ch, p.driver, 2);
    EXPECT_TRUE(channel_layers_restoring(ch));
    // The driver's frames carry a length but no counter: 4, then DONE. Control records start with
    // a negative word, which no length can be: -3 and 4 for the drop, -2 and 2 for the restore.
    // The closing 1 is the counter that frames of the new stream carry below.
    EXPECT_TRUE(p.receive() == Wire().i32(4).tag("DONE").i32(-3).i32(4).i32(-2).i32(2).i32(1).bytes);

    // Late frames of the old stream are skipped, the new stream is read.
    p.send(Wire().frame(0, Wire().query("APND", 4).i32(1).i32(3).raw("old").bytes).frame(0, "").bytes);
    // The first frame with the new counter ends the restoring state. The APND and the empty frame
    // sent before it had counter 0 and are passed over without reaching the caller.
    p.send(Wire().frame(1, Wire().query("CLOS", 5).i32(6).bytes).bytes);
    ASSERT_TRUE(channel_read_query(ch, p.driver, &q));
    EXPECT_EQ(logged(q), "0005ms: CLOS(6)\n");
    EXPECT_FALSE(channel_layers_restoring(ch));

    // The end of the current stream ends every later read; an old end does not.
    p.send(Wire().i32(0).i32(-1).bytes);
    p.send(Wire().frame(1, Wire().query("FINI", 6).bytes).bytes);
    ASSERT_TRUE(channel_read_query(ch, p.driver, &q));
    EXPECT_EQ(q.tag, qvwire::TAG_FINI);
    p.send(Wire().i32(1).i32(-1).bytes);
    // An ended stream counts as pending, because a read would return at once. Callers therefore
    // still have to look at what channel_read_query returns.
    EXPECT_TRUE(channel_has_pending_query(ch, p.driver, 1000));
    EXPECT_FALSE(channel_read_query(ch, p.driver, &q));
    EXPECT_FALSE(channel_read_query(ch, p.driver, &q));
    // The end of a stream is not the end of the connection: the peer is still there, so a restore
    // remains possible.
    EXPECT_FALSE(channel_layers_dead(ch));

    // A peer that is gone makes the channel dead; writes are dropped quietly.
    p.close_peer();
    channel_layers_restore(ch, p.driver, 1);
    channel_write_answer(ch, p.driver, &done);
    channel_flush(ch, p.driver);
    EXPECT_TRUE(channel_has_pending_query(ch, p.driver, 1000));
    EXPECT_FALSE(channel_read_query(ch, p.driver, &q));
    EXPECT_TRUE(channel_layers_dead(ch));
}

TEST(ChannelLayers, ChildAnnouncementCarriesTheLayer) {
    Pair p;
    Chan ch;
    p.send("QUARVELLEL02" + Wire().frame(0, "QUARVELLEC03").bytes);
    ASSERT_TRUE(channel_handshake(ch, p.driver));
    p.send(Wire().frame(0, Wire().query("CHLD", 8).i32(3).bytes).bytes);
    channel_query q;
    ASSERT_TRUE(channel_read_query(ch, p.driver, &q));
    EXPECT_EQ(q.pid, 3);
    // No socket is passed in layers mode. The pid field holds the layer number, and q.fid is the
    // connection itself, so closing it as one closes a forked child's socket would cut off the
    // engine.
    EXPECT_EQ(q.fid, p.driver);
}

// ---- a forking peer ----------------------------------------------------------

// The engine's side of a run with one snapshot, in a child process: raw
// blocking reads and writes on the descriptor, nothing else.
namespace peer {

bool write_all(int fd, const std::string& s) {
    for (size_t off = 0; off < s.size();) {
        // Repeats after partial writes; an error or a write of nothing gives false.
        ssize_t r = write(fd, s.data() + off, s.size() - off);
        if (r <= 0) return false;
        off += static_cast<size_t>(r);
    }
    return true;
}

bool read_n(int fd, unsigned char* out, size_t n) {
    for (size_t got = 0; got < n;) {
        ssize_t r = read(fd, out + got, n - got);
        // The stream ending before all n bytes have arrived counts as a failure, just like a read
        // error.
        if (r <= 0) return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

// Reads answer words, skipping FLSH, until one arrives; counts the FLSH words.
uint32_t answer(int fd, int* flushes) {
    for (;;) {
        unsigned char b[4];
        // _exit leaves the forked process at once, without running the exit handlers and buffered
        // output inherited from the test. Codes from 20 mark a stream that broke off, apart from
        // the step numbers engine() returns.
        if (!read_n(fd, b, 4)) _exit(20);
        uint32_t t = qvwire::get_u32(b);
        if (t != qvwire::TAG_FLSH) return t;
        ++*flushes;
    }
}

int32_t integer(int fd) {
    unsigned char b[4];
    if (!read_n(fd, b, 4)) _exit(21);
    return qvwire::get_i32(b);
}

std::string run(int fd, int32_t n) {
    std::string s(static_cast<size_t>(n), '\0');
    // An empty payload reads nothing from the socket; otherwise exactly n bytes are taken, so that
    // the next answer starts at its tag.
    if (n && !read_n(fd, reinterpret_cast<unsigned char*>(s.data()), s.size())) _exit(22);
    return s;
}

// Returns the exit status the test checks: 0 when every answer was as expected.
int engine(int fd) {
    int flushes = 0;
    if (!write_all(fd, "QUARVELLEC03")) return 1;
    unsigned char hello[12];
    if (!read_n(fd, hello, 12) || std::memcmp(hello, "QUARVELLES03", 12) != 0) return 2;
    write_all(fd, Wire().query("OPRD", 10).i32(0).str("doc.tex").i32(static_cast<int32_t>(qvwire::KIND_PRIM)).bytes);
    if (answer(fd, &flushes) != qvwire::TAG_OPEN || run(fd, integer(fd)) != "/abs/doc.tex") return 3;
    // The same READ is sent three times: here, by the child, and by the snapshot once it resumes.
    // The answers are FORK, "child bytes" and "edited bytes", which shows that each process goes
    // on from the same point with different data.
    const std::string read_query = Wire().query("READ", 11).i32(0).i32(0).i32(64).bytes;
    write_all(fd, read_query);
    if (answer(fd, &flushes) != qvwire::TAG_FORK) return 4;

    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return 5;
    pid_t child = fork();
    if (child == 0) {
        // The child carries on over the new connection, under the old number.
        dup2(sv[1], fd);
        close(sv[0]);
        close(sv[1]);
        write_all(fd, read_query);
        if (answer(fd, &flushes) != qvwire::TAG_READ || run(fd, integer(fd)) != "child bytes") _exit(30);
        write_all(fd, Wire().query("FINI", 12).bytes);
        _exit(answer(fd, &flushes) == qvwire::TAG_DONE ? 0 : 31);
    }
    std::string chld = Wire().query("CHLD", 11).i32(child).bytes;
    // The CHLD is 12 bytes (tag, time and process id) and must leave in one send together with the
    // driver's end of the new socket.
    if (qvl_chan_send_fd(fd, chld.data(), chld.size(), sv[0]) != 12) return 6;
    if (answer(fd, &flushes) != qvwire::TAG_DONE) return 7;
    close(sv[0]);
    int status = 0;
    // The snapshot stands still until the child has ended, and takes the child's exit status as
    // one of its own steps.
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return 8;
    // The driver sees the end of the child's stream only when every copy of this end is closed,
    // the snapshot's included.
    close(sv[1]);
    // Resumed: the same READ again on the snapshot's own connection.
    write_all(fd, read_query);
    if (answer(fd, &flushes) != qvwire::TAG_READ || run(fd, integer(fd)) != "edited bytes") return 9;
    write_all(fd, Wire().query("FINI", 13).bytes);
    if (answer(fd, &flushes) != qvwire::TAG_DONE) return 10;
    // The driver sends this process two FLSH words, one before the DONE and one before the last
    // READ answer. The child counts in its own copy of the variable.
    return flushes == 2 ? 0 : 11;
}

}  // namespace peer

void answer_run(channel* ch, int fd, uint32_t tag, const std::string& bytes) {
    // The payload must be in the buffer before the answer is written, and the flush is needed
    // because the peer blocks until the bytes arrive.
    std::memcpy(channel_get_buffer(ch, static_cast<int32_t>(bytes.size())), bytes.data(), bytes.size());
    channel_answer a{};
    a.tag = tag;
    a.value = static_cast<int32_t>(bytes.size());
    channel_write_answer(ch, fd, &a);
    channel_flush(ch, fd);
}

void answer_word(channel* ch, int fd, uint32_t tag) {
    channel_answer a{};
    a.tag = tag;
    channel_write_answer(ch, fd, &a);
    channel_flush(ch, fd);
}

TEST(ChannelSnapshot, ForkingPeerAnnouncesItsChildAndResumes) {
    Pair p;
    // Empties the output buffers before the fork, so that the new process does not inherit text it
    // could print a second time.
    std::fflush(nullptr);
    pid_t engine = fork();
    ASSERT_GE(engine, 0);
    if (engine == 0) {
        close(p.driver);
        _exit(peer::engine(p.peer));
    }
    // Only the engine process may hold the peer's end from here on; a copy kept by the test would
    // hide the engine's exit from the driver.
    p.close_peer();
    Chan ch;
    ASSERT_TRUE(channel_handshake(ch, p.driver));
    channel_query q;
    ASSERT_TRUE(channel_read_query(ch, p.driver, &q));
    EXPECT_EQ(logged(q), "0010ms: OPRD(0, \"doc.tex\")\n");
    answer_run(ch, p.driver, qvwire::TAG_OPEN, "/abs/doc.tex");
    ASSERT_TRUE(channel_read_query(ch, p.driver, &q));
    EXPECT_EQ(logged(q), "0011ms: READ(0, 0, 64)\n");
    answer_word(ch, p.driver, qvwire::TAG_FORK);

    ASSERT_TRUE(channel_read_query(ch, p.driver, &q));
    ASSERT_EQ(q.tag, qvwire::TAG_CHLD);
    EXPECT_EQ(q.time, 11);
    EXPECT_GT(q.pid, 0);
    // Saved because the next read overwrites q. The test now owns this socket and closes it once
    // the child is done.
    int child_fd = q.fid;
    ASSERT_GE(child_fd, 0);
    channel_write_ask(ch, p.driver, qvwire::TAG_FLSH);  // skipped by the snapshot, counted
    answer_word(ch, p.driver, qvwire::TAG_DONE);

    // The child talks on the passed socket; the channel is reset for it.
    channel_reset(ch);
    ASSERT_TRUE(channel_read_query(ch, child_fd, &q));
    EXPECT_EQ(logged(q), "0011ms: READ(0, 0, 64)\n");
    answer_run(ch, child_fd, qvwire::TAG_READ, "child bytes");
    ASSERT_TRUE(channel_read_query(ch, child_fd, &q));
    EXPECT_EQ(q.tag, qvwire::TAG_FINI);
    answer_word(ch, child_fd, qvwire::TAG_DONE);
    EXPECT_FALSE(channel_read_query(ch, child_fd, &q)) << "the child has ended";
    close(child_fd);

    // Back on the snapshot, which asks its READ again.
    channel_reset(ch);
    ASSERT_TRUE(channel_read_query(ch, p.driver, &q));
    EXPECT_EQ(logged(q), "0011ms: READ(0, 0, 64)\n");
    channel_write_ask(ch, p.driver, qvwire::TAG_FLSH);
    answer_run(ch, p.driver, qvwire::TAG_READ, "edited bytes");
    ASSERT_TRUE(channel_read_query(ch, p.driver, &q));
    EXPECT_EQ(logged(q), "0013ms: FINI");
    answer_word(ch, p.driver, qvwire::TAG_DONE);

    int status = 0;
    ASSERT_EQ(waitpid(engine, &status, 0), engine);
    ASSERT_TRUE(WIFEXITED(status));
    // The status is the number engine() returned: 8, for instance, means that the child failed,
    // and 11 that the FLSH count was wrong.
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the peer's step that failed";
}

// ---- broken peers ---------------------------------------------------------------

// Feeds `bytes` (with a descriptor on the first piece when asked) and reads queries until the end.
void read_all(const std::string& bytes, bool pass_fd = false, const std::string& second = "") {
    Pair p;
    Chan ch;
    int sv[2];
    socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
    p.send(bytes, pass_fd ? sv[0] : -1);
    // A second piece always carries a descriptor of its own, which is how a case makes two arrive.
    if (!second.empty()) p.send(second, sv[1]);
    p.close_peer();
    channel_query q;
    // With the peer closed the loop ends at the end of the stream. Input that is wrongly accepted
    // thus returns normally, and the surrounding death test fails instead of hanging.
    while (channel_read_query(ch, p.driver, &q)) {
    }
}

TEST(ChannelDeathTest, BrokenPeersEndTheDriver) {
    const int32_t tex = static_cast<int32_t>(qvwire::KIND_TEX);
    // One broken query per case. The message is a regular expression, so brackets in the expected
    // text are escaped.
    struct Case {
        const char* what;
        std::string bytes;
        const char* message;
    } cases[] = {
        {"unknown tag", Wire().query("ABCD", 0).bytes, "unexpected tag: ABCD"},
        {"negative run", Wire().query("APND", 0).i32(1).i32(-5).bytes, "APND of -5 bytes"},
        {"huge run", Wire().query("APND", 0).i32(1).i32(0x7FFFFFFF).bytes, "APND of 2147483647 bytes"},
        {"append id", Wire().query("APND", 0).i32(1024).i32(1).bytes, "APND with file id 1024"},
        {"open id", Wire().query("OPRD", 0).i32(1024).str("a").i32(tex).bytes, "OPRD with file id 1024"},
        {"terminal id on read", Wire().query("CLOS", 0).i32(-1).bytes, "CLOS with file id -1"},
        {"negative read size", Wire().query("READ", 0).i32(1).i32(0).i32(-1).bytes, "READ\\(1, 0, -1\\)"},
        {"negative seen", Wire().query("SEEN", 0).i32(1).i32(-2).bytes, "SEEN\\(1, -2\\)"},
        {"oversized path", Wire().query("OPRD", 0).i32(1).str(std::string(5000, 'a')).i32(tex).bytes,
         "path longer than 4095 bytes"},
        {"oversized message", Wire().query("HALT", 0).raw(std::string(5000, 'm')).bytes,
         "message longer than 4095 bytes"},
        {"child without descriptor", Wire().query("CHLD", 0).i32(7).bytes, "CHLD\\(pid:7\\) without a descriptor"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The abort line may follow several lines later, and a dot need not match a line break,
        // hence the explicit alternative between the two texts.
        EXPECT_DEATH(read_all(c.bytes), std::string(c.message) + "(.|\n)*Aborting from sprotocol:");
    }
    // The FINI does not claim the first descriptor, so it is still parked when the second one
    // arrives.
    EXPECT_DEATH(read_all(Wire().query("FINI", 0).bytes, true, Wire().query("FINI", 1).bytes),
                 "a second descriptor");
    // A descriptor is passed as well, so the process id of 0 is the only thing wrong with this
    // query.
    EXPECT_DEATH(read_all(Wire().query("CHLD", 0).i32(0).query("FINI", 0).bytes, true), "CHLD with process id 0");
    // Peeking has no way to report the end and treats it as fatal, while channel_read_query
    // returns false in the same state.
    EXPECT_DEATH(
        {
            Pair p;
            Chan ch;
            p.close_peer();
            channel_peek_query(ch, p.driver);
        },
        "end of stream where a query was expected");
    EXPECT_DEATH(
        {
            Pair p;
            Chan ch;
            channel_write_ask(ch, p.driver, qvwire::TAG_DONE);
        },
        "ask DONE \\(only FLSH\\)");
    // APND exists only as a query, so it is refused when it is used as the tag of an answer.
    EXPECT_DEATH(
        {
            Pair p;
            Chan ch;
            channel_answer a{};
            a.tag = qvwire::TAG_APND;
            channel_write_answer(ch, p.driver, &a);
        },
        "answer tag APND");
    // No room was asked for with channel_get_buffer, so a new channel refuses 300 bytes, while the
    // test above sends 10000 after asking for them.
    EXPECT_DEATH(
        {
            Pair p;
            Chan ch;
            channel_answer a{};
            a.tag = qvwire::TAG_READ;
            a.value = 300;  // more than the payload buffer holds
            channel_write_answer(ch, p.driver, &a);
        },
        "READ answer of 300 bytes");
    // The buffered FLSH is the 4 bytes named in the message. A restore must not overtake them, as
    // they were meant for the stream it abandons.
    EXPECT_DEATH(
        {
            Pair p;
            Chan ch;
            p.send("QUARVELLEL02" + Wire().frame(0, "QUARVELLEC03").bytes);
            channel_handshake(ch, p.driver);
            channel_write_ask(ch, p.driver, qvwire::TAG_FLSH);
            channel_layers_restore(ch, p.driver, 1);
        },
        "\\[channel\\] restore with 4 unflushed bytes");
}

}  // namespace
