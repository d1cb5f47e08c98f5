// Procedures that are not built yet stop the process and name themselves.
#include <gtest/gtest.h>

#include "engine_fixture.h"
#include "xetex.h"

namespace {

TEST(EngineStubs, NotImplementedStopsWithTheProcedureName) {
    EXPECT_EXIT(qx::not_implemented("line_break"), ::testing::ExitedWithCode(1), "^not implemented: line_break\n$");
}

}  // namespace
