#include "eventwriter.h"

#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include <deque>
#include <mutex>
#include <unordered_set>

#include "jsonx.h"
#include "protocol.h"
#include "text.h"

namespace vornd::protocol {

namespace {

// Writes all of `data`; false when the descriptor fails (the rest is lost). A host may
// hand over a non-blocking pipe: a full one is waited on, not taken for a failure. A write
// that takes nothing and says no why is a failure too: asked again, it would say the same.
bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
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

EventWriter::EventWriter() : EventWriter(Options{}) {}

EventWriter::EventWriter(Options opt) : opt_(std::move(opt)), depth_(std::make_shared<std::atomic<std::uint64_t>>(0)) {
    if (!opt_.warn) opt_.warn = write_stderr;
    auto [tx, rx] = make_channel<WriterMsg>();
    auto [ack_tx, ack_rx] = make_channel<Ack>();
    queue_ = std::move(tx);
    acks_ = std::move(ack_rx);
    thread_.emplace(spawn::thread("vornd-protocol", [rx = std::move(rx), ack_tx = std::move(ack_tx), depth = depth_,
                                                     fd = opt_.out_fd, warn = opt_.warn]() mutable {
        writer_thread(std::move(rx), std::move(ack_tx), std::move(depth), fd, std::move(warn));
    }));
}

EventWriter::~EventWriter() { shutdown(); }

void EventWriter::send(WriterMsg msg) {
    std::uint64_t d = depth_->fetch_add(1) + 1;
    if (d == 1000 || d == 10000 || d == 100000 || d == 1000000)
        opt_.warn("[vornd] stdout writer queue depth reached " + std::to_string(d) +
                  " \xE2\x80\x94 is the host still reading stdout?\n");
    if (!queue_.send(std::move(msg))) depth_->fetch_sub(1);
}

void EventWriter::shutdown() {
    if (!thread_) return;
    auto handle = std::move(*thread_);
    thread_.reset();
    send(WriterMsg{WriterMsg::Shutdown{}});
    RecvStatus st = RecvStatus::Timeout;
    acks_.recv_timeout(opt_.drain_wait, &st);
    if (st == RecvStatus::Timeout) {
        opt_.warn("[vornd] stdout writer did not drain within " + text::duration_text(opt_.drain_wait) +
                  " (host stopped reading?); abandoning writer thread\n");
        handle.detach();
        return;
    }
    try {
        handle.join();
    } catch (...) {
        // An abnormal end of the thread changes nothing at this point.
    }
}

void EventWriter::writer_thread(Receiver<WriterMsg> rx, Sender<Ack> ack,
                                std::shared_ptr<std::atomic<std::uint64_t>> depth, int out_fd,
                                std::function<void(std::string_view)> warn) {
    std::unordered_set<std::string> done_ops;
    std::deque<std::string> done_order;
    while (auto msg = rx.recv()) {
        depth->fetch_sub(1);
        if (auto* b = std::get_if<WriterMsg::Begin>(&msg->kind)) {
            done_ops.erase(b->op_id);
            continue;
        }
        if (std::holds_alternative<WriterMsg::Shutdown>(msg->kind)) break;
        auto& v = std::get<WriterMsg::Event>(msg->kind).value;
        if (auto op = as_string(v, "op_id")) {
            auto ev = as_string(v, "ev");
            if (done_ops.count(*op)) {
                warn("[vornd] dropped event after done for op " + *op + ": " + (ev ? *ev : std::string("?")) + "\n");
                continue;
            }
            if (ev == event_name(Event::Done)) {
                if (done_ops.insert(*op).second) done_order.push_back(*op);
                while (done_order.size() > kDoneMemory) {
                    done_ops.erase(done_order.front());
                    done_order.pop_front();
                }
            }
        }
        std::string buf = jsonx::dump(v);
        buf += '\n';
        std::lock_guard<std::mutex> lk(out_lock());
        write_all(out_fd, buf);  // a failed write loses this event; the loop goes on
    }
    ack.send(Ack{});
}

}  // namespace vornd::protocol
