// The server's message: what every thread of the daemon sends into the event loop's one
// channel. Payload types owned by other modules are only declared here; their modules
// define them, and the loop's handlers (which include those definitions) unpack them.
// Boxed payloads are made with make_box<T>(...) where T is complete, e.g.
//   tx.send(Msg::Sched{make_box<auth::SchedEvent>(std::move(ev))});
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "backlog.h"
#include "box.h"
#include "channel.h"
#include "reasons.h"

namespace vornd {
namespace project {
struct TexEvent;  // one parsed line of the preview driver
}
namespace auth {
struct SchedEvent;  // one event of a project's authoritative scheduler
}
namespace stream {
struct StreamEvent;  // one report of a page-streaming job
}
namespace pkg {
struct PkgEvent;  // one step of a package auto-install, carried inside a SchedEvent
}
namespace pkg_bootstrap {
struct BootstrapOutcome;  // the success result of a TeX Live bootstrap or reconcile
}
namespace server {
struct PubResult;  // the publish worker's result
}
}  // namespace vornd

namespace vornd::server {

struct Msg {
    // One input line of the host, without its line end; the reader's hold on the backlog
    // goes when the line has been handled (or dropped unhandled).
    struct Line {
        std::string text;
        Backlog::Hold hold;
    };
    // End of the host's input (or a read error): the loop begins its shutdown.
    struct StdinClosed {};
    // A host line that is not valid UTF-8 (`bytes` long without its line end, the first
    // bad byte at `bad_at`): reading has stopped and the loop ends the session for it.
    // The line itself is not carried: it is the host's text, not the log's.
    struct LineNotUtf8 {
        std::size_t bad_at;
        std::size_t bytes;
    };
    // A host line longer than the reader's bound was dropped unread (`bytes` of it, with
    // its line end); reading goes on with the next line.
    struct LineTooLong {
        std::uint64_t bytes;
        Backlog::Hold hold;
    };
    // One parsed line of a preview child, with the key of the child that wrote it.
    struct Tex {
        Box<project::TexEvent> event;
        std::uint64_t child;
    };
    // The output of the preview child with this key has ended.
    struct TexExited {
        std::uint64_t child;
    };
    // One scheduler event, forwarded unchanged.
    struct Sched {
        Box<auth::SchedEvent> event;
    };
    // A publish worker's result for one authoritative job.
    struct Published {
        std::string auth_id;
        std::string covered_edit_id;
        Box<PubResult> result;
    };
    // One event of the stream job with this serial (token).
    struct Stream {
        std::uint64_t serial;
        Box<stream::StreamEvent> event;
    };
    // A stream job's thread has ended: a stopped tail the loop may be waiting for.
    struct StreamEnded {};
    // A finished host event, written to the host as it is.
    struct Event {
        nlohmann::json event;
    };
    // The answer of an authoritative SyncTeX query run off the loop: the op's finished
    // "done" and the reason to count with it, if any.
    struct SynctexDone {
        std::string op_id;
        nlohmann::json reply;
        std::optional<reasons::Reason> count;
    };
    // The failure half of a bootstrap result.
    struct BootstrapFailure {
        reasons::Reason reason;
        std::string message;
    };
    // The end of a bootstrap_tl op: its outcome, or a reason with a message.
    struct BootstrapDone {
        std::string op_id;
        std::variant<Box<pkg_bootstrap::BootstrapOutcome>, BootstrapFailure> outcome;
    };

    using Kind = std::variant<Line, StdinClosed, Tex, TexExited, Sched, Published, Stream, StreamEnded, Event,
                              BootstrapDone, LineTooLong, SynctexDone, LineNotUtf8>;
    Kind kind;

    template <class K>
        requires(!std::is_same_v<std::decay_t<K>, Msg> && std::is_constructible_v<Kind, K &&>)
    Msg(K&& k) : kind(std::forward<K>(k)) {}  // implicit on purpose: sender.send(Msg::Line{...})

    template <class K>
    bool is() const {
        return std::holds_alternative<K>(kind);
    }
    template <class K>
    K* get() {
        return std::get_if<K>(&kind);
    }
};

using MsgSender = Sender<Msg>;
using MsgReceiver = Receiver<Msg>;

}  // namespace vornd::server
