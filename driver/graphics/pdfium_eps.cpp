// EPS figures: converted to PDF by Ghostscript in its job's folder, then placed
// through the fence like a one-page PDF figure under the key "eps:" + path.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "pdfium_fence_internal.h"
#include "platform.h"

namespace {
// A document-derived path as Ghostscript's last argument. Ghostscript works in its job's
// folder, so a relative path is made absolute against the driver's working folder; a
// name beginning with "-" can then never be read as an option either.
std::string gs_operand(const char* path) {
    if (path[0] == '/') return path;
    char cwd[4096];
    return qvl_getcwd(cwd, sizeof cwd) ? std::string(cwd) + "/" + path : std::string("./") + path;
}
// Ghostscript's output, in the job's folder (its working folder): bounded and removed
// with what else it writes there.
constexpr const char* kOutputName = "out.pdf";

// A conversion is bounded by the processor time it uses, not by the time it takes:
// the figure's own work decides whether it ends, while a loaded machine (the
// authoritative build's Ghostscript beside it, other builds) only stretches the wait.
// Real figures finish far inside the bound: every EPS file TeX Live ships converts in
// under 0.3 s, and figures made to be heavy (a plot of 500,000 segments, 200,000 filled
// markers, a 3000x2000 photograph) in at most 4 s. PostScript that never ends spins,
// so it reaches the bound too.
constexpr int kDefaultCpuLimitMs = 10000;
// A conversion that gets no processor time for this long (stopped, or waiting on
// something) is ended all the same, and so is one that has run ten times as long,
// however little it used (starved by a machine far busier than builds make it). It may
// be tried once more on a later page: the machine may be quieter then. One that merely
// gets a small share of a busy machine goes on: a figure is not dropped for the load.
constexpr int kDefaultWallLimitMs = 60000;
constexpr int kWallLimitsPerCap = 10;
// How often the wait looks whether the driver is being ended, and whether Ghostscript
// has used up its time (reading every process's time costs about a millisecond).
constexpr int kPollMs = 20;
constexpr uint64_t kCpuSampleNs = 200 * 1000000ull;
// How often a running conversion is told (and at least six times per wall bound): the
// driver reads no command meanwhile, and the daemon answers a compile waiting on a
// driver that said nothing for 5 s as timed out (and takes it as wedged after a minute).
// A conversion is work the compile waits for, within its own bounds.
constexpr uint64_t kReportNs = 2000 * 1000000ull;
constexpr int kReportsPerWallLimit = 6;
int cpu_limit_ms = kDefaultCpuLimitMs;
int wall_limit_ms = kDefaultWallLimitMs;
eps_conversion_hook conversion_hook = nullptr;
void* conversion_hook_data = nullptr;

// Files whose conversion ran out of time or wrote too much, with the identity they had
// then (device, inode, size and times, not the access time a conversion moves). A file
// that used up its processor time or the room a job may write, or reached the wall bound
// a second time, is dropped at once on every later page and generation instead of being
// waited for again; a changed file is converted afresh.
using file_identity = std::array<uint64_t, 7>;
struct timed_out_file {
    file_identity identity;
    bool for_good;  // false: it reached the wall bound once and is tried once more
    bool too_much;  // it wrote more than a job may
};
std::map<std::string, timed_out_file>& timed_out() {
    static std::map<std::string, timed_out_file> files;
    return files;
}

file_identity identity_of(const qvl_stat_t& st) {
    file_identity id;
    qvl_stat_identity(&st, id.data());
    return id;
}

enum class run_end { finished, failed, out_of_cpu, out_of_room, stalled, out_of_wall, ending };

void report_conversion(uint64_t from_ns, uint64_t to_ns) {
    if (conversion_hook) conversion_hook(unsigned((to_ns - from_ns) / 1000000ull), conversion_hook_data);
}

// Runs Ghostscript as a background job (its own process group, ended whole when the
// job is freed or the driver dies; its own folder, bounded and removed with the job) and
// waits for it within the bounds, telling the hook of the time spent, in slices while it
// lasts. A conversion that finished leaves its output in *bytes.
run_end run_conversion(qvl_ctx* ctx, char* const argv[], uint64_t* cpu_ns, qvl_buffer** bytes) {
    *bytes = nullptr;
    qvl_job* job = qvl_job_start_in_folder(argv, nullptr);
    if (!job) return run_end::failed;
    const uint64_t start = qvl_monotonic_ns();
    const uint64_t wall_limit = uint64_t(wall_limit_ms) * 1000000ull;
    const uint64_t cpu_limit = uint64_t(cpu_limit_ms) * 1000000ull;
    const uint64_t report_every = std::min(kReportNs, wall_limit / kReportsPerWallLimit);
    uint64_t reported = start, next_sample = start + kCpuSampleNs, progressed = start;
    *cpu_ns = 0;
    run_end end = run_end::failed;
    for (;;) {
        int status = -1;
        if (qvl_job_wait(job, kPollMs, &status)) {
            end = status == 0                   ? run_end::finished
                  : qvl_job_wrote_too_much(job) ? run_end::out_of_room
                                                : run_end::failed;
            break;
        }
        if (qvl_terminate_requested() || qvl_input_ended()) {
            end = run_end::ending;
            break;
        }
        const uint64_t now = qvl_monotonic_ns();
        if (now >= next_sample) {
            next_sample = now + kCpuSampleNs;
            const uint64_t used = qvl_job_cpu_ns(job);
            if (used > *cpu_ns) progressed = now;
            *cpu_ns = used;
            if (*cpu_ns >= cpu_limit) {
                end = run_end::out_of_cpu;
                break;
            }
        }
        if (now - progressed >= wall_limit) {
            end = run_end::stalled;
            break;
        }
        if (now - start >= wall_limit * kWallLimitsPerCap) {
            end = run_end::out_of_wall;
            break;
        }
        if (now - reported >= report_every) {
            report_conversion(reported, now);
            reported = now;
        }
    }
    if (end == run_end::finished) {
        const std::string out = std::string(qvl_job_folder(job)) + "/" + kOutputName;
        qvl_try(ctx) { *bytes = qvl_stream_read_file(ctx, out.c_str()); }
        qvl_catch(ctx) { *bytes = nullptr; }
    }
    qvl_job_free(job);  // ends the job's group when it still runs, and removes its folder
    if (end != run_end::ending) report_conversion(reported, qvl_monotonic_ns());
    return end;
}
}  // namespace

void eps_set_conversion_hook(eps_conversion_hook hook, void* user) {
    conversion_hook = hook;
    conversion_hook_data = user;
}

void eps_set_conversion_limit_ms(int ms) {
    cpu_limit_ms = ms > 0 ? ms : kDefaultCpuLimitMs;
    timed_out().clear();
}

void eps_set_conversion_wall_limit_ms(int ms) {
    wall_limit_ms = ms > 0 ? ms : kDefaultWallLimitMs;
    timed_out().clear();
}

qvl_buffer* eps_to_pdf(qvl_ctx* ctx, const char* path) {
    if (!path || !*path) return nullptr;
    qvl_stat_t st;
    if (qvl_stat(path, &st) != 0) return nullptr;
    bool tried_once = false;
    if (auto it = timed_out().find(path); it != timed_out().end()) {
        if (it->second.identity != identity_of(st)) {
            timed_out().erase(it);
        } else if (it->second.for_good) {
            std::fprintf(stderr, "[fence] ghostscript conversion of %s %s before; not tried again\n", path,
                         it->second.too_much ? "wrote too much" : "ran out of time");
            return nullptr;
        } else {
            tried_once = true;
        }
    }
    if (qvl_terminate_requested() || qvl_input_ended()) return nullptr;
    const char* gs = std::getenv("QUARVELLE_GS");
    std::string program = gs && *gs ? gs : "gs";
    std::string out = kOutputName, input = gs_operand(path);
    std::string args[] = {program, "-q", "-dSAFER", "-dBATCH", "-dNOPAUSE", "-sDEVICE=pdfwrite", "-dEPSCrop",
                          "-o",    out,  input};
    char* argv[sizeof args / sizeof args[0] + 1];
    for (size_t i = 0; i < sizeof args / sizeof args[0]; i++) argv[i] = args[i].data();
    argv[sizeof args / sizeof args[0]] = nullptr;
    uint64_t cpu_ns = 0;
    qvl_buffer* bytes = nullptr;
    const run_end end = run_conversion(ctx, argv, &cpu_ns, &bytes);
    if (end != run_end::ending) timed_out().erase(path);
    if (end != run_end::finished) {
        if (end == run_end::out_of_cpu) {
            timed_out()[path] = {identity_of(st), true, false};
            std::fprintf(stderr,
                         "[fence] ghostscript conversion of %s ran out of time (%d ms of processor time); ended\n",
                         path, cpu_limit_ms);
        } else if (end == run_end::out_of_room) {
            timed_out()[path] = {identity_of(st), true, true};
            std::fprintf(stderr,
                         "[fence] ghostscript conversion of %s wrote too much (more than %llu MiB in its "
                         "folder); ended\n",
                         path, static_cast<unsigned long long>(qvl_job_write_bound() >> 20));
        } else if (end == run_end::stalled) {
            timed_out()[path] = {identity_of(st), tried_once, false};
            std::fprintf(stderr, "[fence] ghostscript conversion of %s got no processor time for %d ms; ended%s\n",
                         path, wall_limit_ms, tried_once ? "" : ", to be tried once more");
        } else if (end == run_end::out_of_wall) {
            timed_out()[path] = {identity_of(st), tried_once, false};
            std::fprintf(stderr,
                         "[fence] ghostscript conversion of %s ran out of time (%d ms, with %d ms of processor "
                         "time); ended%s\n",
                         path, wall_limit_ms * kWallLimitsPerCap, int(cpu_ns / 1000000ull),
                         tried_once ? "" : ", to be tried once more");
        } else if (end == run_end::ending) {
            std::fprintf(stderr, "[fence] ghostscript conversion of %s ended: the driver is shutting down\n", path);
        }
        std::fprintf(stderr, "[fence] ghostscript conversion failed for %s\n", path);
        return nullptr;
    }
    return bytes;
}

int pdfium_fence_embed_eps(qvl_ctx* ctx, const pdfium_fence_site* site, const char* path,
                           const qvl_matrix* placement, float width, float height) {
    if (!fence_env_on() || !pdfium_load() || !path || !placement) return 0;
    void* resources = site ? site->resources : nullptr;
    pdfium_fence_note_figure(ctx, resources, path);
    char key[FENCE_KEY_MAX];
    std::snprintf(key, sizeof key, "eps:%s", path);
    fence_doc* doc = fence_find(key);
    if (doc && !doc->pdf) {
        fence_stat.fallbacks++;
        return 0;
    }
    if (!doc) {
        qvl_buffer* bytes = eps_to_pdf(ctx, path);
        if (!bytes) {
            fence_stat.fallbacks++;
            return 0;
        }
        doc = get_doc(ctx, resources, key, bytes);
        if (!doc) {
            fence_stat.fallbacks++;
            return 0;
        }
        fence_stat.eps_converted++;
        std::fprintf(stderr, "[fence] eps converted and fenced: %s\n", path);
    }
    fence_page_info info;
    if (!page_probe(ctx, doc, 0, &info)) {
        fence_stat.fallbacks++;
        return 0;
    }
    const float bw = info.x1 - info.x0, bh = info.y1 - info.y0;
    float sx = 1, sy = 1;
    const bool has_w = !std::isnan(width), has_h = !std::isnan(height);
    if (has_w && has_h) {
        sx = width / bw;
        sy = height / bh;
    } else if (has_w) {
        sx = sy = width / bw;
    } else if (has_h) {
        sx = sy = height / bh;
    }
    const qvl_matrix& P = *placement;
    const qvl_matrix N = {sx * P.a, sx * P.b, sy * P.c, sy * P.d, P.e - sy * P.c * bh, P.f - sy * P.d * bh};
    const float page_box[4] = {info.x0, info.y0, info.x1, info.y1};
    qvl_rect R;
    bool handled;
    qvl_image* image = place_figure(ctx, site, doc, key, 0, N, 0, &R, {info.x0, info.y0, info.x1, info.y1},
                                    page_box, &handled);
    if (handled) return 1;
    if (!image) {
        fence_stat.fallbacks++;
        return 0;
    }
    const bool ok = emit_tile(ctx, site, image, R);
    qvl_drop_image(ctx, image);
    if (!ok) {
        fence_stat.fallbacks++;
        return 0;
    }
    return 1;
}
