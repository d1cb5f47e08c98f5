// The settings of `serve`, read once from the environment and the command line.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "pkg_opts.h"

namespace vornd::server {

struct ServeOpts {
    std::filesystem::path state_dir;   // absolute and canonical
    std::filesystem::path quarvelle;   // the preview driver program, not checked here
    std::uint64_t quiet_ms = 1000;
    bool disable_fast = false;
    bool raster_pdf = true;
    std::optional<std::uint64_t> pdfpage_max_bytes;
    std::chrono::milliseconds raster_probe_timeout{10000};
    bool stream = true;
    bool stream_dvi = true;
    bool stream_xdv_walk = true;
    std::uint32_t stream_min_pages = 24;
    std::chrono::milliseconds stream_auth_grace{15000};
    bool best_effort = true;
    std::uint64_t cite_store_max_entries = 4;
    std::uint32_t cite_hold_max_jobs = 3;
    std::uint64_t cite_hold_max_secs = 60;
    std::optional<pkg::AutoInstallOpts> auto_install;          // tree validated at start
    std::optional<pkg::AutoInstallOpts> auto_install_pending;  // refused at start
    std::optional<pkg_bootstrap::ServeBootstrapCfg> bootstrap;
    std::uint64_t raster_cache_max_bytes = 209715200;          // 200 MiB, fixed
};

}  // namespace vornd::server
