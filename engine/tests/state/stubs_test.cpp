// Procedures that are not built yet stop the process and name themselves.
#include <gtest/gtest.h>

#include "engine_fixture.h"
#include "xetex.h"

namespace {

TEST(EngineStubs, NotImplementedStopsWithTheProcedureName) {
    EXPECT_EXIT(qx::not_implemented("line_break"), ::testing::ExitedWithCode(1), "^not implemented: line_break\n$");
}

// Each row calls a procedure that is still a stub. The issue that builds one of
// them removes its row here and tests the procedure properly.
TEST(EngineStubs, StubsDieWithTheirNames) {
    EXPECT_EXIT(qx::line_break(false), ::testing::ExitedWithCode(1), "not implemented: line_break");
}

}  // namespace
