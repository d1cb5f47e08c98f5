// The bound on what a job's tools write: stand-in writers run as a job runs its tools
// (run_job_tool), each writing without end the way a document can, and what the job keeps
// of its folders afterwards.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <new>
#include <thread>

#include "alloc_peak.h"
#include "boundedlog.h"
#include "fd.h"
#include "jobtool.h"
#include "lastpdf.h"
#include "mirror.h"
#include "passloop.h"
#include "proc_helpers.h"
#include "qvtest/pid_reuse.h"
#include "qvtest/small_volume.h"
#include "qvtest/support.h"
#include "roomwatch.h"
#include "spawn.h"
#include "text.h"
#include "writebound.h"

using namespace vornd;
using namespace vornd::auth;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kMiB = 1 << 20;

// Every file below `dir`, relative to it, with its content.
std::map<std::string, std::string> files_below(const fs::path& dir) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        if (it->is_regular_file()) out[it->path().lexically_relative(dir).string()] = qvtest::read_file(it->path());
    return out;
}

// One job's folders and context: a build folder holding its last good state (what an
// earlier pass and conversion left), the converters' root, and the job's base taken.
struct Job {
    // Should the bound fail to stop a writer, the writer fails at this size, far past any
    // bound here, rather than filling the machine's disk. `yes` writes GBs a second: on a
    // machine loaded far past its cores the poll that stops it can come after it wrote tens
    // of MiB past the bound (at 64 MiB here, 2 to 4 runs of 100 at a load of 24 on 8
    // cores, niced or not, found the writer ended at this size rather than stopped).
    qvtest::FileSizeLimit files{512 * kMiB};
    qvtest::TempDir dir{"vorn-writebound"};
    fs::path build = dir / "build";
    fs::path tmp_root = dir / "convtmp";
    AuthConfig cfg;
    KillSwitch kill;
    Progress progress = [](const std::string&) {};
    JobCtx ctx{.cfg = cfg, .kill = kill, .progress = progress, .clock = Clock::system()};
    const std::map<std::string, std::string> good = {
        {"main.aux", "\\relax\n\\newlabel{a}{{1}{1}}\n"},
        {"main.pdf", "%PDF-1.5 the last good PDF\n%%EOF\n"},
        {"main.log", "This is the last pass's log.\n"},
        {"notes.dat", "notes the document wrote before\n"},
        {"sub/part.aux", "\\relax\n"},
    };

    // A volume of the job's own when asked for (its tmpfs options): the build folder and
    // the converters' root lie on it, and refused says why there is none.
    qvtest::SmallVolume small;
    fs::path volume;
    std::string refused;

    explicit Job(std::uint64_t bound = kMiB, const std::string& volume_options = "") {
        if (!volume_options.empty()) {
            volume = dir / "volume";
            // The build folder beneath the volume too: the writer starts in it outside the
            // volume's namespace, then enters that.
            fs::create_directories(volume / "build");
            refused = small.mount_at(volume, volume_options);
            if (!refused.empty()) return;
            build = volume / "build";
            tmp_root = volume / "convtmp";
        }
        fs::create_directories(tmp_root);
        for (const auto& [name, content] : good) {
            fs::create_directories((build / name).parent_path());
            qvtest::write_file(build / name, content);
        }
        cfg.convert_tmp_root = tmp_root;
        ctx.B = build;
        ctx.job = "main";
        // As a job takes it: the temporary root is one others write in too.
        ctx.write_base = WriteBase::take({build, tmp_root}, bound, nullptr, {tmp_root}, build);
    }
    // The stand-in tool "writer", a /bin/sh script with `body`: on the job's volume when it
    // has one (the daemon starts its programs from a thread outside the volume's namespace).
    fs::path writer(const std::string& body) {
        std::string enter;
        if (!small.ns().empty())
            enter = "[ -n \"$IN_VOLUME\" ] || { export IN_VOLUME=1; exec nsenter --mount='" + small.ns().string() +
                    "' --wdns=\"$PWD\" \"$0\" \"$@\"; }\n";
        const fs::path program = dir.write("writer", "#!/bin/sh\n" + enter + body + "\n");
        ::chmod(program.c_str(), 0755);
        return program;
    }
    // Runs a stand-in tool "writer" (a /bin/sh script) in the build folder, as an engine
    // pass when told. Its deadline only ends a writer the bound failed to stop; one it
    // stops ends long before.
    Result<ToolRun> run(const std::string& body, ToolKind kind = ToolKind::Other, bool engine_pass = false) {
        const fs::path program = dir.write("writer", "#!/bin/sh\n" + body + "\n");
        ::chmod(program.c_str(), 0755);
        JobTool tool{program, {}, build, {}, 120s, build / "vornd-writer.tool.txt", kind};
        tool.engine_pass = engine_pass;
        return run_job_tool(ctx, tool);
    }
    // The files of the last good state that are not as they were.
    std::vector<std::string> changed() const {
        std::vector<std::string> out;
        for (const auto& [name, content] : good)
            if (!fs::exists(build / name) || qvtest::read_file(build / name) != content) out.push_back(name);
        return out;
    }
};

// A build folder on a quiet volume of its own (a small tmpfs of `options`), where no other
// writer moves the volume's use; `refused` says why there is none.
struct QuietBuild {
    qvtest::TempDir dir;
    qvtest::SmallVolume small;
    std::string refused;
    fs::path build = dir / "build";

    QuietBuild(const char* name, const std::string& options) : dir(name) {
        refused = small.mount_at(dir.path(), options);
        if (refused.empty()) fs::create_directories(build);
    }
};

// A run's process group: a shell and a program it started, each with every one of `files`
// open for reading, as a program and the child it forked have; what the test removes of
// them they hold with no name left. In the namespace of the quiet volume (the daemon's code
// starts its programs from a thread outside it). Ended with the test.
class Holders {
public:
    Holders(const QuietBuild& quiet, const std::vector<fs::path>& files) {
        std::string opens;
        int fd = 3;
        for (const auto& f : files) opens += " " + std::to_string(fd++) + "<'" + f.string() + "'";
        const fs::path pidfile = quiet.dir / ("holder-" + std::to_string(++made_) + ".pid");
        spawn::Command cmd("nsenter");
        cmd.arg("--mount=" + quiet.small.ns().string())
            .arg("/bin/sh")
            .arg("-c")
            .arg((files.empty() ? "" : "exec" + opens + "; ") + "sleep 300 & echo $! > '" + pidfile.string() +
                 "'; wait")
            .process_group(0);
        auto run = spawn::command(cmd);
        if (!run) {
            ADD_FAILURE() << run.error().report();
            return;
        }
        run_.emplace(std::move(run).value());
        run_->sweep_group_when_ended(2s);
        EXPECT_GT(vornd_test::wait_for_pidfile(pidfile), 0) << "the group did not start";
    }
    Holders(const Holders&) = delete;
    Holders& operator=(const Holders&) = delete;
    ~Holders() {
        if (!run_) return;
        kill_group(run_->id());
        (void)run_->wait();
    }
    pid_t group() const { return run_ ? run_->id() : 0; }

private:
    static inline int made_ = 0;
    std::optional<spawn::Child> run_;
};

// A file with no name left, held by a group of the run's (`holders`) and open at `out`, which
// the test writes on into: made at `path`, its name removed once held.
struct Nameless {
    Nameless(const QuietBuild& quiet, const fs::path& path)
        : out(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666)), holders(quiet, {path}) {
        EXPECT_TRUE(out) << "cannot make " << path;
        fs::remove(path);
    }
    UniqueFd out;
    Holders holders;
};

// Writes `bytes` at the end of the file open at `fd`, in pieces of 1 MiB at most.
void append(int fd, std::uint64_t bytes) {
    const std::string piece(kMiB, 'x');
    for (std::uint64_t done = 0; done < bytes;) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kMiB, bytes - done));
        ASSERT_EQ(::write(fd, piece.data(), n), static_cast<ssize_t>(n));
        done += n;
    }
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A long log as the preview shows it: its head and tail, and how much went between.
std::string shown_as_long_log(const std::string& log) {
    BoundedLog shown;
    shown.write(0, log);
    return shown.text();
}

// The room the folders below `dir` take themselves, for the names they hold or held.
std::uint64_t folders_room(const fs::path& dir) {
    std::uint64_t room = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        struct stat st {};
        if (it->is_directory() && ::lstat(it->path().c_str(), &st) == 0)
            room += static_cast<std::uint64_t>(st.st_blocks) * 512;
    }
    return room;
}

// A log kept of a stopped run: its first line, the line that says how much was left out,
// and at most the head and tail a long log keeps.
void expect_cut_log(const fs::path& log, const std::string& first_line) {
    const std::string text = qvtest::read_file(log);
    EXPECT_TRUE(text.starts_with(first_line + "\n")) << log << ": " << text.substr(0, 200);
    EXPECT_TRUE(has(text, " bytes of the log left out ...]\n")) << log;
    EXPECT_LE(text.size(), 4 * kMiB + 100) << log;
}

// Each row writes without end, as a document can: the run is stopped at the bound, what it
// wrote is taken back (the logs kept, cut), the last good state stays, and the job ends
// limit:file_size naming the bound. The writers that fill files are `yes`, which reaches a
// bound of a few MiB at once however busy the machine.
TEST(WriteBound, AWriterWithoutEndIsStoppedAndWhatItWroteTakenBack) {
    struct Row {
        const char* name;
        std::string body;
        ToolKind kind = ToolKind::Other;
        std::uint64_t bound = kMiB;
        const char* where = "";    // how the message ends, where it says where the run wrote
        bool ends_itself = false;  // the writer may end before a poll sees it
        bool engine_pass = false;  // its log, main.log, is kept
        const char* place = "build folder";  // where the message says the run wrote
    } rows[] = {
        {"one file written in a loop", "yes 'a line the loop writes' > out.dat", ToolKind::Other, kMiB,
         " (the most went to \"out.dat\")"},
        {"a file of the last good state grown in a loop", "yes 'more notes' >> notes.dat", ToolKind::Other, kMiB,
         " (the most went to \"notes.dat\")"},
        // Some 64 files of 16 KiB each, as the bound counts them; the loops end by
        // themselves far past that, so that a bound that fails to stop them fails the test
        // without filling the machine's disk with names.
        {"a loop over file names", "i=0; while [ $i -lt 20000 ]; do i=$((i+1)); echo x > name$i.out; done",
         ToolKind::Other, kMiB, " files)"},
        {"a loop over file names in a subfolder", "i=0; while [ $i -lt 20000 ]; do i=$((i+1)); : > sub/empty$i; done",
         ToolKind::Other, kMiB, " files)"},
        // The engine's log and its standard output (the tool log) both fill; each is kept
        // as its first MiB and newest 3 MiB, so the bound here is past both. A LuaTeX pass
        // is no TexPass to the runner (its standard error is not relayed), but its log
        // stays all the same.
        {"the logs of a loop that prints", "yes 'a line the loop prints' | tee main.log", ToolKind::TexPass, 12 * kMiB,
         "", false, true},
        {"the logs of a LuaTeX loop that prints", "yes 'a line the loop prints' | tee main.log", ToolKind::Other,
         12 * kMiB, "", false, true},
        {"a converter's helper filling its temporary folder", "yes 'a line of a figure' > \"$TMPDIR/figure.ps\"",
         ToolKind::Converter, kMiB, "is removed"},
        // An engine pass's mktextfm runs METAFONT in a folder of its own in the temporary
        // folder, where a font's program can fill METAFONT's log without end; so can any
        // other tool that writes there. Each writes 4 MiB and waits, to be found past the
        // bound however late a poll comes on a busy machine.
        {"an engine pass's METAFONT filling its log in the temporary folder",
         "mkdir \"$TMPDIR/mt1.tmp\" && head -c 4194304 /dev/zero > \"$TMPDIR/mt1.tmp/evilx.log\"; exec sleep 60",
         ToolKind::TexPass, kMiB, "is removed"},
        {"another tool filling its temporary folder", "head -c 4194304 /dev/zero > \"$TMPDIR/tool.tmp\"; exec sleep 60",
         ToolKind::Other, kMiB, "is removed"},
        // A file made, its name removed at once and written on (Ghostscript's .tempfile, a
        // Lua io.tmpfile) lies in none of the folders, and counts all the same.
        {"a converter's helper writing a file with no name left in its temporary folder",
         "exec 3>\"$TMPDIR/scratch\"; rm \"$TMPDIR/scratch\"; while :; do head -c 1048576 /dev/zero >&3; done",
         ToolKind::Converter, kMiB, "is removed", false, false, "temporary folder"},
        {"a tool writing a file with no name left in the build folder",
         "exec 3>scratch; rm scratch; while :; do head -c 1048576 /dev/zero >&3; done", ToolKind::Other, kMiB,
         "is removed"},
        {"a writer that ends just past the bound", "head -c 4194304 /dev/zero > out.dat", ToolKind::Other, kMiB,
         " (the most went to \"out.dat\")", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Job job(row.bound);
        auto r = job.run(row.body, row.kind, row.engine_pass);
        ASSERT_TRUE(r) << r.error().report();
        if (!r->wrote_too_much) {
            ADD_FAILURE() << "not stopped; exit " << (r->exit_code ? *r->exit_code : -1)
                          << (r->timed_out ? ", timed out" : "");
            continue;
        }
        if (!row.ends_itself) {
            EXPECT_FALSE(r->exit_code) << "the writer was not stopped";
        }
        EXPECT_FALSE(r->timed_out);
        const std::string& message = *r->wrote_too_much;
        EXPECT_TRUE(message.starts_with("the document wrote more than " + text::size_text(row.bound) + " to its " +
                                        row.place + " in one compile: the compile stopped there, in writer"))
            << message;
        EXPECT_TRUE(message.ends_with(row.where)) << message;

        // The last good state is as it was; nothing else of the run's is left but its
        // logs, cut when long.
        EXPECT_EQ(job.changed(), (row.engine_pass ? std::vector<std::string>{"main.log"} : std::vector<std::string>{}));
        auto left = files_below(job.build);
        for (const auto& [name, content] : job.good) left.erase(name);
        left.erase("vornd-writer.tool.txt");
        EXPECT_TRUE(left.empty()) << "left: " << left.begin()->first;
        EXPECT_TRUE(fs::is_empty(job.tmp_root));
        // What the bound counts is back but for the logs, and for the room a folder keeps
        // for the names it held (ext4 does not shrink a folder).
        EXPECT_LE(job.ctx.write_base.grown(),
                  (row.engine_pass ? 2 * (4 * kMiB + 8192) : 64 << 10) + folders_room(job.build));
        if (row.engine_pass) {
            expect_cut_log(job.build / "main.log", "a line the loop prints");
            expect_cut_log(job.build / "vornd-writer.tool.txt", "a line the loop prints");
        }

        JobState st;
        const auto end = disk_end(job.ctx, st, *r);
        ASSERT_TRUE(end && std::holds_alternative<EndFail>(*end));
        const auto& fail = std::get<EndFail>(*end);
        EXPECT_EQ(fail.reason.code(), "limit:file_size");
        ASSERT_EQ(fail.errors.size(), 1u);
        EXPECT_EQ(fail.errors[0].message, message);
    }
}

// A run whose programs fill a volume smaller than the bound through a file with no name left
// (made, its name removed at once and written on, as Ghostscript's .tempfile is, then held
// while the program waits) took the room itself: the job ends limit:file_size, saying that
// the volume ran out of room and naming no file, not infra:io as for a volume others
// filled; and the room comes back.
TEST(WriteBound, ARunThatFillsAVolumeThroughAFileWithNoNameLeftTookTheRoom) {
    QVTEST_REQUIRE_PROGRAM("nsenter");
    Job job(kWriteBound, "size=32m");
    if (!job.refused.empty()) QVTEST_SKIP_NO_VOLUME(job.refused);
    auto free_room = [&] {
        struct statvfs s {};
        return ::statvfs(job.volume.c_str(), &s) == 0 ? std::uint64_t{s.f_bfree} * s.f_frsize : 0;
    };
    const std::uint64_t room = free_room();
    const fs::path program = job.writer(
        "exec 3>\"$TMPDIR/scratch\"; rm \"$TMPDIR/scratch\"\n"
        "while head -c 1048576 /dev/zero >&3; do :; done\nexec sleep 60");
    JobTool tool{program, {}, job.build, {}, 120s, job.build / "vornd-writer.tool.txt", ToolKind::Converter};
    auto r = run_job_tool(job.ctx, tool);
    ASSERT_TRUE(r) << r.error().report();
    EXPECT_TRUE(r->short_of_room);
    EXPECT_FALSE(r->exit_code) << "the writer was not stopped";
    EXPECT_EQ(r->wrote_too_much,
              "the document wrote until the volume of its temporary folder ran out of room in one compile: the compile "
              "stopped there, in writer, and what the compile wrote is removed");
    JobState st;
    const auto end = disk_end(job.ctx, st, *r);
    ASSERT_TRUE(end && std::holds_alternative<EndFail>(*end));
    EXPECT_EQ(std::get<EndFail>(*end).reason.code(), "limit:file_size");
    EXPECT_EQ(job.changed(), std::vector<std::string>{});
    EXPECT_GE(free_room() + (64 << 10), room) << "the room is not back";
}

// What the bound leaves alone: a run within it, and a run while another writer fills the
// same volume outside the job's folders (the volume's use calls for walks, which find the
// job's folders within the bound). A run's temporary folder, in the temporary root, goes as
// the run ends well too.
TEST(WriteBound, WritingWithinTheBoundOrOutsideTheJobsFoldersGoesOn) {
    struct Row {
        const char* name;
        std::string body;
        std::vector<std::string> made;  // in the build folder, kept
    } rows[] = {
        {"within the bound", "head -c 524288 /dev/zero > small.dat", {"small.dat"}},
        {"within the bound, in its temporary folder in the temporary root",
         "[ \"$(cd \"$TMPDIR/..\" && pwd -P)\" = \"$(cd ../convtmp && pwd -P)\" ] && "
         "head -c 524288 /dev/zero > \"$TMPDIR/left.dat\"",
         {}},
        // It stays a second after writing, for the polls to see the volume's use risen.
        {"another writer on the same volume", "head -c 4194304 /dev/zero > ../elsewhere.dat; sleep 1", {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Job job;
        auto r = job.run(row.body);
        ASSERT_TRUE(r) << r.error().report();
        EXPECT_EQ(r->exit_code, 0);
        EXPECT_FALSE(r->wrote_too_much) << *r->wrote_too_much;
        EXPECT_EQ(job.changed(), std::vector<std::string>{});
        for (const auto& name : row.made) EXPECT_TRUE(fs::exists(job.build / name)) << name;
        EXPECT_TRUE(fs::is_empty(job.tmp_root));
        JobState st;
        EXPECT_FALSE(disk_end(job.ctx, st, *r));
    }
}

// The bound counts from the job's start, not from each run's: a document that writes a
// new file on every pass reaches it on the pass that takes the job past it, and what the
// earlier passes wrote goes with what that pass wrote.
TEST(WriteBound, TheBoundCountsFromTheJobsStart) {
    Job job;
    auto first = job.run("head -c 614400 /dev/zero > pass1.dat");
    ASSERT_TRUE(first) << first.error().report();
    EXPECT_EQ(first->exit_code, 0);
    EXPECT_FALSE(first->wrote_too_much);
    auto second = job.run("head -c 614400 /dev/zero > pass2.dat; exec sleep 60");
    ASSERT_TRUE(second) << second.error().report();
    ASSERT_TRUE(second->wrote_too_much);
    EXPECT_FALSE(second->exit_code);
    EXPECT_FALSE(fs::exists(job.build / "pass1.dat"));
    EXPECT_FALSE(fs::exists(job.build / "pass2.dat"));
}

// When the watch walks, on a quiet volume of its own (a small tmpfs): a look walks once the
// volumes' use rose by what the folders may still grow, holding the run's writers still
// meanwhile, and once every second's worth of looks whatever it says, holding them only
// when the use rose by 1/64 of the bound; a run's end walks; a growth of exactly the bound
// is within it.
TEST(WriteBound, TheWatchWalksWhenItMustAndTheBoundIsInclusive) {
    QuietBuild quiet("vorn-watch", "size=128m");
    if (!quiet.refused.empty()) QVTEST_SKIP_NO_VOLUME(quiet.refused);
    const qvtest::TempDir& dir = quiet.dir;
    const fs::path& build = quiet.build;
    auto write = [](const fs::path& p, std::uint64_t bytes) { qvtest::write_file(p, std::string(bytes, 'x')); };
    struct Row {
        const char* name;
        std::uint64_t bound;
        std::function<void(const fs::path&)> before_watch;  // an earlier run's growth
        std::function<void(const fs::path&)> run;
        // Looks until one finds the folders past the bound: how many at most; 0: only the
        // look at the run's end finds it.
        int looks;
        bool held;  // the writers held still for the walk that found it
    } rows[] = {
        {"the use rose by what may still grow, after earlier runs took most of the bound", 64 * kMiB,
         [&](const fs::path& b) { write(b / "earlier.dat", 58 * kMiB); },
         [&](const fs::path& b) { write(b / "out.dat", 12 * kMiB); }, 1, true},
        {"the use did not rise, another file on the volume went", kMiB,
         [&](const fs::path&) { write(dir / "elsewhere.dat", 4 * kMiB); },
         [&](const fs::path& b) {
             fs::remove(dir / "elsewhere.dat");
             write(b / "out.dat", 2 * kMiB);
         },
         200, false},
        {"written between the last look and the run's end", 64 * kMiB, nullptr,
         [&](const fs::path& b) { write(b / "out.dat", 65 * kMiB); }, 0, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(build);
        fs::create_directories(build);
        const WriteBase base = WriteBase::take({build}, row.bound);
        if (row.before_watch) row.before_watch(build);
        std::vector<bool> still;
        WriteWatch watch(base, {}, [&](bool on) { still.push_back(on); });
        ASSERT_FALSE(watch.over());
        row.run(build);
        int looks = 0;
        while (looks < row.looks && !watch.look()) ++looks;
        EXPECT_EQ(watch.over(), row.looks != 0) << "after " << looks << " looks";
        EXPECT_TRUE(watch.look_at_end());
        EXPECT_EQ(still, (row.held ? std::vector<bool>{true, false} : std::vector<bool>{}));
    }

    // A second's worth of looks while the use rose by 1/64 of the bound, far less than the
    // folders may still grow: the walk holds the writers still. Then a stopped run's looks:
    // a walk for a rise of the volume's use holds them, the walk it makes whatever the use
    // says does not.
    {
        fs::remove_all(build);
        fs::create_directories(build);
        const WriteBase base = WriteBase::take({build}, 64 * kMiB);
        std::vector<bool> still;
        WriteWatch watch(base, {}, [&](bool on) { still.push_back(on); });
        write(build / "out.dat", 2 * kMiB);
        for (int i = 0; i < 199; ++i) ASSERT_FALSE(watch.look());
        EXPECT_TRUE(still.empty()) << "no walk before a second's worth of looks";
        EXPECT_FALSE(watch.look());
        EXPECT_EQ(still, (std::vector<bool>{true, false}));
        still.clear();
        write(build / "more.dat", 2 * kMiB);
        EXPECT_GE(watch.held_now(kMiB), 4 * kMiB);
        EXPECT_EQ(still, (std::vector<bool>{true, false}));
        still.clear();
        watch.held_now(0);
        EXPECT_TRUE(still.empty());
    }

    // Exactly the bound is within it; a byte more is past it.
    fs::remove_all(build);
    fs::create_directories(build);
    WriteBase base = WriteBase::take({build}, 0);
    write(build / "out.dat", kMiB);
    const std::uint64_t grown = base.grown();
    ASSERT_GE(grown, kMiB);
    base.bound = grown;
    EXPECT_FALSE(WriteWatch(base).over());
    base.bound = grown - 1;
    EXPECT_TRUE(WriteWatch(base).over());
}

// A run that ends short of success otherwise, at its deadline or stopped with the job,
// leaves nothing of what it wrote either, folders and links included; its log stays.
TEST(WriteBound, ARunEndedAtItsDeadlineOrWithTheJobLeavesNothingOfWhatItWrote) {
    const std::string writes =
        "mkdir -p made/deeper; echo x > made/deeper/file; ln -s notes.dat a-link; head -c 102400 /dev/zero > out.dat;"
        " echo more >> notes.dat; : > ready; exec sleep 60";
    for (const bool deadline : {true, false}) {
        SCOPED_TRACE(deadline ? "at its deadline" : "with the job");
        Job job(kWriteBound);
        const fs::path program = job.dir.write("writer", "#!/bin/sh\n" + writes + "\n");
        ::chmod(program.c_str(), 0755);
        // Stopped once it has written all it writes.
        std::thread stop([&] {
            for (int i = 0; i < 6000 && !fs::exists(job.build / "ready"); ++i) std::this_thread::sleep_for(10ms);
            if (!deadline) job.kill.kill();
        });
        auto r = run_job_tool(
            job.ctx,
            {program, {}, job.build, {}, deadline ? 2s : 120s, job.build / "vornd-writer.tool.txt", ToolKind::Other});
        stop.join();
        ASSERT_TRUE(r) << r.error().report();
        EXPECT_EQ(r->timed_out, deadline);
        EXPECT_EQ(r->killed, !deadline);
        EXPECT_FALSE(r->wrote_too_much);
        EXPECT_EQ(job.changed(), std::vector<std::string>{});
        for (const char* gone : {"made", "a-link", "out.dat", "ready"})
            EXPECT_FALSE(fs::exists(fs::symlink_status(job.build / gone))) << gone;
        EXPECT_TRUE(fs::exists(job.build / "vornd-writer.tool.txt"));
    }
}

// What take_back keeps of the job's folders, entry by entry: what the run made goes
// (links, and folders with what they hold, too), what it grew is cut back to its size at
// the start, its logs stay (cut when long), what it did not grow stays as it is, and what
// staging made meanwhile stays, however new. The build folder lies in the mirror, as in a
// session, and links to a project file there, which an \openout of its name writes through.
TEST(WriteBound, TakeBackRemovesWhatTheRunMadeAndCutsWhatItGrew) {
    qvtest::TempDir dir("vorn-takeback");
    const fs::path m = dir / "mirror";
    const fs::path b = m / "build";
    const std::string long_line = std::string(99, 'l') + "\n";
    std::string long_log;
    for (int i = 0; i < 60000; ++i) long_log += long_line;  // 6 MB
    auto host = std::make_shared<mirror::HostWrites>();
    auto stage = [&](const fs::path& p, const std::string& text) {
        ASSERT_TRUE(mirror::atomic_write_beneath(m, p.lexically_relative(m).string(), text, host.get()));
    };
    struct Row {
        const char* name;                   // below the mirror
        std::optional<std::string> before;  // at the run's start; none: the run made it
        std::function<void(const fs::path&)> run;
        std::optional<std::string> after;  // after take_back; none: removed
        bool log = false;
    } rows[] = {
        {"build/untouched", "same\n", nullptr, "same\n"},
        {"build/grown", "before\n",
         [](const fs::path& p) { qvtest::write_file(p, "before\nand more the run wrote\n"); }, "before\n"},
        {"build/rewritten shorter", "a longer text before\n",
         [](const fs::path& p) { qvtest::write_file(p, "short\n"); }, "short\n"},
        {"build/made", std::nullopt, [](const fs::path& p) { qvtest::write_file(p, "new\n"); }, std::nullopt},
        {"build/made empty", std::nullopt, [](const fs::path& p) { qvtest::write_file(p, ""); }, std::nullopt},
        {"build/sub/made", std::nullopt, [](const fs::path& p) { qvtest::write_file(p, "new\n"); }, std::nullopt},
        {"build/put in place of one", "old\n",
         [](const fs::path& p) {
             qvtest::write_file(p.string() + ".new", "old\n");
             fs::rename(p.string() + ".new", p);
         },
         std::nullopt},
        {"build/short log made", std::nullopt, [](const fs::path& p) { qvtest::write_file(p, "a short log\n"); },
         "a short log\n", true},
        {"build/long log", "the last pass's log\n", [&](const fs::path& p) { qvtest::write_file(p, long_log); },
         shown_as_long_log(long_log), true},
        {"build/a link the run made", std::nullopt, [](const fs::path& p) { fs::create_symlink("untouched", p); },
         std::nullopt},
        {"build/folders/the run/made/deep", std::nullopt,
         [](const fs::path& p) {
             fs::create_directories(p.parent_path());
             qvtest::write_file(p, "deep\n");
         },
         std::nullopt},
        // A project file, grown through the build folder's link to it.
        {"data.csv", "1,2\n", [&](const fs::path&) { qvtest::write_file(b / "data.csv", "1,2\n3,4\n5,6\n"); }, "1,2\n"},
        // What a tool the engine ran wrote in its working folder.
        {"foo.bbl", std::nullopt, [](const fs::path& p) { qvtest::write_file(p, "a bibliography\n"); }, std::nullopt},
        // Staged meanwhile: a new file in a new folder, and a new text of a file.
        {"chapters/new.tex", std::nullopt, [&](const fs::path& p) { stage(p, "A new chapter.\n"); },
         "A new chapter.\n"},
        {"main.tex", "Old text.\n", [&](const fs::path& p) { stage(p, "New text.\n"); }, "New text.\n"},
    };
    fs::create_directories(b / "sub");
    for (const Row& row : rows)
        if (row.before) qvtest::write_file(m / row.name, *row.before);
    fs::create_symlink("../data.csv", b / "data.csv");
    const WriteBase base = WriteBase::take({b, m}, 1, host);
    WriteWatch watch(base);
    std::vector<fs::path> logs;
    for (const Row& row : rows) {
        if (row.run) row.run(m / row.name);
        if (row.log) logs.push_back(m / row.name);
    }
    ASSERT_TRUE(watch.look_at_end());
    const auto written = watch.take_back(logs);
    EXPECT_EQ(written.most, "long log");
    EXPECT_EQ(written.made, 11u);  // 7 files, the link, and the three folders the deep file is in
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (!row.after) {
            EXPECT_FALSE(fs::exists(fs::symlink_status(m / row.name)));
            continue;
        }
        ASSERT_TRUE(fs::exists(m / row.name));
        const std::string now = qvtest::read_file(m / row.name);
        EXPECT_EQ(now.size(), row.after->size());
        EXPECT_TRUE(now == *row.after);
    }
    EXPECT_FALSE(fs::exists(b / "folders"));
    EXPECT_TRUE(fs::is_directory(b / "sub"));
    EXPECT_TRUE(fs::is_symlink(b / "data.csv"));
}

// What the daemon made in the folders during the job is never the job's, whatever the job's
// record says of its inode, and an inode alone does not make an entry the daemon's. Each
// row stands for a way the inodes go on a volume that gives a freed inode to the next file
// (ext4): a file staged again gets back the inode of the text the run started with; a
// run's new file gets an inode staging had noted for a file a restage then replaced. And
// a folder the daemon made whole (a stream converter's) keeps what is in it.
TEST(WriteBound, WhatTheDaemonMadeStaysWhateverItsInodeAndAnInodeAloneIsNotTheDaemons) {
    qvtest::TempDir dir("vorn-takeback-noted");
    const fs::path m = dir / "mirror";
    fs::create_directories(m / "build");
    qvtest::write_file(m / "a.tex", std::string(260, 'o'));
    qvtest::write_file(m / "b.tex", "b\n");
    auto host = std::make_shared<mirror::HostWrites>();
    const WriteBase base = WriteBase::take({m / "build", m}, kWriteBound, host);
    WriteWatch watch(base);
    UniqueFd folder(::open(m.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(folder);
    // The daemon puts `text` at `name` in a file whose inode was `from`'s, noting it as
    // staging does: under its temporary name, then under its own.
    auto put_in_inode_of = [&](const std::string& from, const std::string& name, const std::string& text) {
        fs::rename(m / from, m / ".vornd-stage-tmp");
        qvtest::write_file(m / ".vornd-stage-tmp", text);
        UniqueFd fd(::open((m / ".vornd-stage-tmp").c_str(), O_RDONLY | O_CLOEXEC));
        host->note(folder.get(), ".vornd-stage-tmp", fd.get());
        host->note(folder.get(), name, fd.get());
        fs::rename(m / ".vornd-stage-tmp", m / name);
    };
    // a.tex, staged again, in the inode the run's record holds for a.tex: 980 bytes of the
    // host's text, which a cut to the recorded size would lose.
    const std::string staged(980, 's');
    put_in_inode_of("a.tex", "a.tex", staged);
    // b.tex staged (noted), then replaced by a restage; the run's next file gets its inode.
    put_in_inode_of("b.tex", "b.tex", "b, staged\n");
    fs::rename(m / "b.tex", m / "build" / "out.dat");
    qvtest::write_file(m / "b.tex", "b, staged again\n");
    put_in_inode_of("b.tex", "b.tex", "b, staged again\n");
    qvtest::write_file(m / "build" / "out.dat", std::string(8192, 'x'));
    // A stream converter's folder, made by the daemon as a whole, and what its helper wrote.
    fs::create_directories(m / "build" / "convert-1");
    {
        UniqueFd conv(::open((m / "build" / "convert-1").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        UniqueFd build(::open((m / "build").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        host->note(build.get(), "convert-1", conv.get(), true);
    }
    qvtest::write_file(m / "build" / "convert-1" / "gs-temp", "a page\n");

    EXPECT_FALSE(watch.look_at_end());
    const auto written = watch.take_back({});
    EXPECT_EQ(qvtest::read_file(m / "a.tex"), staged);
    EXPECT_FALSE(fs::exists(m / "build" / "out.dat")) << "a run's file in an inode the daemon once had";
    EXPECT_EQ(qvtest::read_file(m / "b.tex"), "b, staged again\n");
    EXPECT_EQ(qvtest::read_file(m / "build" / "convert-1" / "gs-temp"), "a page\n");
    EXPECT_EQ(written.made, 1u);
    EXPECT_EQ(written.most, "out.dat");
}

// A job's take-back gives back what every run of it wrote, not the stopped run's alone: a
// document that writes a file on every pass leaves none of them, whether its last run is
// stopped at the bound or the job is stopped between two runs; every run's log stays.
TEST(WriteBound, AJobThatEndsShortGivesBackWhatAllItsRunsWrote) {
    for (const bool between : {false, true}) {
        SCOPED_TRACE(between ? "stopped between two runs" : "its third run stopped at the bound");
        Job job(3 * kMiB);
        auto pass = [&](int n, const std::string& more) {
            const std::string log = "vornd-pass-" + std::to_string(n) + ".tool.txt";
            const fs::path program = job.dir.write("writer", "#!/bin/sh\necho pass " + std::to_string(n) +
                                                                 "\nhead -c 524288 /dev/zero > pass" +
                                                                 std::to_string(n) + ".dat\n" + more + "\n");
            ::chmod(program.c_str(), 0755);
            return run_job_tool(job.ctx, {program, {}, job.build, {}, 120s, job.build / log, ToolKind::Other});
        };
        for (int n = 1; n <= 2; ++n) {
            auto r = pass(n, "echo pass " + std::to_string(n) + " >> notes.dat; mkdir -p made/" + std::to_string(n));
            ASSERT_TRUE(r) << r.error().report();
            ASSERT_FALSE(r->wrote_too_much);
            ASSERT_TRUE(fs::exists(job.build / ("pass" + std::to_string(n) + ".dat")));
        }
        Written written;
        if (between) {
            written = job.ctx.write_base.take_back();
        } else {
            auto r = pass(3, "exec yes > pass3.dat");
            ASSERT_TRUE(r) << r.error().report();
            ASSERT_TRUE(r->wrote_too_much);
            EXPECT_TRUE(has(*r->wrote_too_much, "(the most went to \"pass3.dat\")")) << *r->wrote_too_much;
        }
        for (const char* gone : {"pass1.dat", "pass2.dat", "pass3.dat", "made"})
            EXPECT_FALSE(fs::exists(job.build / gone)) << gone;
        EXPECT_EQ(job.changed(), std::vector<std::string>{});
        for (int n = 1; n <= (between ? 2 : 3); ++n)
            EXPECT_TRUE(has(qvtest::read_file(job.build / ("vornd-pass-" + std::to_string(n) + ".tool.txt")),
                            "pass " + std::to_string(n)))
                << n;
        if (between) {
            // Two files, the folder "made" with one in it for each run, and the runs' logs (kept).
            EXPECT_EQ(written.made, 7u);
            // Nothing is left to take back: a second costs no walk and takes nothing.
            EXPECT_EQ(job.ctx.write_base.take_back().made, 0u);
        }
    }
}

// The walks reach every depth: what a run writes far below the deepest folder a walk held
// a descriptor for before counts toward the bound, and a take-back removes it with the
// folders the run made there. Folders 1,000 deep, as a project may stage or a LuaTeX
// document make with lfs.mkdir.
TEST(WriteBound, AWalkReachesEveryDepth) {
    Job job(4 * kMiB);
    std::string deep = "deep";
    fs::create_directories(job.build / deep);
    {
        UniqueFd at(::open((job.build / deep).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        for (int i = 0; i < 1000; ++i) {
            ASSERT_EQ(::mkdirat(at.get(), "d", 0777), 0) << i << ": " << std::strerror(errno);
            at.reset(::openat(at.get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            deep += "/d";
        }
    }
    qvtest::write_file(job.build / deep / "there.dat", "held before\n");
    job.ctx.write_base = WriteBase::take({job.build, job.tmp_root}, 4 * kMiB);
    EXPECT_GE(held_of(job.build).room, 1001 * 16 * 1024u) << "every folder on the way counts";
    // Into the deepest folder, and a nest of its own under it.
    auto r = job.run("cd " + deep + " && mkdir -p n/n/n/n && exec yes > n/n/n/n/main.dat");
    ASSERT_TRUE(r) << r.error().report();
    ASSERT_TRUE(r->wrote_too_much);
    EXPECT_TRUE(has(*r->wrote_too_much, "(the most went to \"" + deep + "/n/n/n/n/main.dat\")"))
        << r->wrote_too_much->substr(0, 200);
    EXPECT_FALSE(fs::exists(job.build / deep / "n"));
    EXPECT_EQ(qvtest::read_file(job.build / deep / "there.dat"), "held before\n");
}

// Folders `depth` deep below `dir`, each named `name`, made through the one above (a path
// from `dir` may be longer than the system takes); the deepest, open.
UniqueFd nested(const fs::path& dir, int depth, const char* name = "d") {
    UniqueFd at(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (int i = 0; i < depth && at; ++i) {
        if (::mkdirat(at.get(), name, 0777) != 0) return UniqueFd();
        at.reset(::openat(at.get(), name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
    return at;
}

// A walk that comes back from folders deeper than it holds open goes on with what is left
// in the folders above, however far up: side by side chains of nested folders of several
// depths, files along them and beside them, each counted once, as a walk by path finds
// them.
TEST(WriteBound, AWalkComesBackFromFarDownToWhatIsLeftAbove) {
    qvtest::TempDir dir("vorn-walk-back");
    const fs::path root = dir / "root";
    fs::create_directories(root);
    for (const int depth : {1, 31, 32, 33, 64, 100}) {
        const std::string chain = "c" + std::to_string(depth);
        fs::create_directories(root / chain);
        ASSERT_TRUE(nested(root / chain, depth));
        fs::path at = root / chain;
        for (int i = 0; i <= depth; ++i, at /= "d")
            if (i % 10 == 0 || i == depth) qvtest::write_file(at / ("f" + std::to_string(i)), std::string(i, 'x'));
        qvtest::write_file(root / (chain + ".after"), "beside\n");
    }
    std::uint64_t by_path = 0;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        struct stat st {};
        ASSERT_EQ(::lstat(it->path().c_str(), &st), 0);
        by_path += std::max<std::uint64_t>(static_cast<std::uint64_t>(st.st_blocks) * 512, 16 << 10);
    }
    EXPECT_EQ(held_of(root).room, by_path);
}

// A file that grew much since the run began is followed from the walk that found it: a look
// reads it again through its folder, so that its growth past the bound stops the run without
// waiting for a walk (which, of folders 1,000 deep, takes long), even where the volume's use
// did not rise, another file on it having gone; and once the run is stopped, its growth
// alone says that the run writes on. On a quiet volume of its own (a small tmpfs).
TEST(WriteBound, AFileGrowingFarDownIsFollowedBetweenWalks) {
    QuietBuild quiet("vorn-follow", "size=128m");
    if (!quiet.refused.empty()) QVTEST_SKIP_NO_VOLUME(quiet.refused);
    const fs::path& build = quiet.build;
    UniqueFd bottom = nested(build, 1000);
    ASSERT_TRUE(bottom);
    const WriteBase base = WriteBase::take({build}, 8 * kMiB);
    qvtest::write_file(quiet.dir / "elsewhere.dat", std::string(32 * kMiB, 'e'));
    WriteWatch watch(base);
    UniqueFd out(::openat(bottom.get(), "main.dat", O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666));
    ASSERT_TRUE(out);
    const std::string mib(kMiB, 'x');
    auto write_mib = [&](int n) {
        for (int i = 0; i < n; ++i) ASSERT_EQ(::write(out.get(), mib.data(), mib.size()), static_cast<ssize_t>(kMiB));
    };
    write_mib(4);
    const std::uint64_t held = watch.held_now(0);  // a walk, which finds it grown
    EXPECT_FALSE(watch.look());
    fs::remove(quiet.dir / "elsewhere.dat");
    write_mib(5);
    EXPECT_EQ(watch.held_now(kWriteBound), held + 5 * kMiB) << "no walk, the file read again";
    EXPECT_TRUE(watch.look()) << "the first look finds it past the bound";
    // Stopped: the folders may hold at most what the volume's use rose by since the walk.
    EXPECT_GE(watch.held_at_stop(), held + 5 * kMiB);
    EXPECT_FALSE(watch.grew_on(kMiB));
    write_mib(2);
    EXPECT_TRUE(watch.grew_on(kMiB)) << "it writes on";
    EXPECT_TRUE(watch.look_at_end());
    out.reset();
    EXPECT_EQ(watch.take_back({}).made, 1u);
    EXPECT_NE(::faccessat(bottom.get(), "main.dat", F_OK, 0), 0) << "taken back";
}

// A run a look found past the bound, by a followed file's growth on the last walk's count,
// stays past it for the job when a walk of its grace finds less, another file having gone
// meanwhile: it was stopped for the bound, and its job ends for it, not as a run stopped
// for no reason it can name. On a quiet volume of its own (a small tmpfs).
TEST(WriteBound, ARunFoundPastTheBoundStaysPastItWhateverALaterWalkFinds) {
    QuietBuild quiet("vorn-past", "size=64m");
    if (!quiet.refused.empty()) QVTEST_SKIP_NO_VOLUME(quiet.refused);
    const fs::path& build = quiet.build;
    qvtest::write_file(build / "earlier.dat", std::string(2 * kMiB, 'e'));
    const WriteBase base = WriteBase::take({build}, 8 * kMiB);
    WriteWatch watch(base);
    auto append = [&](std::uint64_t bytes) {
        std::ofstream(build / "main.dat", std::ios::app) << std::string(bytes, 'x');
    };
    append(4 * kMiB);
    watch.held_now(0);  // a walk, which follows main.dat from here
    ASSERT_FALSE(watch.over());
    fs::remove(build / "earlier.dat");
    append(5 * kMiB);
    ASSERT_TRUE(watch.look()) << "4 MiB at the walk and 5 MiB followed since";
    EXPECT_LE(watch.held_now(0), base.roots[0].held.room + 8 * kMiB) << "a walk finds 7 MiB more in all";
    EXPECT_TRUE(watch.over());
    EXPECT_TRUE(watch.look_at_end());
}

// What a run's programs hold open with no name left counts toward the bound as the folders
// do: a file the run's group removed lies in none of the folders, yet takes its room. It
// counts once, though two processes of the group hold it, wherever it lies on a volume of
// the folders; not at all on another volume, nor held by another group; and a file held open
// with its name counts once, by the walk. A rise of the volume's use that the walk does not
// find calls for the look at the run's descriptors. On a quiet volume of its own (a small
// tmpfs), at a bound of 8 MiB.
TEST(WriteBound, AFileTheRunsProgramsHoldWithNoNameLeftCountsTowardTheBound) {
    QVTEST_REQUIRE_PROGRAM("nsenter");
    QuietBuild quiet("vorn-nameless", "size=128m");
    if (!quiet.refused.empty()) QVTEST_SKIP_NO_VOLUME(quiet.refused);
    qvtest::TempDir elsewhere("vorn-nameless-elsewhere");
    const fs::path& build = quiet.build;
    const struct Row {
        const char* name;
        fs::path file;
        bool removed;
        bool the_runs;  // held by the run's group, else by another
        std::uint64_t size;
        bool over;
        std::uint64_t counted;
    } rows[] = {
        {"removed, in the build folder", build / "scratch", true, true, 9 * kMiB, true, 9 * kMiB},
        {"removed, beside the folders on their volume", quiet.dir / "scratch", true, true, 9 * kMiB, true, 9 * kMiB},
        {"removed, 5 MiB", build / "scratch", true, true, 5 * kMiB, false, 5 * kMiB},
        {"with its name, 5 MiB", build / "scratch", false, true, 5 * kMiB, false, 5 * kMiB},
        {"removed, on another volume", elsewhere / "scratch", true, true, 9 * kMiB, false, 0},
        {"removed, held by another group", build / "scratch", true, false, 9 * kMiB, false, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(build);
        fs::create_directories(build);
        const WriteBase base = WriteBase::take({build}, 8 * kMiB);
        pid_t group = 0;
        WriteWatch watch(base, {}, {}, [&] { return group; });
        const std::uint64_t before = watch.held_now(0);
        qvtest::write_file(row.file, std::string(row.size, 'x'));
        {
            Holders holders(quiet, {row.file});
            Holders others(quiet, {});
            group = row.the_runs ? holders.group() : others.group();
            if (row.removed) fs::remove(row.file);
            // A second's worth of looks: a walk at least.
            for (int looks = 0; looks < 200 && !watch.look(); ++looks) {
            }
            EXPECT_EQ(watch.over(), row.over);
            // A look at the run's descriptors whatever the volume says, then no walk.
            watch.ran_short();
            const std::uint64_t held = watch.held_now(kWriteBound) - before;
            EXPECT_GE(held, row.counted);
            EXPECT_LE(held, row.counted + (64 << 10));
        }
        fs::remove(row.file);
        group = 0;
        EXPECT_EQ(watch.look_at_end(), row.over) << "what they held went with them";
    }
}

// A look at the run's descriptors counts what a process listed in the run's group holds only
// when that process was the run's while they were read: a member whose number went, as the
// look read it, to a stranger holding a file with no name left on the folders' volume counts
// for nothing; the same file held by the member counts. On a quiet volume of its own (a
// small tmpfs), at a bound of 8 MiB.
TEST(WriteBound, AFileWithNoNameLeftCountsOnlyWhenItsHolderWasTheRunsAsTheLookReadIt) {
    QVTEST_IN_OWN_PID_NAMESPACE();
    QuietBuild quiet("vorn-nameless-stranger", "size=64m");
    if (!quiet.refused.empty()) QVTEST_SKIP_NO_VOLUME(quiet.refused);
    const struct Row {
        const char* name;
        bool member_holds;  // else its number goes to a stranger that holds it
        std::uint64_t counted;
    } rows[] = {
        {"held by a member of the run's group", true, 9 * kMiB},
        {"held by a stranger given a member's number as the look read it", false, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const bool ran = qvtest::until_set_up([&](qvtest::Attempt& at) {
            const WriteBase base = WriteBase::take({quiet.build}, 8 * kMiB);
            auto leader = spawn::command(spawn::Command("sleep").arg("600").process_group(0));
            ASSERT_TRUE(leader) << leader.error().report();
            const pid_t group = leader->id();
            WriteWatch watch(base, {}, {}, [&] { return group; });
            const std::uint64_t before = watch.held_now(0);
            const fs::path path = quiet.build / "scratch";
            const UniqueFd scratch(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666));  // a stranger inherits it
            ASSERT_TRUE(scratch);
            ASSERT_NO_FATAL_FAILURE(append(scratch.get(), 9 * kMiB));
            ASSERT_EQ(::unlink(path.c_str()), 0);
            spawn::Command in_group("sleep");
            in_group.arg("600").process_group(group);
            if (row.member_holds) in_group.keep_open(scratch.get());
            auto member = spawn::command(in_group);
            ASSERT_TRUE(member) << member.error().report();
            const pid_t listed = member->id();
            pid_t stranger = 0;
            if (row.member_holds || qvtest::approach_pid(listed)) {
                detail::set_fds_look_hook([&](pid_t pid) {
                    if (row.member_holds || pid != listed || stranger != 0) return;
                    (void)member->kill(SIGKILL);
                    (void)member->wait();
                    stranger = qvtest::start_sleeper_at(listed);
                });
                watch.ran_short();
                detail::set_fds_look_hook({});
            }
            const bool looked = row.member_holds || stranger > 0;
            if (looked) {
                const std::uint64_t held = watch.held_now(kWriteBound) - before;
                EXPECT_GE(held, row.counted);
                EXPECT_LE(held, row.counted + (64 << 10));
            }
            if (stranger > 0) {
                const auto st = qv::read_proc_stat(stranger);
                EXPECT_TRUE(st && st->group == stranger) << "not in the run's group";
                ::kill(stranger, SIGKILL);
                ::waitpid(stranger, nullptr, 0);
            }
            for (auto* child : {&*member, &*leader}) {
                (void)child->kill(SIGKILL);
                (void)child->wait();
            }
            if (!looked) return at.not_set_up("no stranger could be given " + std::to_string(listed));
        });
        if (!ran) return;
    }
}

// A file with no name left that grows on is followed from the look that found it, through
// its holder's descriptor: its growth counts at the next look without a walk, though the
// volume's use did not rise (another file on it went), and once the run is stopped, its
// growth alone says that the run writes on. On a quiet volume of its own (a small tmpfs).
TEST(WriteBound, AFileWithNoNameLeftThatGrowsOnIsFollowedBetweenWalks) {
    QVTEST_REQUIRE_PROGRAM("nsenter");
    QuietBuild quiet("vorn-nameless-follow", "size=128m");
    if (!quiet.refused.empty()) QVTEST_SKIP_NO_VOLUME(quiet.refused);
    const fs::path& build = quiet.build;
    const WriteBase base = WriteBase::take({build}, 8 * kMiB);
    qvtest::write_file(quiet.dir / "elsewhere.dat", std::string(32 * kMiB, 'e'));
    pid_t group = 0;
    WriteWatch watch(base, {}, {}, [&] { return group; });
    Nameless scratch(quiet, build / "scratch");
    group = scratch.holders.group();
    ASSERT_NO_FATAL_FAILURE(append(scratch.out.get(), 4 * kMiB));
    const std::uint64_t held = watch.held_now(0);  // a walk, which the rise has look at the descriptors
    EXPECT_GE(held, base.roots[0].held.room + 4 * kMiB);
    EXPECT_FALSE(watch.look());
    fs::remove(quiet.dir / "elsewhere.dat");
    ASSERT_NO_FATAL_FAILURE(append(scratch.out.get(), 5 * kMiB));
    EXPECT_EQ(watch.held_now(kWriteBound), held + 5 * kMiB) << "no walk, the file read again";
    EXPECT_TRUE(watch.look()) << "the first look finds it past the bound";
    EXPECT_GE(watch.held_at_stop(), held + 5 * kMiB);
    EXPECT_FALSE(watch.grew_on(kMiB));
    ASSERT_NO_FATAL_FAILURE(append(scratch.out.get(), 2 * kMiB));
    EXPECT_TRUE(watch.grew_on(kMiB)) << "it writes on";
}

// A file with no name left that grows by less between two walks than 1/64 of the bound is
// found once what the walks did not account for adds up to that, whoever wrote it: here at
// the third of the walks made once a second's worth of looks, each after 384 KiB more, at a
// bound of 64 MiB. On a quiet volume of its own (a small tmpfs).
TEST(WriteBound, AFileWithNoNameLeftGrowingSlowlyIsFoundOnceTheRiseTheWalksMissedAddsUp) {
    QVTEST_REQUIRE_PROGRAM("nsenter");
    QuietBuild quiet("vorn-nameless-slow", "size=64m");
    if (!quiet.refused.empty()) QVTEST_SKIP_NO_VOLUME(quiet.refused);
    const fs::path& build = quiet.build;
    const WriteBase base = WriteBase::take({build}, 64 * kMiB);
    pid_t group = 0;
    WriteWatch watch(base, {}, {}, [&] { return group; });
    const std::uint64_t before = watch.held_now(0);
    Nameless scratch(quiet, quiet.dir / "scratch");
    group = scratch.holders.group();
    for (int walk = 1; walk <= 3; ++walk) {
        ASSERT_NO_FATAL_FAILURE(append(scratch.out.get(), 384 << 10));
        for (int looks = 0; looks < 200; ++looks) ASSERT_FALSE(watch.look());
    }
    EXPECT_EQ(watch.held_now(kWriteBound) - before, 3 * (384 << 10));
}

// On a volume with less room than the bound, a rise of its use by half of what it had free
// calls for a walk, and for a look at the run's descriptors when the walk does not account
// for it, at once: a file with no name left that fills the volume is found before it does,
// not at the walk made once a second's worth of looks. A 64 MiB tmpfs at the 2 GiB bound.
TEST(WriteBound, ARiseByHalfOfWhatTheVolumeHadFreeHasTheWatchLookAtOnce) {
    QVTEST_REQUIRE_PROGRAM("nsenter");
    QuietBuild quiet("vorn-nameless-half", "size=64m");
    if (!quiet.refused.empty()) QVTEST_SKIP_NO_VOLUME(quiet.refused);
    const WriteBase base = WriteBase::take({quiet.build}, kWriteBound);
    pid_t group = 0;
    WriteWatch watch(base, {}, {}, [&] { return group; });
    const std::uint64_t before = watch.held_now(0);
    Nameless scratch(quiet, quiet.dir / "scratch");
    group = scratch.holders.group();
    ASSERT_NO_FATAL_FAILURE(append(scratch.out.get(), 16 * kMiB));
    EXPECT_FALSE(watch.look());
    EXPECT_EQ(watch.held_now(kWriteBound), before) << "a quarter of what it had free: no walk";
    ASSERT_NO_FATAL_FAILURE(append(scratch.out.get(), 20 * kMiB));
    EXPECT_FALSE(watch.look());
    EXPECT_EQ(watch.held_now(kWriteBound) - before, 36 * kMiB);
}

// A file with no name left that its holder lets go of (closed, or ended with) goes at the
// next look, its room back, unless its volume is short of room then: kept open by the watch,
// it keeps its room until the run's end, so that the volume is found short as the run ends
// however soon the holder ended on its failed write, and took_the_room counts it whole. On a
// quiet volume of its own (a 64 MiB tmpfs).
TEST(WriteBound, AFileWithNoNameLeftOnAFullVolumeKeepsItsRoomUntilTheRunsEnd) {
    QVTEST_REQUIRE_PROGRAM("nsenter");
    QuietBuild quiet("vorn-nameless-kept", "size=64m");
    if (!quiet.refused.empty()) QVTEST_SKIP_NO_VOLUME(quiet.refused);
    auto free_room = [&] {
        struct statvfs v {};
        return ::statvfs(quiet.dir.path().c_str(), &v) == 0 ? std::uint64_t{v.f_bfree} * v.f_frsize : 0;
    };
    for (const bool fill : {false, true}) {
        SCOPED_TRACE(fill ? "let go on a full volume" : "let go with room left");
        const WriteBase base = WriteBase::take({quiet.build}, kWriteBound);
        const std::uint64_t room = free_room();
        pid_t group = 0;
        WriteWatch watch(base, {}, {}, [&] { return group; });
        {
            Nameless scratch(quiet, quiet.dir / "scratch");
            group = scratch.holders.group();
            ASSERT_NO_FATAL_FAILURE(append(scratch.out.get(), 40 * kMiB));
            EXPECT_FALSE(watch.look()) << "a look at the descriptors, which follows it";
            const std::string piece(kMiB, 'x');
            while (fill && ::write(scratch.out.get(), piece.data(), piece.size()) > 0) {
            }
        }
        // Its holder and the test's descriptor are gone.
        EXPECT_FALSE(watch.look());
        EXPECT_EQ(short_of_room(quiet.dir.path()), fill);
        if (!fill) {
            EXPECT_GE(free_room() + (64 << 10), room) << "the room is not back";
        }
        group = 0;
        EXPECT_FALSE(watch.look_at_end());
        EXPECT_EQ(watch.took_the_room(), true) << "held 40 MiB of 64 at the least";
        EXPECT_GE(free_room() + (64 << 10), room) << "the room is not back at the run's end";
        EXPECT_GE(watch.take_back({}).nameless, fill ? room - kMiB : 40 * kMiB);
    }
}

// A take-back cuts only what it reaches through the folders it walks: a log the run made a
// hard link to a file outside the job's folders is not cut (its name goes), nor is what a
// link put in place of a folder leads to.
TEST(WriteBound, ATakeBackNeverCutsThroughALinkToOutside) {
    Job job(kWriteBound);
    const fs::path outside = job.dir / "outside";
    fs::create_directories(outside);
    const std::string big(6 * kMiB, 'o');
    qvtest::write_file(outside / "main.log", big);
    qvtest::write_file(outside / "part.aux", "outside, and grown through the link\n");
    const fs::path program = job.dir.write("writer", "#!/bin/sh\nrm main.log && ln " + (outside / "main.log").string() +
                                                         " main.log && mv sub sub.old && ln -s " + outside.string() +
                                                         " sub && : > ready && exec sleep 60\n");
    ::chmod(program.c_str(), 0755);
    std::thread stop([&] {
        for (int i = 0; i < 6000 && !fs::exists(job.build / "ready"); ++i) std::this_thread::sleep_for(10ms);
        job.kill.kill();
    });
    JobTool tool{program, {}, job.build, {}, 120s, job.build / "vornd-writer.tool.txt", ToolKind::Other};
    tool.engine_pass = true;  // main.log is its log, which a take-back keeps and cuts
    auto r = run_job_tool(job.ctx, tool);
    stop.join();
    ASSERT_TRUE(r) << r.error().report();
    ASSERT_TRUE(r->killed);
    EXPECT_EQ(qvtest::read_file(outside / "main.log"), big);
    EXPECT_EQ(qvtest::read_file(outside / "part.aux"), "outside, and grown through the link\n");
    EXPECT_FALSE(fs::exists(fs::symlink_status(job.build / "main.log"))) << "the name of the linked log goes";
    EXPECT_FALSE(fs::exists(fs::symlink_status(job.build / "sub"))) << "the link the run made goes";
}

// A project file the build folder links to (the build links a .bib in a folder into the
// build folder for bibtex), grown through that link by a run that ends short: its name in
// the mirror stays and its text comes back, whichever of the project's folder and the
// build folder the walk finds first, whether the run or the job between two runs is
// stopped. The build folder's own link may go (the build makes it again).
TEST(WriteBound, AProjectFilesNameStaysWhateverTheWalksOrderWhenTheBuildFolderLinksToIt) {
    const std::string bib = "@book{a, title={A}}\n";
    // A mirror whose walk finds the project's folder first or the build folder first:
    // readdir's order depends on the names and the file system, so names are tried until
    // one gives the order asked for.
    auto mirror_with = [&](const fs::path& at, bool project_first) -> std::optional<std::string> {
        for (const char* name : {"bib", "refs", "biblio", "sources", "lit", "a", "z", "data", "texts", "x1", "x2"})
            for (const bool build_made_first : {false, true}) {
                fs::remove_all(at);
                const fs::path m = at / "mirror";
                fs::create_directories(m);
                if (build_made_first) fs::create_directories(m / "build");
                fs::create_directories(m / name);
                qvtest::write_file(m / name / "refs.bib", bib);
                fs::create_directories(m / "build" / name);
                fs::create_hard_link(m / name / "refs.bib", m / "build" / name / "refs.bib");
                std::vector<std::string> order;
                for (const auto& e : fs::directory_iterator(m)) order.push_back(e.path().filename().string());
                if ((order.front() == name) == project_first) return name;
            }
        return std::nullopt;
    };
    for (const bool project_first : {true, false})
        for (const bool between : {false, true}) {
            SCOPED_TRACE(std::string(project_first ? "the project's folder" : "the build folder") + " walked first, " +
                         (between ? "stopped between two runs" : "its run stopped"));
            qvtest::TempDir dir("vorn-bib-link");
            const auto name = mirror_with(dir / "project", project_first);
            ASSERT_TRUE(name) << "no names gave that order";
            const fs::path m = dir / "project" / "mirror";
            const fs::path b = m / "build";
            const WriteBase base = WriteBase::take({b, m}, kMiB, nullptr, {}, b);
            WriteWatch watch(base);
            {
                std::ofstream grow(b / *name / "refs.bib", std::ios::app);
                grow << std::string(64 << 10, 'g');
            }
            EXPECT_FALSE(watch.look_at_end());
            if (between)
                (void)base.take_back();
            else
                (void)watch.take_back({});
            ASSERT_TRUE(fs::exists(m / *name / "refs.bib")) << "the project file's name went";
            EXPECT_EQ(qvtest::read_file(m / *name / "refs.bib"), bib);
            const fs::path linked = b / *name / "refs.bib";
            EXPECT_TRUE(!fs::exists(linked) || qvtest::read_file(linked) == bib);
        }
}

// A take-back cuts a file only through a name that still leads to the file the walk found
// grown: a run that swaps the grown file's name with a hard link to a file outside the
// folders, again and again while the take-back walks, never gets the outside file cut,
// neither as a grown file nor as a log. The swap falls between the walk's look and its
// open in some rounds of every few hundred: each row runs its rounds until one shows
// the fault, the file grown again before each and its name put back, with the swaps
// paused.
TEST(WriteBound, ACutReachesOnlyTheFileTheWalkLookedAt) {
    const struct Row {
        const char* name;
        bool log;
        std::size_t outside;  // the outside file's size: a log is cut when past 4 MiB
    } rows[] = {
        {"a grown file", false, 64 << 10},
        {"a log", true, 5 * kMiB},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        qvtest::TempDir dir("vorn-cut-swap");
        const fs::path build = dir / "build";
        const fs::path outside = dir / "outside.dat";
        fs::create_directories(build);
        const std::string kept(row.outside, 'o');
        qvtest::write_file(outside, kept);
        const fs::path f = build / "main.log", g = build / "other.dat";
        qvtest::write_file(f, "before\n");
        fs::create_hard_link(outside, g);
        UniqueFd grown(::open(f.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
        UniqueFd out(::open(outside.c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(grown && out);
        struct stat x {};
        ASSERT_EQ(::fstat(grown.get(), &x), 0);
        // Between the job's runs a take-back has no run's record, so that a name found
        // swapped is neither the run's nor grown: only the grown file is cut, and every
        // round finds the two names.
        const WriteBase base = WriteBase::take({build}, 0);
        std::atomic<bool> stop{false}, pause{true}, paused{false};
        std::thread swap([&] {
            while (!stop.load()) {
                if (pause.load()) {
                    paused = true;
                    while (pause.load() && !stop.load()) std::this_thread::yield();
                    paused = false;
                    continue;
                }
                (void)::renameat2(AT_FDCWD, f.c_str(), AT_FDCWD, g.c_str(), RENAME_EXCHANGE);
            }
        });
        std::uint64_t size = static_cast<std::uint64_t>(kept.size());
        for (int round = 0; round < 2000 && size == kept.size(); ++round) {
            pause = true;
            while (!paused.load()) std::this_thread::yield();
            struct stat at {};
            if (::stat(f.c_str(), &at) == 0 && at.st_ino != x.st_ino)
                (void)::renameat2(AT_FDCWD, f.c_str(), AT_FDCWD, g.c_str(), RENAME_EXCHANGE);
            WriteWatch watch(base, row.log ? std::vector<fs::path>{f} : std::vector<fs::path>{});
            ASSERT_EQ(::write(grown.get(), "more\n", 5), 5);
            (void)watch.look_at_end();
            pause = false;
            while (paused.load()) std::this_thread::yield();
            (void)base.take_back();
            struct stat o {};
            ASSERT_EQ(::fstat(out.get(), &o), 0);
            size = static_cast<std::uint64_t>(o.st_size);
            if (size != kept.size()) ADD_FAILURE() << "cut in round " << round;
        }
        stop = true;
        swap.join();
        EXPECT_TRUE(qvtest::read_file(outside) == kept);
    }
}

// A note of what the build folder held as a job began, left by a daemon killed during the
// job, brings the folder back as the next session opens: what the job made goes, what it
// grew is cut back, and the last good PDF, set aside, stays. Of the rest of the mirror,
// only the project's files the job grew (through the build folder's link to one) are cut
// back: what the host staged meanwhile (a new file, and a new inode over an old one), and
// the daemon's own folder, stay as they are.
TEST(WriteBound, AKilledDaemonsJobIsTakenBackAtTheNextOpen) {
    Job job(kWriteBound);
    const fs::path& mirror = job.dir.path();
    job.dir.write("data.csv", "a,b\n1,2\n");
    job.dir.write("chapters/one.tex", "One.\n");
    job.dir.write(".vornd/log.txt", "the daemon's own\n");
    fs::create_symlink("../data.csv", job.build / "data.csv");
    // The note stays: the process that took it, and staged meanwhile, ends without a word,
    // as a killed daemon.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto host = std::make_shared<mirror::HostWrites>();
        const HeldNote held(job.build, mirror, host);
        const bool staged = mirror::atomic_write_beneath(mirror, "chapters/two.tex", "Two.\n", host.get()) &&
                            mirror::atomic_write_beneath(mirror, "chapters/one.tex", "One, longer now.\n", host.get());
        ::_exit(staged ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    fs::rename(job.build / "main.pdf", last_pdf_paths(job.build, "main").back());
    qvtest::write_file(job.build / "main.pdf", "%PDF-1.5 half a new PDF");
    qvtest::write_file(job.build / "main.dat", std::string(kMiB, 'x'));
    fs::create_directories(job.build / "made" / "deeper");
    qvtest::write_file(job.build / "made" / "deeper" / "file", "x\n");
    qvtest::write_file(job.build / "notes.dat", job.good.at("notes.dat") + "and more\n");
    {
        std::ofstream through(job.build / "data.csv", std::ios::app);
        through << std::string(kMiB, 'y');
    }
    job.dir.write(".vornd/log.txt", "the daemon's own, and more\n");
    EXPECT_TRUE(HeldNote::bring_back(job.build, mirror, last_pdf_paths(job.build, "main")));
    take_back_last_pdf(job.build, "main");
    EXPECT_EQ(job.changed(), std::vector<std::string>{});
    for (const char* gone : {"main.dat", "made", "vornd-kept.pdf", "main.pdf.held"})
        EXPECT_FALSE(fs::exists(job.build / gone)) << gone;
    EXPECT_FALSE(fs::exists(job.dir / "build.held"));
    EXPECT_FALSE(fs::exists(last_pdf_paths(job.build, "main").back()));
    EXPECT_EQ(fs::file_size(mirror / "data.csv"), 8u);
    EXPECT_TRUE(qvtest::read_file(mirror / "data.csv") == "a,b\n1,2\n");
    EXPECT_EQ(qvtest::read_file(mirror / "chapters/two.tex"), "Two.\n");
    EXPECT_EQ(qvtest::read_file(mirror / "chapters/one.tex"), "One, longer now.\n");
    EXPECT_EQ(qvtest::read_file(mirror / ".vornd/log.txt"), "the daemon's own, and more\n");
    EXPECT_TRUE(fs::is_symlink(job.build / "data.csv"));
    // The note went with it: a later open has nothing to bring back.
    EXPECT_FALSE(HeldNote::bring_back(job.build, mirror, {}));
}

// What a document's Lua puts at the note's name, a folder or a link, is no note: the next
// open removes it (never what a link leads to) and brings nothing back, and a job that
// starts with it there writes its note all the same.
TEST(WriteBound, WhatStandsAtTheNotesNameIsRemovedAtOpenAndAsAJobBegins) {
    struct Row {
        const char* name;
        std::function<void(const fs::path& at, const fs::path& outside)> put;
    } rows[] = {
        {"a folder",
         [](const fs::path& at, const fs::path&) {
             fs::create_directories(at);
             qvtest::write_file(at / "inside", "x\n");
         }},
        {"a link to a folder", [](const fs::path& at, const fs::path& outside) { fs::create_symlink(outside, at); }},
        {"a link to a file",
         [](const fs::path& at, const fs::path& outside) { fs::create_symlink(outside / "kept.txt", at); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        for (const bool at_open : {true, false}) {
            SCOPED_TRACE(at_open ? "at open" : "as a job begins");
            Job job(kWriteBound);
            const fs::path outside = job.dir / "outside";
            job.dir.write("outside/kept.txt", "kept\n");
            const fs::path note = job.dir / "build.held";
            row.put(note, outside);
            if (at_open) {
                EXPECT_FALSE(HeldNote::bring_back(job.build, job.dir.path(), {}));
                EXPECT_FALSE(fs::exists(fs::symlink_status(note)));
            } else {
                const HeldNote held(job.build, job.dir.path());
                EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(note)));
            }
            EXPECT_EQ(qvtest::read_file(outside / "kept.txt"), "kept\n");
            EXPECT_EQ(job.changed(), std::vector<std::string>{});
        }
    }
}

// Whose writes took the room of a volume that ran short: the job's when its folders on that
// volume grew, since the job's base, by at least half of the bytes or of the file entries
// the volume had free then, by 16 MiB at least (1,024 entries), and by more than twice what
// the project's ok jobs grew them by, bytes and entries each on its own; what its folders on
// another volume grew by counts for that one alone. The counted volume is a small tmpfs,
// where a file takes its size to the byte and an empty one no bytes; the other folder lies
// on the temporary folder's volume. What each volume had free, and what the ok jobs grew
// the folders by, is the row's.
TEST(WriteBound, TheJobsWritesTookTheRoomWhenTheyGrewByHalfOfWhatItsVolumeHadFree) {
    qvtest::TempDir dir("vorn-tookroom");
    const fs::path volume = dir / "volume";
    fs::create_directories(volume);
    qvtest::SmallVolume small;
    if (auto refused = small.mount_at(volume, "size=48m"); !refused.empty()) QVTEST_SKIP_NO_VOLUME(refused);
    const fs::path build = volume / "build";
    const fs::path elsewhere = dir / "elsewhere";
    constexpr std::uint64_t kPlenty = std::uint64_t{1} << 50;
    struct Free {
        std::uint64_t bytes = kPlenty, entries = kPlenty;
    };
    struct Row {
        const char* name;
        std::uint64_t bytes;            // one file written on the volume
        int files;                      // empty files made there
        std::uint64_t bytes_elsewhere;  // one file written in the folder on the other volume
        Free free, free_elsewhere;      // what each volume had free as the job began
        bool took;
        Held ok_grew{};  // the most the project's ok jobs grew the folders by
    } rows[] = {
        {"bytes: exactly half", 20 * kMiB, 0, 0, {40 * kMiB}, {}, true},
        {"bytes: a byte short of half", 20 * kMiB, 0, 0, {40 * kMiB + 1}, {}, false},
        {"bytes: a quarter", 20 * kMiB, 0, 0, {80 * kMiB}, {}, false},
        {"bytes: half, 16 MiB", 16 * kMiB, 0, 0, {32 * kMiB}, {}, true},
        {"bytes: all there was, a page short of 16 MiB", 16 * kMiB - 4096, 0, 0, {16 * kMiB - 4096}, {}, false},
        {"entries: exactly half", 0, 1024, 0, {kPlenty, 2048}, {}, true},
        {"entries: one short of half", 0, 1024, 0, {kPlenty, 2049}, {}, false},
        {"entries: all there were, one short of 1,024", 0, 1023, 0, {kPlenty, 1023}, {}, false},
        {"the other volume's growth: not this volume's", 0, 0, 20 * kMiB, {40 * kMiB}, {}, false},
        {"the other volume's growth: half of its own", 0, 0, 20 * kMiB, {}, {40 * kMiB}, true},
        // A volume with less room than the document's ok builds needed was full for it.
        {"bytes: half, twice what the ok jobs grew them by",
         20 * kMiB,
         0,
         0,
         {40 * kMiB},
         {},
         false,
         {.bytes = 10 * kMiB}},
        {"bytes: half, a byte past twice what the ok jobs grew them by",
         20 * kMiB,
         0,
         0,
         {40 * kMiB},
         {},
         true,
         {.bytes = 10 * kMiB - 1}},
        {"bytes: half, less than the ok jobs grew them by",
         20 * kMiB,
         0,
         0,
         {40 * kMiB},
         {},
         false,
         {.bytes = 24 * kMiB}},
        {"entries: half, twice what the ok jobs made", 0, 1024, 0, {kPlenty, 2048}, {}, false, {.entries = 512}},
        {"entries: half, one past twice what the ok jobs made",
         0,
         1024,
         0,
         {kPlenty, 2048},
         {},
         true,
         {.entries = 511}},
        {"bytes past what the ok jobs grew them by, though not entries",
         20 * kMiB,
         0,
         0,
         {40 * kMiB},
         {},
         true,
         {.bytes = kMiB, .entries = 1 << 20}},
        {"entries past what the ok jobs made, though not bytes",
         0,
         1024,
         0,
         {kPlenty, 2048},
         {},
         true,
         {.bytes = 1 << 30, .entries = 4}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        for (const auto& d : {build, elsewhere}) {
            fs::remove_all(d);
            fs::create_directories(d);
        }
        WriteBase base = WriteBase::take({build, elsewhere}, kWriteBound);
        struct stat st {};
        ASSERT_EQ(::stat(build.c_str(), &st), 0);
        ASSERT_EQ(base.volumes.size(), 2u);
        for (auto& v : base.volumes) {
            const Free& free = v.dev == st.st_dev ? row.free : row.free_elsewhere;
            v.free_bytes = free.bytes;
            v.free_entries = free.entries;
        }
        if (row.bytes) qvtest::write_file(build / "main.dat", std::string(row.bytes, 'x'));
        for (int i = 0; i < row.files; ++i) qvtest::write_file(build / ("name" + std::to_string(i)), "");
        if (row.bytes_elsewhere) qvtest::write_file(elsewhere / "main.dat", std::string(row.bytes_elsewhere, 'x'));
        base.ok_grew = row.ok_grew;
        EXPECT_EQ(WriteWatch(base).took_the_room(), row.took);
    }
}

// What the run's programs held with no name left on a volume that ran short took its room as
// the folders' growth there does (took_the_room): the most a look found them holding counts,
// after they ended and a later look found nothing, with what the folders grew by; held by
// another group it is none of the job's. The volume is a small tmpfs, which had 40 MiB free as the job began (the row's
// figure, as in the table above).
TEST(WriteBound, WhatTheRunsProgramsHeldWithNoNameLeftTookTheRoomAsTheFoldersGrowthDoes) {
    QVTEST_REQUIRE_PROGRAM("nsenter");
    QuietBuild quiet("vorn-nameless-room", "size=64m");
    if (!quiet.refused.empty()) QVTEST_SKIP_NO_VOLUME(quiet.refused);
    const fs::path& build = quiet.build;
    const struct Row {
        const char* name;
        std::uint64_t nameless, named;
        bool the_runs;
        bool took;
    } rows[] = {
        {"20 MiB held with no name left", 20 * kMiB, 0, true, true},
        {"10 MiB so, and 10 MiB in the build folder", 10 * kMiB, 10 * kMiB, true, true},
        {"10 MiB so alone", 10 * kMiB, 0, true, false},
        {"20 MiB held by another group", 20 * kMiB, 0, false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(build);
        fs::create_directories(build);
        WriteBase base = WriteBase::take({build}, kWriteBound);
        ASSERT_EQ(base.volumes.size(), 1u);
        base.volumes[0].free_bytes = 40 * kMiB;
        pid_t group = 0;
        WriteWatch watch(base, {}, {}, [&] { return group; });
        if (row.named) qvtest::write_file(build / "main.dat", std::string(row.named, 'x'));
        qvtest::write_file(quiet.dir / "scratch", std::string(row.nameless, 'x'));
        {
            Holders holders(quiet, {quiet.dir / "scratch"});
            Holders others(quiet, {});
            group = row.the_runs ? holders.group() : others.group();
            fs::remove(quiet.dir / "scratch");
            watch.ran_short();
        }
        // A later look finds nothing held: what went with the programs took the room all the same.
        watch.ran_short();
        group = 0;
        EXPECT_FALSE(watch.look_at_end());
        EXPECT_EQ(watch.took_the_room(), row.took);
    }
}

// What the job needed, should it be answered ok: the most its folders had grown by at a walk
// of any of its runs, bytes and file entries each at its most, though a later run removed
// what the one that grew them most wrote. A tmpfs, where a file takes its size to the byte
// and an empty one no bytes.
TEST(WriteBound, WhatTheJobNeededIsTheMostItsFoldersHadGrownByAtAWalk) {
    QuietBuild quiet("vorn-most", "size=32m");
    if (!quiet.refused.empty()) QVTEST_SKIP_NO_VOLUME(quiet.refused);
    const fs::path& build = quiet.build;
    qvtest::write_file(build / "there.dat", std::string(kMiB, 'x'));
    const WriteBase base = WriteBase::take({build}, kWriteBound);
    const struct Row {
        const char* name;
        std::function<void()> run;
        Held most;  // after the run
    } rows[] = {
        {"a file written, then gone",
         [&] { qvtest::write_file(build / "big.dat", std::string(3 * kMiB, 'x')); },
         {3 * kMiB, 3 * kMiB, 1}},
        {"files made, the file gone",
         [&] {
             fs::remove(build / "big.dat");
             for (int i = 0; i < 5; ++i) qvtest::write_file(build / ("name" + std::to_string(i)), "");
         },
         {3 * kMiB, 3 * kMiB, 5}},
        {"a file there at the start cut, a smaller one written",
         [&] {
             fs::resize_file(build / "there.dat", 0);
             qvtest::write_file(build / "small.dat", std::string(kMiB / 2, 'x'));
         },
         {3 * kMiB, 3 * kMiB, 6}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        WriteWatch watch(base);
        row.run();
        EXPECT_FALSE(watch.look_at_end());
        const Held& most = base.wrote->most;
        EXPECT_EQ(most.bytes, row.most.bytes);
        EXPECT_EQ(most.entries, row.most.entries);
        EXPECT_GE(most.room, row.most.room);
    }
}

// The walk does not follow links: a link in the folders to a big folder or file outside them
// counts as a link, what is written outside through it meanwhile is no growth, and the
// take-back removes a link the run made, never what lies behind it, nor cuts that.
TEST(WriteBound, ALinkCountsAsALinkAndTheTakeBackLeavesWhatLiesBehindIt) {
    qvtest::TempDir dir("vorn-links");
    const fs::path build = dir / "build";
    const fs::path outside = dir / "outside";
    fs::create_directories(build);
    fs::create_directories(outside / "sub");
    const std::string big(4 * kMiB, 'b');
    qvtest::write_file(outside / "big.dat", big);
    qvtest::write_file(outside / "sub" / "inner.dat", "inner\n");
    fs::create_directory_symlink(outside, build / "to-folder");
    fs::create_symlink(outside / "big.dat", build / "to-file");
    EXPECT_LT(held_of(build).room, 64u << 10);  // two links, at 16 KiB each

    const WriteBase base = WriteBase::take({build}, kMiB);
    WriteWatch watch(base);
    // Meanwhile another writer grows the big file and puts one beside it; the run makes
    // links to both.
    qvtest::write_file(outside / "big.dat", big + big);
    qvtest::write_file(outside / "new.dat", big);
    fs::create_directory_symlink(outside, build / "made-folder-link");
    fs::create_symlink(outside / "new.dat", build / "made-file-link");
    EXPECT_FALSE(watch.look_at_end()) << "grown by " << base.grown();
    EXPECT_EQ(watch.take_back({}).made, 2u);
    EXPECT_FALSE(fs::exists(fs::symlink_status(build / "made-folder-link")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(build / "made-file-link")));
    EXPECT_TRUE(fs::is_symlink(build / "to-folder"));
    EXPECT_TRUE(fs::is_symlink(build / "to-file"));
    std::error_code ec;
    EXPECT_EQ(fs::file_size(outside / "big.dat", ec), 8 * kMiB) << ec.message();
    EXPECT_EQ(fs::file_size(outside / "new.dat", ec), 4 * kMiB) << ec.message();
    EXPECT_EQ(qvtest::read_file(outside / "sub" / "inner.dat"), "inner\n");
}

// A run the runaway guard stops (the DVI route's watchdog, on the page numbers its log
// shows) ended short of success: what it wrote is taken back and its log stays. A child it
// started, which ignores the interrupt and writes in the build folder until it is killed,
// is dead by the time the run returns, and its file gone.
TEST(WriteBound, ARunTheRunawayGuardStopsLeavesNothingOfWhatItWrote) {
    Job job(kWriteBound);
    job.ctx.runner.watchdog_every = 1;
    const fs::path child_pid = job.dir / "child.pid";
    const std::string writes =
        "mkdir -p made/deeper; echo x > made/deeper/file; ln -s notes.dat a-link; head -c 102400 /dev/zero > out.dat;"
        " echo more >> notes.dat;"
        " (while :; do echo 'a line the child writes' >> child.dat; done) & echo $! > '" +
        child_pid.string() +
        "';"
        " until [ -s child.dat ]; do sleep 0.01; done;"
        " i=0; while [ $i -lt 200 ]; do i=$((i+1)); printf '[%d] ' $i; done >> main.log; exec sleep 60";
    const fs::path program = job.dir.write("writer", "#!/bin/sh\n" + writes + "\n");
    ::chmod(program.c_str(), 0755);
    JobTool pass{program, {}, job.build, {}, 120s, job.build / "vornd-writer.tool.txt", ToolKind::TexPass};
    pass.watchdog = [log = job.build / "main.log"] { return runaway_guard(log, 100); };
    pass.engine_pass = true;
    auto r = run_job_tool(job.ctx, pass);
    const pid_t child = vornd_test::wait_for_pidfile(child_pid);
    ASSERT_GT(child, 0);
    const bool child_ran_on = vornd_test::running(child);
    if (child_ran_on) ::kill(child, SIGKILL);
    ASSERT_TRUE(r) << r.error().report();
    ASSERT_TRUE(r->tripped);
    EXPECT_TRUE(r->tripped->starts_with("page output ran away: log page [")) << *r->tripped;
    EXPECT_FALSE(r->timed_out);
    EXPECT_FALSE(r->wrote_too_much);
    EXPECT_FALSE(child_ran_on) << "the child ran on after the run";
    EXPECT_EQ(job.changed(), std::vector<std::string>{"main.log"});
    for (const char* gone : {"made", "a-link", "out.dat", "child.dat"})
        EXPECT_FALSE(fs::exists(fs::symlink_status(job.build / gone))) << gone;
    EXPECT_TRUE(has(qvtest::read_file(job.build / "main.log"), "[101] "));
}

// What staging makes while a job runs is the host's, though it is new in the folders and
// bigger than the bound: it counts nothing toward the bound, and the take-back of a run
// leaves it, whether it was staged before the run or while it ran.
TEST(WriteBound, WhatStagingMakesDuringAJobIsNeitherCountedNorTakenBack) {
    qvtest::TempDir dir("vorn-staged");
    const fs::path m = dir / "mirror";
    const fs::path b = m / "build";
    fs::create_directories(b);
    qvtest::write_file(m / "main.tex", "Old text.\n");
    auto host = std::make_shared<mirror::HostWrites>();
    const std::string figure(2 * kMiB, 'f'), text = "New text.\n" + std::string(2 * kMiB, 't');
    const WriteBase base = WriteBase::take({b, m}, kMiB, host);
    ASSERT_TRUE(mirror::atomic_write_beneath(m, "main.tex", text, host.get()));
    WriteWatch watch(base);
    ASSERT_TRUE(mirror::atomic_write_beneath(m, "figures/plot.pdf", figure, host.get()));
    qvtest::write_file(b / "out.dat", "what the run wrote\n");
    EXPECT_FALSE(watch.look_at_end()) << "grown by " << base.grown();
    EXPECT_EQ(watch.take_back({}).made, 1u);
    EXPECT_FALSE(fs::exists(b / "out.dat"));
    EXPECT_TRUE(qvtest::read_file(m / "main.tex") == text);
    EXPECT_TRUE(qvtest::read_file(m / "figures/plot.pdf") == figure);
}

// What staging made in an earlier job is the project's in the next: a run of the next that
// grows such a file past the bound (through the build folder's link to it) is stopped there
// and the file cut back, and an entry the run makes at the inode of another (a hard link)
// is the run's, and goes.
TEST(WriteBound, ALaterJobBoundsAndTakesBackWritesToWhatAnEarlierJobStaged) {
    qvtest::TempDir dir("vorn-staged-before");
    const fs::path m = dir / "mirror";
    const fs::path b = m / "build";
    fs::create_directories(b);
    fs::create_symlink("../data.csv", b / "data.csv");
    auto host = std::make_shared<mirror::HostWrites>();
    (void)WriteBase::take({b, m}, kMiB, host);  // the earlier job
    ASSERT_TRUE(mirror::atomic_write_beneath(m, "data.csv", "1,2\n", host.get()));
    ASSERT_TRUE(mirror::atomic_write_beneath(m, "refs.bib", "@book{a}\n", host.get()));

    const WriteBase base = WriteBase::take({b, m}, kMiB, host);  // the later one
    WriteWatch watch(base);
    qvtest::write_file(b / "data.csv", "1,2\n" + std::string(2 * kMiB, '3'));
    fs::create_hard_link(m / "refs.bib", b / "refs-copy.bib");
    EXPECT_TRUE(watch.look_at_end()) << "grown by " << base.grown();
    const auto written = watch.take_back({});
    EXPECT_EQ(written.most, "data.csv");
    EXPECT_EQ(written.made, 1u);
    EXPECT_EQ(qvtest::read_file(m / "data.csv"), "1,2\n");
    EXPECT_FALSE(fs::exists(b / "refs-copy.bib"));
    EXPECT_EQ(qvtest::read_file(m / "refs.bib"), "@book{a}\n");
}

// A clock `times` slower than the machine's: the runner's grace on a tenth as fast a clock
// lasts ten seconds, which a stand-in that ends on the interrupt has however busy the machine.
class SlowClock final : public Clock {
public:
    explicit SlowClock(int times) : times_(times) {}
    time_point now() const override { return start_ + (std::chrono::steady_clock::now() - start_) / times_; }
    void sleep_for(duration d) const override { std::this_thread::sleep_for(d); }

private:
    const int times_;
    const time_point start_ = std::chrono::steady_clock::now();
};

// An engine pass stopped by its watchdog is interrupted and let end within a grace, for
// its log. One that writes on after the interrupt, as a document's Lua loop does (it never
// looks at it), is killed as soon as the looks find its folders grown since, long before
// the grace ends; one that ends on the interrupt ends on its own, though its log's last
// lines take a while and more than a few KiB. Each stand-in is stopped once it has
// started; the one that writes on starts then, making files (each counts 16 KiB at least)
// with the shell's own commands, so that neither a busy disk nor slow process starts on a
// busy machine hold it back.
TEST(WriteBound, AnInterruptedPassThatWritesOnIsKilledAtOnce) {
    struct Row {
        const char* name;
        std::string body;
        std::optional<int> exit_code;
    } rows[] = {
        {"writes on",
         "trap '' INT\n: > started\nuntil [ -e go ]; do :; done\ni=0\nwhile :; do i=$((i+1)); : > name$i; done",
         std::nullopt},
        {"ends, writing its log's last lines",
         // 64 lines of 1 KiB, made by doubling.
         "trap 'l=x; for k in 1 2 3 4 5 6 7 8 9 10; do l=$l$l; done; l=${l#?};"
         " for k in 1 2 3 4 5 6 7 8; do for j in 1 2 3 4 5 6 7 8; do echo \"$l\"; done; done >> main.log;"
         " sleep 0.1; exit 3' INT\n: > started\nsleep 300 & wait",
         3},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Job job(16 * kMiB);
        const SlowClock clock(10);
        job.ctx.runner.watchdog_every = 1;
        job.ctx.runner.clock = &clock;
        const fs::path program = job.dir.write("writer", "#!/bin/sh\n" + row.body + "\n");
        ::chmod(program.c_str(), 0755);
        JobTool tool{program, {}, job.build, {}, 120s, job.build / "vornd-writer.tool.txt", ToolKind::TexPass};
        tool.engine_pass = true;
        std::chrono::steady_clock::time_point stopped{}, ended{};
        tool.watchdog = [&]() -> std::optional<std::string> {
            if (!fs::exists(job.build / "started")) return std::nullopt;
            qvtest::write_file(job.build / "go", "");
            stopped = std::chrono::steady_clock::now();
            return std::string("stopped");
        };
        auto r = run_job_tool(job.ctx, tool, [&] { ended = std::chrono::steady_clock::now(); });
        ASSERT_TRUE(r) << r.error().report();
        EXPECT_EQ(r->tripped, "stopped");
        EXPECT_EQ(r->exit_code, row.exit_code);
        if (!row.exit_code) {
            EXPECT_LT(ended - stopped, kInterruptGrace / 2);
        }
        // The log keeps what the pass wrote on its way out, whole; the rest goes.
        EXPECT_EQ(fs::file_size(job.build / "main.log"), job.good.at("main.log").size() + (row.exit_code ? 65536 : 0));
        EXPECT_FALSE(fs::exists(job.build / "name1"));
    }
}

// What the grace's looks find of an interrupted pass that writes on, each on a volume of the
// job's own that nothing else writes on: its folders grown by four times the grace's slack
// (1/64 of the bound) and no more, far short of half the bound; grown so while another writer's
// removals on their volume hide the growth from the volume's use; the volume run short of
// room by less than the slack. Each pass is killed at the look that finds it, long before
// its grace ends, and what it wrote goes. The stand-in writes after the interrupt, in
// pieces (a program each, which a busy machine starts slowly), then waits; a clock a
// hundredth as fast gives the grace a hundred seconds.
TEST(WriteBound, AnInterruptedPassIsKilledAtTheLookThatFindsItWritingOn) {
    QVTEST_REQUIRE_PROGRAM("nsenter");
    struct Row {
        const char* name;
        std::uint64_t bound;
        const char* volume;                           // its tmpfs options
        std::function<void(const fs::path&)> before;  // on the volume, outside the job's folders
        std::string after_interrupt;
    } rows[] = {
        {"grown by 16 MiB at a bound of 256 MiB", 256 * kMiB, "size=64m", nullptr,
         "i=0; while [ $i -lt 64 ]; do i=$((i+1)); head -c 262144 /dev/zero > piece$i; done"},
        // Before each piece of 256 KiB, another writer removes a file of 1 MiB.
        {"grown by 12 MiB as another writer frees 48 MiB", 16 * kMiB, "size=64m",
         [](const fs::path& v) {
             fs::create_directories(v / "elsewhere");
             for (int i = 1; i <= 48; ++i)
                 qvtest::write_file(v / "elsewhere" / std::to_string(i), std::string(kMiB, 'e'));
         },
         "i=0; while [ $i -lt 48 ]; do i=$((i+1)); rm ../elsewhere/$i; head -c 262144 /dev/zero > piece$i; done"},
        {"the volume run short by 640 KiB", 64 * kMiB, "size=16m",
         [](const fs::path& v) { ASSERT_TRUE(qvtest::fill_but(v, 768 << 10)); },
         "i=0; while [ $i -lt 40 ]; do i=$((i+1)); head -c 16384 /dev/zero > piece$i; done"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Job job(row.bound, row.volume);
        if (!job.refused.empty()) QVTEST_SKIP_NO_VOLUME(job.refused);
        if (row.before) {
            ASSERT_NO_FATAL_FAILURE(row.before(job.volume));
        }
        const SlowClock clock(100);
        job.ctx.runner.watchdog_every = 1;
        job.ctx.runner.clock = &clock;
        const fs::path program =
            job.writer("trap 'interrupted=1' INT\n: > started\nuntil [ -n \"$interrupted\" ]; do :; done\n" +
                       row.after_interrupt + "\nexec sleep 300");
        JobTool tool{program, {}, job.build, {}, 120s, job.build / "vornd-writer.tool.txt", ToolKind::TexPass};
        tool.engine_pass = true;
        std::chrono::steady_clock::time_point stopped{}, ended{};
        tool.watchdog = [&]() -> std::optional<std::string> {
            if (!fs::exists(job.build / "started")) return std::nullopt;
            stopped = std::chrono::steady_clock::now();
            return std::string("stopped");
        };
        auto r = run_job_tool(job.ctx, tool, [&] { ended = std::chrono::steady_clock::now(); });
        ASSERT_TRUE(r) << r.error().report();
        EXPECT_EQ(r->tripped, "stopped");
        EXPECT_FALSE(r->exit_code);
        EXPECT_LT(ended - stopped, 50 * kInterruptGrace) << "killed as its grace ended";
        EXPECT_FALSE(fs::exists(job.build / "piece1"));
        EXPECT_EQ(job.changed(), std::vector<std::string>{});
    }
}

// A walk takes as long as the folders' entries are many, and a writer far down them would
// write on meanwhile: a walk the volume's use calls for holds the run's process group still
// while it lasts and lets it go on after, so that the stand-in, which stops writing pieces
// of 1 MiB once it is let go on (SIGCONT) and then writes small ones until its interrupt,
// sees the walk that stops it as such. A walk made once a second's worth of looks, while
// the use rose by less than 1/64 of the bound, holds nobody: the stand-in that writes a
// few KiB at a time for a second and ends is never let go on. Each on a volume of the
// job's own, where no other writer calls for walks.
TEST(WriteBound, AWalkTheVolumesUseCallsForHoldsTheRunsWritersStill) {
    QVTEST_REQUIRE_PROGRAM("nsenter");
    struct Row {
        const char* name;
        std::string body;  // `mark`: the file it makes once let go on
        bool held;
    } rows[] = {
        {"a writer without end",
         "trap 'held=1' CONT\ntrap 'interrupted=1' INT\ni=0\n"
         "until [ -n \"$held\" ]; do i=$((i+1)); head -c 1048576 /dev/zero > piece$i; done\n"
         "until [ -n \"$interrupted\" ]; do i=$((i+1)); head -c 65536 /dev/zero > piece$i; done\n"
         ": > \"$mark\"\nexit 3",
         true},
        {"a slow writer within the bound for a second",
         "trap ': > \"$mark\"' CONT\ni=0\n"
         "while [ $i -lt 20 ]; do i=$((i+1)); head -c 4096 /dev/zero >> piece; sleep 0.05; done",
         false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Job job(8 * kMiB, "size=64m");
        if (!job.refused.empty()) QVTEST_SKIP_NO_VOLUME(job.refused);
        // A second's worth of looks in 0.2 s.
        job.ctx.runner.poll = 1ms;
        const fs::path mark = job.dir / "let-go-on";
        const fs::path program = job.writer("mark='" + mark.string() + "'\n" + row.body);
        JobTool tool{program, {}, job.build, {}, 120s, job.build / "vornd-writer.tool.txt", ToolKind::TexPass};
        tool.engine_pass = true;
        auto r = run_job_tool(job.ctx, tool);
        ASSERT_TRUE(r) << r.error().report();
        EXPECT_EQ(fs::exists(mark), row.held);
        if (row.held) {
            EXPECT_TRUE(r->wrote_too_much);
            EXPECT_EQ(r->exit_code, 3) << "ended on its interrupt";
            EXPECT_FALSE(fs::exists(job.build / "piece1"));
        } else {
            EXPECT_FALSE(r->wrote_too_much);
            EXPECT_EQ(r->exit_code, 0);
        }
    }
}

// The hold on a real process group, as run_job_tool gives it (group_still): the hold a walk
// the volumes' rise calls for, and the one a look at the run's descriptors takes as a volume
// runs short, begins with stops every process of the run's group (a stop takes effect a
// moment after it is sent: the test waits for it before the walk or look goes on), and they
// are still stopped as it ends; then they go on, however it ended, one that failed (an
// allocation of its refused) included: nothing else would let them go on. /proc shows the
// processes' states at each end of the hold.
TEST(WriteBound, TheHoldStopsTheRunsGroupForTheWalkAndLetsItGoOnHoweverTheWalkEnds) {
    QuietBuild quiet("vorn-hold", "size=64m");
    if (!quiet.refused.empty()) QVTEST_SKIP_NO_VOLUME(quiet.refused);
    qvtest::TempDir dir("vorn-hold-run");
    const struct Row {
        const char* name;
        bool short_of_room;  // a look at the descriptors as a volume ran short, else a walk
        bool fails;          // its allocations are refused
    } rows[] = {{"a walk that ends", false, false},
                {"a walk that fails", false, true},
                {"a look at the descriptors that ends", true, false},
                {"a look at the descriptors that fails", true, true}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(quiet.build);
        fs::create_directories(quiet.build);
        // A run's group: a shell and a program it started.
        const fs::path pidfile = dir / (std::string(row.name) + ".pid");
        spawn::Command cmd("/bin/sh");
        cmd.arg("-c").arg("sleep 300 & echo $! > '" + pidfile.string() + "'; wait").process_group(0);
        auto run = spawn::command(cmd);
        ASSERT_TRUE(run) << run.error().report();
        run->sweep_group_when_ended(2s);
        const pid_t member = vornd_test::wait_for_pidfile(pidfile);
        ASSERT_GT(member, 0);
        const std::vector<pid_t> group{run->id(), member};
        auto stopped = [&](bool all) {
            return std::all_of(group.begin(), group.end(),
                               [&](pid_t p) { return (vornd_test::state_of(p) == 'T') == all; });
        };
        KillSwitch kill;
        kill.set_current_group(run->id());
        const WriteWatch::Still hold = group_still(kill);
        std::vector<bool> calls;
        bool stopped_as_held = false, stopped_as_walked = false, going_on = false;
        const WriteBase base = WriteBase::take({quiet.build}, 8 * kMiB);
        const WriteWatch::Still held = [&](bool on) {
            alloc_peak::refuse_on_this_thread(false);
            calls.push_back(on);
            if (on) {
                hold(true);
                stopped_as_held = vornd_test::wait_until([&] { return stopped(true); });
                alloc_peak::refuse_on_this_thread(row.fails);
            } else {
                stopped_as_walked = stopped(true);
                hold(false);
                going_on = vornd_test::wait_until([&] { return stopped(false); });
            }
        };
        WriteWatch watch(base, {}, held, [&] { return run->id(); });
        // Past what the folders may still grow: the look walks, and holds the group meanwhile.
        qvtest::write_file(quiet.build / "out.dat", std::string(9 * kMiB, 'x'));
        const auto look = [&] {
            if (row.short_of_room)
                watch.ran_short();
            else
                EXPECT_TRUE(watch.look());
        };
        if (row.fails)
            EXPECT_THROW(look(), std::bad_alloc);
        else
            look();
        alloc_peak::refuse_on_this_thread(false);
        EXPECT_EQ(calls, (std::vector<bool>{true, false}));
        EXPECT_TRUE(stopped_as_held) << "the group runs on while the look begins";
        EXPECT_TRUE(stopped_as_walked) << "the group ran on before the look ended";
        EXPECT_TRUE(going_on) << "the group was not let go on";
        EXPECT_TRUE(stopped(false)) << "the group is left stopped";
        kill_group(run->id());
        ASSERT_TRUE(run->wait());
    }
}

}  // namespace
