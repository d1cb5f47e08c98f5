// The daemon's test programs end as vornd does (vornd::end_process): threads that the code
// under test leaves running, such as the readers of a killed child's output, may still be
// logging when the tests are done, and must never meet destroyed statics.
#include <gtest/gtest.h>

#include "cli.h"

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    vornd::end_process(RUN_ALL_TESTS());
}
