// The two XDV stream jobs: the auth tail follows the ship log a hooked xelatex writes and
// checks every announced page against its own walk; the XDV walk follows the growing
// .xdv of a stock xelatex through an XdvFeed. Both publish through batches.
#include <spdlog/spdlog.h>

#include <thread>

#include "pdfpage.h"
#include "stream.h"
#include "sys.h"
#include "text.h"
#include "warmworker.h"
#include "xdv.h"
#include "xdvfeed.h"

namespace vornd::stream {

namespace {

// What both XDV jobs hold for their batches.
struct XdvJobCtx {
    // Declared first and so destroyed last: the worker in `warm`, whose standard error goes into
    // this folder, is killed before the folder object goes.
    TailFolder folder;
    RenderCtx render;
    warmworker::WarmSession warm;
    pdfpage::CutSession cut;
    // Counted from the job's start, not from its first page.
    SteadyClock::time_point end_time;

    // Copies the session labels and counters to the job's stats, then hands the same values to the
    // telemetry as one object. It must run after each step that can change them, or the labels
    // shown go stale.
    void report(JobInputs& in) {
        in.stats.warm_state = warm.state_label();
        in.stats.cold_fallbacks = warm.cold_fallbacks;
        in.stats.cut_state = cut.state_label();
        in.stats.cut_fallbacks = static_cast<std::uint32_t>(cut.tripwires());
        WarmTelemetry t;
        t.warm_state = in.stats.warm_state;
        t.cut_state = in.stats.cut_state;
        t.cold_fallbacks = in.stats.cold_fallbacks;
        t.cut_fallbacks = in.stats.cut_fallbacks;
        in.telemetry->replace(std::move(t));
    }

    // Renders the whole queue as one batch; the job's failure when it fails.
    Status render_queue(JobInputs& in, std::span<const std::uint8_t> xdv, std::vector<Queued>& queue) {
        // Empties the queue before rendering, so no page of a failed batch stays in it. The error
        // text uses batch.back(), so the queue must not be empty; both jobs test that first.
        std::vector<Queued> batch;
        batch.swap(queue);
        auto st = render_and_publish_batch(render, in, xdv, batch, warm, cut);
        // Comes before the error check, so a fallback or a disabled worker shows in the stats even
        // when the batch failed.
        report(in);
        if (!st)
            return std::move(st).error().context("rendering batch of " + std::to_string(batch.size()) +
                                                 " page(s) ending at page " + std::to_string(batch.back().page));
        return {};
    }
};

// Prepares what both jobs need. A missing pages folder or tail folder fails the job, but a worker
// that cannot start does not: the session is then Disabled and the job goes on with cold renders.
Result<XdvJobCtx> start_xdv_job(const AuthTailConfig& cfg, JobInputs& in) {
    std::error_code ec;
    fs::create_directories(cfg.pages_dir, ec);
    if (ec) return Error::os(ec.value()).context("creating " + text::quoted(cfg.pages_dir));
    auto folder = TailFolder::make(cfg.own, in.kill);
    if (!folder) return std::move(folder).error();
    // Read now because the folder is moved into the context below.
    const fs::path own = folder->path();
    const int own_fd = folder->fd();
    XdvJobCtx c{std::move(folder).value(),
                RenderCtx{cfg.converter, cfg.dir, own, own_fd, cfg.temp_root, cfg.pages_dir, cfg.job_name,
                          cfg.texinputs, cfg.epoch},
                {},
                {},
                in.start + cfg.deadline};
    // Without a configured worker the session keeps its default state, Off.
    if (cfg.worker) {
        warmworker::WorkerTiming wt{in.timing.worker_reply, in.timing.worker_slice, in.timing.kill_sweep};
        c.warm = warmworker::WarmSession::start(*cfg.worker, cfg.dir, {own_fd, own / warmworker::kWorkerErr},
                                                cfg.temp_root, cfg.epoch, cfg.texinputs, wt);
    }
    c.report(in);
    settle_shared(*in.state);
    return c;
}

// Takes a complete page in: suppressed when the host shows the same bytes, else queued.
void take_page(JobInputs& in, Norm norm, std::uint64_t end, std::uint64_t ship_ms, std::uint32_t page,
               std::vector<Queued>& queue) {
    bool shown;
    {
        // The lock covers only the comparison. `norm` is moved into the queue after it, so the
        // comparison has to come first.
        std::lock_guard lk(in.state->mu);
        shown = in.state->s.is_shown(page, norm);
    }
    if (shown)
        ++in.stats.suppressed;
    else
        queue.push_back(Queued{std::move(norm), end, ship_ms, page});
    // Only grows here: when an earlier pass had 12 pages, page 3 of the next one leaves the count
    // at 12. The end of the pass sets the exact number.
    in.stats.pages = std::max(in.stats.pages, page);
}

// Called when a pass is complete: after a run that shrank from 12 pages to 10, the state is told
// to trim above 10. Doing it earlier would take away pages that the pass may still deliver.
void trim_shown(JobInputs& in, std::uint32_t pages) {
    std::lock_guard lk(in.state->mu);
    in.state->s.trim_above(pages);
}

// A file that cannot be read counts as empty. The tail job then finds its next record's end beyond
// the data and tries again at the next poll.
std::vector<std::uint8_t> read_or_empty(const fs::path& p) {
    auto r = sys::read_file(p);
    if (!r) return {};
    return std::vector<std::uint8_t>(r->begin(), r->end());
}

// Counts the lines whose first word is exactly "R": " R 2" counts, "RX 2" does not. A last line
// without a newline is counted too.
std::size_t count_restarts(std::string_view log) {
    std::size_t n = 0;
    std::size_t pos = 0;
    while (pos < log.size()) {
        std::size_t nl = log.find('\n', pos);
        std::string_view line = log.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        std::size_t a = line.find_first_not_of(" \t");
        if (a != std::string_view::npos) {
            std::size_t b = line.find_first_of(" \t", a);
            if (line.substr(a, b == std::string_view::npos ? std::string_view::npos : b - a) == "R") ++n;
        }
        if (nl == std::string_view::npos) break;
        pos = nl + 1;
    }
    return n;
}

// Checks one logged page against the walk of the same bytes and queues it only when both agree on
// its span. The caller must make sure that `xdv` reaches rec.end.
Status ingest_record(JobInputs& in, std::span<const std::uint8_t> xdv, const xdv::PageSpan& rec,
                     std::vector<Queued>& queue) {
    // Taken before the walk, so the time spent walking does not count towards the page's ship
    // time.
    const std::uint64_t ship_ms = in.ms_since_start();
    auto walked = xdv::walk(xdv, rec.end);
    if (!walked) return std::move(walked).error().context("walking xdv prefix");
    // Points into `walked`, which must stay alive until the bytes are normalized. Should a number
    // occur twice, the last span wins.
    const xdv::PageSpan* span = nullptr;
    for (const auto& s : walked->pages)
        if (s.number == rec.number) span = &s;
    if (!span) return Error::msg("walker did not find page " + std::to_string(rec.number));
    // If the log says [1200, 3400) and the walk finds [1200, 3390), the log and the file do not
    // describe the same page, and the job fails rather than publish it.
    if (span->bop != rec.bop || span->end != rec.end)
        return Error::msg("page " + std::to_string(rec.number) + ": walker span [" + std::to_string(span->bop) + ", " +
                          std::to_string(span->end) + ") != shiplog [" + std::to_string(rec.bop) + ", " +
                          std::to_string(rec.end) + ")");
    auto norm = xdv::page_bytes_normalized(xdv, *span);
    if (!norm) return std::move(norm).error();
    take_page(in, std::move(*norm), rec.end, ship_ms, rec.number, queue);
    return {};
}

}  // namespace

// Each round reads the whole log again, takes in the records whose bytes have reached the .xdv,
// and renders them as one batch. The end of a pass does not end the job, since another pass may
// follow. It returns success only once the kill switch has tripped; failures and timeouts are
// errors.
Status run_auth_tail_job(const AuthTailConfig& cfg, JobInputs& in) {
    auto started = start_xdv_job(cfg, in);
    if (!started) return std::move(started).error();
    XdvJobCtx& c = *started;
    const fs::path xdv_path = cfg.dir / (cfg.job_name + ".xdv");
    if (in.kill.tripped()) return {};

    bool log_seen = false, pass_finished = false;
    std::string log_text;
    std::size_t restarts = 0, next_record = 0;
    std::vector<Queued> queue;
    std::vector<std::uint8_t> xdv;
    for (;;) {
        std::error_code ec;
        // Once a log has been seen the grace period no longer applies. A log that vanishes later
        // reads as empty text and resets the pass.
        const bool waiting = !log_seen && !fs::is_regular_file(cfg.shiplog, ec);
        if (waiting && SteadyClock::now() - in.start >= cfg.grace)
            return Error::msg("no shiplog appeared at " + text::quoted(cfg.shiplog) + " within " +
                              text::ms_text(cfg.grace) +
                              ": the auth engine does not carry the VORN_SHIPLOG hook (point VORN_AUTH_XELATEX at a "
                              "hook-carrying xelatex build)");
        if (!waiting) {
            auto raw = sys::read_file(cfg.shiplog);
            std::string text = raw ? text::lossy_utf8(*raw) : std::string();
            // Keeps the text up to the last newline, so a line still being written is not parsed:
            // "a\nbc" gives "a\n".
            const std::size_t nl = text.rfind('\n');
            text = nl == std::string::npos ? std::string() : text.substr(0, nl + 1);
            if (text != log_text) {
                const std::size_t count = count_restarts(text);
                // The log continues the same pass only if it grew from the known text, that pass
                // had not finished, and no restart line was added. Otherwise reading begins again
                // at record 0: with one restart known, a second "R" line makes 2 > 1 and resets.
                // Pages taken in again with unchanged bytes are suppressed by take_page.
                const bool extends = text.size() > log_text.size() && text.compare(0, log_text.size(), log_text) == 0;
                if (!(extends && !pass_finished && count <= restarts)) {
                    queue.clear();
                    next_record = 0;
                }
                log_text = std::move(text);
                restarts = count;
                pass_finished = false;
            }
            auto log = xdv::parse_shiplog(log_text);
            if (!log) return std::move(log).error().context("parsing shiplog");
            if (next_record < log->pages.size()) {
                xdv = read_or_empty(xdv_path);
                // The log can run ahead of the .xdv. With records ending at 3000 and 6000 and a
                // file of 4096 bytes, the first is taken and the second waits for a later poll,
                // which reads the file again.
                while (next_record < log->pages.size() && log->pages[next_record].end <= xdv.size()) {
                    const auto& rec = log->pages[next_record];
                    if (auto st = ingest_record(in, xdv, rec, queue); !st)
                        return std::move(st).error().context("ingesting page " + std::to_string(rec.number));
                    ++next_record;
                }
            }
            // The pass ends only when the log says so and each of its records was taken in. The
            // flag keeps this from running again at each poll, until the log text changes.
            if (!pass_finished && next_record == log->pages.size() && log->done) {
                in.stats.pages = log->done->pages;
                trim_shown(in, log->done->pages);
                pass_finished = true;
            }
            log_seen = true;
        }
        if (!queue.empty()) {
            // No sleep after a batch: pages that arrived during the render are picked up at once
            // as the next batch. The deadline is checked only in rounds with nothing to render.
            if (auto st = c.render_queue(in, xdv, queue); !st) return st;
        } else {
            if (SteadyClock::now() >= c.end_time) return Error::msg("auth stream tail timed out");
            std::this_thread::sleep_for(in.timing.poll);
        }
        if (in.kill.tripped()) return {};
    }
}

// Works like the auth tail, but the feed finds the pages itself, so there is no log to compare
// with. It too returns success only once the kill switch has tripped.
Status run_xdv_walk_job(const AuthTailConfig& cfg, JobInputs& in) {
    auto started = start_xdv_job(cfg, in);
    if (!started) return std::move(started).error();
    XdvJobCtx& c = *started;
    if (in.kill.tripped()) return {};
    xdvfeed::XdvFeed feed(cfg.dir / (cfg.job_name + ".xdv"), std::chrono::milliseconds(2));
    std::uint32_t pass = 0;
    std::vector<Queued> queue;
    for (;;) {
        // Noted before poll(), which may open the file. The first file makes pass 1, and each
        // reopened one adds a pass.
        const bool had_file = feed.open.has_value();
        auto polled = feed.poll();
        if (!polled) return std::move(polled).error().context("reading the growing .xdv");
        if (!feed.open) {
            if (SteadyClock::now() - in.start >= cfg.grace)
                return Error::msg("no .xdv appeared at " + text::quoted(feed.path) + " within " +
                                  text::ms_text(cfg.grace) + ": the xelatex pass produced no output to stream from");
        } else if (!had_file || polled->reopened) {
            ++pass;
        }
        if (polled->reopened) {
            spdlog::info("xdvwalk {}: pass {} (new .xdv) at {} ms", in.tag, pass, in.ms_since_start());
            // A queued page's end is an offset into the old file and means nothing in the new one.
            queue.clear();
        }
        const std::uint64_t ship_ms = in.ms_since_start();
        // Pages come before the finish below: take_page only raises the page count, and the finish
        // then sets the exact one, which may be lower.
        for (const auto& span : polled->pages) {
            auto norm = xdv::page_bytes_normalized(feed.open->bytes, span);
            if (!norm) return std::move(norm).error();
            take_page(in, std::move(*norm), span.end, ship_ms, span.number, queue);
        }
        if (polled->finished) {
            const std::uint32_t pages = feed.open ? static_cast<std::uint32_t>(feed.open->walker.pages.size()) : 0;
            in.stats.pages = pages;
            spdlog::info("xdvwalk {}: pass {} complete at {} ms: pages {} at_close {} bytes {} unsettled_reads {}",
                         in.tag, pass, in.ms_since_start(), pages, polled->pages.size(),
                         feed.open ? feed.open->bytes.size() : 0, feed.disagreements_total);
            trim_shown(in, pages);
        }
        if (!queue.empty()) {
            // An empty buffer for a round without an open file; static, so the reference stays
            // valid through the render.
            static const std::vector<std::uint8_t> none;
            const auto& bytes = feed.open ? feed.open->bytes : none;
            if (auto st = c.render_queue(in, bytes, queue); !st) return st;
        } else {
            if (SteadyClock::now() >= c.end_time) return Error::msg("xdv walk stream tail timed out");
            std::this_thread::sleep_for(in.timing.poll);
        }
        if (in.kill.tripped()) return {};
    }
}

StreamJob spawn_auth_after(AuthTailConfig cfg, std::string tag, StateRef state, std::vector<Retired> predecessors,
                           Deliver deliver, StreamTiming timing) {
    // The closure owns its configuration, so the job does not depend on the caller's copy.
    return spawn_job(
        std::move(tag), std::move(state), std::move(predecessors), std::move(deliver),
        [cfg = std::move(cfg)](JobInputs& in) { return run_auth_tail_job(cfg, in); }, timing);
}

StreamJob spawn_xdv_walk_after(AuthTailConfig cfg, std::string tag, StateRef state, std::vector<Retired> predecessors,
                               Deliver deliver, StreamTiming timing) {
    // Differs from spawn_auth_after only in the job it runs, so both kinds take the same
    // predecessors, delivery and timing.
    return spawn_job(
        std::move(tag), std::move(state), std::move(predecessors), std::move(deliver),
        [cfg = std::move(cfg)](JobInputs& in) { return run_xdv_walk_job(cfg, in); }, timing);
}

}  // namespace vornd::stream
