// EPS figures that take Ghostscript seconds to convert: PostScript that counts in a loop
// before it draws a filled 100x50 pt box, sized on this machine by the processor time a
// conversion uses (what the preview's conversion bound counts, whatever the load), and
// the check that a page image shows such boxes.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace e2e {

// The figure: `turns` turns of an empty loop, then the box.
std::string counting_eps(long turns);
// How many turns make one conversion use about `seconds` of processor time here, from
// two timed conversions (their difference leaves Ghostscript's start-up out of the rate);
// 0 when Ghostscript did not convert them.
long counting_turns(double seconds);
// A US letter page (20 pt margins, no page number) with `tag` on its first line and the
// figures, four to a line.
std::string counting_figures_document(const std::string& tag, const std::vector<std::string>& figures);
// Whether an event is the raster of page 0 showing `count` figures: the dark share of the
// page is at least nine tenths of their boxes' (the tag's text adds to it).
bool page_shows_figures(const nlohmann::json& ev, int count);

}  // namespace e2e
