// Where the programs a session runs keep their temporary files, and that these go however
// the session ends: the preview driver's Ghostscript (converting an EPS figure) and its
// mktexpk with METAFONT (making a PK font) work in a folder of the session's own, and so
// does the authoritative build's converter where the state folder's path holds a character
// that a filter's command line cannot take (a home such as /home/o'brien). The daemon's
// TMPDIR is a fresh folder of the test's: nothing may be left there, nor in the session.
#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <thread>

#include "e2e_project.h"

namespace {

using namespace e2e;

fs::path session_of(Project& p) { return p.state_dir() / "e2e"; }

// What the daemon's TMPDIR holds, each entry named, but the open session's alias (the
// folder its record names and the link in it, which the close removes); "" when nothing.
std::string left_in_tmp(Project& p) {
    const auto record = qvtest::read_file_if_any(session_of(p) / "tmpalias");
    const std::string alias = record ? fs::path(*record).filename().string() : "";
    std::string out;
    for (const auto& e : entries_below(p.tmp_dir()))
        if (alias.empty() || (e != alias && e != alias + "/s")) out += " " + e;
    return out;
}

// What a closed session left of its temporary folders in the session folder.
std::string left_in_session(Project& p) {
    std::string out;
    for (const char* name : {"convtmp", "previewtmp", "tmpalias"}) {
        std::error_code ec;
        if (fs::symlink_status(session_of(p) / name, ec).type() != fs::file_type::not_found)
            out += " " + std::string(name);
    }
    return out;
}

// The programs' folders in the session's temporary roots that are not the running daemon's
// (named "<pid>-<n>"): what a killed daemon's programs left; "" when none.
std::string earlier_daemons_folders(Project& p) {
    const std::string mine = std::to_string(p.host().pid()) + "-";
    std::string out;
    for (const char* root : {"convtmp", "previewtmp"}) {
        std::error_code ec;
        for (fs::directory_iterator it(session_of(p) / root, ec), end; !ec && it != end; it.increment(ec))
            if (!it->path().filename().string().starts_with(mine)) out += " " + it->path().string();
    }
    return out;
}

// Waits, two minutes at most, until an entry below the test's folder that `marks` takes
// (a working file a program makes as it starts) exists outside the authoritative build's
// temporary root, or anywhere with `anywhere`.
bool working(Project& p, const std::function<bool(const fs::directory_entry&)>& marks, bool anywhere = false) {
    auto seen = [&] {
        std::error_code ec;
        for (fs::recursive_directory_iterator it(p.dir(), ec), end; !ec && it != end; it.increment(ec)) {
            if (!anywhere && it->path().filename() == "convtmp") {
                it.disable_recursion_pending();
                continue;
            }
            if (marks(*it)) return true;
        }
        return false;
    };
    const auto give_up = std::chrono::steady_clock::now() + 120s;
    while (!seen() && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(10ms);
    return seen();
}

bool ghostscripts_file(const fs::directory_entry& e) { return e.path().filename().string().starts_with("gs_"); }
bool metafonts_folder(const fs::directory_entry& e) {
    const std::string name = e.path().filename().string();
    std::error_code ec;
    return name.starts_with("mt") && name.ends_with(".tmp") && e.is_directory(ec);
}

// Kills the daemon and its programs, as a crash would: none of them cleans up.
void kill_daemon(Project& p) {
    ASSERT_TRUE(kill_daemon_and_its_programs(p)) << "the killed daemon's programs outlived it by a minute";
}

}  // namespace

// The preview runs Ghostscript on an EPS figure, or mktexpk and METAFONT for a PK font
// (ecrm1000 at 1000 pt, which only METAFONT makes here, and slowly), and the session ends
// while the program works: closed, or the daemon killed and then the project opened and
// closed again. Nothing the programs wrote is left in the daemon's TMPDIR, nor in the
// session once closed; the next open removes what the killed session's programs left.
TEST(TempFolders, NothingOfThePreviewsProgramsIsLeftAfterAnyEnding) {
    for (const char* tool : {"xelatex", "gs", "mktexpk", "mf"})
        if (!qvtest::reference_available(tool)) return;
    const struct Program {
        const char* name;
        std::map<std::string, std::string> files;
        bool (*marks)(const fs::directory_entry&);
    } programs[] = {
        {"Ghostscript", {{"main.tex", figure_document(true)}, {"loop.eps", kNeverEndingEps}}, ghostscripts_file},
        {"mktexpk",
         {{"main.tex",
           "\\documentclass{article}\n\\begin{document}\n\\font\\y=ecrm1000 at 1000pt \\y A\n"
           "\\end{document}\n"}},
         metafonts_folder},
    };
    for (const Program& program : programs) {
        for (const bool killed : {false, true}) {
            SCOPED_TRACE(std::string(program.name) + (killed ? ", the daemon killed" : ", a close"));
            // The fonts METAFONT makes go into a TEXMFVAR of the test's, so that every run
            // makes them afresh.
            qvtest::TempDir texmfvar("e2e-texmfvar");
            Project p("preview-tmp", {{"TEXMFVAR", texmfvar.path().string()}});
            ASSERT_EQ(p.open().value("ok", false), true);
            ASSERT_EQ(p.stage(program.files).value("ok", false), true);
            p.host().send({{"op", "compile"}, {"op_id", "c"}, {"edit_id", "e-c"}, {"wait", "fast"}});
            ASSERT_TRUE(working(p, program.marks)) << program.name << " never started\n" << p.host().stderr_text();
            if (killed) {
                ASSERT_NO_FATAL_FAILURE(kill_daemon(p));
                p.restart();
                // The open waits for the preview's first run, which starts the program again:
                // on a loaded machine for longer than a minute, until the daemon's own deadline.
                ASSERT_EQ(p.op({{"op", "open"}, {"project_id", "e2e"}, {"root", "main.tex"}}, 180s).value("ok", false),
                          true);
                EXPECT_EQ(left_in_tmp(p), "") << "at the next open";
                EXPECT_EQ(earlier_daemons_folders(p), "") << "at the next open";
            }
            EXPECT_EQ(p.close(), 0) << p.host().stderr_text();
            EXPECT_EQ(left_in_tmp(p), "") << "after the close";
            EXPECT_EQ(left_in_session(p), "") << "after the close";
        }
    }
}

// The state folder's path holds a ' (a home such as /home/o'brien) or a %, which dvipdfm-x's
// Ghostscript command line cannot take; the converter converts an EPS figure that never
// ends, and the build ends meanwhile: a cancel, a newer edit, the daemon killed and the
// project opened again, a close. What the converter and its Ghostscript wrote in their
// temporary folder (dvipdfmx.*, gs_*) goes each time: nothing is left in the daemon's
// TMPDIR but the open session's alias, and nothing at all once the session is closed.
TEST(TempFolders, NothingOfTheConvertersWorkIsLeftWhateverTheStatePathHolds) {
    for (const char* tool : {"xelatex", "xdvipdfmx", "gs"})
        if (!qvtest::reference_available(tool)) return;
    enum class End { Cancel, NewerEdit, Killed, Close };
    const struct Row {
        const char* name;
        End end;
    } endings[] = {
        {"a cancel", End::Cancel},
        {"a newer edit", End::NewerEdit},
        {"the daemon killed, then the next open", End::Killed},
        {"a close", End::Close},
    };
    for (const char* folder : {"o'brien", "100%"}) {
        for (const Row& row : endings) {
            SCOPED_TRACE(std::string("a state path holding \"") + folder + "\", " + row.name);
            // The state folder as the daemon is given it is a link to one whose path holds
            // the character; the daemon works in the real one. Only the build runs.
            Project p("odd-state", {{"VORND_DISABLE_FAST", "1"}}, [&](const fs::path& state) {
                const fs::path odd = state.parent_path() / folder / "state";
                fs::remove(state);
                fs::create_directories(odd);
                fs::create_directory_symlink(odd, state);
            });
            ASSERT_EQ(p.open().value("ok", false), true);
            ASSERT_NE(fs::canonical(session_of(p)).string().find(folder), std::string::npos);
            ASSERT_EQ(p.stage({{"main.tex", figure_document(true)}, {"loop.eps", kNeverEndingEps}}).value("ok", false),
                      true);
            p.host().send({{"op", "compile"}, {"op_id", "c"}, {"edit_id", "e-c"}, {"wait", "auth"}});
            ASSERT_TRUE(working(p, ghostscripts_file, true)) << "the converter's Ghostscript never started\n"
                                                             << p.host().stderr_text();
            auto is_done = [](const char* id) {
                return [id](const json& e) { return e.value("ev", "") == "done" && e.value("op_id", "") == id; };
            };
            switch (row.end) {
                case End::Cancel:
                    p.host().send({{"op", "cancel"}, {"op_id", "k"}, {"scope", "auth"}});
                    ASSERT_TRUE(p.until(is_done("c"), 120s)) << "no answer to the compile";
                    ASSERT_TRUE(p.until(is_done("k"), 120s)) << "no answer to the cancel";
                    EXPECT_EQ(left_in_tmp(p), "") << "at the answers";
                    break;
                case End::NewerEdit: {
                    ASSERT_EQ(p.stage({{"main.tex", figure_document(false)}}).value("ok", false), true);
                    const json fixed = p.compile("auth");
                    EXPECT_EQ(fixed.value("ok", false), true) << fixed.dump();
                    EXPECT_EQ(left_in_tmp(p), "") << "at the newer edit's answer";
                    break;
                }
                case End::Killed:
                    ASSERT_NO_FATAL_FAILURE(kill_daemon(p));
                    p.restart();
                    ASSERT_EQ(p.open().value("ok", false), true);
                    EXPECT_EQ(left_in_tmp(p), "") << "at the next open";
                    EXPECT_EQ(earlier_daemons_folders(p), "") << "at the next open";
                    break;
                case End::Close:
                    break;
            }
            EXPECT_EQ(p.close(), 0) << p.host().stderr_text();
            EXPECT_EQ(left_in_tmp(p), "") << "after the close";
            EXPECT_EQ(left_in_session(p), "") << "after the close";
        }
    }
}

// The daemon's TMPDIR ends in "/", as macOS always gives it, and the state folder's path
// holds a ' (a home such as /home/o'brien): the session's alias goes at the close, and one
// a killed daemon left goes at the next open, so that the TMPDIR is empty once the session
// is closed.
TEST(TempFolders, TheAliasGoesWhenTmpdirEndsInASlash) {
    qvtest::TempDir dir("e2e-alias-slash");
    const fs::path tmp = dir / "tmp", state = dir / "o'brien" / "state";
    fs::create_directories(tmp);
    fs::create_directories(state);
    const std::map<std::string, std::string> env = {{"TMPDIR", tmp.string() + "/"}, {"VORND_DISABLE_FAST", "1"}};
    auto left = [&] {
        std::string out;
        for (const auto& e : entries_below(tmp)) out += " " + e;
        return out;
    };
    // What TMPDIR holds while a session is open: its alias and the link in it, no more.
    auto the_alias = [&] {
        const auto record = qvtest::read_file_if_any(state / "e2e" / "tmpalias");
        const std::string name = record ? fs::path(*record).filename().string() : "(no record)";
        return " " + name + " " + name + "/s";
    };
    auto open = [&](qvtest::HostSession& host) {
        auto hello = host.request({{"op", "hello"}, {"op_id", "h"}, {"protocol", 2}, {"client", "e2e"}}, 30s);
        ASSERT_TRUE(hello && hello->value("ok", false)) << host.stderr_text();
        auto opened = host.request({{"op", "open"}, {"op_id", "o"}, {"project_id", "e2e"}, {"root", "main.tex"}}, 60s);
        ASSERT_TRUE(opened && opened->value("ok", false)) << (opened ? opened->dump() : "no answer");
        ASSERT_EQ(left(), the_alias()) << "the session made no alias in TMPDIR, or left more";
    };
    {
        qvtest::HostSession host(state, env);
        ASSERT_NO_FATAL_FAILURE(open(host));
        EXPECT_EQ(host.close_and_wait(60s), 0) << host.stderr_text();
        EXPECT_EQ(left(), "") << "after the close";
    }
    std::string killed;
    {
        qvtest::HostSession host(state, env);
        ASSERT_NO_FATAL_FAILURE(open(host));
        killed = left();
        host.end_and_wait(SIGKILL, 60s);
        ASSERT_EQ(host.ending_signal(), SIGKILL);
        ASSERT_EQ(left(), killed) << "the killed daemon's alias is not there to remove";
    }
    {
        qvtest::HostSession host(state, env);
        ASSERT_NO_FATAL_FAILURE(open(host));
        EXPECT_NE(left(), killed) << "the next open kept the killed daemon's alias as its own";
        EXPECT_EQ(host.close_and_wait(60s), 0) << host.stderr_text();
        EXPECT_EQ(left(), "") << "after the close";
    }
}
