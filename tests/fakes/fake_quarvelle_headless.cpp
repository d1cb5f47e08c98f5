// fake-quarvelle-headless: a stand-in for the preview driver that speaks its JSON lines.
//
// `--raster-formats` answers the format probe; the mode comes from FAKE_QUARVELLE_MODE:
//   ok (default) png raw pdf, with pdf-reasons and pdf-flatten; png: png raw only;
//   unknown: an older driver ("Unknown option", usage, status 1); fail: status 3;
//   hang: never answers; hang-once: hangs the first time (FAKE_QUARVELLE_COUNTER names a
//   counter file), then ok.
//
// Otherwise it takes the driver's command line (-json -texlive, -I pairs, --raster-dir,
// --raster-dpi, --raster-format, --pdfpage-*, the root file) and typesets "generations":
// the page count comes from a comment "% pages: N" in the root text (the copy opened in
// its VFS when it holds one, else the disk file; 1 when absent). Each generation writes
// typeset-started, the window's page files (".tmp-p<page>.png" renamed to
// "p<page>-g<gen>.png", then "page-raster"), page-dirty for the other pages, a log
// append and typeset-done. Root comments "% halt: <message>" and "% drop-figure: <name>"
// give a halted run and a figure-dropped line; "% file-limit: <bytes>" a run stopped at
// the driver's bound on what a run writes to its files; "% log-flood: <MiB>" has the generation
// print that many MiB of numbered log lines, in appends of 64 KiB, and then "[gen N end]".
// Every command line read is counted, valid or not, and answered by "changes-seen" before
// anything else the command makes it write; open, open-base64, close, change and rescan
// start a new generation, which that "changes-seen" already names; render-page
// answers with a page file or render-miss; synctex-inverse answers "synctex".
//
// Knobs (environment): FAKE_QUARVELLE_LOG (a command log: "start <args>", "env K=V",
// "cwd <dir>", "cmd <line>"), FAKE_QUARVELLE_DELAY_MS (before each generation),
// FAKE_QUARVELLE_WEDGE (reads commands, never answers), FAKE_QUARVELLE_CRASH_AFTER=N
// (aborts after reading N commands), FAKE_QUARVELLE_EXIT70 (ends at start as the driver
// does when its engine keeps dying), FAKE_QUARVELLE_BAD_PATH (announces page files
// outside the raster folder), FAKE_QUARVELLE_TMP_LEFTOVER (leaves a ".tmp-p" file),
// FAKE_QUARVELLE_GATE=<gen>:<file> (generation <gen> begins only once <file> exists, so a
// test can have the daemon read its next op while that run is still to come; it goes on
// after two minutes regardless, so a test that fails first does not leave it waiting).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

std::ofstream* g_log = nullptr;

void log_line(const std::string& s) {
    if (g_log) {
        *g_log << s << "\n";
        g_log->flush();
    }
}

void emit(const json& msg) {
    std::cout << msg.dump() << "\n";
    std::cout.flush();
}

int raster_formats() {
    std::string mode = std::getenv("FAKE_QUARVELLE_MODE") ? std::getenv("FAKE_QUARVELLE_MODE") : "ok";
    if (mode == "hang-once") {
        const char* counter = std::getenv("FAKE_QUARVELLE_COUNTER");
        int n = 0;
        if (counter) {
            std::ifstream in(counter);
            in >> n;
            std::ofstream(counter) << n + 1 << "\n";
        }
        mode = n == 0 ? "hang" : "ok";
    }
    if (mode == "ok") {
        std::printf("png raw pdf\npdf-reasons pdf-flatten\n");
    } else if (mode == "png") {
        std::printf("png raw\n");
    } else if (mode == "unknown") {
        std::fprintf(stderr, "[error] Unknown option --raster-formats\nusage: quarvelle-headless [options] file.tex\n");
        return 1;
    } else if (mode == "fail") {
        return 3;
    } else if (mode == "hang") {
        std::this_thread::sleep_for(std::chrono::seconds(60));
    }
    return 0;
}

std::string b64decode(const std::string& in) {
    auto val = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        return c == '+' ? 62 : c == '/' ? 63 : -1;
    };
    std::string out;
    int bits = 0, acc = 0;
    for (char c : in) {
        int v = val(c);
        if (v < 0) continue;
        acc = (acc << 6) | v;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xFF);
        }
    }
    return out;
}

struct Driver {
    std::string root, raster_dir, format = "png";
    std::map<std::string, std::string> vfs;
    std::uint64_t count = 0;
    std::uint32_t gen = 0, pages = 0;
    std::uint32_t first = 0, last = 0;
    bool window = false;
    std::uint64_t log_len = 0;
    bool bad_path = std::getenv("FAKE_QUARVELLE_BAD_PATH") != nullptr;

    std::string root_text() const {
        if (auto it = vfs.find(root); it != vfs.end()) return it->second;
        std::ifstream in(root, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    static std::string comment(const std::string& text, const std::string& key) {
        auto at = text.find("% " + key + ": ");
        if (at == std::string::npos) return {};
        auto start = at + key.size() + 4;
        return text.substr(start, text.find('\n', start) - start);
    }

    void write_page(std::uint32_t p) {
        std::string ext = format == "raw" ? "rgb" : format == "pdf" ? "pdf" : "png";
        std::string tmp = raster_dir + "/.tmp-p" + std::to_string(p) + "." + ext;
        std::string fin = raster_dir + "/p" + std::to_string(p) + "-g" + std::to_string(gen) + "." + ext;
        std::ofstream(tmp, std::ios::binary) << "page " << p << " gen " << gen << "\n";
        fs::rename(tmp, fin);
        std::string named = bad_path ? "/tmp/p" + std::to_string(p) + "-g" + std::to_string(gen) + "." + ext : fin;
        if (ext == "pdf")
            emit(json::array({"page-pdf", p, gen, named, 612, 792, 20}));
        else
            emit(json::array({"page-raster", p, gen, named, 612, 792, 72, 612, 792}));
    }

    // The window's pages of the current generation, as the driver renders a new window.
    void render_window() {
        if (gen == 0 || raster_dir.empty()) return;
        for (std::uint32_t p = first; p <= last && p < pages; ++p) write_page(p);
        emit(json::array({"window-done", gen, pages, first, last}));
    }

    static void wait_at_gate(std::uint32_t next_gen) {
        const char* gate = std::getenv("FAKE_QUARVELLE_GATE");
        if (!gate) return;
        std::string spec = gate;
        auto colon = spec.find(':');
        if (colon == std::string::npos || std::to_string(next_gen) != spec.substr(0, colon)) return;
        const fs::path file = spec.substr(colon + 1);
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        while (!fs::exists(file) && std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }

    void append_log(const std::string& text) {
        emit(json::array({"append", "log", log_len, text}));
        log_len += text.size();
    }

    // A document that prints in a loop: `bytes` of numbered lines, then the line that
    // ends the generation's log.
    void flood_log(std::uint64_t bytes) {
        std::string chunk;
        for (std::uint64_t n = 0, sent = 0; sent < bytes; ++n) {
            std::string line = "flood " + std::to_string(n) + " " + std::string(60, '.') + "\n";
            chunk += line;
            sent += line.size();
            if (chunk.size() >= (64u << 10)) append_log(std::exchange(chunk, {}));
        }
        chunk += "[gen " + std::to_string(gen) + " end]\n";
        append_log(chunk);
    }

    void typeset() {
        if (const char* d = std::getenv("FAKE_QUARVELLE_DELAY_MS"))
            std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(d)));
        wait_at_gate(gen + 1);
        ++gen;
        std::string text = root_text();
        std::string n = comment(text, "pages");
        pages = n.empty() ? 1 : static_cast<std::uint32_t>(std::stoul(n));
        emit(json::array({"typeset-started", gen, 0}));
        append_log("[gen " + std::to_string(gen) + "]\n");
        if (auto flood = comment(text, "log-flood"); !flood.empty()) flood_log(std::stoull(flood) << 20);
        if (auto fig = comment(text, "drop-figure"); !fig.empty())
            emit(json::array({"figure-dropped", gen, 0, fig, "unreadable"}));
        for (std::uint32_t p = 0; p < pages; ++p) {
            if (window && p >= first && p <= last && !raster_dir.empty())
                write_page(p);
            else
                emit(json::array({"page-dirty", p, gen}));
        }
        if (window) emit(json::array({"window-done", gen, pages, first, last}));
        if (auto h = comment(text, "halt"); !h.empty())
            emit(json::array({"typeset-done", gen, pages, "halted", h}));
        else if (auto bound = comment(text, "file-limit"); !bound.empty())
            emit(json::array({"typeset-done", gen, pages, "file-limit", bound}));
        else
            emit(json::array({"typeset-done", gen, pages, "ok"}));
    }

    void command(const std::string& line) {
        ++count;
        log_line("cmd " + line);
        json c = json::parse(line, nullptr, false);
        bool retypeset = false;
        // What the command makes the driver write comes after its acknowledgement, as in
        // the driver's loop: changes-seen, then renders, window passes and answers.
        std::function<void()> answer;
        if (!c.is_array() || c.empty() || !c[0].is_string()) {
            std::cerr << "[command] unknown verb: " << line << std::endl;
        } else {
            std::string verb = c[0];
            if (verb == "open" && c.size() == 3) {
                vfs[c[1]] = c[2];
                retypeset = true;
            } else if (verb == "open-base64" && c.size() == 3) {
                vfs[c[1]] = b64decode(c[2]);
                retypeset = true;
            } else if (verb == "close" && c.size() == 2) {
                vfs.erase(c[1].get<std::string>());
                retypeset = true;
            } else if (verb == "change" && c.size() == 5) {
                auto it = vfs.find(c[1]);
                std::uint64_t start = c[2], removed = c[3];
                if (it != vfs.end() && start + removed <= it->second.size()) {
                    it->second.replace(start, removed, c[4].get<std::string>());
                    retypeset = true;
                }
            } else if (verb == "rescan") {
                retypeset = true;
            } else if (verb == "raster-window" && c.size() == 3) {
                window = true;
                first = c[1];
                last = c[2];
                answer = [this] { render_window(); };
            } else if (verb == "raster-config" && c.size() == 4) {
                format = c[3];
            } else if (verb == "render-page" && c.size() == 2) {
                std::uint32_t p = c[1];
                answer = [this, p] {
                    if (p < pages && !raster_dir.empty())
                        write_page(p);
                    else
                        emit(json::array({"render-miss", p, gen, pages}));
                };
            } else if (verb == "synctex-inverse" && c.size() == 5) {
                json id = c[1];
                answer = [this, id] { emit(json::array({"synctex", id, root, 1, -1})); };
            } else {
                std::cerr << "[command] unknown verb: " << verb << std::endl;
            }
        }
        // A batch that changed a file begins its generation before the acknowledgement,
        // which names that generation.
        emit(json::array({"changes-seen", retypeset ? gen + 1 : gen, count}));
        if (answer) answer();
        if (retypeset) typeset();
    }
};

}  // namespace

int main(int argc, char** argv) {
    // Tests that must find this process (to see that the daemon reaps it) name a
    // file for its process id.
    if (const char* pidfile = std::getenv("FAKE_QUARVELLE_PIDFILE")) std::ofstream(pidfile) << ::getpid() << "\n";
    std::ofstream log;
    if (const char* l = std::getenv("FAKE_QUARVELLE_LOG")) {
        log.open(l, std::ios::app);
        g_log = &log;
    }
    std::string args;
    for (int i = 1; i < argc; ++i) args += std::string(i > 1 ? " " : "") + argv[i];
    log_line("start " + args);
    if (argc > 1 && std::string(argv[1]) == "--raster-formats") return raster_formats();

    for (const char* k : {"SOURCE_DATE_EPOCH", "FORCE_SOURCE_DATE", "OBJC_DISABLE_INITIALIZE_FORK_SAFETY",
                          "QUARVELLE_PDFIUM_LIB", "FONTCONFIG_FILE"})
        if (const char* v = std::getenv(k)) log_line(std::string("env ") + k + "=" + v);
    log_line("cwd " + fs::current_path().string());

    Driver d;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : std::string(); };
        if (a == "-json" || a == "-texlive" || a == "--pdfpage-reasons" || a == "--pdfpage-flatten") continue;
        if (a == "-I" || a == "--raster-dpi" || a == "--pdfpage-max-bytes") {
            value();
        } else if (a == "--raster-dir") {
            d.raster_dir = value();
        } else if (a == "--raster-format") {
            d.format = value();
        } else if (!a.empty() && a[0] == '-') {
            std::fprintf(stderr, "[error] Unknown option %s\nusage: quarvelle-headless [options] file.tex\n", a.c_str());
            return 1;
        } else {
            d.root = a;
        }
    }
    if (std::getenv("FAKE_QUARVELLE_EXIT70")) {
        std::fprintf(stderr, "[process] the engine died 3 times within 60 s: the driver ends\n");
        return 70;
    }
    if (std::getenv("FAKE_QUARVELLE_TMP_LEFTOVER") && !d.raster_dir.empty())
        std::ofstream(d.raster_dir + "/.tmp-p0.png") << "half";
    const bool wedge = std::getenv("FAKE_QUARVELLE_WEDGE") != nullptr;
    const char* crash = std::getenv("FAKE_QUARVELLE_CRASH_AFTER");
    if (!wedge) d.typeset();
    std::string line;
    while (std::getline(std::cin, line)) {
        std::cerr << "[command] read " << line.size() << " bytes" << std::endl;
        if (wedge) {
            ++d.count;
            log_line("cmd " + line);
            continue;
        }
        d.command(line);
        if (crash && d.count >= std::strtoull(crash, nullptr, 10)) std::abort();
    }
    return 0;
}
