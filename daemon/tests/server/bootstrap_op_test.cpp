// The bootstrap_tl op through the scripted host.
#include <gtest/gtest.h>

#include "host.h"
#include "pkg/tlfixture.h"

namespace {

using namespace std::chrono_literals;
using vorndtest::json;

TEST(BootstrapOp, ParkedWithEventsThenDoneAndASecondOpRefused) {
    vornd_test::TlFixture f;
    f.make_repo({"amsmath", "latex"});
    vorndtest::HostOptions opt;
    opt.args = {"--tl-root", f.root.string(), "--tl-repo", f.repo_url};
    // The delay keeps b1 running long enough for b2 to arrive while it is in flight.
    opt.env["QV_FAKE_INSTALLTL_SLEEP"] = "0.3";
    vorndtest::ScriptedHost host(opt);
    host.send(R"({"op":"hello","op_id":"h","protocol":2})");
    auto hello = host.wait_done("h");
    ASSERT_TRUE(hello);
    EXPECT_NE((*hello)["caps"].dump().find("tl_bootstrap"), std::string::npos);

    host.send(R"({"op":"bootstrap_tl","op_id":"b1","packages":["latex"]})");
    host.send(R"({"op":"bootstrap_tl","op_id":"b2","scheme":"scheme small"})");
    // b2 is answered at once instead of being queued behind b1. Its message is about the running
    // bootstrap and not about its scheme, unlike the answer to b3 below.
    auto refused = host.wait_done("b2");
    ASSERT_TRUE(refused);
    EXPECT_EQ((*refused)["error"]["message"], "a bootstrap is already in flight");

    std::vector<json> progress;
    // The predicate looks at the events one by one and ends the wait at phase "done"; the earlier
    // phases are collected on the way. The op_id check inside it also shows that the refused b2
    // sends no tl_bootstrap events of its own.
    auto terminal = host.wait_for(
        [&](const json& e) {
            if (e.value("ev", "") != "tl_bootstrap") return false;
            EXPECT_EQ(e.value("op_id", ""), "b1");
            if (e.value("phase", "") == "done") return true;
            progress.push_back(e);
            return false;
        },
        30s);
    ASSERT_TRUE(terminal);
    EXPECT_EQ((*terminal)["ok"], true);
    EXPECT_GE(progress.size(), 3u);
    // The op gets its own completion besides the terminal tl_bootstrap event, and both have to
    // report success.
    auto done = host.wait_done("b1");
    ASSERT_TRUE(done);
    EXPECT_EQ((*done)["ok"], true);
    EXPECT_TRUE(std::filesystem::is_regular_file(f.root / ".vorn-managed"));

    // The tree is managed now: a later op reconciles at once.
    host.send(R"({"op":"bootstrap_tl","op_id":"b3","scheme":"-small"})");
    // A scheme name is checked even when the tree is already managed.
    auto bad = host.wait_done("b3");
    ASSERT_TRUE(bad);
    EXPECT_EQ((*bad)["error"]["message"], "invalid scheme name \"-small\"");
    host.send(R"({"op":"bootstrap_tl","op_id":"b4"})");
    auto again = host.wait_for([](const json& e) { return e.value("phase", "") == "done"; }, 10s);
    ASSERT_TRUE(again);
    // The flag tells the host that the tree was found in place, so this "done" does not stand for
    // a new installation.
    EXPECT_EQ((*again)["already"], true);
}

TEST(BootstrapOp, WithoutATreeConfigured) {
    // Without tree options the host still answers hello; bootstrap_tl alone is refused, with a
    // message naming both the options and the variables.
    vorndtest::ScriptedHost host;
    host.send(R"({"op":"hello","op_id":"h","protocol":2})");
    ASSERT_TRUE(host.wait_done("h"));
    host.send(R"({"op":"bootstrap_tl","op_id":"b"})");
    auto d = host.wait_done("b");
    ASSERT_TRUE(d);
    EXPECT_EQ((*d)["error"]["message"], "bootstrap_tl requires --tl-root and --tl-repo (VORND_TL_ROOT/VORND_TL_REPO)");
}

}  // namespace
