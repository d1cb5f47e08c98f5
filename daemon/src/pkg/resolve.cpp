// Package resolution: evidence TeX does not print into its log, babel options turned into
// the files that define them, filters for evidence that is no longer true, and the package
// (with the file that proves its install) for one detection, by the index or by a
// repository search.
#include <algorithm>

#include <re2/re2.h>
#include <spdlog/spdlog.h>

#include "lines.h"
#include "pkg_install.h"
#include "pkg_locked.h"
#include "sys.h"
#include "text.h"

namespace vornd::pkg {

namespace {

// Limit for a single kpsewhich run; a run that exceeds it counts as not having found the file.
constexpr auto kKpsewhichDeadline = std::chrono::seconds(30);
// A babel definition file is a few kilobytes; more is not one.
constexpr std::size_t kMaxBabelFileBytes = std::size_t{1} << 20;

// Changes ASCII letters alone, so the bytes of UTF-8 characters stay as they are and the locale
// has no influence.
std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// "fonts/x.tfm" gives "x.tfm". A path that ends in a slash has no file name, and the whole path
// comes back instead of an empty string.
std::string last_component(const std::string& path) {
    const fs::path p(path);
    const std::string f = text::lossy_utf8(p.filename().string());
    return f.empty() ? path : f;
}

// Without a slash and without the dot names, a name joined to the bin folder cannot lead out of
// it.
bool is_bare_name(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// The name comes out of a file's text and becomes a file name to look up. One to 128 characters of
// this set leave no room for a slash or a space, and a leading dash would read as an option.
bool definition_name_ok(std::string_view n) {
    if (n.empty() || n.size() > 128 || n.front() == '-') return false;
    for (char c : n) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
                        c == '-' || c == '.' || c == '_';
        if (!ok) return false;
    }
    return true;
}

// Compiled once, on first use, and kept for the life of the process. The first pair of braces is
// skipped and the second captured: \BabelDefinitionFile{x}{ngerman} yields ngerman.
const RE2& babel_definition_re() {
    static const RE2* re = [] {
        auto* r = new RE2(R"re(\\BabelDefinitionFile\{[^}]*\}\{([^}]+)\})re");
        if (!r->ok()) {
            spdlog::critical("babel shim pattern must compile");
            std::abort();
        }
        return r;
    }();
    return *re;
}

// Reads at most `bound` bytes of a file; nothing when it is larger or unreadable.
std::optional<std::string> read_bounded(const fs::path& p, std::size_t bound) {
    std::error_code ec;
    const auto size = fs::file_size(p, ec);
    if (ec || size > bound) return std::nullopt;
    auto bytes = sys::read_file(p);
    // The size is compared again because the file may have grown between the size query and the
    // read.
    if (!bytes || bytes.value().size() > bound) return std::nullopt;
    return std::move(bytes).value();
}

}  // namespace

// The search argument is a regular expression, so a file name must be escaped to stand for itself:
// "a-b.sty" becomes "a\-b\.sty".
std::string search_escape(std::string_view name) {
    static constexpr std::string_view kMeta = "\\.+*?()|[]{}^$#&-~";
    std::string out;
    for (char c : name) {
        if (kMeta.find(c) != std::string_view::npos) out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

// A log that was read is removed so that its lines are not taken as fresh evidence after the next
// run. This also makes it harmless when both arguments name the same folder: the second pass finds
// no file. A log that is not UTF-8 is skipped and stays.
void collect_missfont(pkg_detect::List& out, const fs::path& dir_a, const fs::path& dir_b) {
    for (const fs::path& dir : {dir_a, dir_b}) {
        auto bytes = sys::read_file(dir / "missfont.log");
        if (!bytes || !text::is_valid_utf8(bytes.value())) continue;
        pkg_detect::merge(out, pkg_detect::detect_missfont(bytes.value()));
        std::error_code ec;
        fs::remove(dir / "missfont.log", ec);
    }
}

// The value of wanted is not looked at, only whether there is one; without it the .blg files are
// left alone.
void collect_blg(pkg_detect::List& out, const fs::path& dir, const std::optional<std::string>& wanted) {
    if (!wanted) return;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return;
    std::vector<fs::path> blgs;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::error_code e2;
        if (it->path().extension() == ".blg" && it->is_regular_file(e2)) blgs.push_back(it->path());
    }
    // Directory order is unspecified; sorting makes the order in which evidence is merged
    // repeatable.
    std::sort(blgs.begin(), blgs.end());
    for (const auto& p : blgs) {
        auto bytes = sys::read_file(p);
        pkg_detect::merge(out, pkg_detect::detect_blg(text::lossy_utf8(bytes ? bytes.value() : std::string())));
    }
}

// Succeeds in two ways: kpsewhich exits with 0 and prints something, or the name is a regular file
// in the bin folder. A killed or timed-out kpsewhich proves nothing, so the second test still runs
// after it.
bool InstallCtx::file_resolves(const std::string& name, const fs::path& log_dir) {
    // A name from a log that reads as an option is never handed to a tool.
    if (name.empty() || name.front() == '-') return false;
    const fs::path log = log_dir / "vornd-kpsewhich-verify.tool.txt";
    auto run = auth::run_tool_inner(tools.kpsewhich, {name}, tl_root, {}, kKpsewhichDeadline, kill, log);
    if (run && run.value().exit_code == 0 && !run.value().killed && !run.value().timed_out &&
        !lines::trim(read_log(log)).empty())
        return true;
    // A missing program counts as resolved once it is in the tree's bin folder.
    if (!is_bare_name(name)) return false;
    std::error_code ec;
    return fs::is_regular_file(sys::program_in(tools.bin_dir, name), ec);
}

// Stricter than file_resolves: a file can be found although the install of its package was
// interrupted, and a name listed in the pending repairs therefore counts as missing. The pending
// set is read on first need and stays in the caller's optional, so later calls with the same
// optional reuse it.
bool InstallCtx::already_resolves(const std::string& name, const fs::path& log_dir,
                                  std::optional<PendingRepairs>& pending) {
    if (!file_resolves(name, log_dir)) return false;
    if (!pending) pending = PendingRepairs::read(tl_root);
    if (pending->files.empty()) return true;
    if (pending->files.count(name)) {
        spdlog::warn("{} resolves, but an interrupted install of its package waits for its repair ({}); not taken "
                     "as installed",
                     text::quoted(name), kRecordsName);
        return false;
    }
    return true;
}

// Turns babel options into file needs that resolve can handle. The index is asked for the option's
// own .ldf first; failing that, the tree's babel-<option>.tex is read for the definition file it
// declares. For an option "Foo" these are "Foo.ldf" and "babel-foo.tex", as only the second name
// is lowercased.
void InstallCtx::normalize_babel(pkg_detect::List& detections, const fs::path& log_dir, const PkgSink& sink) {
    std::vector<std::size_t> remove;
    for (std::size_t pos = 0; pos < detections.size(); ++pos) {
        Detected& d = detections[pos];
        if (d.needs.kind != Needs::Kind::Babel) continue;
        const std::string option = d.needs.name;
        const std::string ldf = option + ".ldf";
        if (const auto* idx = index(sink); idx && idx->lookup(ldf)) {
            d.needs = Needs::file(ldf);
            continue;
        }
        const std::string tex = "babel-" + lower(option) + ".tex";
        std::optional<std::string> definition;
        const fs::path log = log_dir / "vornd-kpsewhich-read.tool.txt";
        auto run = auth::run_tool_inner(tools.kpsewhich, {tex}, tl_root, {}, kKpsewhichDeadline, kill, log);
        if (run && run.value().exit_code == 0 && !run.value().killed && !run.value().timed_out) {
            const std::string said = read_log(log);
            // Only the first line of the output is used as the path. It is empty when nothing was
            // printed, and the definition then stays unset.
            const std::string first(lines::trim(std::string_view(said).substr(0, said.find('\n'))));
            if (!first.empty())
                if (auto bytes = read_bounded(first, kMaxBabelFileBytes); bytes && text::is_valid_utf8(*bytes))
                    definition = std::move(bytes);
        }
        // Without an index the .ldf remains a fair guess for the repository search. With one, the
        // need stays of kind Babel, for which resolve returns nothing.
        if (!definition) {
            if (index_state.kind == IndexState::Kind::Unavailable)
                d.needs = Needs::file(ldf);
            else
                spdlog::warn("babel option {}: no {} in the tree and no {} in the index — unmappable (misspelled, or "
                             "not in TeX Live)",
                             text::quoted(option), tex, ldf);
            continue;
        }
        std::string name;
        const bool declared = RE2::PartialMatch(*definition, babel_definition_re(), &name);
        if (declared) name = std::string(lines::trim(name));
        if (declared && definition_name_ok(name)) {
            spdlog::info("babel option {} resolves to {}.ldf via {}", text::quoted(option), name, tex);
            d.needs = Needs::file(name + ".ldf");
        } else if (!declared && index_state.kind == IndexState::Kind::Unavailable) {
            // TeX Live 2022's babel-<lang>.tex files declare no definition file although
            // <lang>.ldf ships separately: without an index to tell, the option's own .ldf
            // is what the repository search looks for.
            spdlog::info("babel option {}: {} declares no \\BabelDefinitionFile; looking for {}", text::quoted(option),
                         tex, ldf);
            d.needs = Needs::file(ldf);
        } else {
            // Positions are collected here and erased after the loop, because erasing now would
            // shift the elements still to be visited.
            remove.push_back(pos);
        }
    }
    // Back to front, so that the remaining positions stay valid: with 1 and 3 collected, erasing 1
    // first would move the element at 3 to 2.
    for (auto it = remove.rbegin(); it != remove.rend(); ++it) {
        spdlog::info("babel option {} is a pure-ini locale ({} declares no \\BabelDefinitionFile); nothing to install, "
                     "dropping the evidence",
                     text::quoted(detections[*it].needs.name), "babel-" + lower(detections[*it].needs.name) + ".tex");
        detections.erase(detections.begin() + static_cast<std::ptrdiff_t>(*it));
    }
}

// For a choice of candidates a single one that resolves is enough to drop the evidence. Package,
// babel and bitmap font needs are not tested here and are kept. Dropped evidence is copied to the
// caller's list.
bool InstallCtx::keep_unresolved(const Detected& d, const fs::path& log_dir, std::optional<PendingRepairs>& pending,
                                 pkg_detect::List& dropped) {
    bool drop = false;
    if (d.needs.kind == Needs::Kind::AnyOf) {
        for (const auto& c : d.needs.candidates)
            if (already_resolves(c, log_dir, pending)) {
                drop = true;
                break;
            }
    } else if (d.needs.kind == Needs::Kind::File) {
        drop = already_resolves(last_component(d.needs.name), log_dir, pending);
    }
    if (!drop) return true;
    spdlog::info("evidence {} already resolves in the tree; dropping (bogus evidence, or installed by another process "
                 "meanwhile)",
                 text::quoted(d.wire_name()));
    dropped.push_back(d);
    return false;
}

// Evidence from a run that exited with 0 is held back only while the tree still has the stamp
// stored for it. A need without an entry, a changed stamp or a file awaiting repair lets it
// through again.
bool InstallCtx::keep_unsettled(const Detected& d, const TreeStamp& stamp, const PendingRepairs& pending_files) {
    auto it = exit0_rounds.find(d.needs);
    if (it == exit0_rounds.end()) return true;
    if (it->second != stamp) return true;
    if (pending_files.files.count(d.wire_name())) return true;
    spdlog::info("exit-0 evidence {} already had its round in this tree; not retried until the tree changes",
                 text::quoted(d.wire_name()));
    return false;
}

// An empty result has two meanings. If the need was also put into unmappable, later calls stop at
// the first line; if not, as after a timed-out search, the same need may be tried again.
std::optional<Resolution> InstallCtx::resolve(const Detected& d, const fs::path& log_dir, const PkgSink& sink) {
    if (unmappable.count(d.needs)) return std::nullopt;
    switch (d.needs.kind) {
        case Needs::Kind::File: {
            const std::string base = last_component(d.needs.name);
            const auto* idx = index(sink);
            if (!idx) {
                // The escaped name is the pattern, but the plain name is the sole candidate, so a
                // longer file name that merely contains it is not accepted.
                auto found = search_fallback(search_escape(base), {base}, d.needs, log_dir);
                if (!found) return std::nullopt;
                return Resolution{found->first, found->second};
            }
            if (auto owner = idx->lookup(base)) return Resolution{std::string(*owner), base};
            unmappable.insert(d.needs);
            return std::nullopt;
        }
        case Needs::Kind::AnyOf: {
            if (d.needs.candidates.empty()) {
                unmappable.insert(d.needs);
                return std::nullopt;
            }
            if (const auto* idx = index(sink)) {
                // The order of the candidates decides: the first one with an owner wins, even if
                // later ones have owners too.
                for (const auto& c : d.needs.candidates)
                    if (auto owner = idx->lookup(c)) return Resolution{std::string(*owner), c};
                unmappable.insert(d.needs);
                return std::nullopt;
            }
            auto found = search_fallback(d.needs.pattern, d.needs.candidates, d.needs, log_dir);
            if (!found) return std::nullopt;
            return Resolution{found->first, found->second};
        }
        case Needs::Kind::Package: {
            // This case reads index_state directly instead of going through index(), so it has to
            // trigger the loading itself.
            if (index_state.kind == IndexState::Kind::NotLoaded) index_state = load_index(sink);
            // With no index to contradict the name it is tried as it stands. There is no file to
            // prove the install, which makes verify_plan ask for the installed packages instead.
            if (index_state.kind == IndexState::Kind::Unavailable) return Resolution{d.needs.name, std::nullopt};
            if (index_state.packages.count(d.needs.name)) return Resolution{d.needs.name, std::nullopt};
            spdlog::warn("synthesized package name {} is not in the pinned index; unmappable", text::quoted(d.needs.name));
            unmappable.insert(d.needs);
            return std::nullopt;
        }
        case Needs::Kind::Babel:
        case Needs::Kind::BitmapFont:
            return std::nullopt;
    }
    return std::nullopt;
}

// Asks tlmgr which package holds one of the candidates. A search that succeeds without a match
// settles the need as unmappable; a kill, a timeout, a repository failure or a plain non-zero exit
// leaves it open for a later try.
std::optional<std::pair<std::string, std::string>> InstallCtx::search_fallback(
    const std::string& pattern, const std::vector<std::string>& candidates, const Needs& needs, const fs::path& log_dir) {
    if (refusal) return std::nullopt;
    // A pattern from a log that reads as an option never reaches tlmgr.
    if (pattern.empty() || pattern.front() == '-') {
        unmappable.insert(needs);
        return std::nullopt;
    }
    const std::vector<std::string> args = {"--repository", opts.tl_repo, "search", "--file", "--global", pattern};
    const fs::path log = log_dir / "vornd-tlmgr-search.tool.txt";
    Result<auth::ToolRun> run = Error::msg("unset");
    bool refused = false;
    for (const auto& a : args)
        if (is_usermode_flag(a)) {
            run = Error::msg("refusing to run tlmgr with " + text::quoted(a) +
                             ": vornd never uses tlmgr user mode (it corrupts the system language config and has no "
                             "repair path)");
            refused = true;
            break;
        }
    if (!refused)
        run = auth::run_tool_inner(tools.tlmgr, args, tl_root, {{"TEXLIVE_PREFER_OWN", "1"}}, opts.install_timeout, kill,
                                   log);
    if (!run) {
        spdlog::warn("tlmgr search unspawnable: {}", run.error().chain_text());
        return std::nullopt;
    }
    const std::string out = read_log(log);
    const auth::ToolRun& r = run.value();
    if (r.killed) return std::nullopt;
    if (r.timed_out) {
        // A search that runs out of time is counted as a failure of the repository, not as proof
        // that the file is missing.
        note_repo_failure(tail_of(out, 400));
        return std::nullopt;
    }
    if (r.exit_code == 0) {
        std::vector<std::pair<std::string, std::string>> matches;
        std::optional<std::string> current;
        // The output is read as package headings that end in a colon, with indented paths below.
        // "amsmath:" followed by an indented "texmf-dist/tex/latex/amsmath/amsmath.sty" gives the
        // pair amsmath and amsmath.sty. An indented line ahead of the first heading has no package
        // and is ignored.
        for (std::string_view line : lines::split(out)) {
            if (line.empty()) continue;
            if (line.front() == ' ' || line.front() == '\t') {
                const std::string_view t = lines::trim(line);
                const std::size_t slash = t.rfind('/');
                const std::string file(slash == std::string_view::npos ? t : t.substr(slash + 1));
                // The pattern may match anywhere in a path, so the last component must equal a
                // candidate exactly.
                if (current && std::find(candidates.begin(), candidates.end(), file) != candidates.end()) {
                    std::pair<std::string, std::string> m{*current, file};
                    if (std::find(matches.begin(), matches.end(), m) == matches.end()) matches.push_back(std::move(m));
                }
            } else if (line.size() > 1 && line.back() == ':' && line.substr(0, line.size() - 1).find(' ') == std::string_view::npos) {
                // With the architecture suffix removed, headings that differ only there lead to
                // the same pair, which is stored once.
                current = std::string(strip_arch_suffix(line.substr(0, line.size() - 1)));
            }
        }
        if (matches.empty()) {
            unmappable.insert(needs);
            return std::nullopt;
        }
        return choose_owner(pattern, std::move(matches));
    }
    if (out.find("please use a different mirror") != std::string::npos) {
        skew_message = revision_skew_message(out);
        // The need goes into two sets: skew_blocked lasts for this round and selects the message,
        // while unmappable keeps later rounds from searching again.
        skew_blocked.insert(needs);
        unmappable.insert(needs);
        return std::nullopt;
    }
    if (looks_like_repo_failure(out)) {
        note_repo_failure(tail_of(out, 400));
        return std::nullopt;
    }
    spdlog::info("tlmgr search for {} exited non-zero without repo-failure markers; treating as a plain miss: {}",
                 text::quoted(pattern), tail_of(out, 200));
    return std::nullopt;
}

// Several owners are settled by the shortest package name, then by alphabet: of "babel-german" and
// "german" the latter is chosen. The sort is stable, so pairs of the same package keep the order
// in which they were found.
std::optional<std::pair<std::string, std::string>> choose_owner(const std::string& pattern,
                                                                std::vector<std::pair<std::string, std::string>> matches) {
    if (matches.empty()) return std::nullopt;
    if (matches.size() == 1) return matches.front();
    std::stable_sort(matches.begin(), matches.end(), [](const auto& a, const auto& b) {
        if (a.first.size() != b.first.size()) return a.first.size() < b.first.size();
        return a.first < b.first;
    });
    const auto pair_text = [](const auto& m) { return "(" + text::quoted(m.first) + ", " + text::quoted(m.second) + ")"; };
    std::string list = "[";
    for (std::size_t i = 0; i < matches.size(); ++i) list += (i ? ", " : "") + pair_text(matches[i]);
    list += "]";
    spdlog::info("pkg index collision: {} -> {}; chose {}", text::quoted(pattern), list, pair_text(matches.front()));
    return matches.front();
}

// Answers false only when something speaks against an install. Without an index, or for kinds the
// index cannot judge here, the answer is true and the decision is left to resolve.
bool InstallCtx::installable_by_index(const Detected& d, const PkgSink& sink) {
    if (unmappable.count(d.needs)) return false;
    const auto* idx = index(sink);
    if (!idx) return true;
    std::string package;
    if (d.needs.kind == Needs::Kind::File) {
        auto owner = idx->lookup(last_component(d.needs.name));
        if (!owner) return false;
        package = std::string(*owner);
    } else if (d.needs.kind == Needs::Kind::Package) {
        if (!index_state.packages.count(d.needs.name)) return false;
        package = d.needs.name;
    } else {
        return true;
    }
    // A package already tried in this session gets another chance only if the missing file belongs
    // to an interrupted install that is due for repair.
    if (attempted.count(package)) return PendingRepairs::read(tl_root).files.count(d.wire_name()) > 0;
    return true;
}

}  // namespace vornd::pkg
