/*
 * Turns floats, paths, matrices and rectangles into short text that tests compare as strings, with
 * every printed number going through fmt.
 */
#include "dvi/special_frame.h"

#include <cstdio>

namespace dvitest {

std::string fmt(float v) {
    char b[32];
    std::snprintf(b, sizeof b, "%g", double(std::fabs(v) < 5e-4f ? 0.0f : v));
    return b;
}

std::string path_text(const qvl_path* p) {
    std::string out;
    int k = 0;
    for (int i = 0; i < p->cmd_len; i++) {
        static const char* names[] = {"M", "L", "C", "H", "R"};
        if (!out.empty()) out += ' ';
        out += names[p->cmds[i]];
        const int n = qvl_path_cmd_coords(p->cmds[i]);
        // Coordinates sit in one flat array, so k runs on across commands: in M 0 0 L 5 0, the L
        // starts at k = 2.
        for (int j = 0; j < n; j++) out += ' ' + fmt(p->coords[k++]);
    }
    return out;
}

std::string matrix_text(qvl_matrix m) {
    return "[" + fmt(m.a) + " " + fmt(m.b) + " " + fmt(m.c) + " " + fmt(m.d) + " " + fmt(m.e) + " " + fmt(m.f) + "]";
}

std::string rect_text(qvl_rect r) {
    if (qvl_is_infinite_rect(r)) return "inf";
    return fmt(r.x0) + " " + fmt(r.y0) + " " + fmt(r.x1) + " " + fmt(r.y1);
}

}  // namespace dvitest
