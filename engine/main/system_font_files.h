// Font files in the system's font folders, which TeX Live's xetex also searches for a
// font asked for by file name ("[DejaVuSans.ttf]"): kpathsea's font paths end with
// $OSFONTDIR// after the TeX trees, and no ls-R lists those folders.
//
// State: not walked -> walked (`system_font_file` walks on its first call and keeps
// the index for the life of the process; fork snapshots inherit it). Only the engine
// thread touches it.
#pragma once

#include <string>
#include <vector>

namespace qx {

// The path of the font file `name` (a file name, or a relative path matched against
// the end of the found paths) under the system's font folders, or empty. The folders
// are kpathsea's OSFONTDIR, read once from `kpsewhich`.
std::string system_font_file(const std::string& name);

// The files under `folders`, each walked with its subfolders in name order: for each
// file name the first path found, as `system_font_file` keeps them. Exposed for tests.
std::vector<std::pair<std::string, std::string>> walk_font_folders(const std::vector<std::string>& folders);

}  // namespace qx
