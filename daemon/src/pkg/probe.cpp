// Whether the package repository answers: curl probes, their answers kept for 60 s, one
// background probe per repository at a time, and positive answers learnt from tlmgr runs.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include <spdlog/spdlog.h>

#include "pkg.h"
#include "sys.h"
#include "text.h"

namespace vornd::pkg {

namespace {

// Answers whether a package repository can be reached, from a short-lived store shared by all
// threads of the process. answer_now and answer_or_ask both look there first; on a miss the former
// probes with curl and waits, while the latter starts a detached thread and returns false at once.
// Both kinds of probe store their result through remember_answer, and note_contact adds positive
// answers from tlmgr runs that worked.
struct Stored {
    std::string repo;
    Clock::time_point at;
    bool answered;
};

// Guards answers, as asking_mu guards asking. No function here holds both at once, so they need no
// locking order.
std::mutex answers_mu;
std::vector<Stored> answers;  // at most one entry per repository text
std::mutex asking_mu;
std::vector<std::string> asking;
// Numbers the probes, so that simultaneous ones in this process write to different log files.
std::atomic<std::uint64_t> question{0};
std::atomic<const Clock*> probe_clock{nullptr};

const Clock& clock() {
    const Clock* c = probe_clock.load();
    return c ? *c : *Clock::system();
}

constexpr auto kFresh = std::chrono::seconds(60);

bool iequal_prefix(std::string_view s, std::string_view scheme) {
    if (s.size() < scheme.size()) return false;
    for (std::size_t i = 0; i < scheme.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(s[i])) != scheme[i]) return false;
    return true;
}

void repository_probe_thread(std::string repo) {
    // An exception leaving a thread would end the process. After a caught one no answer is stored,
    // but the name still leaves asking, so a later call can probe again.
    try {
        const bool yes = ask_repository(repo);
        remember_answer(repo, yes);
    } catch (const std::exception& e) {
        spdlog::error("repository probe of {} failed: {}", text::quoted(redact_url(repo)), e.what());
    }
    std::lock_guard g(asking_mu);
    std::erase(asking, repo);
}

}  // namespace

bool remote(std::string_view repo) {
    for (std::string_view s : {"http://", "https://", "ftp://"})
        if (iequal_prefix(repo, s)) return true;
    return false;
}

// An answer aged exactly 60 s is already Unknown. Expired entries stay in the list until
// remember_answer replaces them.
Answer known_answer(const std::string& repo) {
    std::lock_guard g(answers_mu);
    for (const auto& e : answers)
        if (e.repo == repo) return clock().now() - e.at < kFresh ? (e.answered ? Answer::Yes : Answer::No) : Answer::Unknown;
    return Answer::Unknown;
}

void remember_answer(const std::string& repo, bool answered) {
    std::lock_guard g(answers_mu);
    std::erase_if(answers, [&](const Stored& e) { return e.repo == repo; });
    answers.push_back(Stored{repo, clock().now(), answered});
}

bool ask_repository(const std::string& repo) {
    auto curl = sys::find_program("curl");
    // Without curl nothing can be learnt, so the repository counts as answering.
    if (!curl) return true;
    std::string base = repo;
    while (!base.empty() && base.back() == '/') base.pop_back();
    const std::string url = base + "/tlpkg/texlive.tlpdb.sha512";
    const std::uint64_t n = question.fetch_add(1);
    const fs::path tmp = fs::temp_directory_path();
    const fs::path log = tmp / ("vornd-repo-check-" + std::to_string(::getpid()) + "-" + std::to_string(n) + ".txt");
    // Only web schemes reach curl (remote() said so); -g keeps brackets in the URL literal.
    auto run = auth::run_tool_inner(*curl,
                                    {"-fsS", "-g", "--proto", "=http,https,ftp", "--connect-timeout", "3", "--max-time",
                                     "8", "-o", "/dev/null", "--", url},
                                    tmp, {}, std::chrono::seconds(15), auth::KillSwitch(), log);
    const std::string out = read_log(log);
    std::error_code ec;
    fs::remove(log, ec);
    if (run && run->exit_code == 0) return true;
    spdlog::info("the package repository {} does not answer (curl {}: {})", text::quoted(redact_url(repo)),
                 run_text(run), tail_of(out, 200));
    return false;
}

bool answer_now(const std::string& repo) {
    // A repository without a web scheme is not probed and counts as answering.
    if (!remote(repo)) return true;
    if (auto a = known_answer(repo); a != Answer::Unknown) return a == Answer::Yes;
    const bool yes = ask_repository(repo);
    remember_answer(repo, yes);
    return yes;
}

// Here false can also mean "not known yet": the first call for a new repository returns false, and
// a later one sees the probe's result.
bool answer_or_ask(const std::string& repo) {
    if (!remote(repo)) return true;
    if (auto a = known_answer(repo); a != Answer::Unknown) return a == Answer::Yes;
    std::lock_guard g(asking_mu);
    if (std::find(asking.begin(), asking.end(), repo) != asking.end()) return false;
    asking.push_back(repo);
    try {
        std::thread(repository_probe_thread, repo).detach();
    } catch (const std::system_error& e) {
        // Without this the name would stay in asking, and no background probe of this repository
        // could start again.
        std::erase(asking, repo);
        spdlog::warn("cannot start a probe of {}: {}", text::quoted(redact_url(repo)), e.what());
    }
    return false;
}

// Learns only positive answers: a failed run may have other causes, and exit code 0 with a failed
// download in the log proves nothing either.
void note_contact(const std::vector<std::string>& args, const Result<auth::ToolRun>& result, const fs::path& tool_log) {
    auto repo = repository_arg(args);
    if (!repo || !result || result->exit_code != 0) return;
    const Failures f = Failures::of(read_log(tool_log));
    if (f.download_failed.empty() && !f.unattributed_download) remember_answer(*repo, true);
}

void set_probe_clock(const Clock* c) { probe_clock.store(c); }

// Clears the stored answers only; a running probe may still add its own afterwards.
void forget_answers_for_tests() {
    std::lock_guard g(answers_mu);
    answers.clear();
}

}  // namespace vornd::pkg
