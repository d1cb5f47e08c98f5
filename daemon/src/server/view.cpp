// The view window, single-page renders and live raster settings.
#include <spdlog/spdlog.h>

#include "project.h"
#include "server.h"
#include "text.h"

namespace vornd::server {

namespace ev = protocol::ev;
using reasons::Kind;

namespace {
// The largest signed 32-bit value. op_view checks first <= last beforehand, so testing `last`
// against it bounds both ends.
constexpr std::uint32_t kMaxEnginePage = 2147483647;
}

// Stores the window and passes it to the engine. The op succeeds even if no child is running or
// the send fails, because the stored window is what counts and is applied again at respawn.
void Server::op_view(const protocol::View& op) {
    const std::string& op_id = op.op_id;
    if (!project_) {
        emit(ev::done_err(op_id, "infra:protocol", "no project open"));
        return;
    }
    if (op.last < op.first) {
        emit(ev::done_err(op_id, "infra:protocol",
                          "view: last " + std::to_string(op.last) + " < first " + std::to_string(op.first)));
        return;
    }
    if (op.last > kMaxEnginePage) {
        emit(ev::done_err(op_id, "infra:protocol",
                          "view: last " + std::to_string(op.last) + " exceeds the engine's page range (" +
                              std::to_string(kMaxEnginePage) + ")"));
        return;
    }
    project::Project& p = *project_;
    const std::pair<std::uint32_t, std::uint32_t> window{op.first, op.last};
    // A new window has not been completed yet, so window_done_gen goes back to 0; a completion
    // reached for the old window must not count for the new one. Repeating the same window keeps
    // it.
    if (p.view_window != window) {
        p.view_window = window;
        const std::uint32_t old = std::exchange(p.window_done_gen, 0);
        if (old > p.done_gen)
            spdlog::info("view window {}..{}: window completion of generation {} was for the previous window; waiting "
                         "for the engine to complete this one",
                         op.first, op.last, old);
    }
    // Sent for an unchanged window as well.
    if (p.child_running()) {
        if (auto st = p.send_child(json::array({"raster-window", op.first, op.last})); !st)
            spdlog::warn("raster-window not delivered ({}); re-applied at respawn", st.error().message());
    }
    // These marks were left by a hold that ended while no window was set. While a hold is still
    // open they stay where they are, for release_stage_hold to send.
    if (!p.stage_hold && !p.held_dirty.empty()) {
        auto marks = std::exchange(p.held_dirty, {});
        spdlog::info("view window {}..{}: {} dirty mark(s) a windowless hold kept go out first", op.first, op.last,
                     marks.size());
        // With stage_hold false, emit_page_dirty cannot put the marks back into held_dirty. The
        // count is raised to page + 1 without wrapping, so a mark for page 7 with n_pages 5
        // reports 8.
        for (const auto& [page, m] : marks)
            emit_page_dirty(page, m.gen, std::max(p.n_pages, page == UINT32_MAX ? page : page + 1), m.first_changed);
    }
    emit(ev::done_ok(op_id, {{"first", op.first}, {"last", op.last}}));
}

// Queues a render and lets service_held_renders decide when it is forwarded; the answer arrives
// later through on_tex.
void Server::op_render(const protocol::Render& op) {
    const std::string& op_id = op.op_id;
    if (!project_) {
        emit(ev::done_err(op_id, "infra:protocol", "no project open"));
        return;
    }
    project::Project& p = *project_;
    if (!p.child_running()) {
        emit(ev::done_err(op_id, "render:engine_not_running", "fast engine not running"));
        return;
    }
    // While a run is in flight the final count is unknown, so a page past the current end is
    // accepted. With 10 pages, page 10 is refused when idle but queued during a run, and
    // on_typeset_done fails it if it is still held and the count stays at 10.
    if (p.newest_gen > p.done_gen || op.page < p.n_pages) {
        const auto now = clock_->now();
        RenderEntry r;
        r.page = op.page;
        r.queued_at = r.held_reported_at = now;
        ops_[op_id] = PendingOp{OpKind::Render, arrivals_, r};
        service_held_renders();
        return;
    }
    emit(ev::done_err(op_id, "render:no_such_page",
                      "page " + std::to_string(op.page) + " does not exist (" + std::to_string(p.n_pages) + " pages)"));
}

// Changes format, dpi or both without reopening the project. The arguments are checked before the
// project is touched, so a refused request changes nothing.
void Server::op_set_raster(const protocol::SetRaster& op) {
    const std::string& op_id = op.op_id;
    auto refuse = [&](const std::string& message) { emit(ev::done_err(op_id, "infra:protocol", message)); };
    if (!set_raster_supported()) {
        reasons_.count(Kind::InfraProtocol);
        return refuse("set_raster unsupported: the fast engine cannot change its raster live (no set_raster cap); "
                      "re-open to change the raster format or dpi");
    }
    if (!project_) return refuse("no project open");
    if (!op.format && !op.dpi) return refuse("set_raster needs format and/or dpi");
    std::optional<double> dpi;
    if (op.dpi) {
        // The check yields either an error message or the accepted value.
        auto checked = protocol::check_raster_dpi(*op.dpi);
        if (auto* msg = std::get_if<std::string>(&checked)) return refuse("set_raster: " + *msg);
        dpi = std::get<double>(checked);
    }
    if (op.format) {
        if (auto refusal = check_raster_format(*op.format)) {
            if (refusal->first == reasons::Reason(Kind::RasterFormatUnsupported).code())
                reasons_.count(Kind::RasterFormatUnsupported);
            emit(ev::done_err(op_id, refusal->first, refusal->second));
            return;
        }
    }
    project::Project& p = *project_;
    // A copy, because set_raster below changes p.raster_format and the comparison needs the old
    // value.
    const std::string before = p.raster_format;
    // "raster-config" is sent as a plain command: it changes how pages are drawn, not
    // what the document typesets, so no compile waits on its acknowledgement.
    bool sent = false;
    // A failed send does not fail the op: the setting is applied at the next spawn, and `sent`
    // stays false to tell the client so.
    if (auto r = p.set_raster(op.format, dpi); !r) {
        spdlog::warn("raster-config not delivered ({}); applied at respawn", r.error().message());
    } else {
        sent = *r;
    }
    spdlog::info("set_raster: format {} dpi {} ({})", p.raster_format, protocol::plain_decimal(p.raster_dpi),
                 sent ? "raster-config sent" : "at the next spawn");
    // Renders already forwarded may be answered in the old format, which on_page_file can decline
    // to deliver, so after pdf to png they are asked again. A switch from png to pdf leaves them
    // waiting, and so does a dpi change alone. If nothing was sent, the engine still draws as
    // before and asking again would gain nothing.
    if (p.raster_format != before && !(before == "png" && p.raster_format == "pdf") && sent) {
        std::size_t cleared = 0;
        for (auto& [id, o] : ops_)
            if (auto* r = o.as<RenderEntry>(); r && r->forwarded) {
                // Both fields are cleared, so the entry looks like a render that has not been
                // forwarded yet.
                r->forwarded = false;
                r->forwarded_at.reset();
                ++cleared;
            }
        if (cleared)
            spdlog::info("set_raster: {} forwarded render(s) re-sent in {}", cleared, p.raster_format);
        service_held_renders();
    }
    emit(ev::done_ok(op_id, {{"format", p.raster_format}, {"dpi", p.raster_dpi}, {"sent", sent}}));
}

}  // namespace vornd::server
