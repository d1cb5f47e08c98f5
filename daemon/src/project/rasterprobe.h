// The raster-format probe: asks the preview driver, by running it once as
// `<driver> --raster-formats`, which page formats and one-page-PDF features it supports.
// The answer decides which raster formats the host may choose and which capabilities
// the daemon offers. A background thread ("vornd-raster-probe") probes at start-up and
// retries a driver that failed or timed out; the server can stop a probe in flight.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "channel.h"
#include "spawn.h"

namespace vornd::project {

struct RasterProbe {
    std::vector<std::string> formats;   // first line of the answer ("png", "raw", "pdf")
    std::vector<std::string> features;  // second line ("pdf-reasons", "pdf-flatten")
    // "ok", "unsupported", "timeout" or "failed"; the server also uses "off".
    std::string status;

    bool has(std::string_view feature) const;
    friend bool operator==(const RasterProbe&, const RasterProbe&) = default;
};

// The probe process shared between the probe thread and the server, behind one mutex.
class ProbeChild {
public:
    // Stops for good: no probe starts or continues afterwards; a running one is killed
    // and waited for.
    void stop();
    bool stopped() const;

private:
    friend RasterProbe probe_raster_formats(const std::filesystem::path&, std::chrono::milliseconds,
                                            const std::shared_ptr<ProbeChild>&);
    mutable std::mutex mu_;
    std::optional<spawn::Child> process_;
    bool stopped_ = false;
};

// Runs one probe within `timeout`. Never fails: every problem becomes a status.
RasterProbe probe_raster_formats(const std::filesystem::path& driver, std::chrono::milliseconds timeout,
                                 const std::shared_ptr<ProbeChild>& child);

// Attempts made at most by the probe thread.
inline constexpr int kProbeAttempts = 4;

// The probe thread's body: probes at once, then after each "failed" or "timeout" waits
// `retry` (checking every 20 ms whether the child was stopped) and probes again, at most
// four attempts; every result is sent, and the thread ends when a send fails.
void probe_thread(Sender<RasterProbe> results, std::filesystem::path driver, std::chrono::milliseconds retry,
                  std::chrono::milliseconds timeout, std::shared_ptr<ProbeChild> child);

// The retry interval from the value of VORND_RASTER_PROBE_RETRY_MS: surrounding white
// space ignored, one leading "+" allowed; anything else (or unset) gives 30000 ms.
std::chrono::milliseconds probe_retry_from(const char* value);

}  // namespace vornd::project
