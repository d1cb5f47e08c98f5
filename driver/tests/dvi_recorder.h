// A device that records what the DVI interpreter draws, in device space (big
// points from the page's top-left corner, y downward), for tests that compare
// positions, glyphs and colours with what TeX Live says.
#pragma once

#include <string>
#include <vector>

#include "display_list.h"

namespace dvitest {

struct Glyph {
    float x, y;
    int gid, unicode;
    float size;  // |d| of the text matrix: the font size in device units
    std::string font;
    float colour[3];
    float alpha;
};

struct Rule {
    float x0, y0, x1, y1;  // device box
    int mark;              // QVL_RULE_*
    float colour[3];
};

struct Recorder {
    qvl_device dev;  // first: the device the interpreter sees
    std::vector<Glyph> glyphs;
    std::vector<Rule> rules;
    int texts = 0;  // fill_text calls
    int pops = 0;   // pop_clip calls
    Recorder();
    qvl_device* device() { return &dev; }
};

}  // namespace dvitest

namespace dvitest {

// Sends standard error to /dev/null for its lifetime (nesting allowed): the
// interpreter's diagnostics of long loops are not what those tests look at.
class QuietStderr {
public:
    QuietStderr();
    ~QuietStderr();
    QuietStderr(const QuietStderr&) = delete;
    QuietStderr& operator=(const QuietStderr&) = delete;

private:
    int saved_ = -1;
};

}  // namespace dvitest
