// scripts/install-deps' package list against Debian's own package graph: a fresh Debian 12
// has only its base system (the packages of priority required or important), so every
// program the daemon and the tests run must come from a base package or from one that
// install-deps' list reaches through Depends and Pre-Depends, as apt-get install
// --no-install-recommends reaches it. A program missing there makes its tests skip, which
// CI counts as a failure, and the daemon's tools fail on such a machine. The graph is
// this machine's dpkg database, where install-deps has installed everything.
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "qvtest/support.h"

namespace {

namespace fs = std::filesystem;

std::vector<std::string> split(const std::string& text, char sep) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, sep)) parts.push_back(part);
    return parts;
}

std::string joined(const std::vector<std::string>& parts) {
    std::string text;
    for (const std::string& p : parts) text += (text.empty() ? "" : ", ") + p;
    return text;
}

std::string trimmed(const std::string& s) {
    const size_t a = s.find_first_not_of(" \t");
    if (a == std::string::npos) return "";
    return s.substr(a, s.find_last_not_of(" \t") - a + 1);
}

// The names in install-deps' `packages=( ... )`, comments left out.
std::vector<std::string> listed_packages() {
    const std::string script = qvtest::read_file(qvtest::source_dir() / "scripts" / "install-deps");
    const size_t from = script.find("\npackages=(\n");
    const size_t to = script.find("\n)\n", from);
    if (from == std::string::npos || to == std::string::npos) return {};
    std::vector<std::string> names;
    for (std::string line : split(script.substr(from + 12, to - from - 12), '\n')) {
        line = line.substr(0, line.find('#'));
        std::istringstream words(line);
        for (std::string w; words >> w;) names.push_back(w);
    }
    return names;
}

// The installed packages as dpkg knows them: each one's priority and dependencies, and
// which packages provide each virtual name.
struct Installed {
    std::map<std::string, std::string> priority;
    std::map<std::string, std::vector<std::vector<std::string>>> depends;  // groups of alternatives
    std::map<std::string, std::vector<std::string>> providers;

    // A dependency's name without its version and architecture ("libc6 (>= 2.34)",
    // "perl:any").
    static std::string bare(const std::string& dep) {
        std::string name = trimmed(dep.substr(0, dep.find('(')));
        return name.substr(0, name.find(':'));
    }

    // The installed package that stands for a dependency's name: the package itself, or
    // one that provides it; "" when none does.
    std::string resolve(const std::string& name) const {
        if (priority.count(name)) return name;
        auto p = providers.find(name);
        return p == providers.end() || p->second.empty() ? "" : p->second.front();
    }

    // What apt installs for `roots`: each group of alternatives is met by its first
    // alternative installed here.
    std::set<std::string> closure(const std::vector<std::string>& roots) const {
        std::set<std::string> seen;
        std::deque<std::string> todo(roots.begin(), roots.end());
        while (!todo.empty()) {
            const std::string pkg = resolve(todo.front());
            todo.pop_front();
            if (pkg.empty() || !seen.insert(pkg).second) continue;
            auto d = depends.find(pkg);
            if (d == depends.end()) continue;
            for (const auto& group : d->second)
                for (const std::string& alt : group)
                    if (!resolve(alt).empty()) {
                        todo.push_back(alt);
                        break;
                    }
        }
        return seen;
    }
};

Installed installed_packages() {
    Installed db;
    const qvtest::RunResult r = qvtest::run({"dpkg-query", "-W",
                                             "-f=${db:Status-Status}\\t${Package}\\t${Priority}\\t${Pre-Depends}, "
                                             "${Depends}\\t${Provides}\\n"});
    if (!r.ok()) return db;
    for (const std::string& line : split(r.out, '\n')) {
        const std::vector<std::string> f = split(line, '\t');
        if (f.size() < 4 || f[0] != "installed") continue;
        db.priority[f[1]] = f[2];
        auto& groups = db.depends[f[1]];
        for (const std::string& group : split(f[3], ',')) {
            std::vector<std::string> alts;
            for (const std::string& alt : split(group, '|'))
                if (std::string name = Installed::bare(alt); !name.empty()) alts.push_back(name);
            if (!alts.empty()) groups.push_back(alts);
        }
        if (f.size() > 4)
            for (const std::string& p : split(f[4], ',')) db.providers[Installed::bare(p)].push_back(f[1]);
    }
    return db;
}

// The packages that hold each program's file, as one `dpkg -S` says ("pkg1, pkg2:
// /usr/bin/x"). With the merged /usr a program's file may be listed under /bin instead,
// and a program chosen through Debian's alternatives (bibtex) is the file its link leads
// to. A system program (mkfs.ext4) is looked for in the sbin folders too. A program no
// package holds is left out.
std::map<std::string, std::vector<std::string>> owners(const std::vector<std::string>& programs) {
    std::map<std::string, std::set<std::string>> program_at;  // each path asked about, and its programs
    for (const std::string& p : programs) {
        for (const char* dir : {"/usr/bin/", "/bin/", "/usr/sbin/", "/sbin/"}) program_at[dir + p].insert(p);
        std::error_code ec;
        if (const fs::path real = fs::canonical("/usr/bin/" + p, ec); !ec) program_at[real.string()].insert(p);
    }
    std::vector<std::string> argv = {"dpkg", "-S"};
    for (const auto& entry : program_at) argv.push_back(entry.first);
    const qvtest::RunResult r = qvtest::run(argv);  // fails when any path is no package's
    std::map<std::string, std::vector<std::string>> held;
    for (const std::string& line : split(r.out, '\n')) {
        const size_t colon = line.find(": /");
        if (line.starts_with("diversion ") || colon == std::string::npos) continue;
        auto at = program_at.find(line.substr(colon + 2));
        if (at == program_at.end()) continue;
        for (const std::string& program : at->second)
            for (const std::string& p : split(line.substr(0, colon), ',')) held[program].push_back(Installed::bare(p));
    }
    return held;
}

TEST(InstallDeps, BringsEveryProgramTheDaemonAndTheTestsRunOnAFreshDebian) {
    if (!qvtest::find_on_path("dpkg-query")) GTEST_SKIP() << "not a Debian machine: no dpkg-query";
    struct Row {
        const char* program;
        const char* why;
    } rows[] = {
        // the daemon's own tools
        {"curl", "bootstrap-tl's and auto-install's downloads"},
        {"xz", "auto-install's file index"},
        {"tar", "bootstrap-tl's installer"},
        {"sha512sum", "bootstrap-tl's installer check"},
        {"xelatex", "the authoritative build"},
        {"xdvipdfmx", "the authoritative build"},
        {"biber", "the authoritative build"},
        {"bibtex", "the authoritative build"},
        {"makeindex", "the authoritative build"},
        {"synctex", "SyncTeX queries"},
        {"kpsewhich", "TeX Live's file lookups"},
        // references and tools of the tests
        {"xetex", "engine references"},
        {"latex", "DVI references"},
        {"pdflatex", "PDF references"},
        {"lualatex", "the authoritative build with engine lualatex"},
        {"dvips", "EPS figures"},
        {"dvipdfmx", "DVI conversion"},
        {"dvitype", "DVI references"},
        {"dvicopy", "virtual font references"},
        {"tftopl", "font metric references"},
        {"vftovp", "virtual font references"},
        {"pktype", "PK font references"},
        {"mktexpk", "PK fonts"},
        {"teckit_compile", "TECkit mappings"},
        {"pdftoppm", "page images"},
        {"pdfinfo", "PDF checks"},
        {"pdftotext", "PDF checks"},
        {"pdffonts", "PDF font checks"},
        {"pdfimages", "PDF image checks"},
        {"qpdf", "PDF checks"},
        {"gs", "PostScript figures"},
        {"fc-list", "the preview's font configuration"},
        {"t1asm", "Type 1 fonts"},
        {"mkfs.ext4", "the small volumes some tests mount"},
        {"python3", "the MATH kern font, scripts/format"},
        {"clang-format", "scripts/format"},
        {"git-clang-format", "scripts/format"},
    };
    const std::vector<std::string> listed = listed_packages();
    ASSERT_FALSE(listed.empty()) << "no packages=( ... ) list in scripts/install-deps";
    const Installed db = installed_packages();
    ASSERT_FALSE(db.priority.empty()) << "dpkg-query listed no installed package";

    std::vector<std::string> roots = listed;
    for (const auto& [pkg, priority] : db.priority)
        if (priority == "required" || priority == "important") roots.push_back(pkg);
    const std::set<std::string> fresh = db.closure(roots);

    std::vector<std::string> programs;
    for (const Row& row : rows) programs.push_back(row.program);
    const auto held = owners(programs);
    std::vector<std::string> unknown;
    for (const Row& row : rows) {
        auto found = held.find(row.program);
        if (found == held.end()) {
            unknown.push_back(row.program);
            continue;
        }
        const std::vector<std::string>& pkgs = found->second;
        bool brought = false;
        for (const std::string& p : pkgs) brought = brought || fresh.count(p) > 0;
        EXPECT_TRUE(brought) << row.program << " (" << row.why << ", package " << joined(pkgs)
                             << ") is not in a fresh Debian 12 nor brought by scripts/install-deps";
    }
    if (!unknown.empty())
        QVTEST_SKIP_MISSING("no package holds " << joined(unknown) << ": their packages were not checked");
}

}  // namespace
