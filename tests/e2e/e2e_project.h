// One project opened in a real `vornd serve` (with the real quarvelle-headless and
// quarvelle-xetex on the preview side and TeX Live on the authoritative side), driven
// the way a host editor drives it. Keeps what a viewer would keep: the newest page
// image of every page (copied as it arrives, since the daemon replaces its files) and
// the authoritative PDF of the last settled build.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "qvtest/host_session.h"
#include "qvtest/small_volume.h"
#include "qvtest/support.h"

namespace e2e {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

class Project {
public:
    // A fresh folder holding the daemon's state and its temporary folder (TMPDIR); env
    // adds settings to the daemon's environment; `before_start`, when given, is called
    // with the state folder (made, empty) before the daemon starts; `err` is how the
    // host takes the daemon's standard error.
    explicit Project(const std::string& name, std::map<std::string, std::string> env = {},
                     const std::function<void(const fs::path& state)>& before_start = nullptr,
                     qvtest::HostSession::Stderr err = qvtest::HostSession::Stderr::File);

    qvtest::HostSession& host() { return *host_; }
    const fs::path& dir() const { return dir_.path(); }
    fs::path state_dir() const { return dir_ / "state"; }
    fs::path tmp_dir() const { return dir_ / "tmp"; }

    // Sends an op and returns its done (an object with "ok":false and a made-up
    // "error" when none came in time, so callers can print it).
    json op(json o, std::chrono::milliseconds timeout = 180s);
    json open(const std::string& root = "main.tex");
    json stage(const std::map<std::string, std::string>& files);
    json view(int first, int last);
    // A compile with a fresh edit id; page events are kept as they are read.
    json compile(const std::string& wait, std::chrono::milliseconds timeout = 300s);

    // The first fast compile of a session. The daemon answers a fast compile "degraded"
    // with "fast:timeout" once the preview child has said nothing for 5 s (the child
    // keeps typesetting; its pages then come without an op). A cold child is silent while
    // its engine loads the format and reads the preamble, which on a loaded machine can
    // take that long (several times over when the machine is busy), so this compiles again
    // until the preview answers, for up to two minutes. A later compile whose child may be
    // as silent on a loaded machine (one that writes a large page, say) asks the same way.
    json first_compile(std::chrono::milliseconds timeout = 300s);
    // Reads events until one satisfies `want` (nullopt when none came in time), keeping
    // the page images among them.
    std::optional<json> until(const std::function<bool(const json&)>& want, std::chrono::milliseconds timeout);
    // After an authoritative compile: waits until the daemon has taken the build's
    // auxiliary files in (the preview redraws what they change, references resolved),
    // then compiles fast; the preview is then settled. Returns the auth compile's done.
    json settle();

    // The page events (kind raster) of the last compile op, in arrival order.
    const std::vector<json>& last_pages() const { return last_pages_; }
    // The newest page image kept for each page (from 0).
    const std::map<int, fs::path>& rasters() const { return rasters_; }
    // The authoritative PDF kept from the last successful auth compile.
    const std::optional<fs::path>& pdf() const { return pdf_; }

    // Sends close and waits for the daemon to end; its exit status.
    int close();
    // Starts the next session on the same state folder, as an editor started again does,
    // once the daemon has ended (closed, or killed and reaped through host().end_and_wait).
    void restart();

private:
    void start();
    void keep_pages();

    qvtest::TempDir dir_;
    std::map<std::string, std::string> env_;
    qvtest::HostSession::Stderr err_;
    std::optional<qvtest::HostSession> host_;
    int ops_ = 0;
    size_t kept_events_ = 0;
    std::vector<json> last_pages_;
    std::map<int, fs::path> rasters_;
    std::map<int, int> raster_gen_;
    std::optional<fs::path> pdf_;
};

// What the volume of a VolumeProject is, and where it lies: a tmpfs or an ext4 volume
// (through a loop device) at the state folder, or one at /tmp that holds the state folder
// too: where a program's tmpfile() makes its file (glibc's ignores TMPDIR), as on a machine
// whose one volume holds /tmp and the user's files. Ext4Bigalloc is made with 64 KiB
// clusters; Ext4OthersReserve keeps its reserve for another user (resuid and resgid 65534),
// as some hosts mount their root volume; Overlay is an overlayfs at the state folder whose
// folders lie on an ext4 volume, as a container's root is.
enum class VolumeOf { Tmpfs, Ext4, TmpfsAtTmp, Ext4AtTmp, Ext4Bigalloc, Ext4OthersReserve, Overlay };

// A project whose state folder is a volume of its own (seen only by this thread and the
// daemon it starts), with no preview: the authoritative job alone writes there.
// Closed, unmounted and removed with it.
class VolumeProject {
public:
    // Empty when set up; else why the machine refused the volume. `size` as tmpfs takes
    // it ("16m"); `env` adds settings. With `tmp_on_volume`, the daemon's temporary folder
    // (TMPDIR, Project::tmp_dir) is on the volume too, in a folder "tmp" beside the sessions.
    std::string set_up(const std::string& name, const std::string& size, std::map<std::string, std::string> env = {},
                       bool tmp_on_volume = false, VolumeOf kind = VolumeOf::Tmpfs);
    // Closes the daemon when the test did not, expecting it to end well.
    ~VolumeProject();
    Project& operator*() { return *p_; }
    Project* operator->() { return &*p_; }

    // Closes the daemon; its exit status, as Project::close.
    int close();
    // Fills the volume but for `room` bytes (to the last page when 0).
    void fill_but(std::size_t room);

private:
    qvtest::SmallVolume volume_;
    std::optional<Project> p_;
    bool closed_ = false;
};

// The bytes still free on the volume of `dir` (0 when it cannot be looked at).
std::uint64_t free_bytes(const fs::path& dir);
// An authoritative compile, and how far the use of the volume of the project's state rose
// meanwhile at its peak, sampled every millisecond by a thread started from the calling one,
// so that it sees the volume too.
json compile_watching_the_volume(Project& p, std::uint64_t* peak);
// The error code of an op's done, "" when it has none.
std::string code_of(const json& done);

// The page-image comparison of one preview page with pdftoppm's rendering of the same
// page (from 0) of an authoritative PDF, at the raster's dpi: "" when it is within
// the thresholds, else what differs and where the images were left.
std::string compare_with_pdf(const fs::path& raster, const fs::path& pdf, int page, double dpi,
                             const std::string& name);

// Everything below `dir` (links not followed), relative to it.
std::set<std::string> entries_below(const fs::path& dir);

// Every process below root (its children, theirs, and so on; root left out), as /proc
// shows them now.
std::set<int> descendants(int root);
// Processes whose working folder or command line lies under dir.
std::vector<int> processes_under(const fs::path& dir);
// Whether one of them runs the program `name` (its command name).
bool runs_under(const fs::path& dir, const std::string& name);
// Waits, a minute at most, until the programs a daemon killed under dir started are gone
// (its guard ends them; until the engine is gone it holds the files it writes, removed or
// not): whether they are.
bool killed_daemons_programs_ended(const fs::path& dir);
// Kills the daemon and the programs it started under dir at once, as a crash ends them,
// none of them told (so that no clean-up of theirs runs: mktexpk's, say), again until none
// is left (one may start another as they are killed), a minute at most: whether none is.
// The daemon's guard, which would end them, is left alone.
bool kill_daemon_and_its_programs(Project& p);
// Pids of the engine's snapshots (quarvelle-xetex processes forked by another one)
// working under dir; the running engine itself is left out.
std::vector<int> snapshot_processes_under(const fs::path& dir);
int open_descriptors();
// text with the first `from` replaced by `to` (unchanged when absent).
std::string replaced(std::string text, const std::string& from, const std::string& to);
// An EPS figure whose PostScript never ends, and a document that includes it as
// loop.eps (or says "none" in its place).
extern const char* const kNeverEndingEps;
// An EPS figure whose PostScript makes a scratch file (.tempfile, which -dSAFER allows in
// Ghostscript's temporary folder), removes its name at once and writes on into it, 1 MiB at a
// time, until a write fails.
extern const char* const kNamelessWritingEps;
std::string figure_document(bool with_figure);
// Documents that write without end after a first page, one of each kind the
// authoritative build's bound on what its tools write must stop (one file written in a
// loop, a loop that prints, a loop over file names): {what it does, the document}. And a
// document of the same frame whose body is `words`.
struct EndlessWriter {
    std::string name, document;
};
std::vector<EndlessWriter> endless_writers();
std::string writer_frame(const std::string& words);
// Documents of the same frame whose endless writes go past the build folder, which the
// bound counts all the same: an \openout of data.csv, a project file the build folder
// links to (so the write goes into the mirror), and the restricted \write18{bibtex foo}
// with a style that writes foo.bbl without end in the engine's working folder, the
// mirror. And the project files they need (data.csv, foo.aux, refs.bib, loop.bst).
std::vector<EndlessWriter> past_build_writers();
std::map<std::string, std::string> past_build_files();
// The line (from 1) on which `needle` first appears in text, 0 when it does not.
int line_of(const std::string& text, const std::string& needle);

}  // namespace e2e
