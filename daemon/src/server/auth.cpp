// The authoritative worker's events on the main thread: one host event per scheduler
// event, the answers to compile ops waiting for the authoritative result, the session's
// reason counts, and what the session keeps of a finished job (the page-count baseline
// and the publish decision).
#include <cinttypes>
#include <cstdio>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "filelines.h"
#include "lines.h"
#include "outcome.h"
#include "pkg_install.h"
#include "project.h"
#include "reasons.h"
#include "scheduler.h"
#include "server.h"
#include "text.h"

namespace vornd::server {

using protocol::Event;
using protocol::event_name;

namespace ev = protocol::ev;
using reasons::Kind;
using reasons::Reason;

namespace {

// By default nlohmann::json throws when it serializes a string that is not valid UTF-8, so the
// path is converted first. A path with other bytes therefore reaches the host altered.
json path_text(const std::filesystem::path& p) { return text::lossy_utf8(p.string()); }

json error_list(const std::vector<auth::TexError>& errors) {
    json out = json::array();
    for (const auto& e : errors) out.push_back(auth::to_json(e));
    return out;
}

// The engine members, present only when the outcome names its engine mode.
void put_engine(json& j, const auth::AuthOutcome& o, bool with_sticky) {
    if (!o.engine_mode) return;
    j["engine"] = o.engine;
    j["engine_mode"] = *o.engine_mode;
    if (o.fallback_reason) j["fallback_reason"] = o.fallback_reason->code();
    // The host events ask for the sticky flag; the reply to a waiting compile op passes
    // with_sticky as false and goes without it.
    if (with_sticky && o.fallback_sticky) j["fallback_sticky"] = true;
}

}  // namespace

// Sixteen hex digits, padded with zeros, plus the terminating null fill the 17 bytes: 255 becomes
// "00000000000000ff". As text, all 64 bits survive a reader that keeps JSON numbers as doubles.
std::string aux_sum_text(std::uint64_t sum) {
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016" PRIx64, sum);
    return buf;
}

namespace {

// The page count of one "Output written on" line, when its "(" is followed by a number
// that fits 32 bits.
std::optional<std::uint32_t> line_page_count(std::string_view line) {
    std::size_t at = line.find("Output written on");
    if (at == std::string_view::npos) return std::nullopt;
    // The search for the parenthesis starts at the phrase, so one earlier in the line is ignored.
    // "Output written on main.pdf (12 pages" gives 12; a parenthesis with no digit right after it
    // gives nothing.
    std::size_t open = line.find('(', at);
    if (open == std::string_view::npos) return std::nullopt;
    std::size_t d = open + 1, e = d;
    std::uint64_t n = 0;
    bool fits = true;
    while (e < line.size() && line[e] >= '0' && line[e] <= '9') {
        n = n * 10 + static_cast<std::uint64_t>(line[e] - '0');
        // fits never turns true again, so even if a very long run of digits wraps n around to a
        // small value, the count is still refused. 4294967295 is the largest count accepted.
        if (n > std::numeric_limits<std::uint32_t>::max()) fits = false;
        ++e;
    }
    if (e > d && fits) return static_cast<std::uint32_t>(n);
    return std::nullopt;
}

// log_page_count of a log file that is valid UTF-8 throughout, read line by line: the log
// of a long pass is as long as its document made it.
std::optional<std::uint32_t> log_file_page_count(const std::filesystem::path& log) {
    lines::FileLines how;
    how.raw = true;
    bool any = false, valid = true;
    std::optional<std::uint32_t> found;
    const bool read = lines::for_each_line(
        log,
        [&](std::string_view line) {
            any = true;
            // One invalid line spoils the whole log, even if a count was found before it; after
            // that the remaining lines are no longer checked.
            valid = valid && text::is_valid_utf8(line);
            // Each match overwrites the one before, so the last such line in the log wins.
            if (auto n = line_page_count(line)) found = n;
        },
        how);
    // An unreadable, empty or invalid log yields no count, which sends finished_page_count on to
    // the project's own page count.
    if (!read || !any || !valid) return std::nullopt;
    return found;
}

}  // namespace

// Works on a log already in memory and keeps the last match, as the file reader above does, but
// does not check for valid UTF-8.
std::optional<std::uint32_t> log_page_count(std::string_view log) {
    std::optional<std::uint32_t> found;
    for (std::string_view line : lines::split(log))
        if (auto n = line_page_count(line)) found = n;
    return found;
}

// Takes the count from the best source at hand: the outcome itself, then the log, then the
// project's current count, or 0 without a project. The log is read only when the outcome has no
// count.
std::uint32_t Server::finished_page_count(const auth::AuthOutcome& o) {
    std::optional<std::uint32_t> n;
    if (o.pages) {
        // Clamped rather than cast directly, since a plain cast would wrap: 4294967297 pages would
        // turn into 1.
        n = static_cast<std::uint32_t>(std::min<std::uint64_t>(*o.pages, std::numeric_limits<std::uint32_t>::max()));
    } else if (o.log_path) {
        n = log_file_page_count(*o.log_path);
    }
    if (!n) n = project_ ? project_->n_pages : 0;
    // A count of 0 is still returned to the caller but never replaces the baseline, which keeps
    // its last nonzero value.
    if (*n != 0) baseline_pages_ = *n;
    return *n;
}

// Turns each scheduler event into session changes and host events. Started and Done are handled at
// once, while Failed and Stopped are passed to answer_when_tails_ended, so their answers can come
// later than this call. For Failed, the running-job state is cleared here, before that wait
// begins.
void Server::on_sched(auth::SchedEvent event) {
    using SE = auth::SchedEvent;
    if (auto* s = std::get_if<SE::Started>(&event.v)) {
        auth_job_ = AuthJob{s->auth_id, s->covered_edit_id};
        json e = {
            {"ev", event_name(Event::AuthStart)}, {"auth_id", s->auth_id}, {"covered_edit_id", s->covered_edit_id}};
        if (s->superseded) e["superseded"] = *s->superseded;
        emit(std::move(e));
        maybe_start_stream(s->auth_id, s->covered_edit_id);
        drop_unshown_stream_pages();
    } else if (auto* p = std::get_if<SE::Progress>(&event.v)) {
        emit({{"ev", event_name(Event::AuthProgress)}, {"auth_id", p->auth_id}, {"phase", p->phase}});
    } else if (std::holds_alternative<SE::Failed>(event.v)) {
        auth_job_.reset();
        installing_ = false;
        kill_stream_job("stream:superseded_by_auth");
        // The job publishes nothing: the room it took comes back before its answer, what its
        // tail still held open of what the job took back (the pass's .xdv) included.
        answer_when_tails_ended(std::move(event));
    } else if (auto* d = std::get_if<SE::Done>(&event.v)) {
        // Copied so that the id is still at hand for answer_cancels, which runs after on_auth_done
        // has emitted the result and replied to the waiting compile ops.
        const std::string auth_id = d->auth_id;
        on_auth_done(d->auth_id, d->covered_edit_id, std::move(d->outcome), std::move(d->hold));
        answer_cancels(auth_id);
    } else if (auto* k = std::get_if<SE::Pkg>(&event.v)) {
        if (k->event) on_pkg(k->auth_id, std::move(*k->event));
    } else if (std::holds_alternative<SE::Stopped>(event.v)) {
        // A cancelled job publishes nothing either: its tail, stopped with the cancel, has
        // let go of what the job took back by the answer.
        answer_when_tails_ended(std::move(event));
    }
}

// Reports a failed job: counts its reasons, emits the failure event, then fails the compile ops it
// covers. The job state is not touched here, because on_sched resets it as soon as the Failed
// event arrives.
void Server::on_auth_failed(const std::string& auth_id, const std::string& covered, const auth::AuthOutcome& o) {
    // An outcome without a reason is reported as a LaTeX error, so the event and the replies
    // always carry a code.
    const Reason reason = o.reason.value_or(Reason(Kind::AuthLatexError));
    reasons_.count(reason);
    if (o.fallback_reason) reasons_.count(*o.fallback_reason);
    // A failure can latch the native mode but never releases it; only a finished job in "dvi" mode
    // does that, in on_auth_done.
    if (o.engine_mode == "native") sticky_native_ = true;
    if (o.warm_seeded) reasons_.count(Kind::CitecacheSeeded);

    json e = {{"ev", event_name(Event::AuthFailed)},
              {"auth_id", auth_id},
              {"covered_edit_id", covered},
              {"reason", reason.code()},
              {"passes", o.passes},
              {"errors", error_list(o.errors)}};
    if (o.log_path) e["log_path"] = path_text(*o.log_path);
    if (o.warm_seeded) e["warm_seeded"] = *o.warm_seeded;
    put_engine(e, o, true);
    if (o.structural_collapse) e["structural_collapse"] = auth::to_json(*o.structural_collapse);
    emit(std::move(e));

    // The ops leave the table before their replies go out, so none is answered twice. The failure
    // event has already been emitted by then.
    for (const auto& [op_id, edit_id] : take_auth_ops(covered)) {
        json reply = ev::done_err(op_id, reason.code(), "authoritative compile failed");
        reply["edit_id"] = edit_id;
        reply["covered_edit_id"] = covered;
        reply["errors"] = error_list(o.errors);
        if (o.log_path) reply["log_path"] = path_text(*o.log_path);
        if (o.structural_collapse) reply["structural_collapse"] = auth::to_json(*o.structural_collapse);
        emit(std::move(reply));
    }
}

// Handles a finished job in a fixed order: clear the running-job state, count reasons, settle the
// page count, emit the event, reply to the covered compile ops, and last decide about publishing.
// The outcome may be unconverged and still arrive here with "ok" true. hold is owned by value: an
// early return drops this reference, and only the publish path hands it on.
void Server::on_auth_done(const std::string& auth_id, const std::string& covered, auth::AuthOutcome o,
                          std::shared_ptr<auth::JobHold> hold) {
    auth_job_.reset();
    installing_ = false;
    kill_stream_job("stream:superseded_by_auth");
    last_ok_auth_id_ = auth_id;
    drop_unshown_stream_pages();
    // A best-effort result is counted under its own reason below, not as a convergence failure as
    // well. Any non_convergence other than "oscillating", an empty one included, counts as having
    // run out of passes.
    if (!o.converged && !o.best_effort)
        reasons_.count(o.non_convergence == "oscillating" ? Kind::AuthOscillating : Kind::AuthMaxPasses);
    if (o.best_effort) reasons_.count(Kind::AuthBestEffort);
    if (o.fallback_reason) reasons_.count(*o.fallback_reason);
    if (o.engine_mode == "native") {
        sticky_native_ = true;
    } else if (o.engine_mode == "dvi") {
        // The worker un-latched the native mode: DVI streaming may run again.
        sticky_native_ = false;
    }
    if (o.warm_seeded) reasons_.count(Kind::CitecacheSeeded);

    if (o.synctex_path) take_synctex_snapshot(auth_id, *o.synctex_path);
    const std::uint32_t n_pages = finished_page_count(o);
    hand_over_final_feed(o);

    // These two members are sent as null when they do not apply, unlike the optional ones further
    // down, which are left out.
    const json non_convergence = o.non_convergence ? json(*o.non_convergence) : json(nullptr);
    const json unlatched = o.stream_unlatched ? json(true) : json(nullptr);
    json e = {{"ev", event_name(Event::AuthDone)},
              {"auth_id", auth_id},
              {"covered_edit_id", covered},
              {"ok", true},
              {"n_pages", n_pages},
              {"passes", o.passes},
              {"converged", o.converged},
              {"non_convergence", non_convergence},
              {"stream_unlatched", unlatched},
              {"errors", error_list(o.errors)},
              {"aux_tools", o.aux_tools},
              {"wall_ms", o.wall_ms}};
    if (o.pdf_path) e["pdf_path"] = path_text(*o.pdf_path);
    if (o.synctex_path) e["synctex_path"] = path_text(*o.synctex_path);
    if (o.log_path) e["log_path"] = path_text(*o.log_path);
    if (o.bib_tool) e["bib_tool"] = *o.bib_tool;
    if (o.warm_seeded) e["warm_seeded"] = *o.warm_seeded;
    if (o.aux_sum) e["aux_sum"] = aux_sum_text(*o.aux_sum);
    put_engine(e, o, true);
    if (!o.bib_failures.empty()) {
        json fails = json::array();
        for (const auto& bf : o.bib_failures) fails.push_back(auth::to_json(bf));
        e["bib_failures"] = std::move(fails);
    }
    if (o.best_effort) e["best_effort"] = true;
    // Built once, since the event and each reply carry the same list; both omit it when it is
    // empty.
    json notices = json::array();
    for (const auto& n : o.notices) notices.push_back(auth::to_json(n));
    if (!o.notices.empty()) e["notices"] = notices;
    emit(std::move(e));

    for (const auto& [op_id, edit_id] : take_auth_ops(covered)) {
        json fields = {{"edit_id", edit_id},
                       {"covered_edit_id", covered},
                       {"auth_id", auth_id},
                       {"n_pages", n_pages},
                       {"passes", o.passes},
                       {"converged", o.converged},
                       {"non_convergence", non_convergence},
                       {"stream_unlatched", unlatched},
                       {"errors", error_list(o.errors)}};
        if (o.pdf_path) fields["pdf_path"] = path_text(*o.pdf_path);
        if (o.synctex_path) fields["synctex_path"] = path_text(*o.synctex_path);
        if (o.log_path) fields["log_path"] = path_text(*o.log_path);
        put_engine(fields, o, false);
        if (o.best_effort) fields["best_effort"] = true;
        if (!o.notices.empty()) fields["notices"] = notices;
        emit(ev::done_ok(op_id, fields));
    }

    // The ops are answered by now, so without a project only the publishing is skipped.
    if (!project_) return;
    // Only a job that covers the newest compiled edit may publish; with no compile edit on record
    // the publish is deferred too.
    if (!last_compile_edit_ || *last_compile_edit_ != covered) {
        // The user typed since this job started: its family is not published.
        reasons_.count(Kind::PublishDeferredUserTyping);
        // The host still gets its baseline event, with aux_changed false, although nothing was
        // copied.
        emit({{"ev", event_name(Event::BaselineRefreshed)},
              {"auth_id", auth_id},
              {"aux_changed", false},
              {"rescan_ms", nullptr},
              {"reason", Reason(Kind::PublishDeferredUserTyping).code()}});
        return;
    }
    spdlog::debug("auth job {} finished for the newest edit: publishing its family", auth_id);
    // A best-effort job is passed on as not settled even if it converged, matching what
    // PublishRequest calls settled.
    spawn_publish_worker(PublishArgs{auth_id, covered, o.converged && !o.best_effort, o.bib_tool, o.bib_exit(),
                                     o.bib_skipped, false, std::move(hold)});
}

// Removes and returns the compile ops whose edit is no newer than the covered one. If covered has
// sequence 5, ops at 3 and 5 are taken and one at 7 keeps waiting for a later job. The table is
// unordered, so the replies follow no set order.
std::vector<std::pair<std::string, std::string>> Server::take_auth_ops(const std::string& covered) {
    const std::uint64_t limit = edit_seq(covered);
    std::vector<std::pair<std::string, std::string>> out;
    for (auto& [id, op] : ops_)
        if (auto* a = op.as<AuthCompileEntry>(); a && a->seq <= limit) out.emplace_back(id, a->edit_id);
    // Erased in a second pass, because erasing an entry while the loop above stands on it would
    // invalidate its iterator.
    for (const auto& [id, edit] : out) ops_.erase(id);
    return out;
}

}  // namespace vornd::server
