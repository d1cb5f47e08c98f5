// SyncTeX recorder: the text file that ties page positions to input files and lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include "xetex-core.h"

namespace qx {

// Resets the recorder for a run and sets \synctex from synctex_enabled.
void synctex_init_command();
// Input files: a new file level is read, a file level is left.
void synctex_start_input();
void synctex_end_file_reading();
// Ship-out: a page starts (with \mag) and ends.
void synctex_sheet(int32_t mag);
void synctex_teehs();
// List output: boxes, their ends, empty boxes, math, kerns, rules and glue, and the
// position after a run of characters.
void synctex_vlist(int32_t box);
void synctex_tsilv(int32_t box);
void synctex_hlist(int32_t box);
void synctex_tsilh(int32_t box);
void synctex_void_vlist(int32_t box, int32_t parent);
void synctex_void_hlist(int32_t box, int32_t parent);
void synctex_math(int32_t p, int32_t parent);
void synctex_kern(int32_t p, int32_t parent);
void synctex_horizontal_rule_or_glue(int32_t p, int32_t parent);
void synctex_current();
// The end of the run: the postamble, and the file closed.
void synctex_terminate();

}  // namespace qx
