// The project against the fake preview driver: a project folder with the driver and an
// engine beside it, its command log, and a pump feeding the driver's lines back.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "project.h"
#include "qvtest/support.h"

namespace project_test {

namespace fs = std::filesystem;
using namespace vornd;
using namespace vornd::project;

inline std::vector<std::string> read_lines(const fs::path& p) {
    std::ifstream in(p);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// A project folder with the fake driver and an engine beside it.
struct Fixture {
    qvtest::TempDir tmp;
    fs::path bin, log;
    Fixture() {
        bin = tmp.path() / "bin";
        fs::create_directories(bin);
        fs::copy_file(qvtest::program("fake-quarvelle-headless"), bin / "quarvelle-headless");
        std::ofstream(bin / "quarvelle-xetex") << "#!/bin/sh\n";
        fs::permissions(bin / "quarvelle-xetex", fs::perms::owner_all);
        log = tmp.path() / "driver.log";
        ::setenv("FAKE_QUARVELLE_LOG", log.c_str(), 1);
        ::unsetenv("QUARVELLE_PDFIUM_LIB");
        fs::create_directories(tmp.path() / "mirror");
        fs::create_directories(tmp.path() / "rasters");
    }
    ~Fixture() { ::unsetenv("FAKE_QUARVELLE_LOG"); }
    fs::path mirror() const { return fs::canonical(tmp.path() / "mirror"); }
    std::unique_ptr<Project> make(const std::string& root, double dpi = 110) {
        ProjectDirs d;
        d.project_id = "p";
        d.root = root;
        d.mirror = mirror();
        d.build = d.mirror / ".vornd/build";
        d.rasters = fs::canonical(tmp.path() / "rasters");
        return std::make_unique<Project>(d, bin / "quarvelle-headless", 1769900000, "png", 200 << 20, dpi);
    }
    std::vector<std::string> commands() const {
        std::vector<std::string> out;
        for (const auto& l : read_lines(log))
            if (l.rfind("cmd ", 0) == 0) out.push_back(l.substr(4));
        return out;
    }
    // Waits until the driver has logged `n` commands.
    bool wait_commands(std::size_t n) const {
        for (int i = 0; i < 1000; ++i) {  // 10 s: the machine is shared
            if (commands().size() >= n) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
};

struct Events {
    server::MsgSender tx;
    server::MsgReceiver rx;
    Events() {
        auto [t, r] = make_channel<server::Msg>();
        tx = std::move(t);
        rx = std::move(r);
    }
    // Feeds driver messages to the project until `stop` holds or time runs out.
    template <class F>
    bool pump(Project& p, F stop) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            auto m = rx.recv_timeout(std::chrono::milliseconds(50));
            if (!m) continue;
            if (auto* t = m->get<server::Msg::Tex>()) {
                if (t->child != p.incarnation) continue;
                p.note_tex(*t->event);
                if (stop(*t->event)) return true;
            }
        }
        return false;
    }
};

}  // namespace project_test
