/*
 * Runs the daemon as a child process with three pipes and turns its output lines into JSON events.
 * The constructor starts it and gives standard error to a reader thread, while standard output is
 * read only when a test asks for a line. The event methods all draw from that one stream through
 * next_line, so a line one of them has read is gone for the next. The destructor closes the input,
 * gives the daemon a bounded time to end, then kills its group.
 */
#include "host.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include "jsonx.h"
#include "eventlines.h"
#include "protocol.h"
#include "spawn.h"

namespace vorndtest {

namespace {

std::vector<std::string> serve_argv(const std::filesystem::path& state, const std::filesystem::path& driver) {
    return {qvtest::program("vornd").string(), "serve", "--state-dir", state.string(), "--quarvelle", driver.string()};
}

}  // namespace

std::filesystem::path fake_driver() { return qvtest::program("fake-quarvelle-headless"); }

std::string done_ok_line(const std::string& op_id, const json& fields) {
    return vornd::jsonx::dump(vornd::protocol::ev::done_ok(op_id, fields));
}

std::string done_err_line(const std::string& op_id, const std::string& code, const std::string& message) {
    return vornd::jsonx::dump(vornd::protocol::ev::done_err(op_id, code, message));
}

// in and out are moved out of child, and lines is given only the descriptor number of out, so out
// must stay open as long as lines is read. err_text is shared with err_thread and touched only
// under err_mu.
struct ScriptedHost::Impl {
    std::optional<vornd::spawn::Child> child;
    vornd::UniqueFd in, out;
    std::optional<LineReader> lines;
    mutable std::mutex err_mu;
    std::string err_text;
    std::thread err_thread;
};

ScriptedHost::ScriptedHost(HostOptions opt) : impl_(std::make_unique<Impl>()) {
    ::signal(SIGPIPE, SIG_IGN);
    auto argv = serve_argv(state_.path(), opt.driver.value_or(fake_driver()));
    vornd::spawn::Command cmd(argv[0]);
    cmd.args({argv.begin() + 1, argv.end()});
    cmd.args(opt.args);
    cmd.env("FAKE_QUARVELLE_MODE", opt.driver_mode);
    cmd.env("VORND_RASTER_PROBE_MS", std::to_string(opt.probe_timeout.count()));
    for (const auto& [k, v] : opt.env) {
        if (v) cmd.env(k, *v);
        else cmd.env_remove(k);
    }
    cmd.std_in(vornd::spawn::Stdio::piped()).std_out(vornd::spawn::Stdio::piped()).std_err(vornd::spawn::Stdio::piped());
    // The child leads a new group whose number is its own pid, which lets the destructor signal
    // the whole group with the negated id.
    cmd.process_group(0);
    auto started = vornd::spawn::command(cmd);
    if (!started) throw std::runtime_error("starting vornd serve: " + started.error().message());
    impl_->child.emplace(std::move(started).value());
    impl_->in = std::move(impl_->child->stdin_pipe());
    impl_->out = std::move(impl_->child->stdout_pipe());
    impl_->lines.emplace(impl_->out.get());
    // Drained all the while, since a daemon that filled an unread pipe would block in its write.
    // The thread owns the released descriptor and holds a bare pointer to Impl, so it must be
    // joined before Impl goes.
    impl_->err_thread = std::thread([impl = impl_.get(), fd = impl_->child->stderr_pipe().release()] {
        char buf[4096];
        for (;;) {
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            std::lock_guard<std::mutex> lk(impl->err_mu);
            impl->err_text.append(buf, static_cast<std::size_t>(n));
        }
        ::close(fd);
    });
}

ScriptedHost::~ScriptedHost() {
    close_input();
    if (!wait_exit(10s)) {
        ::kill(-impl_->child->id(), SIGKILL);
        (void)impl_->child->wait();
    }
    impl_->out.reset();
    // Already joined if wait_exit saw the end; after a kill it is still joinable, and destroying
    // it so would terminate the test program.
    if (impl_->err_thread.joinable()) impl_->err_thread.join();
}

void ScriptedHost::send(std::string_view line) {
    std::string s(line);
    s += '\n';
    send_raw(s);
}

void ScriptedHost::send_raw(std::string_view bytes) {
    while (!bytes.empty() && impl_->in) {
        ssize_t n = ::write(impl_->in.get(), bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        // With SIGPIPE ignored, a daemon that has ended shows here as a failed write; the rest is
        // dropped and the caller notices only by the missing answer.
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

void ScriptedHost::close_input() { impl_->in.reset(); }

std::optional<std::string> ScriptedHost::next_line(std::chrono::milliseconds within) { return impl_->lines->next(within); }

std::optional<json> ScriptedHost::wait_for(const std::function<bool(const json&)>& match, std::chrono::milliseconds within) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    for (;;) {
        // One deadline covers all the lines read: if skipped events used 45 s of 60, the next read
        // gets 15.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        auto line = next_line(left);
        if (!line) return std::nullopt;
        // Parsed without exceptions, so a line that is not JSON is skipped like an event that does
        // not match.
        json v = json::parse(*line, nullptr, false);
        if (!v.is_discarded() && match(v)) return v;
    }
}

std::optional<json> ScriptedHost::wait_done(const std::string& op_id, std::chrono::milliseconds within) {
    return wait_for([&](const json& e) { return e.value("ev", "") == "done" && e.value("op_id", "") == op_id; }, within);
}

std::vector<json> ScriptedHost::events_until_done(const std::string& op_id, std::chrono::milliseconds within) {
    std::vector<json> out;
    const auto deadline = std::chrono::steady_clock::now() + within;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        auto line = next_line(left);
        if (!line) break;
        // Every line the daemon writes is an event: one that is not JSON throws here and
        // fails the test.
        out.push_back(json::parse(*line));
        if (out.back().value("ev", "") == "done" && out.back().value("op_id", "") == op_id) break;
    }
    return out;
}

std::vector<std::string> ScriptedHost::finish(std::chrono::milliseconds within) {
    close_input();
    return impl_->lines->rest(within);
}

std::optional<int> ScriptedHost::wait_exit(std::chrono::milliseconds within) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    for (;;) {
        auto st = impl_->child->try_wait();
        // A failed try_wait counts as still running and is tried again until the deadline. The
        // status is looked at before the clock, so a bound of zero still checks once.
        if (st && st->has_value()) {
            // The daemon is gone: its standard error ends now too.
            if (impl_->err_thread.joinable()) impl_->err_thread.join();
            return (*st)->code().value_or(-1);
        }
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(5ms);
    }
}

std::string ScriptedHost::stderr_text() const {
    std::lock_guard<std::mutex> lk(impl_->err_mu);
    return impl_->err_text;
}

pid_t ScriptedHost::pid() const { return impl_->child->id(); }

}  // namespace vorndtest
