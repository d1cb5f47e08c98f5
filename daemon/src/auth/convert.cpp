// The DVI route's guards after a pass, and the conversion of DVI or XDV output to PDF
// that ends both non-native routes.
#include <spdlog/spdlog.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "dviprefix.h"
#include "jobtool.h"
#include "lastpdf.h"
#include "logdiag.h"
#include "pathx.h"
#include "phases.h"
#include "roomwatch.h"
#include "sys.h"
#include "text.h"

namespace vornd::auth {

namespace {

bool is_regular(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

std::string chain_text(const Error& e) {
    std::string out;
    for (const auto& m : e.chain()) out += (out.empty() ? "" : ": ") + m;
    return out;
}

// The errors of a job whose output could not be converted: the best-effort errors (when
// the last pass had some) followed by the converter's error.
EndFail no_pdf_failure(const JobState& st, reasons::Reason reason, TexError convert_error_for_clean,
                       TexError convert_error_for_errored) {
    if (!st.be_errors) return EndFail{reason, {std::move(convert_error_for_clean)}};
    std::vector<TexError> errors = *st.be_errors;
    errors.push_back(std::move(convert_error_for_errored));
    return EndFail{reasons::Kind::AuthLatexError, std::move(errors)};
}

constexpr const char* kCleanNote = "the compile itself succeeded but no PDF was produced.";
constexpr const char* kErroredNote = "the errored compile's output could not be converted; no PDF was produced.";

// The error of a converter that exited 0 with a PDF that is not whole.
TexError damaged_pdf_error(const std::string& tool, const std::string& why, const char* note) {
    TexError e;
    e.message = tool + " exited 0 but the PDF it wrote is not whole (" + why + "); " + note;
    return e;
}

}  // namespace

std::optional<JobEnd> dvi_post_pass_guards(const JobCtx& ctx, JobState& st) {
    if (ctx.mode % 2 != 0 && !st.luatex85_done && st.log.luatex85) {
        if (tree_mentions_pdfliteral::scan(ctx.P, 0))
            return EndFallback{reasons::FallbackCause::PdfLiteralSilentDrop, std::nullopt};
        st.luatex85_done = true;
    }
    auto bytes = sys::read_file(ctx.in_build(".dvi"));
    if (!bytes) {
        // The last PDF stays in place through the passes: the pass wrote it when it is not
        // the file that was there before.
        const auto pdf = pdf_status(ctx.B, ctx.job);
        if (pdf && pdf != st.pdf_before_pass) return EndFallback{reasons::FallbackCause::DviModeEscape, std::nullopt};
        return std::nullopt;
    }
    dviprefix::Bytes view(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size());
    auto walk = dviprefix::walk(view);
    if (!walk) {
        spdlog::warn("post-pass DVI walk failed ({}); hazard check skipped", chain_text(walk.error()));
        return std::nullopt;
    }
    if (auto hazard = dviprefix::harfbuzz_hazard(view, *walk)) {
        spdlog::warn("{}", hazard->to_string());
        return EndFallback{reasons::FallbackCause::HarfbuzzRenderer, std::nullopt};
    }
    return std::nullopt;
}

fs::path made_pdf(const JobCtx& ctx) { return ctx.route == Route::Native ? ctx.in_build(".pdf") : new_pdf_path(ctx.B); }

std::optional<JobEnd> convert_to_pdf(const JobCtx& ctx, JobState& st) {
    if (ctx.route == Route::Native) return std::nullopt;
    const bool xdv = ctx.route == Route::Xdv;
    const bool clean = !st.last_failed && !st.be_errors;
    const fs::path input = ctx.in_build(xdv ? ".xdv" : ".dvi");
    const std::string name = xdv ? "xdvipdfmx" : "dvipdfmx";
    // Only this pass's output is converted: its log must report it written.
    const bool written = st.log.written(xdv ? "xdv" : "dvi").has_value();
    if (!is_regular(input) || !written || (!xdv && !clean)) return std::nullopt;
    const auto& program = xdv ? ctx.cfg.xdvipdfmx : ctx.cfg.dvipdfmx;
    if (!program) return EndFail{reasons::Reason::auth_tool_missing(name), {}};
    // The converter writes beside the last PDF, which stays whole where the host shows it;
    // the job takes the new one only when it answers ok with it (lastpdf.h).
    const fs::path made = new_pdf_path(ctx.B);
    // The converter opens the path itself: its folder is made real again (the job's
    // passes ran a document's Lua meanwhile) and what stands at the name goes, a link
    // there removed, never followed.
    auto folder = pathx::real_dir_below(ctx.P, made.parent_path());
    if (!folder) return EndError{std::move(folder).error()};
    if (auto removed = pathx::remove_tree_at(folder->fd.get(), made.filename().native()); !removed)
        return EndError{std::move(removed).error().context("removing " + text::quoted(pathx::slash(made)))};
    ctx.progress(name);
    auto deadline = ctx.deadline();
    if (st.restored)
        deadline = std::max(deadline, std::min(std::chrono::duration_cast<Clock::duration>(ctx.cfg.pass_timeout),
                                               std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(60))));
    if (deadline <= Clock::duration::zero()) return EndFail{reasons::Kind::AuthTimeout, {}};
    std::vector<std::string> args{"-v"};
    if (xdv) args.push_back("-E");
    // It works in the build folder, where the figures the document names are found, and
    // writes the PDF in the daemon's own folder, named by its full path.
    args.insert(args.end(), {"-o", made.string(), ctx.job + (xdv ? ".xdv" : ".dvi")});
    const fs::path log = ctx.O / ("vornd-" + name + ".tool.txt");
    // The converter writes the PDF beside the build folder and Ghostscript its figures in
    // the temporary root: the job's looks at both (jobtool.h) tell whether it ran short of
    // room.
    JobTool tool{*program, args, ctx.B, ctx.base_env, deadline, log, ToolKind::Converter};
    auto r = run_job_tool(ctx, tool);
    if (!r) {
        if (auto not_started = start_failure_note(name, r.error())) {
            spdlog::error("{}", not_started->message);
            st.converter_not_run = true;
            auto err = [&](const char* note) {
                TexError e = *not_started;
                e.message += std::string("; ") + note;
                return e;
            };
            return no_pdf_failure(st, reasons::Kind::InfraIo, err(kCleanNote), err(kErroredNote));
        }
        return EndError{std::move(r).error()};
    }
    st.pass_log.push_back({st.n, name, r->ms, r->exit_code});
    if (ctx.kill.tripped() || r->killed) return EndKilled{};
    if (auto end = disk_end(ctx, st, *r)) return end;
    if (r->timed_out) return EndFail{reasons::Kind::AuthTimeout, {}};
    // A PDF is taken only whole: the converter's exit status alone proves nothing.
    std::optional<std::string> damage;
    if (r->exit_code == 0) {
        const auto pages = st.log.written(xdv ? "xdv" : "dvi");
        damage = pdf_damage(made, pages.value_or(0));
        if (!damage) {
            if (auto bytes = sys::read_file(input))
                st.feed = std::make_pair(std::vector<std::uint8_t>(bytes->begin(), bytes->end()), !xdv);
            st.converted = true;
            return std::nullopt;
        }
        spdlog::error("{} exited 0, but the PDF it wrote is not whole: {}", name, *damage);
    }
    // xdvipdfmx whose write fails for want of room says nothing and exits 0, the later
    // writes landing after the lost bytes; the room it had taken comes back as it closes
    // the PDF, so every look may have found room. What the PDF lacks by its own end, which
    // a volume without room for it could not have taken either, tells of such a write.
    const std::uint64_t lacks = pdf_lacks(made);
    if ((damage || lacks != 0) && short_of_room_for(ctx.B, lacks)) return no_room_end(ctx.B, ENOSPC);
    if (auto end = out_of_room(ctx)) return end;
    const std::string excerpt = tool_excerpt(log);
    if (!xdv) return EndFallback{reasons::FallbackCause::DviConvertFailed, ConvertFailure{r->exit_code, name, excerpt}};
    if (damage)
        return no_pdf_failure(st, reasons::Kind::AuthConvertError, damaged_pdf_error(name, *damage, kCleanNote),
                              damaged_pdf_error(name, *damage, kErroredNote));
    return no_pdf_failure(st, reasons::Kind::AuthConvertError,
                          convert_failure_error(name, r->exit_code, kCleanNote, excerpt),
                          convert_failure_error(name, r->exit_code, kErroredNote, excerpt));
}

}  // namespace vornd::auth
