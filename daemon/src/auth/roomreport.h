// The engine's own report that a write failed for want of room.
//
// xetex (xelatex) reports every failed write of its log, an \openout file or its output
// document on its standard error, one line each, and exits with status 1: the call that
// failed and the system's reason, sometimes after the program's name, such as
// "fclose: No space left on device" or "xelatex: fwrite: No space left on device". What a
// document prints (\message, \typeout, \write) goes to standard output and the log, so the
// same words there prove nothing; the programs the engine starts for a document (the
// restricted \write18, mktextfm and METAFONT for a missing font) share its standard error
// and print names and text the document chose, so a line there counts only when the
// engine's own process wrote it (see errrelay.h).
#pragma once

#include <optional>
#include <string_view>

namespace vornd::auth {

// ENOSPC or EDQUOT when `line` (without its newline) is such a report: the system's text
// for that error after one or two words of no white space, each followed by ": ".
std::optional<int> no_room_report(std::string_view line);

}  // namespace vornd::auth
