// Serve mode of the test binary itself: started with VORND_TEST_SERVE=1 and the
// arguments "serve --state-dir <dir> --quarvelle <driver> [--no-fast] [--no-raster-pdf]",
// it runs the server loop on its standard streams and exits, before any test starts.
// The scripted host uses it until `vornd serve` itself accepts these options.
#include <unistd.h>

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "server.h"

namespace {

std::vector<std::string> own_arguments() {
    std::ifstream f("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    std::string cur;
    for (char c : all) {
        if (c == '\0') {
            args.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    return args;
}

int serve_main() {
    auto logger = spdlog::stderr_color_mt("vornd-test");
    logger->set_level(spdlog::level::from_str(std::getenv("VORND_LOG") ? std::getenv("VORND_LOG") : "info"));
    spdlog::set_default_logger(logger);

    vornd::server::ServerConfig cfg;
    auto args = own_arguments();
    for (std::size_t i = 2; i < args.size(); ++i) {
        if (args[i] == "--state-dir" && i + 1 < args.size()) cfg.state_dir = args[++i];
        else if (args[i] == "--quarvelle" && i + 1 < args.size()) cfg.quarvelle = args[++i];
        else if (args[i] == "--no-fast") cfg.disable_fast = true;
        else if (args[i] == "--no-raster-pdf") cfg.raster_pdf = false;
    }
    if (const char* v = std::getenv("VORND_DISABLE_FAST"); v && std::string(v) == "1") cfg.disable_fast = true;
    if (const char* v = std::getenv("VORND_RASTER_PDF"); v && std::string(v) == "0") cfg.raster_pdf = false;
    if (const char* v = std::getenv("VORND_RASTER_PROBE_MS")) cfg.raster_probe_timeout = std::chrono::milliseconds(std::atol(v));
    auto st = vornd::server::run(std::move(cfg));
    return st ? 0 : 1;
}

struct Entry {
    Entry() {
        const char* v = std::getenv("VORND_TEST_SERVE");
        if (v && std::string(v) == "1") _exit(serve_main());
    }
} entry;

}  // namespace
