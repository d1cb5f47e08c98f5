// The reference documents (\input, \openout, \write, \read, \openin, file sizes,
// dumps and digests, errors, \show): run in driver mode, every file over the channel,
// they give the log, terminal and files of a standalone run.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

#include "bridge_input.h"
#include "bridge_output.h"
#include "channel_client.h"
#include "driver_peer.h"
#include "driver_runs.h"
#include "qvtest/support.h"
#include "xetex.h"

namespace {

using namespace qxtest;
namespace fs = std::filesystem;

std::map<std::string, std::string> reference_document(const std::string& name) {
    fs::path src = qvtest::source_dir() / "engine" / "tests" / "reference" / (name + ".tex");
    return {{name + ".tex", qvtest::read_file(src)}};
}

class DriverRun : public ::testing::TestWithParam<const char*> {};

// The reference documents (\input, \openout, \write, \read, \openin, file sizes,
// dumps and digests, errors): through the driver as on local files.
TEST_P(DriverRun, ReferenceDocumentEqualsStandalone) {
    int descriptors = qxtest::open_descriptor_count();
    std::string name = GetParam();
    auto inputs = reference_document(name);
    qvtest::TempDir dir;
    write_inputs(dir.path(), inputs);
    Result standalone = run_standalone(dir.path(), name + ".tex");
    FileServer server;
    server.files = inputs;
    server.mtime = file_time;
    Result driver = run_through_driver(server, name + ".tex");
    expect_same(driver, standalone);
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << "no process left";
    EXPECT_EQ(qxtest::open_descriptor_count(), descriptors);
}

INSTANTIATE_TEST_SUITE_P(Reference, DriverRun,
                         ::testing::Values("files", "expansion", "errors", "registers", "groups", "show",
                                           "meanings", "expressions", "extensions"));

}  // namespace
