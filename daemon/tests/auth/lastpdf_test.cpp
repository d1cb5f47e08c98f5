// One job's hold on the last good PDF, without TeX: what lies at <job>.pdf while the job
// runs and after it, for each way a route keeps it, whether the job takes a new PDF or not,
// whether there was a last PDF at all, and whatever a document wrote at the names of the
// build folder meanwhile.
#include <gtest/gtest.h>

#include <unistd.h>

#include <optional>
#include <random>

#include "lastpdf.h"
#include "owndir.h"
#include "qvtest/small_volume.h"
#include "qvtest/support.h"

namespace {

namespace fs = std::filesystem;
using vornd::auth::LastPdf;
using Keep = LastPdf::Keep;

TEST(LastPdf, KeepsWhatWasThereUnlessTheJobTakesANewOne) {
    const std::string last = "%PDF the last good one", made = "%PDF the job's own", text = "what a document wrote\n";
    enum class End { NoNewPdf, Taken, TakenButGone };
    struct Row {
        const char* name;
        Keep keep;
        bool had_last;
        bool copy_blocked;   // the volume takes no copy of it
        bool engine_writes;  // the job's engine writes <job>.pdf (a native pass, a DVI pass turned to PDF)
        End end;
        std::optional<std::string> during;  // at <job>.pdf once the hold is made
        std::optional<std::string> after;
        const char* document_writes = nullptr;  // a name in the build folder a document writes text to
    } rows[] = {
        {"a copy aside, no new PDF", Keep::CopyAside, true, false, false, End::NoNewPdf, last, last},
        {"a copy aside, a converter's PDF taken", Keep::CopyAside, true, false, false, End::Taken, last, made},
        {"a copy aside, a project's first PDF taken", Keep::CopyAside, false, false, false, End::Taken, std::nullopt,
         made},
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
        // A document's \openout writes any name in its output folder.
        {"a copy aside, a document wrote <job>.pdf, no new PDF", Keep::CopyAside, true, false, false, End::NoNewPdf,
         last, last, "main.pdf"},
        {"a copy aside, a document wrote <job>.pdf, a converter's PDF taken", Keep::CopyAside, true, false, false,
         End::Taken, last, made, "main.pdf"},
        {"a copy aside, no last PDF, a document wrote <job>.pdf", Keep::CopyAside, false, false, false, End::NoNewPdf,
         std::nullopt, std::nullopt, "main.pdf"},
        {"a copy aside, a document wrote vornd-kept.pdf, no new PDF", Keep::CopyAside, true, false, false,
         End::NoNewPdf, last, last, "vornd-kept.pdf"},
        {"a copy aside, a document wrote vornd-keeping.pdf, no new PDF", Keep::CopyAside, true, false, false,
         End::NoNewPdf, last, last, "vornd-keeping.pdf"},
        {"moved aside, a document wrote vornd-kept.pdf, no new PDF", Keep::MoveAside, true, false, true, End::NoNewPdf,
         std::nullopt, last, "vornd-kept.pdf"},
        // A document's Lua writes any name: what it put where the PDF is set aside is none.
        {"no last PDF, a document wrote the name set aside, no new PDF", Keep::CopyAside, false, false, false,
         End::NoNewPdf, std::nullopt, std::nullopt, "../build.tmp.kept.pdf"},
        {"no last PDF, a document wrote the name set aside, a converter's PDF taken", Keep::CopyAside, false, false,
         false, End::Taken, std::nullopt, made, "../build.tmp.kept.pdf"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        qvtest::TempDir dir("lastpdf");
        const fs::path build = dir / "build.tmp";
        fs::create_directories(build);
        fs::create_directories(vornd::auth::job_dir(build));
        const fs::path pdf = build / "main.pdf";
        if (row.had_last) qvtest::write_file(pdf, last);
        {
            std::optional<LastPdf> made_hold;
            {
                std::optional<qvtest::FileSizeLimit> no_room;
                if (row.copy_blocked) no_room.emplace(4);
                made_hold.emplace(build, "main", row.keep);
            }
            LastPdf& hold = *made_hold;
            EXPECT_EQ(qvtest::read_file_if_any(pdf), row.during);
            if (row.document_writes) qvtest::write_file(build / row.document_writes, text);
            // The job's own PDF: written in <job>.pdf by its engine, whether or not the job
            // takes it, or beside it by a converter.
            const fs::path own = row.engine_writes ? pdf : vornd::auth::new_pdf_path(build);
            if (row.engine_writes || row.end == End::Taken) qvtest::write_file(own, made);
            if (row.end == End::Taken) {
                EXPECT_TRUE(hold.accept(own));
            }
            if (row.end == End::TakenButGone) {
                EXPECT_FALSE(hold.accept(own));
            }
        }
        EXPECT_EQ(qvtest::read_file_if_any(pdf), row.after);
        for (const char* left : {"build.tmp.own/job/vornd-new.pdf", "build.tmp.kept.pdf", "build.tmp.keeping.pdf"}) {
            EXPECT_FALSE(qvtest::read_file_if_any(dir / left)) << left << " left";
        }
        // The next start changes nothing of it.
        vornd::auth::take_back_last_pdf(build, "main");
        EXPECT_EQ(qvtest::read_file_if_any(pdf), row.after);
    }
}

// What a job that did not end left of the last PDF's names, as the next session opens or a
// later job starts: the PDF that job set aside is the last good one, whether or not the
// job's note is there (a job that began on a full volume could not write it), and may be
// its only copy: it is put back, never removed.
TEST(LastPdf, WhatAJobSetAsideIsPutBackAtTheNextStart) {
    const std::string last = "%PDF the last good one", text = "what a document wrote\n";
    struct Row {
        const char* name;
        std::optional<std::string> kept;  // at <build>.kept.pdf
        std::optional<std::string> after;
    } rows[] = {
        {"a killed job set the PDF aside", last, last},
        {"a killed job set nothing aside yet", std::nullopt, text},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        qvtest::TempDir dir("lastpdf");
        const fs::path build = dir / "build.tmp";
        fs::create_directories(build);
        fs::create_directories(vornd::auth::job_dir(build));
        qvtest::write_file(build / "main.pdf", text);
        if (row.kept) qvtest::write_file(dir / "build.tmp.kept.pdf", *row.kept);
        qvtest::write_file(vornd::auth::new_pdf_path(build), "%PDF half a new one");
        fs::create_directories(dir / "build.tmp.keeping.pdf" / "a folder in the way");
        vornd::auth::take_back_last_pdf(build, "main");
        EXPECT_EQ(qvtest::read_file_if_any(build / "main.pdf"), row.after);
        for (const char* left : {"build.tmp.own/job/vornd-new.pdf", "build.tmp.kept.pdf", "build.tmp.keeping.pdf"}) {
            EXPECT_FALSE(fs::exists(fs::symlink_status(dir / left))) << left << " left";
        }
    }
}

// The PDF set aside may be the only copy of the last good one: where it cannot be put back
// (the build folder gone, or a file in its place: a document's Lua can do either), it
// stays, whole, and a later start puts it back once the folder is there again.
TEST(LastPdf, WhatIsSetAsideStaysWhenItCannotBePutBack) {
    const std::string last = "%PDF the last good one";
    struct Row {
        const char* name;
        bool at_a_start;    // put back by the next start (take_back_last_pdf), else by the job's end
        bool file_instead;  // a file where the build folder was
    } rows[] = {
        {"a job's end, the build folder gone", false, false},
        {"a job's end, a file in place of the build folder", false, true},
        {"a start, the build folder gone", true, false},
        {"a start, a file in place of the build folder", true, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        qvtest::TempDir dir("lastpdf");
        const fs::path build = dir / "build.tmp", pdf = build / "main.pdf", kept = dir / "build.tmp.kept.pdf";
        fs::create_directories(build);
        qvtest::write_file(pdf, last);
        auto folder_gone = [&] {
            fs::remove_all(build);
            if (row.file_instead) qvtest::write_file(build, "what a document wrote\n");
        };
        if (row.at_a_start) {
            fs::rename(pdf, kept);  // as a killed job left it
            folder_gone();
            vornd::auth::take_back_last_pdf(build, "main");
        } else {
            LastPdf hold(build, "main", Keep::MoveAside);
            ASSERT_EQ(qvtest::read_file_if_any(kept), last);
            folder_gone();
        }
        EXPECT_EQ(qvtest::read_file_if_any(kept), last) << "the only copy of the last good PDF is gone";
        fs::remove_all(build);
        fs::create_directories(build);
        vornd::auth::take_back_last_pdf(build, "main");
        EXPECT_EQ(qvtest::read_file_if_any(pdf), last);
        EXPECT_FALSE(fs::exists(fs::symlink_status(kept)));
    }
}

// A build folder on a volume with less room than the last PDF (4 MiB of it, 1 MiB free), on
// ext4, where a copy cut short by the volume's end was once taken for whole, set aside and
// put back over the PDF, and on a tmpfs: no copy is set aside, the PDF itself is, whole,
// and the job's end puts it back byte for byte over what a document wrote at its name.
TEST(LastPdf, AVolumeWithNoRoomForTheCopySetsThePdfItselfAsideWhole) {
    if (::geteuid() != 0) QVTEST_SKIP_NEEDS_ROOT("a loop device and a mount namespace");
    std::string last(4 << 20, '\0');
    std::mt19937 noise(5);
    for (auto& c : last) c = static_cast<char>(noise() >> 24);
    for (const bool ext4 : {true, false}) {
        SCOPED_TRACE(ext4 ? "ext4" : "a tmpfs");
        qvtest::TempDir dir("lastpdf-volume");
        qvtest::SmallVolume volume;
        const std::string refused =
            ext4 ? volume.mount_ext4_at(dir.path(), 16 << 20) : volume.mount_at(dir.path(), "size=16m");
        if (!refused.empty()) QVTEST_SKIP_NO_VOLUME(refused);
        const fs::path build = dir / "build.tmp", pdf = build / "main.pdf", kept = dir / "build.tmp.kept.pdf";
        fs::create_directories(build);
        qvtest::write_file(pdf, last);
        ASSERT_TRUE(qvtest::fill_but(dir.path(), 1 << 20));
        ::sync();
        {
            LastPdf hold(build, "main", Keep::CopyAside);
            const auto set_aside = qvtest::read_file_if_any(kept);
            ASSERT_TRUE(set_aside) << "nothing set aside";
            EXPECT_EQ(set_aside->size(), last.size());
            EXPECT_TRUE(*set_aside == last) << "what is set aside is not the last PDF";
            EXPECT_FALSE(fs::exists(pdf)) << "a copy set aside";
            qvtest::write_file(pdf, "what a document wrote\n");
        }
        const auto after = qvtest::read_file_if_any(pdf);
        ASSERT_TRUE(after) << "no PDF after the job";
        EXPECT_EQ(after->size(), last.size());
        EXPECT_TRUE(*after == last) << "the last PDF is not what it was";
        for (const char* left : {"build.tmp.kept.pdf", "build.tmp.keeping.pdf"})
            EXPECT_FALSE(fs::exists(dir / left)) << left << " left";
        fs::remove_all(build);
        for (const char* filler : {"filler", "filler-tail"}) fs::remove(dir / filler);
        volume.unmount();
    }
}

}  // namespace
