// Hyphenation: ligature reconstitution, exceptions.
#pragma once

#include <cstddef>
#include <cstdint>
#include "xetex-core.h"

namespace qx {

// hyph_index for cur_lang: its saved hyphenation codes in the trie, or 0 (\lccode holds).
void set_hyph_index();
// Offers the word after glue node cur_p to the hyphenator (the line breaker's
// hyphenating passes): discretionaries are inserted where it may break.
void hyphenate_following_word();
small_number reconstitute(small_number j, small_number n, int32_t bchar, int32_t hchar);
void new_hyph_exceptions();
int32_t max_hyphenatable_length();

}  // namespace qx
