// Format cache: validation, locking, baking and pruning of format files.
//
// Files of one format share a stem "<prefix><ini name>" in the cache's "format"
// directory: ".fmt", ".deps" (the dependency tape ending in "=fmt-length N"), ".lock",
// the preview stem's "-quarvelle-preview.ini", the failure memory ".failed",
// ".crashed", ".retries", and temporaries ending in "." and six characters.
//
// State of a stem (every process shares the directory; exclusion is the flock of
// ".lock", taken by a bake and by the prunes before they remove files, and that of
// each temporary, below):
//   absent --ensure_format (locked)--> baking: ".deps" removed, the tape and the
//     format written to temporaries of this bake alone
//   baking --spotless run--> published: ".fmt" given its name, then ".deps"
//     (the last file to appear), then the directory synced
//   baking --anything else--> absent: the temporaries and ".deps" removed, also when a
//     fatal stop ends the run (a format that cannot be written: its system error told)
//   baking --the process killed--> absent: its temporaries, unnamed, go with it
//   published --a stamp no longer holds, or -regenerate-format--> stale, baked again
// Temporaries (CacheFile): each file is written unnamed (O_TMPFILE) and gets its name
// only once whole, so a writer that ends however it ends leaves no name behind. Where the
// file system makes no unnamed files, a named temporary stands in ("<target>." and six
// characters), which its writer locks (flock) while it is open; the system drops that
// lock when the writer ends. A bake, as it starts, removes every such temporary in the
// directory whose lock it can take, under the lock of the temporary's stem.
// Readers take no lock: validate_format relies on ".deps" appearing last and
// naming the ".fmt" length.
// Preview failure memory (select_preview_format): none -> counted (".retries" 1, 2)
// -> remembered (".crashed" at 3, ".failed" at once for a TeX failure) -> forgotten
// by a valid preview format, by a changed plain tape, or (".crashed") after a day.
// Single-threaded; the preview bake runs in a forked child while the parent holds
// the preview lock for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <sys/types.h>

#include "xetex-core.h"

namespace qx {

bool validate_format();
bool ensure_format();
bool select_preview_format();
int lock_format();
void forget_bake_failures();
int count_bake_failure(const char* retries_path);
char* plain_deps(size_t* length);
char* read_whole(const char* path, size_t* length);
// Writes a whole file through a CacheFile: the name holds the old file, then (for an
// instant, under the stem's lock that every reader of these files holds) none, then the
// new one; never a part of one, nor a temporary once the writer has ended.
bool write_file_atomic(const char* path, const char* bytes, size_t length);
bool sync_fd(int fd);
void prune_stale_preview_formats();
void prune_unfinished_formats();
// Removes the running bake's temporaries (its format and its tape), as a bake that
// cannot go on ends: its failure, or a fatal stop in its run.
void discard_bake_temporaries();
// Opens the running bake's format file (a CacheFile for `target`, the format's path),
// which the bake publishes once its run is spotless; a descriptor of the caller's own
// to write it through, or -1 (errno set).
int open_bake_format(const char* target);

// A file of the format cache being written. It is made unnamed (O_TMPFILE) in its
// target's folder, so that no name of it is left however its writer ends (killed
// outright too), and gets the target's name only once written whole. Where the file
// system makes no unnamed file (or /proc, through which it is named, is missing), a
// named temporary (open_unique_temp) stands in, which the next bake sweeps if its writer
// ends before publishing it.
struct CacheFile {
    int fd = -1;
    char temporary[1025] = "";  // the stand-in's name; empty for an unnamed file
};
// Opens `file` for `target`: false (errno set, `file` closed) when no file can be made.
bool open_cache_file(const char* target, CacheFile* file);
// Syncs the file, gives it the target's name (in place of the file that held it) and
// closes it; false, the file discarded, when a step fails.
bool publish_cache_file(CacheFile* file, const char* target);
// Closes the file and removes its stand-in's name; for a file not published.
void discard_cache_file(CacheFile* file);
const char* format_path(const char* suffix);
char* format_path_dup(const char* suffix);

// The ini text the preview format is baked from, and whether the preview prefix
// (which carries its hash) has been formed in this process.
extern const char preview_format_ini[];
bool preview_prefix_formed();

// Whether files can be made in a cache directory; the preview bake asks it before
// it forks. Tests replace it to play a read-only cache.
extern bool (*format_dir_writable)(const char* directory, long pid);
// How long lock_format waits for another process's bake before it bakes unlocked.
extern int format_lock_wait_ms;

}  // namespace qx
