// The property of rollback: after any series of edits, the output the driver
// holds once the engine has finished equals a fresh run's on the final files,
// byte for byte (XDV, SyncTeX, log). Seeded random scripts of ~50 edits (inserts
// and deletes in the main and input files, a missing file created, an open one
// deleted, a case variant appearing), stepping a random stretch between edits;
// the chaos variant also kills random snapshot processes. A failure names its
// seed: QVL_ROLLBACK_SEED=<seed> replays just that one.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <random>
#include <string>

#include "context.h"
#include "editor_messages.h"
#include "engine_tex.h"
#include "incremental_support.h"
#include "qvtest/support.h"

namespace {

namespace fs = std::filesystem;

struct Params {
    bool chaos;
    const char* name;
};

class RollbackProperty : public ::testing::TestWithParam<Params> {
protected:
    void SetUp() override {
        qvl_process_init(0, nullptr);
        old_cwd = fs::current_path();
        messages = std::tmpfile();
        editor_set_output(messages);
    }
    void TearDown() override {
        editor_set_output(stdout);
        std::fclose(messages);
        fs::current_path(old_cwd);
        qvl_drop_ctx(ctx);
    }

    // One script; true when it held. `log` says what happened, for the report.
    bool run_seed(uint32_t seed, bool chaos, std::string* log) {
        qvtest::TempDir dir;
        fs::current_path(dir.path());
        inctest::Script script(seed);
        script.write_all(dir.path());
        std::mt19937 rng(seed * 7919u + 1);
        tex_engine* e = inctest::make_engine(ctx);
        // Killed snapshots are not an engine that keeps crashing: a clock that
        // runs a minute per reading keeps the death rule out of the chaos.
        if (chaos) e->backend->now = [] {
            static uint64_t t = 0;
            return t += 61'000'000'000ull;
        };
        e->base.cls->step(&e->base, ctx, 1);
        int most_processes = 0;
        for (int i = 0; i < 50; i++) {
            inctest::steps(ctx, e, static_cast<int>(rng() % 120));
            if (e->process_count > most_processes) most_processes = e->process_count;
            if (chaos && e->process_count > 1 && rng() % 3 == 0) {
                engine_process& victim = e->processes[rng() % static_cast<uint32_t>(e->process_count - 1)];
                if (victim.pid > 0) kill(victim.pid, SIGKILL);
                *log += "kill a snapshot; ";
            }
            *log += script.edit(dir.path()) + "; ";
            inctest::rescan(ctx, e);
        }
        bool ended = inctest::run_to_end(ctx, e);
        inctest::Outputs incremental = inctest::outputs(e);
        int relaunches = e->relaunches;
        inctest::destroy(ctx, e);
        tex_engine* fresh = inctest::make_engine(ctx);
        bool fresh_ended = inctest::run_to_end(ctx, fresh);
        inctest::Outputs expected = inctest::outputs(fresh);
        inctest::destroy(ctx, fresh);
        fs::current_path(old_cwd);
        EXPECT_TRUE(ended) << "seed " << seed;
        EXPECT_TRUE(fresh_ended) << "seed " << seed;
        EXPECT_EQ(relaunches, 0) << "seed " << seed << ": a rollback found a trace that does not add up";
        EXPECT_LE(most_processes, ENGINE_MAX_PROCESSES) << "seed " << seed;
        EXPECT_EQ(incremental.xdv, expected.xdv) << "seed " << seed;
        EXPECT_EQ(incremental.synctex, expected.synctex) << "seed " << seed;
        EXPECT_PRED_FORMAT2(qvtest::SameText, incremental.log, expected.log) << "seed " << seed;
        return ended && relaunches == 0 && incremental == expected;
    }

    fs::path old_cwd;
    qvl_ctx* ctx = qvl_new_ctx();
    FILE* messages = nullptr;
};

TEST_P(RollbackProperty, IncrementalEqualsFromScratch) {
    const Params& p = GetParam();
    std::vector<uint32_t> seeds;
    if (const char* one = std::getenv("QVL_ROLLBACK_SEED")) {
        seeds.push_back(static_cast<uint32_t>(std::strtoul(one, nullptr, 10)));
    } else {
        uint32_t base = p.chaos ? 1000 : 1;
        for (uint32_t s = base; s < base + 8; s++) seeds.push_back(s);
    }
    inctest::run_seeds(seeds, "QVL_ROLLBACK_SEED",
                       [&](uint32_t seed, std::string* log) { return run_seed(seed, p.chaos, log); });
}

INSTANTIATE_TEST_SUITE_P(Scripts, RollbackProperty,
                         ::testing::Values(Params{false, "edits"}, Params{true, "chaos"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
