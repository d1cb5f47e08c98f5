/*
 * Sets up and runs authoring jobs for tests, then inspects what they leave behind. A test calls
 * config first, because run dereferences the cfg it stores. run hands control to run_job and
 * collects phases through a callback; publish then copies the build's family of files into the
 * directory config set as published_dir. The free functions compare families byte for byte, find
 * the first error in a log and query PDFs through command-line tools.
 */
#include "jobfixture.h"

#include <gtest/gtest.h>

#include <utility>

#include "family.h"

namespace jobfixture {

// Throws when the engine can't be configured. Each call replaces cfg, so settings changed through
// an earlier reference don't carry over.
AuthConfig& Project::config(const std::string& root, EngineKind kind) {
    auto c = AuthConfig::new_with_engine(mirror, mirror / ".vornd" / "build.tmp", dir.path() / "convtmp", root, kind);
    if (!c) throw std::runtime_error(c.error().message());
    cfg = std::move(c).value();
    cfg->published_dir = published();
    return *cfg;
}

vornd::Result<AuthOutcome> Project::run(const vornd::auth::KillSwitch& kill) {
    // Keeps phases limited to the latest run.
    phases.clear();
    vornd::auth::Progress progress = [this](const std::string& p) {
        phases.push_back(p);
        if (on_phase) on_phase(p);
    };
    return vornd::auth::run_job(*cfg, kill, progress, std::nullopt);
}

vornd::Result<AuthOutcome> Project::run_expecting_a_clean_first_pass() {
    std::string first_log;
    // Passes share one log path, so the first log is captured when a phase ending in ":2" is
    // reported. The caller's own hook is set aside during this run.
    const auto before = std::exchange(on_phase, [&](const std::string& phase) {
        if (phase.ends_with(":2")) first_log = qvtest::read_file(build() / (cfg->base() + ".log"));
    });
    auto r = run();
    on_phase = before;
    if (!r) return r;
    // A single pass reports no second phase, so the final log is the first.
    if (r->passes == 1) first_log = qvtest::read_file(build() / (cfg->base() + ".log"));
    // An empty pass_log yields nullopt, which is unequal to 0 and fails the check.
    EXPECT_EQ(r->pass_log.empty() ? std::nullopt : r->pass_log[0].exit_code, 0)
        << "the job's first pass reported errors";
    EXPECT_EQ(first_error(first_log), "") << "in the job's first pass";
    return r;
}

std::map<std::string, std::string> Project::publish() const {
    const Family family = family_of(build());
    for (const auto& [rel, bytes] : family) {
        fs::create_directories((published() / rel).parent_path());
        qvtest::write_file(published() / rel, bytes);
    }
    return family;
}

std::vector<std::string> Project::tools(const AuthOutcome& o) {
    std::vector<std::string> out;
    for (const auto& p : o.pass_log) out.push_back(p.tool);
    return out;
}

Family family_of(const fs::path& dir) {
    Family out;
    for (const auto& rel : vornd::publish::family_files(dir)) out[rel.generic_string()] = qvtest::read_file(dir / rel);
    return out;
}

// Empty means identical. {x:1, y:2} against {y:3, z:4} gives "x, y, z".
std::string family_difference(const Family& a, const Family& b) {
    std::string out;
    auto note = [&](const std::string& name) { out += (out.empty() ? "" : ", ") + name; };
    for (const auto& [name, bytes] : a)
        if (const auto at = b.find(name); at == b.end() || at->second != bytes) note(name);
    for (const auto& [name, bytes] : b)
        if (!a.count(name)) note(name);
    return out;
}

std::string first_error(const std::string& log) {
    // An error line: "! ..." (TeX's own form), or "file:line: ..." (-file-line-error).
    auto is_error = [](std::string_view line) {
        if (line.starts_with("! ")) return true;
        const auto colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0 || line.substr(0, colon).find(' ') != std::string_view::npos)
            return false;
        // For "main.tex:12: Undefined", colon is 8 and digits stops at 11, where ": " follows.
        // "Note: 5" has no digit right after its colon, so it fails.
        std::size_t digits = colon + 1;
        while (digits < line.size() && line[digits] >= '0' && line[digits] <= '9') ++digits;
        return digits > colon + 1 && line.substr(digits).starts_with(": ");
    };
    for (std::size_t at = 0; at < log.size();) {
        const auto end = log.find('\n', at);
        const std::string_view line(log.data() + at, (end == std::string::npos ? log.size() : end) - at);
        if (is_error(line)) return std::string(line);
        // An unterminated last line has been checked by now.
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return "";
}

std::string pdf_text(const fs::path& pdf) {
    auto r = qvtest::run({"pdftotext", "-enc", "UTF-8", pdf.string(), "-"});
    if (!r.ok()) return "";
    std::string out;
    bool space = false;
    for (char c : r.out) {
        if (c == ' ' || c == '\n' || c == '\t' || c == '\f' || c == '\r') {
            // Whitespace runs become one space, written only before the next character, so none
            // leads or trails.
            space = !out.empty();
            continue;
        }
        if (space) out += ' ';
        space = false;
        out += c;
    }
    return out;
}

int pdf_pages(const fs::path& pdf) {
    const auto r = qvtest::run({"pdfinfo", pdf.string()});
    if (!r.ok()) return -1;
    const auto at = r.out.find("Pages:");
    if (at == std::string::npos) return -1;
    // stoi skips the padding after the six-character label and stops at the line's end.
    return std::stoi(r.out.substr(at + 6));
}

}  // namespace jobfixture
