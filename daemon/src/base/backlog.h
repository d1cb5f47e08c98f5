// Backlog: the bytes a session holds for a host that is slow to read, counted so that
// the reader of the host's input can stop while they are many, as a program whose output
// pipe is full stops, and read on once the host has read them.
//
// What is counted: the host's lines read and not yet handled by the loop (each with room
// for its answer), and the events queued for the host and not yet written to its output.
// Whoever holds such bytes keeps a Hold, and the bytes are given back when the last copy
// of that Hold goes (a line handled, an event written, either one dropped), so no path can
// leave a count behind.
//
// Who waits: only the input reader, before it hands the loop another line. Every other
// sender (a job's events, the preview's pages) takes holds and never waits: none of them
// may stop on the host.
//
// Whose bytes: a hold is a line's (the loop has yet to handle it) or an event's (the host
// has yet to read it). Both count toward the mark alike; the events' part alone tells a
// wait that lasts until the host reads from one the loop ends by handling its lines (a
// large line in hand, read at once, holds the reader as well).
//
// A wait begins above the mark and ends at one of three: the held bytes have fallen to
// half the mark, so that a reader is woken once for many lines rather than for each (the
// give-back that crosses that line while a reader waits wakes it through a pipe, so no
// wake-up is lost between the check and the sleep); the descriptor it watches hangs up
// (the host closed its input: what it wrote before is bounded by the pipe and may be
// read on to its end); the backlog is released (the session ends, and nothing may hold
// its shutdown). A release is for good. A waiter may ask to be told, once a wait, when the
// events alone hold more than half the mark: that wait then ends only as the host reads.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <utility>

#include "fd.h"

namespace vornd {

class Backlog : public std::enable_shared_from_this<Backlog> {
    struct Taken;

public:
    // Bytes held for as long as any copy of it lives; an empty Hold holds nothing.
    using Hold = std::shared_ptr<const Taken>;

    enum class Wake {
        Room,        // the held bytes are at the mark or below it, or came down to half of it
        Released,    // release() was called
        InputEnded,  // the watched descriptor hung up or failed
    };

    // Whose bytes a hold keeps.
    enum class For {
        Line,   // a host line the loop has not handled yet
        Event,  // an event the host has not read yet
    };

    static std::shared_ptr<Backlog> make(std::size_t mark);
    Backlog(const Backlog&) = delete;
    Backlog& operator=(const Backlog&) = delete;

    Hold take(std::size_t bytes, For what);
    std::size_t held() const { return held_.load(); }
    // The part of held() that events keep.
    std::size_t unread() const { return unread_.load(); }
    std::size_t mark() const { return mark_; }
    // Whether a reader waits in wait_for_room now.
    bool waiting() const { return waiting_.load(); }

    // Returns at once while the held bytes are at the mark or below it; else waits for one
    // of the wakes above. `watch_fd` (-1 for none) is only watched for its end, never read.
    // `host_behind`, when given, is called (once in this wait, on the caller's thread) as
    // soon as the events alone hold more than half the mark while it waits.
    Wake wait_for_room(int watch_fd, const std::function<void()>& host_behind = {});
    void release();

private:
    struct Taken {
        Taken(std::shared_ptr<Backlog> o, std::size_t n, For w) : owner(std::move(o)), bytes(n), what(w) {}
        Taken(const Taken&) = delete;
        Taken& operator=(const Taken&) = delete;
        ~Taken() { owner->give_back(bytes, what); }
        std::shared_ptr<Backlog> owner;
        std::size_t bytes;
        For what;
    };
    explicit Backlog(std::size_t mark);
    void give_back(std::size_t bytes, For what);
    void wake();

    const std::size_t mark_;
    const std::size_t resume_;  // where a wait ends
    std::atomic<std::size_t> held_{0};
    std::atomic<std::size_t> unread_{0};  // the events' part of held_
    std::atomic<bool> released_{false};
    std::atomic<bool> waiting_{false};
    UniqueFd wake_read_, wake_write_;
};

}  // namespace vornd
