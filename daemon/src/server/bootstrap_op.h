// The bootstrap_tl op: checks the request, runs the bootstrap on its own thread and parks
// the op until the thread's BootstrapDone reaches the event loop.
//
// State (main thread only): idle (no kill switch) --start--> running (kill switch, thread
// handle, the op parked in the op table) --finish--> idle. While running every further
// bootstrap_tl is refused. The worker thread touches none of this: it only sends
// Msg::Event (progress, serialised by its own mutex) and one Msg::BootstrapDone.
#pragma once

#include <optional>
#include <string>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "killswitch.h"
#include "msg.h"
#include "pkg_opts.h"
#include "protocol.h"
#include "reasons.h"
#include "spawn.h"

namespace vornd::server {

struct PendingOp;

class BootstrapOps {
public:
    explicit BootstrapOps(std::optional<pkg_bootstrap::ServeBootstrapCfg> cfg) : cfg_(std::move(cfg)) {}
    ~BootstrapOps();
    BootstrapOps(const BootstrapOps&) = delete;
    BootstrapOps& operator=(const BootstrapOps&) = delete;

    // A done error to send now, or nothing: the bootstrap runs and the op is parked.
    std::optional<nlohmann::json> start(const protocol::BootstrapTl& op, const MsgSender& tx,
                                        std::unordered_map<std::string, PendingOp>& ops,
                                        reasons::ReasonCounters& reasons);
    // The terminal event and the done of a finished bootstrap, in order; the op leaves the table.
    std::vector<nlohmann::json> finish(Msg::BootstrapDone done, std::unordered_map<std::string, PendingOp>& ops);
    // Shutdown: trips the running bootstrap's kill switch.
    void kill();

private:
    std::optional<pkg_bootstrap::ServeBootstrapCfg> cfg_;
    std::optional<auth::KillSwitch> kill_;
    std::optional<spawn::JoinHandle<void>> thread_;
};

}  // namespace vornd::server
