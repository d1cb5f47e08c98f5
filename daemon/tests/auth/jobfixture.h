// A project mirror made at test time, with its authoritative configuration, for running
// real jobs against TeX Live's programs.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "clock.h"
#include "config.h"
#include "jobentry.h"
#include "killswitch.h"
#include "outcome.h"
#include "qvtest/support.h"

namespace jobfixture {

namespace fs = std::filesystem;
using vornd::auth::AuthConfig;
using vornd::auth::AuthOutcome;
using vornd::auth::EngineKind;

struct Project {
    qvtest::TempDir dir{"v6job"};
    fs::path mirror = dir.path() / "mirror";
    std::optional<AuthConfig> cfg;
    std::vector<std::string> phases;
    // Called with each phase as the job starts it, before its program runs.
    std::function<void(const std::string&)> on_phase;

    // Writes a project file below the mirror.
    void write(const std::string& rel, const std::string& content) {
        fs::create_directories((mirror / rel).parent_path());
        qvtest::write_file(mirror / rel, content);
    }
    // The configuration for a root file and engine (nullopt when the engine is missing).
    AuthConfig& config(const std::string& root, EngineKind kind = EngineKind::Xelatex);
    vornd::Result<AuthOutcome> run(const vornd::auth::KillSwitch& kill = vornd::auth::KillSwitch());
    fs::path build() const { return mirror / ".vornd" / "build.tmp"; }
    // What the job ran, in order ("xelatex", "bibtex", ...).
    static std::vector<std::string> tools(const AuthOutcome& o);
};

// The steady clock, moved on by the test at once: a job's deadline passes when the test
// says, not when a loaded machine lets it.
class JumpClock final : public vornd::Clock {
public:
    time_point now() const override { return std::chrono::steady_clock::now() + duration(offset_.load()); }
    void sleep_for(duration d) const override { std::this_thread::sleep_for(d); }
    void jump(duration d) const { offset_.fetch_add(d.count()); }

private:
    mutable std::atomic<duration::rep> offset_{0};
};

// pdftotext of a PDF with its white space squeezed (empty when pdftotext fails).
std::string pdf_text(const fs::path& pdf);
int pdf_pages(const fs::path& pdf);

}  // namespace jobfixture

// Skips when a TeX Live program the test runs is missing.
#define REQUIRE_TEX(...)                                               \
    do {                                                               \
        for (const char* p : {__VA_ARGS__}) QVTEST_REQUIRE_PROGRAM(p); \
    } while (0)
