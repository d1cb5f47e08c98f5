// The engine's own report that a write failed for want of room.
//
// xetex (xelatex) reports a failed write on its standard error, one line each: the call
// that failed and the system's reason, sometimes after the program's name, such as
// "fclose: No space left on device" or "xelatex: fwrite: No space left on device". A write
// of its output document that fails ends the run at once, with status 1 and that line as
// the last the engine prints. A log or an \openout file that cannot be written is told, if
// at all, by an "fclose: ..." line as the engine closes it, and the run goes on: it exits
// with status 0 when only those failed. The closes at the end of a run come last too.
//
// So a report counts only as the last line the engine's own process wrote on its standard
// error. A document can have the engine print its text there: a refused \openout name is
// printed raw, each ^^J a line break ("xelatex: Not writing to NAME (openout_any = p)."), so
// the words of a report can stand on a line of their own; but the engine's own words
// follow the name on its last line, and the refusal ends the run (the engine has no
// terminal to ask for another name), so only real reports can follow it. A refused pipe
// ("runpopen command not allowed: ...") shows the command only up to its first blank, and
// a font name given to mktextfm has none. What a document prints (\message, \typeout, \write) goes to standard
// output and the log; the programs the engine starts for a document (the restricted
// \write18, mktextfm) share its standard error and print what the document chose, so only
// the engine's own process is heard (see errrelay.h).
#pragma once

#include <optional>
#include <string_view>

namespace vornd::auth {

// ENOSPC or EDQUOT when `line` (without its newline) has the shape of such a report: the
// system's text for that error after one or two words of no white space, each followed by
// ": ". Whether it is the engine's last line is the caller's to know.
std::optional<int> no_room_report(std::string_view line);

}  // namespace vornd::auth
