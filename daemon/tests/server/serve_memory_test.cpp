// What `vornd serve` keeps once it has answered a large line: the line goes from its
// input to the stage op and is dropped with it, and the memory its parse and its decoded
// files took goes back to the system; what stays is the staged files the project keeps.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "base64.h"
#include "host.h"
#include "proc_helpers.h"

using namespace vorndtest;

namespace {

// A stage of a generated project of about `bytes` on the wire: half of it text files in
// lines, half binary files in base64, as a thesis with its figures comes. Its files'
// size is added to `files`.
std::string stage_line(const std::string& op_id, std::size_t bytes, std::size_t& files) {
    std::uint64_t s = 0x9e3779b97f4a7c15u;
    auto next = [&] {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return s;
    };
    json list = json::array();
    list.push_back(
        {{"path", "main.tex"}, {"text", "\\documentclass{report}\n\\begin{document}\nx\n\\end{document}\n"}});
    for (int i = 0; i < 100; ++i) {
        std::string text;
        while (text.size() < bytes / 2 / 100) text += "a line of chapter text " + std::to_string(next() % 1000) + "\n";
        files += text.size();
        list.push_back({{"path", "chapters/c" + std::to_string(i) + ".tex"}, {"text", std::move(text)}});
    }
    for (int i = 0; i < 20; ++i) {
        std::string binary(bytes / 2 / 20 / 4 * 3, '\0');
        for (auto& b : binary) b = static_cast<char>(next() & 0xff);
        files += binary.size();
        list.push_back({{"path", "figures/f" + std::to_string(i) + ".png"}, {"base64", vornd::base64::encode(binary)}});
    }
    return json{{"op", "stage"}, {"op_id", op_id}, {"files", std::move(list)}}.dump();
}

// Resident now, once every line sent before has been answered: the loop answers lines
// in order, so by the status op's done the ones before it are let go.
double resident_when_idle(ScriptedHost& host, const std::string& op_id) {
    host.send(R"({"op":"status","op_id":")" + op_id + R"("})");
    EXPECT_TRUE(host.wait_done(op_id));
    return vornd_test::status_mb(host.pid(), "VmRSS");
}

TEST(ServeMemory, ALargeStageLeavesLittleMoreThanItsFiles) {
    struct Case {
        const char* what;
        const char* before;  // a line sent in the same write, before the stage
    } cases[] = {
        {"a large stage", ""},
        {"a large stage behind a short line in the same read", "{\"op\":\"status\",\"op_id\":\"s\"}\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedHost host({.args = {"--no-fast"}});
        host.send(R"({"op":"open","op_id":"o","project_id":"big","root":"main.tex"})");
        ASSERT_TRUE(host.wait_done("o"));
        const double idle = resident_when_idle(host, "idle");
        std::size_t files = 0;
        host.send_raw(c.before + stage_line("st", std::size_t{32} << 20, files) + "\n");
        auto done = host.wait_done("st");
        ASSERT_TRUE(done);
        EXPECT_EQ((*done)["staged"], 121) << done->dump();
        const double held = resident_when_idle(host, "after");
        EXPECT_LT(held - idle, static_cast<double>(files) / (1 << 20) + 24)
            << "MB resident above idle, for " << files / (1 << 20) << " MB of files staged";
    }
}

}  // namespace
