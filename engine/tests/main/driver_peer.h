// Tests that play the preview driver against the engine's channel client, with
// the driver's own end of the channel (driver/controller/channel.*).
//
// EngineProcess forks the test process: the child connects the client on its end
// of a socket pair and runs the given engine-side code, then ends with the code's
// status (it never returns into the test). The parent holds a Connection to it and
// answers its requests. A fork snapshot hands the driver a new connection in CHLD:
// Connection::adopt makes a Connection of it.
//
// FileServer answers requests the way the driver does, from files held in memory:
// it serves reads, holds outputs, and can answer chosen READs with FORK, keeping
// each snapshot's outputs so that they are restored when the snapshot resumes.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "channel.h"

namespace qxtest {

// One connection to one engine process.
class Connection {
public:
    explicit Connection(int fd);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    int fd() const { return fd_; }
    // The driver's half of the handshake; false when the engine's hello was wrong.
    bool handshake();
    // The next request; false when the engine closed its end or nothing came within
    // the time limit (timed_out() tells which).
    bool next(channel_query* q, int timeout_ms = 20000);
    bool timed_out() const { return timed_out_; }
    // The next request in a readable form: "TAG fields...", e.g. "OPRD 0 doc.tex TEX.",
    // "READ 1 0 1024", "APND -1 text", "CHLD 4711"; "" at the end of the stream.
    std::string describe_next();
    // The last request read, its descriptor (CHLD) kept for adopt().
    const channel_query& last() const { return last_; }

    // Answers; each is flushed to the socket at once.
    void open(const std::string& path);
    void data(const std::string& bytes);  // READ answer
    void plain(uint32_t tag);             // PASS, PSCF, FORK, DONE
    void value(uint32_t tag, int32_t v);  // SIZE, MTIM
    void box(float x, float y, float w, float h);  // GPIC answer
    void flsh();
    // Raw bytes, for answers the driver would never write.
    void raw(const std::string& bytes);

private:
    int fd_;
    channel* ch_;
    channel_query last_{};
    bool timed_out_ = false;
};

// The engine side in a child process; its status once it has ended.
class EngineProcess {
public:
    // Runs body in a forked child connected over a fresh socket pair; body's result is
    // the child's exit status. When handshake is true the child connects the client
    // (qvl_connect) and the parent answers the handshake before the constructor returns.
    explicit EngineProcess(std::function<int()> body, bool handshake = true);
    ~EngineProcess();
    Connection& conn() { return *conn_; }
    pid_t pid() const { return pid_; }
    // Waits for the child to end (at most timeout_ms); its exit status, or 128 + the
    // signal that ended it, or -1 on timeout (the child is then killed).
    int wait(int timeout_ms = 20000);
    // What the child wrote on its standard error (its messages and diagnostics).
    std::string errors() const;

private:
    pid_t pid_ = -1;
    int status_ = -2;
    std::unique_ptr<Connection> conn_;
    std::string err_path_;
};

std::string word(int32_t v);  // four little-endian bytes

// Answers an engine's requests from files in memory until it sends FINI or HALT.
class FileServer {
public:
    // Files the driver serves, by the name the engine asks for (exact match). Files the
    // engine writes are served back under the name it wrote them with.
    std::map<std::string, std::string> files;
    // A name that matches a file only without regard to case is answered PSCF, and
    // OPCF then serves that file under its own name.
    // The modification time answered for every file.
    int32_t mtime = 1000000000;
    // Called for every READ (file name, position); true answers FORK.
    std::function<bool(const std::string&, int32_t)> fork_at;
    // Called when a snapshot's child has been announced: the test drives the child on
    // its connection (serve_child runs it to its end) and decides when it ends. After
    // the call returns the child must have ended; the snapshot, whose outputs are kept
    // as they were at the fork, is then served on. Without it the child is served to
    // its end.
    std::function<void(Connection& child, pid_t pid)> on_child;

    struct Outcome {
        bool finished = false;   // FINI
        std::string halt;        // HALT's message
        std::string terminal;
        std::map<std::string, std::string> outputs;  // by name, as of the end
        std::vector<std::string> requests;           // every request, described
        bool ok = false;         // ended with FINI or HALT (not a broken stream)
    };
    // Serves one connection to its end.
    Outcome serve(Connection& conn);
    // Inside on_child: serves the announced child, starting from the state the driver
    // held at the fork.
    Outcome serve_child(Connection& child);
    // What every snapshot child served so far came to, in the order they ended.
    std::vector<Outcome> children;

    // A request in a readable form (see Connection::describe_next).
    static std::string describe(const channel_query& q);

private:
    struct State {
        std::map<int32_t, std::string> open_names;  // id -> name (inputs and outputs)
        std::map<std::string, std::string> outputs;
        std::string terminal;
    };
    Outcome serve_with(Connection& conn, State state);
    State at_fork_;
};

// In the engine's child process: the descriptor of its end of the channel.
extern int engine_channel_fd;
// In the engine's child process: connects the client and starts the bridge afresh
// (no ids taken, no output capture).
void connect_engine();

// Descriptors this process has open.
int open_descriptor_count();

}  // namespace qxtest
