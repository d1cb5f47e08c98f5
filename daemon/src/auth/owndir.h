// Where the daemon keeps its own files of a build folder: beside it, never in it.
//
// The build folder is the engine's output folder, and it holds links to the project's
// files and the project-root image (builddir.h): any name in it may be a file of the
// project's, which a document includes or inputs, and a write there by name follows the
// link into the mirror. So what the daemon and the programs it runs write for their own
// use lies where no project name can be:
//   <build>.own/   the daemon's folder of its own files: each run's tool log
//                  (vornd-<tool>....tool.txt), an image file while it is copied
//                  (image.copying), and two folders of the files programs are given by
//                  their paths, each made afresh: job/, made as a job starts, with the
//                  converter's new PDF (vornd-new.pdf, lastpdf.h) and the engine's ship
//                  log, and stream/, made as a stream tail starts, with the tail's closed
//                  prefix, the PDF converted from it and its converters' standard error
//                  (stream.h). The converters still work in the build folder, where the
//                  figures the document names are found. It lies in the mirror, whose
//                  growth the job's bound counts and whose runs' writes a take-back gives
//                  back; it is emptied as a session opens, so that what a job of a killed
//                  daemon wrote there lasts to the next open at most, and otherwise holds
//                  the files of the session's last jobs, each rewritten by the next run of
//                  its name, as they were when they lay in the build folder.
//   <build>.image  the manifest of the project-root image, kept with the build folder.
// A document's Lua writes any file the daemon's user may, links in these folders too (a
// LuaTeX document's lfs.link), between two jobs or during one. So the daemon opens its
// own files beneath the folder's descriptor, taken as the folder is made real (a link or
// a file in its place replaced, never followed), and makes each file afresh, what stood at
// its name removed as an entry (pathx::create_fresh_at): a link planted there is never
// followed. A program given a path opens it itself, through the path: the folder made
// afresh as the job or the tail starts holds nothing planted before. A process of the
// user's that swaps a folder for a link while a program writes there can still steer that
// program's writes (docs/daemon-auth-job.md).
// Both lie in the mirror's .vornd, where the host stages nothing, and on the build
// folder's volume: a rename from there into the build folder takes no room and cannot fail
// for the volume.
#pragma once

#include <filesystem>
#include <string_view>

#include "error.h"
#include "pathx.h"

namespace vornd::auth {

namespace fs = std::filesystem;

// <build><suffix>: a name beside the build folder, out of the reach of what a document
// writes there (TeX Live keeps \openout inside the output folder) and of the build's links.
fs::path beside_build(const fs::path& build, std::string_view suffix);

// The daemon's own folder of the build folder `build`.
fs::path own_dir(const fs::path& build);
// The manifest of the project-root image of the build folder `build`.
fs::path image_manifest(const fs::path& build);

// The folder of the daemon's own folder that holds what a job's programs are given by
// their paths: the converter's new PDF and the ship log.
inline constexpr std::string_view kJobFolder = "job";
fs::path job_dir(const fs::path& build);

// Makes own_dir(build) a real folder below `mirror`, where it lies (a link or a file a
// document's Lua put in its place is replaced, never followed); with `emptied`, what it
// held goes first. The folder opened, which its files are reached through.
Result<pathx::Dir> make_own_dir(const fs::path& mirror, const fs::path& build, bool emptied = false);
// Makes the folder `name` of the own folder `own` afresh (pathx::fresh_dir_at): what a
// program is given a path in there is reached through no link planted before.
Result<pathx::Dir> make_fresh_in_own(const pathx::Dir& own, std::string_view name);

}  // namespace vornd::auth
