// Path utilities, project path resolution, converter folders, engine temp files,
// asset links and the small system utilities, on real folders.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "assetlinks.h"
#include "convtmp.h"
#include "figtmp.h"
#include "pathx.h"
#include "projpath.h"
#include "qvtest/pid_reuse.h"
#include "qvtest/support.h"
#include "spawn.h"
#include "sys.h"

using namespace vornd;
namespace fs = std::filesystem;

// The folder is matched as text and only up to a "/": "/a" is no prefix of "/ab", and "a/./b/c" is
// not seen as lying in "a/b". Slashes at the end of the folder do not matter. A path that is the
// folder itself gives nothing rather than an empty rest, with or without a final "/".
TEST(Pathx, StripDirAndSlash) {
    struct Case {
        const char *path, *dir;
        std::optional<std::string> want;
    } cases[] = {
        {"/a/b", "/a/", "b"},   {"/a/b", "/a", "b"},      {"/ab", "/a", std::nullopt}, {"/a", "/a", std::nullopt},
        {"/a/", "/a", std::nullopt}, {"/x/y", "/", "x/y"}, {"a/./b/c", "a/b", std::nullopt}, {"a/b/c", "a/b//", "c"},
    };
    for (const auto& c : cases) EXPECT_EQ(pathx::strip_dir(c.path, c.dir), c.want) << c.path << " " << c.dir;
    // The byte FF cannot occur in UTF-8 and comes out as the replacement character U+FFFD, the
    // three bytes EF BF BD.
    EXPECT_EQ(pathx::slash(fs::path("a/b\xFF")), "a/b\xEF\xBF\xBD");
    EXPECT_EQ(pathx::fold_case("MiXed"), "MiXed");
    pathx::TempDecision replaced{pathx::TempDecision::Replaced{"/a b", "/ab"}};
    EXPECT_EQ(replaced.display(), "Replaced { from: \"/a b\", to: \"/ab\" }");
    EXPECT_EQ(pathx::TempDecision{}.display(), "Unchanged");
    // rfind with position 0 tests the beginning only, so the rest of the note may change without
    // breaking this.
    EXPECT_EQ(pathx::unreplaced_temp_note("/t m p").rfind("the temporary folder /t m p has a space", 0), 0u);
    qvtest::TempDir tmp;
    fs::path own = tmp / "run";
    fs::create_directories(own / "sub");
    { pathx::OwnRunDir d(own); }
    // The braces end d's life before this check; its destructor has to remove the folder together
    // with "sub" inside it.
    EXPECT_FALSE(fs::exists(own));
}

TEST(Projpath, NormalizeAndJoin) {
    // A leading "/" is dropped, so the result is relative to the project. ".." takes away the
    // component before it, and nothing comes back once there is none left: "a/b/../../.." removes
    // "b", then "a", then fails. The empty path is valid and stays empty.
    struct Case {
        const char* in;
        std::optional<std::string> want;
    } cases[] = {
        {"/a//b/./c/", "a/b/c"}, {"a/../b", "b"}, {"../a", std::nullopt}, {"", ""},
        {"a/b/../../..", std::nullopt}, {"./a/", "a"}, {"a/b/..", "a"},
    };
    for (const auto& c : cases) EXPECT_EQ(projpath::normalize(c.in), c.want) << c.in;
    // The folder's final slash is not doubled, and a folder of slashes alone counts as empty, so
    // the result never starts with "/" here.
    EXPECT_EQ(projpath::join("ch/", "x"), "ch/x");
    EXPECT_EQ(projpath::join("", "x"), "x");
    EXPECT_EQ(projpath::join("//", "x"), "x");
    using K = projpath::Kind;
    // The flag moves Top from the last place to the first; RootDir comes before Build either way.
    EXPECT_EQ(projpath::fast_order(true), (std::vector<K>{K::Top, K::RootDir, K::Build}));
    EXPECT_EQ(projpath::fast_order(false), (std::vector<K>{K::RootDir, K::Build, K::Top}));
    EXPECT_EQ(projpath::rel_dir(K::RootDir, "/ch/"), "ch");
}

TEST(Projpath, FindInMatchesOnlyTheLastComponentWithoutCase) {
    qvtest::TempDir base("vorn-proj");
    // The first two names differ only in case, so this test needs a filesystem that keeps them as
    // two files.
    base.write("figs/Fig.PNG", "a");
    base.write("figs/fig.png", "b");
    base.write("only/fig.png", "c");
    ::chmod((base / "only/fig.png").c_str(), 0);
    const bool root = ::geteuid() == 0;  // root reads files whatever their mode
    // Neither name is spelt "FIG.png" and both match without case; the one expected is the first
    // in byte order, as "F" sorts before "f".
    EXPECT_EQ(projpath::find_in(base.path(), "figs", "FIG.png"), "figs/Fig.PNG");
    // An exact name wins over the match without case that would have come first.
    EXPECT_EQ(projpath::find_in(base.path(), "figs", "fig.png"), "figs/fig.png");
    if (!root) {
        // The name matches without case, but a file that cannot be read is no hit. Root could read
        // it, hence the condition.
        EXPECT_EQ(projpath::find_in(base.path(), "only", "FIG.png"), std::nullopt);
    }
    // "Figs" is not the last component, so its case has to be right.
    EXPECT_EQ(projpath::find_in(base.path(), "", "Figs/fig.png"), std::nullopt);
    // ".." is allowed while the path stays inside the base: "figs/../figs/fig.png" comes to
    // "figs/fig.png". The next line climbs out and finds nothing.
    EXPECT_EQ(projpath::find_in(base.path(), "figs", "../figs/fig.png"), "figs/fig.png");
    EXPECT_EQ(projpath::find_in(base.path(), "", "../outside.tex"), std::nullopt);
    EXPECT_EQ(projpath::find_in(base.path(), "", "figs"), std::nullopt);  // a folder is no file
}

TEST(Projpath, WinnersShadowsAndCanonicalNames) {
    qvtest::TempDir mirror("vorn-mirror");
    // The reported paths below are built from this string and compared with it as a prefix, so
    // links above the temporary folder are resolved first.
    const fs::path base = fs::canonical(mirror.path());
    const std::string b = base.string();
    mirror.write("ch/intro.tex", "");
    mirror.write(".vornd/build/intro.tex", "");
    mirror.write(".vornd/build/x.tex", "");
    mirror.write("ch/x.tex", "");
    mirror.write("chapter.tex", "");
    mirror.write("main.aux", "");
    mirror.write(".vornd/build.tmp/main.aux", "");

    // intro.tex lies in "ch" and in the build folder, but not at the top. With "ch" as the root's
    // folder the staged copy wins; with the top as the root's folder only the build copy is left
    // to find.
    EXPECT_EQ(projpath::fast_winner("intro.tex", base, "ch"), "ch/intro.tex");
    EXPECT_EQ(projpath::fast_winner("intro.tex", base, ""), ".vornd/build/intro.tex");
    EXPECT_EQ(projpath::winner("intro.tex", base, "ch", false), "ch/intro.tex");
    // chapter.tex is neither in "ch" nor in the build folder, so the search has to go on to the
    // top.
    EXPECT_EQ(projpath::winner("chapter.tex", base, "ch", true), "chapter.tex");

    // The staged ch/intro.tex hides the published copy of the same name.
    EXPECT_EQ(projpath::shadowed_by("ch/intro.tex", base, "ch"), std::vector<std::string>{".vornd/build/intro.tex"});
    // Asked the other way round the list is empty: the published copy is the hidden one and hides
    // nothing itself.
    EXPECT_TRUE(projpath::shadowed_by(".vornd/build/intro.tex", base, "ch").empty());

    // A path in build.tmp is led back to the mirror's own file only when it does not exist where
    // it was reported: chapter.tex is missing there and found at the top, while main.aux exists in
    // both places and keeps its build.tmp path. With no file in either place the reported path
    // stays. The mirror itself, a path outside it and one that climbs out of it give nothing.
    struct Case {
        std::string reported;
        std::string root;
        std::optional<std::string> want;
    } cases[] = {
        {b + "/.vornd/build.tmp/chapter.tex", "", "chapter.tex"},
        {b + "/.vornd/build.tmp/missing.tex", "", ".vornd/build.tmp/missing.tex"},
        {b + "/.vornd/build.tmp/main.aux", "", ".vornd/build.tmp/main.aux"},
        {b + "/ch/x.tex", "ch", "ch/x.tex"},
        {"/other/place/x.tex", "ch", std::nullopt},
        {b, "", std::nullopt},
        {"../x.tex", "ch/sub", "ch/x.tex"},      // ".." searches the root's folder only
        {"./x.tex", "ch", ".vornd/build/x.tex"}, // "." searches the build before the root's folder
        {"x.tex", "ch", "ch/x.tex"},
        {"nothere.tex", "ch", "ch/nothere.tex"}, // no hit: the lexical path
        {"../../../x.tex", "ch", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(projpath::canonical(c.reported, base, c.root), c.want) << c.reported << " root " << c.root;
    EXPECT_EQ(projpath::lexical("x.tex", base, "ch"), "ch/x.tex");

    EXPECT_EQ(projpath::canonical_fast_synctex(b + "/ch/x.tex", base, "ch"), "ch/x.tex");
    // A second "/" after the prefix keeps the path whole: it stays inside the mirror.
    EXPECT_EQ(projpath::canonical_fast_synctex(b + "/ch//etc/x.tex", base, "ch"), "ch/etc/x.tex");
    // The build folder has an x.tex too; a bare name still goes to the root's folder.
    EXPECT_EQ(projpath::canonical_fast_synctex("x.tex", base, "ch"), "ch/x.tex");
}

TEST(Convtmp, FilterSafetyOfTheRootPath) {
    // The limit counts the whole path in bytes: "/" and 679 letters make 680 and pass, one letter
    // more makes 681 and is refused. Where a path holds two bad characters, as in the third row,
    // the reason names the first.
    struct Case {
        std::string path;
        std::optional<std::string> why;
    } cases[] = {
        {"/state/p1/convtmp", std::nullopt},
        {"/state/100%/convtmp", "its path holds a '%' character"},
        {"/state/it's/x\"y", "its path holds a '\\'' character"},
        {"/state/\"q", "its path holds a '\"' character"},
        {"/state/tab\there", "its path holds a control character"},
        {"/state/del\x7f", "its path holds a control character"},
        {"/" + std::string(679, 'a'), std::nullopt},
        {"/" + std::string(680, 'a'), "its path is 681 bytes; at most 680 fit"},
    };
    for (const auto& c : cases) EXPECT_EQ(convtmp::unsafe_for_filter(c.path), c.why) << c.path.size();
    // A relative project folder is made absolute, so the path told to a program does not depend on
    // the folder that program runs in.
    EXPECT_TRUE(convtmp::Root::of_project("rel/proj").path().is_absolute());
    EXPECT_EQ(convtmp::Root::of_project("/abs/proj").path(), "/abs/proj/convtmp");
}

TEST(Convtmp, PrivateFoldersTakeFreshNumbersAndSkipLeftovers) {
    qvtest::TempDir tmp("vorn-convtmp");
    convtmp::Root root(tmp / "convtmp");
    const std::string pid = std::to_string(::getpid());
    // The counter is set by hand so that the names are known: 100 is free, 101 is taken by the
    // folder made on the next line, and so the second start has to go on to 102.
    convtmp::private_in::N = 100;
    fs::create_directories(root.path() / (pid + "-101"));  // left by an earlier daemon with our pid
    std::vector<fs::path> made;
    for (int i = 0; i < 2; ++i) {
        auto s = convtmp::spawn(spawn::Command("/bin/true"), root);
        ASSERT_TRUE(s) << s.error().report();
        ASSERT_TRUE(s->tmp);
        // Only the path is kept. s ends with each turn of the loop and its folder goes with it, so
        // everything that needs the folder to exist is checked inside the loop.
        made.push_back(s->tmp->path());
        // Compared under the full mask, so any bit for the group or for others would fail as well.
        EXPECT_EQ(fs::status(made.back()).permissions() & fs::perms::all, fs::perms::owner_all);
        EXPECT_TRUE(s->child.wait());
    }
    EXPECT_EQ(made[0].filename(), pid + "-100");
    EXPECT_EQ(made[1].filename(), pid + "-102");
    EXPECT_FALSE(fs::exists(made[0]));  // released with the Started value
    // The leftover is stepped over and not cleared: making a folder must not remove one it did not
    // make.
    EXPECT_TRUE(fs::exists(root.path() / (pid + "-101")));

    // A failed start removes the folder it made.
    auto bad = convtmp::spawn(spawn::Command(tmp / "no-such-tool"), root);
    ASSERT_FALSE(bad);
    // The error of the failed start reaches the caller as the system gave it, here for a program
    // that does not exist.
    EXPECT_EQ(bad.error().os_code(), ENOENT);
    // 103 follows the 102 taken above, so this is the name the failed start would have used.
    EXPECT_FALSE(fs::exists(root.path() / (pid + "-103")));
}

// A session folder whose path a filter cannot take gets an alias in the daemon's TMPDIR: a
// folder of its own (0700) holding a link to the session, recorded in the session before it
// is made, through which the programs are told their folders, which stay the session's.
// The next open removes what the record names, only a real folder of this user by an
// alias's name, and a session that needs no alias gets none.
TEST(Convtmp, AnAliasForASessionWhosePathAFilterCannotTake) {
    qvtest::TempDir tmp("vorn-alias");
    fs::create_directories(tmp / "tmp");
    // Aliases are made in TMPDIR. It points into the test's own folder, where the test can plant
    // entries beside them.
    qvtest::ScopedEnv env("TMPDIR", (tmp / "tmp").string());
    // The apostrophe in "o'brien" is what makes the path unfit for a filter, and so what makes
    // open_alias give an alias at all. The "plain" session further down has none.
    const fs::path session = tmp / "o'brien" / "p1";
    fs::create_directories(session);
    const auto told = convtmp::open_alias(session);
    ASSERT_TRUE(told);
    // open_alias gives the path of the link; the alias folder is the one holding it. The record in
    // the session names that folder, not the link.
    const fs::path alias = told->parent_path();
    EXPECT_EQ(alias.parent_path(), tmp / "tmp");
    EXPECT_TRUE(alias.filename().string().starts_with("vornd-")) << alias;
    // symlink_status looks at the entry itself, so a link to a folder with the right mode would
    // not pass for the real thing.
    EXPECT_EQ(fs::symlink_status(alias).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(fs::read_symlink(*told), session);
    EXPECT_EQ(qvtest::read_file(session / "tmpalias"), alias.string());

    // A converter is told its folder through the alias; the folder is the session's.
    const auto root = convtmp::Root::of_project(session, convtmp::kConverterRoot, told);
    EXPECT_EQ(root.path(), session / "convtmp");
    const fs::path said = tmp / "said";
    {
        // After the script, "sh" becomes $0 and the path of the file becomes $1. The shell thus
        // writes down the TMPDIR it was given, and printf %s adds no newline, so the file can be
        // read back as a path.
        auto s =
            convtmp::spawn(spawn::Command("/bin/sh").args({"-c", "printf %s \"$TMPDIR\" > \"$1\"", "sh", said}), root);
        ASSERT_TRUE(s) << s.error().report();
        ASSERT_TRUE(s->tmp);
        EXPECT_TRUE(s->child.wait());
        const fs::path folder = qvtest::read_file(said);
        // The last component is the same in both spellings; only what stands before it differs,
        // the link on one side and the session on the other.
        EXPECT_EQ(folder, *told / "convtmp" / s->tmp->path().filename());
        EXPECT_EQ(s->tmp->path().parent_path(), session / "convtmp");
        // Both spellings must reach one folder. This has to be asked inside the block, since the
        // folder goes when s does.
        EXPECT_TRUE(fs::equivalent(folder, s->tmp->path()));
    }

    // The next open: the alias before goes, a new one comes; the close removes it.
    const auto again = convtmp::open_alias(session);
    ASSERT_TRUE(again);
    // fs::exists on a path follows links and would call a dangling link absent. Asking for the
    // symlink_status first tests the entry itself, here and in the checks below.
    EXPECT_FALSE(fs::exists(fs::symlink_status(alias)));
    EXPECT_NE(*again, *told);
    convtmp::remove_alias(session);
    EXPECT_FALSE(fs::exists(fs::symlink_status(again->parent_path())));
    EXPECT_FALSE(fs::exists(fs::symlink_status(session / "tmpalias")));

    // What a record names that is not this session's alias stays; the record goes. A
    // document's Lua can write the record.
    const fs::path kept = tmp / "tmp" / "kept";
    const fs::path other = tmp / "o'brien" / "p2";
    fs::create_directories(other);
    fs::create_directories(kept);
    // make plants one entry and returns the path that the record will name. Each entry fails one
    // of the conditions for being this session's alias, so removing it would be wrong. An empty
    // path means that the case could not be made.
    struct Case {
        const char* what;
        std::function<fs::path()> make;
    } cases[] = {
        {"a folder of another name", [&] { return kept; }},
        {"a link by an alias's name",
         [&] {
             const fs::path link = tmp / "tmp" / "vornd-00000000000000aa";
             fs::create_directory_symlink(kept, link);
             return link;
         }},
        {"another user's folder by an alias's name (made only as root)",
         [&] {
             const fs::path theirs = tmp / "tmp" / "vornd-00000000000000bb";
             // Giving a folder to another user takes root, so anyone else leaves this case out.
             if (::geteuid() != 0) return fs::path();
             fs::create_directories(theirs);
             EXPECT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
             return theirs;
         }},
        {"another session's alias",
         [&] {
             // This is a proper alias in the right folder, but its link leads to the other
             // session.
             const auto theirs = convtmp::open_alias(other);
             return theirs ? theirs->parent_path() : fs::path();
         }},
        {"an alias of this session outside the folder aliases are made in",
         [&] {
             // The name and the link are right here; only the place is wrong.
             const fs::path outside = tmp / "elsewhere" / "vornd-00000000000000cc";
             fs::create_directories(outside);
             fs::create_directory_symlink(session, outside / "s");
             return outside;
         }},
        {"an alias of this session holding more than the link",
         [&] {
             // A real alias of this session with one more file in it: removal must not take along
             // content it did not put there.
             const auto own = convtmp::open_alias(session);
             if (!own) return fs::path();
             qvtest::write_file(own->parent_path() / "more", "");
             return own->parent_path();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path named = c.make();
        if (named.empty()) {
            // Being skipped is allowed only for want of root. When the test runs as root, an empty
            // path means that a case could not be set up, and that is a failure.
            EXPECT_NE(::geteuid(), 0u) << "no case made";
            continue;
        }
        // Written anew for each case, because remove_alias takes the record away even when it
        // leaves the entry.
        qvtest::write_file(session / "tmpalias", named.string());
        convtmp::remove_alias(session);
        EXPECT_TRUE(fs::exists(fs::symlink_status(named)));
        // One case plants a link to this folder, so a removal that followed the link would show
        // here.
        EXPECT_TRUE(fs::is_directory(kept));
        EXPECT_FALSE(fs::exists(fs::symlink_status(session / "tmpalias")));
    }

    // A session whose path fits needs no alias, and the one it recorded goes (one an
    // earlier daemon made for it, under a state path that did not fit).
    const fs::path plain = tmp / "plain" / "p1";
    fs::create_directories(plain);
    const fs::path earlier = tmp / "tmp" / "vornd-00000000000000dd";
    fs::create_directories(earlier);
    fs::create_directory_symlink(plain, earlier / "s");
    qvtest::write_file(plain / "tmpalias", earlier.string());
    // No alias comes back, since nothing in this path troubles a filter. The call still has to
    // clear the alias recorded before, as the next two lines check.
    EXPECT_FALSE(convtmp::open_alias(plain));
    EXPECT_FALSE(fs::exists(fs::symlink_status(earlier)));
    EXPECT_FALSE(fs::exists(fs::symlink_status(plain / "tmpalias")));
    convtmp::remove_alias(session);
    convtmp::remove_alias(other);
}

// The alias goes at the close and at the next open however the daemon's TMPDIR is spelt
// (a macOS TMPDIR always ends in "/"), and when the daemon that made it was told another
// spelling of the same folder than the one that removes it.
TEST(Convtmp, TheAliasGoesWhateverTheSpellingOfTmpdir) {
    qvtest::TempDir tmp("vorn-alias-spelt");
    const fs::path folder = tmp / "tmp";
    fs::create_directories(folder);
    // The spelling with "/x/../tmp" resolves only if "x" exists, because the system looks "x" up
    // before it goes back from it.
    fs::create_directories(tmp / "x");
    const std::string t = folder.string(), at = tmp.path().string();
    // All spellings lead to the one folder. The last two rows use different ones for making and
    // removing, so comparing the two as plain text would leave the alias behind.
    const struct Row {
        const char* what;
        std::string made, removed;  // TMPDIR as the alias is made, as it is removed
    } rows[] = {
        {"as it is", t, t},
        {"ending in \"/\"", t + "/", t + "/"},
        {"ending in \"//\"", t + "//", t + "//"},
        {"with \"//\" inside", at + "//tmp", at + "//tmp"},
        {"with \"/./\" inside", at + "/./tmp", at + "/./tmp"},
        {"ending in \"/.\"", t + "/.", t + "/."},
        {"ending in \"/./\"", t + "/./", t + "/./"},
        {"with \"/../\" inside", at + "/x/../tmp", at + "/x/../tmp"},
        {"made as it is, removed ending in \"/\"", t, t + "/"},
        {"made ending in \"/\", removed as it is", t + "/", t},
    };
    const fs::path session = tmp / "o'brien" / "p1";
    fs::create_directories(session);
    // Lists what is in the temporary folder, each name after a space. An empty string means an
    // empty folder, and a single alias gives exactly " " and its name.
    auto left = [&] {
        std::string out;
        for (const auto& e : fs::directory_iterator(folder)) out += " " + e.path().filename().string();
        return out;
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // An alias can go in two ways, by remove_alias at the close or by the next open_alias, and
        // each spelling has to work for both.
        for (const bool at_close : {true, false}) {
            SCOPED_TRACE(at_close ? "the close" : "the next open");
            std::optional<fs::path> told;
            {
                // This setting is limited to the block, so that the removal below runs under its
                // own spelling.
                qvtest::ScopedEnv env("TMPDIR", row.made);
                told = convtmp::open_alias(session);
            }
            ASSERT_TRUE(told);
            // Two steps up from the link is the folder the alias was made in. It may be spelt
            // otherwise than folder, so the two are compared as files and not as text.
            EXPECT_TRUE(fs::equivalent(told->parent_path().parent_path(), folder)) << *told;
            EXPECT_NE(left(), "");
            qvtest::ScopedEnv env("TMPDIR", row.removed);
            if (at_close) {
                convtmp::remove_alias(session);
            } else {
                // The open removes the alias recorded before and then makes its own, so exactly
                // one entry must be left, the new one.
                const auto next = convtmp::open_alias(session);
                ASSERT_TRUE(next);
                EXPECT_FALSE(fs::exists(fs::symlink_status(told->parent_path()))) << "the earlier alias is left";
                EXPECT_EQ(left(), " " + next->parent_path().filename().string());
                convtmp::remove_alias(session);
            }
            EXPECT_EQ(left(), "") << "left in TMPDIR";
            EXPECT_FALSE(fs::exists(fs::symlink_status(session / "tmpalias")));
            // What a failed case left fails no other.
            for (const auto& e : fs::directory_iterator(folder)) fs::remove_all(e.path());
        }
    }
}

// An accepted name has a tag of 16 lower-case hex digits, a process number, a counter and ".pdf".
// The process number runs from 1 to 2147483647: one more is refused, and so are 0 and a number of
// eleven digits. Each refused row departs from the pattern in one place.
TEST(Figtmp, EngineTempNames) {
    const std::string tag = "0123456789abcdef";
    struct Case {
        std::string name;
        bool ok;
    } cases[] = {
        {"quarvelle-fence-" + tag + "-4242-3.pdf", true},
        {"quarvelle-fence-" + tag + "-2147483647-0.pdf", true},
        {"quarvelle-fence-" + tag + "-2147483648-0.pdf", false},
        {"quarvelle-fence-" + tag + "-0-1.pdf", false},
        {"quarvelle-fence-" + tag + "-12345678901-1.pdf", false},
        {"quarvelle-fence-0123456789ABCDEF-4242-3.pdf", false},
        {"quarvelle-fence-" + tag + "-4242.pdf", false},
        {"quarvelle-fence-" + tag + "-4242-.pdf", false},
        {"quarvelle-fence-" + tag + "-4242-3.png", false},
        {"quarvelle-fence-" + tag.substr(1) + "-4242-3.pdf", false},
    };
    for (const auto& c : cases) EXPECT_EQ(figtmp::parse_engine_tmp_name(c.name).has_value(), c.ok) << c.name;
    // Fixed values, because the tag is part of file names on disk: if the function changed, files
    // written before would no longer be matched to their mirror.
    EXPECT_EQ(figtmp::tag_of(""), "cbf29ce484222325");
    EXPECT_EQ(figtmp::tag_of("a"), "af63dc4c8601ec8c");
    {
        qvtest::ScopedEnv t("TMPDIR", "relative/tmp");
        // A relative TMPDIR would mean another folder for each current folder, so it is passed
        // over for /tmp, just as when the variable is not set.
        EXPECT_EQ(figtmp::engine_tmp_dir(), "/tmp");
    }
    {
        qvtest::ScopedEnv t("TMPDIR", std::nullopt);
        EXPECT_EQ(figtmp::engine_tmp_dir(), "/tmp");
    }
    qvtest::ScopedEnv t("TMPDIR", "/var/tmp/../tmp");
    // An absolute TMPDIR is given back as it is spelt, with its ".." left in.
    EXPECT_EQ(figtmp::engine_tmp_dir(), "/var/tmp/../tmp");
}

TEST(Figtmp, RemovesOnlyRegularFilesOfDeadOwners) {
    qvtest::TempDir engine_tmp("vorn-engtmp");
    qvtest::TempDir state("vorn-state");
    qvtest::ScopedEnv env("TMPDIR", engine_tmp.path().string());
    fs::create_directories(state / "p1/mirror");
    fs::create_directories(state / "p2");  // its mirror is gone
    // The owner is made after TMPDIR is set, and dir() below has to be that folder.
    const auto owner = figtmp::Owner::of_mirror(fs::canonical(state / "p1/mirror"));
    // The tag comes from the text of the path, so it can be worked out for a mirror that does not
    // exist.
    const std::string orphan_tag = figtmp::tag_of((state / "p2/mirror").string());
    EXPECT_EQ(owner.tag().size(), 16u);
    EXPECT_EQ(owner.dir(), engine_tmp.path());

    // The writer of a file is surely gone where no process has its number.
    const pid_t dead = qvtest::kNeverAProcess;
    const std::string live = std::to_string(::getpid());
    auto name = [](const std::string& tag, const std::string& pid, int n) {
        return "quarvelle-fence-" + tag + "-" + pid + "-" + std::to_string(n) + ".pdf";
    };
    // The three files differ in one thing each: the first has a known mirror and a dead writer,
    // the second a live writer, the third a mirror that is gone. Only the first may be removed.
    auto dead_file = engine_tmp.write(name(owner.tag(), std::to_string(dead), 1), "x");
    auto live_file = engine_tmp.write(name(owner.tag(), live, 3), "x");
    auto orphan_file = engine_tmp.write(name(orphan_tag, std::to_string(dead), 1), "x");
    // The folder and the link carry names that would be removed if they were regular files: the
    // tag is right and the writer is dead. Only their kind keeps them.
    fs::create_directory(engine_tmp / name(owner.tag(), std::to_string(dead), 2));
    fs::create_symlink(dead_file, engine_tmp / name(owner.tag(), std::to_string(dead), 4));

    // Another process's files stay with remove_engine_files for a given pid.
    EXPECT_EQ(owner.remove_engine_files(dead + 1), 0u);
    EXPECT_EQ(owner.remove_engine_files(::getpid()), 0u);  // alive: kept
    EXPECT_TRUE(fs::exists(live_file));

    // Goes through the mirrors found under the state folder, so it can clear only files whose tag
    // belongs to one of them.
    figtmp::sweep_at_start(state.path());
    EXPECT_FALSE(fs::exists(dead_file));
    EXPECT_TRUE(fs::exists(live_file));
    EXPECT_TRUE(fs::exists(orphan_file));  // no mirror, no tag
    EXPECT_TRUE(fs::is_directory(engine_tmp / name(owner.tag(), std::to_string(dead), 2)));
    // The link pointed at dead_file, which the sweep has just removed. It dangles now, and the
    // entry is still there.
    EXPECT_TRUE(fs::is_symlink(engine_tmp / name(owner.tag(), std::to_string(dead), 4)));
}

TEST(AssetLinks, PlaceRemoveAndIsPlaced) {
    qvtest::TempDir tmp;
    assetlinks::AssetLinks links;
    auto target = tmp.write("fig.png", "png");
    links.place(target, tmp / "link.png");
    EXPECT_TRUE(links.is_placed(tmp / "link.png"));
    // The target is an ordinary file and not a placed link, even though a link leads to it.
    EXPECT_FALSE(links.is_placed(target));
    links.place(target, tmp / "link.png");  // exists: fails silently
    // With the target gone the link dangles, so a check that followed it would say no.
    fs::remove(target);
    EXPECT_TRUE(links.is_placed(tmp / "link.png"));  // dangling still counts
    links.remove(tmp / "link.png");
    EXPECT_FALSE(links.is_placed(tmp / "link.png"));
    links.remove(tmp / "link.png");  // nothing there: ignored
}

TEST(Sys, SameEntryStatAtUnlinkAt) {
    qvtest::TempDir tmp;
    auto file = tmp.write("f", "12345");
    fs::create_hard_link(file, tmp / "hard");
    fs::create_symlink(file, tmp / "sym");
    // A hard link is a second name for one file and counts as the same entry. A symbolic link is
    // an entry of its own, and the comparison does not follow it.
    EXPECT_TRUE(sys::unix::same_entry(file, tmp / "hard"));
    EXPECT_FALSE(sys::unix::same_entry(file, tmp / "sym"));
    EXPECT_FALSE(sys::unix::same_entry(file, tmp / "missing"));

    auto dir = sys::unix::DirHandle::open(tmp.path());
    ASSERT_TRUE(dir);
    auto st = dir->stat_at("f");
    ASSERT_TRUE(st);
    EXPECT_TRUE(st->is_file);
    EXPECT_EQ(st->size, 5u);
    // "f" and "hard" make two; the symbolic link adds nothing to the count.
    EXPECT_EQ(st->nlink, 2u);
    auto link = dir->stat_at("sym");
    ASSERT_TRUE(link);
    EXPECT_FALSE(link->is_file);
    // Passed on to the system, this name would end at the NUL and "f" would be looked up instead.
    // It is refused before any system call, which is why the error has a kind but no system code.
    auto nul = dir->stat_at(std::string("f\0x", 3));
    ASSERT_FALSE(nul);
    EXPECT_EQ(nul.error().kind(), ErrorKind::InvalidInput);
    EXPECT_FALSE(nul.error().os_code());
    EXPECT_EQ(dir->stat_at("missing").error().os_code(), ENOENT);
    EXPECT_TRUE(dir->unlink_at("hard"));
    EXPECT_FALSE(fs::exists(tmp / "hard"));
    // The second removal finds nothing and says so; a missing entry is not taken for success here,
    // unlike in remove_tree_at.
    EXPECT_EQ(dir->unlink_at("hard").error().os_code(), ENOENT);
}

TEST(Sys, FindProgramUsesAbsolutePathFoldersOnly) {
    qvtest::TempDir tmp;
    tmp.write("bin1/tool", "not executable");
    auto tool = tmp.write("bin3/tool", "#!/bin/sh\n");
    fs::permissions(tool, fs::perms::owner_all);
    fs::create_directories(tmp / "bin2");
    tmp.write("cwdtool", "");
    {
        qvtest::ScopedEnv p("PATH", std::nullopt);
        // Without PATH nothing is searched, not even a standard list of folders, so not even "sh"
        // is found.
        EXPECT_FALSE(sys::find_program("sh"));
    }
    {
        qvtest::ScopedEnv p("PATH",
                            (tmp / "bin2").string() + ":" + (tmp / "bin1").string() + ":" + (tmp / "bin3").string());
        // The search passes bin2, which has no such file, then bin1, whose file cannot be run, and
        // stops at bin3. An unfit file does not end the search.
        EXPECT_EQ(sys::find_program("tool"), tmp / "bin3/tool");   // bin1's is not executable
        EXPECT_FALSE(sys::find_program("bin1"));                   // folders do not count
        EXPECT_EQ(sys::find_program(tool.string()), tool);         // a name with '/' as it is
    }
    {
        // Empty and relative entries would depend on the current folder: skipped.
        qvtest::ScopedEnv p("PATH", ":.:" + (tmp / "bin2").string());
        // The current folder belongs to the whole process, so it is kept and put back for the
        // tests that come after.
        auto old = fs::current_path();
        fs::current_path(tmp.path());
        EXPECT_FALSE(sys::find_program("cwdtool"));
        fs::current_path(old);
    }
    // The folder does not exist and a path comes back all the same: the name is joined to it
    // whether or not the program is there.
    EXPECT_EQ(sys::program_in("/no/such/dir", "biber"), fs::path("/no/such/dir/biber"));
}

// Stricter than projpath::normalize: any ".." component is refused, even in "a/../b", which would
// stay inside, and so is a leading "/". "." components and doubled slashes are dropped, but a path
// that has nothing left after that, such as ".", is refused. "..b" is an ordinary name and passes.
TEST(Pathx, CheckedRelativeRefusesWhatWouldLeaveTheFolder) {
    struct Case {
        std::string in;
        std::optional<std::string> want;
    } cases[] = {
        {"a/b.tex", "a/b.tex"},       {"./a//b/", "a/b"},         {"..", std::nullopt},
        {"a/../b", std::nullopt},     {"/etc/passwd", std::nullopt}, {"", std::nullopt},
        {".", std::nullopt},          {std::string("a\0b", 3), std::nullopt}, {"a/..b", "a/..b"},
    };
    for (const auto& c : cases) {
        auto r = pathx::checked_relative(c.in);
        EXPECT_EQ(r ? std::optional<std::string>(*r) : std::nullopt, c.want) << c.in;
        if (!r) {
            EXPECT_EQ(r.error().kind(), ErrorKind::InvalidInput) << c.in;
        }
    }
}

TEST(Pathx, OpenBeneathNeverFollowsLinks) {
    qvtest::TempDir tmp;
    qvtest::TempDir outside;
    outside.write("secret", "s");
    fs::create_directories(tmp / "proj/sub");
    fs::create_directory_symlink(outside.path(), tmp / "proj/linkdir");
    fs::create_symlink(outside / "secret", tmp / "proj/linkfile");
    const fs::path base = tmp / "proj";

    // The last argument asks for the missing folders to be made. O_EXCL makes the call fail if the
    // file was there already, so success means that it is new.
    auto made = pathx::open_beneath(base, "new/deep/file.txt", O_WRONLY | O_CREAT | O_EXCL, 0644, true);
    ASSERT_TRUE(made) << made.error().report();
    EXPECT_TRUE(fs::is_regular_file(base / "new/deep/file.txt"));

    // The error depends on where the link stands: in the place of a folder on the way it is
    // ENOTDIR, as the last component it is ELOOP.
    EXPECT_EQ(pathx::open_beneath(base, "linkdir/secret", O_RDONLY).error().os_code(), ENOTDIR);
    EXPECT_EQ(pathx::open_beneath(base, "linkfile", O_RDONLY).error().os_code(), ELOOP);
    // Making folders on the way must not go through a link either, so nothing may appear in the
    // outside folder.
    EXPECT_FALSE(pathx::open_beneath(base, "linkdir/x", O_WRONLY | O_CREAT, 0644, true));
    EXPECT_FALSE(fs::exists(outside / "x"));
    // This path would lead back into the base, but it is refused for its "..".
    EXPECT_FALSE(pathx::open_beneath(base, "../proj/sub", O_RDONLY));
    EXPECT_FALSE(pathx::open_beneath(base, "nothere/x", O_RDONLY));
}

// A link, a file or a dangling link where a folder of ours belongs is removed as an
// entry and replaced by a folder; what the link pointed at is never touched, and a real
// folder keeps its content.
TEST(Pathx, RealDirBeneathReplacesWhatIsNotAFolder) {
    // plant puts the obstacle in place: base is the folder worked in, outside the one the links
    // lead to.
    struct Case {
        const char* name;
        std::function<void(const fs::path& base, const fs::path& outside)> plant;
    };
    const std::vector<Case> cases = {
        {"link to a folder at the leaf",
         [](const fs::path& b, const fs::path& o) {
             fs::create_directories(b / ".vornd");
             fs::create_directory_symlink(o, b / ".vornd/build.tmp");
         }},
        {"link to a folder above the leaf",
         [](const fs::path& b, const fs::path& o) {
             fs::create_directories(o / "build.tmp");
             qvtest::write_file(o / "build.tmp/main.aux", "theirs");
             fs::create_directory_symlink(o, b / ".vornd");
         }},
        {"link to a file",
         [](const fs::path& b, const fs::path& o) {
             fs::create_directories(b / ".vornd");
             fs::create_symlink(o / "keep.txt", b / ".vornd/build.tmp");
         }},
        {"dangling link",
         [](const fs::path& b, const fs::path& o) {
             fs::create_directories(b / ".vornd");
             fs::create_symlink(o / "gone", b / ".vornd/build.tmp");
         }},
        {"a file",
         [](const fs::path& b, const fs::path&) {
             fs::create_directories(b / ".vornd");
             qvtest::write_file(b / ".vornd/build.tmp", "x");
         }},
        {"nothing", [](const fs::path&, const fs::path&) {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qvtest::TempDir base, outside;
        outside.write("keep.txt", "keep");
        outside.write("main.aux", "theirs");
        c.plant(base.path(), outside.path());
        // One call has to deal with both levels, because the cases put the obstacle at ".vornd" as
        // well as at "build.tmp". In the second case the link leads to a folder that has a
        // build.tmp of its own, which must not be taken for ours.
        auto made = pathx::real_dir_beneath(base.path(), ".vornd/build.tmp");
        ASSERT_TRUE(made) << made.error().report();
        EXPECT_FALSE(fs::is_symlink(base / ".vornd"));
        EXPECT_FALSE(fs::is_symlink(base / ".vornd/build.tmp"));
        EXPECT_TRUE(fs::is_directory(base / ".vornd/build.tmp"));
        // Clearing the way through a link instead of removing the link would have emptied or
        // changed these files.
        EXPECT_EQ(qvtest::read_file(outside / "keep.txt"), "keep");
        EXPECT_EQ(qvtest::read_file(outside / "main.aux"), "theirs");
    }
    qvtest::TempDir base;
    base.write(".vornd/build.tmp/main.aux", "ours");
    // Calling it on a folder that is already real must succeed and leave the content alone, so it
    // can be called before each use.
    ASSERT_TRUE(pathx::real_dir_beneath(base.path(), ".vornd/build.tmp"));
    EXPECT_EQ(qvtest::read_file(base / ".vornd/build.tmp/main.aux"), "ours");
    EXPECT_FALSE(pathx::real_dir_beneath(base.path(), "../x"));
}

// Removing a tree through its folder's descriptor: links inside it (to a folder or to a
// file) go as entries, their targets untouched; a missing entry is no error.
TEST(Pathx, RemoveTreeAtFollowsNoLink) {
    qvtest::TempDir base, outside;
    outside.write("keep.txt", "keep");
    outside.write("deep/keep.aux", "keep too");
    base.write("entry/family/main.aux", "ours");
    fs::create_directory_symlink(outside.path(), base / "entry/family/linked");
    fs::create_symlink(outside / "keep.txt", base / "entry/file-link");
    fs::create_directory_symlink(outside.path(), base / "top-link");
    // The names below are looked up from this descriptor and not from a path, so dir has to stay
    // open for the whole loop.
    UniqueFd dir(::open(base.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // "entry" is a real folder with links further down, "top-link" is itself a link to a folder,
    // and "missing" was never made.
    for (const char* name : {"entry", "top-link", "missing"}) {
        SCOPED_TRACE(name);
        auto removed = pathx::remove_tree_at(dir.get(), name);
        ASSERT_TRUE(removed) << removed.error().report();
        EXPECT_FALSE(fs::exists(fs::symlink_status(base / name)));
    }
    EXPECT_EQ(qvtest::read_file(outside / "keep.txt"), "keep");
    EXPECT_EQ(qvtest::read_file(outside / "deep/keep.aux"), "keep too");
}

TEST(Pathx, WriteWholeReplacesTheFileInOneStep) {
    qvtest::TempDir tmp;
    auto dest = tmp.write("main.aux", "old");
    ASSERT_TRUE(pathx::write_whole(dest, "new content"));
    EXPECT_EQ(qvtest::read_file(dest), "new content");
    // The folder of the destination does not exist and is not created, so the write fails.
    auto bad = pathx::write_whole(tmp / "missing-dir" / "f", "x");
    EXPECT_FALSE(bad);
    // Only main.aux may be there: neither the write that succeeded nor the one that failed adds an
    // entry.
    std::size_t entries = 0;
    for ([[maybe_unused]] auto& e : fs::directory_iterator(tmp.path())) ++entries;
    EXPECT_EQ(entries, 1u);  // no temporary sibling left behind
}

// A sibling write_sibling_at made (a writer killed before its rename leaves it) is told
// for the file's; no other entry is, another file's sibling or a user's file by a like
// name.
TEST(Pathx, AWholeWritesSiblingIsToldForItsFileAndNoOtherEntryIs) {
    qvtest::TempDir tmp;
    UniqueFd dir(::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // The sibling is written and not renamed, which is the state a writer leaves when it is killed
    // in between.
    auto made = pathx::write_sibling_at(dir.get(), tmp.path(), ".vorn-managed", "x");
    ASSERT_TRUE(made) << made.error().report();
    EXPECT_TRUE(pathx::whole_write_sibling(*made, ".vorn-managed")) << *made;
    // Each pair is an entry and the file it is tested against. A sibling's name is a ".", the
    // file's name, ".tmp-" and 16 lower-case hex digits; the two dots at the start come from the
    // file's own name beginning with one. Most rows break a single part of this.
    const std::pair<std::string, std::string> not_siblings[] = {
        {*made, ".vorn-manage"},                                    // another file's
        {*made, "vorn-managed"},                                    // another file's
        {".vorn-managed", ".vorn-managed"},                         // the file itself
        {"..vorn-managed.tmp-", ".vorn-managed"},                   // no suffix
        {"..vorn-managed.tmp-0123456789abcde", ".vorn-managed"},    // one digit short
        {"..vorn-managed.tmp-0123456789abcdef0", ".vorn-managed"},  // one digit over
        {"..vorn-managed.tmp-0123456789ABCDEF", ".vorn-managed"},   // not its digits
        {"..vorn-managed.old-0123456789abcdef", ".vorn-managed"},   // not its mark
        {"x.vorn-managed.tmp-0123456789abcdef", ".vorn-managed"},   // not hidden
        {".tmp-0123456789abcdef", ""},                              // no file
    };
    for (const auto& [entry, dest] : not_siblings) EXPECT_FALSE(pathx::whole_write_sibling(entry, dest)) << entry;
}

// The preview driver's start-up clean-up and the daemon's sweep name the same
// files: the driver, started in a mirror, removes the files the daemon would
// call that mirror's, and keeps a live process's and another mirror's.
TEST(Figtmp, TheDriverRemovesTheFilesTheDaemonNamesForItsMirror) {
    const fs::path driver = qvtest::program("quarvelle-headless");
    ASSERT_TRUE(fs::exists(driver)) << driver;
    qvtest::TempDir engine_tmp("vorn-engtmp");
    qvtest::TempDir state("vorn-state");
    fs::create_directories(state / "p1/mirror");
    const fs::path mirror = fs::canonical(state / "p1/mirror");
    // The daemon's code and the driver must look in the same folder, so TMPDIR is set before the
    // owner is made and the driver is run.
    qvtest::ScopedEnv env("TMPDIR", engine_tmp.path().string());
    const auto owner = figtmp::Owner::of_mirror(mirror);
    const std::string other_tag = figtmp::tag_of((state / "p2/mirror").string());
    auto name = [](const std::string& tag, pid_t pid, int n) {
        return "quarvelle-fence-" + tag + "-" + std::to_string(pid) + "-" + std::to_string(n) + ".pdf";
    };
    const pid_t dead = qvtest::kNeverAProcess;
    // Only the first file has both this mirror's tag and a dead writer. The second was written by
    // the running test, the third belongs to another mirror.
    auto dead_file = engine_tmp.write(name(owner.tag(), dead, 1), "x");
    auto live_file = engine_tmp.write(name(owner.tag(), ::getpid(), 2), "x");
    auto other_file = engine_tmp.write(name(other_tag, dead, 3), "x");
    // Makes sure that the names built here have the engine's form. Otherwise files could be left
    // in place for their form alone, and the checks that they stay would prove nothing.
    ASSERT_TRUE(figtmp::parse_engine_tmp_name(dead_file.filename().string()));

    // Any document will do: the clean-up comes before the document is opened.
    qvtest::write_file(mirror / "doc.pdf", "not a PDF");
    qvtest::RunOptions opt;
    // The driver is not told which mirror it serves; it gets that from the folder it is started
    // in.
    opt.cwd = mirror;
    auto run = qvtest::run({driver.string(), "doc.pdf"}, opt);
    // The count of 1 shows that the other two files were not tried either. The exit status is not
    // looked at, since doc.pdf is no real document.
    EXPECT_NE(run.err.find("[info] removed 1 temp file(s)"), std::string::npos) << run.err;
    EXPECT_FALSE(fs::exists(dead_file));
    EXPECT_TRUE(fs::exists(live_file));
    EXPECT_TRUE(fs::exists(other_file));
}
