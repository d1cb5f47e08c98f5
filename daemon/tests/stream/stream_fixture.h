// Helpers of the page-streaming tests: a hand-made DVI of plain pages, a collector of a
// job's events, a job run on the test's thread, and real XDV files of TeX Live's xelatex.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pdfpage.h"
#include "qvtest/support.h"
#include "stream.h"
#include "texfixtures.h"
#include "xdv.h"

namespace stream_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vornd::stream::AuthTailConfig;
using vornd::stream::StreamEvent;

inline void put32(std::vector<std::uint8_t>& b, std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(v >> s));
}

// A DVI (identification byte `id`) of `pages` pages, page p holding the characters of
// `marks[p-1]` (set_char opcodes, so every byte below 128 is one character); with
// `finished` false the postamble is left out, as while the engine still writes.
inline std::vector<std::uint8_t> plain_dvi(const std::vector<std::string>& marks, bool finished = true,
                                           std::uint8_t id = 2) {
    std::vector<std::uint8_t> b{247, id};
    put32(b, 25400000);
    put32(b, 473628672);
    put32(b, 1000);
    b.push_back(0);
    std::int64_t prev = -1;
    for (std::size_t i = 0; i < marks.size(); ++i) {
        const auto bop = b.size();
        b.push_back(139);
        put32(b, static_cast<std::uint32_t>(i + 1));
        for (int k = 0; k < 9; ++k) put32(b, 0);
        put32(b, static_cast<std::uint32_t>(prev));
        for (char c : marks[i]) b.push_back(static_cast<std::uint8_t>(c) & 0x7f);
        b.push_back(140);
        prev = static_cast<std::int64_t>(bop);
    }
    if (!finished) return b;
    const auto post = b.size();
    b.push_back(248);
    put32(b, static_cast<std::uint32_t>(prev));
    put32(b, 25400000);
    put32(b, 473628672);
    put32(b, 1000);
    put32(b, 0x3fffffff);
    put32(b, 0x3fffffff);
    b.push_back(0);
    b.push_back(100);
    b.push_back(static_cast<std::uint8_t>(marks.size() >> 8));
    b.push_back(static_cast<std::uint8_t>(marks.size()));
    b.push_back(249);
    put32(b, static_cast<std::uint32_t>(post));
    b.push_back(id);
    for (int k = 0; k < 4; ++k) b.push_back(223);
    while (b.size() % 4 != 0) b.push_back(223);
    return b;
}

// The norm of page `page` (from 1) of a file.
inline vornd::stream::Norm norm_of(const std::vector<std::uint8_t>& bytes, std::uint32_t page) {
    auto w = vornd::xdv::walk(bytes);
    EXPECT_TRUE(w) << (w ? "" : w.error().chain_text());
    auto n = vornd::xdv::page_bytes_normalized(bytes, w->pages.at(page - 1));
    return n ? *n : vornd::stream::Norm{};
}

// Every event a job delivered, in order.
struct Collector {
    std::mutex mu;
    std::vector<StreamEvent> events;
    vornd::stream::Deliver deliver() {
        return [this](StreamEvent e) {
            std::lock_guard lk(mu);
            events.push_back(std::move(e));
            return true;
        };
    }
    std::vector<StreamEvent::Page> pages() {
        std::lock_guard lk(mu);
        std::vector<StreamEvent::Page> out;
        for (const auto& e : events)
            if (auto* p = std::get_if<StreamEvent::Page>(&e.v)) out.push_back(*p);
        return out;
    }
    std::optional<StreamEvent::Done> done() {
        std::lock_guard lk(mu);
        for (const auto& e : events)
            if (auto* d = std::get_if<StreamEvent::Done>(&e.v)) return *d;
        return std::nullopt;
    }
    std::size_t size() {
        std::lock_guard lk(mu);
        return events.size();
    }
};

// A job body run on the test's thread, with its own stats, telemetry and kill switch.
struct DirectJob {
    vornd::stream::StateRef state = vornd::stream::new_shared_state();
    Collector events;
    vornd::auth::KillSwitch kill;
    vornd::stream::JobStats stats;
    std::shared_ptr<vornd::stream::TelemetryCell> telemetry = std::make_shared<vornd::stream::TelemetryCell>();
    vornd::stream::StreamTiming timing;
    std::string tag = "a1";

    vornd::stream::JobInputs inputs() {
        return vornd::stream::JobInputs{
            tag, state, events.deliver(), kill, std::chrono::steady_clock::now(), stats, telemetry, timing};
    }
};

// An xelatex XDV of a document of `pages` pages (texfixtures::document), made once per
// process and page count; nothing when xelatex is missing (the test is skipped).
inline std::optional<fs::path> real_xdv(int pages) {
    // Their folder goes as each round of the program's tests ends, by a test environment's
    // tear-down: the daemon's test programs end with _Exit (test_main.cpp), which runs no
    // static's destructor.
    struct Made : ::testing::Environment {
        std::mutex mu;
        std::unique_ptr<qvtest::TempDir> dir;
        std::map<int, fs::path> xdvs;
        void TearDown() override {
            std::lock_guard lk(mu);
            xdvs.clear();
            dir.reset();
        }
    };
    static Made* const made = static_cast<Made*>(::testing::AddGlobalTestEnvironment(new Made));
    std::lock_guard lk(made->mu);
    if (auto it = made->xdvs.find(pages); it != made->xdvs.end()) return it->second;
    if (!made->dir) made->dir = std::make_unique<qvtest::TempDir>("stream-xdv");
    const fs::path sub = made->dir->path() / std::to_string(pages);
    fs::create_directories(sub);
    auto xdv = texfixtures::run_tex(sub, "doc", texfixtures::document(pages), {"xelatex", "-no-pdf"}, ".xdv");
    if (xdv) made->xdvs[pages] = *xdv;
    return xdv;
}

// The walker's spans of a file as "page bop end" lines (the replayer's input).
inline fs::path write_spans(const std::vector<std::uint8_t>& bytes, const fs::path& out) {
    auto w = vornd::xdv::walk(bytes);
    std::ofstream f(out);
    for (const auto& s : w->pages) f << s.number << " " << s.bop << " " << s.end << "\n";
    return out;
}

// The pixels of one page as PGM bytes, drawn by pdftoppm at 50 dpi.
inline std::string render_page(const fs::path& pdf, int page) {
    auto r = qvtest::run(
        {"pdftoppm", "-r", "50", "-gray", "-f", std::to_string(page), "-l", std::to_string(page), pdf.string()});
    EXPECT_TRUE(r.ok()) << "pdftoppm failed on " << pdf << ": " << r.err;
    return r.out;
}

inline bool qpdf_check(const fs::path& pdf) { return qvtest::run({"qpdf", "--check", pdf.string()}).ok(); }

#define STREAM_REQUIRE_TOOLS() \
    for (const char* t : {"xelatex", "xdvipdfmx", "qpdf", "pdftoppm"}) QVTEST_REQUIRE_PROGRAM(t)

// A tail job's configuration (AuthTailConfig or DviTailConfig) for a job's folder `root`
// with the pass's output name "doc": `converter` found on PATH, the pass's build folder
// and the tail's own folder beside it created, a grace of 10 s and the given deadline.
template <class TailConfig>
TailConfig tail_config(const fs::path& root, const char* converter, std::chrono::milliseconds deadline) {
    TailConfig c;
    c.converter = qvtest::find_on_path(converter).value_or(converter);
    c.dir = root / "build";
    c.own = root / "build.own";
    c.pages_dir = root / "stream/pages";
    c.temp_root = root / "convtmp";
    c.job_name = "doc";
    c.shiplog = root / "build.own/vornd-shiplog-a1.txt";
    c.texinputs = ".:";
    c.grace = 10s;
    c.deadline = deadline;
    c.epoch = 1769900000;
    fs::create_directories(c.dir);
    fs::create_directories(c.own);
    return c;
}

// A job's folder with the pass's output name "doc".
struct JobDir {
    qvtest::TempDir dir{"stream-job"};
    AuthTailConfig cfg() const { return tail_config<AuthTailConfig>(dir.path(), "xdvipdfmx", 60s); }
};

// The whole source converted by xdvipdfmx: the reference every published page must draw like.
inline fs::path reference_pdf(const fs::path& xdv, const fs::path& dir) {
    const fs::path out = dir / "reference.pdf";
    qvtest::RunOptions o;
    o.env["SOURCE_DATE_EPOCH"] = "1769900000";
    o.env["FORCE_SOURCE_DATE"] = "1";
    auto r = qvtest::run({"xdvipdfmx", "-q", "-E", "-o", out.string(), xdv.string()}, o);
    EXPECT_TRUE(r.ok()) << r.err;
    return out;
}

inline void expect_pages_like_reference(const std::vector<StreamEvent::Page>& pages, const fs::path& reference) {
    for (const auto& p : pages) {
        SCOPED_TRACE("page index " + std::to_string(p.page));
        EXPECT_TRUE(qpdf_check(p.pdf_path)) << p.pdf_path;
        EXPECT_EQ(p.pdf_path.filename(), "p" + std::to_string(p.page) + "-a1.pdf");
        EXPECT_TRUE(render_page(p.pdf_path, 1) == render_page(reference, static_cast<int>(p.page) + 1))
            << p.pdf_path << " draws unlike page " << p.page + 1 << " of " << reference;
    }
}

// Runs a job body on a thread of its own until `until` holds, then trips its switch.
template <class Body>
vornd::Status run_until(DirectJob& job, Body body, const std::function<bool()>& until,
                        std::chrono::milliseconds within = 60s) {
    vornd::Status result;
    std::atomic<bool> finished{false};
    std::thread t([&] {
        auto in = job.inputs();
        result = body(in);
        finished = true;
    });
    const auto end = std::chrono::steady_clock::now() + within;
    while (!finished && !until() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
    job.kill.kill();
    t.join();
    return result;
}

// Replays `src` into the job's .xdv in the background (no ship log unless one is named).
struct Replay {
    std::thread t;
    qvtest::RunResult r;
    Replay(const fs::path& src, const fs::path& out, const fs::path& spans,
           std::map<std::string, std::optional<std::string>> env) {
        t = std::thread([=, this] {
            qvtest::RunOptions o;
            o.env = env;
            r = qvtest::run(
                {(qvtest::fakes_dir() / "xelatex-replayer").string(), src.string(), spans.string(), out.string()}, o);
        });
    }
    ~Replay() {
        if (t.joinable()) t.join();
    }
};

inline std::size_t published_count(DirectJob& j) { return j.events.pages().size(); }

}  // namespace stream_test
