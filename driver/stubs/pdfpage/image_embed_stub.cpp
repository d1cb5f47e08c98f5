// Stand-in for image embedding until it is built: every image answers the
// writer's "image" failure, so pages with pictures fall back to PNG.
#include "pdfpage_internal.h"

rc_entry* image_enc(qvl_ctx*, qvl_image*, int, int, int, int) {
    pd_set_status(PDFPAGE_IMAGE);
    return nullptr;
}

void image_memo_clear(qvl_ctx*) {}
