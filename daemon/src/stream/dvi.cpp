// The DVI-tail stream job: follows the growing .dvi of a pdflatex or dvilualatex pass,
// refuses DVI that dvipdfmx cannot convert, and publishes each new set of complete pages
// from one dvipdfmx run over a closed prefix snapshot.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <thread>

#include <spdlog/spdlog.h>

#include "dviprefix.h"
#include "pdfpage.h"
#include "stream.h"
#include "sys.h"
#include "text.h"
#include "xdv.h"

namespace vornd::stream {

namespace {

// A complete page that waits for the next converter run. `page` counts from 1 and `ship_ms` from
// the job's start, taken when the page was first seen in the file rather than when it was
// converted.
struct Pending {
    std::uint64_t ship_ms = 0;
    std::uint32_t page = 0;
    Norm norm;
};

// Polls the file and reads it whole each time. run() detects a restarted file, step() queues the
// pages that are new and not already shown, and publish() converts and cuts them. The members
// carry the progress from one poll to the next and belong to the job's thread alone; the shown
// pages in `in_.state` are shared and read under its lock.
class DviTail {
public:
    DviTail(const DviTailConfig& cfg, JobInputs& in) : cfg_(cfg), in_(in) {}

    // There is no normal end: a finished pass is still polled, as the engine may run again. It
    // returns success when killed, and an error on a failure, a missing file or the deadline.
    Status run() {
        std::error_code ec;
        fs::create_directories(cfg_.pages_dir, ec);
        if (ec) return Error::os(ec.value()).context("creating " + text::quoted(cfg_.pages_dir));
        auto folder = TailFolder::make(cfg_.own, in_.kill);
        if (!folder) return std::move(folder).error();
        folder_.emplace(std::move(folder).value());
        const auto end_time = in_.start + cfg_.deadline;
        in_.stats.cut_state = cut_.state_label();
        settle_shared(*in_.state);
        const fs::path dvi_path = cfg_.dir / (cfg_.job_name + ".dvi");
        for (;;) {
            if (in_.kill.tripped()) return {};
            // Once seen, the file is no longer tested for. If it then vanishes, the read fails and
            // `bytes` stays empty, which started_over() takes as a restart when pages had been
            // ingested.
            if (dvi_seen_ || fs::is_regular_file(dvi_path, ec)) {
                auto raw = sys::read_file(dvi_path);
                std::vector<std::uint8_t> bytes;
                if (raw) bytes.assign(raw->begin(), raw->end());
                if (started_over(bytes)) {
                    // The new file's pages are taken in again from the first. Those that match
                    // what is shown are suppressed in step(), so a rerun that changes one page
                    // publishes little more than that page.
                    pending_.clear();
                    attested_.clear();
                    mismatched_.clear();
                    ingested_ = 0;
                    ingested_end_ = 0;
                    pass_finished_ = false;
                }
                // A shorter snapshot, or one with another first byte, is not walked yet; the next
                // poll reads the file afresh.
                if (bytes.size() >= 15 && bytes[0] == 247)
                    if (auto st = step(bytes); !st || in_.kill.tripped()) return st;
                // Replaced after started_over() and step() have run, because the comparison needs
                // the snapshot of the poll before.
                previous_ = std::move(bytes);
                dvi_seen_ = true;
            } else if (SteadyClock::now() - in_.start >= cfg_.grace) {
                return Error::msg("no .dvi appeared at " + text::quoted(dvi_path) + " within " +
                                  text::ms_text(cfg_.grace) +
                                  ": the DVI-mode engine produced no output to stream from");
            }
            // Tested after the snapshot was handled, so pages found in the last poll are still
            // published.
            if (SteadyClock::now() >= end_time) return Error::msg("dvi stream tail timed out");
            std::this_thread::sleep_for(in_.timing.poll);
        }
    }

private:
    // The engine began a new file: what was ingested no longer holds.
    bool started_over(const std::vector<std::uint8_t>& bytes) const {
        // Growth leaves the ingested bytes as they were. With ingested_end_ at 900, a 1200-byte
        // file with the same first 900 bytes is growth, while a 400-byte file or a change at byte
        // 50 is a restart. The size tests also keep std::equal within both buffers.
        if (ingested_ > 0 &&
            (bytes.size() < ingested_end_ || previous_.size() < ingested_end_ ||
             !std::equal(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(ingested_end_), previous_.begin())))
            return true;
        // A finished file grows no more, so any difference means a new pass, even one whose
        // ingested pages are identical.
        return pass_finished_ && bytes != previous_;
    }

    // The whole snapshot is walked on each call, but only pages past `ingested_` are queued. An
    // error ends the job.
    Status step(const std::vector<std::uint8_t>& bytes) {
        auto walked = dviprefix::walk(bytes);
        if (!walked) return std::move(walked).error().context("walking dvi snapshot");
        // Runs before the new pages are queued, so a snapshot with a hazard adds nothing to what
        // is published.
        if (auto hazard = dviprefix::harfbuzz_hazard(bytes, *walked))
            return Error::msg("harfbuzz renderer hazard: " + hazard->to_string());
        // With three pages ingested and five walked, this handles indexes 3 and 4.
        for (std::size_t i = ingested_; i < walked->pages.size(); ++i) {
            const auto& span = walked->pages[i];
            ingested_end_ = span.end;
            auto norm = dviprefix::page_bytes_normalized(bytes, span);
            if (!norm) return std::move(norm).error();
            const std::uint64_t ship_ms = in_.ms_since_start();
            bool shown;
            {
                // Held for the lookup alone, so conversion and cutting never run under the shared
                // lock.
                std::lock_guard lk(in_.state->mu);
                shown = in_.state->s.is_shown(span.ordinal, *norm);
            }
            if (shown)
                ++in_.stats.suppressed;
            else
                pending_.push_back(Pending{ship_ms, span.ordinal, std::move(*norm)});
            // A maximum over the passes: a later pass with fewer pages does not lower it.
            in_.stats.pages = std::max(in_.stats.pages, span.ordinal);
        }
        ingested_ = walked->pages.size();
        // Done once per pass, when its page count is final: if 12 pages were known and this pass
        // ends with 10, what lies above 10 is trimmed. Earlier the count would still be growing,
        // and pages yet to come would be lost from the state.
        if (walked->complete && !pass_finished_) {
            std::lock_guard lk(in_.state->mu);
            in_.state->s.trim_above(static_cast<std::uint32_t>(walked->pages.size()));
        }
        if (walked->complete) pass_finished_ = true;
        if (cfg_.shiplog) check_shiplog(*walked);
        if (!pending_.empty()) return publish(bytes, *walked);
        return {};
    }

    // A cross-check that feeds statistics and telemetry; it neither stops nor delays a page by its
    // verdict. An unreadable log is passed over and read again at the next step.
    void check_shiplog(const dviprefix::Walk& walk) {
        auto raw = sys::read_file(*cfg_.shiplog);
        if (!raw || !text::is_valid_utf8(*raw)) return;
        in_.stats.shiplog_seen = true;
        auto log = xdv::parse_shiplog(*raw);
        if (log) {
            for (const auto& rec : log->pages) {
                // The log can be ahead of the snapshot. As it is read whole every time, a record
                // skipped here is looked at again once its page is walked.
                if (rec.number < 1 || rec.number > walk.pages.size()) continue;
                const auto& span = walk.pages[rec.number - 1];
                // Agreement is final for the pass: it clears an earlier mismatch, and a later
                // disagreement is ignored. A page is thus in at most one of the two sets, and
                // insert() limits the warning to one per page until a restart.
                if (span.bop == rec.bop && span.end == rec.end) {
                    mismatched_.erase(rec.number);
                    attested_.insert(rec.number);
                } else if (!attested_.count(rec.number) && mismatched_.insert(rec.number).second) {
                    spdlog::warn(
                        "stream dvi tail: shiplog record for page {} [{}, {}) disagrees with walker span [{}, {})",
                        rec.number, rec.bop, rec.end, span.bop, span.end);
                }
            }
        }
        in_.stats.shiplog_attested = static_cast<std::uint32_t>(attested_.size());
        in_.stats.shiplog_mismatched = static_cast<std::uint32_t>(mismatched_.size());
        WarmTelemetry t;
        t.shiplog_attested = in_.stats.shiplog_attested;
        t.shiplog_mismatched = in_.stats.shiplog_mismatched;
        in_.telemetry->replace(std::move(t));
    }

    // Converts the complete pages from 1 to `n` even if just one is pending: with ten walked and
    // only page 10 queued, the converter sees ten pages and one is cut.
    Status publish(const std::vector<std::uint8_t>& bytes, const dviprefix::Walk& walk) {
        const auto n = static_cast<std::uint32_t>(walk.pages.size());
        const auto batch_start = SteadyClock::now();
        // Must come before back(), which needs a non-empty list.
        if (n == 0) return Error::msg("page 0 not in walked prefix");
        const auto& last = walk.pages.back();
        if (last.bop >= bytes.size() || bytes[last.bop] != 139 || last.end == 0 || last.end > bytes.size() ||
            bytes[last.end - 1] != 140)
            return Error::msg("page " + std::to_string(n) + " span does not sit on BOP..EOP");
        // close_prefix() is shared with the XDV stream, so the DVI span is restated in its type;
        // the page number is the count of walked pages.
        const xdv::PageSpan as_xdv{last.bop, last.end, n};
        auto snapshot = xdv::close_prefix(std::span<const std::uint8_t>(bytes).first(last.end), as_xdv, walk.font_defs);
        if (!snapshot) return std::move(snapshot).error();
        const fs::path snap = folder_->path() / (cfg_.job_name + ".stream.dvi");
        const fs::path pdf_path = folder_->path() / (cfg_.job_name + ".stream.pdf");
        if (auto st = write_own_file(folder_->fd(), snap, *snapshot); !st) return st;
        // The converter opens the PDF's path itself: what a document's Lua put at the name
        // since the last batch goes, never followed.
        if (auto st = pathx::remove_tree_at(folder_->fd(), pdf_path.filename().native()); !st) return st;

        auto err = pathx::create_fresh_at(folder_->fd(), folder_->path() / kDviConverterErr, kDviConverterErr, 0644);
        if (!err) return std::move(err).error();
        spawn::Command cmd(cfg_.converter);
        cmd.args({"-q", "-o", pdf_path.string(), snap.string()})
            .current_dir(cfg_.dir)
            .env("SOURCE_DATE_EPOCH", std::to_string(cfg_.epoch))
            .env("FORCE_SOURCE_DATE", "1")
            .env("TEXINPUTS", cfg_.texinputs)
            .std_in(spawn::Stdio::null())
            .std_out(spawn::Stdio::null())
            .std_err(spawn::Stdio::from_fd(err->get()));
        // An empty run means killed and ends quietly; a converter that ran and failed is an error
        // that ends the job.
        auto run = run_converter(cmd, cfg_.temp_root, in_.kill, in_.timing.kill_sweep);
        if (!run) return std::move(run).error().context("spawning dvipdfmx for stream prefix");
        if (!*run) return {};
        if (!(*run)->success()) return Error::msg("dvipdfmx failed on stream prefix 1.." + std::to_string(n));
        auto pdf = pdfpage::LoadedPdf::load(pdf_path);
        if (!pdf) return std::move(pdf).error().context("parsing the stream prefix PDF");
        const std::uint64_t convert_ms = ms_since(batch_start);
        for (const auto& p : pending_)
            if (auto st = pdf->require_page(p.page); !st)
                return std::move(st).error().context("validating stream batch against the prefix PDF");

        // Emptied only after conversion and validation succeeded. The batch is then owned here, so
        // its norms can be moved into the events.
        std::vector<Pending> batch;
        batch.swap(pending_);
        for (auto& p : batch) {
            const fs::path out = page_file(cfg_.pages_dir, p.page - 1, in_.tag);
            auto way = cut_page(cut_, *pdf, p.page, out, in_.kill);
            if (!way)
                return std::move(way).error().context("extracting stream page " + std::to_string(p.page) +
                                                      " from the prefix PDF");
            if (!*way) return {};
            // Refreshed after each cut page, since run() has no regular end at which these figures
            // could be gathered.
            in_.stats.cut_state = cut_.state_label();
            in_.stats.cut_fallbacks = static_cast<std::uint32_t>(cut_.tripwires());
            in_.stats.published.push_back(p.page - 1);
            StreamEvent::Page ev;
            ev.auth_id = in_.tag;
            ev.pdf_path = out;
            ev.norm = std::move(p.norm);
            ev.renderer = "cold";
            ev.cut = pdfpage::cut_way_label(**way);
            ev.ship_ms = p.ship_ms;
            ev.render_ms = ms_since(batch_start);
            ev.convert_ms = convert_ms;
            ev.page = p.page - 1;
            ev.xdv_pages = n;
            (void)in_.deliver(StreamEvent{std::move(ev)});
        }
        return {};
    }

    // Both are borrowed and must outlive the object, which run_dvi_tail_job() ensures by running
    // it within the one call.
    const DviTailConfig& cfg_;
    JobInputs& in_;
    // Empty until run() makes the folder, which can fail. Its destructor removes the folder if the
    // job was killed.
    std::optional<TailFolder> folder_;
    pdfpage::CutSession cut_;
    bool dvi_seen_ = false, pass_finished_ = false;
    // The snapshot of the last poll, against which started_over() compares.
    std::vector<std::uint8_t> previous_;
    // A count of pages and the exclusive end offset of the last of them; the two move together and
    // are reset together.
    std::size_t ingested_ = 0;
    std::uint64_t ingested_end_ = 0;
    std::vector<Pending> pending_;
    std::set<std::uint32_t> attested_, mismatched_;
};

}  // namespace

Status run_dvi_tail_job(const DviTailConfig& cfg, JobInputs& in) { return DviTail(cfg, in).run(); }

StreamJob spawn_dvi_tail_after(DviTailConfig cfg, std::string tag, StateRef state, std::vector<Retired> predecessors,
                               Deliver deliver, StreamTiming timing) {
    // The body owns the configuration, because the job's thread goes on after this call has
    // returned.
    return spawn_job(
        std::move(tag), std::move(state), std::move(predecessors), std::move(deliver),
        [cfg = std::move(cfg)](JobInputs& in) { return run_dvi_tail_job(cfg, in); }, timing);
}

}  // namespace vornd::stream
