// EventWriter: the only writer of the daemon's standard output in serve mode. Events are
// queued without blocking and written, one compact JSON line each and flushed, by one
// thread ("vornd-protocol"). The writer keeps the promise that an op's "done" is the last
// event the host sees for that op: later events naming a finished op id are dropped (and
// reported on standard error) until the server announces that the id begins again.
// A growing queue is reported at depths 1,000, 10,000, 100,000 and 1,000,000; shutdown
// drains what was queued before it, waiting at most a bounded time for a host that no
// longer reads.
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

#include "channel.h"
#include "spawn.h"

namespace vornd::protocol {

struct WriterMsg {
    struct Event {
        nlohmann::json value;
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
        std::chrono::milliseconds drain_wait{3000};             // shutdown's bound
    };

    EventWriter();
    explicit EventWriter(Options opt);
    ~EventWriter();
    EventWriter(const EventWriter&) = delete;
    EventWriter& operator=(const EventWriter&) = delete;

    // Never blocks, never fails; a message for a writer thread that is gone is dropped.
    void send(WriterMsg msg);
    void event(nlohmann::json v) { send(WriterMsg{WriterMsg::Event{std::move(v)}}); }
    void begin(std::string op_id) { send(WriterMsg{WriterMsg::Begin{std::move(op_id)}}); }

    // Drains and stops the thread, or abandons it after `drain_wait`. A second call does
    // nothing.
    void shutdown();

    // Messages sent and not yet taken by the thread.
    std::uint64_t depth() const { return depth_->load(); }

private:
    struct Ack {};
    static void writer_thread(Receiver<WriterMsg> rx, Sender<Ack> ack, std::shared_ptr<std::atomic<std::uint64_t>> depth,
                              int out_fd, std::function<void(std::string_view)> warn);

    Options opt_;
    Sender<WriterMsg> queue_;
    Receiver<Ack> acks_;
    std::shared_ptr<std::atomic<std::uint64_t>> depth_;
    std::optional<spawn::JoinHandle<void>> thread_;
};

// Writes the text to standard error at once (no buffering, no log record).
void write_stderr(std::string_view text);

}  // namespace vornd::protocol
