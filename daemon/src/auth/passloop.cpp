#include "passloop.h"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "assetlinks.h"
#include "biber.h"
#include "builddir.h"
#include "dviprefix.h"
#include "family.h"
#include "jobtool.h"
#include "lastpdf.h"
#include "owndir.h"
#include "pathx.h"
#include "phases.h"
#include "sys.h"
#include "text.h"

namespace vornd::auth {

const char* const kLuaTrailerPrelude =
    "\\ifx\\directlua\\undefined\\else\\AtBeginDocument{\\directlua{local "
    "id=string.upper(md5.sumhexa((os.getenv([[SOURCE_DATE_EPOCH]]) or [[0]]) .. [[:]] .. tex.jobname)) "
    "pdf.settrailerid([=[[<]=] .. id .. [=[> <]=] .. id .. [=[>]]=])}}\\fi";

namespace {

constexpr const char* kPdflatexPrelude =
    "\\ifx\\pdftrailerid\\undefined\\else\\pdfsuppressptexinfo=-1 \\pdftrailerid{\\pdfcreationdate:\\jobname}\\fi";

fs::path real_or(const fs::path& p) {
    std::error_code ec;
    fs::path r = fs::canonical(p, ec);
    return ec ? p : r;
}

}  // namespace

// ---- shared helpers of the job ------------------------------------------------------------

Clock::duration JobCtx::remaining() const {
    const auto budget = std::chrono::duration_cast<Clock::duration>(cfg.job_timeout);
    const auto used = clock->now() - start;
    return used >= budget ? Clock::duration::zero() : budget - used;
}

Clock::duration JobCtx::deadline() const {
    return std::min(std::chrono::duration_cast<Clock::duration>(cfg.pass_timeout), remaining());
}

ToolLog JobCtx::log_at(const fs::path& log) const {
    if (!O.empty() && log.parent_path() == O) return ToolLog{log, P};
    return ToolLog{log};
}

std::uint64_t JobCtx::wall_ms() const {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(clock->now() - start).count());
}

void JobState::add_aux_tool(const std::string& t) {
    if (std::find(aux_tools.begin(), aux_tools.end(), t) == aux_tools.end()) aux_tools.push_back(t);
}

void JobState::forget_tool_memos() {
    bib_ran.clear();
    bib_settled.clear();
    makeindex_memo.clear();
}

std::optional<JobEnd> time_left_or_end(const JobCtx& ctx, const std::string& stage) {
    if (ctx.deadline() <= Clock::duration::zero()) return EndTimeout{stage};
    return std::nullopt;
}

EndFail no_room_end(const fs::path& build, int err) {
    TexError e;
    e.message = "vornd could not write in the build folder " + text::quoted(pathx::slash(build)) + " (" +
                errno_text(err) + "); the compile stopped and the files already there are kept.";
    spdlog::error("{}", e.message);
    return EndFail{reasons::Kind::InfraIo, {std::move(e)}};
}

std::optional<EndFail> no_room_end(const fs::path& build, const Error& failed) {
    if (const auto err = sys::no_room_in(failed)) return no_room_end(build, *err);
    return std::nullopt;
}

std::optional<JobEnd> out_of_room(const JobCtx& ctx) {
    if (auto err = sys::out_of_space(ctx.B)) return no_room_end(ctx.B, *err);
    return std::nullopt;
}

std::string log_name_part(std::string_view s) {
    std::string out;
    for (char c : s) {
        if (c == '/')
            out += "%2F";
        else if (c == '%')
            out += "%25";
        else
            out += c;
    }
    return out;
}

Route route_of(int mode) {
    if (mode == 2) return Route::Xdv;
    if (mode == 4) return Route::Native;
    return Route::Dvi;
}

std::string engine_of(const AuthConfig& cfg, int mode) {
    switch (route_of(mode)) {
        case Route::Xdv:
            return "xelatex";
        case Route::Native:
            return engine_name(cfg.engine);
        case Route::Dvi:
            break;
    }
    return mode % 2 ? "dvilualatex" : "pdflatex";
}

std::optional<std::string> runaway_guard(const fs::path& log, std::uint64_t ceiling) {
    auto buf = sys::read_file_tail(log, 8192);
    if (!buf) return std::nullopt;
    const std::string tail = text::lossy_utf8(*buf);
    std::optional<std::uint64_t> top;
    for (std::size_t i = 0; i + 1 < tail.size(); ++i) {
        if (tail[i] != '[' || tail[i + 1] < '0' || tail[i + 1] > '9') continue;
        std::uint64_t v = 0;
        bool over = false;
        std::size_t j = i + 1;
        for (; j < tail.size() && tail[j] >= '0' && tail[j] <= '9'; ++j) {
            const std::uint64_t d = static_cast<std::uint64_t>(tail[j] - '0');
            if (v > (UINT64_MAX - d) / 10) over = true;
            v = over ? UINT64_MAX : v * 10 + d;
        }
        top = std::max(top.value_or(0), v);
        i = j - 1;
    }
    if (top && *top > ceiling)
        return "page output ran away: log page [" + std::to_string(*top) + "] > ceiling " + std::to_string(ceiling);
    return std::nullopt;
}

std::pair<fs::path, std::vector<std::string>> pass_command(const JobCtx& ctx) {
    fs::path last = fs::path(ctx.cfg.root).filename();
    std::string name = text::lossy_utf8(last.empty() ? ctx.cfg.root : last.string());
    // "./" keeps a name that begins with "-" from being read as an option.
    const std::string input = !ctx.rel.empty() || name.starts_with("-") ? "./" + name : name;
    const std::string outdir = "-output-directory=" + ctx.B.string();
    std::vector<std::string> args;
    switch (ctx.route) {
        case Route::Xdv: {
            args.push_back("-no-pdf");
            for (auto& f : dviprefix::auth_base_flags()) args.push_back(f);
            args.push_back(outdir);
            args.push_back(input);
            return {ctx.cfg.engine_path, args};
        }
        case Route::Dvi:
            return {ctx.cfg.engine_path, dviprefix::auth_pass_args(ctx.mode % 2 != 0, input, ctx.job, ctx.B.string())};
        case Route::Native:
            break;
    }
    args = dviprefix::auth_base_flags();
    args.push_back(outdir);
    if (ctx.engine == "xelatex") {
        args.push_back(input);
    } else if (ctx.engine == "pdflatex") {
        args.push_back("-jobname=" + ctx.job);
        args.push_back(std::string(kPdflatexPrelude) + "\\input{" + input + "}");
    } else {
        args.push_back("-jobname=" + ctx.job);
        args.push_back(std::string(kLuaTrailerPrelude) + "\\input{" + input + "}");
    }
    return {ctx.cfg.native_engine_path.value_or(fs::path()), args};
}

// ---- preparation --------------------------------------------------------------------------

namespace {

// The build folder's links to the plain files beside the sources (sync_mirror_assets::walk),
// `placing` telling which places get one.
Status link_assets(const JobCtx& ctx, sync_mirror_assets::Placing placing) {
    assetlinks::AssetLinks links;
    return sync_mirror_assets::walk(ctx.R, fs::path(), ctx.B, job_output_names(ctx.job), {ctx.P, ctx.rel},
                                    ctx.route != Route::Native, links, placing);
}

Status prepare(JobCtx& ctx, JobState& st) {
    const AuthConfig& cfg = ctx.cfg;
    if (auto made = sys::create_dir_all(cfg.build_dir); !made)
        return std::move(made).error().context("creating " + text::quoted(cfg.build_dir));
    ctx.B = real_or(cfg.build_dir);
    ctx.R = real_or(cfg.root_dir);
    ctx.P = real_or(cfg.mirror);
    auto own = make_own_dir(ctx.P, ctx.B);
    if (!own) return std::move(own).error();
    // What the job's programs are given by path (the converter's PDF, the ship log) lies in
    // a folder made afresh now, in which nothing planted before the job can steer them; an
    // earlier job's ship logs go with it.
    if (auto made = make_fresh_in_own(*own, kJobFolder); !made) return std::move(made).error();
    ctx.O = own->path;
    // Before anything else touches the folder: what an earlier job left of the last PDF's
    // names goes, the PDF it set aside put back.
    take_back_last_pdf(ctx.B, ctx.job);
    if (ctx.R != ctx.P) {
        auto rel = ctx.R.lexically_relative(ctx.P);
        if (!rel.empty() && *rel.begin() != "..") ctx.rel = pathx::slash(rel);
    }
    sync_project_image::take_old_manifest(ctx.B);
    purge_carried_inputs(ctx.B, !ctx.rel.empty());
    remove_best_effort_snapshot(ctx.B);
    const bool dir_first = ctx.R != ctx.P;
    const std::string tex_b = texinputs_for(ctx.P, dir_first, ctx.B);
    const std::string tex_r = texinputs_for(ctx.P, dir_first, ctx.R);
    ctx.bib_dirs = bib_search_dirs(ctx.R, ctx.P);
    ctx.bib_search = kpse_entries(ctx.bib_dirs, ctx.B);

    if (auto r = mirror_dir_skeleton::walk(ctx.R, fs::path(), ctx.B); !r)
        return std::move(r).error().context("mirroring source directory skeleton into build.tmp");
    if (auto r = link_assets(ctx, sync_mirror_assets::Placing::All); !r)
        return std::move(r).error().context("linking mirror assets into build.tmp");
    sync_mirror_assets::prune_dangling(ctx.B);
    if (!ctx.rel.empty()) {
        assetlinks::AssetLinks links;
        const fs::path root_name = fs::path(cfg.root).filename();
        if (auto r =
                sync_project_image::sync(ctx.P, ctx.B, ctx.rel, text::lossy_utf8(root_name.string()), ctx.job, links);
            !r)
            return std::move(r).error().context("copying the project-root image into build.tmp");
    }
    ctx.base_env = {{"SOURCE_DATE_EPOCH", std::to_string(cfg.epoch)},
                    {"FORCE_SOURCE_DATE", "1"},
                    {"max_print_line", "10000"},
                    {"TEXINPUTS", tex_b}};
    ctx.tex_env = ctx.base_env;
    ctx.tex_env.back().second = tex_r;

    st.prev_sum = publish::family_checksum(ctx.B);
    st.carried = CarriedToolFiles::take(ctx.B, ctx.job);
    st.discards = Discards{};
    st.history = {publish::family_checksum(ctx.B)};
    return {};
}

// Output an earlier pass or job left must never pass for this pass's: a pass that prints
// "No pages of output." exits 0 and writes nothing, and xelatex rewrites its .xdv in place.
// A native pass's PDF goes too (the job set the last good one aside); the other routes'
// engines do not write <job>.pdf, which stays for the host, a copy set aside (lastpdf.h).
void remove_stale_outputs(const JobCtx& ctx) {
    for (const char* ext : {".xdv", ".dvi", ".synctex.gz"}) remove_stale_file(ctx.in_build(ext));
    if (ctx.route == Route::Native) remove_stale_file(ctx.in_build(".pdf"));
}

// What a pass is to the runner. LuaTeX runs a document's Lua in the engine's own process,
// which may write any words on its standard error (io.stderr:write), so there a report of
// a failed write proves nothing: dvilualatex and lualatex passes are not relayed, and the
// looks at the room and the folder's own answer decide for them.
ToolKind pass_kind(const std::string& engine) {
    return engine == "dvilualatex" || engine == "lualatex" ? ToolKind::Other : ToolKind::TexPass;
}

// One engine pass; an end of the job when the pass ends it.
std::optional<JobEnd> run_pass(JobCtx& ctx, JobState& st, const fs::path& program, const std::vector<std::string>& args,
                               ToolRun& run) {
    const std::uint32_t n = st.n;
    if (ctx.kill.tripped()) {
        st.n = n - 1;
        return EndKilled{};
    }
    const std::string stage = ctx.engine + " pass " + std::to_string(n);
    if (ctx.remaining() <= Clock::duration::zero()) return EndTimeout{stage};
    ctx.progress(ctx.engine + ":" + std::to_string(n));
    Env env = ctx.tex_env;
    if (ctx.route != Route::Native && ctx.shiplog) env.emplace_back("VORN_SHIPLOG", ctx.shiplog->string());
    remove_stale_outputs(ctx);
    if (ctx.route == Route::Dvi) st.pdf_before_pass = pdf_status(ctx.B, ctx.job);
    Watchdog dog;
    if (ctx.route == Route::Dvi && ctx.cfg.page_ceiling != 0) {
        const fs::path log = ctx.in_build(".log");
        const std::uint64_t ceiling = ctx.cfg.page_ceiling;
        dog = [log, ceiling] { return runaway_guard(log, ceiling); };
    }
    const fs::path tool_log = ctx.O / ("vornd-" + ctx.engine + "-" + std::to_string(n) + ".tool.txt");
    JobTool pass{program, args, ctx.R, env, ctx.deadline(), tool_log, pass_kind(ctx.engine), dog};
    pass.engine_pass = true;
    auto r = run_job_tool(ctx, pass);
    if (!r) return not_run_end(ctx.engine, std::move(r).error());
    run = *r;
    st.pass_log.push_back({n, ctx.engine, run.ms, run.exit_code});
    if (ctx.kill.tripped() || run.killed) return EndKilled{};
    if (auto end = disk_end(ctx, st, run)) return end;
    if (run.tripped) {
        spdlog::warn("DVI-mode pass killed by runaway guard: {}", *run.tripped);
        return EndFallback{reasons::FallbackCause::DviPageRunaway, std::nullopt};
    }
    if (run.timed_out) return EndTimeout{stage};
    // What the pass made beside the sources, in the engine's working folder, reaches the
    // build folder, where the converter and the tools after the pass look, as it would with
    // the next job's links: the .tfm and .pk that mktextfm makes of a project's own
    // METAFONT font land there, as beside the document in a build by hand.
    if (auto linked = link_assets(ctx, sync_mirror_assets::Placing::Vacant); !linked) {
        if (auto end = no_room_end(ctx.B, linked.error())) return *end;
        return EndError{std::move(linked).error().context("linking what the pass made into build.tmp")};
    }
    // The engine's own report and the looks decided above (disk_end): asked afterwards,
    // the folder may have room again (an old output removed, another writer done), so this
    // check only catches a failure neither saw.
    if (run.exit_code != 0) return out_of_room(ctx);
    return std::nullopt;
}

Result<AuthOutcome> run_passes(JobCtx& ctx, JobState& st) {
    const auto [program, args] = pass_command(ctx);
    const std::uint32_t ceiling = 2 * (ctx.cfg.max_repeat + ctx.cfg.extra_passes);
    LoopEnd end;
    for (std::uint32_t n = 1; n <= ceiling; ++n) {
        st.n = n;
        ToolRun run;
        if (auto stop = run_pass(ctx, st, program, args, run)) return conclude(ctx, st, std::move(*stop));
        Step step = analyse_pass(ctx, st, run);
        if (step.kind == Step::Go) step = aux_tool_phase(ctx, st);
        if (step.kind == Step::Go) step = rerun_decision(ctx, st);
        if (step.kind == Step::Stop) return conclude(ctx, st, std::move(*step.stop));
        if (step.kind == Step::EndLoop) {
            end = step.end;
            return after_loop(ctx, st, end);
        }
    }
    return after_loop(ctx, st, end);
}

// A document may write <job>.pdf on any route (\openout); only a native pass's engine
// writes it itself.
LastPdf::Keep keep_for(Route route) {
    return route == Route::Native ? LastPdf::Keep::MoveAside : LastPdf::Keep::CopyAside;
}

// The job's own PDF becomes the last good one only with an ok answer the host will get: a
// job stopped meanwhile is answered to nobody. A PDF that cannot be put in place leaves
// the last one, and the job answers infra:io.
Result<AuthOutcome> take_made_pdf(const JobCtx& ctx, const JobState& st, LastPdf& last, Result<AuthOutcome> r) {
    if (!r || !r->ok || r->killed || ctx.kill.tripped()) return r;
    auto taken = last.accept(made_pdf(ctx));
    if (taken) return r;
    TexError e;
    e.message = "vornd could not put the new PDF in place (" + taken.error().chain_text() + "); the last PDF is kept.";
    spdlog::error("{}", e.message);
    AuthOutcome o = fail_outcome(ctx, st, reasons::Kind::InfraIo, st.n);
    o.errors.push_back(std::move(e));
    return o;
}

// Whether the job ends with no build of its document to show: stopped (a new edit, a
// cancel, the shutdown), out of time, or for want of what the daemon needs to build it (a
// run that could not start, no converter, a volume without room, a failure inside, which
// the scheduler answers infra:io), after an errored pass too. Such a job publishes nothing
// and gives back what its runs wrote before it answers, so that the room it took is back
// by then, not at the next job. The document's own verdicts (its errors, a PDF its
// converter did not write whole, a collapse) keep what the runs wrote, as TeX Live leaves
// it: the next job and the user read it. The DVI route's request for a native rerun is no
// end: that rerun clears what it must.
bool builds_nothing(const Result<AuthOutcome>& r, const JobState& st, const KillSwitch& kill) {
    if (!r) return !r.error().find<FallbackNeeded>();
    if (r->ok) return false;
    if (r->killed || kill.tripped() || st.converter_not_run) return true;
    if (!r->reason) return false;
    switch (r->reason->kind()) {
        case reasons::Kind::AuthTimeout:
        case reasons::Kind::InfraIo:
        case reasons::Kind::AuthToolMissing:
            return true;
        default:
            return false;
    }
}

// Whether a run of the job was stopped at the bound: its writes were taken back as it ended.
bool stopped_at_bound(const Result<AuthOutcome>& r) {
    return r && r->reason && r->reason->kind() == reasons::Kind::LimitFileSize;
}

// After a job whose runs' writes were taken back: an auxiliary file a run rewrote is left
// cut, and the family goes back to the last good one unless it is as the job found it
// (`at_start`, its checksum once the build folder was prepared).
void keep_last_good_family(const JobCtx& ctx, std::uint64_t at_start) {
    try {
        if (publish::family_checksum(ctx.B) != at_start) put_back_last_good_family(ctx.cfg.published_dir, ctx.B);
    } catch (const std::exception& e) {
        spdlog::error("could not put back the last good auxiliary files: {}", e.what());
    } catch (...) {
        spdlog::error("could not put back the last good auxiliary files");
    }
}

}  // namespace

Result<AuthOutcome> run_job_mode(const AuthConfig& cfg, int mode, const KillSwitch& kill, const Progress& progress,
                                 const std::optional<fs::path>& shiplog, const JobTiming& timing) {
    ClockRef clock = timing.clock ? timing.clock : Clock::system();
    RunnerTiming runner = timing.runner;
    if (!runner.clock) runner.clock = clock.get();
    JobCtx ctx{cfg, mode, route_of(mode), engine_of(cfg, mode), kill, progress, shiplog, clock, runner, clock->now()};
    ctx.job = cfg.base();
    JobState st;
    if (auto prepared = prepare(ctx, st); !prepared) {
        if (const auto err = sys::no_room_in(prepared.error())) {
            spdlog::error("preparing the build folder: {}", prepared.error().chain_text());
            if (ctx.B.empty()) ctx.B = cfg.build_dir;
            AuthOutcome o = fail_outcome(ctx, st, reasons::Kind::InfraIo, 0);
            o.errors = no_room_end(ctx.B, *err).errors;
            return o;
        }
        return std::move(prepared).error();
    }
    recheck_ignored_bbls(ctx, st);
    if (ctx.route == Route::Native && !cfg.native_engine_path)
        return fail_outcome(ctx, st, reasons::Reason::auth_tool_missing(engine_name(cfg.engine)), 0);
    // Should the daemon be killed during the job, the next session takes back what it
    // wrote, and the last PDF it set aside: the note comes first.
    const HeldNote held(ctx.B, ctx.P, cfg.host_writes);
    // What the document's ordinary build needs: before the session's first ok job, what an
    // earlier session's build left in the build folder, looked at before the last PDF is
    // set aside (nothing for a project never built).
    const bool ok_before = cfg.ok_grew.bytes != 0 || cfg.ok_grew.entries != 0;
    const Held needed = ok_before ? cfg.ok_grew : held_of(ctx.B);
    LastPdf last(ctx.B, ctx.job, keep_for(ctx.route));
    // Every place the job's runs write: the mirror holds the build folder, the daemon's own
    // folder beside it (the runs' logs, the converter's PDF), the engine's working folder
    // and the project's files the build folder links to; each run's temporary folder
    // (TMPDIR) lies in the temporary root, beside the stream's converters'. A file of the
    // own folder is named from there. Taken once the daemon's own note and copy are there,
    // which the bound does not count.
    ctx.write_base = WriteBase::take({ctx.B, ctx.O, ctx.P, cfg.convert_tmp_root.path()}, cfg.write_bound,
                                     cfg.host_writes, {cfg.convert_tmp_root.path()}, ctx.B);
    ctx.write_base.ok_grew = needed;
    const std::uint64_t family_at_start = st.prev_sum;
    // The copy of an errored pass's output serves this job's best-effort publication alone,
    // which took it back into the build folder by now (after_loop): a job that publishes
    // nothing gives its room back before it answers, not at the next job's start, one
    // whose passes threw (answered infra:io by the scheduler) as well.
    auto r = [&] {
        try {
            return run_passes(ctx, st);
        } catch (...) {
            remove_best_effort_snapshot(ctx.B);
            try {
                ctx.write_base.take_back();
            } catch (const std::exception& e) {
                spdlog::error("could not give back what the job's runs wrote: {}", e.what());
            } catch (...) {
                spdlog::error("could not give back what the job's runs wrote");
            }
            sync_mirror_assets::prune_dangling(ctx.B);
            keep_last_good_family(ctx, family_at_start);
            throw;
        }
    }();
    remove_best_effort_snapshot(ctx.B);
    auto out = take_made_pdf(ctx, st, last, std::move(r));
    // A run that ended short gave back what the job's runs wrote until then; a job that
    // builds nothing gives back all they wrote however it ended: between two runs, on a run
    // that could not start, with a PDF it could not put in place. Either way the auxiliary
    // files it rewrote are no whole ones, and the last good ones come back.
    const bool gives_back = builds_nothing(out, st, kill);
    if (gives_back) ctx.write_base.take_back();
    if (gives_back || stopped_at_bound(out)) {
        // The links a pass's files got in the build folder (run_pass) are the daemon's and
        // stay through a take-back, which removed their targets: they go with them.
        sync_mirror_assets::prune_dangling(ctx.B);
        keep_last_good_family(ctx, family_at_start);
    }
    if (out) out->grew = ctx.write_base.wrote->most;
    return out;
}

}  // namespace vornd::auth
