// An injectable monotonic clock. Code that waits, polls or measures takes a Clock so
// tests can run a 30 s deadline in no time with a ManualClock.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>

namespace vornd {

class Clock {
public:
    using duration = std::chrono::steady_clock::duration;
    using time_point = std::chrono::steady_clock::time_point;

    virtual ~Clock() = default;
    virtual time_point now() const = 0;
    virtual void sleep_for(duration d) const = 0;

    // The process's real steady clock; shared, never freed.
    static const std::shared_ptr<const Clock>& system();
};

using ClockRef = std::shared_ptr<const Clock>;

class SystemClock final : public Clock {
public:
    time_point now() const override { return std::chrono::steady_clock::now(); }
    void sleep_for(duration d) const override;
};

// A clock that only moves when told to: advance() moves it, and sleep_for() moves it by
// the requested time and returns at once. Safe to share between threads.
class ManualClock final : public Clock {
public:
    explicit ManualClock(time_point start = time_point{} + std::chrono::hours(1)) : ns_(start.time_since_epoch().count()) {}
    time_point now() const override { return time_point(duration(ns_.load())); }
    void sleep_for(duration d) const override { advance(d); }
    void advance(duration d) const { ns_.fetch_add(d.count()); }

private:
    mutable std::atomic<duration::rep> ns_;
};

}  // namespace vornd
