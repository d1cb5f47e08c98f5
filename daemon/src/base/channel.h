// A message channel: many senders, one receiver. Senders are cheap copyable handles;
// when the last one is gone the receiver drains what is queued and then sees the
// channel closed. A send fails once the receiver is gone.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace vornd {

namespace channel_detail {

template <class T>
struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<T> queue;
    std::size_t senders = 0;
    bool receiver_alive = true;
};

}  // namespace channel_detail

template <class T>
class Receiver;

template <class T>
class Sender {
public:
    Sender() = default;
    Sender(const Sender& o) : s_(o.s_) { attach(); }
    Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
    Sender& operator=(Sender o) noexcept {
        std::swap(s_, o.s_);
        return *this;
    }
    ~Sender() { detach(); }

    // Queues a message; false (the message dropped) when the receiver is gone.
    bool send(T msg) const {
        if (!s_) return false;
        {
            std::lock_guard<std::mutex> lk(s_->mu);
            if (!s_->receiver_alive) return false;
            s_->queue.push_back(std::move(msg));
        }
        s_->cv.notify_one();
        return true;
    }
    // Whether this handle is connected to a channel at all.
    explicit operator bool() const { return static_cast<bool>(s_); }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel();
    explicit Sender(std::shared_ptr<channel_detail::Shared<T>> s) : s_(std::move(s)) { attach(); }
    void attach() {
        if (!s_) return;
        std::lock_guard<std::mutex> lk(s_->mu);
        ++s_->senders;
    }
    void detach() {
        if (!s_) return;
        bool last = false;
        {
            std::lock_guard<std::mutex> lk(s_->mu);
            last = --s_->senders == 0;
        }
        if (last) s_->cv.notify_all();
        s_.reset();
    }
    std::shared_ptr<channel_detail::Shared<T>> s_;
};

enum class RecvStatus { Ok, Timeout, Closed };

template <class T>
class Receiver {
public:
    Receiver() = default;
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& o) noexcept {
        close();
        s_ = std::move(o.s_);
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { close(); }

    // Blocks until a message arrives; nullopt once the channel is closed and empty.
    std::optional<T> recv() {
        std::unique_lock<std::mutex> lk(s_->mu);
        s_->cv.wait(lk, [&] { return !s_->queue.empty() || s_->senders == 0; });
        return pop(lk);
    }

    // Waits until the deadline. `status` tells a timeout from a closed channel.
    std::optional<T> recv_until(std::chrono::steady_clock::time_point deadline, RecvStatus* status = nullptr) {
        std::unique_lock<std::mutex> lk(s_->mu);
        bool ready = s_->cv.wait_until(lk, deadline, [&] { return !s_->queue.empty() || s_->senders == 0; });
        if (!ready) {
            if (status) *status = RecvStatus::Timeout;
            return std::nullopt;
        }
        auto m = pop(lk);
        if (status) *status = m ? RecvStatus::Ok : RecvStatus::Closed;
        return m;
    }

    template <class Rep, class Period>
    std::optional<T> recv_timeout(std::chrono::duration<Rep, Period> d, RecvStatus* status = nullptr) {
        return recv_until(std::chrono::steady_clock::now() + d, status);
    }

    // Never blocks.
    std::optional<T> try_recv(RecvStatus* status = nullptr) {
        std::unique_lock<std::mutex> lk(s_->mu);
        auto m = pop(lk);
        if (status) *status = m ? RecvStatus::Ok : (s_->senders == 0 ? RecvStatus::Closed : RecvStatus::Timeout);
        return m;
    }

    // True once every sender is gone and nothing is left to receive.
    bool closed() const {
        std::lock_guard<std::mutex> lk(s_->mu);
        return s_->queue.empty() && s_->senders == 0;
    }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel();
    explicit Receiver(std::shared_ptr<channel_detail::Shared<T>> s) : s_(std::move(s)) {}
    std::optional<T> pop(std::unique_lock<std::mutex>&) {
        if (s_->queue.empty()) return std::nullopt;
        std::optional<T> m(std::move(s_->queue.front()));
        s_->queue.pop_front();
        return m;
    }
    void close() {
        if (!s_) return;
        std::deque<T> dropped;
        {
            std::lock_guard<std::mutex> lk(s_->mu);
            s_->receiver_alive = false;
            dropped.swap(s_->queue);  // released outside the lock
        }
        s_.reset();
    }
    std::shared_ptr<channel_detail::Shared<T>> s_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
    auto s = std::make_shared<channel_detail::Shared<T>>();
    return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace vornd
