// The host session helper against the real daemon, on ops that need no project: what
// the end-to-end suites and benchmarks rely on when they read events.
#include <gtest/gtest.h>

#include "qvtest/host_session.h"
#include "qvtest/support.h"

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// Two ops written at once are answered in one read; an event read along with the first
// op's done is still offered to the next wait, and each done is found by its op_id.
TEST(HostSession, EventsReadTogetherAreEachOfferedOnce) {
    qvtest::TempDir dir("host-session");
    qvtest::HostSession host(dir / "state");
    host.send({{"op", "hello"}, {"op_id", "h"}, {"protocol", 2}});
    host.send({{"op", "no_such_op"}, {"op_id", "u"}});
    auto hello = host.until([](const json& e) { return e.value("op_id", "") == "h"; }, 30s);
    ASSERT_TRUE(hello) << host.stderr_text();
    EXPECT_TRUE(hello->ev.value("ok", false));
    auto unknown = host.until([](const json& e) { return e.value("op_id", "") == "u"; }, 30s);
    ASSERT_TRUE(unknown);
    EXPECT_FALSE(unknown->ev.value("ok", true)) << unknown->ev.dump();
    EXPECT_GE(unknown->at, hello->at);
    // Nothing more comes: a wait that finds nothing ends at its timeout.
    EXPECT_FALSE(host.until([](const json& e) { return e.value("op_id", "") == "h"; }, 200ms));

    auto status = host.request({{"op", "status"}, {"op_id", "s"}}, 30s);
    ASSERT_TRUE(status);
    EXPECT_EQ(host.events_of("s").size(), 1u);
    EXPECT_EQ(host.close_and_wait(30s), 0) << host.stderr_text();
    // After the daemon has ended, a send fails instead of ending the test program.
    EXPECT_THROW(host.send({{"op", "status"}, {"op_id", "late"}}), std::runtime_error);
}

}  // namespace
