// An .aux refresh with the real engine: the host rewrites the job's .aux on disk (as
// the daemon does once an authoritative build has published it) and rescans. LaTeX
// reads the .aux while it runs the "\begin{document}" line, before the body snapshot;
// the driver resumes the snapshot taken where that line is read rather than
// launching the engine again, and the result equals a fresh run over the new files.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "context.h"
#include "editor_messages.h"
#include "engine_tex.h"
#include "incremental_support.h"
#include "qvtest/support.h"
#include "real_engine_fixture.h"
#include "snapshot_policy.h"

namespace {

namespace fs = std::filesystem;

class AuxRefresh : public inctest::RealEngineFixture<> {
protected:
    void SetUp() override {
        RealEngineFixture::SetUp();
        fs::current_path(dir_.path());
    }

    // What a run from scratch over the files as they are now gives.
    inctest::Outputs fresh_run() {
        tex_engine* fresh = inctest::make_engine(ctx, "doc.tex", "quarvelle-xetex");
        EXPECT_TRUE(inctest::run_to_end(ctx, fresh));
        inctest::Outputs out = inctest::outputs(fresh);
        inctest::destroy(ctx, fresh);
        return out;
    }

    qvtest::TempDir dir_{"aux-refresh"};
};

// Three sections on pages of their own, each referring to the next one: the
// references resolve only once the .aux holds the labels.
std::string document(const std::string& preamble) {
    std::string tex = preamble + "\\begin{document}\n";
    for (int s = 1; s <= 3; s++) {
        tex += "\\section{Part " + std::to_string(s) + "}\\label{s" + std::to_string(s) + "}\n";
        tex += "This part comes before part~\\ref{s" + std::to_string(s % 3 + 1) + "} on page~\\pageref{s" +
               std::to_string(s % 3 + 1) + "}.\n\\newpage\n";
    }
    return tex + "\\end{document}\n";
}

std::string engine_text(tex_engine* e, const char* name) {
    fileentry* f = engine_file_as_read(e, name);  // the engine's own outputs, by role
    return f && f->engine ? std::string(reinterpret_cast<char*>(f->engine->data), f->engine->len) : std::string();
}

bool holds_start_point(const tex_engine* e, uint8_t point) {
    for (int k = 0; k + 1 < e->process_count; k++)
        if (e->processes[k].start_point == point) return true;
    return false;
}

// The .aux starts as the daemon seeds it; after the first run the host writes the one
// the run made (the references then resolve), then one with a label moved. Each
// refresh resumes a snapshot (no new launch) and ends as a fresh run over the same
// files does. The begin line follows the class line directly (LaTeX reads it while it
// looks for the class's optional date, before the class is loaded) or a preamble.
TEST_F(AuxRefresh, ARefreshedAuxResumesTheSnapshotAtTheBeginLine) {
    QVTEST_REQUIRE_PROGRAM("kpsewhich");
    const char* preambles[] = {
        "\\documentclass{article}\n",
        "\\documentclass{article}\n\\usepackage{amsmath}\n\\newcommand\\word{river}\n% a comment\n",
    };
    for (const char* preamble : preambles) {
        SCOPED_TRACE(preamble);
        inctest::write_file(dir_ / "doc.tex", document(preamble));
        inctest::write_file(dir_ / "doc.aux", "\\relax \n");
        tex_engine* e = inctest::make_engine(ctx, "doc.tex", "quarvelle-xetex");
        ASSERT_TRUE(inctest::run_to_end(ctx, e));
        EXPECT_TRUE(holds_start_point(e, SNAP_START_BEGIN_LINE)) << "no snapshot where the begin line is read";
        EXPECT_TRUE(holds_start_point(e, SNAP_START_BODY)) << "no snapshot at the body";
        const int32_t launches = e->backend->spawn_count;
        const std::string written = engine_text(e, "doc.aux");
        ASSERT_NE(written.find("\\newlabel{s2}"), std::string::npos) << written;
        std::string moved = written;
        moved.replace(moved.find("\\newlabel{s2}"), 13, "\\newlabel{s2}{{7}{9}}\n\\newlabel{old}");
        for (const std::string& aux : {written, moved}) {
            inctest::write_file(dir_ / "doc.aux", aux);
            EXPECT_EQ(inctest::rescan(ctx, e), 1) << "the refreshed .aux was not noticed";
            ASSERT_TRUE(inctest::run_to_end(ctx, e));
            EXPECT_EQ(e->backend->spawn_count, launches) << "the refresh launched the engine again";
            EXPECT_EQ(e->relaunches, 0);
            const inctest::Outputs incremental = inctest::outputs(e);
            const inctest::Outputs expected = fresh_run();
            EXPECT_EQ(incremental.xdv, expected.xdv);
            EXPECT_EQ(incremental.synctex, expected.synctex);
            EXPECT_PRED_FORMAT2(qvtest::SameText, incremental.log, expected.log);
            EXPECT_EQ(expected.log.find("undefined references"), std::string::npos) << "the .aux was not read";
        }
        inctest::destroy(ctx, e);
    }
}

}  // namespace
