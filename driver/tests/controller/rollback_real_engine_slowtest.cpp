// The property of rollback with the real engine: after a seeded series of edits to
// a LaTeX document (paragraphs inserted and deleted in the main file and in files it
// inputs, a file it looked for created and removed, an open input file deleted, a
// case variant of a looked-for name appearing), the XDV, SyncTeX and log the driver
// holds once quarvelle-xetex has finished equal a fresh run's on the final files,
// byte for byte, and no rollback ever found a trace that does not add up. Half the
// scripts snapshot often (a small progress threshold, so the stack fills and is
// thinned); the chaos variant also kills random snapshot processes. A failure names
// its seed: QVL_REAL_ROLLBACK_SEED=<seed> replays just that one.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "context.h"
#include "editor_messages.h"
#include "engine_tex.h"
#include "incremental_support.h"
#include "qvtest/support.h"
#include "real_engine_fixture.h"
#include "snapshot_policy.h"

namespace {

namespace fs = std::filesystem;

constexpr int kRunTimeout = 120;  // seconds for one run to its end, on a loaded machine

// A LaTeX article over a main file, two chapters and two files that come and go,
// edited at random a paragraph line at a time.
class LatexScript {
public:
    explicit LatexScript(uint32_t seed) : rng_(seed) {
        File doc{"doc.tex", {}};
        for (int i = 0; i < 6; i++) doc.lines.push_back(random_line());
        doc.lines.insert(doc.lines.begin() + 2, "\\input{chap1}");
        doc.lines.insert(doc.lines.begin() + 5, "\\InputIfFileExists{chap2}{}{}");
        doc.lines.push_back("\\InputIfFileExists{extra}{}{}");  // looked for, missing at first
        doc.lines.push_back("\\InputIfFileExists{Case}{}{}");   // only a case variant may exist
        files_.push_back(doc);
        for (const char* name : {"chap1.tex", "chap2.tex"}) {
            File f{name, {}};
            for (int i = 0; i < 8; i++) f.lines.push_back(random_line());
            files_.push_back(f);
        }
        files_.push_back({"extra.tex", {"Extra material that appears later.", ""}, false});
        files_.push_back({"case.tex", {"A case variant of a looked-for name.", ""}, false});
    }

    void write_all(const fs::path& dir) {
        for (const File& f : files_) write(dir, f);
    }

    // Applies one random edit on disk; returns what it did.
    std::string edit(const fs::path& dir) {
        const int kind = static_cast<int>(rng_() % 20);
        if (kind <= 2) {  // a looked-for file appears or goes; an open one is deleted or back
            File& f = files_[kind == 0 ? 3 : kind == 1 ? 4 : 2];
            f.present = !f.present;
            write(dir, f);
            return (f.present ? "create " : "delete ") + f.name;
        }
        File& f = files_[rng_() % 3];
        if (!f.present) {
            f.present = true;
            write(dir, f);
            return "restore " + f.name;
        }
        size_t at = rng_() % (f.lines.size() + 1);
        const bool structure = at < f.lines.size() && f.lines[at].rfind("\\input", 0) == 0;
        std::string what = "insert";
        if (kind < 13 || f.lines.size() < 3 || structure || at == f.lines.size()) {
            f.lines.insert(f.lines.begin() + static_cast<long>(at), random_line());
        } else {
            f.lines.erase(f.lines.begin() + static_cast<long>(at));
            what = "delete";
        }
        write(dir, f);
        return what + " line " + std::to_string(at) + " of " + f.name;
    }

private:
    struct File {
        std::string name;
        std::vector<std::string> lines;
        bool present = true;
    };

    std::string random_line() {
        static const char* words[] = {"alpha", "beta",  "gamma", "delta",  "epsilon", "river",
                                      "stone", "cloud", "garden", "window", "harbor", "meadow"};
        const int kind = static_cast<int>(rng_() % 12);
        if (kind == 0) return "\\newpage";
        if (kind == 1) return "";
        if (kind == 2) return "\\section{Heading " + std::to_string(counter_++) + "}";
        std::string line = "Words";
        const int n = 20 + static_cast<int>(rng_() % 160);
        for (int i = 0; i < n; i++) line += std::string(" ") + words[rng_() % 12];
        return line + " " + std::to_string(counter_++) + ".";
    }

    void write(const fs::path& dir, const File& f) {
        if (!f.present) {
            std::error_code ec;
            fs::remove(dir / f.name, ec);
            return;
        }
        std::string text;
        if (f.name == "doc.tex") text = "\\documentclass{article}\n\\begin{document}\n";
        for (const std::string& l : f.lines) text += l + "\n";
        if (f.name == "doc.tex") text += "\\end{document}\n";
        inctest::write_file(dir / f.name, text);
    }

    std::mt19937 rng_;
    std::vector<File> files_;
    int counter_ = 0;
};

struct Params {
    bool chaos;
    const char* name;
};

class RealEngineRollback : public inctest::RealEngineFixture<::testing::TestWithParam<Params>> {
protected:
    tex_engine* engine(int32_t progress_units) {
        tex_engine* e = inctest::make_engine(ctx, "doc.tex", "quarvelle-xetex");
        e->progress_units = progress_units;
        return e;
    }

    // One script of 50 edits; true when it held. `log` says what happened.
    bool run_seed(uint32_t seed, bool chaos, std::string* log) {
        qvtest::TempDir dir("real-rollback");
        fs::current_path(dir.path());
        LatexScript script(seed);
        script.write_all(dir.path());
        std::mt19937 rng(seed * 7919u + 1);
        // Even seeds snapshot about once per paragraph: the stack fills and is thinned.
        const int32_t units = seed % 2 == 0 ? 3000 : SNAP_PROGRESS_UNITS;
        *log += "progress units " + std::to_string(units) + "; ";
        tex_engine* e = engine(units);
        // Killed snapshots are not an engine that keeps crashing: a clock that
        // runs a minute per reading keeps the death rule out of the chaos.
        if (chaos) e->backend->now = [] {
            static uint64_t t = 0;
            return t += 61'000'000'000ull;
        };
        e->base.cls->step(&e->base, ctx, 1);
        int most_processes = 0;
        for (int i = 0; i < 50; i++) {
            inctest::steps(ctx, e, static_cast<int>(rng() % 400));
            if (e->process_count > most_processes) most_processes = e->process_count;
            if (chaos && e->process_count > 1 && rng() % 3 == 0) {
                engine_process& victim = e->processes[rng() % static_cast<uint32_t>(e->process_count - 1)];
                if (victim.pid > 0) kill(victim.pid, SIGKILL);
                *log += "kill a snapshot; ";
            }
            *log += script.edit(dir.path()) + "; ";
            inctest::rescan(ctx, e);
        }
        const bool ended = inctest::run_to_end(ctx, e, kRunTimeout);
        if (e->process_count > most_processes) most_processes = e->process_count;
        const inctest::Outputs incremental = inctest::outputs(e);
        const int relaunches = e->relaunches;
        inctest::destroy(ctx, e);
        tex_engine* fresh = engine(SNAP_PROGRESS_UNITS);
        const bool fresh_ended = inctest::run_to_end(ctx, fresh, kRunTimeout);
        const inctest::Outputs expected = inctest::outputs(fresh);
        inctest::destroy(ctx, fresh);
        fs::current_path(old_cwd_);
        EXPECT_TRUE(ended) << "seed " << seed;
        EXPECT_TRUE(fresh_ended) << "seed " << seed;
        EXPECT_EQ(relaunches, 0) << "seed " << seed << ": a rollback found a trace that does not add up";
        EXPECT_LE(most_processes, ENGINE_MAX_PROCESSES) << "seed " << seed;
        EXPECT_NE(expected.log.find("Output written on doc.xdv"), std::string::npos) << "seed " << seed;
        EXPECT_EQ(incremental.xdv, expected.xdv) << "seed " << seed;
        EXPECT_EQ(incremental.synctex, expected.synctex) << "seed " << seed;
        EXPECT_PRED_FORMAT2(qvtest::SameText, incremental.log, expected.log) << "seed " << seed;
        return ended && relaunches == 0 && incremental == expected;
    }
};

TEST_P(RealEngineRollback, IncrementalEqualsFromScratch) {
    QVTEST_REQUIRE_PROGRAM("kpsewhich");
    const Params& p = GetParam();
    std::vector<uint32_t> seeds;
    if (const char* one = std::getenv("QVL_REAL_ROLLBACK_SEED")) {
        seeds.push_back(static_cast<uint32_t>(std::strtoul(one, nullptr, 10)));
    } else if (p.chaos) {
        // Seed 1001 once ended a run truncated when a snapshot killed while frozen
        // was resumed: it runs at every size; --slow adds 1000.
        seeds.push_back(1001);
        if (qvtest::test_size(0, 1)) seeds.push_back(1000);
    } else {
        for (uint32_t s = 1; s < 5; s++) seeds.push_back(s);
    }
    inctest::run_seeds(seeds, "QVL_REAL_ROLLBACK_SEED",
                       [&](uint32_t seed, std::string* log) { return run_seed(seed, p.chaos, log); });
}

class RealEngineIds : public inctest::RealEngineFixture<> {
protected:
    // An engine destroyed however the test ends, so that a failed check leaves no engine
    // process behind for the next repetition.
    std::unique_ptr<tex_engine, std::function<void(tex_engine*)>> engine() {
        return {inctest::make_engine(ctx, "doc.tex", "quarvelle-xetex"),
                [this](tex_engine* e) { inctest::destroy(ctx, e); }};
    }
    // A run makes about 2,400 opens and 1,200 reads through the channel: seconds, many
    // times that on a machine loaded many times over. The bound only catches a hang.
    static constexpr int kIdsRunTimeout = 600;
};

// The engine gives an output's id back at its close, and the next open takes it: here
// a.dat and b.dat take the same id in turn, 600 times each (more opens than there are
// ids), and the document reads a chunk while each is open, so snapshots are taken while
// the id is one file's and the run after them gives it to the other. Edits at three places in the loop (one while
// the run is still going) roll back into it: the driver holds what a fresh run of the
// edited files writes, its pages, SyncTeX, log and both files, and no rollback ever
// found a trace that does not add up.
TEST_F(RealEngineIds, RollbacksAcrossAnIdReusedForAnotherFileEqualAFreshRun) {
    QVTEST_REQUIRE_PROGRAM("kpsewhich");
    qvtest::TempDir dir("real-rollback-ids");
    fs::current_path(dir.path());
    inctest::write_file("doc.tex",
                        "\\documentclass{article}\n\\newwrite\\wa \\newwrite\\wb \\newcount\\cnt\n"
                        "\\begin{document}\n"
                        "\\loop\\advance\\cnt1\n"
                        "\\immediate\\openout\\wa=a.dat \\immediate\\write\\wa{A\\the\\cnt}\n"
                        "\\input{chunk}\n"
                        "\\immediate\\closeout\\wa\n"
                        "\\immediate\\openout\\wb=b.dat \\immediate\\write\\wb{B\\the\\cnt}\n"
                        "\\ifnum\\cnt=150 \\input{mid150}\\fi \\ifnum\\cnt=350 \\input{mid350}\\fi "
                        "\\ifnum\\cnt=550 \\input{mid550}\\fi\n"
                        "\\input{chunk}\n"
                        "\\immediate\\closeout\\wb\n"
                        "\\ifnum\\cnt<600 \\repeat\n"
                        "\\par Last: \\input{a.dat} \\input{b.dat}\n"
                        "\\end{document}\n");
    inctest::write_file("chunk.tex", "w\\the\\cnt\n");
    for (const char* mid : {"mid150", "mid350", "mid550"})
        inctest::write_file(std::string(mid) + ".tex", std::string("Middle ") + mid + ".\n");
    auto written = [](tex_engine* e) {
        std::string files;
        for (const char* name : {"a.dat", "b.dat"}) {
            fileentry* f = engine_file_as_read(e, name);
            files += std::string(name) + ": " +
                     (f && f->engine ? std::string(reinterpret_cast<char*>(f->engine->data), f->engine->len) : "");
        }
        return files;
    };

    auto owned = engine();
    tex_engine* e = owned.get();
    ASSERT_TRUE(inctest::run_to_end(ctx, e, kIdsRunTimeout));
    ASSERT_NE(inctest::outputs(e).log.find("Output written on doc.xdv"), std::string::npos)
        << inctest::outputs(e).log.substr(0, 3000);
    EXPECT_EQ(written(e), "a.dat: A600\nb.dat: B600\n");
    struct Edit {
        const char* file;
        int steps_after;  // steps of the engine after the edit; -1: to the end
    } edits[] = {{"mid350", -1}, {"mid550", 300}, {"mid150", -1}};
    int version = 0;
    for (const Edit& edit : edits) {
        SCOPED_TRACE(edit.file);
        inctest::write_file(std::string(edit.file) + ".tex",
                            "Edited " + std::string(edit.file) + ", version " + std::to_string(++version) + ".\n");
        EXPECT_EQ(inctest::rescan(ctx, e), 1) << "rolled back";
        if (edit.steps_after >= 0) {
            inctest::steps(ctx, e, edit.steps_after);
        } else {
            ASSERT_TRUE(inctest::run_to_end(ctx, e, kIdsRunTimeout));
        }
    }
    const inctest::Outputs incremental = inctest::outputs(e);
    const std::string incremental_files = written(e);
    EXPECT_EQ(e->relaunches, 0) << "a rollback found a trace that does not add up";
    owned.reset();

    auto fresh = engine();
    ASSERT_TRUE(inctest::run_to_end(ctx, fresh.get(), kIdsRunTimeout));
    const inctest::Outputs expected = inctest::outputs(fresh.get());
    const std::string expected_files = written(fresh.get());
    fresh.reset();
    EXPECT_NE(expected.log.find("Output written on doc.xdv"), std::string::npos);
    EXPECT_EQ(expected_files, "a.dat: A600\nb.dat: B600\n");
    EXPECT_EQ(incremental_files, expected_files);
    EXPECT_EQ(incremental.xdv, expected.xdv);
    EXPECT_EQ(incremental.synctex, expected.synctex);
    EXPECT_PRED_FORMAT2(qvtest::SameText, incremental.log, expected.log);
    EXPECT_EQ(inctest::child_left_after_reaping(), 0);
}

INSTANTIATE_TEST_SUITE_P(Scripts, RealEngineRollback,
                         ::testing::Values(Params{false, "edits"}, Params{true, "chaos"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
