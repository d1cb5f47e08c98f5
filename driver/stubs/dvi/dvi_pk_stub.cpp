// Stand-in for the background PK fonts until they are built: no request is made, so
// glyphs of fonts that only a bitmap could draw are dropped as unloadable.
#include "dvi_pk.h"

#include "dvi_fonttable.h"
#include "dvi_resmanager.h"

pk_request* dvi_resmanager_request_pk(qvl_ctx*, dvi_resmanager*, dvi_tex_font*, int32_t, int32_t) { return nullptr; }
qvl_font* dvi_resmanager_pk_font(qvl_ctx*, dvi_resmanager*, dvi_font_entry* entry, int, const char** reason,
                                 const char** name) {
    *reason = "unloadable";
    auto* font = static_cast<dvi_tex_font*>(entry->font);
    *name = font ? font->name : "(none)";
    return nullptr;
}
int dvi_resmanager_poll_pk(qvl_ctx*, dvi_resmanager*) { return 0; }
int dvi_resmanager_pk_news(dvi_resmanager*) { return 0; }
int dvi_resmanager_pk_repaint(qvl_ctx*, dvi_resmanager*) { return 0; }
