// Streamed pages on disk, with the real daemon and TeX Live's xelatex: a session's
// jobs leave only the one-page files a host may still show (those of the newest job that
// answered ok and of the running job), a job stopped by a newer compile loses its files
// at once, and a failed job's go with its failure, giving the volume's room back; a job
// others left short of room gives back all the room it took by its answer.
//
// Every job here holds its engine until the test has seen a streamed page, so each one
// streams, however loaded the machine.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <set>
#include <thread>

#include "e2e_project.h"
#include "qvtest/support.h"

namespace {

using namespace e2e;

// A document of 28 pages of running text, so that `lead` paragraphs before it move every
// page's lines on. Its engine stops at part 30 (some 20 pages in, which xelatex has put in
// its .xdv by then) until `go` exists, for two minutes at most, and then does `ending`
// before its end (one of the endings below, or nothing).
std::string held_document(const fs::path& go, int lead, const std::string& ending) {
    std::string para;
    for (int i = 0; i < 40; ++i) para += "Words that fill the page with text of the tail, line after line. ";
    std::string moved;
    for (int i = 0; i < 12; ++i) moved += "A lead paragraph that moves every later line. ";
    // TeX cannot sleep: the wait looks for the file again and again.
    std::string tex =
        "\\documentclass{article}\n\\newread\\gofile\n"
        "\\def\\waitgo{\\openin\\gofile=" +
        go.string() +
        " \\ifeof\\gofile \\ifnum\\elapsedtime<7864320 \\expandafter\\expandafter\\expandafter"
        "\\waitgo\\fi \\else \\closein\\gofile \\fi}\n\\begin{document}\n";
    for (int i = 0; i < lead; ++i) tex += moved + "\\par\n";
    for (int i = 1; i <= 37; ++i) {
        tex += "\\section{Part " + std::to_string(i) + "}\n" + para + "\\par\n";
        if (i == 30) tex += "\\waitgo\n";
    }
    return tex + ending + "\\end{document}\n";
}

// Reads a file that does not exist, which ends the engine in an emergency stop.
const std::string kFails = "\\input{no-such-file}\n";
// Writes 8 MB into a file of its own, far more than the volume has left once the test
// filled it but for 2 MiB, and far less than the job's own writes must take (16 MiB) to
// be the cause of its volume running short: the job answers infra:io.
const std::string kOutOfRoom =
    "\\newwrite\\bigout\\immediate\\openout\\bigout=big.txt \\newcount\\written\n"
    "\\def\\wline{" +
    std::string(999, 'w') +
    "}\n"
    "\\loop\\immediate\\write\\bigout{\\wline}\\advance\\written 1 \\ifnum\\written<8000 \\repeat\n";

// A tail waits for its engine's first output as long as the engine may take to start on
// a loaded machine.
const std::pair<const std::string, std::string> kTailWaits{"VORND_STREAM_AUTH_GRACE_MS", "120000"};

// The job a streamed page's file name names, cut or whole.
std::string job_of_page(const std::string& name) {
    const std::size_t dash = name.find('-');
    if (dash == std::string::npos) return name;
    return name.substr(dash + 1, name.find('.', dash) - dash - 1);
}

class StreamedJobs {
public:
    explicit StreamedJobs(Project& p) : p_(p), go_(p.dir() / "go.tex") {}

    // Opens the project and builds the first document, which gives the page count from
    // which jobs stream.
    void open() {
        json opened = p_.open();
        ASSERT_EQ(opened.value("auth_scheduler", false), true) << opened.dump();
        qvtest::write_file(go_, "");
        ASSERT_EQ(p_.stage({{"main.tex", held_document(go_, 0, "")}}).value("ok", false), true);
        json first = p_.compile("auth", 240s);
        ASSERT_EQ(first.value("ok", false), true) << first.dump() << p_.host().stderr_text();
        ASSERT_GE(first.value("n_pages", 0), 28) << first.dump();
    }

    // Stages the document with `lead` lead paragraphs, held, and asks for an authoritative
    // compile of it; the compile's op id.
    std::string compile(int lead, const std::string& ending = "") {
        std::error_code ec;
        fs::remove(go_, ec);
        EXPECT_EQ(p_.stage({{"main.tex", held_document(go_, lead, ending)}}).value("ok", false), true);
        const std::string id = "c" + std::to_string(++compiles_);
        p_.host().send({{"op", "compile"}, {"op_id", id}, {"edit_id", "e-" + id}, {"wait", "auth"}});
        return id;
    }
    // The next job to start, once it has streamed a page.
    std::string streaming() {
        auto started = p_.until([](const json& e) { return e.value("ev", "") == "auth_start"; }, 60s);
        EXPECT_TRUE(started) << "no job started\n" << p_.host().stderr_text();
        const std::string job = started.value_or(json::object()).value("auth_id", "");
        auto page = p_.until(
            [&](const json& e) { return e.value("ev", "") == "stream_page" && e.value("auth_id", "") == job; }, 240s);
        EXPECT_TRUE(page) << "no page streamed while the job was held\n" << p_.host().stderr_text();
        return job;
    }
    // Lets the engine go on and waits for the compile's answer.
    json finish(const std::string& id) {
        qvtest::write_file(go_, "");
        auto done =
            p_.until([&](const json& e) { return e.value("ev", "") == "done" && e.value("op_id", "") == id; }, 240s);
        EXPECT_TRUE(done) << "no answer to " << id << "\n" << p_.host().stderr_text();
        return done.value_or(json::object());
    }
    // The pdf_path of every stream_page of a job read so far.
    std::vector<fs::path> told(const std::string& job) const {
        std::vector<fs::path> out;
        for (const auto& e : p_.host().events())
            if (e.ev.value("ev", "") == "stream_page" && e.ev.value("auth_id", "") == job)
                out.push_back(e.ev.value("pdf_path", ""));
        return out;
    }
    // The jobs whose files are in the pages folder, and how many files it holds. A page is
    // "p<N>-<job>.pdf", and while it is cut "p<N>-<job>.pdf.cut" beside it: both are the job's.
    std::pair<std::set<std::string>, std::size_t> on_disk() const {
        std::set<std::string> jobs;
        std::size_t files = 0;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(p_.state_dir() / "e2e" / "stream" / "pages", ec)) {
            jobs.insert(job_of_page(e.path().filename().string()));
            ++files;
        }
        return {jobs, files};
    }
    // Waits until every op sent before has been handled.
    void sync() { EXPECT_EQ(p_.op({{"op", "status"}}, 30s).value("ok", false), true); }

private:
    Project& p_;
    fs::path go_;
    int compiles_ = 0;
};

bool all_exist(const std::vector<fs::path>& files) {
    return std::all_of(files.begin(), files.end(), [](const fs::path& f) { return fs::exists(f); });
}
bool none_exists(const std::vector<fs::path>& files) {
    return std::none_of(files.begin(), files.end(), [](const fs::path& f) { return fs::exists(f); });
}

TEST(StreamPages, JobsThatReflowThePagesLeaveTheNewestOkJobsPagesAlone) {
    for (const char* tool : {"xelatex", "xdvipdfmx"})
        if (!qvtest::reference_available(tool)) return;
    Project p("stream-pages", {{"VORND_DISABLE_FAST", "1"}, kTailWaits});
    StreamedJobs jobs(p);
    ASSERT_NO_FATAL_FAILURE(jobs.open());

    std::string last_ok;
    for (int lead = 1; lead <= 5; ++lead) {
        SCOPED_TRACE("edit " + std::to_string(lead));
        const std::string id = jobs.compile(lead);
        const std::string job = jobs.streaming();
        // While the job runs: its pages and the last ok job's, nothing more.
        EXPECT_LE(jobs.on_disk().first.size(), 2u);
        json done = jobs.finish(id);
        ASSERT_EQ(done.value("ok", false), true) << done.dump();
        ASSERT_EQ(done.value("auth_id", ""), job);
        EXPECT_TRUE(all_exist(jobs.told(job))) << "a page the newest ok job was told of is gone";
        EXPECT_EQ(jobs.on_disk().first, std::set<std::string>{job});
        last_ok = job;
    }
    std::printf("[ note     ] %zu streamed files left after six jobs\n", jobs.on_disk().second);

    // A newer compile stops the running job: the files it was told of go at once, the
    // last ok job's stay. Once the next job streams, the stopped job's tail has ended (a
    // tail waits for the one before it), so nothing of that job can be on disk.
    jobs.compile(6);
    const std::string stopped = jobs.streaming();
    const std::string id = jobs.compile(7);
    jobs.sync();
    EXPECT_TRUE(none_exists(jobs.told(stopped))) << "the stopped job left its pages";
    EXPECT_TRUE(all_exist(jobs.told(last_ok)));
    const std::string next = jobs.streaming();
    EXPECT_EQ(jobs.on_disk().first, (std::set<std::string>{last_ok, next}));
    json done = jobs.finish(id);
    ASSERT_EQ(done.value("ok", false), true) << done.dump();

    EXPECT_EQ(p.close(), 0);
    EXPECT_FALSE(fs::exists(p.state_dir() / "e2e" / "stream")) << "streamed pages outlived the session";
}

// Each failed job streams some 28 pages (about 330 KiB on the volume) before its answer;
// the volume keeps 4 MiB free after the first, room for one job's run with its stream (the
// tail's prefix and its PDF, which go with a failed job's answer too), so that every job
// after the first finds the same room, and one that left its pages would not.
TEST(StreamPages, FailedJobsGiveTheRoomOfTheirPagesBack) {
    for (const char* tool : {"xelatex", "xdvipdfmx"})
        if (!qvtest::reference_available(tool)) return;
    VolumeProject p;
    if (auto refused = p.set_up("stream-room", "64m", {{"VORND_BEST_EFFORT", "0"}, kTailWaits}); !refused.empty())
        QVTEST_SKIP_NO_VOLUME(refused);
    StreamedJobs jobs(*p);
    ASSERT_NO_FATAL_FAILURE(jobs.open());
    std::optional<std::uint64_t> room;
    for (int lead = 1; lead <= 5; ++lead) {
        SCOPED_TRACE("failing edit " + std::to_string(lead));
        const std::string id = jobs.compile(lead, kFails);
        const std::string job = jobs.streaming();
        json done = jobs.finish(id);
        EXPECT_EQ(code_of(done), "auth:latex_error") << done.dump();
        const auto told = jobs.told(job);
        EXPECT_TRUE(none_exists(told)) << "the failed job left its pages";
        const std::uint64_t free = free_bytes(p->state_dir());
        std::printf("[ note     ] %zu pages streamed, %llu KiB free after the answer\n", told.size(),
                    static_cast<unsigned long long>(free >> 10));
        if (!room) {
            p.fill_but(std::size_t{4} << 20);
            room = free_bytes(p->state_dir());
            continue;
        }
        // The jobs' own outputs grow a little with each edit (up to 72 KiB here): well
        // below one job's pages.
        EXPECT_GE(free + (192 << 10), *room) << "the room did not come back";
    }
}

// The files below `dir` that the processes `pids` hold open though they were removed
// ("<pid> <name>" each; a kernel's link to such a file ends in " (deleted)").
std::vector<std::string> removed_but_open(const std::vector<int>& pids, const fs::path& dir) {
    std::vector<std::string> out;
    for (int pid : pids) {
        std::error_code ec;
        for (const auto& fd : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "fd", ec)) {
            std::error_code lec;
            const std::string target = fs::read_symlink(fd.path(), lec).string();
            if (!lec && target.starts_with(dir.string()) && target.ends_with(" (deleted)"))
                out.push_back(std::to_string(pid) + " " + target);
        }
    }
    return out;
}

// What the daemon and every process below the test's folder hold open of the removed
// files below `dir`, a line each.
std::string held_though_removed(VolumeProject& p, const fs::path& dir) {
    auto held = removed_but_open({p->host().pid()}, dir);
    for (const auto& h : removed_but_open(processes_under(p->dir()), dir)) held.push_back(h);
    std::string listed;
    for (const auto& h : held) listed += h + "\n";
    return listed;
}

// The room a file takes on its volume.
std::uint64_t room_of(const fs::path& file) {
    struct stat s {};
    return ::stat(file.c_str(), &s) == 0 ? static_cast<std::uint64_t>(s.st_blocks) * 512 : 0;
}

// One edit of a room test: the compile's op id, the volume's free bytes before the edit was
// staged, and the room the staged root takes.
struct RoomEdit {
    std::string id;
    std::uint64_t before = 0, staged = 0;
};

// The frame of the room tests: a project whose state folder is a 64 MiB volume of its own
// (`name`), its first document built; `ready`, when given, is then called once; then three
// edits, each staged with `ending`, compiled and handed to `edit`.
void three_room_edits(const std::string& name, const std::string& ending,
                      const std::function<void(VolumeProject&, StreamedJobs&, const RoomEdit&)>& edit,
                      const std::function<void(VolumeProject&)>& ready = nullptr) {
    for (const char* tool : {"xelatex", "xdvipdfmx"})
        if (!qvtest::reference_available(tool)) return;
    VolumeProject p;
    if (auto refused = p.set_up(name, "64m", {kTailWaits}); !refused.empty()) QVTEST_SKIP_NO_VOLUME(refused);
    StreamedJobs jobs(*p);
    ASSERT_NO_FATAL_FAILURE(jobs.open());
    if (ready) ready(p);
    const fs::path state = p->state_dir();
    for (int lead = 1; lead <= 3; ++lead) {
        SCOPED_TRACE("edit " + std::to_string(lead));
        RoomEdit e;
        e.before = free_bytes(state);
        e.id = jobs.compile(lead, ending);
        e.staged = room_of(state / "e2e" / "mirror" / "main.tex");
        edit(p, jobs, e);
        if (::testing::Test::HasFatalFailure()) return;
    }
}

// A job that others leave short of room answers infra:io, and by its answer it has given
// back all the room it took: what it wrote, and what was still held open of what it
// removed (the .xdv its stopped engine had begun, which the job takes back, while the
// stream's reader of it went on). Each edit streams its pages while its engine is held;
// then the volume is filled but for 2 MiB and the engine let go to write more than that.
// At the answer the volume has the room it had before the edit was staged, but for the
// filler and what the host staged.
TEST(StreamPages, AJobShortOfRoomGivesBackAllTheRoomItTookByItsAnswer) {
    three_room_edits("stream-full", kOutOfRoom, [](VolumeProject& p, StreamedJobs& jobs, const RoomEdit& e) {
        const fs::path state = p->state_dir();
        jobs.streaming();
        ASSERT_NO_FATAL_FAILURE(p.fill_but(std::size_t{2} << 20));
        json done = jobs.finish(e.id);
        const std::uint64_t at_answer = free_bytes(state);
        const std::string held = held_though_removed(p, state);
        const std::uint64_t filler = room_of(state / "filler") + room_of(state / "filler-tail");
        EXPECT_EQ(code_of(done), "infra:io") << done.dump();
        std::printf("[ note     ] %llu KiB free before, %llu KiB at the answer, %llu KiB filled, %llu KiB staged\n",
                    static_cast<unsigned long long>(e.before >> 10), static_cast<unsigned long long>(at_answer >> 10),
                    static_cast<unsigned long long>(filler >> 10), static_cast<unsigned long long>(e.staged >> 10));
        EXPECT_EQ(held, "") << "removed files still open at the answer";
        EXPECT_GE(at_answer + filler + e.staged, e.before) << "the room the job took is not back at its answer";
        for (const char* f : {"filler", "filler-tail"}) fs::remove(state / f);
    });
}

// Sends a cancel of the authoritative job and waits for its answer.
json cancel(VolumeProject& p, const std::string& id) {
    p->host().send({{"op", "cancel"}, {"op_id", id}, {"scope", "auth"}});
    auto done =
        p->until([&](const json& e) { return e.value("ev", "") == "done" && e.value("op_id", "") == id; }, 240s);
    EXPECT_TRUE(done) << "no answer to the cancel\n" << p->host().stderr_text();
    return done.value_or(json::object());
}

// A job cancelled while it streams publishes nothing either: the cancel's answer comes once
// its tail has let go of what the job took back and its files are gone.
TEST(StreamPages, ACancelledJobGivesBackAllTheRoomItTookByTheCancelsAnswer) {
    three_room_edits("stream-cancel", "", [](VolumeProject& p, StreamedJobs& jobs, const RoomEdit& e) {
        const fs::path state = p->state_dir();
        jobs.streaming();
        cancel(p, "k" + e.id);
        const std::uint64_t at_answer = free_bytes(state);
        EXPECT_EQ(held_though_removed(p, state), "") << "removed files still open at the cancel's answer";
        EXPECT_GE(at_answer + e.staged, e.before) << "the room the job took is not back at the cancel's answer";
    });
}

// A tail slow to end holds the cancel's answer, and nothing else of the session. Here the
// tail is held in the open of a page it cuts, a fifo in the pages folder at the name the
// page is cut under (as a write to a stalled volume holds it), from before the cancel
// until after the job took back what its runs wrote, the .xdv the tail reads among it. The
// fifo is put at a page after the engine's hold once the job has streamed (a job's start
// clears the pages folder of what no host is shown), and a second name of it outside the
// pages folder lets the test open it after the cancel clears the folder again. Meanwhile
// the session answers its other ops at once; the cancel's answer comes once the tail has
// let go, with the tail's file gone and the room back.
TEST(StreamPages, ACancelledJobsTailThatEndsLateHoldsTheCancelsAnswerAndNothingElse) {
    int pages = 0;  // the opening job's
    three_room_edits(
        "stream-late", "",
        [&](VolumeProject& p, StreamedJobs& jobs, const RoomEdit& e) {
            const fs::path state = p->state_dir();
            const int daemon = p->host().pid();
            const std::string job = jobs.streaming();
            // The last pages come only after the engine's hold, and a lead paragraph moves
            // them on, never back.
            const fs::path fifo =
                state / "e2e" / "stream" / "pages" / ("p" + std::to_string(pages - 2) + "-" + job + ".pdf.cut");
            const fs::path held = state / "held-page.fifo";
            ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << fifo << ": " << std::strerror(errno);
            ASSERT_EQ(::link(fifo.c_str(), held.c_str()), 0) << std::strerror(errno);
            qvtest::write_file(p->dir() / "go.tex", "");
            ASSERT_TRUE(qvtest::eventually([&] { return qvtest::waits_on_a_fifo(daemon, "vornd-stream"); }, 240s))
                << "the tail never reached the page it cuts\n"
                << p->host().stderr_text();
            const std::string k = "k" + e.id;
            p->host().send({{"op", "cancel"}, {"op_id", k}, {"scope", "auth"}});
            ASSERT_TRUE(qvtest::eventually([&] { return !held_though_removed(p, state).empty(); }, 240s))
                << "the job never took back the .xdv its tail holds";

            // The session's ops while the cancel waits for the tail, spaced over a second
            // (beyond the job's end), each answered at once: the median within 100 ms (a
            // machine's load may hold the odd one), all before the cancel's answer.
            std::vector<std::chrono::milliseconds> took;
            for (int i = 0; i < 20; ++i) {
                const auto sent = std::chrono::steady_clock::now();
                EXPECT_EQ(p->op({{"op", "status"}}, 30s).value("ok", false), true);
                took.push_back(
                    std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent));
                std::this_thread::sleep_for(50ms);
            }
            std::sort(took.begin(), took.end());
            std::printf("[ note     ] 20 status ops answered while the tail held: median %lld ms, slowest %lld ms\n",
                        static_cast<long long>(took[10].count()), static_cast<long long>(took.back().count()));
            EXPECT_LT(took[10], 100ms) << "the session's ops waited for the stopped tail";
            for (const auto& ev : p->host().events())
                ASSERT_FALSE(ev.ev.value("ev", "") == "done" && ev.ev.value("op_id", "") == k)
                    << "the cancel answered while its tail still held the job's .xdv";

            // The tail's open returns; it sees its switch, closes the fifo and ends.
            const int reader = ::open(held.c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(reader, 0) << std::strerror(errno);
            char buf[4096];
            while (::read(reader, buf, sizeof buf) > 0) {
            }
            ::close(reader);
            fs::remove(held);
            json done =
                p->until([&](const json& ev) { return ev.value("ev", "") == "done" && ev.value("op_id", "") == k; },
                         240s)
                    .value_or(json::object());
            EXPECT_EQ(done.value("ok", false), true) << done.dump() << p->host().stderr_text();
            const std::uint64_t at_answer = free_bytes(state);
            EXPECT_EQ(held_though_removed(p, state), "") << "removed files still open at the cancel's answer";
            EXPECT_FALSE(fs::exists(fs::symlink_status(fifo))) << "the tail's file outlived the cancel's answer";
            EXPECT_GE(at_answer + e.staged, e.before) << "the room the job took is not back at the cancel's answer";
        },
        [&](VolumeProject& p) {
            for (const auto& ev : p->host().events())
                if (ev.ev.value("ev", "") == "done") pages = ev.ev.value("n_pages", pages);
            ASSERT_GE(pages, 28);
        });
}

}  // namespace
