/*
 * Runs one bootstrap at a time on its own thread and reports it through the server's channel.
 * start() either returns a refusal to send at once or records the op, starts the thread and
 * returns nothing. The thread sends progress events and ends with one BootstrapDone, which
 * finish() turns into the closing event and the op's reply. kill_ doubles as the mark that a run
 * is in flight, from start() until finish().
 */
#include "bootstrap_op.h"

#include <mutex>

#include <spdlog/spdlog.h>

#include "optable.h"
#include "pkg_bootstrap.h"

namespace vornd::server {

namespace {
// Each refusal is counted as a protocol error as well as answered, and leaves no entry in the op
// table.
nlohmann::json refuse(reasons::ReasonCounters& reasons, const std::string& op_id, const std::string& message) {
    reasons.count(reasons::Kind::InfraProtocol);
    return protocol::ev::done_err(op_id, "infra:protocol", message);
}
}  // namespace

// The kill comes before the join, so the wait is for a run already told to stop. Exceptions are
// swallowed because one leaving a destructor would end the process.
BootstrapOps::~BootstrapOps() {
    kill();
    if (thread_) {
        try {
            thread_->join();
        } catch (...) {
        }
    }
}

std::optional<nlohmann::json> BootstrapOps::start(const protocol::BootstrapTl& op, const MsgSender& tx,
                                                  std::unordered_map<std::string, PendingOp>& ops,
                                                  reasons::ReasonCounters& reasons) {
    if (!cfg_)
        return refuse(reasons, op.op_id,
                      "bootstrap_tl requires --tl-root and --tl-repo (VORND_TL_ROOT/VORND_TL_REPO)");
    if (kill_) return refuse(reasons, op.op_id, "a bootstrap is already in flight");
    pkg_bootstrap::BootstrapOpts o;
    o.tl_root = cfg_->tl_root;
    o.tl_repo = cfg_->tl_repo;
    o.scheme = op.scheme.value_or("scheme-small");
    o.packages = op.packages.value_or(std::vector<std::string>{});
    o.bootstrap_timeout = cfg_->bootstrap_timeout;
    o.install_timeout = cfg_->install_timeout;
    o.op_id = op.op_id;
    // The run checks the names again with the same rules; refusing here answers at once.
    if (auto f = pkg_bootstrap::check_names(o.scheme, o.packages); f && f->reason.kind() == reasons::Kind::InfraProtocol)
        if (f->message.rfind("invalid ", 0) == 0) return refuse(reasons, op.op_id, f->message);
    // Set only after the last refusal; set earlier, a refused op would block later ones as already
    // in flight.
    kill_ = auth::KillSwitch();
    ops[op.op_id] = PendingOp{OpKind::BootstrapTl};
    // The thread works on its own copies of the options, kill switch and sender, so it reads no
    // member that the main thread may change.
    thread_ = spawn::thread("vornd-server", [o = std::move(o), ks = *kill_, tx]() {
        try {
            std::mutex mu;
            auto result = pkg_bootstrap::run(o, ks, [&](const pkg_bootstrap::Progress& p) {
                // Lets one progress report be built and sent at a time, should the callback be
                // called from several threads.
                std::lock_guard g(mu);
                (void)tx.send(Msg::Event{pkg_bootstrap::progress_json(p, o.op_id)});
            });
            Msg::BootstrapDone done{*o.op_id, Msg::BootstrapFailure{reasons::Reason(reasons::Kind::PkgInstallFailed), ""}};
            if (auto* out = std::get_if<pkg_bootstrap::BootstrapOutcome>(&result))
                done.outcome = make_box<pkg_bootstrap::BootstrapOutcome>(std::move(*out));
            else
                done.outcome = Msg::BootstrapFailure{std::get<pkg::Fail>(result).reason, std::get<pkg::Fail>(result).message};
            (void)tx.send(std::move(done));
        } catch (const std::exception& e) {
            // A failure must still produce a BootstrapDone: without it finish() would not run, the
            // op would stay unanswered and further bootstraps would be refused.
            spdlog::error("bootstrap thread failed: {}", e.what());
            (void)tx.send(Msg::BootstrapDone{*o.op_id, Msg::BootstrapFailure{reasons::Reason(reasons::Kind::PkgInstallFailed),
                                                                               std::string("bootstrap failed: ") + e.what()}});
        }
    });
    return std::nullopt;
}

std::vector<nlohmann::json> BootstrapOps::finish(Msg::BootstrapDone done,
                                                 std::unordered_map<std::string, PendingOp>& ops) {
    kill_.reset();
    if (thread_) {
        try {
            // BootstrapDone is the last thing the thread sends, so this join waits only for it to
            // wind down.
            thread_->join();
        } catch (const std::exception& e) {
            spdlog::error("bootstrap thread: {}", e.what());
        }
        thread_.reset();
    }
    ops.erase(done.op_id);
    pkg_bootstrap::RunResult result = pkg::Fail{reasons::Reason(reasons::Kind::PkgInstallFailed), ""};
    if (auto* out = std::get_if<Box<pkg_bootstrap::BootstrapOutcome>>(&done.outcome))
        result = std::move(**out);
    else
        result = pkg::Fail{std::get<Msg::BootstrapFailure>(done.outcome).reason,
                           std::get<Msg::BootstrapFailure>(done.outcome).message};
    // The closing event goes first and the op's own reply second, so the reply ends the exchange.
    std::vector<nlohmann::json> out{pkg_bootstrap::terminal_event(done.op_id, result)};
    if (const auto* f = std::get_if<pkg::Fail>(&result))
        out.push_back(protocol::ev::done_err(done.op_id, f->reason.code(), f->message));
    else
        out.push_back(protocol::ev::done_ok(done.op_id));
    return out;
}

void BootstrapOps::kill() {
    // kill_ stays set, so a new bootstrap is refused until the stopped run has reported and
    // finish() has cleared it.
    if (kill_) kill_->kill();
}

}  // namespace vornd::server
