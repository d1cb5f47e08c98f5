/*
 * Installs callbacks in a qvl_device so that rules, glyphs and clip pops land in the Recorder
 * around it. Tests hand the device to the interpreter, then read the lists. QuietStderr is
 * independent of this: it swaps descriptor 2 for /dev/null and puts it back.
 */
#include "dvi_recorder.h"

#include <algorithm>
#include <cmath>

namespace dvitest {

namespace {

// Works because dev is the Recorder's first member, so both share one address; moving dev would
// break the callbacks.
Recorder* self(qvl_device* d) { return reinterpret_cast<Recorder*>(d); }

qvl_point apply(qvl_matrix m, float x, float y) { return {m.a * x + m.c * y + m.e, m.b * x + m.d * y + m.f}; }

void fill_path(qvl_ctx*, qvl_device* d, const qvl_path* path, int, qvl_matrix ctm, const float* colour, float) {
    // A path that is not exactly one rectangle leaves no trace in rules.
    if (path->cmd_len != 1 || path->cmds[0] != QVL_PATH_RECT) return;
    qvl_point a = apply(ctm, path->coords[0], path->coords[1]);
    qvl_point b = apply(ctm, path->coords[2], path->coords[3]);
    // A matrix with negative d swaps top and bottom (y of 10 and 20 become -10 and -20), so the
    // corners are sorted.
    Rule r{std::min(a.x, b.x), std::min(a.y, b.y), std::max(a.x, b.x), std::max(a.y, b.y), path->rule_mark,
           {colour[0], colour[1], colour[2]}};
    self(d)->rules.push_back(r);
}

void fill_text(qvl_ctx*, qvl_device* d, const qvl_text* text, qvl_matrix, const float* colour, float alpha) {
    Recorder* r = self(d);
    r->texts++;
    for (const qvl_text_span* s = text->head; s; s = s->next)
        for (int i = 0; i < s->len; i++)
            r->glyphs.push_back({s->items[i].x,
                                 s->items[i].y,
                                 s->items[i].gid,
                                 s->items[i].unicode,
                                 std::fabs(s->d) > std::fabs(s->c) ? std::fabs(s->d) : std::fabs(s->c),
                                 s->font && s->font->name ? s->font->name : "",
                                 {colour[0], colour[1], colour[2]},
                                 alpha});
}

void pop_clip(qvl_ctx*, qvl_device* d) { self(d)->pops++; }

}  // namespace

Recorder::Recorder() : dev{} {
    dev.fill_path = fill_path;
    dev.fill_text = fill_text;
    dev.pop_clip = pop_clip;
}

}  // namespace dvitest

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

namespace dvitest {

QuietStderr::QuietStderr() {
    // Text still buffered belongs to the old target, so it goes out before the descriptor changes.
    std::fflush(stderr);
    saved_ = dup(2);
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
        dup2(null, 2);
        close(null);
    }
}

QuietStderr::~QuietStderr() {
    // Flushed while descriptor 2 still leads to /dev/null, or muted text would surface after the
    // restore.
    std::fflush(stderr);
    if (saved_ >= 0) {
        dup2(saved_, 2);
        close(saved_);
    }
}

}  // namespace dvitest
