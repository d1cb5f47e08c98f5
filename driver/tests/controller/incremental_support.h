// The fake engine under the TeX controller, edited on disk between steps: the
// harness of the checks that incremental output equals a from-scratch run's.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "context.h"

struct tex_engine;

namespace inctest {

struct Outputs {
    std::string xdv, synctex, log;
    bool operator==(const Outputs&) const = default;
};

// The progress threshold at the fake engine's scale: its clock counts bytes read
// (a page 1000) and its documents are a few kilobytes, so that snapshots are
// taken every few lines, the stack fills and is thinned.
constexpr int32_t FAKE_PROGRESS_UNITS = 500;

// A TeX engine on the fake engine program (progress threshold FAKE_PROGRESS_UNITS)
// or on another engine program of the build (the driver's threshold); the document
// is read from the current directory.
tex_engine* make_engine(qvl_ctx* ctx, const char* document = "doc.tex", const char* program = "fake-xetex");
void destroy(qvl_ctx* ctx, tex_engine* e);
// Steps until the engine stops (or timeout_s pass); false when it was still running.
// The bound catches a hang: a loaded sanitizer run took over 20 s for a 300-line
// document with its rollbacks.
bool run_to_end(qvl_ctx* ctx, tex_engine* e, int timeout_s = 180);
// Up to n steps.
void steps(qvl_ctx* ctx, tex_engine* e, int n);
// One change batch with a disk scan, as the main loop runs it after a rescan;
// a rollback restarts stepping. Returns end_changes' result.
int rescan(qvl_ctx* ctx, tex_engine* e);
Outputs outputs(tex_engine* e, const char* job = "doc");
// Writes a file with a modification time of its own, so that a rescan sees the
// change even within one clock tick.
void write_file(const std::filesystem::path& path, const std::string& text);
// Descriptors open in this process.
int open_descriptors();
// Reaps and collects until no child of this process is left, dead or alive; the pid
// of a child still left after a generous 30 s, or 0. Destroying the engine kills and
// waits for every process it knows, so this normally holds at the first look; the
// bound only keeps a stray process the engine never announced from hanging the test.
int child_left_after_reaping();

// Runs one edit script per seed until one fails (naming the variable that replays
// it), then checks that every engine process ended and no descriptor was left.
void run_seeds(const std::vector<uint32_t>& seeds, const char* replay_variable,
               const std::function<bool(uint32_t seed, std::string* log)>& run_seed);

// A small document of the fake engine's line language over a main file and a
// few input files, edited at random.
class Script {
public:
    explicit Script(uint32_t seed);
    // Writes every file of the starting document.
    void write_all(const std::filesystem::path& dir);
    // Applies one random edit on disk; returns what it did.
    std::string edit(const std::filesystem::path& dir);

private:
    struct File {
        std::string name;
        std::vector<std::string> lines;
        bool present = true;
    };
    std::string random_line();
    void write(const std::filesystem::path& dir, const File& f);
    std::mt19937 rng_;
    std::vector<File> files_;
    int counter_ = 0;
};

}  // namespace inctest
