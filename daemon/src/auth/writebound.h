// The bound on what a job's tools write, and what a run that ends short of success leaves.
//
// A document can write without end: a \write in a loop fills one file, a loop that prints
// fills the engine's log and the tool log that takes its standard output, a loop over
// file names fills a folder with files. The tools run unconfined, but each of them runs
// through run_job_tool (jobtool.h), which watches every place they write: the project's
// mirror, which holds the build folder (where the engine writes, and the project's files
// that the build folder links to, which an \openout of such a name writes through) and
// the engine's working folder (where a tool the restricted \write18 runs writes), and the
// temporary root, where each run has a temporary folder of its own (TMPDIR: a converter's
// helpers write there, and METAFONT, as the engine's mktextfm makes a font the document
// names, its log, which a font's program can fill without end). From what those folders
// held when the job's passes began (WriteBase), the job's runs may grow them by at most
// the job's bound (AuthConfig::write_bound, kWriteBound), what a run's programs hold open
// with no name left on their volumes counted with them (below). The run that takes them
// past it is stopped and the job ends with limit:file_size. The growth counts from the job's
// start, not the run's: a document that writes a new file on every pass would otherwise
// write the bound once per pass.
//
// A volume may have less room than the bound. When a volume of the job's folders runs
// short of room during a run (roomwatch.h), the run is stopped too, and the job's own
// writes took the room when its folders grew, since the job began, by at least half of
// what that volume had free then, by 16 MiB at least, and by more than twice
// what the project's ok builds needed (took_the_room): limit:file_size again, its message
// saying that the volume ran out of room; what the run's programs held with no name left
// there, at the most a look found, counts as the folders' growth. Otherwise others took
// it, or the volume had less room than the document's ordinary build needs, and the job
// answers infra:io (jobtool.h): the same answer for the same state, whoever wrote last.
//
// What the job's runs wrote is taken back before the job answers when a run of it ends
// short of success (take_back): stopped at the bound or short of room, ended by its
// per-pass timeout, stopped with the job or by the runaway guard; and when the job ends
// with no build to show, however it ended: stopped or out of time between two runs, on a
// run that could not start, for want of room or of a converter (WriteBase::take_back, from
// run_job_mode). Each run notes, as it ends, what it made
// below the folders and what it grew, from what they held as it started; a take-back
// removes what any run of the job made (files, links and folders), cuts back what any of
// them grew to its size before the first run that grew it, and keeps the runs' logs, cut
// when long. The room comes back, the last good state and PDF stay. What the daemon wrote
// meanwhile between the runs is the job's own setting up (in the next run's record) and
// stays. What the daemon made in the folders during the job for the host (hostwrites.h:
// staged files, a restore from the cite store) is never taken back, nor counted; nor is
// anything in the temporary root, where the stream's converters have folders beside the
// job's runs' (counted, but a run's own folder there goes with the run, however it ends,
// and the next session's open empties the root after a daemon that was killed). A
// take-back reaches every entry through the walk's own open folders, never through a path
// that a link on the way could steer, and cuts a file only when the name still leads to
// the file it looked at.
// A file with more links than the one the walk found is never cut through that name: the
// name is removed instead when it is below the build folder (the build links the project's
// files there again as it needs them) or a run made it; a project's name elsewhere stays,
// and its file is cut back once the walk found all of its links.
//
// How the growth is measured. A walk of the folders counts every entry below them at the
// room it takes on its volume, and at least 16 KiB: a loop over names runs a volume out of
// file entries before it runs out of bytes, and a volume made with the usual settings of
// ext4 has one entry for every 16 KiB it holds. Links are not followed. A folder inside
// another is walked with it. A walk goes to any depth (treewalk.h): it keeps a few folders
// open at once and opens those above again through their ".." on its way back, when it has
// entries left there. An entry costs the same at any depth (its status; a folder's opening and the
// reading of its names, through its own descriptor): a walk takes as long as its entries
// are many, folders 3,000 deep as long as 3,000 files side by side. A walk at every 5 ms
// poll would cost a folder of many files dearly, so a poll looks at the folders' volumes
// only (one statvfs each: the bytes and file entries in use, an entry counted at 16 KiB
// too) and walks when their use rose since the last walk by as much as the folders may
// still grow (by 1/64 of the bound at least), or by half of what one of them had free then
// (1 MiB at least: a volume with less room than the bound fills before the rise reaches
// what may still grow), and once a second whatever it says. The
// volumes' use cannot decide alone: other writers share them (the preview's page files,
// other programs), so it only calls for a walk, which counts the job's folders alone. Nor
// can a tool's written bytes (/proc/<pid>/io): they miss its children (a converter's
// Ghostscript) and count a file rewritten in place twice. A walk also picks the few files
// that grew most since the run began (by 1 MiB at least), and every poll reads those again
// through their folders' descriptors: their growth since the walk is the job's own, and
// counts at once (a rise of the volumes' use it accounts for calls for no walk). So a file
// that grows on is found past the bound at the first poll after it went there, however long
// a walk of the folders takes. A file new since the last walk is found by a walk, though,
// which takes as long as the folders' entries are many (3,000 nested folders: 40 to 80 ms,
// by the volume and the machine's load), while a writer far down them writes on at its
// full speed: a walk while the volumes' use rises (by 1/64 of the bound since the last
// walk, whoever wrote it: the walk it calls for, or the regular one every kWalkEvery polls)
// holds the run's writers still while it lasts (WriteWatch::Still: their process group
// stopped, then let go on), so that what they write before the stop does not grow with the
// folders. A walk whose rise is less than that holds nothing: a build whose volumes rise by
// less between two walks (32 MiB at the default bound), with what others write there, is
// not held, as holding it would slow a project of many files at every walk. While no
// other writer frees room on those volumes, the folders grow past the bound by at most
// 1/64 of it and what is written during one poll before a walk finds them there, and a
// followed file by what is written during one poll; the walk every second covers a volume
// whose use another writer's removals hide. An engine pass stopped there, which is
// let end within a grace for its log (kInterruptGrace in toolrun.h), writes on past that
// only until a poll finds the folders grown since the interrupt by 1/64 of the bound once
// more (1 MiB at least), or the followed files alone grown by as much: its group is killed
// then, so what it writes during that poll (and a walk, for what no followed file shows)
// comes on top. The interrupt waits for no walk: the looks measure from what the folders
// may hold at most then, as the last walk found them and the volumes' use rose since; a
// walk some 100 ms apart finds a growth that others' removals hide (held_now, jobtool.cpp).
//
// What no walk finds. A program may make a file, remove its name at once and write on
// into it (Ghostscript's .tempfile, which -dSAFER allows in its temporary folder; a Lua
// io.tmpfile; a file made with O_TMPFILE): it lies in none of the folders, yet takes its
// room until the program closes it or ends, and a document can write it without end. It
// counts as the folders do: every regular file open in a process of the run's group (the
// group the tool runner waits for: WriteWatch::Group) with no link left, on a volume of
// the folders, once by its device and inode, at the room its blocks take (16 KiB at
// least), whoever removed its name. Finding those is a look at the group's descriptors:
// a listing of /proc for the group's processes, and of each one's descriptors
// (/proc/<pid>/fd), each process counted only when proven the group's while they were read
// (qv::read_as_member), which costs a poll too much. So it comes with a walk: when the
// volumes' use rose, over the walks since the last such look, past what those walks found
// the folders grew by, by 1/64 of the bound or by half of what a volume had free (the sign
// of what no walk finds, or of other writers, which costs the look and nothing else), at
// every walk while the last look found such a file, and at least every kLookAtFdsEvery
// walks whatever the volumes say, for a growth that others' removals hide from their use.
// The largest of them are followed with the files a walk picks, at every poll, through a
// descriptor of the watch's own, which keeps their room taken as a named file's stays until
// the take-back: while their holder holds them, and after it let go of them for as long as
// their volume is short of room, to the run's end (let_go). A rise of the use that no walk
// accounts for calls for a walk as any other rise does, so a writer into a file with no
// name is found past the bound by the walk at which the volumes' use rose by what the
// folders may still grow, then at the poll after it went past, as a followed file is: with
// the same margins as above. On a volume with less room than the bound the walk at half of
// what it had free finds it, and the watch holds it from then on: a volume it fills is
// short of room for the looks until the run ends, though its holder ended on the write
// that failed (Ghostscript does, at once), and what it held takes its part in
// took_the_room, which counts the most any look found them holding. A volume found short
// of room while the run's programs live has the watch look at once (ran_short), the
// writers held still meanwhile, for one that no walk found before.

#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "fd.h"
#include "freeroom.h"
#include "hostwrites.h"

namespace vornd::auth {

// The most a job's runs may grow its folders by. A 272-page thesis with figures, a
// bibliography and an index grows them by some 21 MB at its peak, a 204-page book of 186
// photos, screenshots and plots by some 107 MB (bench/daemon_auth_write_bound_bench.cpp):
// the bound is twenty times the larger.
inline constexpr std::uint64_t kWriteBound = std::uint64_t{2} << 30;

// What a walk counts below a folder.
struct Held {
    std::uint64_t room = 0;     // as the bound counts it: each entry at its room, at least 16 KiB
    std::uint64_t bytes = 0;    // the room the entries take on the volume
    std::uint64_t entries = 0;  // file entries
};

// Each measure of `a` and `b` at the larger.
Held most_of(const Held& a, const Held& b);

// What `dir` holds, each measure as a walk of the job's folders counts it (Held: `room` as
// the bound counts it, every entry below at the room it takes on its volume, at least
// 16 KiB); links are not followed. Nothing when it cannot be read.
Held held_of(const std::filesystem::path& dir);

// An entry below the job's folders, known by its inode and by its path (a key: the same
// path gives the same key in every walk), and its size when noted.
struct Noted {
    dev_t dev = 0;
    ino_t ino = 0;
    std::size_t path = 0;
    std::uint64_t size = 0;
    auto operator<=>(const Noted&) const = default;
};

// What a take-back found the job's runs wrote.
struct Written {
    std::string most;             // the file that grew most, named from the innermost folder given
    std::uint64_t most_grew = 0;  // by how much
    std::size_t made = 0;         // entries they made
    // The most the run's programs held open with no name left, as a look found them.
    std::uint64_t nameless = 0;
    // Whether the largest of those lay in a run's temporary folder as its name was removed.
    bool nameless_in_tmp = false;
};

// The job's folders and what each held when the job's passes began: the base from which
// its runs' growth counts. A bound of 0 bounds nothing; what the runs of a job that ended
// short wrote is taken back all the same.
struct WriteBase {
    struct Root {
        std::filesystem::path dir;
        dev_t dev = 0;
        Held held;
        // A folder others write in too (the temporary root, where the stream's converters
        // have folders of their own): counted, never taken back. A run's own folder there
        // goes with the run.
        bool shared = false;
    };
    struct Volume {
        dev_t dev = 0;
        std::filesystem::path dir;  // a folder on it
        // What the daemon's user could still write there as the passes began.
        std::uint64_t free_bytes = 0, free_entries = 0;
    };
    // What the job's runs wrote so far, noted as each ended: sorted, an entry once.
    struct Wrote {
        std::vector<Noted> made;                  // entries a run made
        std::vector<Noted> grown;                 // files a run grew, at their size before the first that did
        std::vector<std::filesystem::path> logs;  // the runs' logs, kept at a take-back
        // The most the folders had grown by at a walk of a run, each measure at its most:
        // what the job needed, should it be answered ok (AuthConfig::ok_grew).
        Held most;
    };

    std::uint64_t bound = 0;
    std::vector<Root> roots;                   // the folders walked: those given, less any inside another
    std::vector<std::filesystem::path> named;  // those given, innermost first: a file is named from there
    std::vector<Volume> volumes;
    // The build folder, where the build makes its own links to the project's files: of a file
    // with other links, a take-back removes a name below it only, never a project's name
    // elsewhere (empty: every name is the build's).
    std::filesystem::path build;
    std::shared_ptr<mirror::HostWrites> host;  // what the daemon made meanwhile
    std::shared_ptr<Wrote> wrote = std::make_shared<Wrote>();
    // What the document's ordinary build needs (took_the_room): the most the project's jobs
    // answered ok this session grew the folders by (Wrote::most); before the first, what
    // the build folder held as the job began, which an earlier session's build left there.
    Held ok_grew;

    // Forgets what `host` noted before: the walk sees it. `shared`: folders of `dirs` that
    // others write in too (Root::shared). `build`: the build folder, one of `dirs`.
    static WriteBase take(const std::vector<std::filesystem::path>& dirs, std::uint64_t bound,
                          const std::shared_ptr<mirror::HostWrites>& host = nullptr,
                          const std::vector<std::filesystem::path>& shared = {},
                          const std::filesystem::path& build = {});
    // What the roots hold now, each: a walk of each, passing over what the daemon made.
    std::vector<Held> walk() const;
    // What the folders grew by since, as the bound counts it: the sum of each root's growth
    // (one that shrank adds nothing). A walk of each.
    std::uint64_t grown() const { return grown(walk()); }
    std::uint64_t grown(const std::vector<Held>& now) const;
    // For a job that ends with no build to show, between runs or on a run that could not
    // start: what its runs wrote is taken back (as WriteWatch::take_back). Nothing to walk
    // when no run wrote anything left to take.
    Written take_back() const;
};

// One run's watch over the job's folders, and what it takes back of a job whose run ended
// short.
class WriteWatch {
public:
    // Holds the run's writers still (true) and lets them go on (false), around a walk while
    // the volumes' use rises: a look's, when it rose by 1/64 of the bound since the last
    // walk (the walk it calls for, or the one once a second), or held_now's with a rise to
    // wait for; and around ran_short's look at their descriptors.
    using Still = std::function<void(bool)>;
    // The process group the run's programs are in now (0 or less: none): what they hold
    // open with no name left counts with the folders.
    using Group = std::function<pid_t()>;

    // Walks the job's folders and notes their entries as the run starts; `logs` are the
    // run's logs, which a take-back keeps.
    explicit WriteWatch(const WriteBase& base, std::vector<std::filesystem::path> logs = {}, Still still = {},
                        Group group = {});

    // At every poll of the run: whether the folders grew past the bound (the run is then
    // to be stopped). Walks only when the volumes' use calls for it, or a second passed.
    bool look();
    // As the run ends: a walk whatever the volumes say, so that a run that took the
    // folders past the bound just before it ended is found too, which notes what the run
    // wrote with the job's base (WriteBase::Wrote); whether they are past the bound.
    bool look_at_end();
    // Whether a look found the folders past the bound: once it did, for good.
    bool over() const { return over_; }
    // As a volume of the folders is found short of room while the run's programs live: a
    // look at what they hold with no name left, which goes with them (took_the_room), with
    // the writers held still.
    void ran_short();
    // What the folders hold in all, as the bound counts it: as a walk finds them now when
    // the volumes' use rose, past what the followed files grew by, by `rise` or more since
    // the last walk (always, with 0), else as the last walk found them and the followed
    // files grew since. For the looks at a stopped run that is let end (GraceCheck in
    // toolrun.h), which measure from its stop, past the bound or not.
    std::uint64_t held_now(std::uint64_t rise);
    // For those looks, as the run is stopped, without a walk: what the folders may hold now
    // at most (as the last walk found them, and what the volumes' use rose by since, or the
    // followed files grew by when more); the followed files' sizes are noted for grew_on.
    std::uint64_t held_at_stop();
    // Whether the followed files alone grew by more than `slack` since held_at_stop.
    bool grew_on(std::uint64_t slack) const;
    // Whether the job's writes took the room of a volume of its folders, as the last walk
    // found them: they grew there, since the job's base, by at least half of the bytes or
    // file entries it had free then, by 16 MiB at least (a file entry counted at 16 KiB),
    // and by more than twice what the project's ok jobs grew the folders by at the most
    // (WriteBase::ok_grew), bytes and entries each on its own. A volume with less than
    // 16 MiB free is too small to tell a loop by (a thesis needs more than that: see
    // kWriteBound). One with less free than the document's ok
    // builds needed was full for this one: a job that writes as much as they did, or a
    // little more for an edit that adds to the document, ends short of room every time
    // on it, and a verdict that turned on how much of it the job had written before it
    // ran out, or on which of its runs did, would give the same state two answers and
    // send the user looking for a loop in a document that only needs room. A document
    // that writes without end goes past twice its ordinary build on any volume it fills
    // that had room for that. A project never built has nothing of the document's needs
    // to go by: the first two conditions decide. What the run's programs held there with no
    // name left counts with the folders' growth, at the most a look found.
    bool took_the_room() const;

    using Written = auth::Written;
    // After a run that ended short of success: every entry below the folders that this
    // run or an earlier run of the job made is removed (folders with what they hold) and
    // every file they grew is cut back to its size before the first that grew it. The
    // job's logs (`logs`, and those of its runs) are kept, cut when long to their head and
    // tail as the preview shows a long log (BoundedLog). What the daemon made meanwhile
    // stays. The run's temporary folder is gone by then: it goes with the run.
    Written take_back(const std::vector<std::filesystem::path>& logs) const;

private:
    // A walk at least this many polls apart (a second at the 5 ms poll).
    static constexpr unsigned kWalkEvery = 200;
    struct VolumeUse {
        std::filesystem::path dir;  // a watched folder on it
        std::uint64_t at_walk = 0;  // its use at the last walk
        sys::RoomOf room;           // its room, as counted for the run
    };
    // A rise of the volumes' use by half of what one of them had free at the last walk, or
    // by this at least, calls for a walk, and for a look at the run's descriptors when no
    // walk accounts for it.
    static constexpr std::uint64_t kFillingFrom = 1 << 20;

    // A file that grew much since the run began, as a walk found it: a look reads it again
    // through its folder's descriptor, which costs the same at any depth, where a walk of
    // many folders takes long (a writer far down nested folders would write on meanwhile).
    // One with no name left, as a look at the run's descriptors found it, is read through a
    // descriptor of its own (O_PATH), which keeps its room taken as a named file's stays:
    // while its holder holds it, and after while its volume is short of room (let_go).
    struct Followed {
        UniqueFd dir;                        // the folder it is in, or the file with no name left
        std::string name;                    // its name there; empty for one with no name left
        int at_flags = AT_SYMLINK_NOFOLLOW;  // AT_EMPTY_PATH for one with no name left
        dev_t dev = 0;
        ino_t ino = 0;
        std::uint64_t grew = 0;     // since the run began, at the walk
        std::uint64_t room = 0;     // at the walk
        std::uint64_t at_stop = 0;  // at held_at_stop, or at the walk when later
        // One with no name left: its holder's /proc/<pid>/fd, and the descriptor's number.
        UniqueFd holder;
        std::string fd;
    };
    // The files followed: those that grew most, by kFollowFrom at least.
    static constexpr std::size_t kFollow = 4;
    static constexpr std::uint64_t kFollowFrom = 1 << 20;
    // A look at the run's descriptors at most this many walks apart.
    static constexpr unsigned kLookAtFdsEvery = 10;

    // `ended`: the run's programs are gone, and what they held with them.
    bool walked(std::vector<Held> now, bool ended = false);
    // What the run's programs hold with no name left, each volume's (base_.volumes), as a
    // look at their descriptors finds it now (none with `programs` false: they ended), with
    // what the followed files of theirs hold that they let go of; the largest of those they
    // hold, to follow.
    std::vector<Followed> look_at_fds(bool programs = true);
    // Lets go of each followed file with no name left that its holder let go of (closed, or
    // ended with), unless its volume is short of room now.
    void let_go();
    // Half of what the volume with the least free has free now.
    std::uint64_t least_half_free() const;
    // What nameless_ holds, on all volumes.
    Held nameless() const;
    // How much the volumes' use rose since the last walk.
    std::uint64_t risen() const;
    // A walk now, which picks the files to follow, with the run's writers held still when
    // `hold`; whether the folders are past the bound.
    bool walk_now(bool hold);
    // How much the followed files grew since the last walk (`since_stop`: since held_at_stop),
    // as the bound counts it.
    std::uint64_t followed_grew(bool since_stop = false) const;

    const WriteBase& base_;
    std::vector<std::filesystem::path> logs_;
    Still still_;
    Group group_;
    std::vector<VolumeUse> volumes_;
    std::uint64_t half_free_ = 0;  // half of what the volume with the least had free at the last walk
    // The entries below the folders as the run started: an entry is the run's own unless
    // one with its inode and path was there (an inode a removed file freed is soon given
    // to a new one). The path is kept as a key, so that the folders' entries take a few
    // bytes each, where they may hold hundreds of thousands.
    std::vector<Noted> entries_;
    std::vector<Held> now_;    // at the last walk, each root
    std::vector<Followed> followed_;
    std::uint64_t grown_ = 0;  // at the last walk
    unsigned polls_ = 0;       // since the last walk
    bool over_ = false;
    // What the run's programs hold open with no name left, and the watch keeps open of what
    // they let go of, each volume's (base_.volumes): at the last look at their descriptors,
    // and at the most a look found.
    std::vector<Held> nameless_, nameless_most_;
    // What the volumes' use rose by at the walks since the last look at the descriptors,
    // past what those walks found the folders grew by; and how many walks went since.
    std::uint64_t unfound_ = 0;
    unsigned walks_ = 0;
    // The largest file with no name left a look found, and whether it lay in a folder others
    // write in too (a run's temporary folder): where the messages say the writing went.
    std::uint64_t largest_nameless_ = 0;
    bool largest_nameless_shared_ = false;
};

// A note of what a build folder held as a job's passes began, in a file beside it (the
// folder's name and ".held") while the job runs, with the size of each of the project's
// files in the mirror. A daemon killed during a job cannot take back what the job wrote;
// the next session brings the folder back to the note as it opens (bring_back): what is
// not in the note goes, what grew is cut back to its size (a file is the one noted while
// it has the noted inode at the noted path). In the rest of the mirror only what the job
// grew or wrote over is cut back: the file at a noted path, now larger, unless the host
// staged one there during the job. The note knows those from the daemon itself: what
// staging puts in place from the moment the note's walk begins is recorded at the note's
// end, each file before it lands (HostWrites, hostwrites.h). No sign of the file system
// (its inode number, handle or birth time) decides it: each staging lands a new inode,
// which may get back the number noted (ext4, and an overlayfs over it, give a freed number
// to the next file made in the folder), and the job's own writes may land in a new one (an
// overlayfs copies a file of its lower layer up as it is opened for writing: the copy keeps
// the number, with another handle and birth). A file staged during the job stays as the
// host staged it, and so does one the note does not have, which the job may have made. The
// runs' temporary folders are not noted: they lie in the temporary root, which the next
// session's open empties (convtmp.h). The note is bounded (256 MiB, some 8 million
// entries): a build folder of more entries is not noted at all, and the project's files
// past that are left as they are.
class HeldNote {
public:
    // Notes what `build` and the project's files in `mirror_dir` (none when empty) hold now,
    // and what `staged` puts in place from now on; the note goes with this.
    HeldNote(const std::filesystem::path& build, const std::filesystem::path& mirror_dir,
             std::shared_ptr<mirror::HostWrites> staged = nullptr);
    HeldNote(const HeldNote&) = delete;
    HeldNote& operator=(const HeldNote&) = delete;
    ~HeldNote();

    // Brings `build`, and the project's files in `mirror_dir`, back to a note left there, if
    // any, and removes the note, or what a document put in its place; what is at `keep`
    // stays as it is (the last good PDF's names, which lastpdf.h puts right). Whether there
    // was a note to bring it back to: a job the daemon did not finish.
    static bool bring_back(const std::filesystem::path& build, const std::filesystem::path& mirror_dir,
                           const std::vector<std::filesystem::path>& keep);

private:
    std::filesystem::path build_, note_;
    std::shared_ptr<mirror::HostWrites> staged_;
};

// What the user is told of a run stopped at the bound (in the form of the preview's
// bound): the bound, the folder it wrote to (its build folder; its temporary folder when
// the most went to a file a program held there with no name left, as Ghostscript's scratch
// file), the tool, and where a good part of the bound went: the file that grew most when
// it took a quarter of it, else how many files the run made when their entries did.
std::string over_bound_message(std::uint64_t bound, const std::string& tool, const Written& written);
// What the user is told of a run whose writes ran a volume out of room: the volume by the
// folder as over_bound_message names it, the tool, and where they went: the file that grew
// most, or how many files the run made when their entries took more.
std::string filled_volume_message(const std::string& tool, const Written& written);

namespace detail {
// Called in each look at the run's descriptors with each process listed in the run's group,
// its proof begun (qv::read_as_member), just before its descriptors are read (empty: none,
// as outside tests).
using FdsLookHook = std::function<void(pid_t)>;
void set_fds_look_hook(FdsLookHook hook);
}  // namespace detail

}  // namespace vornd::auth
