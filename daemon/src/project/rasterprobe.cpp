/*
 * Runs the driver as a child process, polls it until it exits or its time is up, and turns exit
 * status and output into one RasterProbe. probe_thread repeats this after a failure or timeout and
 * passes each result on through its channel. The running child sits in ProbeChild behind a mutex:
 * the prober takes the lock for each poll and drops it while sleeping, so stop can get in between,
 * take the child and kill it.
 */
#include "rasterprobe.h"

#include <signal.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <thread>

#include "text.h"

namespace vornd::project {

namespace {

using namespace std::chrono_literals;

std::vector<std::string> words(std::string_view line) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
        std::size_t j = i;
        while (j < line.size() && !std::isspace(static_cast<unsigned char>(line[j]))) ++j;
        if (j > i) out.emplace_back(line.substr(i, j - i));
        i = j;
    }
    return out;
}

// The n-th line (0-based): up to a line feed, one carriage return before it dropped.
std::string_view nth_line(std::string_view text, int n) {
    for (int k = 0; k < n; ++k) {
        auto nl = text.find('\n');
        if (nl == std::string_view::npos) return {};
        text.remove_prefix(nl + 1);
    }
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

// Everything the pipe holds until its end; a read error keeps what came before it.
std::string drain(UniqueFd& fd) {
    std::string out;
    if (!fd) return out;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    // One invalid byte discards the whole output, so a successful exit can still yield empty
    // lists.
    return text::is_valid_utf8(out) ? out : std::string();
}

// The kill comes first so that the wait does not hang on a driver that never ends by itself; the
// wait then collects its exit status.
void kill_and_reap(spawn::Child& c) {
    (void)c.kill(SIGKILL);
    (void)c.wait();
    c.close_pipes();
}

RasterProbe with_status(std::string status) { return RasterProbe{{}, {}, std::move(status)}; }

}  // namespace

bool RasterProbe::has(std::string_view feature) const {
    return status == "ok" && std::find(features.begin(), features.end(), feature) != features.end();
}

void ProbeChild::stop() {
    std::lock_guard<std::mutex> lk(mu_);
    // Set under the lock that also covers the start of a process, so a probe either sees the flag
    // or has already stored a child for this call to kill.
    stopped_ = true;
    if (process_) {
        spawn::Child c = std::move(*process_);
        process_.reset();
        kill_and_reap(c);
    }
}

bool ProbeChild::stopped() const {
    std::lock_guard<std::mutex> lk(mu_);
    return stopped_;
}

RasterProbe probe_raster_formats(const std::filesystem::path& driver, std::chrono::milliseconds timeout,
                                 const std::shared_ptr<ProbeChild>& shared) {
    ProbeChild& pc = *shared;
    std::chrono::steady_clock::time_point deadline;
    {
        std::lock_guard<std::mutex> lk(pc.mu_);
        if (pc.stopped_) return with_status("failed");
        spawn::Command cmd(driver);
        cmd.arg("--raster-formats")
            .std_in(spawn::Stdio::null())
            .std_out(spawn::Stdio::piped())
            .std_err(spawn::Stdio::piped());
        auto started = spawn::command(cmd);
        if (!started) return with_status("failed");
        if (pc.process_) pc.process_->close_pipes();
        pc.process_.emplace(std::move(started).value());
        deadline = std::chrono::steady_clock::now() + timeout;
    }
    for (;;) {
        std::unique_lock<std::mutex> lk(pc.mu_);
        // An empty slot means that stop took the child between two polls.
        if (!pc.process_) return with_status("failed");
        spawn::Child& c = *pc.process_;
        // Two layers: the outer value is missing when polling failed, the inner one while the
        // driver still runs.
        auto polled = c.try_wait();
        if (!polled) {
            kill_and_reap(c);
            pc.process_.reset();
            return with_status("failed");
        }
        if (!polled->has_value()) {
            // Tested only after a poll, so a driver that finished during the last sleep still
            // counts, and even a zero timeout gets one poll.
            if (std::chrono::steady_clock::now() < deadline) {
                lk.unlock();
                std::this_thread::sleep_for(5ms);
                continue;
            }
            kill_and_reap(c);
            pc.process_.reset();
            return with_status("timeout");
        }
        // Exited: the output is complete once the pipes end (a child of the driver that
        // kept them open is not waited for beyond what the pipe holds).
        spawn::ExitStatus status = **polled;
        std::string out = drain(c.stdout_pipe());
        std::string err = drain(c.stderr_pipe());
        c.close_pipes();
        pc.process_.reset();
        lk.unlock();
        if (status.success()) return RasterProbe{words(nth_line(out, 0)), words(nth_line(out, 1)), "ok"};
        // This text on either stream marks a driver that does not know the option. The answer is
        // final, so probe_thread does not ask again.
        if (err.find("Unknown option") != std::string::npos || out.find("Unknown option") != std::string::npos)
            return with_status("unsupported");
        return with_status("failed");
    }
}

void probe_thread(Sender<RasterProbe> results, std::filesystem::path driver, std::chrono::milliseconds retry,
                  std::chrono::milliseconds timeout, std::shared_ptr<ProbeChild> child) {
    for (int attempt = 1; attempt <= kProbeAttempts; ++attempt) {
        // The first attempt starts at once. Four attempts have three waits between them, at least
        // 90 s in all with the default of 30000 ms.
        if (attempt > 1) {
            auto until = std::chrono::steady_clock::now() + retry;
            while (std::chrono::steady_clock::now() < until) {
                if (child->stopped()) return;
                // Does not sleep past the end: a retry of 50 ms is waited out in naps of about 20,
                // 20 and 10 ms.
                std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
                    20ms, until - std::chrono::steady_clock::now()));
            }
            if (child->stopped()) return;
        }
        RasterProbe r = probe_raster_formats(driver, timeout, child);
        const bool final_answer = r.status != "failed" && r.status != "timeout";
        if (!results.send(std::move(r))) return;
        if (final_answer) return;
    }
}

std::chrono::milliseconds probe_retry_from(const char* value) {
    constexpr std::chrono::milliseconds kDefault{30000};
    if (!value) return kDefault;
    std::string_view s(value);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    // all_of is true for empty text, hence the separate test. "+-5" and "1.5" fail here and give
    // the default.
    if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return kDefault;
    std::uint64_t v = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    // from_chars reports numbers beyond 64 bits; the second test catches those that the signed
    // millisecond count cannot hold.
    if (r.ec != std::errc() || v > static_cast<std::uint64_t>(std::chrono::milliseconds::max().count())) return kDefault;
    return std::chrono::milliseconds(v);
}

}  // namespace vornd::project
