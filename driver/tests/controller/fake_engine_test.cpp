// The fake engine's end of the channel, with this test as the driver: the
// order of its requests (one pending SEEN, the terminal's output before the
// file's), lowest-free file ids, and read buffers dropped on FLSH.
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform.h"
#include "qvcommon/channel_wire.h"
#include "qvtest/support.h"

namespace {

namespace fs = std::filesystem;
using namespace qvwire;

// Reads requests and writes answers over one descriptor, decoding the requests into text the test
// can compare. It does not own the descriptor, so the test closes it itself.
class Peer {
public:
    explicit Peer(int fd) : fd_(fd) {}
    // Loops because recv may hand over fewer bytes than asked for. Each wait is limited to 5000
    // ms, so a stalled engine fails the test instead of hanging it. False means a timeout, an
    // error or a closed channel, and part of the buffer may already be filled.
    bool get(void* p, size_t n) {
        auto* b = static_cast<char*>(p);
        while (n > 0) {
            pollfd pf{fd_, POLLIN, 0};
            if (poll(&pf, 1, 5000) <= 0) return false;
            ssize_t r = recv(fd_, b, n, 0);
            if (r <= 0) return false;
            b += r;
            n -= static_cast<size_t>(r);
        }
        return true;
    }
    // The result of get is ignored; the zeroed buffer makes the word 0 when nothing arrives.
    int32_t word() {
        unsigned char b[4] = {};
        get(b, 4);
        return get_i32(b);
    }
    // Reads up to a zero byte, which is consumed but not stored. A failed read ends the string as
    // well.
    std::string string() {
        std::string s;
        char c;
        while (get(&c, 1) && c) s.push_back(c);
        return s;
    }
    // The whole answer must go out in one send. A failed ASSERT_EQ returns from this method only,
    // so the test itself runs on.
    void put(const std::string& bytes) { ASSERT_EQ(send(fd_, bytes.data(), bytes.size(), 0), (ssize_t)bytes.size()); }
    static std::string w(int32_t v) {
        unsigned char b[4];
        put_i32(b, v);
        return std::string(reinterpret_cast<char*>(b), 4);
    }
    static std::string tag(const char* t) { return std::string(t, 4); }
    // Builds tag, length word and bytes: "OPEN" with the 7 bytes of "doc.log" takes 4 + 4 + 7 = 15
    // bytes.
    static std::string run(const char* t, const std::string& bytes) {
        return tag(t) + w(static_cast<int32_t>(bytes.size())) + bytes;
    }

    // The next query in a readable form: "TAG id fields..."; empty at the end.
    std::string query(std::string* payload = nullptr) {
        char t[5] = {};
        if (!get(t, 4)) return "";
        word();  // time
        std::string q = t;
        std::string name = t;
        if (name == "OPRD" || name == "OPCF" || name == "OPWR") {
            int32_t id = word();
            std::string path = string();
            char kind[5] = {};
            get(kind, 4);
            // Zero bytes become dots so that a short kind can be compared as text, for example
            // "TEX" and a zero byte give "TEX.".
            for (char& c : kind)
                if (c == 0) c = '.';
            // The loop above also turned the terminator into a dot, so it has to be put back.
            kind[4] = 0;
            q += " " + std::to_string(id) + " " + path + " " + kind;
        } else if (name == "READ") {
            // Declarators are evaluated from left to right, which keeps the three reads in wire
            // order. Calling word() inside the concatenation below would not guarantee that.
            int32_t id = word(), pos = word(), size = word();
            q += " " + std::to_string(id) + " " + std::to_string(pos) + " " + std::to_string(size);
        } else if (name == "SEEN") {
            int32_t id = word(), pos = word();
            q += " " + std::to_string(id) + " " + std::to_string(pos);
        } else if (name == "APND") {
            int32_t id = word(), len = word();
            std::string data(static_cast<size_t>(len), '\0');
            get(data.data(), data.size());
            q += " " + std::to_string(id) + " " + data;
            if (payload) *payload = data;
        } else if (name == "CLOS") {
            q += " " + std::to_string(word());
        }
        // A tag without a branch above, such as FINI, comes back alone, with no fields read.
        return q;
    }

private:
    int fd_;
};

TEST(FakeEngine, RequestOrderFileIdsAndFlushedBuffers) {
    qvtest::TempDir dir;
    std::string fake = qvtest::program("fake-xetex").string();
    char* argv[] = {fake.data(), const_cast<char*>("-texlive"), const_cast<char*>("-quarvelle"),
                    const_cast<char*>("doc.tex"), nullptr};
    int fd = -1, failure = 0;
    qvl_proc* proc = qvl_spawn_with_channel(argv, "QUARVELLE_FD", &fd, &failure);
    ASSERT_NE(proc, nullptr);
    Peer peer(fd);
    peer.put(SERVER_HELLO);
    char hello[HELLO_SIZE];
    ASSERT_TRUE(peer.get(hello, HELLO_SIZE));
    EXPECT_EQ(std::string(hello, HELLO_SIZE), CLIENT_HELLO);

    const std::string doc = "message a\nstat x\nstat y\nmessage b\n";
    std::vector<std::string> seen;
    // Takes one request, compares it and then answers. SEEN gets an empty answer because the
    // engine waits for none.
    auto expect = [&](const std::string& want, const std::string& answer) {
        std::string q = peer.query();
        seen.push_back(q);
        EXPECT_EQ(q, want);
        peer.put(answer);
    };
    const std::string done = Peer::tag("DONE"), pass = Peer::tag("PASS");
    expect("OPWR 0 doc.log OLOG", Peer::run("OPEN", "doc.log"));
    expect("APND -1 This is fake-xetex\n", done);  // the terminal first
    expect("APND 0 This is fake-xetex\n", done);
    expect("OPRD 1 doc.tex PRIM", Peer::run("OPEN", "doc.tex"));
    expect("APND -1 (doc.tex", done);
    expect("APND 0 (doc.tex", done);
    expect("READ 1 0 64", Peer::run("READ", doc));
    // "stat x": one SEEN with the furthest position, the output, then the open.
    expect("SEEN 1 17", "");
    expect("APND -1 a\n", done);
    expect("APND 0 a\n", done);
    // Two FLSH before the answer: the engine drops the block it holds.
    expect("OPRD 2 x TEX.", Peer::tag("FLSH") + Peer::tag("FLSH") + pass);
    expect("APND 0 stat x: not found\n", done);
    // "message a\n" is 10 bytes and "stat x\n" is 7, so reading resumes at 17. The dropped block
    // held all 34 bytes; without the flushes this request would not be needed.
    expect("READ 1 17 64", Peer::run("READ", doc.substr(17)));
    expect("SEEN 1 24", "");
    expect("OPRD 2 y TEX.", pass);  // id 2 is free again: the lowest one is taken
    expect("SEEN 1 34", "");
    expect("APND -1 b\n", done);
    // No READ came between the two outputs, so the log gets both in one append.
    expect("APND 0 stat y: not found\nb\n", done);
    // A run of length 0 tells the engine that the file ends here.
    expect("READ 1 34 64", Peer::run("READ", ""));
    expect("CLOS 1", done);
    expect("APND -1 )\nNo pages of output.\n", done);
    expect("APND 0 )\nNo pages of output.\n", done);
    expect("CLOS 0", done);
    expect("FINI", done);
    EXPECT_EQ(peer.query(), "") << "the engine ends after FINI";
    int status = 0;
    waitpid(qvl_proc_pid(proc), &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    qvl_proc_free(proc);
    qvl_collect_dropped();
    close(fd);
}

}  // namespace
