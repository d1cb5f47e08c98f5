// Incremental DVI index.
#include "incdvi.h"

#include <cstdio>
#include <cstring>

#include "dvi_context.h"
#include "dvi_figures.h"
#include "dvi_hooks.h"
#include "dvi_interp.h"
#include "dvi_pk.h"
#include "file_table.h"
#include "qvcommon/dvi_sizes.h"

// incdvi_update walks the buffer instruction by instruction from scanned and records each bop and
// eop in offsets, so page p lies between offsets[2p] and offsets[2p + 1]. The page queries read
// only that table. Drawing a page first brings prepared up to its bop, which loads the fonts
// defined earlier, and then interprets the page through context. The buffer is borrowed: source
// serves to notice a change of buffer, and the bytes are passed in again on each call that needs
// them.
struct incdvi {
    int32_t scanned;
    int32_t prepared;
    int32_t* offsets;
    uint64_t* stamps;  // one per offset: a number no other offset of any index ever had
    int32_t count, capacity;
    const qvl_buffer* source;  // the buffer last indexed
    dvi_context* context;
    uint64_t shipped;
    int32_t stopped;  // offset of the instruction indexing stopped at; -1 when none
    qvl_ctx* ctx;     // the driver's context, for the calls that bring none
};

namespace {

using qvcommon::dvi_op::kBop;
using qvcommon::dvi_op::kEop;

// Stamps are unique across every index of the process, so a stamp recorded from
// one index never matches a page of another.
uint64_t last_stamp = 0;

void append_offset(qvl_ctx* ctx, incdvi* d, int32_t offset) {
    // Both arrays share one capacity, which is raised only after both have grown, so it never
    // promises room that one of them lacks.
    if (d->count == d->capacity) {
        const int32_t cap = d->capacity ? d->capacity * 2 : 8;
        d->offsets = static_cast<int32_t*>(qvl_realloc(ctx, d->offsets, size_t(cap) * sizeof(int32_t)));
        d->stamps = static_cast<uint64_t*>(qvl_realloc(ctx, d->stamps, size_t(cap) * sizeof(uint64_t)));
        d->capacity = cap;
    }
    // The increment comes first, so no stamp is 0, the value incdvi_page_stamp returns for a
    // missing page.
    d->stamps[d->count] = ++last_stamp;
    d->offsets[d->count++] = offset;
}

void stop_at(incdvi* d, int32_t offset, const char* why) {
    // A file without a preamble gets here again on each update, because scanned stays 0; this test
    // keeps the message to one line.
    if (d->stopped == offset) return;
    d->stopped = offset;
    std::fprintf(stderr, "[dvi] %s at offset %d: the pages before it are kept, nothing after it is read\n", why,
                 offset);
}

bool is_special(unsigned op) { return op >= 239 && op <= 242; }
// 243 to 246 are the DVI fnt_def opcodes, and 252 is the XDV font definition.
bool is_font_def(unsigned op) { return (op >= 243 && op <= 246) || op == 252; }

// Runs the definitions and colour-stack initialisations between prepared and
// limit, so a page can be drawn without drawing the pages before it. A definition
// that fails to load is reported and passed over: it must not stop every later
// page from being drawn.
void prepare(qvl_ctx* ctx, incdvi* d, const unsigned char* data, int32_t limit) {
    // When limit lies behind prepared, as when an earlier page is drawn again, nothing runs.
    while (d->prepared < limit) {
        const unsigned char* b = data + d->prepared;
        const size_t available = size_t(limit - d->prepared);
        const int64_t size = dvi_instr_size(b, available, DVI_KIND_PAGE);
        if (size <= 0 || uint64_t(size) > available) break;
        if (is_special(b[0]) || is_font_def(b[0])) {
            qvl_try(ctx) {
                if (is_special(b[0]))
                    dvi_interp_init(ctx, d->context, b, size_t(size));
                else
                    dvi_interp(ctx, d->context, b);
            }
            qvl_catch(ctx) {
                std::fprintf(stderr, "[dvi] definition at offset %d: %s\n", d->prepared, qvl_err_caught_message(ctx));
            }
        }
        // This stands outside the try so that a definition that failed is stepped over too;
        // otherwise the loop would retry it forever.
        d->prepared += int32_t(size);
    }
}

}  // namespace

incdvi* incdvi_new(qvl_ctx* ctx, dvi_hooks* hooks) {
    auto* d = static_cast<incdvi*>(qvl_calloc(ctx, 1, sizeof(incdvi)));
    d->stopped = -1;
    d->ctx = ctx;
    dvi_hooks copy = dvi_hooks_copy(ctx, hooks);
    qvl_try(ctx) { d->context = dvi_context_new(ctx, copy); }
    qvl_catch(ctx) {
        // The caller never receives the index when context creation fails, so it is freed here
        // before the error goes on.
        qvl_free(ctx, d);
        qvl_rethrow(ctx);
    }
    return d;
}

void incdvi_free(qvl_ctx* ctx, incdvi* d) {
    if (!d) return;
    dvi_context_free(ctx, d->context);
    qvl_free(ctx, d->offsets);
    qvl_free(ctx, d->stamps);
    qvl_free(ctx, d);
}

void incdvi_reset(qvl_ctx*, incdvi* d) {
    if (!d) return;
    // The arrays keep their memory and shipped keeps its total; only the counts say that the index
    // is empty.
    d->scanned = d->prepared = d->count = 0;
    d->stopped = -1;
    d->source = nullptr;
}

void incdvi_update(qvl_ctx* ctx, incdvi* d, qvl_buffer* buffer) {
    if (!buffer) return incdvi_reset(ctx, d);
    // Another buffer is another output: nothing indexed so far describes it.
    if (buffer != d->source) {
        if (d->source) incdvi_reset(ctx, d);
        d->source = buffer;
    }
    // Offsets are 32-bit: bytes past 2 GiB are never indexed.
    const int32_t len = buffer->len > 0x7fffffffu ? 0x7fffffff : int32_t(buffer->len);
    const unsigned char* data = buffer->data;
    // The cut may fall inside an instruction, so scanning resumes at a recorded offset, which is a
    // known instruction start. With offsets 15, 100, 101, 200 and a new length of 150, 200 is
    // dropped, then 101 is popped as the restart point, leaving one complete page.
    if (len < d->scanned) {
        while (d->count > 0 && d->offsets[d->count - 1] >= len) d->count--;
        if (d->count > 0)
            d->scanned = d->offsets[--d->count];
        else
            d->scanned = 0;
        d->stopped = -1;
    }
    if (d->scanned == 0) {
        d->count = 0;
        const int64_t size = dvi_preamble_size(data, size_t(len));
        if (size == 0) {
            stop_at(d, 0, "not a DVI file: no preamble");
            return;
        }
        // The preamble has not fully arrived. scanned stays 0, so the next update tries again.
        if (size < 0 || size > len) return;
        if (!dvi_preamble_parse(ctx, d->context, &d->context->state, data)) return;
        d->scanned = int32_t(size);
        d->stopped = -1;
    }
    // More bytes cannot repair the instruction that stopped the scan; only a shrink below scanned
    // or a reset clears the stop.
    if (d->stopped == d->scanned) return;
    while (d->scanned < len) {
        const unsigned char* b = data + d->scanned;
        const int64_t size = dvi_instr_size(b, size_t(len - d->scanned), DVI_KIND_PAGE);
        // A negative size, like one that runs past len below, ends the scan without marking a
        // stop, so a later update resumes at this same instruction.
        if (size < 0) break;
        if (size == 0) {
            stop_at(d, d->scanned, "invalid instruction");
            break;
        }
        if (size > int64_t(len - d->scanned)) break;
        if (b[0] == kBop) {
            // An even count means no page is open, so a bop is legal only then and an eop only
            // when the count is odd.
            if (d->count % 2 != 0) {
                stop_at(d, d->scanned, "a page begins inside a page");
                break;
            }
            append_offset(ctx, d, d->scanned);
        } else if (b[0] == kEop) {
            if (d->count % 2 == 0) {
                stop_at(d, d->scanned, "a page ends outside a page");
                break;
            }
            append_offset(ctx, d, d->scanned);
            // A page that is cut and written again counts again, so this total can exceed
            // incdvi_page_count.
            d->shipped++;
        }
        d->scanned += int32_t(size);
    }
    // After a rollback the bytes past scanned may be replaced, so their definitions have to run
    // again.
    if (d->prepared > d->scanned) d->prepared = d->scanned;
}

int incdvi_page_count(incdvi* d) { return d ? d->count / 2 : 0; }
bool incdvi_output_started(incdvi* d) { return d && d->count > 0; }
int32_t incdvi_last_offset(incdvi* d) { return d ? d->scanned : 0; }
uint64_t incdvi_shipped_total(incdvi* d) { return d ? d->shipped : 0; }
dvi_context* incdvi_context(incdvi* d) { return d ? d->context : nullptr; }

uint64_t incdvi_page_stamp(incdvi* d, int page) {
    // An unfinished page does not count: five offsets make two complete pages, numbered 0 and 1.
    if (!d || page < 0 || page >= d->count / 2) return 0;
    return d->stamps[2 * page + 1];
}

bool incdvi_page_range(incdvi* d, int page, int32_t* begin, int32_t* end) {
    if (!d || page < 0 || page >= d->count / 2) return false;
    if (begin) *begin = d->offsets[2 * page];
    if (end) *end = d->offsets[2 * page + 1];
    return true;
}

void incdvi_page_dim(incdvi* d, qvl_buffer* data, int page, float* width, float* height, uint8_t* landscape) {
    int32_t begin = 0, end = 0;
    uint8_t flag = 0;
    // The default paper size stands when the page is missing or the buffer is too short for it.
    // width and height must not be null, while landscape may be.
    dvi_default_paper(width, height);
    if (incdvi_page_range(d, page, &begin, &end) && data && int64_t(data->len) >= end) {
        dvi_interp_bop(data->data + begin, size_t(end - begin), width, height, &flag);
        if (flag) {
            const float w = *width;
            *width = *height;
            *height = w;
        }
    }
    if (landscape) *landscape = flag;
}

void incdvi_render_page(qvl_ctx* ctx, incdvi* d, qvl_buffer* buffer, int page, qvl_device* device, float scale) {
    int32_t begin = 0, end = 0;
    if (!incdvi_page_range(d, page, &begin, &end) || !buffer || int64_t(buffer->len) < end)
        qvl_throw(ctx, QVL_ERR_MALFORMED, "page %d is not in the output", page);
    const unsigned char* data = buffer->data;
    // Only definitions before the bop run here; the page's own run in the drawing loop below.
    prepare(ctx, d, data, begin);
    dvi_context* c = d->context;
    dvi_context_begin_frame(ctx, c, device);
    qvl_try(ctx) {
        c->render_scale = scale;
        float w, h;
        uint8_t landscape = 0;
        dvi_interp_bop(data + begin, size_t(end - begin), &w, &h, &landscape);
        c->page_box = landscape ? qvl_rect{0, 0, h, w} : qvl_rect{0, 0, w, h};
        int32_t at = begin;
        // end is the offset of the eop itself, so the eop is not interpreted.
        while (at < end) {
            const int64_t size = dvi_instr_size(data + at, size_t(end - at), DVI_KIND_PAGE);
            if (size <= 0 || size > int64_t(end - at)) break;  // the index sized it: cannot happen
            dvi_interp(ctx, c, data + at);
            at += int32_t(size);
        }
    }
    qvl_catch(ctx) {
        // Each path ends the frame that was begun above, a failed drawing included.
        dvi_context_end_frame(ctx, c);
        qvl_rethrow(ctx);
    }
    dvi_context_end_frame(ctx, c);
}

// The caller owns the returned list. For a page that is not complete, the list gets the default
// paper size, then incdvi_render_page throws and the list is dropped.
qvl_display_list* incdvi_render_display_list(qvl_ctx* ctx, incdvi* d, qvl_buffer* data, int page, float scale) {
    float w, h;
    incdvi_page_dim(d, data, page, &w, &h, nullptr);
    qvl_display_list* list = qvl_new_display_list(ctx, 0, 0, w, h);
    qvl_device* device = nullptr;
    qvl_try(ctx) {
        device = qvl_new_list_device(ctx, list);
        incdvi_render_page(ctx, d, data, page, device, scale);
        // The device is closed only after a complete drawing, but dropped on both paths.
        if (device->close) device->close(ctx, device);
    }
    qvl_catch(ctx) {
        if (device && device->drop) device->drop(ctx, device);
        qvl_drop_display_list(ctx, list);
        qvl_rethrow(ctx);
    }
    if (device->drop) device->drop(ctx, device);
    return list;
}

float incdvi_tex_scale_factor(incdvi* d) {
    // The negated comparison also turns away a NaN unit, so the result is always above 0.
    if (!d || d->count == 0 || !(d->context->dvi_unit > 0)) return 1.0f;
    return d->context->dvi_unit;
}

void incdvi_forget_figure(incdvi* d, fileentry* entry) {
    if (!entry || !entry->path) return;
    // This call brings no context, so the one stored at creation is used. Without an index it is
    // null, and the function below returns 0.
    incdvi_forget_figure_path(d ? d->ctx : nullptr, d, entry->path);
}

int incdvi_forget_figure_path(qvl_ctx* ctx, incdvi* d, const char* path) {
    dvi_resmanager* m = d ? d->context->resources : nullptr;
    if (!ctx) return 0;
    int dropped = dvi_resmanager_forget_figure(ctx, m, path);
    if (m) dvi_resmanager_pk_repaint(ctx, m);
    return dropped;
}

int incdvi_revalidate_figures(qvl_ctx* ctx, incdvi* d) {
    // A null index still goes through the revalidation, with a null resource manager; only the
    // repaint is skipped.
    dvi_resmanager* m = d ? d->context->resources : nullptr;
    int changes = dvi_revalidate_figures(ctx, m);
    if (m) dvi_resmanager_pk_repaint(ctx, m);
    return changes;
}

bool incdvi_poll_pk(qvl_ctx* ctx, incdvi* d, bool* ready) {
    *ready = false;
    if (!d) return false;
    // The poll comes before the news is read, so fonts that it brings in show in the same call.
    // The two results are independent: when the last job delivers, ready can be true while the
    // return value is false.
    const int pending = dvi_resmanager_poll_pk(ctx, d->context->resources);
    *ready = dvi_resmanager_pk_news(d->context->resources) != 0;
    return pending > 0;
}
