// DVI context: frames, scratch arena and the ExtGState and pattern registries.
#include "dvi_context.h"

#include <cstdio>
#include <cstring>

#include "dvi_images.h"
#include "dvi_interp.h"

namespace {

// The upper bound is 2^31 - 128, the largest float below 2^31, so all four sides also fit a 32-bit
// integer.
constexpr qvl_rect kUnbounded = {-2147483648.0f, -2147483648.0f, 2147483520.0f, 2147483520.0f};

void reset_graphics(dvi_graphics* g) {
    // Zeroing also makes both colours black, the DVI origin 0 and the colour space 0 (device
    // colour); the alphas need setting below because 0 would be transparent.
    std::memset(g, 0, sizeof *g);
    // Device space is big points from the page's top-left corner, y downward; the
    // DVI origin lies one inch right of and below that corner.
    g->matrix = {1, 0, 0, -1, 72, 72};
    g->fill_alpha = 1.0f;
    g->stroke_alpha = 1.0f;
}

// Frees the entries but not the colorstack itself, which sits in the context or in its table.
// Capacity goes back to 0 with the pointer, so a later push allocates anew.
void free_stack(qvl_ctx* ctx, colorstack* stack) {
    qvl_free(ctx, stack->entries);
    stack->entries = nullptr;
    stack->count = stack->capacity = 0;
}

void warn_left_colours(const colorstack* stack) {
    if (stack->count > 0) std::fprintf(stderr, "default color stack: ending frame with %d colors\n", stack->count);
}

bool name_fits(size_t length) { return length > 0 && length < size_t(DVI_NAME_MAX); }

}  // namespace

// Builds a context ready for dvi_context_begin_frame. The state points into arrays inside the
// context and at its font table, so a context must stay at its address and not be copied.
dvi_context* dvi_context_new(qvl_ctx* ctx, dvi_hooks hooks) {
    dvi_fence_install_hooks();
    auto* c = static_cast<dvi_context*>(qvl_calloc(ctx, 1, sizeof(dvi_context)));
    qvl_try(ctx) {
        c->fonts = dvi_fonttable_new(ctx);
        c->resources = dvi_resmanager_new(ctx, hooks);
    }
    // Either constructor may throw. The zeroed allocation makes c->fonts null if the first one
    // did; resources is made last, so there is nothing of it to release. The error then goes on to
    // the caller.
    qvl_catch(ctx) {
        dvi_fonttable_free(ctx, c->fonts);
        qvl_free(ctx, c);
        qvl_rethrow(ctx);
    }
    dvi_scratch_init(&c->scratch);
    dvi_state* s = &c->state;
    // A placeholder: begin_frame replaces it with the page matrix through reset_graphics.
    s->g.matrix = qvl_identity;
    s->g.fill_alpha = s->g.stroke_alpha = 1.0f;
    s->stack = c->stack_storage;
    s->stack_capacity = DVI_STACK_DEPTH;
    s->gstack = c->gstack_storage;
    s->gstack_capacity = DVI_GSTACK_DEPTH;
    s->fonts = c->fonts;
    s->vf_scale = 1.0f;
    c->render_scale = 1.0f;
    c->page_box = kUnbounded;
    return c;
}

// Accepts null. Pending text is dropped here, not drawn; drawing it is the job of
// dvi_context_end_frame.
void dvi_context_free(qvl_ctx* ctx, dvi_context* c) {
    if (!c) return;
    // The device is borrowed from the caller of begin_frame, so it is forgotten and not released.
    c->device = nullptr;
    qvl_drop_text(ctx, c->text);
    qvl_drop_path(ctx, c->pdf_path);
    dvi_resmanager_free(ctx, c->resources);
    free_stack(ctx, &c->default_stack);
    // Each stack's entries are freed before the table that holds the stacks.
    for (int32_t i = 0; i < c->stack_count; i++) free_stack(ctx, &c->stacks[i]);
    qvl_free(ctx, c->stacks);
    qvl_free(ctx, c->extgs);
    qvl_free(ctx, c->patterns);
    dvi_scratch_release(ctx, &c->scratch);
    dvi_fonttable_free(ctx, c->fonts);
    qvl_free(ctx, c);
}

// Puts registers, graphics and colour stacks back to a fixed start, so a page does not depend on
// the one drawn before. page_box and render_scale are not touched: end_frame resets them, and a
// caller may set them before this call.
void dvi_context_begin_frame(qvl_ctx*, dvi_context* c, qvl_device* device) {
    c->device = device;
    dvi_state* s = &c->state;
    s->stack_top = 0;
    s->gstack_count = 0;
    reset_graphics(&s->g);
    // Emptying the stacks by count keeps their memory for the next page.
    c->default_stack.count = 0;
    for (int32_t i = 0; i < c->stack_count; i++) c->stacks[i].count = 0;
}

void dvi_context_end_frame(qvl_ctx* ctx, dvi_context* c) {
    // Has to come first: the pending text still needs the device, which is cleared further down.
    dvi_context_flush_text(ctx, c, &c->state);
    c->page_box = kUnbounded;
    c->render_scale = 1.0f;
    dvi_scratch_clear(ctx, &c->scratch);
    // A path PDF code left unpainted belongs to this page: pages are drawn in any
    // order, so it must not reach the next one drawn.
    qvl_drop_path(ctx, c->pdf_path);
    c->pdf_path = nullptr;
    c->device = nullptr;
    warn_left_colours(&c->default_stack);
    // The counts are read but not reset; the next begin_frame does that.
    for (int32_t i = 0; i < c->stack_count; i++) warn_left_colours(&c->stacks[i]);
}

dvi_state* dvi_context_state(dvi_context* c) { return &c->state; }

// Maps DVI registers to device space. y is taken upwards and the page matrix flips it: with a unit
// of 0.001, origin 0, h = 1000 and v = 2000, x is 1 and y is -2, which gives the point (73, 74).
qvl_point dvi_state_point(const dvi_context* c, const dvi_state* s, int32_t h, int32_t v) {
    const qvl_matrix& m = s->g.matrix;
    // The differences are taken in 64 bits: registers may be anywhere in 32.
    const float x = c->dvi_unit * float(int64_t(h) - s->g.origin_h);
    const float y = c->dvi_unit * float(int64_t(s->g.origin_v) - v);
    return {m.e + m.a * x + m.c * y, m.f + m.b * x + m.d * y};
}

// ---- scratch arena ------------------------------------------------------------

void dvi_scratch_init(dvi_scratch* arena) { arena->head = nullptr; }

// Hands out memory from the top of the newest block downwards. Pieces are not freed one by one;
// they stay valid until dvi_scratch_clear or dvi_scratch_release.
void* dvi_scratch_alloc(qvl_ctx* ctx, dvi_scratch* arena, size_t n) {
    auto place = [n](dvi_scratch_block* b) -> void* {
        if (!b || n > b->free_offset) return nullptr;
        // Rounding the offset down aligns it and leaves the gap above the piece. In a fresh
        // 256-byte block, 10 bytes start at 246, moved to 240; 5 more start at 235, moved to 232.
        size_t at = b->free_offset - n;
        if (n >= 8)
            at &= ~size_t(7);
        else if (n >= 4)
            at &= ~size_t(3);
        b->free_offset = at;
        return reinterpret_cast<unsigned char*>(b + 1) + at;
    };
    if (void* p = place(arena->head)) return p;
    // Each new block is at least twice the last, and doubled further until the request fits: a
    // first request of 3000 bytes gets 4096. What was left in the old block is unused until the
    // arena is cleared.
    size_t size = arena->head ? arena->head->size * 2 : 256;
    while (size < n) size *= 2;
    auto* b = static_cast<dvi_scratch_block*>(qvl_malloc(ctx, sizeof(dvi_scratch_block) + size));
    b->next = arena->head;
    b->size = size;
    b->free_offset = size;
    arena->head = b;
    // Cannot fail: the block is empty and size >= n, and rounding down never takes the offset
    // below 0.
    return place(b);
}

void dvi_scratch_clear(qvl_ctx* ctx, dvi_scratch* arena) {
    dvi_scratch_block* head = arena->head;
    if (!head) return;
    // Keeping the newest (largest) block lets a steady page load settle on one block.
    for (dvi_scratch_block* b = head->next; b;) {
        dvi_scratch_block* next = b->next;
        qvl_free(ctx, b);
        b = next;
    }
    head->next = nullptr;
    // The kept block counts as empty again, so pointers handed out earlier must no longer be used:
    // the next allocations overwrite them.
    head->free_offset = head->size;
}

// Frees the newest block too, unlike dvi_scratch_clear. The arena is then as after
// dvi_scratch_init and can be used again.
void dvi_scratch_release(qvl_ctx* ctx, dvi_scratch* arena) {
    for (dvi_scratch_block* b = arena->head; b;) {
        dvi_scratch_block* next = b->next;
        qvl_free(ctx, b);
        b = next;
    }
    arena->head = nullptr;
}

// ---- registries ---------------------------------------------------------------

namespace {

// The entry named by the `length` bytes at name (which fit), made zeroed with
// that name at the end of the growable array when there is none yet.
template <class Entry>
Entry& named_entry(qvl_ctx* ctx, Entry*& entries, int32_t& count, int32_t& capacity, const char* name, size_t length) {
    for (int32_t i = 0; i < count; i++)
        if (std::strlen(entries[i].name) == length && std::memcmp(entries[i].name, name, length) == 0)
            return entries[i];
    // Growing may move the array, so references from earlier calls do not survive a new
    // registration.
    if (count == capacity) {
        int32_t cap = capacity ? capacity * 2 : 16;
        entries = static_cast<Entry*>(qvl_realloc(ctx, entries, size_t(cap) * sizeof(Entry)));
        capacity = cap;
    }
    Entry& e = entries[count++];
    // The zero fill supplies the name's terminator, given that callers checked the length with
    // name_fits.
    std::memset(&e, 0, sizeof e);
    std::memcpy(e.name, name, length);
    return e;
}

}  // namespace

void dvi_extgs_register(qvl_ctx* ctx, dvi_context* c, const char* name, size_t length, float fill_alpha,
                        float stroke_alpha) {
    // Names that do not fit are ignored, not cut short, since a cut name could collide with
    // another. Registering a name again overwrites its alphas.
    if (!name_fits(length)) return;
    dvi_extgs& e = named_entry(ctx, c->extgs, c->extgs_count, c->extgs_capacity, name, length);
    e.fill_alpha = fill_alpha;
    e.stroke_alpha = stroke_alpha;
}

// Either output pointer may be null. When the name is unknown the outputs are left as they were,
// so callers can set defaults beforehand.
int dvi_extgs_lookup(const dvi_context* c, const char* name, float* fill_alpha, float* stroke_alpha) {
    for (int32_t i = 0; i < c->extgs_count; i++) {
        if (std::strcmp(c->extgs[i].name, name) != 0) continue;
        if (fill_alpha) *fill_alpha = c->extgs[i].fill_alpha;
        if (stroke_alpha) *stroke_alpha = c->extgs[i].stroke_alpha;
        return 1;
    }
    return 0;
}

dvi_pattern* dvi_pattern_register(qvl_ctx* ctx, dvi_context* c, const char* name, size_t length) {
    if (!name_fits(length)) return nullptr;
    const int32_t before = c->pattern_count;
    dvi_pattern& p = named_entry(ctx, c->patterns, c->pattern_count, c->pattern_capacity, name, length);
    // An unchanged count means the name was already there: its entry is returned as it stands,
    // with the alias it may have been given since.
    if (c->pattern_count == before) return &p;
    static const char kObject[] = "pgfpatternobject";
    constexpr size_t kObjectLength = sizeof kObject - 1;
    // Gives pgf's pattern objects a second, shorter name: "pgfpatternobject12" also answers to
    // "pgfpat12". The bare prefix with nothing after it gets no alias.
    if (length > kObjectLength && std::memcmp(name, kObject, kObjectLength) == 0) {
        size_t rest = length - kObjectLength;
        if (rest > size_t(DVI_NAME_MAX) - 1 - 6) rest = size_t(DVI_NAME_MAX) - 1 - 6;
        std::memcpy(p.alias, "pgfpat", 6);
        std::memcpy(p.alias + 6, name + kObjectLength, rest);
    }
    return &p;
}

// Replaces the alias of a pattern already registered; an unknown name returns 0 and creates
// nothing.
int dvi_pattern_alias(dvi_context* c, const char* alias, size_t alias_length, const char* name, size_t name_length) {
    if (!name_fits(alias_length)) return 0;
    for (int32_t i = 0; i < c->pattern_count; i++) {
        dvi_pattern& p = c->patterns[i];
        if (std::strlen(p.name) != name_length || std::memcmp(p.name, name, name_length) != 0) continue;
        // Without clearing, a shorter alias would keep the old tail: "p1" written over "pgfpat12"
        // would read "p1fpat12".
        std::memset(p.alias, 0, sizeof p.alias);
        std::memcpy(p.alias, alias, alias_length);
        return 1;
    }
    return 0;
}

dvi_pattern* dvi_pattern_lookup(dvi_context* c, const char* name) {
    for (int32_t i = 0; i < c->pattern_count; i++) {
        dvi_pattern& p = c->patterns[i];
        // The test of alias[0] keeps an empty name from matching patterns without an alias.
        // Entries are tried in order of registration, and the first match by alias or name wins.
        if ((p.alias[0] && std::strcmp(p.alias, name) == 0) || std::strcmp(p.name, name) == 0) return &p;
    }
    return nullptr;
}
