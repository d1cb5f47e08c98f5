// EventWriter: the only writer of the daemon's standard output in serve mode. Events are
// queued without blocking and written, one compact JSON line each and flushed, by one
// thread ("vornd-protocol"). The writer keeps the promise that an op's "done" is the last
// event the host sees for that op: later events naming a finished op id are dropped (and
// reported on standard error) until the server announces that the id begins again.
// A growing queue is reported the first time it reaches each of the depths 1,000,
// 10,000, 100,000 and 1,000,000.
//
// Shutdown drains what was queued before it for as long as the host reads: every op
// answered before the session ended has its answer written, however slowly the host takes
// them. It gives up only on a host that has read nothing for `drain_wait` (the output took
// no byte for that long), and then lets the thread run on detached, still blocked on it.
//
// An event is queued as its line (its JSON text, made on the sender's thread), with the
// two members the done filter reads, and holds its bytes in the session's backlog (when
// one is given) until it has been written or dropped: a host that stops reading then
// stops the reading of its input (base/backlog.h), while the senders never wait.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "backlog.h"
#include "channel.h"
#include "spawn.h"

namespace vornd::protocol {

struct WriterMsg {
    struct Event {
        std::string line;                  // the event's compact JSON and its line feed
        std::optional<std::string> op_id;  // its "op_id", when that is a string
        std::optional<std::string> ev;     // its "ev", when that is a string
        Backlog::Hold hold;
        // The event as it is written.
        static Event of(const nlohmann::json& v);
    };
    // An op with this id was accepted: forget that the id is done.
    struct Begin {
        std::string op_id;
    };
    // Write what is queued before this, acknowledge, and stop.
    struct Shutdown {};
    std::variant<Event, Begin, Shutdown> kind;
};

// The done ids remembered: after each "done" at most this many.
inline constexpr std::size_t kDoneMemory = 4096;

class EventWriter {
public:
    struct Options {
        int out_fd = 1;                                         // where events go
        std::function<void(std::string_view)> warn;             // direct warnings; standard error when empty
        std::chrono::milliseconds drain_wait{3000};             // shutdown's bound on a host reading nothing
        std::shared_ptr<Backlog> backlog;                       // where queued events count; none when empty
    };

    EventWriter();
    explicit EventWriter(Options opt);
    ~EventWriter();
    EventWriter(const EventWriter&) = delete;
    EventWriter& operator=(const EventWriter&) = delete;

    // Never blocks, never fails; a message for a writer thread that is gone is dropped.
    // An event's bytes go into the backlog here unless it already holds them.
    void send(WriterMsg msg);
    void event(const nlohmann::json& v) { send(WriterMsg{WriterMsg::Event::of(v)}); }
    void begin(std::string op_id) { send(WriterMsg{WriterMsg::Begin{std::move(op_id)}}); }

    // Drains and stops the thread, or abandons it once the output has taken nothing for
    // `drain_wait`. A second call does nothing.
    void shutdown();

    // Messages sent and not yet taken by the thread.
    std::uint64_t depth() const { return progress_->depth.load(); }

private:
    struct Ack {};
    // What the writer thread tells the senders' side.
    struct Progress {
        std::atomic<std::uint64_t> depth{0};
        // The instant the output last took bytes (steady-clock ticks; 0 before it ever did).
        std::atomic<std::chrono::steady_clock::rep> wrote_at{0};
        std::chrono::steady_clock::time_point last_write() const;
    };
    static void writer_thread(Receiver<WriterMsg> rx, Sender<Ack> ack, std::shared_ptr<Progress> progress, int out_fd,
                              std::function<void(std::string_view)> warn);

    Options opt_;
    Sender<WriterMsg> queue_;
    Receiver<Ack> acks_;
    std::shared_ptr<Progress> progress_;
    std::atomic<unsigned> warned_depths_{0};  // the depths said so far, one bit each
    std::optional<spawn::JoinHandle<void>> thread_;
};

// Writes the text to standard error at once (no buffering, no log record).
void write_stderr(std::string_view text);

}  // namespace vornd::protocol
