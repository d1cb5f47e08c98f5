// The publish worker's decisions on real family folders: unchanged, published, held and
// adopted families, the hold streak, stale files, and a failed copy.
#include <gtest/gtest.h>

#include <filesystem>

#include "publish_worker.h"
#include "qvtest/support.h"

namespace {

namespace fs = std::filesystem;
using vornd::server::HoldSnapshot;
using vornd::server::PublishRequest;
using vornd::server::PubResult;
using D = PubResult::Decision;

// The same two citations stand in each of these three texts, and the \bibcite lines make the
// difference. Against kGoodAux as the published text, kLostAux loses knuth and lamport, and
// kLostOneAux loses lamport alone.
constexpr const char* kGoodAux =
    "\\relax\n\\citation{knuth}\n\\citation{lamport}\n\\bibcite{knuth}{1}\n\\bibcite{lamport}{2}\n";
constexpr const char* kLostAux = "\\relax\n\\citation{knuth}\n\\citation{lamport}\n";
constexpr const char* kLostOneAux = "\\relax\n\\citation{knuth}\n\\citation{lamport}\n\\bibcite{knuth}{1}\n";

// A published folder and a new output folder side by side, each with its own main.aux. The members
// are initialized in the order they are declared, so tmp has to stay above build and out, whose
// paths are taken from it.
struct Dirs {
    qvtest::TempDir tmp{"v7-publish"};
    fs::path build = tmp.path() / "build", out = tmp.path() / "build.tmp";
    Dirs(const std::string& published_aux, const std::string& new_aux) {
        fs::create_directories(build);
        fs::create_directories(out);
        qvtest::write_file(build / "main.aux", published_aux);
        qvtest::write_file(out / "main.aux", new_aux);
    }
    // The default exit status of 1 stands for a failed bibtex run, which lets lost citations hold
    // the family back. Tests that expect a plain publish pass 0.
    PublishRequest req(std::optional<std::int32_t> bib_exit = 1) const {
        PublishRequest r;
        r.published_dir = build;
        r.output_dir = out;
        r.auth_id = "a1";
        r.covered_edit_id = "e1";
        r.bib_tool = "bibtex";
        r.bib_exit = bib_exit;
        r.settled = true;
        return r;
    }
};

TEST(PublishWorker, IdenticalFamiliesAreUnchangedAndNothingIsWritten) {
    Dirs d(kGoodAux, kGoodAux);
    auto r = vornd::server::run_publish(d.req(0));
    EXPECT_EQ(r.decision, D::Unchanged);
    EXPECT_TRUE(r.changed.empty());
    EXPECT_FALSE(r.error);
}

TEST(PublishWorker, ACleanFamilyIsPublishedAndStaleFilesGo) {
    Dirs d(kGoodAux, kGoodAux + std::string("% new\n"));
    // main.toc has no counterpart in the output folder, so publishing removes it and reports it in
    // removed, apart from changed.
    qvtest::write_file(d.build / "main.toc", "stale");
    auto r = vornd::server::run_publish(d.req(0));
    EXPECT_EQ(r.decision, D::Published);
    EXPECT_EQ(r.changed, std::vector<std::string>{"main.aux"});
    EXPECT_EQ(r.removed, std::vector<std::string>{"main.toc"});
    EXPECT_EQ(qvtest::read_file(d.build / "main.aux"), qvtest::read_file(d.out / "main.aux"));
    EXPECT_FALSE(fs::exists(d.build / "main.toc"));
}

TEST(PublishWorker, LostCitationsWithBibtexExitZeroAreTheAuthorsEdit) {
    Dirs d(kGoodAux, kLostAux);
    // The same loss with exit status 1 is held in the next test. With 0 it is published, and the
    // lost keys are still reported.
    auto r = vornd::server::run_publish(d.req(0));
    EXPECT_EQ(r.decision, D::Published);
    EXPECT_EQ(r.health.lost, (std::set<std::string>{"knuth", "lamport"}));
}

TEST(PublishWorker, HoldStreakAdoptsOnTheThirdJobAndRestartsForAnotherLostSet) {
    Dirs d(kGoodAux, kLostAux);
    auto req = d.req(1);
    auto first = vornd::server::run_publish(req);
    EXPECT_EQ(first.decision, D::Held);
    EXPECT_EQ(first.streak, 1u);
    EXPECT_EQ(qvtest::read_file(d.build / "main.aux"), kGoodAux);  // last good stays

    // The caller carries the streak from job to job: each request brings the lost set and the
    // streak of the result before it.
    req.hold = HoldSnapshot{std::chrono::milliseconds(10), first.health.lost, first.streak};
    auto second = vornd::server::run_publish(req);
    EXPECT_EQ(second.decision, D::Held);
    EXPECT_EQ(second.streak, 2u);

    // Another lost set starts the streak again.
    Dirs other(kGoodAux, kLostOneAux);
    auto oreq = other.req(1);
    // The snapshot already has streak 2, so an equal lost set would be adopted now. This family
    // loses lamport alone instead of both keys, and the count goes back to 1.
    oreq.hold = HoldSnapshot{std::chrono::milliseconds(10), first.health.lost, 2};
    auto restarted = vornd::server::run_publish(oreq);
    EXPECT_EQ(restarted.decision, D::Held);
    EXPECT_EQ(restarted.streak, 1u);

    // The lost set is unchanged and 2 + 1 makes 3, so the family is adopted and replaces the last
    // good one.
    req.hold = HoldSnapshot{std::chrono::milliseconds(20), second.health.lost, second.streak};
    auto third = vornd::server::run_publish(req);
    EXPECT_EQ(third.decision, D::Adopted);
    EXPECT_EQ(third.streak, 3u);
    EXPECT_EQ(qvtest::read_file(d.build / "main.aux"), kLostAux);
}

TEST(PublishWorker, AnOldHoldIsAdoptedAndForceAdoptPublishes) {
    Dirs d(kGoodAux, kLostAux);
    auto req = d.req(1);
    // The lost set differs and the streak is 1, so the count alone would hold this family again.
    // The age of 61 seconds is what gets it adopted.
    req.hold = HoldSnapshot{std::chrono::seconds(61), {"other"}, 1};
    EXPECT_EQ(vornd::server::run_publish(req).decision, D::Adopted);

    Dirs f(kGoodAux, kLostAux);
    auto freq = f.req(1);
    freq.force_adopt = true;
    EXPECT_EQ(vornd::server::run_publish(freq).decision, D::Adopted);
    EXPECT_EQ(qvtest::read_file(f.build / "main.aux"), kLostAux);
}

TEST(PublishWorker, AFailedCopyIsAnErrorNotAHoldToBelieve) {
    Dirs d(kGoodAux, kGoodAux + std::string("% new\n"));
    // build/main.aux is a folder: the copy's rename cannot replace it.
    fs::remove(d.build / "main.aux");
    fs::create_directories(d.build / "main.aux" / "x");
    // With exit status 0 the decision is to publish, so the error can come from the copying step.
    auto r = vornd::server::run_publish(d.req(0));
    ASSERT_TRUE(r.error);
    EXPECT_FALSE(r.error->empty());
    EXPECT_FALSE(r.store_note);
}

}  // namespace
