// The resource cache: products of page writes (embedded font programs,
// encoded images, figure costs, carriers and renders) kept across writes
// under 64-bit content keys.
//
// State: 4096 hash buckets (key & 0xFFF, newest first) and one recency list
// from rc_head (most recent) to rc_tail. An entry is made by rc_insert,
// finished by rc_done and lives until rc_free (eviction, a maker dropping it,
// a call-bound failure seen by a later call, or rc_clear from pdfpage_reset).
// Invariants:
//   1. rc_bytes + rc_fig_bytes is the sum of the accounted bytes of all entries,
//      split by class; rc_count is their number.
//   2. Eviction never frees an entry whose serial is the current page_serial:
//      what the running (or, between calls, the last) page write used stays.
//   3. A failed entry is cached like a good one so the same failure is not
//      retried every page; a call-bound one counts only within its own call.
#include <cstdlib>
#include <new>

#include "pdfpage_internal.h"

uint64_t rc_bytes = 0, rc_fig_bytes = 0, vf_bytes = 0, rc_limit = 67108864;
int rc_count = 0;

namespace {

rc_entry* rc_hash[4096];
rc_entry* rc_head = nullptr;
rc_entry* rc_tail = nullptr;

void unlink_recency(rc_entry* e) {
    if (e->newer) e->newer->older = e->older;
    else rc_head = e->older;
    if (e->older) e->older->newer = e->newer;
    else rc_tail = e->newer;
    e->newer = e->older = nullptr;
}

void push_recent(rc_entry* e) {
    e->older = rc_head;
    e->newer = nullptr;
    if (rc_head) rc_head->newer = e;
    rc_head = e;
    if (!rc_tail) rc_tail = e;
}

void shrink(vb* b) {
    if (!b->data || b->cap <= b->len + 1) return;
    void* p = std::realloc(b->data, size_t(b->len + 1));
    if (!p) return;  // keeping the larger buffer is harmless
    b->data = static_cast<unsigned char*>(p);
    b->cap = b->len + 1;
}

}  // namespace

rc_entry* rc_lookup(uint64_t key) {
    for (rc_entry* e = rc_hash[key & 0xFFF]; e; e = e->bucket_next) {
        if (e->key != key) continue;
        if (e->call_bound && e->serial != page_serial) {
            rc_free(e);
            return nullptr;
        }
        unlink_recency(e);
        push_recent(e);
        e->serial = page_serial;
        return e;
    }
    return nullptr;
}

rc_entry* rc_insert(uint64_t key, int cls) {
    rc_entry* e = new rc_entry;
    e->key = key;
    e->cls = cls;
    e->serial = page_serial;
    e->bucket_next = rc_hash[key & 0xFFF];
    rc_hash[key & 0xFFF] = e;
    push_recent(e);
    rc_count++;
    return e;
}

void rc_done(rc_entry* e) {
    if (e->data.error || e->mask.error) {
        e->failed = 1;
        e->call_bound = 1;
    }
    if (e->failed) e->status = page_status;
    shrink(&e->data);
    shrink(&e->mask);
    e->accounted = e->data.cap + e->mask.cap + 28 * e->form_numbers.size() + 608;
    (e->cls == RC_FIGURE ? rc_fig_bytes : rc_bytes) += e->accounted;
    rc_evict();
}

void rc_free(rc_entry* e) {
    rc_entry** p = &rc_hash[e->key & 0xFFF];
    while (*p && *p != e) p = &(*p)->bucket_next;
    if (*p) *p = e->bucket_next;
    unlink_recency(e);
    (e->cls == RC_FIGURE ? rc_fig_bytes : rc_bytes) -= e->accounted;
    rc_count--;
    vb_free(&e->data);
    vb_free(&e->mask);
    delete e;
}

void rc_evict() {
    auto general_over = [] { return rc_bytes + vf_bytes > rc_limit; };
    auto figure_over = [] { return rc_fig_bytes > RC_FIGURE_LIMIT; };
    rc_entry* e = rc_tail;
    while (e && (general_over() || figure_over())) {
        rc_entry* next = e->newer;
        if (e->serial != page_serial &&
            ((e->cls == RC_FIGURE && figure_over()) || (e->cls == RC_GENERAL && general_over())))
            rc_free(e);
        e = next;
    }
}

void rc_clear() {
    while (rc_head) rc_free(rc_head);
}

void pdfpage_set_cache_limit(uint64_t bytes) {
    rc_limit = bytes;
    rc_evict();
}

uint64_t pdfpage_cache_bytes() { return rc_bytes + vf_bytes + rc_fig_bytes; }
int pdfpage_cache_entries() { return rc_count; }
