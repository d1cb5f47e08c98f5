#include "biber.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <system_error>

#include "bibtex.h"
#include "jobtool.h"
#include "lines.h"
#include "logdiag.h"
#include "pathx.h"
#include "reuse_keys.h"
#include "spawn.h"
#include "sys.h"
#include "text.h"

namespace vornd::auth {

namespace {

// Uses the non-throwing overload, so a missing or unreadable path simply counts as no regular
// file; links are followed.
bool is_regular(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

}  // namespace

// The input folder is passed explicitly because biber_step starts biber in the build folder, where
// relative datasource names of the project would not be found.
std::vector<std::string> biber_args(const fs::path& input_dir, const fs::path& bcf) {
    return {"--input-directory", input_dir.string(), bcf.string()};
}

// Renames by extension: from x/a.bcf to y/b.bcf moves x/a.bbl to y/b.bbl and x/a.blg to y/b.blg.
// Equal paths return at once, as the files are already in place.
void take_biber_outputs(const fs::path& from, const fs::path& to) {
    if (from == to) return;
    for (const char* ext : {"bbl", "blg"}) {
        fs::path a = from, b = to;
        a.replace_extension(ext);
        b.replace_extension(ext);
        std::error_code ec;
        fs::rename(a, b, ec);
        // A file that was not there to move is no cause for a warning, since a failed run may have
        // written neither output.
        if (ec && ec != std::errc::no_such_file_or_directory)
            spdlog::warn("biber's {} could not become {}: {}", text::quoted(a), text::quoted(b), ec.message());
    }
}

std::vector<TexError> bbl_version_errors(std::map<std::string, IgnoredBbl>& ignored, const fs::path& build,
                                         const LogFacts& log, bool bib_missing) {
    // erase returns the next iterator, so the loop header must not advance by itself.
    for (auto it = ignored.begin(); it != ignored.end();)
        it = is_bbl_stand_in(build / it->first) ? std::next(it) : ignored.erase(it);
    std::vector<TexError> out;
    if (!ignored.empty()) {
        for (const auto& [name, ig] : ignored) {
            TexError e;
            e.message = "The shipped bibliography '" + name + "' was made by another biblatex version (bbl format " +
                        ig.found + "; this biblatex reads " + ig.expected + ") and was not used" +
                        (bib_missing ? ": its .bib database is not in the project to rebuild it" : "") +
                        ". The document has no bibliography and its citations are undefined.";
            out.push_back(e);
        }
        return out;
    }
    if (!log.wrong_formats.empty()) {
        // One message is enough here: the first complaint speaks for the rest, with "?" when the
        // log gave no expected version.
        const WrongFormat* w = &log.wrong_formats.front();
        TexError e;
        e.message = "biblatex could not read '" + w->file +
                    "': it was written by another biblatex version (this one "
                    "reads bbl format " +
                    (w->expected.empty() ? std::string("?") : w->expected) + "), and " +
                    (bib_missing ? "its bibliography database (.bib) is not in the project, so it could not be rebuilt"
                                 : "no bibliography tool rebuilt it") +
                    ". Citations are undefined and the reference list may be garbled.";
        out.push_back(e);
    }
    return out;
}

void ignore_mismatched_bbls(const JobCtx& ctx, JobState& st) {
    for (const WrongFormat& wrong : st.log.wrong_formats) {
        const WrongFormat* w = &wrong;
        if (w->expected.empty() || !w->file.ends_with(".bbl") || w->file.find_first_of("/\\") != std::string::npos)
            continue;
        // The test above guarantees the ".bbl" ending, so four characters or fewer means a bare
        // ".bbl" without a stem.
        if (w->file.starts_with(".") && w->file.size() <= 4) continue;
        const fs::path in_build = ctx.B / w->file;
        auto bytes = is_regular(in_build) ? sys::read_file(in_build) : sys::read_file(ctx.R / w->file);
        if (!bytes) continue;
        auto found = bbl_format_version(*bytes);
        if (!found || *found == w->expected) continue;
        if (!pathx::write_whole(in_build, bbl_stand_in(w->file, *found, w->expected))) continue;
        spdlog::warn(
            "{} is biblatex bbl format {} (this biblatex reads {}) and no bib tool rebuilt it: not read (an "
            "entry-free stand-in is in build.tmp)",
            w->file, *found, w->expected);
        st.ignored_bbls[w->file] = IgnoredBbl{w->file, *found, w->expected};
    }
}

namespace {
// Asks kpsewhich where biblatex.sty lies and reads the version from that file. A version found is
// kept in st, so later calls skip the probe; a failure at any stage gives nullopt and leaves the
// caller to fall back.
std::optional<std::string> learn_biblatex_version(const JobCtx& ctx, JobState& st) {
    if (st.biblatex_version) return *st.biblatex_version;
    std::optional<std::string> v;
    if (ctx.cfg.kpsewhich) {
        spawn::Command cmd(*ctx.cfg.kpsewhich);
        cmd.arg("biblatex.sty");
        if (auto r = spawn::retry(std::chrono::seconds(2), std::move(cmd)); r && r->status.success()) {
            std::string path(lines::trim(text::lossy_utf8(r->out)));
            if (!path.empty())
                if (auto sty = sys::read_file(path)) v = biblatex_version_of(*sty);
        }
    }
    st.biblatex_version = v;
    return v;
}
}  // namespace

void recheck_ignored_bbls(const JobCtx& ctx, JobState& st) {
    std::error_code ec;
    fs::directory_iterator it(ctx.B, ec), end;
    if (ec) return;
    // Collected first and handled afterwards, because removing files while iterating may or may
    // not affect what the iterator still visits.
    std::vector<fs::path> stand_ins;
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        const std::string name = text::lossy_utf8(it->path().filename().string());
        if (name.ends_with(".bbl") && is_bbl_stand_in(it->path())) stand_ins.push_back(it->path());
    }
    for (const auto& p : stand_ins) {
        const std::string name = text::lossy_utf8(p.filename().string());
        std::optional<std::string> expected = learn_biblatex_version(ctx, st);
        if (!expected)
            if (auto own = sys::read_file(p)) expected = bbl_format_version(*own);
        auto src = sys::read_file(ctx.R / p.filename());
        std::optional<std::string> found = src ? bbl_format_version(*src) : std::nullopt;
        if (found && expected && *found != *expected) {
            st.ignored_bbls[name] = IgnoredBbl{name, *found, *expected};
            continue;
        }
        fs::remove(p, ec);
        spdlog::info("{}: the project's .bbl no longer needs ignoring; stand-in removed", name);
    }
}

namespace {

// Storing the signature makes later passes with an unchanged .bcf return early, while a changed
// one is judged afresh. The empty .bbl is dropped here, before biber_step looks for a usable one.
void veto_biber(const JobCtx& ctx, JobState& st, std::uint64_t sig) {
    st.bib_skipped = true;
    st.bib_settled["biber"] = sig;
    auto cand = st.carried.drop_vetoed(ctx.B, ctx.job + ".bbl", ctx.job);
    st.discards.apply(ctx.B, ctx.in_build(".log"), cand);
    drop_empty_build_bbl(ctx.in_build(".bbl"));
}

bool is_glob(const std::string& tag, const std::string& value) {
    return bcf_attr(tag, "glob") == std::optional<std::string>("true") &&
           value.find_first_of("*?[{") != std::string::npos;
}

}  // namespace

// nullopt lets the job go on, also after a veto or a failed run; a JobEnd stops it. The vetoes
// come before the check for an installed biber, so a missing program matters only when there is
// something to run.
std::optional<JobEnd> biber_step(const JobCtx& ctx, JobState& st) {
    const fs::path bcf = ctx.in_build(".bcf");
    const auto sig = file_fnv64(bcf);
    if (!sig) return std::nullopt;
    // bib_ran holds the hash biber last ran on and bib_settled the hash last vetoed. A match with
    // either means this pass changed nothing in the control file.
    if (auto r = st.bib_ran.find("biber"); r != st.bib_ran.end() && r->second == *sig) return std::nullopt;
    if (auto s = st.bib_settled.find("biber"); s != st.bib_settled.end() && s->second == *sig) return std::nullopt;
    auto bcf_read = sys::read_file(bcf);
    const std::string text = bcf_read ? *bcf_read : std::string();
    const auto sources = bcf_datasources(text);

    // Remote datasources would make biber fetch from the network on the document's behalf.
    std::vector<std::string> remote;
    for (const auto& [tag, value] : sources)
        if (value.find("://") != std::string::npos && std::find(remote.begin(), remote.end(), value) == remote.end())
            remote.push_back(value);
    if (!remote.empty()) {
        spdlog::warn("biber VETOED: remote datasources {}", text::list_text(remote));
        veto_biber(ctx, st, *sig);
        std::string joined;
        for (const auto& r : remote) joined += (joined.empty() ? "" : ", ") + r;
        TexError e;
        e.message = "Remote bibliography sources are not supported on the server, so biber was not run: " + joined +
                    ". Add the bibliography file to the project instead.";
        st.bib_notes["biber"] = e;
        return std::nullopt;
    }

    // A missing type or datatype attribute passes the filter. Sources left out here, such as globs
    // or other datatypes, are not checked and cannot cause a veto.
    std::vector<std::string> names;
    for (const auto& [tag, value] : sources) {
        auto type = bcf_attr(tag, "type");
        auto datatype = bcf_attr(tag, "datatype");
        if ((type && *type != "file") || (datatype && *datatype != "bibtex") || value.empty() || is_glob(tag, value))
            continue;
        if (std::find(names.begin(), names.end(), value) == names.end()) names.push_back(value);
    }
    std::vector<std::string> bibs, missing;
    for (const auto& n : names) {
        // Other names must exist exactly as written, because resolve_bibdata_all_in would append
        // the extension and look for refs.txt.bib instead of refs.txt.
        if (n.ends_with(".bib")) {
            bibs.push_back(n);
            continue;
        }
        const bool found = is_regular(ctx.B / n) || (!ctx.bib_dirs.empty() && is_regular(ctx.bib_dirs.front() / n));
        if (!found) missing.push_back(n);
    }
    if (!bibs.empty()) {
        auto res = resolve_bibdata_all_in(bibs, ctx.B, ctx.bib_dirs, ctx.cfg.kpsewhich, ctx.bib_search);
        missing.insert(missing.end(), res.missing.begin(), res.missing.end());
    }
    if (!missing.empty()) {
        veto_biber(ctx, st, *sig);
        std::error_code ec;
        const fs::path bbl = ctx.in_build(".bbl");
        // On error file_size returns the largest integer, which passes the > 0 test, so ec has to
        // be checked after it.
        const bool usable =
            (fs::exists(bbl, ec) && fs::file_size(bbl, ec) > 0 && !ec) || is_regular(ctx.R / (ctx.job + ".bbl"));
        spdlog::warn("biber VETOED: missing databases {} of {}; {}", text::list_text(missing), text::list_text(names),
                     usable ? "the existing .bbl is used as-is" : "there is no .bbl to use");
        note_veto_without_bbl(st.bib_notes, "biber", "biber", missing, ctx.job + ".bbl", ctx.B, ctx.R,
                              text.find("<bcf:citekey") != std::string::npos);
        return std::nullopt;
    }

    if (!ctx.cfg.biber) return bib_program_missing(st, "biber");
    // One record feeds both the reuse key and the actual run below, so the key describes the
    // program, arguments, folder and environment that biber gets.
    tool_reuse::ToolCall call;
    call.program = *ctx.cfg.biber;
    call.args = biber_args(ctx.R, bcf);
    call.cwd = ctx.B;
    call.env = ctx.base_env;
    call.env.emplace_back("BIBINPUTS", ctx.bib_search);
    call.inherited = tool_reuse::inherited_env();
    if (!st.tree_files)
        st.tree_files =
            ctx.cfg.kpsewhich ? tool_reuse::kpathsea_config_files(*ctx.cfg.kpsewhich, ctx.O) : std::vector<fs::path>{};
    call.tree_files = *st.tree_files;
    const std::string label = "biber:" + ctx.job;
    const auto key = tool_reuse::biber_key(call, bcf, ctx.R);
    // False means earlier outputs serve and biber is not started. Both branches then meet at the
    // bookkeeping below, so a reused result counts as a run.
    if (!ctx.cfg.tool_outputs.decide(label, key, ctx.B)) {
        if (std::find(st.reused.begin(), st.reused.end(), label) == st.reused.end()) st.reused.push_back(label);
    } else {
        ctx.progress("biber");
        if (auto end = time_left_or_end(ctx, "biber")) return end;
        const fs::path bbl = ctx.in_build(".bbl");
        std::optional<std::string> before;
        // Read before biber starts, since bbl_after_failure needs the old content to tell a kept
        // .bbl from a replaced one.
        if (auto b = sys::read_file(bbl)) before = std::move(*b);
        const fs::path log = ctx.O / "vornd-biber.tool.txt";
        JobTool tool{call.program, call.args, ctx.B, call.env, ctx.deadline(), log};
        tool.exit_is_errno = true;
        auto r = started_or_failed(run_job_tool(ctx, tool), "biber", ctx.log_at(log));
        if (!r) return not_run_end("biber", std::move(r).error());
        st.pass_log.push_back({st.n, "biber", r->ms, r->exit_code});
        // Kill, disk and time limits return before anything is recorded, so an interrupted run
        // enters neither the reuse store nor bib_ran.
        if (ctx.kill.tripped() || r->killed) return EndKilled{};
        if (auto end = disk_end(ctx, st, *r)) return end;
        if (r->timed_out) return EndTimeout{"biber"};
        take_biber_outputs(bcf, bcf);
        // A failure is queued and the job continues. bib_ran is still set below, so the same .bcf
        // is not tried again on the next pass.
        if (r->exit_code != 0) {
            spdlog::warn(
                "biber FAILED (exit {}) — publishing best-effort on the existing bibliography; failure "
                "surfaced on auth_done",
                text::option_text(r->exit_code));
            BibToolFailure f;
            f.tool = "biber";
            f.unit = "biber";
            f.exit_code = r->exit_code;
            f.log_excerpt = tool_excerpt(log);
            f.telling_line = tool_error_line(log);
            f.bbl = bbl_after_failure(before, bbl, ctx.R / (ctx.job + ".bbl"));
            st.bib_failures.push_back(std::move(f));
        }
        ctx.cfg.tool_outputs.ran(label, key, r->exit_code == 0, ctx.B, {ctx.job + ".bbl", ctx.job + ".blg"});
    }
    st.bib_tool = "biber";
    st.bib_ran_this_pass = true;
    st.carried.claim(ctx.job + ".bbl", ctx.job);
    st.bib_ran["biber"] = *sig;
    st.bib_notes.erase("biber");
    return std::nullopt;
}

}  // namespace vornd::auth
