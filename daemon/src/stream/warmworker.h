// The warm converter: one long-lived xdvipdfmx worker per stream job that converts each
// batch's closed prefix on request, saving a process start per batch.
//
// Line protocol (the worker is outside this system): its first line begins
// "VORNW READY "; each request "C <xdv>\t<pdf>\n" is answered by one line, "K..." once
// the PDF is written or "E <message>" when the conversion failed.
//
// States of a WarmSession (its label is the stream jobs' `warm_state`)
//   Off       no worker program configured                                   "off"
//   Unprobed  a worker not proven yet (start)                                "unprobed"
//   Warm      proven by run_probe: two warm renders equal the cold truth    "warm"
//   Disabled  start failed, the probe failed, or the protocol broke         "disabled:<why>"
//   Unprobed --run_probe--> Warm | Disabled; Warm --a Broken answer--> Disabled.
//   Off and Disabled are final. Dropping the session kills its worker.
// Threads: the session and its worker belong to one stream-job thread; the reader thread
// "vornd-worker" only hands lines over a channel. The kill switch may trip from the
// server's thread: it kills the worker's group, and convert() notices it between slices.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "channel.h"
#include "convtmp.h"
#include "error.h"
#include "killswitch.h"
#include "spawn.h"

namespace vornd::pdfpage {
class LoadedPdf;
}

namespace vornd::warmworker {

namespace fs = std::filesystem;
using vornd::Error;
using vornd::Result;
using vornd::Status;

struct ConvertOutcome {
    enum class Kind { Done, Failed, Broken, Killed } kind = Kind::Done;
    std::string message;
};

struct WorkerTiming {
    std::chrono::milliseconds reply{30000};
    std::chrono::milliseconds slice{50};
    std::chrono::milliseconds sweep{2000};
};

class WarmWorker {
public:
    WarmWorker(spawn::Child child, std::optional<convtmp::PrivateTmp> tmp, Receiver<std::string> lines,
               WorkerTiming timing);
    WarmWorker(const WarmWorker&) = delete;
    WarmWorker& operator=(const WarmWorker&) = delete;
    ~WarmWorker() { kill(); }

    ConvertOutcome convert(const fs::path& xdv, const fs::path& pdf, const auth::KillSwitch& kill);
    void kill();

private:
    spawn::Child child_;
    std::optional<convtmp::PrivateTmp> tmp_;
    Receiver<std::string> lines_;
    WorkerTiming timing_;
    std::optional<auth::KillSwitch> registered_;
    bool handshake_seen_ = false;
    bool killed_ = false;
};

class WarmSession {
public:
    struct Off {};
    struct Unprobed {
        std::unique_ptr<WarmWorker> worker;
    };
    struct Warm {
        std::unique_ptr<WarmWorker> worker;
    };
    struct Disabled {
        std::string reason;
    };
    using State = std::variant<Off, Unprobed, Warm, Disabled>;

    WarmSession() = default;  // Off
    // The worker works in `work_dir` (the build folder, where the figures are found) and
    // writes its standard error to `err_file`: the entry path.filename() of the open folder
    // `dir` (with AT_FDCWD, `path` itself), made afresh (pathx::create_fresh_at).
    struct ErrFile {
        int dir;
        fs::path path;
    };
    static WarmSession start(const fs::path& worker, const fs::path& work_dir, const ErrFile& err_file,
                             const convtmp::Root& temp_root, std::uint64_t epoch, const std::string& texinputs,
                             WorkerTiming timing = {});

    std::string state_label() const;
    State& state() { return state_; }
    const State& state() const { return state_; }
    // The running worker of a Warm session, else null.
    WarmWorker* warm_worker();
    void disable(std::string reason) { state_ = Disabled{std::move(reason)}; }

    // The first-render proof; `cold` converts `xdv` into `pdf` as a converter process.
    // Leaves the session Warm or Disabled; the truth is in `pdf` afterwards.
    Status run_probe(const fs::path& xdv, const fs::path& pdf, const auth::KillSwitch& kill,
                     const std::function<Status()>& cold);

    std::uint32_t cold_fallbacks = 0;

private:
    State state_{Off{}};
};

// The worker's standard error, in the tail's own folder (stream.h).
inline constexpr const char* kWorkerErr = "xdvipdfmx.worker.stderr.txt";

// The worker program for the converter: VORN_STREAM_WORKER when it names a regular file,
// else "xdvipdfmx-vornworker" beside the canonical converter, else nothing.
std::optional<fs::path> resolve_worker_bin(const fs::path& converter);

}  // namespace vornd::warmworker
