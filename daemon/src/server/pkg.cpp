// The server's side of package auto-install: the open op's install context and status
// object, the activation of settings refused at start once a bootstrap built the tree, and
// the package events of the authoritative worker (host "pkg" events, the install-in-progress
// mark, the index in the status object, and the preview restart after an install, done
// while the install lock is still held).
#include <spdlog/spdlog.h>

#include "config.h"
#include "pkg_install.h"
#include "project.h"
#include "server.h"
#include "text.h"

namespace vornd::server {

using protocol::Event;
using protocol::event_name;

namespace ev = protocol::ev;
using reasons::Kind;
using reasons::Reason;

namespace {

constexpr auto kOpenDeadlineAfterRestart = std::chrono::seconds(120);

json files_json(const std::vector<std::string>& files) {
    json out = json::array();
    for (const auto& f : files) out.push_back(f);
    return out;
}

}  // namespace

// Builds the install context and records the outcome in auto_install_status_, which op_status and
// with_auto_install copy into their replies. Null means either that the feature is off, which
// leaves the status as it was, or that pkg::setup refused, which replaces it with active false and
// the reason code.
std::shared_ptr<pkg::InstallCtx> Server::open_auto_install(const auth::AuthConfig& config) {
    if (!cfg_.auto_install || !cfg_.auto_install_opts) return nullptr;
    const pkg::AutoInstallOpts& o = *cfg_.auto_install_opts;
    auto made = pkg::setup(o, config.engine_path, config.kpsewhich, cfg_.state_dir);
    if (auto* refused = std::get_if<pkg::Fail>(&made)) {
        reasons_.count(refused->reason);
        spdlog::warn("auto-install refused ({}): {}", refused->reason.code(), refused->message);
        auto_install_status_ = json{{"active", false},
                                    {"reason", refused->reason.code()},
                                    {"tl_root", text::lossy_utf8(o.tl_root.string())},
                                    {"tl_repo", pkg::redact_url(o.tl_repo)}};
        return nullptr;
    }
    auto ctx = std::make_shared<pkg::InstallCtx>(std::move(std::get<pkg::InstallCtx>(made)));
    auto_install_status_ = strip_nulls(json{{"active", true},
                                            {"tl_root", text::lossy_utf8(ctx->tl_root.string())},
                                            {"tl_repo", pkg::redact_url(o.tl_repo)},
                                            {"tree_release", ctx->release ? json(*ctx->release) : json(nullptr)}});
    return ctx;
}

// Called after a bootstrap that built its tree. The settings are checked again, since a tree
// refused at start may pass now; a second refusal keeps them pending, so a later bootstrap can try
// again.
void Server::activate_pending_auto_install() {
    if (!cfg_.auto_install_pending) return;
    if (auto refused = pkg::validate_tree(cfg_.auto_install_pending->tl_root)) {
        spdlog::warn("auto-install still refused after bootstrap ({}): {}", refused->reason.code(), refused->message);
        return;
    }
    spdlog::info("auto-install activated after bootstrap of {}", text::quoted(cfg_.auto_install_pending->tl_root));
    // Moving from an optional leaves it engaged, so the reset below is what makes the next call
    // return at its first test.
    cfg_.auto_install_opts = std::move(cfg_.auto_install_pending);
    cfg_.auto_install_pending.reset();
    cfg_.auto_install = true;
}

// Reports a package event and keeps installing_ in step: resolving and installing raise it, while
// a closing done, FollowupEnded and Installed lower it. Index only updates the status object and
// sends nothing.
void Server::on_pkg(const std::string& auth_id, pkg::PkgEvent event) {
    using E = pkg::PkgEvent;
    if (auto* r = std::get_if<E::Resolving>(&event.v)) {
        installing_ = true;
        emit({{"ev", event_name(Event::Pkg)},
              {"auth_id", auth_id},
              {"phase", "resolving"},
              {"files", files_json(r->files)},
              {"round", r->round}});
    } else if (auto* i = std::get_if<E::Installing>(&event.v)) {
        installing_ = true;
        emit({{"ev", event_name(Event::Pkg)},
              {"auth_id", auth_id},
              {"phase", "installing"},
              {"package", i->package},
              {"round", i->round}});
    } else if (auto* d = std::get_if<E::Done>(&event.v)) {
        // A done that names a package ends just that package, and one with continues set has more
        // to follow; both leave the mark up. A done with neither lowers it.
        if (!d->package && !d->continues) installing_ = false;
        if (d->reason) reasons_.count(*d->reason);
        json e = {{"ev", event_name(Event::Pkg)},
                  {"auth_id", auth_id},
                  {"phase", "done"},
                  {"ok", d->ok},
                  {"round", d->round}};
        if (d->package) e["package"] = *d->package;
        if (d->reason) e["reason"] = d->reason->code();
        if (d->message) e["message"] = *d->message;
        if (!d->files.empty()) e["files"] = files_json(d->files);
        emit(std::move(e));
    } else if (auto* x = std::get_if<E::Index>(&event.v)) {
        if (auto_install_status_ && auto_install_status_->is_object())
            (*auto_install_status_)["index"] = {
                {"release", x->release}, {"snapshot", x->snapshot}, {"tlpdb_sha512", x->tlpdb_sha512}};
    } else if (std::holds_alternative<E::FollowupEnded>(event.v)) {
        installing_ = false;
    } else if (auto* done = std::get_if<E::Installed>(&event.v)) {
        // The lock is dropped last: the preview child restarts on a tree nobody writes.
        std::optional<pkg::InstallLock> lock = std::move(done->lock);
        const Reason why(Kind::FastRespawnAfterInstallFailed);
        installing_ = false;
        // Both early returns below destroy the local lock, so the install lock is released even
        // when no child is restarted.
        if (!project_) return;
        project::Project& p = *project_;
        // Set before the restart because note_respawn counts this field when the restart fails.
        p.respawn_fail_reason = why;
        if ((!p.has_child() && !p.respawn_pending) || p.degraded_slow_only) return;
        spdlog::info("restarting fast child after package install (startup ls-R snapshot refresh)");
        const int result = p.respawn_after_install(tx_);
        // For result 0 this also clears the forwarded marks of waiting renders and services them
        // again, as the child they were sent to is gone.
        note_respawn(result);
        const auto now = clock_->now();
        // Results 1 and 2 are the ones note_respawn counts as failures. The waiting fast compiles
        // then get a successful done that says declined, with no dirty pages.
        if (result == 1 || result == 2) {
            // Collected first, because erasing from ops_ while looping over it would break the
            // loop, and sorted by arrival so the answers go out in the order the ops came:
            // arrivals 12 and 9 are answered 9, then 12.
            std::vector<std::pair<std::uint64_t, std::string>> waiting;
            for (auto& [id, op] : ops_)
                if (op.as<FastCompileEntry>()) waiting.emplace_back(op.arrival, id);
            std::sort(waiting.begin(), waiting.end());
            for (const auto& [arrival, id] : waiting) {
                const auto* e = ops_.at(id).as<FastCompileEntry>();
                json reply = {{"edit_id", e->edit_id},
                              {"fast_status", "declined"},
                              {"fallback_reason", why.code()},
                              {"n_pages", p.n_pages},
                              {"dirty_pages", json::array()},
                              {"fast_ms", std::chrono::duration_cast<std::chrono::milliseconds>(now - e->start).count()}};
                if (scheduler_) reply["auth"] = "scheduled";
                // e points into this entry, so the reply must be complete before the erase.
                ops_.erase(id);
                emit(ev::done_ok(id, reply));
            }
        } else if (result == 0) {
            for (auto& [id, op] : ops_) {
                if (auto* o = op.as<OpenEntry>()) o->deadline = now + kOpenDeadlineAfterRestart;
                if (auto* f = op.as<FastCompileEntry>()) {
                    // The old target generation belonged to the child just replaced. An op that
                    // waited for generation 7 now waits for generation 1 of the new child, with
                    // dirty pages counted from 0.
                    f->covered_gen = 1;
                    f->base_gen = 0;
                    f->install = true;
                }
            }
        }
        lock.reset();
    }
}

}  // namespace vornd::server
