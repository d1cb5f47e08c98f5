// The most memory the test process holds through operator new, counted from a mark: the
// peak a piece of code reaches on its way, which the allocator's own counts (mallinfo2)
// cannot show once the memory is given back. Linking this unit replaces the global
// operator new and delete of the test program with counting ones over malloc.
#pragma once

#include <cstddef>

namespace alloc_peak {

// Starts counting the peak from what is held now.
void mark();
// Bytes held at the highest point since the mark, beyond what was held at it.
std::size_t since_mark();

}  // namespace alloc_peak
