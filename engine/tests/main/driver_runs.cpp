#include "driver_runs.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "bridge_output.h"
#include "channel_client.h"
#include "qvtest/support.h"
#include "texlive_provider.h"
#include "xetex.h"

namespace qxtest {

using namespace qx;
namespace fs = std::filesystem;


namespace {
std::string slurp(const fs::path& p) { return qvtest::read_file(p); }

// The globals of an INITEX document run, as qx-initex sets them.
void set_up_initex_run(const char* document) {
    in_initex_mode = true;
    use_texlive = true;
    use_tectonic = false;
    use_quarvelle = quarvelle != nullptr;
    primary_document = document;
    format_name = nullptr;
    set_output_capture(nullptr);
}

// The TeX Live listings are read once, here, before any fork, so that every engine
// process inherits them instead of reading them again.
void warm_index() {
    static const bool loaded = qv::providers::texlive_available();
    (void)loaded;
}
}  // namespace

// A standalone run in `dir`: local files only, the terminal on standard output.
Result run_standalone(const fs::path& dir, const std::string& document) {
    warm_index();
    fs::path terminal = dir / ".terminal";
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int out = open(terminal.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(out, STDOUT_FILENO);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, STDERR_FILENO);
        if (chdir(dir.c_str()) != 0) _exit(99);
        quarvelle = nullptr;
        set_up_initex_run(document.c_str());
        run_history h = tt_run_engine("quarvelle.fmt", document.c_str(), 0);
        std::fflush(nullptr);
        _exit(h);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    Result r;
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    r.terminal = slurp(terminal);
    fs::remove(terminal);
    for (const auto& e : fs::directory_iterator(dir)) r.files[e.path().filename()] = slurp(e.path());
    return r;
}

// The engine side of a driver run: the document run in an empty folder, so that
// nothing but the driver (and TeX Live) can serve its files; FINI or HALT after it.
int driver_side(const std::string& document, const fs::path& empty) {
    if (chdir(empty.c_str()) != 0) return 99;
    set_up_initex_run(document.c_str());
    run_history h = tt_run_engine("quarvelle.fmt", document.c_str(), 0);
    if (h == fatal_error_stop)
        qvl_halt(quarvelle, "fatal error");
    else
        qvl_fini(quarvelle);
    return h;
}

// The driver's files as the standalone run saw them before it wrote anything.
Result as_result(const FileServer::Outcome& o, int status, const std::map<std::string, std::string>& inputs) {
    Result r;
    r.status = status;
    r.terminal = o.terminal;
    r.files = inputs;
    for (const auto& [name, bytes] : o.outputs) r.files[name] = bytes;
    return r;
}

Result run_through_driver(FileServer& server, const std::string& document) {
    warm_index();
    qvtest::TempDir empty("qx-driver-run");
    EngineProcess engine([&] { return driver_side(document, empty.path()); });
    FileServer::Outcome o = server.serve(engine.conn());
    int status = engine.wait();
    EXPECT_TRUE(o.ok) << engine.errors();
    return as_result(o, status, server.files);
}

void write_inputs(const fs::path& dir, const std::map<std::string, std::string>& files) {
    for (const auto& [name, bytes] : files) {
        qvtest::write_file(dir / name, bytes);
        timeval times[2] = {{file_time, 0}, {file_time, 0}};
        utimes((dir / name).c_str(), times);
    }
}

void expect_same(const Result& driver, const Result& standalone) {
    EXPECT_EQ(driver.status, standalone.status);
    EXPECT_EQ(driver.terminal, standalone.terminal);
    for (const auto& [name, bytes] : standalone.files) {
        auto it = driver.files.find(name);
        ASSERT_NE(it, driver.files.end()) << name << " was not written through the driver";
        EXPECT_EQ(it->second, bytes) << name;
    }
    EXPECT_EQ(driver.files.size(), standalone.files.size());
}

}  // namespace qxtest
