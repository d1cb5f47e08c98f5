// The aux-tool phase between two engine passes: the bibliography tool (biber or bibtex on
// the root and the secondary stems), makeindex for every changed raw index, and the note
// on glossary files, which no tool processes.
#include <spdlog/spdlog.h>

#include <algorithm>
#include <system_error>

#include "biber.h"
#include "bibtex.h"
#include "family.h"
#include "jobtool.h"
#include "lines.h"
#include "logdiag.h"
#include "pathx.h"
#include "phases.h"
#include "reuse_keys.h"
#include "text.h"

namespace vornd::auth {

namespace {

// Errors count as "not a regular file" and never throw.
bool is_regular(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

// Replaces only the last extension: "ch/a.idx" with "ind" gives "ch/a.ind", and an empty ext
// strips it to "ch/a".
std::string with_ext(const fs::path& p, const char* ext) {
    fs::path q = p;
    q.replace_extension(ext);
    return pathx::slash(q);
}

// Cut to at most `max` bytes at a character boundary.
std::string cut_utf8(const std::string& s, std::size_t max) {
    if (s.size() <= max) return s;
    std::size_t end = max;
    while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
    return s.substr(0, end);
}

// Logged once at most: the flag is set only when such files are found, so later passes keep
// looking until then.
void glossary_note(const JobCtx& ctx, JobState& st) {
    if (st.glossary_noted) return;
    std::vector<std::string> names;
    for (const auto& f : publish::family_files(ctx.B)) {
        const std::string name = text::lossy_utf8(f.filename().string());
        if (name.ends_with(".glo") || name.ends_with(".nlo")) names.push_back(pathx::slash(f));
    }
    if (names.empty()) return;
    spdlog::info("aux-tool phase: glossary/nomenclature raw files present ({}); no tool runs for them",
                 text::list_text(names));
    st.glossary_noted = true;
}

}  // namespace

// The user's error for a failed makeindex run, from its tool log.
TexError makeindex_note(const std::string& idx, std::optional<std::int32_t> code, const fs::path& log) {
    const std::string text = read_log_lossy(log);
    const std::string_view lead = lines::trim_start(text);
    const std::string started = "makeindex could not be started: ";
    TexError e;
    // A log that opens with this sentence tells of a program that never ran, so there is no exit
    // code to report and the reason after the colon is quoted instead.
    if (lead.starts_with(started)) {
        e.message = "makeindex could not be started on '" + idx + "' (" +
                    std::string(lines::trim(lead.substr(started.size()))) +
                    "); the index in this PDF may be missing or out of date";
        return e;
    }
    // The first line starting with "!!" wins wherever it stands. Without one, the first line that
    // is neither blank nor a "This is " banner is taken, and an empty log adds no detail.
    std::optional<std::string> detail;
    for (std::string_view line : lines::split(text))
        if (line.starts_with("!!")) {
            detail = std::string(lines::trim(line));
            break;
        }
    if (!detail)
        for (std::string_view line : lines::split(text)) {
            std::string_view t = lines::trim(line);
            if (!t.empty() && !line.starts_with("This is ")) {
                detail = std::string(t);
                break;
            }
        }
    e.message = "makeindex failed (exit " + (code ? std::to_string(*code) : std::string("?")) + ") on '" + idx +
                "'; the index in this PDF may be missing or out of date";
    if (detail) {
        // The limit is in bytes and applies before the ellipsis is added.
        if (detail->size() > 300) *detail = cut_utf8(*detail, 300) + "\u2026";
        e.message += ": " + *detail;
    }
    return e;
}

// First collects the raw indexes that changed, then runs or reuses makeindex for each. A failing
// makeindex leaves a note and the job goes on; only a tool that could not be run, a kill, a full
// disk or lack of time returns an end.
std::optional<JobEnd> makeindex_step(const JobCtx& ctx, JobState& st) {
    std::vector<std::pair<fs::path, std::uint64_t>> todo;
    for (const auto& f : publish::family_files(ctx.B)) {
        if (!text::lossy_utf8(f.filename().string()).ends_with(".idx")) continue;
        auto sum = file_fnv64(ctx.B / f);
        if (!sum) continue;
        const std::string key = pathx::slash(f);
        // The same content was already dealt with in an earlier pass, so its index still stands.
        if (auto m = st.makeindex_memo.find(key); m != st.makeindex_memo.end() && m->second == *sum) continue;
        if (st.carried.is_held(key)) continue;
        todo.emplace_back(f, *sum);
    }
    for (const auto& [idx, sum] : todo) {
        const std::string idx_s = pathx::slash(idx);
        if (!ctx.cfg.makeindex) {
            spdlog::warn(
                "aux-tool phase: raw index {} present but no makeindex binary resolved; the document compiles "
                "index-less",
                text::quoted(idx_s));
            // Remembered although nothing ran, so the warning returns only when the index changes.
            st.makeindex_memo[idx_s] = sum;
            continue;
        }
        const std::string ind = with_ext(idx, "ind");
        const std::string ilg = with_ext(idx, "ilg");
        tool_reuse::ToolCall call;
        call.program = *ctx.cfg.makeindex;
        // "./" keeps a document-made index name from being read as an option.
        call.args = {"-o", "./" + ind, "./" + idx_s};
        call.cwd = ctx.B;
        call.inherited = tool_reuse::inherited_env();
        // Looked up for the first index that needs it and kept in the job state for the rest;
        // without kpsewhich the list is empty.
        if (!st.tree_files)
            st.tree_files = ctx.cfg.kpsewhich ? tool_reuse::kpathsea_config_files(*ctx.cfg.kpsewhich, ctx.O)
                                              : std::vector<fs::path>{};
        call.tree_files = *st.tree_files;
        const std::string label = "makeindex:" + idx_s;
        const auto key = tool_reuse::makeindex_key(call, idx);
        // False means the outputs of an earlier run with this key still serve, and makeindex is
        // not started.
        const bool run = ctx.cfg.tool_outputs.decide(label, key, ctx.B);
        if (run) ctx.progress("makeindex");
        if (auto end = time_left_or_end(ctx, "makeindex")) return end;
        if (!run) {
            // A reused result is recorded like a run, in the memo and the tool list, and its label
            // is listed once however many passes reuse it.
            st.makeindex_memo[idx_s] = sum;
            st.add_aux_tool("makeindex");
            if (std::find(st.reused.begin(), st.reused.end(), label) == st.reused.end()) st.reused.push_back(label);
            continue;
        }
        std::error_code ec;
        // An .ilg found after the run is then this run's own and not a leftover, which matters as
        // it is recorded as an output below.
        fs::remove(ctx.B / ilg, ec);
        const std::string stem = with_ext(idx, "");
        // The pass number keeps the log of one pass from overwriting that of another for the same
        // index.
        const std::string log_name = "vornd-makeindex-" + std::to_string(st.n) + "-" +
                                     log_name_part(stem.ends_with(".") ? stem.substr(0, stem.size() - 1) : stem) +
                                     ".tool.txt";
        const fs::path log = ctx.O / log_name;
        auto r = started_or_failed(run_job_tool(ctx, {call.program, call.args, ctx.B, {}, ctx.deadline(), log}),
                                   "makeindex", ctx.log_at(log));
        if (!r) return not_run_end("makeindex", std::move(r).error());
        st.pass_log.push_back({st.n, "makeindex", r->ms, r->exit_code});
        // Checked before the exit code is judged, so a run cut short by a kill, the disk or the
        // clock is neither blamed on the index nor entered in the memo.
        if (ctx.kill.tripped() || r->killed) return EndKilled{};
        if (auto end = disk_end(ctx, st, *r)) return end;
        if (r->timed_out) return EndTimeout{"makeindex"};
        if (r->exit_code == 0) {
            // A good run clears the note that an earlier pass left for this index.
            st.index_notes.erase(idx_s);
        } else {
            spdlog::warn("makeindex on {} exited {} (see {}); continuing", text::quoted(idx_s),
                         text::option_text(r->exit_code), log_name);
            st.index_notes[idx_s] = makeindex_note(idx_s, r->exit_code, log);
        }
        // The store is told whether the run succeeded, along with the two files it wrote.
        ctx.cfg.tool_outputs.ran(label, key, r->exit_code == 0, ctx.B, {ind, ilg});
        // Set after a failure too: the same content is not tried again in the next pass, and its
        // note stays until the index changes.
        st.makeindex_memo[idx_s] = sum;
        st.add_aux_tool("makeindex");
        spdlog::info("aux-tool phase: makeindex {} -> {} (idx changed)", idx_s, ind);
    }
    return std::nullopt;
}

// Bibliography first, then the indexes, then the notes. An end from any step halts the job at
// once.
Step aux_tool_phase(const JobCtx& ctx, JobState& st) {
    // Cleared for each pass, since rerun_decision takes it to mean that a tool ran since the last
    // engine pass.
    st.bib_ran_this_pass = false;
    const std::string bcf = ctx.job + ".bcf";
    std::optional<JobEnd> end;
    // A .bcf that is merely held over from earlier does not count; only the job's own one selects
    // biber.
    if (is_regular(ctx.B / bcf) && !st.carried.is_held(bcf)) {
        end = biber_step(ctx, st);
    } else {
        end = bibtex_root_step(ctx, st);
        if (!end) end = bibtex_secondary_steps(ctx, st);
    }
    if (end) return Step::halt(std::move(*end));
    // The bibliography steps may ask for a restart as well. It is served before makeindex, which
    // would otherwise work on files about to be removed.
    if (st.discards.restart && !st.restarted) {
        restart_from_empty(ctx, st);
        return Step::next();
    }
    if (auto e = makeindex_step(ctx, st)) return Step::halt(std::move(*e));
    glossary_note(ctx, st);
    if (!st.bib_ran_this_pass) ignore_mismatched_bbls(ctx, st);
    return Step::go();
}

}  // namespace vornd::auth
