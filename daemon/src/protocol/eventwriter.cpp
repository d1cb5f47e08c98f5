#include "eventwriter.h"

#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <mutex>
#include <unordered_set>

#include "jsonx.h"
#include "protocol.h"
#include "text.h"

namespace vornd::protocol {

namespace {

// The most one write asks the output to take. A write to a blocking pipe returns only once
// all of it is in the pipe, so each return tells of room the host made by reading: written
// at once, a long line would show none of that until its end, and the host reading it
// slowly would look like one reading nothing. A write of at most PIPE_BUF returns as soon
// as the host has made that much room.
constexpr std::size_t kWriteChunk = PIPE_BUF;

// Writes all of `data`; false when the descriptor fails (the rest is lost). A host may
// hand over a non-blocking pipe: a full one is waited on, not taken for a failure. A write
// that takes nothing and says no why is a failure too: asked again, it would say the same.
// Each write that takes bytes is stamped into `wrote_at`, when given.
bool write_all(int fd, std::string_view data, std::atomic<std::chrono::steady_clock::rep>* wrote_at = nullptr) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), std::min(data.size(), kWriteChunk));
        if (n == 0) return false;
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                pollfd p{fd, POLLOUT, 0};
                if (::poll(&p, 1, -1) < 0 && errno != EINTR) return false;
                continue;
            }
            return false;
        }
        if (wrote_at) wrote_at->store(std::chrono::steady_clock::now().time_since_epoch().count());
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Lines from different writers never interleave on one descriptor.
std::mutex& out_lock() {
    static std::mutex mu;
    return mu;
}

}  // namespace

void write_stderr(std::string_view text) { write_all(2, text); }

WriterMsg::Event WriterMsg::Event::of(const nlohmann::json& v) {
    Event e;
    e.line = jsonx::dump(v);
    e.line += '\n';
    e.op_id = as_string(v, "op_id");
    if (e.op_id) e.ev = as_string(v, "ev");
    return e;
}

EventWriter::EventWriter() : EventWriter(Options{}) {}

std::chrono::steady_clock::time_point EventWriter::Progress::last_write() const {
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(wrote_at.load()));
}

EventWriter::EventWriter(Options opt) : opt_(std::move(opt)), progress_(std::make_shared<Progress>()) {
    if (!opt_.warn) opt_.warn = write_stderr;
    auto [tx, rx] = make_channel<WriterMsg>();
    auto [ack_tx, ack_rx] = make_channel<Ack>();
    queue_ = std::move(tx);
    acks_ = std::move(ack_rx);
    thread_.emplace(
        spawn::thread("vornd-protocol", [rx = std::move(rx), ack_tx = std::move(ack_tx), progress = progress_,
                                         fd = opt_.out_fd, warn = opt_.warn]() mutable {
            writer_thread(std::move(rx), std::move(ack_tx), std::move(progress), fd, std::move(warn));
        }));
}

EventWriter::~EventWriter() { shutdown(); }

void EventWriter::send(WriterMsg msg) {
    if (auto* e = std::get_if<WriterMsg::Event>(&msg.kind); e && !e->hold && opt_.backlog) {
        // What an event takes while it waits: its line, its op id beyond the string's own
        // room, and its queue entry.
        const std::size_t op_bytes = e->op_id ? e->op_id->capacity() : 0;
        e->hold = opt_.backlog->take(e->line.size() + op_bytes + sizeof(WriterMsg), Backlog::For::Event);
    }
    std::uint64_t d = progress_->depth.fetch_add(1) + 1;
    // Each depth once: a queue the backlog keeps bounded rises and falls around one of
    // them for as long as the host reads slowly, and would say so at every rise.
    unsigned bit = d == 1000 ? 1u : d == 10000 ? 2u : d == 100000 ? 4u : d == 1000000 ? 8u : 0u;
    if (bit != 0 && (warned_depths_.fetch_or(bit) & bit) == 0)
        opt_.warn("[vornd] stdout writer queue depth reached " + std::to_string(d) +
                  " \xE2\x80\x94 is the host still reading stdout?\n");
    if (!queue_.send(std::move(msg))) progress_->depth.fetch_sub(1);
}

void EventWriter::shutdown() {
    if (!thread_) return;
    auto handle = std::move(*thread_);
    thread_.reset();
    send(WriterMsg{WriterMsg::Shutdown{}});
    // The bound runs from the last bytes the host took, and from now for a writer that had
    // nothing to write: a host that reads on, however slowly, gets every answer queued.
    const auto since = [&, started = std::chrono::steady_clock::now()] {
        return std::max(started, progress_->last_write());
    };
    for (;;) {
        RecvStatus st = RecvStatus::Timeout;
        acks_.recv_until(since() + opt_.drain_wait, &st);
        if (st != RecvStatus::Timeout) break;
        if (since() + opt_.drain_wait > std::chrono::steady_clock::now()) continue;
        opt_.warn("[vornd] stdout writer did not drain (the host read nothing for " +
                  text::duration_text(opt_.drain_wait) + "); abandoning writer thread\n");
        handle.detach();
        return;
    }
    try {
        handle.join();
    } catch (...) {
        // An abnormal end of the thread changes nothing at this point.
    }
}

void EventWriter::writer_thread(Receiver<WriterMsg> rx, Sender<Ack> ack, std::shared_ptr<Progress> progress, int out_fd,
                                std::function<void(std::string_view)> warn) {
    std::unordered_set<std::string> done_ops;
    std::deque<std::string> done_order;
    while (auto msg = rx.recv()) {
        progress->depth.fetch_sub(1);
        if (auto* b = std::get_if<WriterMsg::Begin>(&msg->kind)) {
            done_ops.erase(b->op_id);
            continue;
        }
        if (std::holds_alternative<WriterMsg::Shutdown>(msg->kind)) break;
        // Its hold goes with the message, once it is written or dropped.
        const auto& e = std::get<WriterMsg::Event>(msg->kind);
        if (const auto& op = e.op_id) {
            if (done_ops.count(*op)) {
                warn("[vornd] dropped event after done for op " + *op + ": " + e.ev.value_or("?") + "\n");
                continue;
            }
            if (e.ev == event_name(Event::Done)) {
                if (done_ops.insert(*op).second) done_order.push_back(*op);
                while (done_order.size() > kDoneMemory) {
                    done_ops.erase(done_order.front());
                    done_order.pop_front();
                }
            }
        }
        std::lock_guard<std::mutex> lk(out_lock());
        write_all(out_fd, e.line, &progress->wrote_at);  // a failed write loses this event; the loop goes on
    }
    ack.send(Ack{});
}

}  // namespace vornd::protocol
