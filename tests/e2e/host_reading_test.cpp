// A host that stops reading vornd's events while it goes on writing ops: vornd stops
// reading the ops once a few MiB of answers wait for the host, as a program whose output
// pipe is full stops, so what it holds stays bounded however many ops the host has for
// it; once the host reads, vornd reads on, and every answer comes, once and in order.
// Ending the session meanwhile (the host's input closed, a signal) is never held by that
// wait, and the shutdown gives up on a host that never reads within its bound.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e_project.h"
#include "piped_child.h"
#include "qvtest/support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// What vornd logs as it stops reading for a host that does not read.
const std::string kPaused = "reading its input pauses until it has read its events";
// The question its pause asks of the host.
const std::string kAsked = "is the host still reading stdout?";
// What it logs once 100,000 events wait unwritten: were it to read on, it would get there.
const std::string kDeep = "stdout writer queue depth reached 100000";

// `vornd serve --no-fast` and a host that reads its events only when told: pump()
// writes the ops queued as vornd takes them, reads its standard error always and its
// output only when asked, and waits for the next of these in one poll, so nothing waits
// on a guess.
class StalledHost {
public:
    explicit StalledHost(const fs::path& state)
        : child_({qvtest::program("vornd").string(), "serve", "--state-dir", state.string(), "--no-fast"}) {
        ::signal(SIGPIPE, SIG_IGN);  // a write to a vornd that has ended fails, not the test
        ::fcntl(child_.in, F_SETFL, O_NONBLOCK);
    }

    // Bytes to write to its input as it takes them.
    void queue(const std::string& bytes) { pending_ += bytes; }
    std::size_t unsent() const { return pending_.size() - sent_; }
    // Closes its input; what was not written yet is never written.
    void end_input() { e2e::PipedChild::drop(child_.in); }
    void signal(int sig) { ::syscall(SYS_pidfd_send_signal, child_.pidfd, sig, nullptr, 0); }

    // Each line of its standard output, as it is read.
    std::function<void(const std::string&)> on_line;
    // When set, its output is read one line at a time, the next line no sooner than this
    // after the last one, as a host busy with each event reads; else all there is at once.
    std::chrono::milliseconds line_pace{0};
    const std::string& err() const { return err_text_; }
    // The exit status once it has ended (-1 for a signal).
    std::optional<int> status() const { return child_.status; }

    // Writes, reads its standard error (and its output when `read_out`) until `done` holds,
    // or the bound passes, or it ended (false for both).
    bool pump(const std::function<bool()>& done, bool read_out, std::chrono::milliseconds bound) {
        const auto until = Clock::now() + bound;
        while (!done()) {
            if (child_.status) return false;
            std::vector<pollfd> fds;
            const auto now = Clock::now();
            const bool out_now = read_out && child_.out >= 0 && now >= next_line_at_;
            if (child_.in >= 0 && unsent() > 0) fds.push_back({child_.in, POLLOUT, 0});
            if (out_now) fds.push_back({child_.out, POLLIN, 0});
            if (child_.err >= 0) fds.push_back({child_.err, POLLIN, 0});
            fds.push_back({child_.pidfd, POLLIN, 0});
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now);
            if (left <= 0ms) return false;
            if (read_out && child_.out >= 0 && !out_now)
                left = std::min(left, std::chrono::ceil<std::chrono::milliseconds>(next_line_at_ - now));
            if (::poll(fds.data(), fds.size(), static_cast<int>(left.count()) + 1) < 0 && errno != EINTR) return false;
            for (const pollfd& p : fds) {
                if (p.revents == 0) continue;
                if (p.fd == child_.in)
                    write_some();
                else if (p.fd == child_.pidfd)
                    child_.reap(false);
                else if (p.fd == child_.out && line_pace > 0ms)
                    take_line();
                else
                    take(p.fd == child_.out ? child_.out : child_.err);
            }
        }
        return true;
    }

    // Reads what its output still holds once it has ended (at the pace set, if one is).
    void read_rest() {
        while (line_pace > 0ms && child_.out >= 0) {
            std::this_thread::sleep_until(next_line_at_);  // the host's own pace, not a wait for vornd
            take_line();
        }
        while (child_.out >= 0 && take(child_.out)) {
        }
        while (child_.err >= 0 && take(child_.err)) {
        }
    }

    // Its peak resident size in MB (VmHWM); -1 when it cannot be read.
    double peak_mb() const {
        const std::string status = qvtest::proc_file_text("/proc/" + std::to_string(child_.pid) + "/status");
        const auto at = status.find("VmHWM:");
        if (at == std::string::npos) return -1;
        return std::stod(status.substr(at + 6)) / 1024.0;
    }

private:
    void write_some() {
        while (unsent() > 0) {
            const ssize_t n = ::write(child_.in, pending_.data() + sent_, unsent());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno == EAGAIN) break;
            if (n <= 0) {
                end_input();  // vornd has ended: what is left is never read
                return;
            }
            sent_ += static_cast<std::size_t>(n);
        }
        if (unsent() == 0) {
            pending_.clear();
            sent_ = 0;
        }
    }
    // Reads once; false at the end of the pipe or when nothing is there.
    bool take(int& fd) {
        char buf[65536];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
            e2e::PipedChild::drop(fd);
            return false;
        }
        if (n < 0) return false;
        if (&fd == &child_.err) {
            err_text_.append(buf, static_cast<std::size_t>(n));
            return true;
        }
        partial_.append(buf, static_cast<std::size_t>(n));
        std::size_t from = 0;
        for (std::size_t nl; (nl = partial_.find('\n', from)) != std::string::npos; from = nl + 1)
            if (on_line) on_line(partial_.substr(from, nl - from));
        partial_.erase(0, from);
        return true;
    }

    // Reads its output up to the end of one line, never beyond it; what is there of a line
    // not yet whole is kept for the next call.
    void take_line() {
        char c;
        for (;;) {
            const ssize_t n = ::read(child_.out, &c, 1);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno == EAGAIN) return;
            if (n <= 0) {
                e2e::PipedChild::drop(child_.out);
                return;
            }
            if (c != '\n') {
                partial_ += c;
                continue;
            }
            if (on_line) on_line(partial_);
            partial_.clear();
            next_line_at_ = Clock::now() + line_pace;
            return;
        }
    }

    e2e::PipedChild child_;
    Clock::time_point next_line_at_{};
    std::string pending_;
    std::size_t sent_ = 0;
    std::string partial_, err_text_;
};

std::string status_ops(int count) {
    std::string ops;
    for (int i = 0; i < count; ++i) ops += R"({"op":"status","op_id":"s)" + std::to_string(i) + "\"}\n";
    return ops;
}

// Checks that the answers come as the dones of s0, s1, ... in order, each once, and
// nothing else.
struct AnswerCheck {
    int next = 0;  // the index of the op whose answer comes next
    std::string first_fault;
    void operator()(const std::string& line) {
        const json v = json::parse(line, nullptr, false);
        const bool right = !v.is_discarded() && v.value("ev", "") == "done" &&
                           v.value("op_id", "") == "s" + std::to_string(next) && v.value("ok", false);
        if (!right && first_fault.empty()) first_fault = "answer " + std::to_string(next) + ": " + line.substr(0, 200);
        ++next;
    }
};

// Writes the ops without reading any answer until vornd says it stops reading them (or,
// did it read on, until 100,000 answers wait for the host).
void until_vornd_stops_reading(StalledHost& host) {
    ASSERT_TRUE(host.pump([&] { return has(host.err(), kPaused) || has(host.err(), kDeep); }, false, 300s))
        << host.err();
    EXPECT_TRUE(has(host.err(), kAsked)) << host.err();
}

TEST(HostReading, AHostThatStopsReadingHoldsVorndBoundedAndGetsEveryAnswerOnceWhenItReads) {
    constexpr int kOps = 200000;
    qvtest::TempDir state("vornd-state");
    StalledHost host(state.path());
    AnswerCheck answers;
    host.on_line = [&](const std::string& line) { answers(line); };
    host.queue(status_ops(kOps));
    until_vornd_stops_reading(host);
    EXPECT_GT(host.unsent(), 0u) << "vornd took every op although the host read no answer";

    ASSERT_TRUE(host.pump([&] { return answers.next >= kOps; }, true, 300s))
        << answers.next << " answers of " << kOps << "\n"
        << host.err();
    EXPECT_EQ(answers.first_fault, "");
    const double peak = host.peak_mb();
    std::printf("vornd's peak resident size: %.1f MB, with %d ops sent and their answers unread\n", peak, kOps);
    EXPECT_GT(peak, 0);
    EXPECT_LT(peak, 150) << "MB resident at most, for " << kOps << " answers the host had not read";
    EXPECT_FALSE(has(host.err(), kDeep)) << host.err();

    // The session ends as ever: close is answered after them, and vornd exits.
    host.queue(R"({"op":"close","op_id":"bye"})"
               "\n");
    std::string last;
    host.on_line = [&](const std::string& line) { last = line; };
    ASSERT_TRUE(host.pump([&] { return host.status().has_value(); }, true, 60s)) << host.err();
    host.read_rest();
    EXPECT_EQ(host.status(), 0);
    EXPECT_EQ(json::parse(last, nullptr, false).value("op_id", ""), "bye") << last;
}

// The host ends the session while vornd waits for it to read, and never reads: vornd
// ends all the same, its writer giving up on the host within its drain bound (3 s) of the
// end of input, and what it wrote before is whole answers, in order.
TEST(HostReading, ASessionEndedWhileVorndWaitsForItsHostToReadEndsWithinItsBound) {
    struct Ending {
        const char* what;
        int signal;  // 0: the host closes vornd's input
    } endings[] = {{"the host's input closed", 0}, {"SIGTERM", SIGTERM}};
    for (const Ending& ending : endings) {
        SCOPED_TRACE(ending.what);
        qvtest::TempDir state("vornd-state");
        StalledHost host(state.path());
        AnswerCheck answers;
        host.on_line = [&](const std::string& line) { answers(line); };
        host.queue(status_ops(200000));
        until_vornd_stops_reading(host);
        if (ending.signal == 0)
            host.end_input();
        else
            host.signal(ending.signal);
        // Told when each step shows on its standard error.
        std::optional<Clock::time_point> ended, abandoned;
        auto look = [&] {
            const auto now = Clock::now();
            if (!ended && has(host.err(), "stdin closed; shutting down")) ended = now;
            if (!abandoned && has(host.err(), "abandoning writer thread")) abandoned = now;
            return host.status().has_value();
        };
        EXPECT_TRUE(host.pump(look, false, 120s)) << "vornd still runs\n" << host.err();
        host.read_rest();
        look();
        ASSERT_TRUE(host.status()) << host.err();
        EXPECT_EQ(*host.status(), 0) << host.err();
        ASSERT_TRUE(ended && abandoned) << host.err();
        EXPECT_LT(*abandoned - *ended, 3000ms + 2000ms);
        EXPECT_GT(answers.next, 0);
        EXPECT_EQ(answers.first_fault, "");
    }
}

}  // namespace

// A host that reads on, however slowly, gets every answer before vornd ends: the writer
// goes on for as long as the host takes what it writes, the close's answer last.
TEST(HostReading, AHostThatReadsSlowlyGetsEveryAnswerAndTheClosesBeforeVorndEnds) {
    constexpr int kOps = 3000;
    qvtest::TempDir state("vornd-state");
    StalledHost host(state.path());
    host.line_pace = 10ms;
    AnswerCheck answers;
    int closes = 0;
    std::string after_close;
    host.on_line = [&](const std::string& line) {
        if (closes > 0 && after_close.empty()) after_close = line.substr(0, 200);
        if (json::parse(line, nullptr, false).value("op_id", "") == "bye")
            ++closes;
        else
            answers(line);
    };
    host.queue(status_ops(kOps) + R"({"op":"close","op_id":"bye"})" + "\n");
    ASSERT_TRUE(host.pump([&] { return host.status().has_value(); }, true, 300s)) << host.err();
    host.read_rest();
    std::printf("answers read: %d of %d, and %d of the close\n", answers.next, kOps, closes);
    EXPECT_EQ(host.status(), 0) << host.err();
    EXPECT_EQ(answers.next, kOps) << host.err();
    EXPECT_EQ(answers.first_fault, "");
    EXPECT_EQ(closes, 1);
    EXPECT_EQ(after_close, "") << "the close's answer is the last";
    EXPECT_FALSE(has(host.err(), "abandoning writer thread")) << host.err();
}

// A host that stops reading as it closes the session still sees vornd end within the
// writer's bound (3 s) of the last bytes it read, the answers it read whole and in order.
TEST(HostReading, AHostThatStopsReadingAtTheCloseSeesVorndEndWithinItsBound) {
    qvtest::TempDir state("vornd-state");
    StalledHost host(state.path());
    host.line_pace = 10ms;
    AnswerCheck answers;
    host.on_line = [&](const std::string& line) { answers(line); };
    host.queue(status_ops(3000) + R"({"op":"close","op_id":"bye"})" + "\n");
    // Reads slowly until vornd has taken the close, and from then on reads nothing.
    ASSERT_TRUE(host.pump([&] { return host.unsent() == 0; }, true, 300s)) << host.err();
    const auto stopped = Clock::now();
    std::optional<Clock::time_point> abandoned;
    auto look = [&] {
        if (!abandoned && has(host.err(), "abandoning writer thread")) abandoned = Clock::now();
        return host.status().has_value();
    };
    EXPECT_TRUE(host.pump(look, false, 120s)) << "vornd still runs\n" << host.err();
    const auto ended = Clock::now();
    look();
    ASSERT_TRUE(host.status()) << host.err();
    EXPECT_EQ(*host.status(), 0) << host.err();
    EXPECT_TRUE(abandoned) << host.err();
    std::printf("vornd ended %.2f s after its host stopped reading\n",
                std::chrono::duration<double>(ended - stopped).count());
    EXPECT_LT(ended - stopped, 3000ms + 2000ms);
    host.line_pace = 0ms;
    host.read_rest();
    EXPECT_GT(answers.next, 0);
    EXPECT_LT(answers.next, 3000) << "the host read no more than the pipe held";
    EXPECT_EQ(answers.first_fault, "");
}

// Large stage ops, written one after another and each answer read as it comes: the reader
// waits while the loop handles each one (a line counts until it is handled), but no
// answer waits for the host, so vornd asks nothing of it.
TEST(HostReading, LargeStagesReadAtOnceAskNothingOfAHostThatReads) {
    e2e::Project p("large-stages", {{"VORND_DISABLE_FAST", "1"}});
    ASSERT_EQ(p.open().value("ok", false), true);
    constexpr int kStages = 4;
    for (int i = 0; i < kStages; ++i) {
        const std::string text(std::size_t{6} << 20, static_cast<char>('a' + i));
        p.host().send({{"op", "stage"},
                       {"op_id", "big" + std::to_string(i)},
                       {"files", {{{"path", "data" + std::to_string(i) + ".txt"}, {"text", text}}}}});
    }
    for (int i = 0; i < kStages; ++i) {
        const auto done = p.host().until(
            [&](const json& e) {
                return e.value("ev", "") == "done" && e.value("op_id", "") == "big" + std::to_string(i);
            },
            120s);
        ASSERT_TRUE(done) << "no answer to stage " << i << "\n" << p.host().stderr_text();
        EXPECT_EQ(done->ev.value("ok", false), true) << done->ev.dump();
    }
    EXPECT_EQ(p.close(), 0);
    EXPECT_FALSE(has(p.host().stderr_text(), kAsked)) << p.host().stderr_text();
}
