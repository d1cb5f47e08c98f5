// A server in this process on a manual clock, with the fake preview driver: tests feed
// it host lines, turn its loop and read its events from a pipe, and move time instead of
// sleeping. The driver folder holds the fake as "quarvelle-headless" with a stand-in
// engine beside it, as the real driver needs.
#pragma once

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "box.h"
#include "clock.h"
#include "eventlines.h"
#include "jsonx.h"
#include "pkg_install.h"
#include "project.h"
#include "qvtest/support.h"
#include "scheduler.h"
#include "server.h"

namespace session_test {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

// The fake driver as "quarvelle-headless" with an engine beside it; `script`, when
// given, is the driver instead (a shell script that may exec the fake, named $FAKE).
struct DriverDir {
    qvtest::TempDir dir{"v9-driver"};
    fs::path driver, fake, log;
    explicit DriverDir(const std::string& script = {}) {
        fake = dir.path() / "fake-quarvelle";
        fs::copy_file(qvtest::program("fake-quarvelle-headless"), fake);
        driver = dir.path() / "quarvelle-headless";
        if (script.empty()) {
            fs::create_symlink(fake, driver);
        } else {
            std::ofstream(driver) << "#!/bin/sh\nFAKE=" << fake.string() << "\n" << script;
            fs::permissions(driver, fs::perms::owner_all);
        }
        std::ofstream(dir.path() / "quarvelle-xetex") << "#!/bin/sh\n";
        fs::permissions(dir.path() / "quarvelle-xetex", fs::perms::owner_all);
        log = dir.path() / "driver.log";
    }
    // The real preview driver with the stand-in engine (fake-xetex) beside it: for what
    // only the driver's own messages show. The document is in the stand-in's line language.
    struct RealDriver {};
    explicit DriverDir(RealDriver) {
        driver = dir.path() / "quarvelle-headless";
        fs::copy_file(qvtest::program("quarvelle-headless"), driver);
        fs::copy_file(qvtest::program("fake-xetex"), dir.path() / "quarvelle-xetex");
        log = dir.path() / "driver.log";
    }
    std::vector<std::string> commands() const {
        std::vector<std::string> out;
        std::ifstream in(log);
        for (std::string l; std::getline(in, l);)
            if (l.rfind("cmd ", 0) == 0) out.push_back(l.substr(4));
        return out;
    }
};

// Environment variables set for one scope (the fake driver reads its knobs from them).
class EnvScope {
public:
    void set(const std::string& k, const std::string& v) {
        names_.push_back(k);
        ::setenv(k.c_str(), v.c_str(), 1);
    }
    ~EnvScope() {
        for (const auto& k : names_) ::unsetenv(k.c_str());
    }

private:
    std::vector<std::string> names_;
};

struct SessionOptions {
    bool disable_fast = false;
    std::chrono::milliseconds probe_timeout{3000};
    std::uint64_t cite_store_max_entries = 4;
    std::uint32_t stream_min_pages = 24;
    std::chrono::milliseconds stream_grace{15000};
    std::optional<fs::path> synctex;  // the synctex program (none: SyncTeX queries refused)
    std::chrono::milliseconds synctex_deadline{10000};
    std::uint64_t cite_hold_max_secs = 60;
    std::chrono::milliseconds shutdown_wait{5000};
};

class Session {
public:
    std::shared_ptr<vornd::ManualClock> clock = std::make_shared<vornd::ManualClock>();
    vorndtest::Pipe out;
    vorndtest::LineReader reader{out.read.get()};
    std::unique_ptr<vornd::server::Server> server;
    std::vector<json> seen;  // every event read so far

    Session(const fs::path& state, const DriverDir& d, SessionOptions o = {}) {
        ::setenv("FAKE_QUARVELLE_LOG", d.log.c_str(), 1);
        vornd::server::ServerConfig cfg;
        cfg.state_dir = state;
        cfg.quarvelle = d.driver;
        cfg.disable_fast = o.disable_fast;
        cfg.out_fd = out.write.get();
        cfg.raster_probe_timeout = o.probe_timeout;
        cfg.cite_store_max_entries = o.cite_store_max_entries;
        cfg.stream_min_pages = o.stream_min_pages;
        cfg.stream_grace = o.stream_grace;
        cfg.synctex = o.synctex;
        cfg.synctex_deadline = o.synctex_deadline;
        cfg.cite_hold_max_secs = o.cite_hold_max_secs;
        cfg.shutdown_wait = o.shutdown_wait;
        // The authoritative scheduler waits for a quiet hour: its jobs never start here.
        cfg.quiet_ms = 3'600'000;
        cfg.clock = clock;
        server = std::make_unique<vornd::server::Server>(std::move(cfg));
    }
    ~Session() {
        if (server) server->shutdown();
        ::unsetenv("FAKE_QUARVELLE_LOG");
    }

    vornd::project::Project& project() { return *server->project(); }

    void send(const json& op) { server->handle(vornd::server::Msg::Line{vornd::jsonx::dump(op)}); }

    // Turns the loop (real time, for the driver's answers) until an event matches; the
    // events read on the way are kept in `seen`. The events written by the deadline are read
    // once more after it: a turn or the test's own thread held past the deadline on a loaded
    // machine must not hide an answer that already waits in the pipe.
    std::optional<json> until(const std::function<bool(const json&)>& match, std::chrono::milliseconds within = 5s) {
        const auto end = std::chrono::steady_clock::now() + within;
        for (;;) {
            const bool last = std::chrono::steady_clock::now() >= end;
            while (auto l = reader.next(3ms)) {
                json e = json::parse(*l);
                seen.push_back(e);
                if (match(e)) return e;
            }
            if (last) return std::nullopt;
            server->turn(10ms);
        }
    }
    std::optional<json> done(const std::string& op_id, std::chrono::milliseconds within = 5s) {
        return until([&](const json& e) { return e.value("ev", "") == "done" && e.value("op_id", "") == op_id; },
                     within);
    }
    // Turns the loop until `cond` holds (real time, for the child's end and its answers).
    bool wait(const std::function<bool()>& cond, std::chrono::milliseconds within = 5s) {
        const auto end = std::chrono::steady_clock::now() + within;
        while (!cond()) {
            if (std::chrono::steady_clock::now() >= end) return false;
            until([](const json&) { return false; }, 10ms);
        }
        return true;
    }
    // Turns the loop for a short real while and returns the events it wrote.
    std::vector<json> settle(std::chrono::milliseconds wait = 300ms) {
        const std::size_t before = seen.size();
        until([](const json&) { return false; }, wait);
        return {seen.begin() + static_cast<std::ptrdiff_t>(before), seen.end()};
    }
    // Moves the clock and runs the watchdogs once.
    std::vector<json> advance(std::chrono::milliseconds d) {
        clock->advance(d);
        return settle(50ms);
    }

    static json open(const std::string& id, const std::string& project, const std::string& root = "main.tex") {
        return {{"op", "open"}, {"op_id", id}, {"project_id", project}, {"root", root}};
    }
    static json stage(const std::string& id, const std::string& path, const std::string& text) {
        return {{"op", "stage"}, {"op_id", id}, {"files", json::array({{{"path", path}, {"text", text}}})}};
    }
    static json compile(const std::string& id, const std::string& edit, const std::string& wait = "fast") {
        return {{"op", "compile"}, {"op_id", id}, {"edit_id", edit}, {"wait", wait}};
    }
};

// Hands the server a package event of the authoritative job "a1", as its scheduler does.
inline void feed_pkg(Session& s, vornd::pkg::PkgEvent e) {
    s.server->handle(vornd::server::Msg::Sched{vornd::make_box<vornd::auth::SchedEvent>(vornd::auth::SchedEvent{
        vornd::auth::SchedEvent::Pkg{"a1", vornd::make_box<vornd::pkg::PkgEvent>(std::move(e))}})});
}

// A root the fake typesets into `pages` pages.
inline std::string doc(int pages, const std::string& body = "x") {
    return "% pages: " + std::to_string(pages) + "\n\\documentclass{article}\\begin{document}" + body +
           "\\end{document}\n";
}

inline std::vector<json> of_kind(const std::vector<json>& events, const std::string& ev) {
    std::vector<json> out;
    for (const auto& e : events)
        if (e.value("ev", "") == ev) out.push_back(e);
    return out;
}

}  // namespace session_test
