// Marks a procedure whose body is not built yet.
#pragma once

namespace qx {

// Writes out what the log and the other open outputs still buffer, prints
// "not implemented: NAME" on standard error and ends the process with status 1. Every procedure of a topic that is not built yet calls this, so a
// run that reaches one stops at once and names it.
[[noreturn]] void not_implemented(const char* name);

}  // namespace qx
