// The preview programs: the driver and engine checks, the PDFium library lookup, the
// child's environment; and the child's pipes: stderr tail, line cut, a dead writer.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "programs.h"
#include "project.h"
#include "qvtest/support.h"

namespace fs = std::filesystem;
using namespace vornd;
using namespace vornd::project;

namespace {

// Sets or unsets an environment variable for one scope.
class EnvVar {
public:
    // The old value is copied into a string before the variable changes, since the pointer from
    // getenv may not survive setenv. A null value unsets the variable, while "" sets it to an
    // empty string; the tests below use both.
    EnvVar(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~EnvVar() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    // Kept as a pointer and not copied, so the name must outlive the object; the callers pass
    // literals.
    const char* name_;
    // Empty when the variable was unset before, in which case the destructor unsets it again
    // instead of leaving an empty value.
    std::optional<std::string> old_;
};

// Sets the permissions explicitly both ways, so a second call on the same path can add or take
// away the execute bit. The file is rewritten each time and missing parent folders are made.
fs::path make_exec(const fs::path& p, bool exec = true) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "#!/bin/sh\n";
    fs::permissions(p, exec ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write);
    return p;
}

TEST(PreviewPrograms, EngineLookupAndPreflight) {
    qvtest::TempDir tmp;
    fs::path drv = make_exec(tmp.path() / "bin/quarvelle-headless");
    fs::path on_path = make_exec(tmp.path() / "path/quarvelle-xetex");
    // Replaces PATH as a whole, so the one engine that can be found there is the test's own.
    EnvVar path("PATH", (tmp.path() / "path").c_str());
    EXPECT_EQ(quarvelle_engine(drv), on_path);
    make_exec(tmp.path() / "bin/quarvelle-xetex", false);
    EXPECT_EQ(quarvelle_engine(drv), on_path) << "a file without execute bits is passed over";
    fs::path beside = make_exec(tmp.path() / "bin/quarvelle-xetex");
    // An engine beside the driver comes back as a canonical path, while the one from PATH above
    // came back as it was spelled.
    EXPECT_EQ(quarvelle_engine(drv), fs::canonical(beside)) << "beside the driver wins";
    EXPECT_TRUE(preflight_quarvelle(drv));

    // Through a link: the engine and library are looked for beside the target.
    fs::create_directories(tmp.path() / "links");
    // The links folder holds no engine. Finding one shows that the link is resolved before the
    // driver's folder is taken.
    fs::create_symlink(drv, tmp.path() / "links/qh");
    EXPECT_EQ(quarvelle_engine(tmp.path() / "links/qh"), fs::canonical(beside));

    auto missing = preflight_quarvelle(tmp.path() / "nope");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message().rfind("quarvelle-headless binary not found or not executable at \"", 0), 0u);
    // Both engines have to go: with either one left, the preflight would still find it.
    fs::remove(beside);
    fs::remove(on_path);
    auto no_engine = preflight_quarvelle(drv);
    ASSERT_FALSE(no_engine);
    // The message quotes the driver's path as the caller gave it.
    EXPECT_EQ(no_engine.error().message(), "quarvelle-xetex engine binary not found next to " +
                                               std::string("\"") + drv.string() +
                                               "\" nor on PATH; the frontend would abort in the spawn handshake");
}

TEST(PreviewPrograms, PdfiumLookupAndEnvironment) {
    qvtest::TempDir tmp;
    fs::path drv = make_exec(tmp.path() / "bin/quarvelle-headless");
    // The lookup answers with the driver's resolved folder, so the expected path must be canonical
    // too, or a temporary folder reached through a link would not compare equal.
    const fs::path sibling = fs::canonical(tmp.path() / "bin") / kPdfiumLibName;
    {
        // An empty value counts as no setting, so the lookup goes on to the library beside the
        // driver.
        EnvVar v("QUARVELLE_PDFIUM_LIB", "");
        // A missing sibling still carries the path where it was expected.
        EXPECT_EQ(resolve_pdfium_lib(drv), (PdfiumLib{PdfiumLib::Kind::SiblingMissing, sibling}));
        // Plain text is enough here: the lookup goes by the file's presence and does not load it.
        std::ofstream(sibling) << "lib";
        EXPECT_EQ(resolve_pdfium_lib(drv), (PdfiumLib{PdfiumLib::Kind::Sibling, sibling}));
        EXPECT_EQ(Project::pdfium_lib_json(resolve_pdfium_lib(drv)).dump(),
                  R"({"path":")" + sibling.string() + R"(","source":"sibling"})");
    }
    {
        // The sibling exists by now, yet a path set in the variable is not replaced by it: the
        // result is EnvMissing with the path as given.
        EnvVar v("QUARVELLE_PDFIUM_LIB", "/no/such/lib.so");
        PdfiumLib lib = resolve_pdfium_lib(drv);
        EXPECT_EQ(lib, (PdfiumLib{PdfiumLib::Kind::EnvMissing, "/no/such/lib.so"}));
        spawn::Command cmd("/bin/true");
        preview_child_env(cmd, 42, lib, std::nullopt);
        EXPECT_EQ(cmd.env_value("QUARVELLE_PDFIUM_LIB"), "/no/such/lib.so") << "inherited, not added";
        EXPECT_EQ(cmd.env_value("SOURCE_DATE_EPOCH"), "42");
        EXPECT_EQ(cmd.env_value("FORCE_SOURCE_DATE"), "1");
        EXPECT_EQ(cmd.env_value("OBJC_DISABLE_INITIALIZE_FORK_SAFETY"), "YES");
    }
    {
        // The same file as the sibling, but named by the variable, so its kind is FromEnv.
        EnvVar v("QUARVELLE_PDFIUM_LIB", sibling.c_str());
        // With the variable unset and no value passed as the last argument, the child's
        // environment must not gain one.
        EnvVar fc("FONTCONFIG_FILE", nullptr);
        PdfiumLib lib = resolve_pdfium_lib(drv);
        EXPECT_EQ(lib.kind, PdfiumLib::Kind::FromEnv);
        spawn::Command cmd("/bin/true");
        preview_child_env(cmd, 1, lib, std::nullopt);
        EXPECT_EQ(cmd.env_value("QUARVELLE_PDFIUM_LIB"), sibling.string());
        EXPECT_EQ(cmd.env_value("FONTCONFIG_FILE"), std::nullopt);
    }
    EXPECT_TRUE(Project::pdfium_lib_json(std::nullopt).is_null());
}

TEST(ChildPipes, StderrKeepsFortyLinesOfAtMostFourKiB) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    auto tail = std::make_shared<StderrTail>();
    // Started before the write, so a pipe buffer smaller than the text cannot block the writer for
    // good. The thread takes over the read end.
    std::thread reader([&] { read_child_stderr(UniqueFd(fds[0]), tail); });
    std::string all;
    for (int i = 0; i < 41; ++i) all += "line " + std::to_string(i) + "\n";
    all += std::string(10000, 'e') + "\n";
    ASSERT_EQ(::write(fds[1], all.data(), all.size()), static_cast<ssize_t>(all.size()));
    ::close(fds[1]);
    // The reader ends at end of file, which it sees only because the write end was closed above.
    // The snapshot taken after the join is therefore complete.
    reader.join();
    auto lines = tail->snapshot();
    ASSERT_EQ(lines.size(), kStderrTailLines);
    EXPECT_EQ(lines.front(), "line 2");
    // The line of 10000 bytes is cut to the limit; it is neither dropped nor split into several
    // lines.
    EXPECT_EQ(lines.back().size(), kStderrLineKeep);
}

// A line that is not UTF-8 is read with its bad bytes replaced and the reader goes on:
// only the end of the output means the child is gone.
TEST(ChildPipes, StdoutStampsLinesAndReadsPastInvalidUtf8) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    auto [tx, rx] = make_channel<server::Msg>();
    const std::string text =
        "[\"pk-ready\",3]\nnot json\n[\"pk-ready\",4]\n\xff\n"
        "[\"append\",\"out\",0,\"a\xED\xA0\xBD\"]\n"  // a lone surrogate a document printed
        "[\"append\",\"log\",9,\"\xC0\xAF\xF4\x90\x80\x80\"]\n"
        "[\"pk-ready\",5]\n";
    // Nobody reads yet, so the text has to fit into the pipe's buffer; these few short lines do.
    ASSERT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fds[1]);
    // Runs on this thread and returns at end of file, so every message is in the channel before
    // the loop below drains it without waiting. 77 is the child number expected on each message.
    read_child_stdout(UniqueFd(fds[0]), tx, 77);
    std::vector<std::uint32_t> gens;
    std::vector<std::string> appended;
    bool exited = false;
    while (auto m = rx.try_recv()) {
        if (auto* t = m->get<server::Msg::Tex>()) {
            EXPECT_EQ(t->child, 77u);
            if (auto* pk = t->event->get<TexEvent::PkReady>()) gens.push_back(pk->gen);
            if (auto* a = t->event->get<TexEvent::Append>()) appended.push_back(a->stream + ":" + a->text);
        }
        if (auto* e = m->get<server::Msg::TexExited>()) exited = e->child == 77;
    }
    // The line that is not JSON and the one holding a lone bad byte yield no generation, and the
    // ones after them are still read.
    EXPECT_EQ(gens, (std::vector<std::uint32_t>{3, 4, 5}));
    // One replacement for each bad byte, not for each broken sequence: the surrogate ED A0 BD
    // gives three, and C0 AF F4 90 80 80 gives six.
    auto replaced = [](int bytes) {
        std::string s;
        for (int i = 0; i < bytes; ++i) s += "\xEF\xBF\xBD";  // U+FFFD for each bad byte
        return s;
    };
    EXPECT_EQ(appended, (std::vector<std::string>{"out:a" + replaced(3), "log:" + replaced(6)}));
    EXPECT_TRUE(exited);
}

TEST(ChildPipes, SendAfterTheWriterFailed) {
    ::signal(SIGPIPE, SIG_IGN);  // as the daemon does: a dead reader is an EPIPE, not a signal
    qvtest::TempDir tmp;
    fs::create_directories(tmp.path() / "mirror");
    fs::create_directories(tmp.path() / "rasters");
    fs::create_directories(tmp.path() / "bin");
    fs::copy_file(qvtest::program("fake-quarvelle-headless"), tmp.path() / "bin/quarvelle-headless");
    // spawn_child needs an engine as well as the driver, though this one is an empty script.
    make_exec(tmp.path() / "bin/quarvelle-xetex");
    tmp.write("mirror/main.tex", "x");
    ProjectDirs d;
    d.root = "main.tex";
    d.mirror = fs::canonical(tmp.path() / "mirror");
    d.build = d.mirror / ".vornd/build";
    d.rasters = fs::canonical(tmp.path() / "rasters");
    // Set before the spawn, because the child takes its environment at the start.
    EnvVar crash("FAKE_QUARVELLE_CRASH_AFTER", "1");
    Project p(d, tmp.path() / "bin/quarvelle-headless", 1, "png", 1 << 20, 72);
    auto [tx, rx] = make_channel<server::Msg>();
    ASSERT_TRUE(p.spawn_child(tx));
    ASSERT_TRUE(p.send_child(nlohmann::json::array({"rescan"})));
    // The driver aborts after one command; later writes fail with a broken pipe.
    Status last;
    // A send may still succeed while the driver is going down, so the loop repeats until one
    // fails, with pauses adding up to 2 seconds. The default Status is ok, which lets the loop
    // begin.
    for (int i = 0; i < 200 && last.ok(); ++i) {
        last = p.send_child(nlohmann::json::array({"rescan"}));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_FALSE(last);
    EXPECT_EQ(last.error().message(), "quarvelle stdin closed (the child is gone)");
    // Taken after the first failure, so the next send is compared with a count that no longer
    // moves.
    const auto sent = p.sent;
    EXPECT_FALSE(p.send_child(nlohmann::json::array({"rescan"})));
    EXPECT_EQ(p.sent, sent) << "a failed send counts nothing";
    EXPECT_FALSE(p.send_child(nlohmann::json::array({1, 2}))) << "only command arrays go out";
}

}  // namespace
