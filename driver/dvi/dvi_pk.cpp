// PK fonts made in the background (see dvi_pk.h for the states).
#include "dvi_pk.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dvi_figures.h"
#include "dvi_fonttable.h"
#include "dvi_resmanager.h"
#include "dvi_resolve.h"
#include "platform.h"

namespace {

// pk_start enforces the two job limits by counting. The other values are durations, scaled by kS
// or kMs before use because the clock counts nanoseconds.
enum : int {
    MAX_JOBS = 4,
    MAX_MAKING = 2,
    RETRY_S = 5,
    GRACE_MS = 300,
    POLL_EVERY_MS = 5,
    DEFAULT_LIMIT_S = 120,
};

constexpr uint64_t kMs = 1000000ull;
constexpr uint64_t kS = 1000000000ull;

// While this is null the monotonic clock is read. The times stored in requests are compared with
// whatever clock is set at that moment, so a swap changes their apparent age.
uint64_t (*pk_clock)() = nullptr;
std::string pk_program = "kpsewhich";

uint64_t now() { return pk_clock ? pk_clock() : qvl_monotonic_ns(); }

// The environment is read on the first call only; a later change of the variable has no effect in
// this process.
uint64_t limit_ns() {
    static const int seconds = pk_limit_seconds(std::getenv("QUARVELLE_PK_LIMIT_S"));
    return uint64_t(seconds) * kS;
}

// The pointer is cleared along with the job because a null job is how pk_start and pk_poll
// recognise a request that has no process.
void free_job(pk_request* r) {
    qvl_job_free(r->job);
    r->job = nullptr;
}

// A first failure moves tries from 0 to 1 and waits RETRY_S; the next finds tries at 1 and gives
// up. A final failure gives up at once. dvi_resmanager_pk_font counts a lost file in the same
// field, so the two share one second chance.
void pk_fail(pk_request* r, const char* reason, bool final) {
    free_job(r);
    if (!final && r->tries++ == 0) {
        r->state = PK_WAITING;
        r->retry_at = now() + RETRY_S * kS;
        std::fprintf(stderr, "[pk] %s: not had (%s); trying again in %d s\n", r->name, reason, int(RETRY_S));
        return;
    }
    r->state = PK_UNAVAILABLE;
    std::fprintf(stderr, "[pk] %s: unavailable (%s); its glyphs are dropped\n", r->name, reason);
}

// When the limits leave no place, this returns with the state unchanged and no job, and a later
// pk_poll tries again. A failed start goes through pk_fail, so the state may differ after the
// call.
void pk_start(dvi_resmanager* m, pk_request* r) {
    if (r->job) return;
    int running = 0, making = 0;
    for (pk_request* q = m->pk_requests; q; q = q->next) {
        if (!q->job) continue;
        running++;
        if (q->state == PK_MAKING) making++;
    }
    if (running >= MAX_JOBS) return;
    // Making is held to two places, so lookups can still use the others while slow mktexpk runs go
    // on.
    if (r->state == PK_MAKING && making >= MAX_MAKING) return;
    char format[] = "--format=pk";
    char mktex[] = "--mktex=pk";
    char dashes[] = "--";
    std::string program = pk_program;
    // Six slots are exactly enough for the longest case: program, format, mktex, dashes, name and
    // the closing null. Another option needs a larger array.
    char* argv[6];
    int n = 0;
    argv[n++] = program.data();
    argv[n++] = format;
    if (r->state == PK_MAKING) argv[n++] = mktex;
    // The name never starts with '-' (refused at the request); "--" keeps it so.
    argv[n++] = dashes;
    argv[n++] = r->name;
    argv[n] = nullptr;
    // A failed kpathsea search can append to a missfont.log file; this sends that text to
    // /dev/null.
    char missfont[] = "MISSFONT_LOG=/dev/null";
    char* env[] = {missfont, nullptr};
    if (r->state == PK_MAKING) std::fprintf(stderr, "[pk] %s: not found, making it (mktexpk)\n", r->name);
    r->started = now();
    r->job = qvl_job_start(argv, env);
    if (!r->job) {
        char reason[160];
        char error[128];
        std::snprintf(error, sizeof error, "%s", std::strerror(errno));
        std::snprintf(reason, sizeof reason, "kpsewhich cannot run: %s", error);
        pk_fail(r, reason, false);
    }
}

// The job is freed first, so path must not point into the job's output; pk_poll passes a copy. A
// load that throws is caught here and counts as an ordinary failure.
void pk_take(qvl_ctx* ctx, dvi_resmanager* m, pk_request* r, const char* path) {
    free_job(r);
    // The epoch is put back after the load, so loading alone does not make pages repaint;
    // dvi_resmanager_pk_repaint raises it once a page is known to have missed the font.
    const int epoch = dvi_figure_epoch();
    qvl_font* font = nullptr;
    dvi_xdv_font_slot* slot = nullptr;
    qvl_try(ctx) { font = dvi_resmanager_get_qvl_font(ctx, m, path, std::strlen(path), 0, &slot); }
    qvl_catch(ctx) {
        std::fprintf(stderr, "[pk] %s: %s\n", r->name, qvl_err_caught_message(ctx));
        font = nullptr;
    }
    dvi_figure_epoch_set(epoch);
    if (!font) {
        pk_fail(r, "the PK file does not load", false);
        return;
    }
    r->slot = slot;
    r->state = PK_READY;
    if (r->waited) m->pk_ready = 1;
    std::fprintf(stderr, "[pk] %s: ready, %s (%.0f ms)\n", r->name, path, double(now() - r->requested) / 1e6);
}

void pk_poll(qvl_ctx* ctx, dvi_resmanager* m) {
    m->last_pk_poll = int64_t(now());
    for (pk_request* r = m->pk_requests; r; r = r->next) {
        // A request whose wait is over has no job, so it goes on through the checks below and is
        // started in this same pass.
        if (r->state == PK_WAITING && now() >= r->retry_at) r->state = PK_LOOKING_UP;
        if (r->state != PK_LOOKING_UP && r->state != PK_MAKING) continue;
        if (!r->job) {
            pk_start(m, r);
            continue;
        }
        int status = 0;
        if (qvl_job_wait(r->job, 0, &status)) {
            const char* out = qvl_job_output(r->job);
            // Only the first line of the output is the path: "/a/cmr10.600pk\n" gives a length of
            // 14. An empty line, or one above 4095 bytes, counts as no path.
            const size_t line = out ? std::strcspn(out, "\r\n") : 0;
            if (status == 0 && line >= 1 && line <= 4095) {
                const std::string path(out, line);
                const char* local = qvl_path_from_native(path.c_str());
                pk_take(ctx, m, r, local ? local : path.c_str());
                continue;
            }
            if (qvl_job_wrote_too_much(r->job)) {
                // The same font would write as much again: it is not tried again.
                char reason[96];
                std::snprintf(reason, sizeof reason, "mktexpk wrote more than %llu MiB",
                              static_cast<unsigned long long>(qvl_job_write_bound() >> 20));
                pk_fail(r, reason, true);
                continue;
            }
            // The finished job must go before the next stage: pk_start returns at once for a
            // request that still has one, and the job would also occupy a place in the count.
            free_job(r);
            if (r->state == PK_LOOKING_UP) {
                r->state = PK_MAKING;
                pk_start(m, r);
            } else {
                pk_fail(r, status != 0 ? "mktexpk could not make it" : "kpsewhich printed no file", false);
            }
        } else if (now() - r->started > limit_ns()) {
            pk_fail(r, "kpsewhich ran too long", false);
        }
    }
    // Jobs that ended late in the first pass may have freed places that requests nearer the head
    // were refused. This pass hands them out now instead of at the next poll.
    for (pk_request* r = m->pk_requests; r; r = r->next)
        if ((r->state == PK_LOOKING_UP || r->state == PK_MAKING) && !r->job) pk_start(m, r);
}

bool not_a_font_name(const char* name) { return name[0] == '-' || std::strpbrk(name, "/\\:") != nullptr; }

}  // namespace

int pk_limit_seconds(const char* value) {
    if (!value || !*value) return DEFAULT_LIMIT_S;
    long v = 0;
    for (const char* p = value; *p; p++) {
        // Testing v before it grows keeps it at 36009 or less, so it cannot overflow. "99999" is
        // refused at its fifth digit, when v is 9999; "3601" passes the loop and fails the final
        // range test.
        if (*p < '0' || *p > '9' || v > 3600) return DEFAULT_LIMIT_S;
        v = v * 10 + (*p - '0');
    }
    return v >= 1 && v <= 3600 ? int(v) : DEFAULT_LIMIT_S;
}

void dvi_pk_set_clock(uint64_t (*clock)()) { pk_clock = clock; }
void dvi_pk_set_program(const char* program) { pk_program = program ? program : "kpsewhich"; }

pk_request* dvi_resmanager_request_pk(qvl_ctx* ctx, dvi_resmanager* m, dvi_tex_font* f, int32_t s, int32_t d) {
    if (!m || !f || f->font || f->vf || f->mapped || !f->tfm) return nullptr;
    int64_t dpi = 600;
    if (d > 0) {
        // The resolution is 600 scaled by s/d: s = 1200 with d = 1000 gives 720. A d of zero or
        // less keeps 600.
        const double v = std::round(double(s) / double(d) * 600.0);
        dpi = int64_t(std::clamp(v, 1.0, 19200.0));
    }
    // A repeated definition gets the existing request in whatever state it is, so a font that was
    // given up is not searched for again.
    for (pk_request* r = m->pk_requests; r; r = r->next)
        if (r->font == f && r->dpi == dpi) return r;
    auto* r = static_cast<pk_request*>(qvl_calloc(ctx, 1, sizeof(pk_request)));
    r->font = f;
    r->dpi = dpi;
    r->requested = now();
    r->next = m->pk_requests;
    m->pk_requests = r;
    f->pk = r;
    const int n = std::snprintf(r->name, sizeof r->name, "%s.%ldpk", f->name, long(dpi));
    const bool named = std::strlen(f->name) == f->name_length;  // no NUL inside the name
    if (n < 1 || n > 255 || !named || not_a_font_name(f->name)) {
        if (n > 255) r->name[255] = 0;
        // The request stays in the list although it failed, so the same bad name is reported once
        // for each resolution.
        pk_fail(r, "not a font name the TeX file search is asked for", true);
        return r;
    }
    char out[4096];
    // A file found directly is loaded at once, without starting a process.
    const char* path = resolve_named("font", r->name, out);
    if (resolve_is_regular(path)) {
        char canon[4096];
        const char* absolute = path;
        if (path[0] != '/' && qvl_canon_path(path, canon)) absolute = canon;
        pk_take(ctx, m, r, absolute);
        return r;
    }
    r->state = PK_LOOKING_UP;
    pk_start(m, r);
    return r;
}

qvl_font* dvi_resmanager_pk_font(qvl_ctx* ctx, dvi_resmanager* m, dvi_font_entry* e, int drawing, const char** reason,
                                 const char** name) {
    auto* f = static_cast<dvi_tex_font*>(e->font);
    *reason = "unloadable";
    *name = f ? f->name : "(none)";
    if (!m || !f) return nullptr;
    pk_request* r = e->pk ? e->pk : f->pk;
    if (!r) r = e->pk = dvi_resmanager_request_pk(ctx, m, f, e->s, e->d);
    if (!r) return nullptr;
    *name = r->name;
    // This relies on the order of the states: those up to PK_WAITING are the unfinished ones.
    if (r->state <= PK_WAITING) {
        if (now() >= uint64_t(m->last_pk_poll) + POLL_EVERY_MS * kMs) pk_poll(ctx, m);
        while (drawing && r->state == PK_LOOKING_UP && now() < r->requested + GRACE_MS * kMs) {
            qvl_job* job = r->job;
            // A request without a job of its own is waiting for a place, so the end of any running
            // job is worth waiting for. With no job at all the loop stops, as it would only spin.
            for (pk_request* q = m->pk_requests; !job && q; q = q->next) job = q->job;
            if (!job) break;
            const uint64_t left_ms = (r->requested + GRACE_MS * kMs - now()) / kMs;
            // Each wait is 1 to 20 ms: 7 ms left gives 8, 250 ms left gives 20. The added 1 keeps
            // the last fraction of a millisecond from becoming a busy loop.
            qvl_job_wait(job, int(std::min<uint64_t>(left_ms, 19) + 1), nullptr);
            pk_poll(ctx, m);
        }
    }
    if (r->state == PK_READY) {
        qvl_font* font = r->slot ? dvi_xdv_font_slot_font(r->slot) : nullptr;
        if (font) return font;
        r->slot = nullptr;
        if (r->tries++ > 0) {
            r->state = PK_UNAVAILABLE;
            std::fprintf(stderr, "[pk] %s: unavailable (the PK file is gone again); its glyphs are dropped\n", r->name);
            return nullptr;
        }
        std::fprintf(stderr, "[pk] %s: the PK file is gone or broken; looking it up again\n", r->name);
        r->state = PK_LOOKING_UP;
        r->requested = now();
        pk_start(m, r);
    }
    // Tested after the restart above, because tries is then already 1 and a job that cannot start
    // makes the request unavailable at once.
    if (r->state == PK_UNAVAILABLE) return nullptr;
    *reason = "pk_pending";
    if (drawing) r->waited = 1;
    return nullptr;
}

int dvi_resmanager_poll_pk(qvl_ctx* ctx, dvi_resmanager* m) {
    if (!m || !m->pk_requests) return 0;
    pk_poll(ctx, m);
    int pending = 0;
    for (pk_request* r = m->pk_requests; r; r = r->next) pending += r->state <= PK_WAITING ? 1 : 0;
    return pending;
}

// pk_ready stays set, as dvi_resmanager_pk_repaint still needs it; that call clears both flags and
// so allows the next report.
int dvi_resmanager_pk_news(dvi_resmanager* m) {
    if (!m || !m->pk_ready || m->pk_news) return 0;
    m->pk_news = 1;
    return 1;
}

int dvi_resmanager_pk_repaint(qvl_ctx* ctx, dvi_resmanager* m) {
    if (!m) return 0;
    // Polling first lets a font that has just arrived share this repaint instead of causing
    // another.
    if (m->pk_requests) pk_poll(ctx, m);
    if (!m->pk_ready) return 0;
    m->pk_ready = 0;
    m->pk_news = 0;
    dvi_figure_epoch_raise();
    std::fprintf(stderr, "[pk] bitmap fonts ready: pages repaint\n");
    return 1;
}

void dvi_resmanager_free_pk(qvl_ctx* ctx, dvi_resmanager* m) {
    for (pk_request* r = m->pk_requests; r;) {
        pk_request* next = r->next;
        free_job(r);
        qvl_free(ctx, r);
        r = next;
    }
    m->pk_requests = nullptr;
}
