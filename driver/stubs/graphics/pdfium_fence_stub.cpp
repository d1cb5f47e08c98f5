// Stand-in for the PDFium figure fence until it is built: no library is looked for
// and no figure is drawn; drops are printed and handed to the drop hook.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "pdfium_fence.h"

namespace {
// The hook and its user pointer are set together and passed together; the pointer is only stored
// and handed back, never freed here.
pdfium_drop_hook drop_hook = nullptr;
void* drop_hook_data = nullptr;

bool fence_switched_off() {
    // The environment is read once, on the first call, and the answer is kept for the life of the
    // process. Only the exact value "off" counts: "OFF" or "0" leaves the result false.
    static const bool off = [] {
        const char* v = std::getenv("QUARVELLE_PDF_FENCE");
        return v && std::strcmp(v, "off") == 0;
    }();
    return off;
}
}  // namespace

void pdfium_fence_set_exe_dir(const char*) {}
void pdfium_fence_set_drop_hook(pdfium_drop_hook hook, void* user) {
    drop_hook = hook;
    drop_hook_data = user;
}
void pdfium_fence_set_generation(int) {}

int pdfium_fence_enabled() { return 0; }
// Both strings are among the reasons pdfium_fence_report_drop compares against, so a changed
// spelling here would fall through to its general message.
const char* pdfium_fence_unavailable_reason() { return fence_switched_off() ? "fence_off" : "lib_unloadable"; }

int pdfium_fence_report_drop(const char* figure, const char* reason) {
    // This must come before the comparisons, since strcmp cannot take null. A null reason for
    // a.pdf prints "embedded figure a.pdf dropped (unknown)".
    if (!reason) reason = "unknown";
    int n;
    if (!std::strcmp(reason, "lib_unloadable"))
        n = std::fprintf(stderr,
                         "[fence] embedded PDF %s: libpdfium not loadable — fence unavailable in this build, figure "
                         "dropped\n",
                         figure);
    else if (!std::strcmp(reason, "fence_off"))
        n = std::fprintf(stderr,
                         "[fence] embedded PDF %s: QUARVELLE_PDF_FENCE=off — fence unavailable in this build, "
                         "figure dropped\n",
                         figure);
    else if (!std::strcmp(reason, "render_failed"))
        n = std::fprintf(stderr, "[fence] PDF fence failed for %s — no interpreter leg in this build, figure dropped\n",
                         figure);
    else
        n = std::fprintf(stderr, "[fence] embedded figure %s dropped (%s)\n", figure, reason);
    // The hook runs after the message is printed, and its result replaces the character count from
    // fprintf.
    if (drop_hook) return drop_hook(figure, reason, drop_hook_data);
    return n;
}

int pdfium_fence_embed_pdf(qvl_ctx*, qvl_device*, const char*, int, const qvl_matrix*) { return 0; }
int pdfium_fence_embed_eps(qvl_ctx*, qvl_device*, const char*, const qvl_matrix*, float, float) { return 0; }
