// The preview engine's fontconfig file: path forms, the translation of a synthetic TeX
// Live tree behind a stand-in kpsewhich (against golden output), replacing files only
// when they change and whole or not at all, bounded includes, the Debian fall-back
// loaded by the real fc-list, and the font-cache gate.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <set>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fccache.h"
#include "fd.h"
#include "fontconf.h"
#include "log_capture.h"
#include "qvtest/small_volume.h"
#include "qvtest/support.h"
#include "stalled_writes.h"

namespace fs = std::filesystem;
using namespace vornd;

namespace {

// The search goes on after the inserted text, so a `to` that contains `from` is not replaced
// again. `from` must not be empty: an empty string matches at every position and the loop would
// not end.
std::string replace_all(std::string s, const std::string& from, const std::string& to) {
    for (std::size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) s.replace(at, from.size(), to);
    return s;
}

// A kpsewhich stand-in that prints `var` for -var-value=TEXMFSYSVAR and nothing else.
fs::path fake_kpsewhich(const qvtest::TempDir& tmp, const std::string& var) {
    // `var` lands between single quotes in the script, so it must not hold one itself. Any other
    // query gets no output and exit status 0, as from a kpsewhich that knows no value.
    fs::path p = tmp.write("bin/kpsewhich", "#!/bin/sh\n[ \"$1\" = -var-value=TEXMFSYSVAR ] && printf '%s\\n' '" + var +
                                                "'\nexit 0\n");
    // The written script needs its execute bit before it can be run as a program.
    fs::permissions(p, fs::perms::owner_all);
    return p;
}

struct ConfRun {
    int status;
    std::string out, err;
};

ConfRun run_for_preview(const fs::path& kpsewhich, const fs::path& state) {
    std::ostringstream out, err;
    int status = fontconf::for_preview_with(kpsewhich, state, Io{out, err});
    return {status, out.str(), err.str()};
}

// The one line the user sees for each failed translation; the cause goes to the log, which the
// tests check apart from it.
const std::string FAILED = "[vornd] preview-fonts-conf: no TeX Live fonts.conf translated (see the log)\n";

// A set, because a folder is listed in no fixed order. Only the direct entries count, which is
// where a left-over temporary beside the file would show.
std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
}

// What a write came to, as a row compares it: "written", "kept", or the errno it kept and
// its chain.
std::string told(const Result<bool>& w) {
    // The outer test asks whether the call succeeded, the inner value whether it wrote: a file
    // left alone is a success holding false.
    if (w) return *w ? "written" : "kept";
    return vornd_test::errno_told(w.error());
}

}  // namespace

// A drive letter followed by a separator, or by nothing, becomes a lower-case first folder: "Z:/a"
// gives "/z/a" and "d:" gives "/d/". "C:foo" has no separator after the colon and "1:" is no drive
// letter, so both stay as they are. A leading double backslash, a network share, goes under /unc.
TEST(FontconfEnginePath, Table) {
    const std::pair<const char*, const char*> cases[] = {
        {R"(C:\texlive\2024)", "/c/texlive/2024"},
        {"d:", "/d/"},
        {"C:foo", "C:foo"},
        {R"(\\srv\share\f)", "/unc/srv/share/f"},
        {"/usr/x", "/usr/x"},
        {"x", "x"},
        {"", ""},
        {"Z:/a", "/z/a"},
        {"1:/a", "1:/a"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(fontconf::engine_path(std::string_view(in)), want) << in;
}

// A TeX Live variable tree exercising every rule: comments, prefix attributes, mismatched
// closing tags, "~", "$", relative and empty values, a file include with its own nested
// include, a folder include with a README, a missing include and self includes.
TEST(FontconfForPreview, TranslatesSyntheticTreeAgainstGolden) {
    qvtest::TempDir tmp("fontconf");
    const fs::path var = tmp / "var";
    const fs::path conf = var / "fonts/conf";
    // The source is called C and the output folder D in the golden text below. Each line has its
    // own rule: the commented <dir> and the <dir> closed by </cachedir> must come out untouched,
    // as must the bare "*.pfb" pattern, although it looks like a relative path.
    tmp.write("var/fonts/conf/fonts.conf", R"(<?xml version="1.0"?>
<fontconfig>
<!-- <dir>in/a/comment</dir> -->
<dir>../../fonts/opentype</dir>
<dir prefix="xdg">fonts</dir>
<dir>  ~/fonts  </dir>
<cachedir>$HOME/.cache</cachedir>
<glob>*.pfb</glob>
<glob>/opt/x/*.ttf</glob>
<dir>mismatched</cachedir>
<dir></dir>
<dir	salt="1">C:\texlive\fonts</dir>
<include ignore_missing="yes">local.conf</include>
<include>conf.d</include>
<include>fonts.conf</include>
<include>~/missing.conf</include>
</fontconfig>
)");
    // "sub" is relative to the folder of local.conf, and gone.conf does not exist, so its include
    // can only be made absolute, not translated.
    tmp.write("var/fonts/conf/local.conf", "<fontconfig><dir>sub</dir><include>gone.conf</include></fontconfig>\n");
    tmp.write("var/fonts/conf/conf.d/10-a.conf", "<fontconfig><cachedir>cache</cachedir></fontconfig>\n");
    // Leads back to the file the translation started from, so this include must be answered with
    // that file's output name instead of being translated anew.
    tmp.write("var/fonts/conf/conf.d/09-b.conf", "<fontconfig><include>../fonts.conf</include></fontconfig>\n");
    // Has no .conf name, so the translated folder must leave it out, and its <dir> must not turn
    // up anywhere.
    tmp.write("var/fonts/conf/conf.d/README", "<dir>never</dir>\n");
    const fs::path state = tmp / "state";
    // Fixes what "~" stands for, so that the golden text does not depend on the home folder of
    // whoever runs the test.
    qvtest::ScopedEnv profile("USERPROFILE", "/home/u");

    ConfRun r = run_for_preview(fake_kpsewhich(tmp, var.string()), state);
    ASSERT_EQ(r.status, 0) << r.err;
    const fs::path D = state / "fontconfig";
    EXPECT_EQ(r.out, (D / "fonts.conf").string() + "\n");
    EXPECT_EQ(r.err, "");

    // Fills the two temporary folders into the golden text: {C} is the folder of the TeX Live
    // source, {D} the one the translation is written to.
    auto expand = [&](std::string s) {
        return replace_all(replace_all(std::move(s), "{C}", conf.string()), "{D}", D.string());
    };
    // The cache folder is added right after the opening tag and is built from `var`, not from the
    // source text. An empty <dir> is taken as a relative path of no length and so becomes "{C}/",
    // while "$HOME" and a dir with a prefix attribute are left for fontconfig to resolve.
    EXPECT_EQ(qvtest::read_file(D / "fonts.conf"), expand(R"(<?xml version="1.0"?>
<fontconfig>
<!-- vornd: the cache directory TeX Live's fontconfig has built in -->
<cachedir>)" + (var / "fonts/cache").string() + R"(</cachedir>

<!-- <dir>in/a/comment</dir> -->
<dir>{C}/../../fonts/opentype</dir>
<dir prefix="xdg">fonts</dir>
<dir>/home/u/fonts</dir>
<cachedir>$HOME/.cache</cachedir>
<glob>*.pfb</glob>
<glob>/opt/x/*.ttf</glob>
<dir>mismatched</cachedir>
<dir>{C}/</dir>
<dir	salt="1">/c/texlive/fonts</dir>
<include ignore_missing="yes">{D}/include-0.conf</include>
<include>{D}/include-2.d</include>
<include>{D}/fonts.conf</include>
<include>/home/u/missing.conf</include>
</fontconfig>
)"));
    // The included file's own include took number 1 before the folder took 2.
    EXPECT_EQ(qvtest::read_file(D / "include-0.conf"),
              expand("<fontconfig><dir>{C}/sub</dir><include>{C}/gone.conf</include></fontconfig>\n"));
    // "../fonts.conf" is resolved from {C}/conf.d, giving {C}/fonts.conf, the root source, whose
    // output is {D}/fonts.conf.
    EXPECT_EQ(qvtest::read_file(D / "include-2.d/09-b.conf"),
              expand("<fontconfig><include>{D}/fonts.conf</include></fontconfig>\n"));
    // A relative path counts from the folder of the file it stands in, here conf.d, and not from
    // that of the root file.
    EXPECT_EQ(qvtest::read_file(D / "include-2.d/10-a.conf"),
              expand("<fontconfig><cachedir>{C}/conf.d/cache</cachedir></fontconfig>\n"));
    EXPECT_FALSE(fs::exists(D / "include-2.d/README"));
    // Number 1 went to the missing gone.conf: the number is used up, but no file is written under
    // it.
    EXPECT_FALSE(fs::exists(D / "include-1.conf"));

    // A second run on the unchanged tree prints the same path and rewrites nothing.
    struct stat before{}, after{};
    ASSERT_EQ(::stat((D / "fonts.conf").c_str(), &before), 0);
    // Lets the clock move on, so that a rewrite by the second run would give the file a different
    // modification time.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ConfRun again = run_for_preview(fake_kpsewhich(tmp, var.string()), state);
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(again.out, r.out);
    ASSERT_EQ(::stat((D / "fonts.conf").c_str(), &after), 0);
    // A replacement by rename would bring a new inode, a rewrite in place a new time; checking
    // both rules out either way.
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
    EXPECT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);
}

// With neither variable to say where home is, "~" has to stay in place, both in a <dir> and in an
// <include>. It must not be taken for a relative path either, which would put it below the folder
// of the source file.
TEST(FontconfForPreview, HomeAbsentKeepsTilde) {
    qvtest::ScopedEnv profile("USERPROFILE", std::nullopt);
    qvtest::ScopedEnv home("HOME", std::nullopt);
    qvtest::TempDir tmp("fontconf");
    const fs::path var = tmp / "var";
    tmp.write("var/fonts/conf/fonts.conf", "<fontconfig><dir>~/fonts</dir><include>~/x.conf</include></fontconfig>");
    ConfRun r = run_for_preview(fake_kpsewhich(tmp, var.string()), tmp / "state");
    ASSERT_EQ(r.status, 0);
    EXPECT_NE(qvtest::read_file(tmp / "state/fontconfig/fonts.conf").find("<dir>~/fonts</dir><include>~/x.conf</include>"),
              std::string::npos);
}

// Each way to fail gives status 1, the same line on the error stream and no path on the output,
// but the log tells them apart. Each block has its own LogCapture, so it sees only the warnings of
// its own run.
TEST(FontconfForPreview, FailuresLogAndExitOne) {
    qvtest::TempDir tmp("fontconf");
    {
        vornd_test::LogCapture log;
        // Readable and valid UTF-8, but without the root element that the translation requires.
        tmp.write("var/fonts/conf/fonts.conf", "<?xml version=\"1.0\"?>\n<dir>x</dir>\n");
        ConfRun r = run_for_preview(fake_kpsewhich(tmp, (tmp / "var").string()), tmp / "state");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, FAILED);
        EXPECT_EQ(r.out, "");
        const fs::path src = tmp / "var/fonts/conf/fonts.conf";
        // The source path comes twice in the warning: once as the file that was asked for, once in
        // front of the cause found while reading it.
        ASSERT_EQ(log.lines("warning").size(), 1u);
        EXPECT_EQ(log.lines("warning")[0],
                  "preview fonts: " + src.string() + " not translated: " + src.string() + ": no <fontconfig> element");
    }
    {
        vornd_test::LogCapture log;
        // The script now prints an empty line, which must count as no value and not as a path.
        ConfRun r = run_for_preview(fake_kpsewhich(tmp, ""), tmp / "state");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, FAILED);
        EXPECT_EQ(log.lines("warning"), std::vector<std::string>{"preview fonts: kpsewhich names no TEXMFSYSVAR"});
    }
    {
        vornd_test::LogCapture log;
        // A kpsewhich that cannot be started is reported on the error stream only, with no warning
        // from the translation.
        ConfRun r = run_for_preview(tmp / "no-such-kpsewhich", tmp / "state");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, FAILED);
        EXPECT_TRUE(log.lines("warning").empty());
    }
}

// Bad options come back as an error in the result, unlike a failed translation, which is an exit
// status with a line on the error stream.
TEST(FontconfForPreview, OptionErrors) {
    std::ostringstream out, err;
    Io io{out, err};
    auto missing = fontconf::for_preview({"--state-dir"}, io);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().report(), "--state-dir needs a value");
    auto unknown = fontconf::for_preview({"--quarvelle", "x"}, io);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().report(), "unknown preview-fonts-conf flag --quarvelle");
}

// Includes are bounded: a file including itself (directly or through a folder) ends, and
// a chain deeper than the cap fails instead of recursing on.
TEST(FontconfTranslate, IncludesAreBounded) {
    qvtest::TempDir tmp("fontconf");
    // translate_text is called directly here, without the run that has a state folder to set up,
    // so the test makes the output folder itself.
    fs::create_directories(tmp / "out");
    fontconf::Context ctx;
    ctx.out_dir = tmp / "out";
    // The first include of self.conf takes number 0. The include inside it finds the same file
    // already numbered and is given that same name, which ends the recursion.
    tmp.write("self.conf", "<fontconfig><include>self.conf</include></fontconfig>");
    auto r = fontconf::translate_text("<include>self.conf</include>", tmp.path(), ctx);
    ASSERT_TRUE(r) << r.error().report();
    const std::string first = (tmp / "out/include-0.conf").string();
    EXPECT_EQ(*r, "<include>" + first + "</include>");
    EXPECT_EQ(qvtest::read_file(first), "<fontconfig><include>" + first + "</include></fontconfig>");

    // Forty files, c0 to c39, each including the next, are more than the cap of 32 allows. No file
    // comes up twice, so only the depth limit can end this chain, not the check for files already
    // seen.
    for (int i = 0; i < 40; ++i)
        tmp.write("chain/c" + std::to_string(i) + ".conf", "<include>c" + std::to_string(i + 1) + ".conf</include>");
    // A fresh context, so that nothing recorded during the first translation counts towards this
    // one.
    fontconf::Context deep;
    deep.out_dir = tmp / "out";
    auto d = fontconf::translate_text("<include>chain/c0.conf</include>", tmp.path(), deep);
    ASSERT_FALSE(d);
    EXPECT_NE(d.error().report().find("includes nested deeper than 32"), std::string::npos) << d.error().report();
}

TEST(FontconfTranslate, InvalidUtf8IncludeFails) {
    qvtest::TempDir tmp("fontconf");
    fs::create_directories(tmp / "out");
    // The byte 0xff occurs nowhere in valid UTF-8. The error in the included file has to fail the
    // outer translation as well, not merely drop the include.
    tmp.write("bad.conf", std::string("<dir>\xff</dir>"));
    fontconf::Context ctx;
    ctx.out_dir = tmp / "out";
    EXPECT_FALSE(fontconf::translate_text("<include>bad.conf</include>", tmp.path(), ctx));
}

// The result holds true when the file was written and false when it already had this text, so the
// three calls on `f` give true, false, true.
TEST(FontconfWriteIfChanged, ReplacesOnlyOnChangeAndLeavesNoTemporary) {
    qvtest::TempDir tmp("fontconf");
    const fs::path f = tmp / "fonts.conf";
    auto w = fontconf::write_if_changed(f, "a");
    ASSERT_TRUE(w);
    EXPECT_TRUE(*w);
    EXPECT_FALSE(*fontconf::write_if_changed(f, "a"));
    EXPECT_TRUE(*fontconf::write_if_changed(f, "b"));
    EXPECT_EQ(qvtest::read_file(f), "b");

    // A folder in the way: the rename fails, the error comes back, no temporary stays.
    fs::create_directories(tmp / "dir.conf/x");
    // The target is a folder with an entry in it, which a rename of a plain file cannot replace.
    auto blocked = fontconf::write_if_changed(tmp / "dir.conf", "c");
    EXPECT_FALSE(blocked);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(tmp.path())) names.push_back(e.path().filename().string());
    // Folder order is not fixed, so the names are sorted before they are compared with the full
    // list; a left-over temporary would be one name too many.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"dir.conf", "fonts.conf"}));
}

// The file the preview engine reads is replaced whole or not at all: a write that fails
// part-way (a volume that runs out of room) or takes nothing is an error with the system's
// word for it, and leaves the file as it was, or none where there was none, with no
// temporary beside it.
TEST(FontconfWriteIfChanged, AWriteThatFailsLeavesTheFileAsItWas) {
    // Two ways for a write to fail: a call that accepts no bytes sets no error of its own and has
    // to be reported as EIO, while a full volume supplies ENOSPC itself.
    enum class Writes { TakeNothing, OnAFullVolume };
    const struct Case {
        const char* name;
        Writes writes;
        int err;
    } cases[] = {
        {"writes that take nothing", Writes::TakeNothing, EIO},
        {"a volume with less room than the text", Writes::OnAFullVolume, ENOSPC},
    };
    // Differs from the new text, so the write cannot be skipped as unchanged, and is short enough
    // to fit on the small volume beforehand.
    const std::string was = "<fontconfig><dir>/usr/share/fonts</dir></fontconfig>\n";
    // Larger than the room the full volume keeps, and than one write may take there.
    const std::string text = "<fontconfig>\n<!--" + std::string(256 << 10, '-') + "-->\n</fontconfig>\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the case with the full volume has to mount something; the other one, listed first,
        // has already run without root by then.
        if (c.writes == Writes::OnAFullVolume && ::geteuid() != 0)
            QVTEST_SKIP_NEEDS_ROOT("a mount namespace with a small tmpfs");
        for (const bool had : {true, false}) {
            SCOPED_TRACE(had ? "over a file" : "where there was none");
            qvtest::TempDir dir("fontconf");
            // Declared after `dir`, so it is destroyed before the folder it is mounted on.
            qvtest::SmallVolume volume;
            std::string refused;
            if (c.writes == Writes::OnAFullVolume) refused = volume.mount_at(dir.path(), "size=4m");
            if (!refused.empty()) QVTEST_SKIP_NO_VOLUME(refused);
            // Has to come after the mount, which would hide the file, and before the filling,
            // which leaves too little room to count on.
            if (had) dir.write("fonts.conf", was);
            if (c.writes == Writes::OnAFullVolume) {
                // Leaves 64 KiB, or 65536 bytes, while the new text holds 262144 dashes alone: the
                // write can start but cannot finish.
                ASSERT_TRUE(qvtest::fill_but(dir.path(), 64 << 10));
            }
            // Taken after the volume is filled, so that whatever takes up the room is in both
            // listings and only a left-over temporary can make them differ.
            const auto before = names_in(dir.path());
            std::string outcome;
            // The stalled run hands its outcome back as text, which is why told() is called inside
            // the lambda.
            if (c.writes == Writes::TakeNothing) {
                const auto run = vornd_test::with_stalled_writes(
                    [&] { return told(fontconf::write_if_changed(dir / "fonts.conf", text)); });
                // `refused` means that this system cannot stall writes, which skips the test; a
                // run that started but did not report is a failure.
                if (!run.refused.empty()) QVTEST_SKIP_MISSING(run.refused);
                ASSERT_TRUE(run.reported) << run.text;
                outcome = run.text;
            } else {
                outcome = told(fontconf::write_if_changed(dir / "fonts.conf", text));
            }
            // Only the number at the start is compared, as the chain after it names temporary
            // paths. The colon keeps a number from matching a longer one that starts with the same
            // digits.
            EXPECT_THAT(outcome, testing::StartsWith("errno " + std::to_string(c.err) + ":"));
            const auto now = qvtest::read_file_if_any(dir / "fonts.conf");
            // Compared inside EXPECT_TRUE so that a mismatch prints a size, not up to 256 KiB of
            // dashes.
            EXPECT_TRUE(now == (had ? std::optional<std::string>(was) : std::nullopt))
                << "fonts.conf: " << (now ? std::to_string(now->size()) + " bytes" : "none");
            EXPECT_EQ(names_in(dir.path()), before);
            volume.unmount();
        }
    }
}

// A rename refused over the file (here by the file's immutable flag) keeps the file the
// engine has, whole, with a warning: not an error, and not written.
TEST(FontconfWriteIfChanged, ARenameRefusedOverTheFileKeepsItWithAWarning) {
    // Linux lets only a privileged process set or clear the immutable flag.
    if (::geteuid() != 0) QVTEST_SKIP_NEEDS_ROOT("the immutable flag of a file");
    qvtest::TempDir dir("fontconf");
    const fs::path f = dir.write("fonts.conf", "the engine's\n");
    // A descriptor opened for reading is enough for the flag calls, and the same one serves to
    // take the flag off again.
    const UniqueFd fd(::open(f.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    int flags = 0;
    if (::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) != 0)
        QVTEST_SKIP_MISSING("file flags on the volume of " << dir.path() << " (" << std::strerror(errno) << ")");
    // The flags as they were. They are put back right after the write and before the checks,
    // because an immutable file cannot be deleted and the temporary folder could not be removed.
    const int plain = flags;
    flags |= FS_IMMUTABLE_FL;
    if (::ioctl(fd.get(), FS_IOC_SETFLAGS, &flags) != 0)
        QVTEST_SKIP_MISSING("the immutable flag on the volume of " << dir.path() << " (" << std::strerror(errno)
                                                                   << ")");
    vornd_test::LogCapture log;
    const auto w = fontconf::write_if_changed(f, "new\n");
    ::ioctl(fd.get(), FS_IOC_SETFLAGS, &plain);
    // The refused rename must come back as a success holding false, as told() would otherwise give
    // an errno text.
    EXPECT_EQ(told(w), "kept");
    EXPECT_EQ(qvtest::read_file(f), "the engine's\n");
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"fonts.conf"});
    EXPECT_THAT(log.lines("warning"), testing::ElementsAre(testing::HasSubstr("kept, not replaced")));
}

TEST(FontconfSearchPath, StripsAndKeepsExistingAbsoluteFolders) {
    qvtest::TempDir tmp("fontconf");
    fs::create_directories(tmp / "a");
    fs::create_directories(tmp / "b");
    const std::string a = (tmp / "a").string(), b = (tmp / "b").string();
    // Walks through the forms of a kpathsea path: a leading "!!" and a trailing "//" are stripped,
    // "." and "rel//" are dropped as relative and /no/such as missing. The second `a`, now with
    // "!!", is the same folder once stripped, so it is listed once, at its first place.
    auto dirs = fontconf::search_path_dirs(".:" + a + "//:!!" + b + "//:/no/such//:!!" + a + ":rel//");
    EXPECT_EQ(dirs, (std::vector<fs::path>{a, b}));
}

// On stock Debian TeX Live keeps no fonts.conf: the written file includes the system's
// configuration and TeX Live's font folders, and the real fc-list loading it sees TeX
// Live's own OpenType fonts beside the system's.
TEST(FontconfForPreview, DebianFallbackIsLoadedByFcList) {
    auto kpsewhich = qvtest::find_on_path("kpsewhich");
    auto fclist = qvtest::find_on_path("fc-list");
    if (!kpsewhich || !fclist) QVTEST_SKIP_MISSING("kpsewhich or fc-list is not installed");
    auto var = qvtest::run({kpsewhich->string(), "-var-value=TEXMFSYSVAR"});
    ASSERT_TRUE(var.ok());
    while (!var.out.empty() && var.out.back() == '\n') var.out.pop_back();
    // The fall-back is taken only when TeX Live has no file of its own to translate.
    if (fs::exists(fs::path(var.out) / "fonts/conf/fonts.conf"))
        GTEST_SKIP() << "this TeX Live keeps a fonts.conf: the fall-back is not taken";
    auto paths = qvtest::run({kpsewhich->string(), "-show-path=opentype fonts"});
    ASSERT_TRUE(paths.ok());
    std::optional<fs::path> tl_font;
    for (const auto& d : fontconf::search_path_dirs(paths.out)) {
        // A font below /usr/share/fonts would be listed through the system's configuration anyway
        // and prove nothing about TeX Live's folders.
        if (d.string().rfind("/usr/share/fonts", 0) == 0) continue;
        for (const auto& e : fs::recursive_directory_iterator(d))
            if (e.path().extension() == ".otf") {
                tl_font = e.path();
                break;
            }
        // The inner break leaves only the walk of one folder; this one ends the search at the
        // first font found.
        if (tl_font) break;
    }
    if (!tl_font) QVTEST_SKIP_MISSING("no OpenType font in TeX Live's own folders");

    qvtest::TempDir tmp("fontconf");
    ConfRun r = run_for_preview(*kpsewhich, tmp / "state");
    ASSERT_EQ(r.status, 0) << r.err;
    const fs::path file = tmp / "state/fontconfig/fonts.conf";
    EXPECT_EQ(r.out, file.string() + "\n");
    const std::string text = qvtest::read_file(file);
    // The fall-back keeps its font cache in the state folder, beside the file itself.
    EXPECT_NE(text.find("<cachedir>" + (tmp / "state/fontconfig/cache").string() + "</cachedir>"), std::string::npos);

    qvtest::RunOptions opt;
    // Makes fontconfig load this file in place of its default configuration, so whatever is listed
    // came through it.
    opt.env["FONTCONFIG_FILE"] = file.string();
    // The pattern ":" matches every font, and "file" limits the output to the paths.
    auto listed = qvtest::run({fclist->string(), ":", "file"}, opt);
    ASSERT_TRUE(listed.ok()) << listed.err;
    EXPECT_NE(listed.out.find(tl_font->string()), std::string::npos) << *tl_font << " not listed";
    EXPECT_NE(listed.out.find("/usr/share/fonts/"), std::string::npos) << "system fonts lost";

    struct stat before{}, after{};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    ConfRun again = run_for_preview(*kpsewhich, tmp / "state");
    EXPECT_EQ(again.out, r.out);
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
}

// The gate is shared by the whole process, so the test sets its deadline by hand for each case and
// clears it at the end.
TEST(FccacheGate, ReturnsAtOnceOrAtDeadlineOrKill) {
    auth::KillSwitch ks;
    auto t0 = std::chrono::steady_clock::now();
    fccache::wait_for_start(ks);  // nothing sets a deadline: no wait (the bound is a hang guard)
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));

    auto& g = fccache::start_gate();
    {
        vornd_test::LogCapture log;
        {
            // The inner block lets the mutex go before wait_for_start is called on this same
            // thread.
            std::lock_guard lock(g.mu);
            // A deadline one second in the past must end the wait at once, with the warning that
            // compiling goes on regardless.
            g.deadline = std::chrono::steady_clock::now() - std::chrono::seconds(1);
        }
        fccache::wait_for_start(ks);
        EXPECT_EQ(log.lines("warning"),
                  std::vector<std::string>{"fc-cache: still running 60 s after daemon start; compiling without waiting"});
    }
    {
        vornd_test::LogCapture log;
        {
            std::lock_guard lock(g.mu);
            // An hour ahead, so only the kill switch can end the wait in time; a kill is no
            // timeout and must log nothing.
            g.deadline = std::chrono::steady_clock::now() + std::chrono::hours(1);
        }
        ks.kill();
        fccache::wait_for_start(ks);
        EXPECT_TRUE(log.lines("warning").empty());
    }
    std::lock_guard lock(g.mu);
    // Without this the deadline an hour ahead would stay in the gate for later tests in the same
    // process.
    g.deadline.reset();
}
