/*
 * Sends the global operator new and delete through malloc and free, keeping a total of the bytes
 * held and its highest value. A mark resets both baseline and peak to that total. The totals are
 * shared by all threads, while refusal is per thread.
 */
#include "alloc_peak.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<std::size_t> held{0}, peak{0}, at_mark{0};
thread_local bool refused = false;

void* counted(std::size_t n) {
    if (refused) return nullptr;
    void* p = std::malloc(n == 0 ? 1 : n);
    if (!p) return nullptr;
    // The usable size, not n, because that is the figure uncounted can read back.
    const std::size_t now = held.fetch_add(::malloc_usable_size(p)) + ::malloc_usable_size(p);
    // A failed exchange reloads top, so the loop stops once this total is stored or another thread
    // has stored one at least as high.
    for (std::size_t top = peak.load(); now > top && !peak.compare_exchange_weak(top, now);) {
    }
    return p;
}

void uncounted(void* p) {
    if (!p) return;
    held.fetch_sub(::malloc_usable_size(p));
    std::free(p);
}

}  // namespace

namespace alloc_peak {

void mark() {
    at_mark = held.load();
    peak = held.load();
}

std::size_t since_mark() { return peak.load() - at_mark.load(); }

void refuse_on_this_thread(bool refuse) { refused = refuse; }

}  // namespace alloc_peak

void* operator new(std::size_t n) {
    if (void* p = counted(n)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
    if (void* p = counted(n)) return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return counted(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return counted(n); }
void operator delete(void* p) noexcept { uncounted(p); }
void operator delete[](void* p) noexcept { uncounted(p); }
void operator delete(void* p, std::size_t) noexcept { uncounted(p); }
void operator delete[](void* p, std::size_t) noexcept { uncounted(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { uncounted(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { uncounted(p); }
