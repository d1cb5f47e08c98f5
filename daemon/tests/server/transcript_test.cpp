// `vornd serve` as a host sees it: input lines in, exact event lines out.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "host.h"
#include "proc_helpers.h"
#include "server.h"
#include "synctex.h"

using namespace vorndtest;
namespace fs = std::filesystem;

namespace {

std::vector<std::string> caps_with(std::initializer_list<const char*> raster) {
    // "synctex_query" when the daemon finds the synctex program as the test does.
    std::vector<std::string> caps = vornd::server::capability_list();
    if (vornd::synctex::resolve_cli()) caps.push_back("synctex_query");
    for (const char* c : raster) caps.push_back(c);
    return caps;
}

std::string hello_ok(const std::string& op_id, const std::vector<std::string>& caps) {
    return done_ok_line(op_id, {{"protocol", 2}, {"caps", caps}});
}

std::string op(const std::string& name, const std::string& op_id, const std::string& more = "") {
    return R"({"op":")" + name + R"(","op_id":")" + op_id + "\"" + more + "}";
}

const std::string kHelloFailed = "hello failed (unsupported protocol); renegotiate with hello";

}  // namespace

TEST(Transcript, LinesInEventsOut) {
    struct Case {
        const char* name;
        std::string input;
        std::vector<std::string> output;
    };
    const auto full_caps = caps_with({"set_raster", "raster_pdf"});
    const Case cases[] = {
        {"blank lines and an op before any hello",
         "\n   \t\n\r\n\xE3\x80\x80\n" + op("viewer_joined", "v") + "\n \n",
         {done_ok_line("v")}},
        {"a lone brace, and a fault located in the trimmed line",
         "{\n   {\"op\":\n",
         {done_err_line("", "infra:protocol", "not valid JSON: EOF while parsing an object at line 1 column 1"),
          done_err_line("", "infra:protocol", "not valid JSON: EOF while parsing a value at line 1 column 6")}},
        {"unknown ops",
         R"({"op":"frobnicate","op_id":"x1"})"
         "\n42\n"
         R"({"op_id":"m"})"
         "\n",
         {done_err_line("x1", "unknown_op", "unknown op \"frobnicate\""),
          done_err_line("", "unknown_op", "unknown op \"<missing>\""),
          done_err_line("m", "unknown_op", "unknown op \"<missing>\"")}},
        {"an op id used again after its done",
         op("viewer_joined", "d") + "\n" + op("viewer_joined", "d") + "\n" + op("hello", "d") + "\n",
         {done_ok_line("d"), done_ok_line("d"),
          done_err_line("d", "infra:protocol", "invalid hello op: missing field `protocol`")}},
        {"hello 1, then 2",
         op("hello", "h1", R"(,"protocol":1)") + "\n" + op("viewer_joined", "v1") + "\n" +
             op("hello", "h2", R"(,"protocol":2,"client":"test")") + "\n" + op("viewer_joined", "v2") + "\n",
         {done_err_line("h1", "infra:protocol", "unsupported protocol 1; server speaks 2"),
          done_err_line("v1", "infra:protocol", kHelloFailed), hello_ok("h2", full_caps), done_ok_line("v2")}},
        {"CR LF line ends",
         op("viewer_joined", "a") + "\r\n\r\n" + op("viewer_joined", "b") + "\r\n",
         {done_ok_line("a"), done_ok_line("b")}},
        {"invalid UTF-8 ends the input",
         op("viewer_joined", "a") + "\n\"\xff\"\n" + op("viewer_joined", "c") + "\n",
         {done_ok_line("a")}},
        {"close: later lines are not read",
         op("viewer_joined", "a") + "\n" + op("close", "c") + "\n" + op("viewer_joined", "b") + "\n",
         {done_ok_line("a"), done_ok_line("c")}},
        {"a last line without a line feed", op("viewer_joined", "z"), {done_ok_line("z")}},
        {"SyncTeX ops with no project open",
         op("synctex_forward", "f", R"(,"path":"main.tex","line":3)") + "\n" +
             op("synctex_inverse", "i", R"(,"page":0,"x":1,"y":2,"source":"fast")") + "\n" +
             op("synctex_inverse", "j", R"(,"page":0,"x":1,"y":2,"source":"Fast")") + "\n",
         {done_err_line("f", "infra:protocol", "no project open"),
          done_err_line("i", "infra:protocol", "no project open"),
          done_err_line("j", "infra:protocol", R"(source must be "auth" or "fast", got "Fast")")}},
        {"bootstrap_tl without a tree to manage",
         op("bootstrap_tl", "b") + "\n",
         {done_err_line("b", "infra:protocol",
                        "bootstrap_tl requires --tl-root and --tl-repo (VORND_TL_ROOT/VORND_TL_REPO)")}},
        {"cancel with nothing open stops nothing",
         op("cancel", "k", R"(,"scope":"all")") + "\n",
         {done_ok_line("k", {{"killed", {{"auth", false}, {"fast", 0}}}, {"disarmed", false}})}},
    };
    for (const auto& c : cases) {
        ScriptedHost host;
        host.send_raw(c.input);
        EXPECT_EQ(host.finish(), c.output) << c.name;
        EXPECT_EQ(host.wait_exit(), 0) << c.name;
    }
}

TEST(Transcript, StatusBeforeAnyProject) {
    ScriptedHost host;
    host.send("{");
    host.send(op("status", "s", R"(,"verbose":true)"));
    auto status = host.wait_done("s");
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, json::parse(R"({"auth":{"state":"idle"},"baseline":{"aux_bytes":0,"published_auth_id":null},
        "engine":"xelatex","ev":"done","ok":true,"op_id":"s","pdfpage_lowest_image_cap_dpi":null,
        "quarvelle":{"paused":false,"restarts":0,"running":false},
        "raster_formats_probe":{"features":["pdf-reasons","pdf-flatten"],"formats":["png","raw","pdf"],"status":"ok"},
        "reasons":{"infra:protocol":1}})"));
}

TEST(Transcript, HelloOffersRasterCapabilitiesAsTheProbeAnswered) {
    struct Case {
        const char* name;
        HostOptions opt;
        std::vector<std::string> caps;
        const char* probe_status;
    };
    const Case cases[] = {
        {"driver with one-page PDFs", {}, caps_with({"set_raster", "raster_pdf"}), "ok"},
        {"driver with png and raw only", {.driver_mode = "png"}, caps_with({"set_raster"}), "ok"},
        {"driver without the probe option", {.driver_mode = "unknown"}, caps_with({}), "unsupported"},
        {"PDF rasters switched off", {.env = {{"VORND_RASTER_PDF", "0"}}}, caps_with({"set_raster"}), "ok"},
        {"fast preview off", {.args = {"--no-fast"}}, caps_with({}), "off"},
        {"driver that never answers", {.driver_mode = "hang", .probe_timeout = std::chrono::milliseconds(300)},
         caps_with({}), "timeout"},
    };
    for (const auto& c : cases) {
        ScriptedHost host(c.opt);
        host.send(op("hello", "h", R"(,"protocol":2)"));
        host.send(op("status", "s"));
        auto hello = host.wait_done("h");
        ASSERT_TRUE(hello) << c.name;
        EXPECT_EQ((*hello)["caps"], json(c.caps)) << c.name;
        auto status = host.wait_done("s");
        ASSERT_TRUE(status) << c.name;
        EXPECT_EQ((*status)["raster_formats_probe"]["status"], c.probe_status) << c.name;
    }
}

TEST(Transcript, ALateProbeAnswerIsOfferedByLaterHellos) {
    qvtest::TempDir dir;
    // The first probe hangs into the timeout; the retry must then answer within the
    // same timeout, so it is one a loaded machine can start the driver in.
    ScriptedHost host(
        {.driver_mode = "hang-once",
         .probe_timeout = std::chrono::milliseconds(3000),
         .env = {{"FAKE_QUARVELLE_COUNTER", (dir / "n").string()}, {"VORND_RASTER_PROBE_RETRY_MS", " +200 "}}});
    host.send(op("hello", "h0", R"(,"protocol":2)"));
    auto first = host.wait_done("h0");
    ASSERT_TRUE(first);
    EXPECT_EQ((*first)["caps"], json(caps_with({})));
    bool offered = false;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (int i = 1; !offered && std::chrono::steady_clock::now() < give_up; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        host.send(op("hello", "h" + std::to_string(i), R"(,"protocol":2)"));
        auto h = host.wait_done("h" + std::to_string(i));
        ASSERT_TRUE(h);
        offered = (*h)["caps"] == json(caps_with({"set_raster", "raster_pdf"}));
    }
    EXPECT_TRUE(offered);
    host.finish();
    EXPECT_EQ(host.wait_exit(), 0);
    EXPECT_NE(host.stderr_text().find("raster formats probe: ok [\"png\", \"raw\", \"pdf\"]"), std::string::npos);
}

TEST(Transcript, ShutdownIsBoundedWhenTheHostNeverReadsStdout) {
    ScriptedHost host;
    // Far more replies than a pipe holds; none is ever read.
    std::string lines;
    for (int i = 0; i < 3000; ++i) lines += op("status", "s" + std::to_string(i)) + "\n";
    host.send_raw(lines);
    host.close_input();
    // The promise is about the time from the end of input to the exit: the writer's 3 s
    // drain and little more. How long the lines before it take to answer depends on the
    // machine's load (and the sanitizers), so the clock starts when the daemon has read
    // them all and logs the end of input.
    // The bound is on the writer: from the end of input to its abandonment. What follows
    // (joining the other threads, and the sanitizer's leak scan at exit) is only required
    // to end.
    const std::string abandoned = "abandoning writer thread";
    std::optional<std::chrono::steady_clock::time_point> input_ended, writer_abandoned;
    std::optional<int> code;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    auto look = [&] {
        const std::string err = host.stderr_text();
        const auto now = std::chrono::steady_clock::now();
        if (!input_ended && err.find("stdin closed; shutting down") != std::string::npos) input_ended = now;
        if (!writer_abandoned && err.find(abandoned) != std::string::npos) writer_abandoned = now;
    };
    while (!code && std::chrono::steady_clock::now() < give_up) {
        look();
        code = host.wait_exit(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(code) << "vornd never exited";
    look();  // lines logged during the last wait
    ASSERT_TRUE(input_ended) << host.stderr_text();
    ASSERT_TRUE(writer_abandoned) << host.stderr_text();
    EXPECT_EQ(*code, 0);
    EXPECT_LT(*writer_abandoned - *input_ended, std::chrono::milliseconds(3000 + 2000));
    std::string err = host.stderr_text();
    EXPECT_NE(err.find("[vornd] stdout writer queue depth reached 1000 \xE2\x80\x94 is the host still reading stdout?"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("[vornd] stdout writer did not drain (the host read nothing for 3s); abandoning writer thread"),
              std::string::npos)
        << err;
}

// A signal while the format probe runs: a termination signal (a closed terminal's
// SIGHUP too) ends the daemon cleanly and it takes the probe's child with it; SIGKILL
// leaves it no say, and the child dies with it all the same. None is left orphaned.
TEST(Transcript, TheFormatProbeEndsWithTheDaemonWhateverEndsIt) {
    struct Case {
        int sig;
        int exit_code;  // -1: ended by the signal
    } cases[] = {{SIGTERM, 0}, {SIGINT, 0}, {SIGHUP, 0}, {SIGKILL, -1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(sigabbrev_np(c.sig));
        qvtest::TempDir tmp;
        const auto pidfile = tmp / "probe.pid";
        ScriptedHost host(
            {.driver_mode = "hang", .probe_timeout = 30s, .env = {{"FAKE_QUARVELLE_PIDFILE", pidfile.string()}}});
        // Starting the daemon and its probe takes seconds on a busy machine with the
        // sanitizers: the wait is long and only ends early.
        pid_t probe = 0;
        const auto give_up = std::chrono::steady_clock::now() + 60s;
        while (probe == 0 && std::chrono::steady_clock::now() < give_up) {
            std::this_thread::sleep_for(10ms);
            if (fs::exists(pidfile)) probe = static_cast<pid_t>(std::atoi(qvtest::read_file(pidfile).c_str()));
        }
        ASSERT_GT(probe, 0) << "the probe never started";
        ASSERT_TRUE(vornd_test::running(probe));
        ASSERT_EQ(::kill(host.pid(), c.sig), 0);
        EXPECT_EQ(host.wait_exit(), c.exit_code) << host.stderr_text();
        EXPECT_TRUE(vornd_test::wait_until([&] { return !vornd_test::running(probe); })) << "probe " << probe;
    }
}
