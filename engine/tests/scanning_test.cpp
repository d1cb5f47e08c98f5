// Scanning keywords, numbers, dimensions and glue.
#include <gtest/gtest.h>

#include "scan_driver.h"

namespace {

using namespace qx;
using qxtest::ScanTest;

TEST_F(ScanTest, Smoke) {
    input(U"1.5pt");
    scan_dimen(false, false, false);
    EXPECT_EQ(cur_val, 98304);
    EXPECT_EQ(rest(), "");
}

}  // namespace
