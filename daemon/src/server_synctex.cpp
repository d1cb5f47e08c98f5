// The SyncTeX ops. Forward and authoritative inverse queries run the `synctex` program on
// the snapshot of the last finished authoritative job, inline on the event loop (one
// query takes tens of milliseconds; the deadline bounds a stuck one). A fast inverse
// query goes to the preview driver and waits in the op table for its answer
// (server_tex.cpp) or its 3 s deadline (check_watchdogs).
#include <spdlog/spdlog.h>

#include "mirror.h"
#include "project.h"
#include "projpath.h"
#include "server.h"
#include "text.h"

namespace vornd::server {

namespace ev = protocol::ev;
using reasons::Kind;
using reasons::Reason;

namespace {
constexpr auto kFastInverseDeadline = std::chrono::seconds(3);
}

// Keeps the SyncTeX data of a finished job for later queries, tagged with its auth_id. The
// snapshot is named after the root file without its extension, so thesis.tex gives "thesis".
void Server::take_synctex_snapshot(const std::string& auth_id, const std::filesystem::path& source) {
    if (!project_) return;
    const auto& d = project_->dirs();
    std::string name = text::lossy_utf8(std::filesystem::path(d.root).stem().native());
    if (name.empty()) name = "main";
    auto snap = synctex::snapshot(source, d.synctex, name, auth_id);
    if (!snap) {
        spdlog::warn("synctex snapshot failed for {}: {}", auth_id, snap.error().chain_text());
        // The previous snapshot stays in place, and queries go on being answered from it under its
        // own auth_id.
        return;
    }
    synctex_snapshot_ = std::move(snap).value();
}

// Checks what a query on the snapshot needs: a project, the tool, then a finished job. On failure
// it has already emitted the error for the op, so a caller that gets nullopt must just return; a
// second done event would answer the op twice.
std::optional<Server::SynctexGate> Server::synctex_gate(const std::string& op_id) {
    if (!project_) {
        emit(ev::done_err(op_id, "infra:protocol", "no project open"));
        return std::nullopt;
    }
    if (!cfg_.synctex) {
        const Reason why(Kind::SynctexToolMissing);
        reasons_.count(why);
        emit(ev::done_err(op_id, why.code(), "no `synctex` CLI resolvable (PATH or next to xelatex)"));
        return std::nullopt;
    }
    if (!synctex_snapshot_) {
        const Reason why(Kind::SynctexNoAuth);
        reasons_.count(why);
        emit(ev::done_err(op_id, why.code(), "no completed authoritative compile yet"));
        return std::nullopt;
    }
    return SynctexGate{*cfg_.synctex, *synctex_snapshot_, project_->dirs().mirror};
}

// Maps a source line to its places in the output, using the last authoritative snapshot.
void Server::op_synctex_forward(const protocol::SynctexForward& op) {
    // validate_rel_path gives a value when the path is bad. Without a project this test is skipped
    // and synctex_gate reports the missing project.
    if (project_ && mirror::validate_rel_path(op.path)) {
        emit(ev::done_err(op.op_id, "infra:protocol", "invalid path " + text::quoted(op.path)));
        return;
    }
    auto gate = synctex_gate(op.op_id);
    if (!gate) return;
    const std::string root_dir = project_->dirs().root_dir();
    // The program matches the input name as the engine recorded it ("./chapters/a.tex"
    // for the host's "chapters/a.tex"): the recorded name that means this path is asked.
    std::string input;
    // Both sides are compared in canonical form, and the first recorded name that matches is used
    // in its recorded spelling.
    for (const std::string& recorded : synctex::recorded_inputs(gate->snap)) {
        auto rel = projpath::canonical(recorded, gate->mirror, root_dir);
        if (rel && *rel == op.path) {
            input = recorded;
            break;
        }
    }
    // If no recorded name matches, the file's path inside the mirror is asked for instead.
    if (input.empty()) input = text::lossy_utf8((gate->mirror / op.path).native());
    auto hits = synctex::forward(gate->cli, gate->snap, input, op.line, cfg_.synctex_deadline);
    // The result is either the reason for the failure or the list of hits.
    if (auto* why = std::get_if<Reason>(&hits)) {
        reasons_.count(*why);
        emit(ev::done_err(op.op_id, why->code(), "no synctex hit for " + op.path + ":" + std::to_string(op.line)));
        return;
    }
    // auth_id tells the client which compile the positions belong to; it may be older than the
    // current text.
    emit(ev::done_ok(op.op_id, {{"source", "auth"},
                                {"auth_id", gate->snap.origin},
                                {"hits", synctex::hits_json(std::get<std::vector<synctex::ForwardHit>>(hits))}}));
}

// Maps a point on a page to a source line. A request without a source is handled as "auth"; "fast"
// asks the running engine and is answered later by on_tex.
void Server::op_synctex_inverse(const protocol::SynctexInverse& op) {
    if (op.source && *op.source != "auth" && *op.source != "fast") {
        emit(ev::done_err(op.op_id, "infra:protocol",
                          "source must be \"auth\" or \"fast\", got " + text::quoted(*op.source)));
        return;
    }
    if (op.source == "fast") {
        if (!project_) {
            emit(ev::done_err(op.op_id, "infra:protocol", "no project open"));
            return;
        }
        // The fast query has no snapshot to fall back on, so without a running engine it ends as
        // no hit.
        if (!project_->child_running()) {
            reasons_.count(Kind::SynctexNoHit);
            emit(ev::done_err(op.op_id, "synctex:no_hit", "fast engine not running"));
            return;
        }
        const std::uint64_t id = fast_inverse_counter_++;
        // The op is recorded after the send has succeeded, so a failed send leaves nothing in
        // either table to clean up. The id it used is simply skipped.
        if (!project_->send_child(json::array({"synctex-inverse", id, op.page, op.x, op.y}))) {
            reasons_.count(Kind::SynctexNoHit);
            emit(ev::done_err(op.op_id, "synctex:no_hit", "fast engine unreachable"));
            return;
        }
        // Two entries belong together: ops_ holds the deadline under the op id, and fast_inverse_
        // leads from the numeric id in the engine's answer to that op. on_tex needs both to reply.
        ops_[op.op_id] =
            PendingOp{OpKind::SynctexInverse, arrivals_, SynctexEntry{clock_->now() + kFastInverseDeadline}};
        fast_inverse_[id] = op.op_id;
        return;
    }
    auto gate = synctex_gate(op.op_id);
    if (!gate) return;
    const std::string root_dir = project_->dirs().root_dir();
    // Runs the tool and waits for it, up to synctex_deadline.
    auto hit = synctex::inverse(gate->cli, gate->snap, op.page, op.x, op.y, cfg_.synctex_deadline);
    if (auto* why = std::get_if<Reason>(&hit)) {
        reasons_.count(*why);
        emit(ev::done_err(op.op_id, why->code(),
                          "no synctex hit at page " + std::to_string(op.page) + " (" + synctex::shortest(op.x) + ", " +
                              synctex::shortest(op.y) + ")"));
        return;
    }
    const auto& h = std::get<synctex::InverseHit>(hit);
    // The tool reports the name the engine recorded. It is turned into a project path; a file
    // outside the project, such as one of a TeX package, is no use to the client and ends as no
    // hit.
    auto rel = projpath::canonical(h.input, gate->mirror, root_dir);
    if (!rel) {
        reasons_.count(Kind::SynctexNoHit);
        emit(ev::done_err(op.op_id, "synctex:no_hit", "hit outside the project: " + h.input));
        return;
    }
    // Generated files are refused as in the fast path, since an edit there would not be an edit of
    // the source.
    if (is_generated_rel(*rel)) {
        reasons_.count(Kind::SynctexNoHit);
        emit(ev::done_err(op.op_id, "synctex:no_hit", "hit in a generated artifact: " + *rel));
        return;
    }
    // The same fields as the fast answer, plus the auth_id of the compile that was asked.
    emit(ev::done_ok(op.op_id, {{"source", "auth"},
                                {"auth_id", gate->snap.origin},
                                {"file", *rel},
                                {"line", h.line},
                                {"column", h.column}}));
}

}  // namespace vornd::server
