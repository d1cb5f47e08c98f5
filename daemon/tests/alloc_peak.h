// The most memory the test process holds through operator new, counted from a mark: the
// peak a piece of code reaches on its way, which the allocator's own counts (mallinfo2)
// cannot show once the memory is given back. Linking this unit replaces the global
// operator new and delete of the test program with counting ones over malloc, which can
// also be made to refuse, so that a test shows what a piece of code does when an
// allocation of its fails.
#pragma once

#include <cstddef>

namespace alloc_peak {

// Starts counting the peak from what is held now.
void mark();
// Bytes held at the highest point since the mark, beyond what was held at it.
std::size_t since_mark();

// While set, operator new refuses every allocation of the calling thread (std::bad_alloc;
// nullptr from the nothrow forms); other threads allocate as before.
void refuse_on_this_thread(bool refuse);

}  // namespace alloc_peak
