// The bound on what a job's tools write.
//
// A document can write without end: a \write in a loop fills one file, a loop that prints
// fills the engine's log and the tool log that takes its standard output, a loop over
// file names fills a folder with files. The tools run unconfined, but each of them runs
// through run_job_tool (jobtool.h), which watches the folders they write: the build
// folder, and the converters' temporary root, where a converter's helpers write. From
// what those folders held when the job's passes began (WriteBase), the job's runs may
// grow them by at most the job's bound (AuthConfig::write_bound, kWriteBound). The run
// that takes them past it is stopped, what it wrote past what the build folder held when
// it started is taken back (take_back: the room comes back, the last good PDF stays) and
// the job ends with limit:file_size. The growth counts from the job's start, not the
// run's: a document that writes a new file on every pass would otherwise write the bound
// once per pass.
//
// How the growth is measured. A walk of a folder (held_in) counts every entry below it at
// the room it takes on its volume, and at least 16 KiB: a loop over names runs a volume
// out of file entries before it runs out of bytes, and a volume made with the usual
// settings of ext4 has one entry for every 16 KiB it holds. Links are not followed.
// A walk at every 5 ms poll would cost a folder of many files dearly, so a poll looks at
// the folders' volumes only (one statvfs each: the bytes and file entries in use, an
// entry counted at 16 KiB too) and walks when their use rose since the last walk by as
// much as the folders may still grow (by 1/64 of the bound at least), and once a second
// whatever it says. The volumes' use cannot decide alone: other writers share them (the
// preview's page files, other programs), so it only calls for a walk, which counts the
// job's folders alone. Nor can a tool's written bytes (/proc/<pid>/io): they miss its
// children (a converter's Ghostscript) and count a file rewritten in place twice. While no
// other writer frees room on those volumes, the folders grow past the bound by at most
// 1/64 of it and what is written during one poll and one walk before a walk finds them
// there; the walk every second covers a volume whose use another writer's removals hide.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace vornd::auth {

// The most a job's runs may grow its folders by. A 272-page thesis with figures, a
// bibliography and an index grows them by some 21 MB at its peak, a 204-page book of 186
// photos, screenshots and plots by some 107 MB (bench/daemon_auth_write_bound_bench.cpp):
// the bound is twenty times the larger.
inline constexpr std::uint64_t kWriteBound = std::uint64_t{2} << 30;

// What `dir` holds as the bound counts it: every entry below it at the room it takes on
// its volume, at least 16 KiB; links are not followed. 0 when it cannot be read.
std::uint64_t held_in(const std::filesystem::path& dir);

// The job's folders and what each held when the job's passes began: the base from which
// its runs' growth counts. A bound of 0 bounds nothing.
struct WriteBase {
    std::uint64_t bound = 0;
    std::vector<std::pair<std::filesystem::path, std::uint64_t>> folders;

    static WriteBase take(const std::vector<std::filesystem::path>& dirs, std::uint64_t bound);
    // What the folders grew by since: the sum of each one's growth (one that shrank adds
    // nothing). A walk of each.
    std::uint64_t grown() const;
};

// One run's watch over the job's folders, and what it takes back of a run it stopped.
class WriteWatch {
public:
    // Walks the job's folders and notes the build folder's files as the run starts.
    WriteWatch(const WriteBase& base, std::filesystem::path build);

    // At every poll of the run: whether the folders grew past the bound (the run is then
    // to be stopped). Walks only when the volumes' use calls for it, or a second passed.
    bool look();
    // As the run ends: the same, with a walk whatever the volumes say, so that a run that
    // took the folders past the bound just before it ended is found too.
    bool look_at_end();
    // Whether a look found the folders past the bound.
    bool over() const { return over_; }

    // What a run wrote in the build folder, as take_back found it.
    struct Written {
        std::string most;             // the file that grew most, relative to the folder
        std::uint64_t most_grew = 0;  // by how much
        std::size_t made = 0;         // files it made
    };
    // After a run found past the bound: every file of the build folder the run made is
    // removed and every one it grew is cut back to its size at the run's start. The files
    // of `logs` are kept (what the user reads of the stopped run), cut when long to their
    // head and tail as the preview shows a long log (BoundedLog). The converter's private
    // temporary folder goes with the run.
    Written take_back(const std::vector<std::filesystem::path>& logs) const;

private:
    // A walk at least this many polls apart (a second at the 5 ms poll).
    static constexpr unsigned kWalkEvery = 200;
    struct Volume {
        std::filesystem::path dir;  // a watched folder on it
        std::uint64_t at_walk = 0;  // its use at the last walk
    };

    bool walk();

    const WriteBase& base_;
    std::filesystem::path build_;
    std::vector<Volume> volumes_;
    // The build folder's regular files as the run started: a file is the run's own unless
    // one with its inode and path was there (an inode a removed file freed is soon given
    // to a new one). The path is kept as a hash, so that the folder's files take a few
    // bytes each, where it may hold hundreds of thousands.
    struct File {
        ino_t ino = 0;
        std::size_t path = 0;
        std::uint64_t size = 0;
        auto operator<=>(const File&) const = default;
    };
    std::vector<File> files_;
    std::uint64_t grown_ = 0;  // at the last walk
    unsigned polls_ = 0;       // since the last walk
    bool over_ = false;
};

// What the user is told of a run stopped at the bound (in the form of the preview's
// bound): the bound, the tool, and where a good part of the bound went: the file that
// grew most when it took a quarter of it, else how many files the run made when their
// entries did.
std::string over_bound_message(std::uint64_t bound, const std::string& tool, const WriteWatch::Written& written);

}  // namespace vornd::auth
