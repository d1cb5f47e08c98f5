#include "reap.h"

#include <memory>
#include <mutex>

#include <spdlog/spdlog.h>

#include "killswitch.h"

namespace vornd::reap {

std::atomic<std::uint64_t> IN_FLIGHT{0};

namespace {

struct Work {
    std::optional<spawn::Child> child;
    pid_t pgid;
    std::function<void()> after;
    Clock::duration sweep_limit;
    // Held by value: a detached reaper can outlive whoever started it, even the
    // process's static clock when exit handlers run before the sweep ends.
    ClockRef clock;
};

struct WorkSlot {
    std::mutex mu;
    std::optional<Work> work;

    std::optional<Work> take() {
        std::lock_guard<std::mutex> lk(mu);
        std::optional<Work> w;
        w.swap(work);
        return w;
    }
};

void run(Work w) {
    if (w.child && w.child->id() == w.pgid) {
        // Swept while its leader's zombie holds the group's number.
        w.child->sweep_group_when_ended(w.sweep_limit, *w.clock);
        (void)w.child->kill();
        (void)w.child->wait();
        w.child->close_pipes();
    } else {
        if (w.child) {
            (void)w.child->kill();
            (void)w.child->wait();
            w.child->close_pipes();
        }
        auth::kill_pgroup_until_dead(w.pgid, w.sweep_limit, *w.clock);
    }
    if (w.after) {
        try {
            w.after();
        } catch (const std::exception& e) {
            spdlog::error("completion action after reaping pgid {} failed: {}", w.pgid, e.what());
        }
    }
    // What the action holds goes with the reap, before it counts as done: the preview
    // driver's temporary folder, which the close must find gone once it has waited for
    // the reaps in flight, before it empties the folder that held it.
    w.after = nullptr;
    IN_FLIGHT.fetch_sub(1, std::memory_order_acq_rel);
}

}  // namespace

void process_group_with(std::optional<spawn::Child> child, pid_t pgid, std::function<void()> after,
                        const std::function<Status(std::function<void()>)>& start_thread, Clock::duration sweep_limit,
                        ClockRef clock) {
    auth::kill_group(pgid);
    IN_FLIGHT.fetch_add(1, std::memory_order_acq_rel);
    auto slot = std::make_shared<WorkSlot>();
    slot->work.emplace(Work{std::move(child), pgid, std::move(after), sweep_limit, std::move(clock)});
    Status started = start_thread([slot] {
        if (auto w = slot->take()) run(std::move(*w));
    });
    if (started) return;
    spdlog::warn("no reaper thread for pgid {} ({}); reaping inline", pgid, started.error().message());
    if (auto w = slot->take()) run(std::move(*w));
}

void process_group(std::optional<spawn::Child> child, pid_t pgid, std::function<void()> after) {
    process_group_with(std::move(child), pgid, std::move(after), [](std::function<void()> body) -> Status {
        auto h = spawn::try_thread("vornd-reap", std::move(body));
        if (!h) return std::move(h).error();
        h->detach();
        return {};
    });
}

}  // namespace vornd::reap
