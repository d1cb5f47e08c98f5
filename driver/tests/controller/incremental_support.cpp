/*
 * Drives a TeX engine through its class table and supplies the random documents and edits for
 * testing its incremental runs. A Script built from a seed writes its files, and each edit changes
 * one of them on disk; rescan then lets the engine notice, and stepping it to the end makes its
 * outputs ready to compare. File times come from one counter shared by the whole process, so a
 * rewrite shows up as a new time. The seed loop wraps such scripts and checks that no child
 * process or descriptor outlives them.
 */
#include "incremental_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>

#include "engine_tex.h"
#include "platform.h"
#include "qvtest/support.h"

namespace inctest {

namespace fs = std::filesystem;

tex_engine* make_engine(qvl_ctx* ctx, const char* document, const char* program) {
    std::string path = qvtest::program(program).string();
    tex_engine* e = as_tex_engine(qvl_create_tex_engine(ctx, path.c_str(), true, false, "\0", document, nullptr));
    if (std::string(program) == "fake-xetex") e->progress_units = FAKE_PROGRESS_UNITS;
    return e;
}

void destroy(qvl_ctx* ctx, tex_engine* e) { e->base.cls->destroy(&e->base, ctx); }

// The first step passes 1 and the later ones 0, until the status is no longer 0. The deadline is
// looked at between steps, so one long step can overrun it. On false the engine is still running
// and the caller still has to destroy it.
bool run_to_end(qvl_ctx* ctx, tex_engine* e, int timeout_s) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
    e->base.cls->step(&e->base, ctx, 1);
    while (e->base.cls->get_status(&e->base) == 0) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        e->base.cls->step(&e->base, ctx, 0);
    }
    return true;
}

void steps(qvl_ctx* ctx, tex_engine* e, int n) {
    for (int i = 0; i < n && e->base.cls->get_status(&e->base) == 0; i++) e->base.cls->step(&e->base, ctx, 0);
}

// The three change calls form one bracket and must run in this order. The engine is stepped with 1
// just when end_changes reports a change; otherwise it stays where it was and 0 is returned.
int rescan(qvl_ctx* ctx, tex_engine* e) {
    e->base.cls->begin_changes(&e->base, ctx);
    e->base.cls->detect_changes(&e->base, ctx);
    int changed = e->base.cls->end_changes(&e->base, ctx);
    if (changed) e->base.cls->step(&e->base, ctx, 1);
    return changed;
}

Outputs outputs(tex_engine* e, const char* job) {
    auto text = [&](const std::string& name) {
        fileentry* f = engine_file_as_read(e, name.c_str());  // the engine's own outputs, by role
        // The length is passed explicitly because XDV data contains zero bytes. A file without
        // engine data gives an empty string, so a missing output and an empty one compare equal.
        return f && f->engine ? std::string(reinterpret_cast<char*>(f->engine->data), f->engine->len) : std::string();
    };
    std::string j = job;
    return {text(j + ".xdv"), text(j + ".synctex"), text(j + ".log")};
}

void write_file(const fs::path& path, const std::string& text) {
    // Each write gets a modification time one second after the previous one, whichever file it
    // goes to, so two rewrites within one clock tick still differ. UTIME_OMIT leaves the access
    // time alone.
    static int64_t stamp = 1'500'000'000;
    qvtest::write_file(path, text);
    timespec times[2] = {{0, UTIME_OMIT}, {++stamp, 0}};
    utimensat(AT_FDCWD, path.c_str(), times, 0);
}

// Polls up to 3000 times, 10 ms apart, so about 30 seconds of sleep at most. WNOWAIT leaves an
// ended child waitable, so this probe does not take the exit status from the driver's own reaping.
// ECHILD means that no child is left and gives 0.
int child_left_after_reaping() {
    for (int i = 0; i < 3000; i++) {
        qvl_reap_children();
        qvl_collect_dropped();
        siginfo_t info{};
        if (waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == -1 && errno == ECHILD) return 0;
        usleep(10000);
    }
    siginfo_t left{};
    waitid(P_ALL, 0, &left, WEXITED | WNOHANG | WNOWAIT);
    // A nonzero pid is a child that ended but was not reaped; -1 stands for one that is still
    // running.
    return left.si_pid != 0 ? left.si_pid : -1;
}

void run_seeds(const std::vector<uint32_t>& seeds, const char* replay_variable,
               const std::function<bool(uint32_t seed, std::string* log)>& run_seed) {
    // Counted before the first seed, as the baseline for the check at the end. A failing seed
    // breaks out of the loop instead of returning, so both leak checks still run.
    const int descriptors = open_descriptors();
    for (uint32_t seed : seeds) {
        std::string log;
        if (!run_seed(seed, &log)) {
            ADD_FAILURE() << "replay with " << replay_variable << "=" << seed << "\nedits: " << log;
            break;
        }
    }
    // Every engine process ends and is reaped: no child is left, dead or alive.
    EXPECT_EQ(child_left_after_reaping(), 0) << "an engine process is left";
    // Counted once the dropped processes are collected: each holds a descriptor until then.
    EXPECT_EQ(open_descriptors(), descriptors) << "descriptors leaked over the scripts";
}

// Skips the dot entries. With descriptors 0, 1 and 2 open the listing shows four, the fourth being
// the directory itself, and the result is 3.
int open_descriptors() {
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    if (!d) return -1;
    while (dirent* ent = readdir(d))
        if (ent->d_name[0] != '.') n++;
    closedir(d);
    return n - 1;  // the listing's own descriptor
}

// The order of files_ is fixed, since edit() addresses them by index: 0 doc, 1 chap1, 2 chap2, 3
// extra, 4 case. The insertions shift one another: chap1 goes in at 3 and chap2 at 8, then the
// line put in at 2 moves them to 4 and 9.
Script::Script(uint32_t seed) : rng_(seed) {
    File doc{"doc.tex", {}};
    for (int i = 0; i < 12; i++) doc.lines.push_back(random_line());
    doc.lines.insert(doc.lines.begin() + 3, "input chap1.tex");
    doc.lines.insert(doc.lines.begin() + 8, "input chap2.tex");
    // Where the driver takes its body snapshot (a line the fake engine passes over).
    doc.lines.insert(doc.lines.begin() + 2, "\\begin{document}");
    doc.lines.push_back("input extra.tex");  // looked for, missing at first
    doc.lines.push_back("input Case.tex");   // only a case variant may exist
    files_.push_back(doc);
    for (const char* name : {"chap1.tex", "chap2.tex"}) {
        File f{name, {}};
        for (int i = 0; i < 10; i++) f.lines.push_back(random_line());
        files_.push_back(f);
    }
    files_.push_back({"extra.tex", {"text extra material", "page"}, false});
    files_.push_back({"case.tex", {"text case variant"}, false});
}

// One line in ten is a page break. The others end in a running counter, so an inserted text line
// differs from those already generated even when its words repeat.
std::string Script::random_line() {
    static const char* words[] = {"alpha", "beta", "gamma", "delta", "epsilon", "zeta", "eta", "theta"};
    int kind = static_cast<int>(rng_() % 10);
    if (kind == 0) return "page";
    std::string line = "text";
    int n = 1 + static_cast<int>(rng_() % 8);
    for (int i = 0; i < n; i++) line += std::string(" ") + words[rng_() % 8];
    line += " " + std::to_string(counter_++);
    return line;
}

void Script::write(const fs::path& dir, const File& f) {
    if (!f.present) {
        std::error_code ec;
        fs::remove(dir / f.name, ec);
        return;
    }
    std::string text;
    for (const std::string& l : f.lines) text += l + "\n";
    write_file(dir / f.name, text);
}

void Script::write_all(const fs::path& dir) {
    for (const File& f : files_) write(dir, f);
}

// Changes one file and returns a description for the log. Of 20 kinds, 0 to 2 toggle a file's
// presence, 3 to 11 insert a line and 12 to 19 delete one where that is allowed.
std::string Script::edit(const fs::path& dir) {
    int kind = static_cast<int>(rng_() % 20);
    if (kind == 0) {  // the missing file appears, or goes again
        File& f = files_[3];
        f.present = !f.present;
        write(dir, f);
        return f.present ? "create extra.tex" : "delete extra.tex";
    }
    if (kind == 1) {  // a case variant of a name the engine looked for
        File& f = files_[4];
        f.present = !f.present;
        write(dir, f);
        return f.present ? "create case.tex" : "delete case.tex";
    }
    if (kind == 2) {  // an open file deleted, or back
        File& f = files_[2];
        f.present = !f.present;
        write(dir, f);
        return f.present ? "restore chap2.tex" : "delete chap2.tex";
    }
    File& f = files_[rng_() % 3];
    // Of these three only chap2.tex can be absent. Its lines were kept in memory, so it comes back
    // with the same text under a new time.
    if (!f.present) {
        f.present = true;
        write(dir, f);
        return "restore " + f.name;
    }
    size_t at = f.lines.empty() ? 0 : rng_() % (f.lines.size() + 1);
    std::string what;
    bool protected_line = at < f.lines.size() && f.lines[at].rfind("input ", 0) == 0;
    // Lines that start with "input " are not deleted, so the document keeps reading its chapters,
    // and a file with fewer than three lines only grows.
    if (kind < 12 || f.lines.size() < 3 || protected_line) {
        f.lines.insert(f.lines.begin() + static_cast<long>(at), random_line());
        what = "insert";
    } else {
        // A position at the end names no line, so it moves back to the last one, which the test
        // above did not cover. In the initial doc.tex of 17 lines, 17 becomes 16, an input line,
        // hence the second check.
        if (at == f.lines.size()) at--;
        if (f.lines[at].rfind("input ", 0) == 0) {
            f.lines.insert(f.lines.begin() + static_cast<long>(at), random_line());
            what = "insert";
        } else {
            f.lines.erase(f.lines.begin() + static_cast<long>(at));
            what = "delete";
        }
    }
    write(dir, f);
    return what + " line " + std::to_string(at) + " of " + f.name;
}

}  // namespace inctest
