/*
 * Runs a real daemon session for the end-to-end tests and supplies the probes and documents those
 * tests use. Requests go through one function that numbers them, waits for the answer and then
 * copies newly announced page images into a folder of the test's own, so the results outlast the
 * daemon's files. A second class puts the same project on a small mounted volume, mounting before
 * the daemon starts and unmounting after it has ended. The remaining functions read /proc to find,
 * count or kill processes by the folder they work in, compare images with poppler's, and build
 * LaTeX, PostScript and BibTeX inputs, several of which never finish.
 */
#include "e2e_project.h"

#include <dirent.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "qvsys/owned_group.h"
#include "qvtest/image_compare.h"

namespace e2e {

// The "kept" folder has to exist before start(), because the hello sent there already ends in
// keep_pages(), which copies into it. The state folder is made here only when before_start is
// given.
Project::Project(const std::string& name, std::map<std::string, std::string> env,
                 const std::function<void(const fs::path& state)>& before_start, qvtest::HostSession::Stderr err)
    : dir_("e2e-" + name), env_(std::move(env)), err_(err) {
    fs::create_directories(tmp_dir());
    if (before_start) {
        fs::create_directories(state_dir());
        before_start(state_dir());
    }
    // Set after env was taken over, so a TMPDIR passed by the caller is replaced.
    env_["TMPDIR"] = tmp_dir().string();
    fs::create_directories(dir_ / "kept");
    start();
}

// Throws when the hello is refused or not answered within 30 s: op() turns a missing answer into
// an object with "ok":false, so both cases meet the same test.
void Project::start() {
    host_.emplace(state_dir(), env_, std::vector<std::string>{}, err_);
    json hello = op({{"op", "hello"}, {"op_id", "hello"}, {"protocol", 2}, {"client", "e2e"}}, 30s);
    if (!hello.value("ok", false)) throw std::runtime_error("hello refused: " + hello.dump());
}

// kept_events_ is an index into the host's event list, so it must go back to 0 with the new host,
// or the first events of the new session would be skipped. ops_ runs on, which keeps op ids and
// the names of kept PDFs distinct across sessions.
void Project::restart() {
    host_.reset();
    kept_events_ = 0;
    start();
}

json Project::op(json o, std::chrono::milliseconds timeout) {
    // A caller's own op_id is kept. Otherwise it is the op's name and the next number: with ops_
    // at 4, a view becomes "view-5".
    if (!o.contains("op_id")) o["op_id"] = o["op"].get<std::string>() + "-" + std::to_string(++ops_);
    auto done = host_->request(o, timeout);
    // Done before the answer is looked at, so pages that arrived ahead of a timeout are kept too.
    keep_pages();
    if (!done)
        return {{"ev", "done"},
                {"ok", false},
                {"op_id", o["op_id"]},
                {"error", {{"code", "test:timeout"}, {"message", "no done within the test's deadline"}}}};
    return *done;
}

json Project::open(const std::string& root) { return op({{"op", "open"}, {"project_id", "e2e"}, {"root", root}}, 60s); }

json Project::stage(const std::map<std::string, std::string>& files) {
    json list = json::array();
    for (const auto& [path, text] : files) list.push_back({{"path", path}, {"text", text}});
    return op({{"op", "stage"}, {"files", list}}, 60s);
}

json Project::view(int first, int last) { return op({{"op", "view"}, {"first", first}, {"last", last}}, 30s); }

// Chooses the op_id itself so that the op's events can be picked out afterwards. With ops_ at 6
// the id is "c7", the edit id "e-c7" and a kept PDF "auth-c7.pdf"; op() finds the id present and
// does not count again.
json Project::compile(const std::string& wait, std::chrono::milliseconds timeout) {
    last_pages_.clear();
    const std::string id = "c" + std::to_string(++ops_);
    json done = op({{"op", "compile"}, {"op_id", id}, {"edit_id", "e-" + id}, {"wait", wait}}, timeout);
    for (const auto& e : host_->events_of(id))
        if (e.value("ev", "") == "page" && e.value("kind", "") == "raster") last_pages_.push_back(e);
    // A failed or fast compile leaves pdf_ as it was, so it goes on naming the last good
    // authoritative PDF.
    if (wait == "auth" && done.value("ok", false) && done.contains("pdf_path")) {
        const fs::path kept = dir_ / "kept" / ("auth-" + id + ".pdf");
        fs::copy_file(done["pdf_path"].get<std::string>(), kept, fs::copy_options::overwrite_existing);
        pdf_ = kept;
    }
    return done;
}

json Project::first_compile(std::chrono::milliseconds timeout) {
    const auto give_up = std::chrono::steady_clock::now() + 120s;
    json done = compile("fast", timeout);
    // The two minutes are checked between compiles only, so the last one may run past them by its
    // own timeout. Any answer other than fast:timeout ends the loop, op()'s made-up test:timeout
    // included, since that carries no fallback_reason.
    while (done.value("fallback_reason", "") == "fast:timeout" && std::chrono::steady_clock::now() < give_up) {
        std::printf("[ note     ] the first fast compile answered fast:timeout (a loaded machine); compiling again\n");
        done = compile("fast", timeout);
    }
    return done;
}

std::optional<json> Project::until(const std::function<bool(const json&)>& want, std::chrono::milliseconds timeout) {
    // The is_object() test comes first because json's value(), which the callers' conditions use,
    // throws on anything but an object.
    auto e = host_->until([&](const json& ev) { return ev.is_object() && want(ev); }, timeout);
    keep_pages();
    if (!e) return std::nullopt;
    return e->ev;
}

// The refresh is matched by the auth_id of this very build, so one left from an earlier build does
// not end the wait. A failed build is returned at once, with no wait and no fast compile. The fast
// compile follows even when no refresh came within 60 s.
json Project::settle() {
    json auth = compile("auth");
    if (!auth.value("ok", false)) return auth;
    const std::string auth_id = auth.value("auth_id", "");
    until([&](const json& e) { return e.value("ev", "") == "baseline_refreshed" && e.value("auth_id", "") == auth_id; },
          60s);
    compile("fast");
    return auth;
}

// Copies the page images named by the page events read since the last call (those of
// ops and those the daemon sends on its own): it removes a page's older files once a
// newer one is written.
void Project::keep_pages() {
    const auto& evs = host_->events();
    // i is a reference to kept_events_, so the position is stored as the loop advances and each
    // event is handled once across calls.
    for (size_t& i = kept_events_; i < evs.size(); ++i) {
        const json& e = evs[i].ev;
        if (!e.is_object() || e.value("ev", "") != "page" || e.value("kind", "") != "raster") continue;
        const int page = e.value("page", -1), gen = e.value("gen", -1);
        const fs::path from = e.value("raster_path", "");
        std::error_code ec;
        const fs::path kept = dir_ / "kept" / ("p" + std::to_string(page) + "-g" + std::to_string(gen) + ".png");
        fs::copy_file(from, kept, fs::copy_options::overwrite_existing, ec);
        if (ec) continue;  // already replaced: a newer event follows
        // An event of a lower gen does not displace a newer image: after gen 5 of page 0, a late
        // gen 4 is still copied to p0-g4.png, but rasters_ keeps naming p0-g5.png.
        if (!raster_gen_.count(page) || raster_gen_[page] <= gen) {
            raster_gen_[page] = gen;
            rasters_[page] = kept;
        }
    }
}

int Project::close() { return host_->close_and_wait(30s); }

namespace {

// The bytes of a size as tmpfs takes it: "400m".
std::uint64_t bytes_of(const std::string& size) {
    // stoull leaves in `end` the index of the first character after the digits. For "400m" n is
    // 400 and 'm' is at index 1 of "kmg", so n is shifted by 20 bits: 419430400. Without a known
    // suffix the number is taken as bytes; without leading digits stoull throws.
    std::size_t end = 0;
    const std::uint64_t n = std::stoull(size, &end);
    const auto unit =
        end < size.size()
            ? std::string_view("kmg").find(static_cast<char>(std::tolower(static_cast<unsigned char>(size[end]))))
            : std::string_view::npos;
    return unit == std::string_view::npos ? n : n << (10 * (unit + 1));
}

}  // namespace

// The volume must be in place before the daemon opens anything in the state folder. So a volume at
// /tmp is mounted before the Project is built, and one at the state folder from within the
// Project's before_start. That callback returns nothing, so it reports failure through `refused`,
// which is read once the constructor is done.
std::string VolumeProject::set_up(const std::string& name, const std::string& size,
                                  std::map<std::string, std::string> env, bool tmp_on_volume, VolumeOf kind) {
    std::string refused;
    env["VORND_DISABLE_FAST"] = "1";
    // True for Overlay as well, but the mount lambda handles that kind before it looks at this.
    const bool ext4 = kind != VolumeOf::Tmpfs && kind != VolumeOf::TmpfsAtTmp;
    const bool at_tmp = kind == VolumeOf::TmpfsAtTmp || kind == VolumeOf::Ext4AtTmp;
    std::vector<std::string> made_with;
    if (kind == VolumeOf::Ext4Bigalloc) made_with = {"-O", "bigalloc", "-C", "65536"};
    const std::string options = kind == VolumeOf::Ext4OthersReserve ? "resuid=65534,resgid=65534" : "";
    auto mount = [&](const fs::path& at) {
        if (kind == VolumeOf::Overlay) return volume_.mount_overlay_at(at, bytes_of(size));
        return ext4 ? volume_.mount_ext4_at(at, bytes_of(size), made_with, options)
                    : volume_.mount_at(at, "size=" + size);
    };
    if (at_tmp) {
        if (refused = mount("/tmp"); !refused.empty()) return refused;
        // The project's folder is made in TMPDIR, which now lies on the volume when below /tmp.
        if (const char* tmpdir = std::getenv("TMPDIR"); tmpdir && *tmpdir) fs::create_directories(tmpdir);
    }
    p_.emplace(name, std::move(env), [&](const fs::path& state) {
        if (at_tmp) {
            // A TMPDIR elsewhere: the state folder is one of the volume's.
            struct stat volume {};
            struct stat at {};
            if (::stat("/tmp", &volume) != 0 || ::stat(state.c_str(), &at) != 0)
                refused = "cannot look at the state folder";
            const fs::path on_volume = "/tmp/vorn-e2e-state-" + std::to_string(::getpid());
            // Equal device numbers mean the state folder already lies on the volume mounted at
            // /tmp, and nothing is bound. Otherwise a new folder of the volume is bound over it,
            // so the path the daemon is given stays the same.
            if (refused.empty() && volume.st_dev != at.st_dev &&
                (!fs::create_directory(on_volume) ||
                 ::mount(on_volume.c_str(), state.c_str(), nullptr, MS_BIND, nullptr) != 0))
                refused = "binding a folder of the volume at the state folder: " + std::string(std::strerror(errno));
        } else {
            refused = mount(state);
        }
        if (!refused.empty() || !tmp_on_volume) return;
        // TMPDIR names the project's tmp_dir(), made by now: a link to the folder on the volume.
        const fs::path tmp = state.parent_path() / "tmp";
        // The link can only be made once the name is free. The folder is still empty here, as the
        // daemon has not started, so a plain remove is enough.
        fs::remove(tmp);
        fs::create_directory(state / "tmp");
        fs::create_directory_symlink(state / "tmp", tmp);
    });
    // The constructor starts the daemon even after a refusal, so the project is dropped here, and
    // the destructor then finds p_ empty and returns at once.
    if (!refused.empty()) p_.reset();
    return refused;
}

VolumeProject::~VolumeProject() {
    if (!p_) return;
    if (!closed_) {
        EXPECT_EQ(close(), 0) << p_->host().stderr_text();
    }
    // A copy, since the path belongs to the project destroyed on the next line. The project goes
    // before the unmount because a volume with files still open on it is busy.
    const fs::path dir = p_->dir();
    p_.reset();
    volume_.unmount();
    std::error_code ec;
    fs::remove_all(dir, ec);  // the mount point, which the project's own clean-up could not remove
}

int VolumeProject::close() {
    // Set before the call, so the destructor does not send a second close, whatever this one
    // returns.
    closed_ = true;
    return p_->close();
}

// ASSERT_TRUE leaves only this function: the test is marked failed, but its body runs on unless it
// checks for that.
void VolumeProject::fill_but(std::size_t room) { ASSERT_TRUE(qvtest::fill_but(p_->state_dir(), room)); }

std::uint64_t free_bytes(const fs::path& dir) {
    struct statvfs s {};
    if (::statvfs(dir.c_str(), &s) != 0) return 0;
    // f_bavail leaves out the blocks reserved for privileged users, unlike f_bfree, and is counted
    // in units of f_frsize.
    return static_cast<std::uint64_t>(s.f_bavail) * s.f_frsize;
}

json compile_watching_the_volume(Project& p, std::uint64_t* peak) {
    const fs::path state = p.state_dir();
    const std::uint64_t room = free_bytes(state);
    std::atomic<std::uint64_t> least{room};
    std::atomic<bool> answered{false};
    std::thread sampler([&] {
        while (!answered) {
            // Only this thread writes `least`, so a separate load and store lose nothing. It
            // starts at `room` and can only fall, which keeps room - least from wrapping: 16 MiB
            // free at first and 10 MiB at the lowest give a peak of 6 MiB.
            least = std::min(least.load(), free_bytes(state));
            std::this_thread::sleep_for(1ms);
        }
    });
    json auth = p.compile("auth");
    answered = true;
    sampler.join();
    *peak = room - least;
    return auth;
}

// The empty object as default lets a done without "error" fall through to "".
std::string code_of(const json& done) { return done.value("error", json::object()).value("code", ""); }

std::string compare_with_pdf(const fs::path& raster, const fs::path& pdf, int page, double dpi,
                             const std::string& name) {
    qvtest::TempDir ref("e2e-ref");
    const std::string n = std::to_string(page + 1);
    // pdftoppm counts pages from 1, so page 0 is asked for as "-f 1 -l 1". With -singlefile the
    // output gets no page number in its name, which is why ref.png can be read back below.
    auto r = qvtest::run({"pdftoppm", "-r", std::to_string(int(dpi)), "-png", "-singlefile", "-f", n, "-l", n,
                          pdf.string(), (ref / "ref").string()});
    if (!r.ok()) return "pdftoppm failed on page " + n + " of " + pdf.string() + ": " + r.err;
    const qvtest::RgbImage ours = qvtest::read_png(raster), theirs = qvtest::read_png(ref / "ref.png");
    if (ours.empty()) return "cannot read the preview page " + raster.string();
    // Dense text pages differ from poppler's in antialiasing only: a mean difference of
    // about 2.2/255 against the usual 1.5, with no far pixel and the ink matched.
    qvtest::ImageThresholds dense_text;
    dense_text.mean_abs = 2.5;
    return qvtest::check_images(ours, theirs, name, dense_text);
}

namespace {

// Calls keep(pid, /proc/pid) for each process and returns the pids it accepts. atoi gives 0 for
// entries such as "self", which the pid > 0 test drops. A process may end during the scan, so keep
// has to cope with files that are gone.
template <typename Keep>
std::vector<int> scan_processes(Keep keep) {
    std::vector<int> pids;
    DIR* proc = opendir("/proc");
    if (!proc) return pids;
    while (dirent* d = readdir(proc)) {
        int pid = std::atoi(d->d_name);
        if (pid > 0 && keep(pid, fs::path("/proc") / d->d_name)) pids.push_back(pid);
    }
    closedir(proc);
    return pids;
}

// rfind from position 0 can match only at the start, so this is a prefix test on the text; dir
// itself counts as below.
bool below(const fs::path& p, const fs::path& dir) { return p.string().rfind(dir.string(), 0) == 0; }

}  // namespace

// A folder that cannot be opened gives an empty set, and an error on the way ends the walk with
// what was found so far.
std::set<std::string> entries_below(const fs::path& dir) {
    std::set<std::string> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        out.insert(it->path().lexically_relative(dir).string());
    return out;
}

std::vector<int> processes_under(const fs::path& dir) {
    return scan_processes([&](int, const fs::path& proc) {
        std::error_code ec;
        fs::path cwd = fs::read_symlink(proc / "cwd", ec);
        if (!ec && below(cwd, dir)) return true;
        return qvtest::proc_file_text(proc / "cmdline").find(dir.string()) != std::string::npos;
    });
}

// The scan is used only to fill `parents`; its callback accepts nothing. The set then grows until
// a pass adds no one, since a child can have a lower pid than its parent. With root 10, 11 a child
// of 10 and 9 a child of 11, the first pass adds 11, the second 9, and the third ends it.
std::set<int> descendants(int root) {
    std::map<int, int> parents;
    scan_processes([&](int pid, const fs::path&) {
        if (const auto st = qv::read_proc_stat(pid)) parents[pid] = st->parent;
        return false;
    });
    std::set<int> found = {root};
    for (bool grew = true; grew;) {
        grew = false;
        for (const auto& [pid, parent] : parents)
            if (found.count(parent) && found.insert(pid).second) grew = true;
    }
    found.erase(root);
    return found;
}

bool runs_under(const fs::path& dir, const std::string& name) {
    for (int pid : processes_under(dir))
        if (qvtest::proc_file_text(fs::path("/proc") / std::to_string(pid) / "comm") == name + "\n") return true;
    return false;
}

bool killed_daemons_programs_ended(const fs::path& dir) {
    auto left = [&] {
        for (int pid : processes_under(dir))
            if (qvtest::proc_file_text(fs::path("/proc") / std::to_string(pid) / "comm") != "vornd-guard\n")
                return true;
        return false;
    };
    // 6000 waits of 10 ms make the minute. The guard is left out of the count in left(), as it
    // works under the same folder and would otherwise hold up the wait.
    for (int i = 0; i < 6000 && left(); ++i) std::this_thread::sleep_for(10ms);
    return !left();
}

bool kill_daemon_and_its_programs(Project& p) {
    auto guard = [](int pid) {
        return qvtest::proc_file_text(fs::path("/proc") / std::to_string(pid) / "comm") == "vornd-guard\n";
    };
    // Kills and reports in one pass: true means something was still found, so the loop below stops
    // only after a pass that found nothing. The daemon is passed over here and killed separately,
    // after the first pass.
    auto kill_left = [&] {
        bool any = false;
        for (int pid : processes_under(p.dir()))
            if (!guard(pid) && pid != p.host().pid()) {
                ::kill(pid, SIGKILL);
                any = true;
            }
        return any;
    };
    // The programs first: a driver whose daemon is gone is told so, and ends its own.
    kill_left();
    ::kill(p.host().pid(), SIGKILL);
    for (int i = 0; i < 6000 && kill_left(); ++i) std::this_thread::sleep_for(10ms);
    return !kill_left();
}

std::vector<int> snapshot_processes_under(const fs::path& dir) {
    // The program a process runs, and its parent and state from its stat line (after
    // the command name in parentheses: state, then the parent's pid).
    auto exe_of = [](const fs::path& proc) {
        // An empty name, for a process that has ended or whose link cannot be read, matches no
        // program.
        std::error_code ec;
        fs::path exe = fs::read_symlink(proc / "exe", ec);
        return ec ? std::string() : exe.filename().string();
    };
    return scan_processes([&](int, const fs::path& proc) {
        std::error_code ec;
        fs::path cwd = fs::read_symlink(proc / "cwd", ec);
        if (ec || !below(cwd, dir) || exe_of(proc) != "quarvelle-xetex") return false;
        const std::string line = qvtest::proc_file_text(proc / "stat");
        // The last parenthesis, because a command name may itself contain spaces and parentheses:
        // from "42 (a) b) S 17" this leaves " S 17", so state 'S' and parent 17.
        const auto name_end = line.rfind(')');
        if (name_end == std::string::npos) return false;
        std::istringstream stat(line.substr(name_end + 1));
        char state = 0;
        int parent = 0;
        stat >> state >> parent;
        // A killed process not reaped yet is no target; the running engine's parent is
        // the driver, a snapshot's the engine (or the snapshot) that forked it.
        return state != 'Z' && parent > 0 && exe_of(fs::path("/proc") / std::to_string(parent)) == "quarvelle-xetex";
    });
}

// The descriptor the iterator holds on the folder is counted too, so compare two results of this
// function rather than reading one as an exact number.
int open_descriptors() {
    int n = 0;
    for ([[maybe_unused]] auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    size_t at = text.find(from);
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

int line_of(const std::string& text, const std::string& needle) {
    size_t at = text.find(needle);
    if (at == std::string::npos) return 0;
    return 1 + int(std::count(text.begin(), text.begin() + long(at), '\n'));
}

// Each round pops what it pushed, so the operand stack does not grow and end the loop with an
// overflow.
const char* const kNeverEndingEps = "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 40 20\n{ 1 pop } loop\n";
// The inner loop has no exit, so the outer body is entered once and a single file takes all the
// writes. .tempfile leaves the name below the file on the stack; once f is defined, that name is
// what deletefile takes.
const char* const kNamelessWritingEps =
    "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 40 20\n"
    "/s 1048576 string def { null (w) .tempfile /f exch def deletefile { f s writestring } loop } loop\n";

// The bodies use \out and \n, which are allocated here.
std::string writer_frame(const std::string& body) {
    return "\\documentclass{article}\n\\newwrite\\out \\newcount\\n\n\\begin{document}\nPage one.\n" + body +
           "\n\\end{document}\n";
}

// \iftrue before \repeat keeps \loop going for good. The writes need \immediate: a plain \write
// waits until its page is shipped out, which the loop never lets happen. The last document closes
// each file before the next, so it makes many tiny files (-1.dat, -2.dat and so on) through one
// stream.
std::vector<EndlessWriter> endless_writers() {
    return {
        {"one file written in a loop",
         writer_frame("\\immediate\\openout\\out=\\jobname.dat\n\\loop\\immediate\\write\\out{A line the document "
                      "writes again and again, in a loop without end.}\\iftrue\\repeat")},
        {"a loop that prints",
         writer_frame(
             "\\loop\\message{A line the document prints again and again, in a loop without end.}\\iftrue\\repeat")},
        {"a loop over file names",
         writer_frame("\\loop\\advance\\n1 \\immediate\\openout\\out=\\jobname-\\the\\n.dat "
                      "\\immediate\\write\\out{x}\\immediate\\closeout\\out\\iftrue\\repeat")},
    };
}

std::vector<EndlessWriter> past_build_writers() {
    return {
        {"an \\openout of a project file's name",
         writer_frame("\\immediate\\openout\\out=data.csv\n"
                      "\\loop\\immediate\\write\\out{A line the document writes again and again.}\\iftrue\\repeat")},
        {"a style bibtex runs for \\write18", writer_frame("\\immediate\\write18{bibtex foo}")},
    };
}

// foo.aux is what "bibtex foo" reads: it names refs.bib and loop.bst, and \citation{*} cites every
// entry. The style's while test pushes 1 each time, so its loop does not end.
std::map<std::string, std::string> past_build_files() {
    return {
        {"data.csv", "1,2\n3,4\n"},
        {"foo.aux", "\\citation{*}\n\\bibdata{refs}\n\\bibstyle{loop}\n"},
        {"refs.bib", "@misc{a, title={A}}\n"},
        {"loop.bst",
         "ENTRY {} {} {}\nREAD\nFUNCTION {loop}\n{ { #1 }\n"
         "  { \"A line the style writes again and again, in a loop without end.\" write$ newline$ }\n  while$\n}\n"
         "EXECUTE {loop}\n"},
    };
}

std::string figure_document(bool with_figure) {
    return std::string("\\documentclass{article}\n\\usepackage{graphicx}\n\\begin{document}\nA figure: ") +
           (with_figure ? "\\includegraphics{loop.eps}" : "none") + "\n\\end{document}\n";
}

}  // namespace e2e
