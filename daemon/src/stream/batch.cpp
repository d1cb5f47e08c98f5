// One batch of streamed pages: the closed XDV prefix, its conversion (warm worker or a
// cold xdvipdfmx run) and the one-page PDFs cut from it, each published as an event.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <spdlog/spdlog.h>

#include "convtmp.h"
#include "pathx.h"
#include "pdfpage.h"
#include "stream.h"
#include "sys.h"
#include "text.h"
#include "warmworker.h"
#include "xdv.h"

namespace vornd::stream {

namespace {

using Clock = SteadyClock;

// Why a PDF the warm worker wrote cannot be used, or success.
Status check_warm_pdf(const fs::path& path, std::uint32_t expected) {
    // Cheap checks come before the parse, so an empty, foreign or cut-off file is refused with a
    // plain reason. The trailer is looked for in the last 64 bytes: a 1000-byte file is searched
    // from offset 936, a 40-byte one from 0.
    auto bytes = sys::read_file(path);
    if (!bytes) return std::move(bytes).error().context("reading " + text::quoted(path));
    if (bytes->empty()) return Error::msg("empty pdf");
    if (bytes->rfind("%PDF-", 0) != 0) return Error::msg("missing %PDF- header");
    const std::size_t tail = bytes->size() > 64 ? bytes->size() - 64 : 0;
    if (bytes->find("%%EOF", tail) == std::string::npos) return Error::msg("missing %%EOF trailer");
    auto pdf = pdfpage::LoadedPdf::load(path);
    if (!pdf) return std::move(pdf).error();
    // The prefix runs from page 1 to the batch's last page, so a full conversion has exactly that
    // many pages.
    if (pdf->page_count() != expected)
        return Error::msg("page count " + std::to_string(pdf->page_count()) + " != expected " +
                          std::to_string(expected) + " (partial XDV postamble)");
    return {};
}

Result<pdfpage::LoadedPdf> load_prefix_pdf(const fs::path& p) {
    return pdfpage::LoadedPdf::load(p).context("parsing the stream prefix PDF");
}

// The cold conversion of the closed prefix into its PDF.
Status convert_cold(const RenderCtx& ctx, const auth::KillSwitch& kill, std::uint32_t n,
                    std::chrono::milliseconds sweep) {
    // `err` holds the descriptor until the function returns, so it stays open for the whole
    // converter run.
    auto err = pathx::create_fresh_at(ctx.own_fd, ctx.own / kXdvConverterErr, kXdvConverterErr, 0644);
    if (!err) return std::move(err).error();
    spawn::Command cmd(ctx.converter);
    // The fixed epoch keeps the time of the run out of the PDF's dates.
    cmd.args({"-q", "-E", "-o", ctx.pdf_path().string(), ctx.prefix_path().string()})
        .current_dir(ctx.dir)
        .env("SOURCE_DATE_EPOCH", std::to_string(ctx.epoch))
        .env("FORCE_SOURCE_DATE", "1")
        .env("TEXINPUTS", ctx.texinputs)
        .std_in(spawn::Stdio::null())
        .std_out(spawn::Stdio::null())
        .std_err(spawn::Stdio::from_fd(err->get()));
    auto run = run_converter(cmd, ctx.temp_root, kill, sweep);
    if (!run) return std::move(run).error().context("spawning xdvipdfmx for stream prefix");
    // Status has no value for a kill, so it becomes an error here. The job runner looks at the
    // switch before the result, so this message is not reported.
    if (!*run) return Error::msg("stream job killed");
    if (!(*run)->success()) return Error::msg("xdvipdfmx failed on stream prefix 1.." + std::to_string(n));
    return {};
}

}  // namespace

std::uint64_t ms_since(SteadyClock::time_point t) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - t).count());
}

Status write_bytes(const fs::path& p, std::span<const std::uint8_t> bytes) {
    return pathx::write_in_place(p, {reinterpret_cast<const char*>(bytes.data()), bytes.size()}, 0644);
}

Status write_own_file(int dir, const fs::path& p, std::span<const std::uint8_t> bytes) {
    return pathx::write_whole_at(dir, p.parent_path(), p.filename().native(),
                                 {reinterpret_cast<const char*>(bytes.data()), bytes.size()}, 0644, pathx::Flush::no);
}

// Three outcomes: an error when the converter could not be started or waited for, an empty run
// when the job was killed, and otherwise the exit status, which may itself be a failure the caller
// must check.
Result<ConverterRun> run_converter(const spawn::Command& command, const convtmp::Root& temp_root,
                                   const auth::KillSwitch& kill, std::chrono::milliseconds sweep) {
    if (kill.tripped()) return ConverterRun{};
    auto started = convtmp::spawn(command, temp_root);
    if (!started) return std::move(started).error();
    const pid_t group = started->child.id();
    // Ended or killed, nothing it started outlives it.
    started->child.sweep_group_when_ended(sweep);
    // A group the switch did not take counts as killed further down, even if the converter ended
    // well.
    const bool registered = kill.register_group(group);
    // Let go of by the kill switch before it is reaped (killswitch.h).
    (void)started->child.ended(true);
    // Until the child is reaped its process id cannot be given to another process. Unregistering
    // after wait() would leave a moment in which a kill could hit a stranger's group.
    kill.unregister_group(group);
    // The status is kept while the pipes are closed and the switch is read, so a kill takes
    // precedence over a wait error.
    auto status = started->child.wait();
    started->child.close_pipes();
    if (!registered || kill.tripped()) return ConverterRun{};
    if (!status) return std::move(status).error();
    return ConverterRun{*status};
}

// Closes the XDV after the batch's furthest page, converts that prefix once, then cuts and
// announces the queued pages in batch order. An empty batch and a kill seen here both return
// success, so success does not mean that pages were published.
Status render_and_publish_batch(const RenderCtx& ctx, JobInputs& in, std::span<const std::uint8_t> xdv,
                                const std::vector<Queued>& batch, warmworker::WarmSession& warm,
                                pdfpage::CutSession& cut) {
    if (batch.empty()) return {};
    const Queued* last = &batch.front();
    // The page that ends furthest decides the prefix, which then covers the rest of the batch. On
    // equal ends the later entry wins: ends 500, 900, 900 pick the third.
    for (const auto& q : batch)
        if (q.end >= last->end) last = &q;
    const std::uint32_t n = last->page;
    const std::uint64_t e = last->end;

    // Walked again up to `e` to get the last page's span and the font definitions that closing the
    // prefix needs.
    auto walked = xdv::walk(xdv, e);
    if (!walked) return std::move(walked).error().context("walking for render");
    const xdv::PageSpan* span = nullptr;
    for (const auto& s : walked->pages)
        if (s.number == n) span = &s;
    if (!span) return Error::msg("walker lost page " + std::to_string(n) + " at render time");

    const auto batch_start = Clock::now();
    // A span's end is exclusive: for [100, 250) byte 100 must be the BOP and byte 249 the EOP.
    // Testing for a zero end first keeps `end - 1` from wrapping around.
    if (e > xdv.size() || span->bop >= xdv.size() || xdv[span->bop] != 139 || span->end == 0 ||
        span->end > xdv.size() || xdv[span->end - 1] != 140)
        return Error::msg("page " + std::to_string(n) + " span does not sit on BOP..EOP");
    auto closed = xdv::close_prefix(xdv.first(e), *span, walked->font_defs);
    if (!closed) return std::move(closed).error();
    if (auto st = write_own_file(ctx.own_fd, ctx.prefix_path(), *closed); !st) return st;
    // The converters open the PDF's path themselves: what a document's Lua put at the name
    // since the last batch goes, never followed.
    if (auto st = pathx::remove_tree_at(ctx.own_fd, ctx.pdf_path().filename().native()); !st) return st;
    // The last look at the switch before a conversion starts; a killed job ends quietly.
    if (in.kill.tripped()) return {};

    const std::chrono::milliseconds sweep = in.timing.kill_sweep;
    // Kept apart from the loading because the probe below takes the bare conversion as a callback.
    auto cold = [&]() { return convert_cold(ctx, in.kill, n, sweep); };
    auto cold_and_load = [&]() -> Result<pdfpage::LoadedPdf> {
        if (auto st = cold(); !st) return std::move(st).error();
        return load_prefix_pdf(ctx.pdf_path());
    };

    // Stays "cold" both for the batch that runs the probe and for batches without a warm worker.
    const char* renderer = "cold";
    std::optional<pdfpage::LoadedPdf> pdf;
    // Three ways to the PDF: a ready worker converts it, a session not yet probed runs its probe
    // on this batch, and any other state converts cold. Each must leave the PDF at ctx.pdf_path(),
    // from where it is loaded.
    if (auto* worker = warm.warm_worker()) {
        using K = warmworker::ConvertOutcome::Kind;
        auto o = worker->convert(ctx.prefix_path(), ctx.pdf_path(), in.kill);
        if (o.kind == K::Killed) return {};
        bool use_warm = false;
        if (o.kind == K::Done) {
            // The worker's own word is not enough: its file is checked before use. A bad file
            // costs this batch a cold run, but the worker is kept for the next one.
            if (auto st = check_warm_pdf(ctx.pdf_path(), n); !st) {
                spdlog::warn("warm render tripwire on {} ({}); cold fallback for this batch",
                             ctx.prefix_path().string(), st.error().chain_text());
            } else {
                use_warm = true;
            }
        } else if (o.kind == K::Broken) {
            spdlog::warn("warm worker died ({}); streaming cold for the rest of this run", o.message);
            warm.disable("worker: " + o.message);  // drops (kills) the worker
        } else {
            spdlog::warn("warm render request failed ({}); cold fallback for this batch", o.message);
        }
        if (use_warm) {
            auto loaded = load_prefix_pdf(ctx.pdf_path());
            if (!loaded) return std::move(loaded).error();
            pdf.emplace(std::move(*loaded));
            renderer = "warm";
        } else {
            // Reached after a refused PDF, a dead worker or a failed request, so one count covers
            // the three. The cold run writes to the path the worker was given.
            ++warm.cold_fallbacks;
            auto loaded = cold_and_load();
            if (!loaded) return std::move(loaded).error();
            pdf.emplace(std::move(*loaded));
            renderer = "cold_fallback";
        }
    } else if (std::holds_alternative<warmworker::WarmSession::Unprobed>(warm.state())) {
        // The probe receives the cold conversion too. After it returns without error and without a
        // kill, a usable PDF is expected at the path, since it is loaded without another
        // conversion.
        if (auto st = warm.run_probe(ctx.prefix_path(), ctx.pdf_path(), in.kill, cold); !st) return st;
        if (in.kill.tripped()) return {};
        auto loaded = load_prefix_pdf(ctx.pdf_path());
        if (!loaded) return std::move(loaded).error();
        pdf.emplace(std::move(*loaded));
    } else {
        auto loaded = cold_and_load();
        if (!loaded) return std::move(loaded).error();
        pdf.emplace(std::move(*loaded));
    }
    // Covers closing and writing the prefix, converting it and loading the PDF, but not the walk.
    // The pages of the batch share this one figure.
    const std::uint64_t convert_ms = ms_since(batch_start);

    // The whole batch is checked before the first cut, so a PDF that lacks one page fails the
    // batch with none of its pages announced.
    for (const auto& q : batch)
        if (auto st = pdf->require_page(q.page); !st)
            return std::move(st).error().context("validating stream batch against the prefix PDF");

    for (const auto& q : batch) {
        // Queued pages count from 1, file names and events from 0: page 5 becomes index 4 and a
        // file that starts with "p4-".
        const fs::path out = page_file(ctx.pages_dir, q.page - 1, in.tag);
        auto way = cut_page(cut, *pdf, q.page, out, in.kill);
        if (!way)
            return std::move(way).error().context("extracting stream page " + std::to_string(q.page) +
                                                  " from the prefix PDF");
        // Killed during the cut: pages announced earlier in the loop stay announced, the rest are
        // dropped.
        if (!*way) return {};
        in.stats.published.push_back(q.page - 1);
        StreamEvent::Page ev;
        ev.auth_id = in.tag;
        ev.pdf_path = out;
        ev.norm = q.norm;
        ev.renderer = renderer;
        ev.cut = pdfpage::cut_way_label(**way);
        ev.ship_ms = q.ship_ms;
        // Grows along the batch while convert_ms stays put: with 80 ms to convert and 5 ms a cut,
        // three pages report about 85, 90 and 95.
        ev.render_ms = ms_since(batch_start);
        ev.convert_ms = convert_ms;
        ev.page = q.page - 1;
        ev.xdv_pages = n;
        (void)in.deliver(StreamEvent{std::move(ev)});
    }
    return {};
}

}  // namespace vornd::stream
