/*
 * Decides when bibtex runs, first on the root stem and then on further .aux files, and prepares
 * what it needs. Each step gathers \bibdata names, hashes the lines bibtex acts on, and stops if
 * that hash was already run or settled. It then resolves the databases, where one missing name
 * vetoes the run; otherwise it places path-carrying databases in the build folder and calls
 * run_bibtex. JobState carries the result between passes, keyed "root" or by stem. The helpers for
 * database lookup, failure reports and veto notes also serve biber.
 */
#include "bibtex.h"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <set>
#include <system_error>

#include "family.h"
#include "jobtool.h"
#include "lines.h"
#include "logdiag.h"
#include "pathx.h"
#include "phases.h"
#include "spawn.h"
#include "sys.h"
#include "text.h"

namespace vornd::auth {

namespace {

bool is_regular(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

// Whether `p`, with its links resolved, lies in `base` (or is it).
bool stays_inside(const fs::path& base, const fs::path& p) {
    std::error_code ec;
    // canonical needs both paths to exist, so the folder has to be created before the question is
    // asked. An error counts as lying outside.
    const fs::path b = fs::canonical(base, ec);
    if (ec) return false;
    const fs::path q = fs::canonical(p, ec);
    if (ec) return false;
    auto bi = b.begin(), qi = q.begin();
    // Compares whole components, so /x/build2 is not taken to lie in /x/build as a string prefix
    // test would have it.
    for (; bi != b.end(); ++bi, ++qi)
        if (qi == q.end() || *bi != *qi) return false;
    return true;
}

std::string with_bib(const std::string& name) { return name.ends_with(".bib") ? name : name + ".bib"; }

// Changes only A to Z and leaves the bytes of other letters alone, so the length stays the same;
// casefold_find relies on that when it compares sizes first.
std::string ascii_lower(std::string_view s) {
    std::string o(s);
    for (auto& c : o)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return o;
}

std::vector<std::string> resolved_names(const BibResolutionAll& r) {
    std::vector<std::string> out;
    for (const auto& x : r.resolved) out.push_back(x.name);
    return out;
}

// A \nocite{*} counts too, because LaTeX writes it to the .aux as \citation{*}.
bool cites_anything(std::string_view text) {
    for (std::string_view line : lines::split(text)) {
        std::string_view t = lines::trim_start(line);
        if (t.size() >= 10 && t.starts_with("\\citation{")) return true;
    }
    return false;
}

}  // namespace

// Names come back in written order with duplicates kept; AuxClosure::bibdata merges them. Empty
// pieces, as in "a,,b", are dropped.
std::vector<std::string> bibdata_names(std::string_view text) {
    std::vector<std::string> out;
    for (std::string_view raw : lines::split(text)) {
        std::string_view t = lines::trim(raw);
        if (t.size() < 10 || !t.starts_with("\\bibdata{") || !t.ends_with("}")) continue;
        // The opening takes 9 characters and the closing brace 1: "\bibdata{a,b}" has 13, so 3
        // characters from position 9 give "a,b".
        std::string_view inner = t.substr(9, t.size() - 10);
        while (true) {
            std::size_t comma = inner.find(',');
            std::string_view piece = lines::trim(inner.substr(0, comma));
            if (!piece.empty()) out.emplace_back(piece);
            if (comma == std::string_view::npos) break;
            inner.remove_prefix(comma + 1);
        }
    }
    return out;
}

// Walks the \@input lines breadth first, root first. Child names are taken relative to base_dir,
// not to the file that mentions them. A file that cannot be read or is not valid UTF-8 is passed
// over, and its children are then not found through it.
AuxClosure aux_input_closure(const fs::path& root_aux, const fs::path& base_dir) {
    AuxClosure c;
    fs::path fname = root_aux.filename();
    std::string root_name = text::lossy_utf8(fname.empty() ? root_aux.string() : fname.string());
    std::set<std::string> seen{root_name};
    std::deque<std::pair<std::string, fs::path>> queue{{root_name, root_aux}};
    while (!queue.empty()) {
        auto [name, path] = queue.front();
        queue.pop_front();
        auto bytes = sys::read_file(path);
        if (!bytes || !text::is_valid_utf8(*bytes)) continue;
        for (std::string_view raw : lines::split(*bytes)) {
            std::string_view t = lines::trim(raw);
            if (t.size() <= 8 || !t.starts_with("\\@input{") || !t.ends_with("}")) continue;
            std::string child(lines::trim(t.substr(8, t.size() - 9)));
            if (child.empty() || seen.count(child)) continue;
            // Marked when queued, not when read, so files that include each other end the walk
            // instead of looping, and a name is queued at most once.
            seen.insert(child);
            // The set counts the root and also names that turn out unreadable. Past the bound, the
            // file in hand is still kept, but those waiting in the queue are dropped and the
            // caller learns of it through truncated.
            if (seen.size() > kAuxClosureBound) {
                c.files.emplace_back(name, *bytes);
                c.truncated = true;
                return c;
            }
            // Names from an .aux are the document's own: an absolute or parent-relative
            // one is not followed outside the build folder.
            auto rel = pathx::checked_relative(child);
            if (!rel) continue;
            queue.emplace_back(child, base_dir / *rel);
        }
        c.files.emplace_back(name, *bytes);
    }
    return c;
}

// Returns the distinct names in order of first appearance, and the files that held them.
// bibtex_root_step uses the second list to notice when the root .aux itself names no database.
std::pair<std::vector<std::string>, std::vector<std::string>> AuxClosure::bibdata() const {
    std::vector<std::string> names, units;
    for (const auto& [name, text] : files) {
        auto bd = bibdata_names(text);
        for (auto& n : bd)
            if (std::find(names.begin(), names.end(), n) == names.end()) names.push_back(n);
        if (!bd.empty()) units.push_back(name);
    }
    return {names, units};
}

// Walks the path one component at a time, trying the exact name before scanning the folder, so
// Bib/Refs.bib can find bib/refs.bib. If several entries differ only in case, the first one the
// directory yields is taken.
std::optional<fs::path> casefold_find(const fs::path& dir, std::string_view relative_name) {
    std::vector<std::string> parts;
    std::string_view s = relative_name;
    while (true) {
        std::size_t sl = s.find('/');
        std::string_view p = s.substr(0, sl);
        if (!p.empty() && p != ".") parts.emplace_back(p);
        if (sl == std::string_view::npos) break;
        s.remove_prefix(sl + 1);
    }
    if (parts.empty()) return std::nullopt;
    fs::path cur = dir;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const bool last = i + 1 == parts.size();
        std::error_code ec;
        auto st = fs::status(cur / parts[i], ec);
        // The kind matters as well as the name: a folder called refs.bib does not satisfy the last
        // component, nor a plain file an earlier one.
        if (!ec && (last ? fs::is_regular_file(st) : fs::is_directory(st))) {
            cur /= parts[i];
            continue;
        }
        fs::directory_iterator it(cur, ec), end;
        if (ec) return std::nullopt;
        std::optional<fs::path> hit;
        const std::string want = ascii_lower(parts[i]);
        for (; it != end; it.increment(ec)) {
            if (ec) break;
            const std::string nm = it->path().filename().string();
            if (!text::is_valid_utf8(nm) || nm.size() != want.size() || ascii_lower(nm) != want) continue;
            std::error_code tec;
            // Looks at the entry itself without following it, so the scan passes over symbolic
            // links; the exact lookup above does follow them.
            auto own = it->symlink_status(tec);
            if (tec || !(last ? fs::is_regular_file(own) : fs::is_directory(own))) continue;
            hit = it->path();
            break;
        }
        if (!hit) return std::nullopt;
        cur = *hit;
    }
    return cur;
}

// Tries literal paths in the build folder and search folders, then kpsewhich, then a scan that
// ignores case. A name ends up in resolved or in missing, and callers veto when missing is not
// empty. Resolved entries keep the name as written, whereas missing ones carry the .bib ending.
BibResolutionAll resolve_bibdata_all_in(const std::vector<std::string>& names, const fs::path& dir,
                                        const std::vector<fs::path>& search_dirs,
                                        const std::optional<fs::path>& kpsewhich, const std::string& bib_search) {
    BibResolutionAll out;
    std::vector<fs::path> dirs{dir};
    dirs.insert(dirs.end(), search_dirs.begin(), search_dirs.end());
    for (const auto& name : names) {
        const std::string file = with_bib(name);
        bool found = false;
        for (const auto& d : dirs)
            if (is_regular(d / file)) {
                out.resolved.push_back({name, "literal path"});
                found = true;
                break;
            }
        if (found) continue;
        // The scan only stands in for a kpsewhich that is not configured or could not be run.
        bool scan = true;
        if (kpsewhich) {
            // Runs with the BIBINPUTS value that run_bibtex also sets, so the probe searches where
            // bibtex will search.
            spawn::Command cmd(*kpsewhich);
            // The name is the document's: after "--" it can never be read as an option.
            cmd.arg("-format=.bib").arg("--").arg(file).current_dir(dir).env("BIBINPUTS", bibtex_bibinputs(bib_search));
            auto r = spawn::retry(std::chrono::seconds(2), std::move(cmd));
            if (!r) {
                spdlog::warn("kpsewhich probe for {} failed ({}); using offline scan", text::quoted(file),
                             r.error().message());
            } else {
                // From here the answer of kpsewhich is final: if it ran and found nothing, the
                // name is missing even where a scan would have found another spelling.
                scan = false;
                std::string answer(lines::trim(text::lossy_utf8(r->out)));
                if (r->status.success() && !answer.empty()) {
                    out.resolved.push_back({name, "kpsewhich -> " + answer});
                    continue;
                }
            }
        }
        if (scan) {
            for (const auto& d : dirs)
                if (auto hit = casefold_find(d, file)) {
                    out.resolved.push_back({name, "case-insensitive scan -> " + hit->string()});
                    found = true;
                    break;
                }
            if (found) continue;
        }
        out.missing.push_back(file);
    }
    return out;
}

// bibtex works in the build folder, so a name such as sub/refs is placed there as sub/refs.bib.
// Names without a slash are left to the BIBINPUTS search. The result lists what was placed in this
// call; lack of room is the one failure returned as an error, and others are logged and skipped.
Result<std::vector<std::string>> materialize_pathy_bibs(const std::vector<std::string>& names,
                                                        const fs::path& build_dir,
                                                        const std::vector<fs::path>& search_dirs) {
    std::vector<std::string> listed;
    for (const auto& name : names) {
        if (name.find('/') == std::string::npos) continue;
        std::string rel = with_bib(name);
        while (rel.starts_with("./")) rel.erase(0, 2);
        auto checked = pathx::checked_relative(rel);
        if (rel.empty() || !checked) {
            spdlog::warn(
                "\\bibdata name {} not materialized (absolute or parent-relative path; bibtex will resolve it "
                "as-is)",
                text::quoted(name));
            continue;
        }
        std::optional<fs::path> source;
        // The first search folder that holds the file wins, in the order given.
        for (const auto& d : search_dirs)
            if (is_regular(d / *checked)) {
                source = d / *checked;
                break;
            }
        if (!source) continue;
        const fs::path target = build_dir / *checked;
        // A target with the same content is left in place and not listed; a differing one is
        // replaced, so an edited database reaches bibtex.
        if (is_regular(target) && file_fnv64(*source) == file_fnv64(target)) continue;
        std::error_code ec;
        // link() refuses a name that already exists, so the outdated target has to go first.
        fs::remove(target, ec);
        (void)sys::create_dir_all(target.parent_path());
        // A linked folder on the way would carry the copy out of the build folder.
        if (!stays_inside(build_dir, target.parent_path())) {
            spdlog::warn("could not materialize {} -> {}; bibtex may fail to open it", text::quoted(*source),
                         text::quoted(target));
            continue;
        }
        // A hard link costs no copying but cannot cross file systems; then the file is copied
        // instead.
        if (::link(source->c_str(), target.c_str()) != 0) {
            if (auto copied = pathx::copy_whole(*source, target); !copied) {
                // Short of room, the job ends here: bibtex would find nothing at that name,
                // or another database of it, and write its bibliography from that.
                const bool no_room = sys::no_room_in(copied.error()).has_value();
                spdlog::warn("could not materialize {} -> {} ({}){}", text::quoted(*source), text::quoted(target),
                             copied.error().chain_text(), no_room ? "" : "; bibtex may fail to open it");
                if (no_room) return std::move(copied).error();
                continue;
            }
        }
        listed.push_back(*checked);
    }
    return listed;
}

// The leading "." is bibtex's working folder, so a database placed in the build folder is found
// before one from the search path.
std::string bibtex_bibinputs(const std::string& search_text) { return ".:" + search_text; }

std::uint64_t bib_input_signature(const std::vector<std::string>& texts) {
    publish::Fnv64 h;
    for (const auto& t : texts)
        for (std::string_view raw : lines::split(t)) {
            std::string_view l = lines::trim(raw);
            const bool take = (l.size() >= 10 && (l.starts_with("\\citation{") || l.starts_with("\\bibstyle{"))) ||
                              (l.size() >= 9 && l.starts_with("\\bibdata{"));
            if (!take) continue;
            h.update(l);
            // The separator keeps line boundaries in the hash, so two lines cannot hash like one
            // line holding both their texts.
            h.update("\n");
        }
    return h.value();
}

// Reads the file whole and hashes its content, so a rewrite with identical bytes keeps the
// signature. nullopt means it could not be read, which biber_step takes as having no .bcf.
std::optional<std::uint64_t> file_fnv64(const fs::path& path) {
    auto b = sys::read_file(path);
    if (!b) return std::nullopt;
    return publish::fnv1a64(*b);
}

// Both phrases are required: the count of one shows that the lack of citations was the sole error,
// so a further error still makes the run a failure.
bool bibtex_no_citations(const fs::path& tool_log) {
    const std::string t = read_log_lossy(tool_log);
    return t.find("I found no \\citation commands") != std::string::npos &&
           t.find("(There was 1 error message)") != std::string::npos;
}

namespace {
// True for an empty text as well, because all_of holds on an empty range.
bool all_ascii_ws(std::string_view b) {
    return std::all_of(b.begin(), b.end(),
                       [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; });
}
}  // namespace

// Tells the reader of a failure report which bibliography the document is left with, by comparing
// the .bbl before and after the run. With no .bbl in the build folder the answer is Shipped if the
// project has one and None otherwise.
BblAfterFailure bbl_after_failure(const std::optional<std::string>& before, const fs::path& bbl,
                                  const std::optional<fs::path>& shipped) {
    auto now = sys::read_file(bbl);
    if (!now) return shipped && is_regular(*shipped) ? BblAfterFailure::Shipped : BblAfterFailure::None;
    if (all_ascii_ws(*now))
        return before && *before == *now && !before->empty() ? BblAfterFailure::Kept : BblAfterFailure::Emptied;
    return before && *before == *now ? BblAfterFailure::Kept : BblAfterFailure::Replaced;
}

// Used on the veto paths, where no tool will refill the file. Blank content counts as empty, and a
// .bbl with any other text stays.
void drop_empty_build_bbl(const fs::path& bbl) {
    auto b = sys::read_file(bbl);
    if (!b || !all_ascii_ws(*b)) return;
    std::error_code ec;
    if (fs::remove(bbl, ec))
        spdlog::warn(
            "removed an empty {} left by an earlier failed bib tool run; the shipped .bbl (if any) is read "
            "instead",
            bbl.string());
}

// Writes a note only when the citations really have nothing to draw on: no non-empty .bbl in the
// build folder, none in the project, and at least one citation. In the other cases it erases a
// note left under the same key, so an earlier message does not outlive its cause.
void note_veto_without_bbl(std::map<std::string, TexError>& notes, const std::string& key, const std::string& tool,
                           const std::vector<std::string>& missing, const std::string& bbl_name, const fs::path& build,
                           const fs::path& source_dir, bool has_citations) {
    std::error_code ec;
    const fs::path built = build / bbl_name;
    const bool built_nonempty = fs::exists(built, ec) && fs::file_size(built, ec) > 0 && !ec;
    if (built_nonempty || is_regular(source_dir / bbl_name) || !has_citations) {
        notes.erase(key);
        return;
    }
    std::string joined;
    for (const auto& m : missing) joined += (joined.empty() ? "" : ", ") + m;
    TexError e;
    e.message = tool + " was not run: the bibliography database(s) " + joined + " are not in the project, and no " +
                bbl_name + " was shipped. Citations are undefined.";
    notes[key] = e;
}

// Stems come from file names the document chose. A leading "-" would read as an option, the root
// stem has a step of its own, and control characters are refused. What remains must open as a
// regular .aux beneath the build folder; the type is checked on the opened descriptor, so it
// concerns the very file that was opened.
bool safe_secondary_stem(std::string_view stem, const fs::path& build, std::string_view root_stem) {
    if (stem.empty() || stem == root_stem || stem.front() == '-' || stem.front() == '/') return false;
    for (unsigned char c : stem)
        if (c < 0x20 || c == 0x7f) return false;
    auto rel = pathx::checked_relative(std::string(stem) + ".aux");
    if (!rel) return false;
    auto fd = pathx::open_beneath(build, *rel, O_RDONLY);
    if (!fd) return false;
    struct stat st;
    return ::fstat(fd->get(), &st) == 0 && S_ISREG(st.st_mode);
}

// Draws on two sources: .aux files in the build folder that is_blx_name accepts, and .aux files
// the log shows as written by the run. Names held by st.carried are left out of both.
std::vector<std::string> secondary_stems(const JobCtx& ctx, const JobState& st) {
    std::vector<std::string> blx, written;
    for (const auto& f : publish::family_files(ctx.B)) {
        const std::string s = pathx::slash(f);
        if (is_blx_name(s, ctx.job, ".aux")) blx.push_back(s.substr(0, s.size() - 4));
    }
    for (const auto& n : st.log.openouts) {
        if (!n.ends_with(".aux") || is_blx_name(n, ctx.job, ".aux") || st.carried.is_held(n)) continue;
        std::string stem = n.substr(0, n.size() - 4);
        if (std::find(written.begin(), written.end(), stem) == written.end()) written.push_back(stem);
    }
    // Directory order is unspecified, so sorting keeps the order of bibtex runs stable between
    // passes; the first list still goes ahead of the second.
    std::sort(blx.begin(), blx.end());
    std::sort(written.begin(), written.end());
    std::vector<std::string> out;
    for (auto* list : {&blx, &written})
        for (auto& s : *list)
            if (!st.carried.is_held(s + ".aux") && safe_secondary_stem(s, ctx.B, ctx.job) &&
                std::find(out.begin(), out.end(), s) == out.end())
                out.push_back(s);
    return out;
}

// Where st collects errors, the message is added and nullopt lets the job go on without a
// bibliography. Where it does not, the missing program ends the job.
std::optional<JobEnd> bib_program_missing(JobState& st, const std::string& tool) {
    if (!st.be_errors) return EndFail{reasons::Reason::auth_tool_missing(tool), {}};
    TexError e;
    e.message = tool + " is not installed, so the bibliography was not built; citations are undefined.";
    st.be_errors->push_back(e);
    return std::nullopt;
}

namespace {

// Runs bibtex on one stem; the end of the job when the run ends it.
std::optional<JobEnd> run_bibtex(const JobCtx& ctx, JobState& st, const std::string& stem, const fs::path& log,
                                 bool root) {
    ctx.progress("bibtex");
    if (auto end = time_left_or_end(ctx, "bibtex")) return end;
    const fs::path bbl = ctx.B / (stem + ".bbl");
    // Stays unset when there was no .bbl, which bbl_after_failure tells apart from an empty one.
    std::optional<std::string> before;
    if (auto b = sys::read_file(bbl)) before = std::move(*b);
    Env env = ctx.base_env;
    env.emplace_back("BIBINPUTS", bibtex_bibinputs(ctx.bib_search));
    env.emplace_back("BSTINPUTS", ctx.bib_search);
    // A job named -x would be read as an option, so it is passed as ./-x. Only the root stem can
    // need this, as safe_secondary_stem refuses a leading dash.
    const std::string arg = stem.starts_with("-") ? "./" + stem : stem;
    auto r = started_or_failed(run_job_tool(ctx, {*ctx.cfg.bibtex, {arg}, ctx.B, env, ctx.deadline(), log}), "bibtex",
                               ctx.log_at(log));
    if (!r) return not_run_end("bibtex", std::move(r).error());
    st.pass_log.push_back({st.n, "bibtex", r->ms, r->exit_code});
    st.bib_tool = "bibtex";
    // These ends return before bib_ran_this_pass is set, and the callers then return too, so a
    // cut-off run never gets its signature stored.
    if (ctx.kill.tripped() || r->killed) return EndKilled{};
    if (auto end = disk_end(ctx, st, *r)) return end;
    if (r->timed_out) return EndTimeout{"bibtex"};
    st.bib_ran_this_pass = true;
    if (r->exit_code != 0) {
        const std::string code = text::option_text(r->exit_code);
        const char* where = root ? "root stem" : "secondary stem";
        // Typical of an early pass: the \bibdata line is there but no citation has been written.
        // It is logged and not added to bib_failures.
        if (bibtex_no_citations(log)) {
            spdlog::info("bibtex exit {} on {} {}: no \\citation commands yet — empty bibliography, not a failure",
                         code, where, text::quoted(stem));
        } else {
            spdlog::warn(
                "bibtex FAILED on {} {} (exit {}) — publishing best-effort on the existing bibliography; "
                "failure surfaced on auth_done",
                where, text::quoted(stem), code);
            BibToolFailure f;
            f.tool = "bibtex";
            f.unit = stem;
            f.exit_code = r->exit_code;
            f.log_excerpt = tool_excerpt(log);
            f.telling_line = tool_error_line(log);
            // Only the root stem is compared with a .bbl in the project; a secondary stem that has
            // no .bbl after the failure reports None.
            f.bbl =
                bbl_after_failure(before, bbl, root ? std::optional<fs::path>(ctx.R / (stem + ".bbl")) : std::nullopt);
            st.bib_failures.push_back(std::move(f));
        }
    }
    return std::nullopt;
}

// The part of a veto that both steps share. Callers store the settled signature themselves, since
// their keys differ. The empty .bbl goes last, before note_veto_without_bbl looks for a usable
// one.
void veto_common(const JobCtx& ctx, JobState& st, const std::string& stem) {
    st.bib_skipped = true;
    auto cand = st.carried.drop_vetoed(ctx.B, stem + ".bbl", ctx.job);
    st.discards.apply(ctx.B, ctx.in_build(".log"), cand);
    drop_empty_build_bbl(ctx.B / (stem + ".bbl"));
}

}  // namespace

// Returns nullopt when there is nothing to do, after a veto and after a run, failed or not; a
// JobEnd stops the job. The work is done on the root stem even if the \bibdata line stands in an
// included .aux, because bibtex follows \@input itself.
std::optional<JobEnd> bibtex_root_step(const JobCtx& ctx, JobState& st) {
    const std::string stem = ctx.job;
    const auto closure = aux_input_closure(ctx.in_build(".aux"), ctx.B);
    const auto [names, units] = closure.bibdata();
    const std::string root_aux = stem + ".aux";
    // Reported once per JobState, as the layout of the .aux files would otherwise be logged again
    // on each pass.
    if (!st.closure_reported &&
        (closure.truncated || (!names.empty() && std::find(units.begin(), units.end(), root_aux) == units.end()))) {
        st.closure_reported = true;
        if (closure.truncated)
            spdlog::warn("aux \\@input closure truncated at {} files; bibliography detection may be incomplete",
                         kAuxClosureBound);
        if (!names.empty() && std::find(units.begin(), units.end(), root_aux) == units.end())
            spdlog::info("\\bibdata found only in sub-aux {} (\\include layout); resolving from the root stem",
                         text::list_text(units));
    }
    std::vector<std::string> texts;
    bool has_citations = false;
    for (const auto& [n, t] : closure.files) {
        texts.push_back(t);
        has_citations = has_citations || cites_anything(t);
    }
    // Covers all files of the closure, so a citation added in an included chapter triggers a new
    // run although the root .aux is unchanged.
    const std::uint64_t sig = bib_input_signature(texts);
    auto ran = st.bib_ran.find("root");
    auto settled = st.bib_settled.find("root");
    if ((ran != st.bib_ran.end() && ran->second == sig) ||
        (settled != st.bib_settled.end() && settled->second == sig) || names.empty())
        return std::nullopt;

    const auto res = resolve_bibdata_all_in(names, ctx.B, ctx.bib_dirs, ctx.cfg.kpsewhich, ctx.bib_search);
    if (!res.missing.empty()) {
        // Settling the signature keeps later passes from probing and warning again until a
        // citation, style or database line changes.
        st.bib_settled["root"] = sig;
        spdlog::warn(
            "bibtex VETOED: \\bibdata {} — missing databases {}, resolved {} (probed literal paths, "
            "kpsewhich{}, and a case-insensitive scan of build.tmp and the source dir); any shipped .bbl is "
            "used as-is; running bibtex with a partial database set would clobber it with a stub",
            text::list_text(names), text::list_text(res.missing), text::list_text(resolved_names(res)),
            ctx.cfg.kpsewhich ? "" : " [unavailable]");
        veto_common(ctx, st, stem);
        note_veto_without_bbl(st.bib_notes, "root", "bibtex", res.missing, stem + ".bbl", ctx.B, ctx.R, has_citations);
        return std::nullopt;
    }
    spdlog::info("\\bibdata {} all resolved ({}); running bibtex", text::list_text(resolved_names(res)),
                 res.resolved.empty() ? std::string() : res.resolved.front().how);
    auto mat = materialize_pathy_bibs(names, ctx.B, ctx.bib_dirs);
    // Running out of room is fatal here, unlike a database that could not be placed for another
    // reason.
    if (!mat) return no_room_end(ctx.B, mat.error());
    if (!mat->empty())
        spdlog::info("materialized path-carrying \\bibdata databases into build.tmp for bibtex's working folder: {}",
                     text::list_text(*mat));
    if (!ctx.cfg.bibtex) return bib_program_missing(st, "bibtex");
    if (auto end = run_bibtex(ctx, st, stem, ctx.O / "vornd-bibtex.tool.txt", true)) return end;
    st.carried.claim(stem + ".bbl", ctx.job);
    // Also reached after a non-zero exit, since run_bibtex returns nullopt then; the same input is
    // not tried twice.
    st.bib_ran["root"] = sig;
    st.bib_notes.erase("root");
    return std::nullopt;
}

// Follows the root step for each secondary stem, but reads just that stem's own .aux without its
// \@input files. Signatures and notes are keyed by stem, and a veto for one stem does not keep the
// others from running.
std::optional<JobEnd> bibtex_secondary_steps(const JobCtx& ctx, JobState& st) {
    for (const auto& stem : secondary_stems(ctx, st)) {
        auto text = sys::read_file(ctx.B / (stem + ".aux"));
        if (!text) continue;
        const auto names = bibdata_names(*text);
        // An .aux without \bibdata needs no bibtex, so it is passed over without a veto or a note.
        if (names.empty()) continue;
        const std::uint64_t sig = bib_input_signature({*text});
        auto ran = st.bib_ran.find(stem);
        auto settled = st.bib_settled.find(stem);
        if ((ran != st.bib_ran.end() && ran->second == sig) ||
            (settled != st.bib_settled.end() && settled->second == sig))
            continue;
        const auto res = resolve_bibdata_all_in(names, ctx.B, ctx.bib_dirs, ctx.cfg.kpsewhich, ctx.bib_search);
        if (res.missing.empty() && !res.resolved.empty()) {
            auto mat = materialize_pathy_bibs(names, ctx.B, ctx.bib_dirs);
            if (!mat) return no_room_end(ctx.B, mat.error());
            if (!mat->empty())
                spdlog::info("materialized path-carrying \\bibdata databases for secondary stem {}: {}",
                             text::quoted(stem), text::list_text(*mat));
            if (!ctx.cfg.bibtex) {
                // If the error could be recorded, the loop moves on to the next stem instead of
                // ending the job.
                if (auto end = bib_program_missing(st, "bibtex")) return end;
                continue;
            }
            spdlog::info(
                "running bibtex on secondary stem {} (a biblatex legacy refsection, or another unit's own aux)",
                text::quoted(stem));
            // The log is named after the stem, and run_bibtex takes its failure excerpt and
            // telling line from it.
            const fs::path log = ctx.O / ("vornd-bibtex-" + log_name_part(stem) + ".tool.txt");
            if (auto end = run_bibtex(ctx, st, stem, log, false)) return end;
            st.carried.claim(stem + ".bbl", ctx.job);
            st.bib_ran[stem] = sig;
            st.bib_notes.erase(stem);
            continue;
        }
        st.bib_settled[stem] = sig;
        spdlog::warn(
            "bibtex VETOED for secondary stem {}: \\bibdata {} — missing databases {}; a secondary .bbl this "
            "job wrote is left as-is",
            text::quoted(stem), text::list_text(names), text::list_text(res.missing));
        veto_common(ctx, st, stem);
        note_veto_without_bbl(st.bib_notes, stem, "bibtex", res.missing, stem + ".bbl", ctx.B, ctx.R,
                              cites_anything(*text));
    }
    return std::nullopt;
}

}  // namespace vornd::auth
