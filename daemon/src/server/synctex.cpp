// The SyncTeX ops. Forward and authoritative inverse queries run the `synctex` program on
// the snapshot of the last finished authoritative job. One query takes 20 to 50 ms and,
// on a busy machine, beyond 100 ms (up to the 10 s deadline for a stuck program): too
// long to hold the event loop, so each runs on a thread of its own ("vornd-synctex-q")
// while its op waits in the op table (SynctexQueryEntry); the thread builds the finished
// "done" and hands it back as Msg::SynctexDone. When no thread can be started the query
// runs inline. Everything the thread reads is copied into it: the program, the snapshot
// record, the mirror and root folders; it touches nothing of the Server.
// A fast inverse query goes to the preview driver and waits in the op table for its
// answer (tex.cpp) or its 3 s deadline (check_watchdogs).
#include <spdlog/spdlog.h>

#include "mirror.h"
#include "project.h"
#include "projpath.h"
#include "server.h"
#include "spawn.h"
#include "text.h"

namespace vornd::server {

namespace ev = protocol::ev;
using reasons::Kind;
using reasons::Reason;

namespace {
constexpr auto kFastInverseDeadline = std::chrono::seconds(3);

std::string no_hit_at(const protocol::SynctexInverse& op) {
    return "no synctex hit at page " + std::to_string(op.page) + " (" + synctex::shortest(op.x) + ", " +
           synctex::shortest(op.y) + ")";
}
}  // namespace

void Server::take_synctex_snapshot(const std::string& auth_id, const std::filesystem::path& source) {
    if (!project_) return;
    const auto& d = project_->dirs();
    std::string name = text::lossy_utf8(std::filesystem::path(d.root).stem().native());
    if (name.empty()) name = "main";
    auto snap = synctex::snapshot(source, d.synctex, name, auth_id);
    if (!snap) {
        spdlog::warn("synctex snapshot failed for {}: {}", auth_id, snap.error().chain_text());
        return;
    }
    synctex_snapshot_ = std::move(snap).value();
}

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

void Server::op_synctex_forward(const protocol::SynctexForward& op) {
    if (project_ && mirror::validate_rel_path(op.path)) {
        emit(ev::done_err(op.op_id, "infra:protocol", "invalid path " + text::quoted(op.path)));
        return;
    }
    auto gate = synctex_gate(op.op_id);
    if (!gate) return;
    run_synctex_query(op.op_id, [op, g = *gate, root_dir = project_->dirs().root_dir(),
                                 deadline = cfg_.synctex_deadline]() -> SynctexAnswer {
        // The program matches the input name as the engine recorded it
        // ("./chapters/a.tex" for the host's "chapters/a.tex"): the recorded name that
        // means this path is asked.
        std::string input;
        for (const std::string& recorded : synctex::recorded_inputs(g.snap)) {
            auto rel = projpath::canonical(recorded, g.mirror, root_dir);
            if (rel && *rel == op.path) {
                input = recorded;
                break;
            }
        }
        if (input.empty()) input = text::lossy_utf8((g.mirror / op.path).native());
        auto hits = synctex::forward(g.cli, g.snap, input, op.line, deadline);
        if (auto* why = std::get_if<Reason>(&hits))
            return {ev::done_err(op.op_id, why->code(), "no synctex hit for " + op.path + ":" + std::to_string(op.line)),
                    *why};
        return {ev::done_ok(op.op_id, {{"source", "auth"},
                                       {"auth_id", g.snap.origin},
                                       {"hits", synctex::hits_json(std::get<std::vector<synctex::ForwardHit>>(hits))}}),
                std::nullopt};
    });
}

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
        if (op.page > synctex::kLastQueryPage) {
            reasons_.count(Kind::SynctexNoHit);
            emit(ev::done_err(op.op_id, "synctex:no_hit", no_hit_at(op)));
            return;
        }
        if (!project_->child_running()) {
            reasons_.count(Kind::SynctexNoHit);
            emit(ev::done_err(op.op_id, "synctex:no_hit", "fast engine not running"));
            return;
        }
        const std::uint64_t id = fast_inverse_counter_++;
        if (!project_->send_child(json::array({"synctex-inverse", id, op.page, op.x, op.y}))) {
            reasons_.count(Kind::SynctexNoHit);
            emit(ev::done_err(op.op_id, "synctex:no_hit", "fast engine unreachable"));
            return;
        }
        ops_[op.op_id] =
            PendingOp{OpKind::SynctexInverse, arrivals_, SynctexEntry{clock_->now() + kFastInverseDeadline}};
        fast_inverse_[id] = op.op_id;
        return;
    }
    auto gate = synctex_gate(op.op_id);
    if (!gate) return;
    run_synctex_query(op.op_id, [op, g = *gate, root_dir = project_->dirs().root_dir(),
                                 deadline = cfg_.synctex_deadline]() -> SynctexAnswer {
        auto hit = synctex::inverse(g.cli, g.snap, op.page, op.x, op.y, deadline);
        if (auto* why = std::get_if<Reason>(&hit)) return {ev::done_err(op.op_id, why->code(), no_hit_at(op)), *why};
        const auto& h = std::get<synctex::InverseHit>(hit);
        auto rel = projpath::canonical(h.input, g.mirror, root_dir);
        if (!rel)
            return {ev::done_err(op.op_id, "synctex:no_hit", "hit outside the project: " + h.input),
                    Reason(Kind::SynctexNoHit)};
        if (is_generated_rel(*rel))
            return {ev::done_err(op.op_id, "synctex:no_hit", "hit in a generated artifact: " + *rel),
                    Reason(Kind::SynctexNoHit)};
        return {ev::done_ok(op.op_id, {{"source", "auth"},
                                       {"auth_id", g.snap.origin},
                                       {"file", *rel},
                                       {"line", h.line},
                                       {"column", h.column}}),
                std::nullopt};
    });
}

void Server::run_synctex_query(const std::string& op_id, std::function<SynctexAnswer()> query) {
    ops_[op_id] = PendingOp{OpKind::SynctexQuery, arrivals_, SynctexQueryEntry{}};
    join_answered_queries();
    auto answered = std::make_shared<std::atomic<bool>>(false);
    auto started = spawn::try_thread("vornd-synctex-q", [query, op_id, tx = tx_, answered]() mutable {
        {
            // Everything the query holds is let go inside this block, before it counts as answered.
            auto q = std::move(query);
            auto sender = std::move(tx);
            SynctexAnswer a = q();
            sender.send(Msg::SynctexDone{op_id, std::move(a.reply), std::move(a.count)});
        }
        answered->store(true);
    });
    if (started) {
        synctex_threads_.push_back({std::move(started).value(), std::move(answered)});
        return;
    }
    spdlog::warn("no thread for a synctex query ({}): it runs on the event loop", started.error().chain_text());
    SynctexAnswer a = query();
    on_synctex_done(Msg::SynctexDone{op_id, std::move(a.reply), std::move(a.count)});
}

std::size_t Server::join_answered_queries() {
    std::erase_if(synctex_threads_, [](SynctexThread& t) {
        if (!t.answered->load()) return false;
        try {
            t.thread.join();
        } catch (...) {
            // Logged by the thread as it ended.
        }
        return true;
    });
    return synctex_threads_.size();
}

void Server::on_synctex_done(Msg::SynctexDone done) {
    if (!ops_.erase(done.op_id)) return;
    if (done.count) reasons_.count(*done.count);
    emit(std::move(done.reply));
}

}  // namespace vornd::server
