// EPS figures that keep Ghostscript busy while it converts them: PostScript that spins
// until the interpreter has used the processor time asked (its usertime), then draws a
// filled 100x50 pt box. A conversion then uses that time whatever the machine's speed
// or load, which is what the preview's conversion bound counts, and lasts at least as
// long. (Not its realtime: Ghostscript holds that still when SOURCE_DATE_EPOCH is set,
// as the daemon sets it for the programs it runs.) Also the page of such figures, and
// the check that a page image shows them.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace e2e {

// The figure: `ms` milliseconds of Ghostscript's processor time, then the box.
std::string spinning_eps(long ms);
// A US letter page (20 pt margins, no page number) with `tag` on its first line and the
// figures, four to a line.
std::string spinning_figures_document(const std::string& tag, const std::vector<std::string>& figures);
// Whether an event is the raster of page 0 showing `count` figures: the dark share of the
// page is at least nine tenths of their boxes' (the tag's text adds to it).
bool page_shows_figures(const nlohmann::json& ev, int count);

}  // namespace e2e
