// The built `vornd serve`, started as a host starts it: piped standard streams, its own
// state folder, the given serve options. Lines go in, event lines come back; the daemon
// must end with status 0 when its input closes, else the benchmark fails.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_support.h"
#include "spawn.h"

namespace qvbench {

struct Daemon {
    qvtest::TempDir state{"vornd-bench"};
    std::optional<vornd::spawn::Child> child;
    int in_w = -1, out_r = -1;
    std::string pending;

    explicit Daemon(const std::vector<std::string>& options = {"--no-fast"}) {
        ::signal(SIGPIPE, SIG_IGN);
        vornd::spawn::Command cmd(qvtest::program("vornd"));
        cmd.args({"serve", "--state-dir", state.path().string()}).args(options);
        cmd.std_in(vornd::spawn::Stdio::piped()).std_out(vornd::spawn::Stdio::piped());
        cmd.std_err(vornd::spawn::Stdio::null());
        auto started = vornd::spawn::command(cmd);
        if (!started) fail("starting vornd serve: " + started.error().message());
        child.emplace(std::move(started).value());
        in_w = child->stdin_pipe().get();
        out_r = child->stdout_pipe().get();
    }
    ~Daemon() {
        child->stdin_pipe().reset();  // end of input: the daemon shuts down
        auto status = child->wait();
        if (!status || status->code().value_or(-1) != 0) fail("vornd serve did not end with status 0");
    }
    void send(const std::string& line) {
        std::string s = line + "\n";
        if (::write(in_w, s.data(), s.size()) != static_cast<ssize_t>(s.size())) fail("writing to vornd");
    }
    void send(const nlohmann::json& op) { send(op.dump()); }
    std::string next_line() {
        for (;;) {
            if (auto nl = pending.find('\n'); nl != std::string::npos) {
                std::string l = pending.substr(0, nl);
                pending.erase(0, nl + 1);
                return l;
            }
            char buf[4096];
            ssize_t n = ::read(out_r, buf, sizeof buf);
            if (n <= 0) fail("vornd's output ended before a reply");
            pending.append(buf, static_cast<std::size_t>(n));
        }
    }
    // Every event up to and with the "done" of `op_id`.
    std::vector<nlohmann::json> until_done(const std::string& op_id) {
        std::vector<nlohmann::json> seen;
        for (;;) {
            seen.push_back(nlohmann::json::parse(next_line(), nullptr, false));
            const auto& e = seen.back();
            if (e.is_object() && e.value("ev", "") == "done" && e.value("op_id", "") == op_id) return seen;
        }
    }
};

}  // namespace qvbench
