#include "jobfixture.h"

#include <gtest/gtest.h>

namespace jobfixture {

AuthConfig& Project::config(const std::string& root, EngineKind kind) {
    auto c = AuthConfig::new_with_engine(mirror, mirror / ".vornd" / "build.tmp", dir.path() / "convtmp", root, kind);
    if (!c) throw std::runtime_error(c.error().message());
    cfg = std::move(c).value();
    return *cfg;
}

vornd::Result<AuthOutcome> Project::run(const vornd::auth::KillSwitch& kill) {
    phases.clear();
    vornd::auth::Progress progress = [this](const std::string& p) {
        phases.push_back(p);
        if (on_phase) on_phase(p);
    };
    return vornd::auth::run_job(*cfg, kill, progress, std::nullopt);
}

std::vector<std::string> Project::tools(const AuthOutcome& o) {
    std::vector<std::string> out;
    for (const auto& p : o.pass_log) out.push_back(p.tool);
    return out;
}

std::string pdf_text(const fs::path& pdf) {
    auto r = qvtest::run({"pdftotext", "-enc", "UTF-8", pdf.string(), "-"});
    if (!r.ok()) return "";
    std::string out;
    bool space = false;
    for (char c : r.out) {
        if (c == ' ' || c == '\n' || c == '\t' || c == '\f' || c == '\r') {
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
    return std::stoi(r.out.substr(at + 6));
}

}  // namespace jobfixture
