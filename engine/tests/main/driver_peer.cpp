/*
 * Plays the driver's end of the channel for engine tests. A forked child runs engine code on one
 * end of a socket pair, while the parent reads its requests from the other end and answers them
 * from files in memory. A fork announced by the engine makes the serving loop run a nested loop,
 * on a new connection, before it goes on with the first one. Each loop works on its own copy of
 * the open names and outputs, so what a child writes never shows in the resumed snapshot.
 */
#include "driver_peer.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "bridge_input.h"
#include "bridge_output.h"
#include "channel_client.h"
#include "xetex.h"

namespace qxtest {

using namespace qvwire;

int engine_channel_fd = -1;

// The forked child inherits the test process's memory, so state left by earlier tests is cleared
// before connecting. engine_channel_fd must be set first.
void connect_engine() {
    std::memset(qx::allocated, 0, sizeof qx::allocated);
    qx::set_output_capture(nullptr);
    qx::quarvelle = qx::qvl_connect(engine_channel_fd);
}

std::string word(int32_t v) {
    unsigned char b[4];
    put_i32(b, v);
    // The explicit length keeps zero bytes: word(1) is 01 00 00 00, not a one-byte string.
    return std::string(reinterpret_cast<char*>(b), 4);
}

// ---- Connection ------------------------------------------------------------------

Connection::Connection(int fd) : fd_(fd), ch_(channel_new()) {}

Connection::~Connection() {
    channel_free(ch_);
    if (fd_ >= 0) ::close(fd_);
}

bool Connection::handshake() { return channel_handshake(ch_, fd_); }

// Waiting and reading are separate steps so that a silent engine can be told from a closed stream:
// only the first failure sets timed_out_. On either failure last_ keeps the previous request.
bool Connection::next(channel_query* q, int timeout_ms) {
    timed_out_ = false;
    if (!channel_has_pending_query(ch_, fd_, timeout_ms)) {
        timed_out_ = true;
        return false;
    }
    if (!channel_read_query(ch_, fd_, q)) return false;
    last_ = *q;
    return true;
}

std::string Connection::describe_next() {
    channel_query q;
    if (!next(&q)) return timed_out_ ? "(timed out)" : "";
    return FileServer::describe(q);
}

namespace {
void answer(channel* ch, int fd, uint32_t tag, int32_t value = 0) {
    channel_answer a{};
    a.tag = tag;
    a.value = value;
    channel_write_answer(ch, fd, &a);
    channel_flush(ch, fd);
}
}  // namespace

void Connection::open(const std::string& path) {
    // The bytes must be in the channel's buffer before the answer is written, whose value gives
    // their count.
    unsigned char* b = channel_get_buffer(ch_, static_cast<int32_t>(path.size()));
    std::memcpy(b, path.data(), path.size());
    answer(ch_, fd_, TAG_OPEN, static_cast<int32_t>(path.size()));
}

void Connection::data(const std::string& bytes) {
    unsigned char* b = channel_get_buffer(ch_, static_cast<int32_t>(bytes.size()));
    std::memcpy(b, bytes.data(), bytes.size());
    answer(ch_, fd_, TAG_READ, static_cast<int32_t>(bytes.size()));
}

void Connection::plain(uint32_t tag) { answer(ch_, fd_, tag); }
void Connection::value(uint32_t tag, int32_t v) { answer(ch_, fd_, tag, v); }

void Connection::box(float x, float y, float w, float h) {
    channel_answer a{};
    a.tag = TAG_GPIC;
    // The floats travel as bit patterns in integer fields, not rounded: 1.0f is sent as
    // 0x3F800000.
    a.value = static_cast<int32_t>(float_bits(x));
    a.more[0] = static_cast<int32_t>(float_bits(y));
    a.more[1] = static_cast<int32_t>(float_bits(w));
    a.more[2] = static_cast<int32_t>(float_bits(h));
    channel_write_answer(ch_, fd_, &a);
    channel_flush(ch_, fd_);
}

void Connection::flsh() {
    channel_write_ask(ch_, fd_, TAG_FLSH);
    channel_flush(ch_, fd_);
}

void Connection::raw(const std::string& bytes) {
    // Bypasses the channel's buffer; the other senders flush at once, so nothing is overtaken.
    // MSG_NOSIGNAL makes a closed peer a failed assertion instead of a SIGPIPE that ends the test.
    ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

// ---- EngineProcess -----------------------------------------------------------------

EngineProcess::EngineProcess(std::function<int()> body, bool handshake) {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) std::abort();
    const char* tmp = std::getenv("TMPDIR");
    std::string err_template = std::string(tmp && *tmp ? tmp : "/tmp") + "/qx-engine-errXXXXXX";
    int err_fd = ::mkstemp(err_template.data());
    // Copied only now because mkstemp replaces the X's in place.
    err_path_ = err_template;
    // Output still buffered at the fork would be written twice, once by each process.
    std::fflush(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
        ::close(ends[0]);
        ::dup2(err_fd, STDERR_FILENO);
        ::close(err_fd);
        engine_channel_fd = ends[1];
        // Runs while the parent is in handshake() below; each side needs the other's half.
        if (handshake) connect_engine();
        int status = body();
        // _exit skips the stdio flush, so it is done by hand.
        std::fflush(nullptr);
        ::_exit(status);
    }
    ::close(err_fd);
    ::close(ends[1]);
    // The parent has closed ends[1] by now; if it kept it, the child's exit would not show as the
    // end of the stream.
    conn_ = std::make_unique<Connection>(ends[0]);
    if (handshake) {
        EXPECT_TRUE(conn_->handshake());
    }
}

EngineProcess::~EngineProcess() {
    // -2 means the child has not been reaped, so the pid is still its own. After wait() the number
    // may belong to another process.
    if (status_ == -2) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    ::unlink(err_path_.c_str());
}

int EngineProcess::wait(int timeout_ms) {
    if (status_ != -2) return status_;
    // Polls every 2 ms; with a timeout of 5 it checks at 0, 2, 4 and 6, then kills. A child ended
    // by signal 9 gives 137.
    for (int waited = 0;; waited += 2) {
        int st = 0;
        pid_t r = ::waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            return status_;
        }
        if (waited >= timeout_ms) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            status_ = -1;
            return status_;
        }
        ::usleep(2000);
    }
}

std::string EngineProcess::errors() const {
    std::ifstream in(err_path_, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// ---- FileServer ----------------------------------------------------------------------

std::string FileServer::describe(const channel_query& q) {
    std::string d = query_to_string(q.tag);
    auto num = [&](int32_t v) { d += " " + std::to_string(v); };
    switch (q.tag) {
    case TAG_OPRD:
    case TAG_OPCF:
    case TAG_OPWR: {
        num(q.fid);
        // Four letters and the terminator.
        char kind[5];
        tag_letters(q.kind, kind);
        d += std::string(" ") + q.path + " " + kind;
        break;
    }
    case TAG_READ:
        num(q.fid);
        num(q.pos);
        num(q.size);
        break;
    case TAG_SEEN:
        num(q.fid);
        num(q.pos);
        break;
    case TAG_APND:
        num(q.fid);
        d += " " + std::string(reinterpret_cast<const char*>(q.data), static_cast<size_t>(q.length));
        break;
    case TAG_CLOS:
    case TAG_SIZE:
    case TAG_FSIZ:
    case TAG_MTIM:
    case TAG_PDFN:
        num(q.fid);
        break;
    case TAG_GPIC:
        d += std::string(" ") + q.path;
        num(q.type);
        num(q.page);
        break;
    case TAG_MPIC:
        num(q.fid);
        num(q.type);
        num(q.page);
        break;
    case TAG_HALT:
        d += std::string(" ") + q.path;
        break;
    default:
        break;
    }
    return d;
}

namespace {
std::string lower(std::string s) {
    // tolower is undefined for negative char values, hence the unsigned cast.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}
}  // namespace

FileServer::Outcome FileServer::serve(Connection& conn) { return serve_with(conn, State{}); }

// The state is passed by value: a nested fork overwrites at_fork_ while this child's loop keeps
// its own copy.
FileServer::Outcome FileServer::serve_child(Connection& child) { return serve_with(child, at_fork_); }

FileServer::Outcome FileServer::serve_with(Connection& conn, State st) {
    Outcome out;
    // Served content: files written by the engine first, then the driver's own.
    auto content = [&](const std::string& name) -> const std::string* {
        if (auto it = st.outputs.find(name); it != st.outputs.end()) return &it->second;
        // Read live rather than kept in State, so an edit made in on_child reaches the resumed
        // snapshot's next READ.
        if (auto it = files.find(name); it != files.end()) return &it->second;
        return nullptr;
    };
    auto folded_match = [&](const std::string& name) -> std::string {
        for (const auto& [key, bytes] : files)
            if (lower(key) == lower(name)) return key;
        return {};
    };
    channel_query q;
    // FINI and HALT do not leave the loop; it ends when next() fails.
    while (conn.next(&q)) {
        out.requests.push_back(describe(q));
        switch (q.tag) {
        case TAG_OPRD:
            if (content(q.path) != nullptr) {
                st.open_names[q.fid] = q.path;
                conn.open(q.path);
            } else {
                // With chap.tex served, a request for Chap.tex gets PSCF, and OPCF then opens it
                // as chap.tex.
                conn.plain(folded_match(q.path).empty() ? TAG_PASS : TAG_PSCF);
            }
            break;
        case TAG_OPCF: {
            std::string key = folded_match(q.path);
            if (key.empty()) {
                conn.plain(TAG_PASS);
            } else {
                st.open_names[q.fid] = key;
                conn.open(key);
            }
            break;
        }
        case TAG_OPWR:
            // Creates or empties the entry, which from now on hides a driver file of the same
            // name.
            st.outputs[q.path].clear();
            st.open_names[q.fid] = q.path;
            conn.open(q.path);
            break;
        case TAG_READ: {
            const std::string name = st.open_names[q.fid];
            // FORK carries no data, so the READ is asked again and fork_at is called again; it
            // must return false at some point or the forking goes on.
            if (fork_at && fork_at(name, q.pos)) {
                conn.plain(TAG_FORK);
                break;
            }
            const std::string* bytes = content(name);
            std::string part;
            // Of a 1500-byte file, a READ at 1024 for 1024 bytes gets 476; at 1500 or beyond it
            // gets an empty answer.
            if (bytes != nullptr && static_cast<size_t>(q.pos) < bytes->size())
                part = bytes->substr(static_cast<size_t>(q.pos), static_cast<size_t>(q.size));
            conn.data(part);
            break;
        }
        // Gets no answer; one sent here would be taken for the reply to a later request.
        case TAG_SEEN:
            break;
        case TAG_APND:
            if (q.fid == TERMINAL_ID)
                st.terminal.append(reinterpret_cast<const char*>(q.data), static_cast<size_t>(q.length));
            else
                st.outputs[st.open_names[q.fid]].append(reinterpret_cast<const char*>(q.data),
                                                        static_cast<size_t>(q.length));
            conn.plain(TAG_DONE);
            break;
        case TAG_CLOS:
            conn.plain(TAG_DONE);
            break;
        case TAG_SIZE:
        case TAG_FSIZ: {
            const std::string* bytes = content(st.open_names[q.fid]);
            conn.value(TAG_SIZE, bytes ? static_cast<int32_t>(bytes->size()) : -1);
            break;
        }
        case TAG_MTIM:
            conn.value(TAG_MTIM, mtime);
            break;
        case TAG_PDFN:
            conn.value(TAG_SIZE, 0);
            break;
        case TAG_GPIC:
        case TAG_MPIC:
            conn.plain(TAG_PASS);
            break;
        case TAG_HALT:
            out.halt = q.path;
            conn.plain(TAG_DONE);
            break;
        case TAG_FINI:
            out.finished = true;
            conn.plain(TAG_DONE);
            break;
        case TAG_CHLD: {
            conn.plain(TAG_DONE);
            // Here fid holds the new connection's descriptor, which is closed when this block
            // ends.
            Connection child(q.fid);
            // Must precede both branches, as serve_child starts from it.
            at_fork_ = st;
            if (on_child) {
                on_child(child, static_cast<pid_t>(q.pid));
            } else {
                // The child is served to its end before it is appended, so in a chain the
                // innermost child comes first.
                children.push_back(serve_child(child));
            }
            break;
        }
        default:
            break;
        }
    }
    out.ok = out.finished || !out.halt.empty();
    out.terminal = st.terminal;
    out.outputs = st.outputs;
    return out;
}

int open_descriptor_count() {
    int n = 0;
    DIR* d = ::opendir("/proc/self/fd");
    if (d == nullptr) return -1;
    while (dirent* e = ::readdir(d)) {
        // Skips "." and "..". With 0, 1 and 2 open, the listing also shows its own descriptor, so
        // n is 4 and the result 3.
        if (e->d_name[0] != '.') ++n;
    }
    ::closedir(d);
    return n - 1;  // the listing's own descriptor
}

}  // namespace qxtest
