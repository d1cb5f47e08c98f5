// The format file, slow cases: loads that get as far as the table of equivalents fill
// some 200 MB of tables each.
#include <gtest/gtest.h>

#include "qvtest/support.h"
#include "run/fmt_fixture.h"

namespace {

namespace fs = std::filesystem;

TEST(FormatFileSlow, TruncationAnywhereStopsWithTheShortRead) {
    qvtest::TempDir dir("qx-fmt-slow");
    const std::string bytes = qxtest::make_format(dir.path(), "rich", qxtest::rich_format_ini).bytes;
    const size_t size = bytes.size();
    for (size_t k = 1; k <= 24; ++k) {
        const size_t cut = size * k / 25;
        const fs::path p = dir / "cut.fmt";
        qvtest::write_file(p, bytes.substr(0, cut));
        EXPECT_EXIT(qxtest::start_from_format(p), ::testing::ExitedWithCode(1),
                    "could not undump [0-9]+ [0-9]+-byte item\\(s\\) from .*cut\\.fmt")
            << "cut at " << cut << " of " << size;
    }
}

}  // namespace
