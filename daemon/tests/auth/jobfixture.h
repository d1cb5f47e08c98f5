// A project mirror made at test time, with its authoritative configuration, for running
// real jobs against TeX Live's programs.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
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
    // run(), expecting the job's first engine pass to report no error: its exit status 0,
    // and no error line in its log as it ended (read as the second pass starts, or after a
    // job of one pass).
    vornd::Result<AuthOutcome> run_expecting_a_clean_first_pass();
    fs::path build() const { return mirror / ".vornd" / "build.tmp"; }
    // Where the session publishes a good job's auxiliary family.
    fs::path published() const { return mirror / ".vornd" / "build"; }
    // Publishes the build folder's family there, as the session does after a good job; the
    // family published.
    std::map<std::string, std::string> publish() const;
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

// The auxiliary family of a folder: each file's relative path, and its bytes.
using Family = std::map<std::string, std::string>;
Family family_of(const fs::path& dir);
// The names of files one of `a` and `b` lacks or holds with other bytes, for a failure's
// message (a family's bytes are too long to show); empty when they are the same.
std::string family_difference(const Family& a, const Family& b);

// The first error line of a TeX log ("! ..." or, with -file-line-error, "file:line: ..."),
// empty for none.
std::string first_error(const std::string& log);

// pdftotext of a PDF with its white space squeezed (empty when pdftotext fails).
std::string pdf_text(const fs::path& pdf);
int pdf_pages(const fs::path& pdf);

}  // namespace jobfixture

// Skips when a TeX Live program the test runs is missing.
#define REQUIRE_TEX(...)                                               \
    do {                                                               \
        for (const char* p : {__VA_ARGS__}) QVTEST_REQUIRE_PROGRAM(p); \
    } while (0)
