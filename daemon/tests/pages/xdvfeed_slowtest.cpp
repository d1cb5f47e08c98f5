// Following a live xelatex run: every page comes back exactly once, in order, while the
// engine is still writing.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "qvtest/support.h"
#include "texfixtures.h"
#include "xdvfeed.h"

namespace {

// The engine runs on its own thread while this one polls the file, perhaps before it exists. The
// thread holds references to the test's locals, so it must be joined before the test returns.
TEST(XdvFeedLive, FollowsARunningXelatexPass) {
    QVTEST_REQUIRE_PROGRAM("xelatex");
    const int kPages = qvtest::test_size(40, 200);
    qvtest::TempDir dir("xdvlive");
    qvtest::write_file(dir / "doc.tex", texfixtures::document(kPages));
    const auto xdv = dir / "doc.xdv";

    std::atomic<bool> done{false};
    qvtest::RunResult result;
    std::thread engine([&] {
        qvtest::RunOptions opt;
        opt.cwd = dir.path();
        opt.timeout = std::chrono::seconds(180);
        result = qvtest::run({"xelatex", "-no-pdf", "-interaction=nonstopmode", "doc.tex"}, opt);
        done = true;
    });

    vornd::xdvfeed::XdvFeed feed(xdv);
    std::vector<vornd::xdv::PageSpan> got;
    int polls_with_pages = 0, finished = 0, reopened = 0;
    std::string failure;
    // This is twenty seconds more than the engine's own limit, so a hung engine is stopped before
    // the polling gives up.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(200);
    while (std::chrono::steady_clock::now() < deadline) {
        const bool engine_done = done;  // read before the poll: a last poll sees every byte
        auto out = feed.poll();
        // An assertion that returned here would destroy a joinable thread, which terminates the
        // process. The text is kept and checked after the join.
        if (!out) {
            failure = vornd::xdv::chain_text(out.error());
            break;
        }
        got.insert(got.end(), out->pages.begin(), out->pages.end());
        polls_with_pages += !out->pages.empty();
        finished += out->finished;
        reopened += out->reopened;
        if (engine_done) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // result is a plain variable that the thread writes, so it is read after the join; within the
    // loop just the atomic done is shared.
    engine.join();
    ASSERT_TRUE(failure.empty()) << failure;
    ASSERT_TRUE(result.ok()) << result.out;

    ASSERT_EQ(got.size(), static_cast<std::size_t>(kPages));
    for (int i = 0; i < kPages; ++i) EXPECT_EQ(got[i].number, static_cast<std::uint32_t>(i + 1));
    auto whole = vornd::xdv::walk(texfixtures::read_bytes(xdv));
    ASSERT_TRUE(whole);
    EXPECT_EQ(got, whole->pages);
    EXPECT_EQ(finished, 1);
    EXPECT_EQ(reopened, 0);
    EXPECT_GE(polls_with_pages, 2) << "the pages should arrive while the engine writes";
    std::cout << "pages arrived over " << polls_with_pages << " polls; unsettled reads "
              << feed.disagreements_total << "\n";
}

}  // namespace
