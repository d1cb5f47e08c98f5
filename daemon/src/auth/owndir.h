// Where the daemon keeps its own files of a build folder: beside it, never in it.
//
// The build folder is the engine's output folder, and it holds links to the project's
// files and the project-root image (builddir.h): any name in it may be a file of the
// project's, which a document includes or inputs, and a write there by name follows the
// link into the mirror. So what the daemon and the programs it runs write for their own
// use lies where no project name can be:
//   <build>.own/   the daemon's folder of its own files: each run's tool log
//                  (vornd-<tool>....tool.txt), the converter's new PDF (vornd-new.pdf,
//                  lastpdf.h), the ship log, an image file while it is copied, and the
//                  stream tails' closed prefix, the PDF converted from it and their
//                  converters' standard error (stream.h). The converters still work in the
//                  build folder, where the figures the document names are found, and are
//                  given these files by their full paths. It lies in the mirror, whose
//                  growth the job's bound counts and whose runs' writes a take-back gives
//                  back; it is emptied as a session opens, so that what a job of a killed
//                  daemon wrote there lasts to the next open at most, and otherwise holds
//                  the files of the session's last jobs, each rewritten by the next run of
//                  its name, as they were when they lay in the build folder.
//   <build>.image  the manifest of the project-root image, kept with the build folder.
// Both lie in the mirror's .vornd, where the host stages nothing, and on the build
// folder's volume: a rename from there into the build folder takes no room and cannot fail
// for the volume.
#pragma once

#include <filesystem>
#include <string_view>

#include "error.h"

namespace vornd::auth {

namespace fs = std::filesystem;

// <build><suffix>: a name beside the build folder, out of the reach of what a document
// writes there (TeX Live keeps \openout inside the output folder) and of the build's links.
fs::path beside_build(const fs::path& build, std::string_view suffix);

// The daemon's own folder of the build folder `build`.
fs::path own_dir(const fs::path& build);
// The manifest of the project-root image of the build folder `build`.
fs::path image_manifest(const fs::path& build);

// Makes own_dir(build) a real folder below `mirror`, where it lies (a link or a file a
// document's Lua put in its place is replaced, never followed); with `emptied`, what it
// held goes first. Its path.
Result<fs::path> make_own_dir(const fs::path& mirror, const fs::path& build, bool emptied = false);

}  // namespace vornd::auth
