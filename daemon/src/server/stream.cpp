// Page streaming on the server's side: which route a session streams by (decided when the
// project opens), starting a stream tail when an authoritative job starts, stopping it
// (stream_done written here for a killed tail), turning the tail's own events into
// stream_page and stream_done, handing a finished job's output to the stream state as
// the host's new baseline, and removing the one-page files no host may show any more.
#include <spdlog/spdlog.h>

#include "box.h"
#include "config.h"
#include "outcome.h"
#include "owndir.h"
#include "pathx.h"
#include "project.h"
#include "scheduler.h"
#include "server.h"
#include "stream.h"
#include "text.h"
#include "warmworker.h"
#include "xdvfeed.h"

namespace vornd::server {

using protocol::Event;
using protocol::event_name;

namespace {

// The largest final output handed to the stream state as a baseline.
constexpr std::size_t kMaxFinalFeed = std::size_t{64} << 20;

json path_text(const std::filesystem::path& p) { return text::lossy_utf8(p.string()); }

// Where the session's tails write their one-page files.
std::filesystem::path pages_dir(const project::ProjectDirs& dirs) { return dirs.stream / "pages"; }

// The telemetry members of a stream_done; members without a value are left out.
void put_telemetry(json& e, const std::optional<std::string>& warm_state, std::uint32_t cold_fallbacks,
                   const std::optional<std::string>& cut_state, std::uint32_t cut_fallbacks,
                   const std::optional<std::uint32_t>& attested, const std::optional<std::uint32_t>& mismatched) {
    if (warm_state) {
        e["warm_state"] = *warm_state;
        e["cold_fallbacks"] = cold_fallbacks;
    }
    if (cut_state) {
        e["cut_state"] = *cut_state;
        e["cut_fallbacks"] = cut_fallbacks;
    }
    if (attested) e["shiplog_attested"] = *attested;
    if (mismatched) e["shiplog_mismatched"] = *mismatched;
}

}  // namespace

std::string stream_job_name(const std::string& root) {
    const std::filesystem::path stem = std::filesystem::path(root).stem();
    if (stem.empty()) return text::lossy_utf8(root);
    return text::lossy_utf8(stem.string());
}

void Server::set_up_streaming(auth::AuthConfig& config, const project::ProjectDirs& dirs) {
    stream_state_ = stream::new_shared_state();
    StreamSetup s;
    s.engine = config.engine;
    // A native pdflatex writes no DVI: only its DVI mode has something to tail.
    s.dvi_route = config.engine == auth::EngineKind::Lualatex ||
                  (config.engine == auth::EngineKind::Pdflatex && config.pdflatex_dvi);
    config.shiplog = xdvfeed::engine_carries_shiplog_hook(config.engine_path);
    if (config.engine == auth::EngineKind::Xelatex)
        config.xdv_walk = cfg_.stream && cfg_.stream_xdv_walk && !config.shiplog;
    s.xdv_walk = config.xdv_walk;
    s.xdvipdfmx = config.xdvipdfmx;
    s.dvipdfmx = config.dvipdfmx;
    if (config.xdvipdfmx) s.worker = warmworker::resolve_worker_bin(*config.xdvipdfmx);
    s.job_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(config.job_timeout);
    s.texinputs = auth::texinputs_for(dirs.mirror, !dirs.root_dir().empty(), dirs.build_tmp);
    s.epoch = config.epoch;
    if (cfg_.stream && !s.worker && config.engine == auth::EngineKind::Xelatex)
        spdlog::info(
            "no warm converter worker (VORN_STREAM_WORKER unset, no xdvipdfmx-vornworker): every stream "
            "batch is converted cold");
    stream_setup_ = std::move(s);
}

void Server::maybe_start_stream(const std::string& auth_id, const std::string& covered) {
    if (!cfg_.stream || baseline_pages_.value_or(0) < cfg_.stream_min_pages || !project_ || !stream_setup_) return;
    const StreamSetup& s = *stream_setup_;
    const bool dvi = s.engine != auth::EngineKind::Xelatex;
    if (dvi && (!cfg_.stream_dvi || sticky_native_ || !s.dvi_route || !s.dvipdfmx)) return;
    if (!dvi && !s.xdvipdfmx) return;

    // The engine's outputs of an earlier job are removed by the job itself before each
    // pass; removing them here could race pass 1, which may already be writing them.
    const auto& dirs = project_->dirs();
    const std::string job_name = stream_job_name(dirs.root);
    const std::filesystem::path pages = pages_dir(dirs);
    // The pages folder is made real below the session's folder before the tail writes there:
    // a link planted in its place since the last stream is replaced, never followed.
    if (auto real = pathx::real_dir_below(dirs.stream.parent_path(), pages); !real) {
        spdlog::warn("no stream for {}: {}", auth_id, real.error().chain_text());
        return;
    }
    // The tail's own files lie beside the build folder, never in it, where a name may be a
    // link to a project's file (owndir.h); a link planted in the folder's place is replaced.
    auto own = auth::make_own_dir(dirs.mirror, dirs.build_tmp);
    if (!own) {
        spdlog::warn("no stream for {}: {}", auth_id, own.error().chain_text());
        return;
    }
    // The job's engine writes its ship log in the job's folder, made afresh as the job starts.
    const std::filesystem::path shiplog = auth::shiplog_path(auth::job_dir(dirs.build_tmp), auth_id);
    const auto lifetime = s.job_timeout + std::chrono::milliseconds(30000);
    const convtmp::Root temp_root = dirs.convtmp_root ? *dirs.convtmp_root : convtmp::Root(own->path / "convtmp");

    kill_stream_job("stream:superseded");
    json e = {{"ev", event_name(Event::StreamStart)}, {"auth_id", auth_id},
              {"covered_edit_id", covered},           {"baseline_pages", baseline_pages_.value_or(0)},
              {"min_pages", cfg_.stream_min_pages},   {"mode", "auth"}};
    if (dvi)
        e["engine"] = auth::engine_name(s.engine);
    else if (s.xdv_walk)
        e["feed"] = "xdv";
    emit(std::move(e));
    stream_auth_ = StreamAuth{auth_id, covered, {}};
    const std::uint64_t seq = ++stream_seq_;

    std::erase_if(retired_, [](stream::Retired& r) { return r.wait(std::chrono::milliseconds(0)); });
    if (retired_.size() > 4) spdlog::warn("{} killed stream tails still ending", retired_.size());
    std::vector<stream::Retired> before = std::move(retired_);
    retired_.clear();
    // The new tail writes the same files; its job's end removes them if it publishes nothing.
    tail_files_owed_ = false;
    stream::Deliver deliver = [tx = tx_, seq](stream::StreamEvent ev) {
        return tx.send(Msg::Stream{seq, make_box<stream::StreamEvent>(std::move(ev))});
    };
    if (dvi) {
        stream::DviTailConfig c{*s.dvipdfmx, dirs.build_tmp, own->path,         pages,    job_name, temp_root,
                                s.texinputs, shiplog,        cfg_.stream_grace, lifetime, s.epoch};
        stream_job_.emplace(stream::spawn_dvi_tail_after(std::move(c), auth_id, stream_state_, std::move(before),
                                                         std::move(deliver), cfg_.stream_timing));
    } else {
        stream::AuthTailConfig c{*s.xdvipdfmx, dirs.build_tmp,    own->path, pages,
                                 temp_root,    job_name,          shiplog,   s.texinputs,
                                 s.worker,     cfg_.stream_grace, lifetime,  s.epoch};
        auto spawn = s.xdv_walk ? stream::spawn_xdv_walk_after : stream::spawn_auth_after;
        stream_job_.emplace(
            spawn(std::move(c), auth_id, stream_state_, std::move(before), std::move(deliver), cfg_.stream_timing));
    }
    // A killed tail sends nothing more: its end is told apart, for the answers that wait for it.
    stream_job_->on_end([tx = tx_] { (void)tx.send(Msg::StreamEnded{}); });
}

void Server::kill_stream_job(std::string_view why) {
    std::optional<stream::WarmTelemetry> telemetry;
    if (stream_job_) {
        telemetry = stream_job_->warm_telemetry();
        retired_.push_back(std::move(*stream_job_).retire());
        stream_job_.reset();
    }
    if (!stream_auth_) return;
    StreamAuth a = std::move(*stream_auth_);
    stream_auth_.reset();
    {
        std::lock_guard lk(stream_state_->mu);
        stream_state_->s.forget(a.delivered);
    }
    json e = {{"ev", event_name(Event::StreamDone)},
              {"auth_id", a.auth_id},
              {"covered_edit_id", a.covered_edit_id},
              {"ok", false},
              {"reason", why},
              {"published", a.delivered}};
    if (telemetry)
        put_telemetry(e, telemetry->warm_state, telemetry->cold_fallbacks, telemetry->cut_state,
                      telemetry->cut_fallbacks, telemetry->shiplog_attested, telemetry->shiplog_mismatched);
    emit(std::move(e));
}

void Server::on_stream(std::uint64_t serial, stream::StreamEvent event) {
    if (serial != stream_seq_ || !stream_auth_) return;
    if (auto* p = std::get_if<stream::StreamEvent::Page>(&event.v)) {
        if (p->auth_id != stream_auth_->auth_id) return;
        const std::string covered = stream_auth_->covered_edit_id;
        stream_auth_->delivered.push_back(p->page);
        {
            std::lock_guard lk(stream_state_->mu);
            stream_state_->s.delivered(p->page + 1, std::move(p->norm));
        }
        emit({{"ev", event_name(Event::StreamPage)},
              {"auth_id", p->auth_id},
              {"covered_edit_id", covered},
              {"page", p->page},
              {"pdf_path", path_text(p->pdf_path)},
              {"xdv_pages", p->xdv_pages},
              {"ship_ms", p->ship_ms},
              {"render_ms", p->render_ms},
              {"convert_ms", p->convert_ms},
              {"renderer", p->renderer},
              {"cut", p->cut},
              {"provisional", true}});
        return;
    }
    auto& d = std::get<stream::StreamEvent::Done>(event.v);
    if (d.auth_id != stream_auth_->auth_id) return;
    StreamAuth a = std::move(*stream_auth_);
    stream_auth_.reset();
    {
        std::lock_guard lk(stream_state_->mu);
        stream_state_->s.forget(a.delivered);
    }
    if (stream_job_) {
        retired_.push_back(std::move(*stream_job_).retire());
        stream_job_.reset();
    }
    json e = {{"ev", event_name(Event::StreamDone)},
              {"auth_id", d.auth_id},
              {"covered_edit_id", a.covered_edit_id},
              {"ok", d.ok},
              {"pages", d.pages},
              {"published", d.published},
              {"suppressed", d.suppressed},
              {"wall_ms", d.wall_ms}};
    if (d.reason) e["reason"] = *d.reason;
    put_telemetry(e, d.warm_state, d.cold_fallbacks, d.cut_state, d.cut_fallbacks, d.shiplog_attested,
                  d.shiplog_mismatched);
    emit(std::move(e));
}

void Server::hand_over_final_feed(auth::AuthOutcome& o) {
    std::optional<stream::FinalFeed> feed;
    if (cfg_.stream && o.feed && o.feed->first.size() <= kMaxFinalFeed)
        feed = stream::FinalFeed{std::move(o.feed->first), o.feed->second};
    o.feed.reset();
    std::lock_guard lk(stream_state_->mu);
    stream_state_->s.rebase(std::move(feed));
}

void Server::drop_unshown_stream_pages() {
    if (!project_) return;
    std::vector<std::string> keep;
    if (last_ok_auth_id_) keep.push_back(*last_ok_auth_id_);
    if (auth_job_) keep.push_back(auth_job_->auth_id);
    const auto& dirs = project_->dirs();
    auto removed = stream::drop_pages_except(dirs.stream.parent_path(), pages_dir(dirs), keep);
    if (!removed)
        spdlog::warn("streamed pages not removed: {}", removed.error().chain_text());
    else if (*removed != 0)
        spdlog::debug("removed {} streamed page file(s) no host may show", *removed);
}

bool Server::wait_for_stopped_streams(std::chrono::steady_clock::time_point deadline) {
    std::erase_if(retired_, [&](stream::Retired& r) {
        const auto now = std::chrono::steady_clock::now();
        const auto left = now < deadline ? std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now)
                                         : std::chrono::milliseconds(0);
        return r.wait(left);
    });
    return retired_.empty();
}

void Server::answer_when_tails_ended(auth::SchedEvent ended) {
    std::string auth_id;
    if (auto* f = std::get_if<auth::SchedEvent::Failed>(&ended.v)) auth_id = f->auth_id;
    if (auto* x = std::get_if<auth::SchedEvent::Stopped>(&ended.v)) auth_id = x->auth_id;
    // A stopped tail sees its switch at its next poll, or as the converter it waits on
    // dies (its group is swept within the kill sweep); one held longer waits on something
    // that stalls it (a volume that does not answer). The wait holds no other op, only
    // this answer and the scheduler's later events, so it may last as long as the next
    // tail waits for a stopped one before it gives up on it.
    room_wait_ = RoomWait{std::move(auth_id), make_box<auth::SchedEvent>(std::move(ended)),
                          std::chrono::steady_clock::now() + cfg_.stream_timing.predecessor_wait};
    settle_room_wait(false);
}

void Server::settle_room_wait(bool block) {
    if (!room_wait_) return;
    const auto now = std::chrono::steady_clock::now();
    const bool ended = wait_for_stopped_streams(block ? room_wait_->deadline : now);
    if (!ended && std::chrono::steady_clock::now() < room_wait_->deadline) return;
    if (ended) {
        remove_stopped_tail_files();
    } else {
        spdlog::warn("{} stopped stream tail(s) still ending after {}: the job answers, and their files go as they end",
                     retired_.size(), text::ms_text(cfg_.stream_timing.predecessor_wait));
        tail_files_owed_ = true;
    }
    drop_unshown_stream_pages();
    Box<auth::SchedEvent> event = std::move(room_wait_->ended);
    room_wait_.reset();
    if (auto* f = std::get_if<auth::SchedEvent::Failed>(&event->v)) {
        on_auth_failed(f->auth_id, f->covered_edit_id, f->outcome);
        answer_cancels(f->auth_id);
    } else if (auto* x = std::get_if<auth::SchedEvent::Stopped>(&event->v)) {
        answer_cancels(x->auth_id);
    }
    while (!room_wait_ && !held_sched_.empty()) {
        Box<auth::SchedEvent> next = std::move(held_sched_.front());
        held_sched_.pop_front();
        on_sched(std::move(*next));
    }
}

void Server::on_stream_ended() {
    settle_room_wait(false);
    if (!tail_files_owed_ || room_wait_ || !wait_for_stopped_streams(std::chrono::steady_clock::now())) return;
    remove_stopped_tail_files();
}

void Server::remove_stopped_tail_files() {
    tail_files_owed_ = false;
    if (!project_ || stream_job_) return;
    // Written by a tail after the job took back what its runs made, they would stay.
    const auto& dirs = project_->dirs();
    stream::remove_tail_files(dirs.mirror, auth::own_dir(dirs.build_tmp));
}

void Server::stop_streams(std::chrono::steady_clock::time_point deadline) {
    if (stream_job_) {
        retired_.push_back(std::move(*stream_job_).retire());
        stream_job_.reset();
    }
    if (!wait_for_stopped_streams(deadline)) spdlog::warn("{} stream tail(s) still ending at exit", retired_.size());
    retired_.clear();
}

}  // namespace vornd::server
