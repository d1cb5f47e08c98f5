// The programs the preview runs (Ghostscript converting an EPS figure here), seen from
// the host editor's side: what a conversion writes is bounded while it runs and given back
// as the conversion ends; nothing of a conversion outlives its keeper, nor the driver and
// the daemon killed together; and the driver's own temporary folder goes as the daemon
// reaps the driver.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>

#include "e2e_project.h"

namespace {

using namespace e2e;

fs::path session_of(Project& p) { return p.state_dir() / "e2e"; }

// An EPS figure whose PostScript draws new uncompressed images without end, 512x512 RGB
// each (a counter in its first bytes makes each image new), with compression and
// downsampling off: Ghostscript's pdfwrite writes them out at about 100 MB per second of
// processor time. `tag` makes each such figure a file of its own.
std::string flooding_eps(const std::string& tag) {
    return "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 100 100\n% " + tag +
           "\n<< /CompressPages false /EncodeColorImages false /DownsampleColorImages false "
           "/AutoFilterColorImages false >> setdistillerparams\n"
           "/row 1536 string def /n 0 def\n"
           "{ /n n 1 add def row 0 n 256 mod put row 1 n 256 idiv 256 mod put\n"
           "  gsave 100 100 scale 512 512 8 [512 0 0 512 0 0] { row } false 3 colorimage grestore } loop\n";
}

// An EPS figure whose PostScript writes without end into scratch files it deletes as it
// makes them, 120 MiB each (below the file size limit), keeping each open: no folder lists
// what it writes. `tag` makes each such figure a file of its own.
std::string unnamed_scratch_eps(const std::string& tag) {
    return "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 100 100\n% " + tag +
           "\n/s 1048576 string def\n"
           "{ null (w) .tempfile /f exch def deletefile 120 { f s writestring } repeat } loop\n";
}

// A document with the figures, one to a line.
std::string figures_document(const std::vector<std::string>& figures) {
    std::string body = "Figures:";
    for (const std::string& f : figures) body += "\n\n\\includegraphics[width=1cm]{" + f + "}";
    return "\\documentclass{article}\n\\usepackage{graphicx}\n\\begin{document}\n" + body + "\n\\end{document}\n";
}

// What the files below dir take on their volume.
std::uint64_t tree_bytes(const fs::path& dir) {
    std::uint64_t bytes = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) == 0) bytes += static_cast<std::uint64_t>(st.st_blocks) * 512u;
    }
    return bytes;
}

double mb(std::uint64_t bytes) { return double(bytes) / 1e6; }

// What a conversion may write (the driver's bound), and what may come on top of it before
// the bound is seen passed and the conversion ended.
constexpr std::uint64_t kBound = std::uint64_t(128) << 20;
constexpr std::uint64_t kOvershoot = std::uint64_t(8) << 20;
constexpr std::uint64_t kLeftOver = 1000000;

// The session's previewtmp/ on an ext4 volume of its own, so that its use is what the
// preview's programs write and nothing else (the authoritative build's converters, which
// convert the same figures, write in convtmp/).
class PreviewVolume {
public:
    std::string set_up() {
        std::string refused;
        p_.emplace("preview-writes", std::map<std::string, std::string>{}, [&](const fs::path& state) {
            fs::create_directories(state / "e2e" / "previewtmp");
            refused = volume_.mount_ext4_at(state / "e2e" / "previewtmp", std::uint64_t(4) << 30);
        });
        if (!refused.empty()) p_.reset();
        return refused;
    }
    ~PreviewVolume() {
        if (!p_) return;
        const fs::path dir = p_->dir();
        p_.reset();
        volume_.unmount();
        std::error_code ec;
        fs::remove_all(dir, ec);  // the mount point, which the project's own clean-up could not remove
    }
    Project& operator*() { return *p_; }
    Project* operator->() { return &*p_; }
    fs::path previewtmp() { return session_of(*p_) / "previewtmp"; }

private:
    qvtest::SmallVolume volume_;
    std::optional<Project> p_;
};

// The peak use of a volume above what it held as the watch began, sampled every
// millisecond by a thread started from the calling one, so that it sees the volume too.
class VolumeWatch {
public:
    explicit VolumeWatch(fs::path dir) : dir_(std::move(dir)), room_(free_bytes(dir_)), least_(room_) {
        sampler_ = std::thread([this] {
            while (!done_) {
                least_ = std::min(least_.load(), free_bytes(dir_));
                std::this_thread::sleep_for(1ms);
            }
        });
    }
    ~VolumeWatch() { stop(); }
    std::uint64_t peak() {
        stop();
        return room_ - least_;
    }

private:
    void stop() {
        done_ = true;
        if (sampler_.joinable()) sampler_.join();
    }
    fs::path dir_;
    std::uint64_t room_;
    std::atomic<std::uint64_t> least_;
    std::atomic<bool> done_{false};
    std::thread sampler_;
};

// A fast compile of what is staged, answered by the preview itself: a loaded machine may
// leave the driver silent for the daemon's 5 s while Ghostscript starts or works, and the
// compile is then answered "fast:timeout" while the conversions go on. The same files are
// then compiled again, which the driver answers once those conversions have ended.
json compile_answered_by_the_preview(Project& p) {
    json done;
    for (int i = 0; i < 20; i++) {
        done = p.compile("fast");
        if (done.value("fallback_reason", "") != "fast:timeout") break;
        std::printf("[ note     ] a compile answered fast:timeout (a loaded machine); compiling again\n");
    }
    return done;
}

std::string comm_of(int pid) {
    std::string comm = qvtest::proc_file_text(fs::path("/proc") / std::to_string(pid) / "comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    return comm;
}

// What of the session runs on after its close, each as "pid comm": none once its helpers
// are gone. A driver the close ended leaves its Ghostscript to its keeper, which ends it as
// it sees the driver gone, a moment that a loaded machine may stretch past the daemon's
// exit: the close's processes are waited for, ten seconds at most, and what is left then
// is named.
std::vector<std::string> left_after_close(const fs::path& dir) {
    auto left = [&] {
        std::vector<std::string> out;
        for (int pid : processes_under(dir))
            if (const std::string comm = comm_of(pid); comm != "vornd-guard" && !comm.empty())
                out.push_back(std::to_string(pid) + " " + comm);
        return out;
    };
    for (int i = 0; i < 1000 && !left().empty(); i++) std::this_thread::sleep_for(10ms);
    return left();
}

// A figure that makes Ghostscript write without end, changed by three edits, then six such
// figures in one edit, then a figure that makes it write into files it deleted, then an
// edit with no figure: each conversion is ended once it has written the bound, in files
// or in files with no name left, its figure dropped as one that ran out of time is, and
// what it wrote goes as it ends. The session's previewtmp/ holds after each edit what it held before it,
// and its volume never held more than one conversion's bound above that.
TEST(PreviewPrograms, WhatAConversionWritesIsBoundedAndGivenBackAsItEnds) {
    for (const char* tool : {"xelatex", "gs"})
        if (!qvtest::reference_available(tool)) return;
    PreviewVolume p;
    if (auto refused = p.set_up(); !refused.empty()) QVTEST_SKIP_NO_VOLUME(refused);
    ASSERT_EQ(p->open().value("ok", false), true);
    ASSERT_EQ(p->stage({{"main.tex", figures_document({})}}).value("ok", false), true);
    ASSERT_EQ(p->first_compile().value("fast_status", ""), "ok") << p->host().stderr_text();

    struct Edit {
        std::string name;
        std::map<std::string, std::string> files;
        const char* fallback;  // the fast answer's fallback reason, "" for none
    };
    std::vector<Edit> edits;
    for (int i = 1; i <= 3; i++)
        edits.push_back(
            {"the figure, version " + std::to_string(i),
             {{"main.tex", figures_document({"flood.eps"})}, {"flood.eps", flooding_eps(std::to_string(i))}},
             "fast:figure_dropped"});
    Edit six{"six such figures", {}, "fast:figure_dropped"};
    std::vector<std::string> names;
    for (int i = 1; i <= 6; i++) {
        names.push_back("flood" + std::to_string(i) + ".eps");
        six.files[names.back()] = flooding_eps("figure " + std::to_string(i));
    }
    six.files["main.tex"] = figures_document(names);
    edits.push_back(six);
    edits.push_back({"a figure writing into files it deleted",
                     {{"main.tex", figures_document({"scratch.eps"})}, {"scratch.eps", unnamed_scratch_eps("1")}},
                     "fast:figure_dropped"});
    edits.push_back({"no figure", {{"main.tex", figures_document({})}}, ""});

    for (const Edit& e : edits) {
        SCOPED_TRACE(e.name);
        const std::uint64_t before = tree_bytes(p.previewtmp());
        ASSERT_EQ(p->stage(e.files).value("ok", false), true);
        VolumeWatch watch(p.previewtmp());
        const json done = compile_answered_by_the_preview(*p);
        const std::uint64_t peak = watch.peak();
        const std::uint64_t after = tree_bytes(p.previewtmp());
        std::printf("[ preview  ] %s: previewtmp/ %.1f MB before, %.1f MB after; the volume's peak %.1f MB above\n",
                    e.name.c_str(), mb(before), mb(after), mb(peak));
        EXPECT_EQ(done.value("fallback_reason", ""), e.fallback) << done.dump() << "\n" << p->host().stderr_text();
        EXPECT_LE(peak, kBound + kOvershoot) << "written at the peak of the conversions";
        EXPECT_LE(after, before + kLeftOver) << "left in previewtmp/ once the conversions ended";
    }
    EXPECT_EQ(p->close(), 0) << p->host().stderr_text();
    EXPECT_EQ(left_after_close(p->dir()), std::vector<std::string>{}) << "processes left after close";
}

// The processes of a process group that have not ended.
std::vector<int> live_in_group(int group) {
    std::vector<int> out;
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const int pid = std::atoi(it->path().filename().c_str());
        const std::string stat = qvtest::proc_file_text(it->path() / "stat");
        const auto name_end = stat.rfind(')');
        if (pid <= 0 || name_end == std::string::npos) continue;
        char state = 0;
        int parent = 0, pgrp = 0;
        if (std::sscanf(stat.c_str() + name_end + 1, " %c %d %d", &state, &parent, &pgrp) == 3 && pgrp == group &&
            state != 'Z')
            out.push_back(pid);
    }
    return out;
}

int parent_of(int pid) {
    const std::string stat = qvtest::proc_file_text(fs::path("/proc") / std::to_string(pid) / "stat");
    const auto name_end = stat.rfind(')');
    char state = 0;
    int parent = 0;
    if (name_end == std::string::npos || std::sscanf(stat.c_str() + name_end + 1, " %c %d", &state, &parent) != 2)
        return 0;
    return parent;
}

// The processor time a process has used, in clock ticks.
long ticks_of(int pid) {
    const std::string stat = qvtest::proc_file_text(fs::path("/proc") / std::to_string(pid) / "stat");
    const auto name_end = stat.rfind(')');
    if (name_end == std::string::npos) return 0;
    std::istringstream fields(stat.substr(name_end + 2));
    std::string field;
    long ticks = 0;
    // The state is the third field; utime and stime the fourteenth and fifteenth.
    for (int n = 3; n <= 15 && fields >> field; n++)
        if (n >= 14) ticks += std::atol(field.c_str());
    return ticks;
}

// The session's driver: the daemon's child of that name, not the engine group's keeper,
// which the driver forks without a program of its own, and which a number given again
// may list first. `other_than`, a driver killed already, is listed until the kernel has
// torn it down, which a loaded machine may not have done yet. 0 when there is none.
int daemons_driver(Project& p, int other_than = 0) {
    for (int pid : processes_under(p.dir()))
        if (pid != other_than && comm_of(pid) == "quarvelle-headl" && parent_of(pid) == p.host().pid()) return pid;
    return 0;
}

// Waits for `done`, up to `bound`: whether it came.
bool within(std::chrono::milliseconds bound, const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (!done() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    return done();
}

// A figure whose PostScript never ends keeps Ghostscript busy, and its keeper is killed (as
// an administrator, the OOM killer or a crash would), or the driver is killed together with
// the daemon: nothing of the conversion runs 3 s later, and after the next open and a close
// nothing of the session is left.
TEST(PreviewPrograms, NothingOfAConversionOutlivesItsKeeperOrTheDriverWithTheDaemon) {
    for (const char* tool : {"xelatex", "gs"})
        if (!qvtest::reference_available(tool)) return;
    for (const bool keeper_only : {true, false}) {
        SCOPED_TRACE(keeper_only ? "the keeper killed" : "the driver and the daemon killed");
        Project p("gs-keeper");
        ASSERT_EQ(p.open().value("ok", false), true);
        ASSERT_EQ(p.stage({{"main.tex", figure_document(true)}, {"loop.eps", kNeverEndingEps}}).value("ok", false),
                  true);
        p.host().send({{"op", "compile"}, {"op_id", "c"}, {"edit_id", "e-c"}, {"wait", "fast"}});
        // The preview's Ghostscript, not the authoritative build's, which runs under dvipdfmx.
        int gs = 0;
        ASSERT_TRUE(within(120s,
                           [&] {
                               for (int pid : processes_under(p.dir()))
                                   if (comm_of(pid) == "gs" && comm_of(parent_of(pid)) == "quarvelle-headl") gs = pid;
                               return gs != 0;
                           }))
            << "the preview's Ghostscript never started\n"
            << p.host().stderr_text();
        // Past its start (it has opened its files) and into the loop.
        ASSERT_TRUE(within(120s, [&] { return ticks_of(gs) >= 50; })) << "Ghostscript does not spin";
        const int keeper = parent_of(gs);
        const int driver = parent_of(keeper);
        ASSERT_EQ(getpgid(gs), keeper) << "Ghostscript runs in its keeper's group";
        if (keeper_only) {
            ASSERT_EQ(::kill(keeper, SIGKILL), 0);
        } else {
            ASSERT_EQ(comm_of(driver), "quarvelle-headl");
            ::kill(driver, SIGKILL);
            ::kill(p.host().pid(), SIGKILL);
        }
        EXPECT_TRUE(within(3s, [&] { return live_in_group(keeper).empty(); }))
            << live_in_group(keeper).size() << " process(es) of the conversion left 3 s after the kill";
        if (!keeper_only) {
            p.host().end_and_wait(SIGKILL, 30s);
            ASSERT_TRUE(killed_daemons_programs_ended(p.dir())) << "the killed daemon's programs ran on";
            p.restart();
            ASSERT_EQ(p.op({{"op", "open"}, {"project_id", "e2e"}, {"root", "main.tex"}}, 180s).value("ok", false),
                      true);
        }
        EXPECT_EQ(p.close(), 0) << p.host().stderr_text();
        EXPECT_EQ(left_after_close(p.dir()), std::vector<std::string>{}) << "processes left after close";
    }
}

// The previewtmp/ folders of the running daemon's drivers ("<daemon pid>-<n>").
std::set<std::string> driver_folders(Project& p) {
    std::set<std::string> out;
    std::error_code ec;
    for (fs::directory_iterator it(session_of(p) / "previewtmp", ec), end; !ec && it != end; it.increment(ec))
        out.insert(it->path().filename().string());
    return out;
}

// The daemon ends a driver that died (here killed) and starts another at the next compile:
// the dead driver's temporary folder goes as the daemon reaps it, while the session lives
// on, not only at the close or the next open, which empty the whole of previewtmp/.
TEST(PreviewPrograms, ADriversTemporaryFolderGoesAsTheDaemonReapsIt) {
    if (!qvtest::reference_available("xelatex")) return;
    Project p("driver-tmp");
    ASSERT_EQ(p.open().value("ok", false), true);
    ASSERT_EQ(p.stage({{"main.tex", figure_document(false)}}).value("ok", false), true);
    ASSERT_EQ(p.first_compile().value("fast_status", ""), "ok") << p.host().stderr_text();
    const std::set<std::string> first = driver_folders(p);
    ASSERT_EQ(first.size(), 1u);
    const int driver = daemons_driver(p);
    ASSERT_GT(driver, 0);
    ASSERT_EQ(::kill(driver, SIGKILL), 0);
    ASSERT_EQ(p.stage({{"main.tex", replaced(figure_document(false), "none", "none again")}}).value("ok", false), true);
    // A compile that reaches the driver before the daemon has seen it die is answered
    // degraded; the daemon starts another as it sees it die, which answers the next.
    json answer = json::object();
    for (int i = 0; i < 5 && answer.value("fast_status", "") != "ok"; i++) answer = p.first_compile();
    ASSERT_EQ(answer.value("fast_status", ""), "ok") << answer.dump() << "\n" << p.host().stderr_text();
    ASSERT_GT(daemons_driver(p, driver), 0) << "no driver started again";
    // The reap comes after the daemon has seen the driver's group end, which its own
    // sweep waits for.
    EXPECT_TRUE(within(60s, [&] { return driver_folders(p).count(*first.begin()) == 0; }))
        << "the dead driver's folder " << *first.begin() << " is kept";
    EXPECT_EQ(driver_folders(p).size(), 1u) << "the running driver's folder alone";
    EXPECT_EQ(p.close(), 0) << p.host().stderr_text();
    EXPECT_EQ(left_after_close(p.dir()), std::vector<std::string>{}) << "processes left after close";
}

}  // namespace
