// One job's hold on the last good PDF, without TeX: what lies at <job>.pdf while the job
// runs and after it, for each way a route keeps it, whether the job takes a new PDF or not,
// and whether there was a last PDF at all.
#include <gtest/gtest.h>

#include "lastpdf.h"
#include "qvtest/support.h"

namespace {

namespace fs = std::filesystem;
using vornd::auth::LastPdf;
using Keep = LastPdf::Keep;

TEST(LastPdf, KeepsWhatWasThereUnlessTheJobTakesANewOne) {
    const std::string last = "%PDF the last good one", made = "%PDF the job's own";
    enum class End { NoNewPdf, Taken, TakenButGone };
    struct Row {
        const char* name;
        Keep keep;
        bool had_last;
        bool copy_blocked;   // a folder stands where the copy is made
        bool engine_writes;  // the job's engine writes <job>.pdf (a native pass, a DVI pass turned to PDF)
        End end;
        std::optional<std::string> during;  // at <job>.pdf once the hold is made
        std::optional<std::string> after;
    } rows[] = {
        {"in place, no new PDF", Keep::InPlace, true, false, false, End::NoNewPdf, last, last},
        {"in place, a converter's PDF taken", Keep::InPlace, true, false, false, End::Taken, last, made},
        {"in place, a project's first PDF taken", Keep::InPlace, false, false, false, End::Taken, std::nullopt, made},
        {"a copy aside, no new PDF", Keep::CopyAside, true, false, false, End::NoNewPdf, last, last},
        {"a copy aside, a converter's PDF taken", Keep::CopyAside, true, false, false, End::Taken, last, made},
        // Refused, so the job answers without it.
        {"a copy aside, a converter's PDF gone when taken", Keep::CopyAside, true, false, false, End::TakenButGone,
         last, last},
        {"a copy aside, <job>.pdf written by the engine, no new PDF", Keep::CopyAside, true, false, true, End::NoNewPdf,
         last, last},
        {"a copy aside, no last PDF, <job>.pdf written by the engine", Keep::CopyAside, false, false, true,
         End::NoNewPdf, std::nullopt, std::nullopt},
        {"a copy that cannot be made: the PDF itself aside", Keep::CopyAside, true, true, false, End::NoNewPdf,
         std::nullopt, last},
        {"moved aside, no new PDF", Keep::MoveAside, true, false, true, End::NoNewPdf, std::nullopt, last},
        {"moved aside, the engine's PDF taken", Keep::MoveAside, true, false, true, End::Taken, std::nullopt, made},
        {"moved aside, no last PDF and none taken", Keep::MoveAside, false, false, true, End::NoNewPdf, std::nullopt,
         std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        qvtest::TempDir build("lastpdf");
        const fs::path pdf = build / "main.pdf";
        if (row.had_last) qvtest::write_file(pdf, last);
        if (row.copy_blocked) build.write("vornd-keeping.pdf/in-the-way", "");
        {
            LastPdf hold(build.path(), "main", row.keep);
            EXPECT_EQ(qvtest::read_file_if_any(pdf), row.during);
            // The job's own PDF: written in <job>.pdf by its engine, whether or not the job
            // takes it, or beside it by a converter.
            const fs::path own = row.engine_writes ? pdf : vornd::auth::new_pdf_path(build.path());
            if (row.engine_writes || row.end == End::Taken) qvtest::write_file(own, made);
            if (row.end == End::Taken) {
                EXPECT_TRUE(hold.accept(own));
            }
            if (row.end == End::TakenButGone) {
                EXPECT_FALSE(hold.accept(own));
            }
        }
        EXPECT_EQ(qvtest::read_file_if_any(pdf), row.after);
        for (const char* left : {"vornd-new.pdf", "vornd-kept.pdf"}) {
            EXPECT_FALSE(qvtest::read_file_if_any(build / left)) << left << " left";
        }
    }
}

}  // namespace
