// Pattern trie: \patterns and trie packing.
#include "xetex-trie.h"

#include "xetex-stub.h"

namespace qx {

void new_patterns() { not_implemented("new_patterns"); }
trie_opcode new_trie_op(small_number /*d*/, small_number /*n*/, trie_opcode /*v*/) { not_implemented("new_trie_op"); }
trie_pointer trie_node(trie_pointer /*p*/) { not_implemented("trie_node"); }
trie_pointer compress_trie(trie_pointer /*p*/) { not_implemented("compress_trie"); }
void first_fit(trie_pointer /*p*/) { not_implemented("first_fit"); }
void trie_pack(trie_pointer /*p*/) { not_implemented("trie_pack"); }
void trie_fix(trie_pointer /*p*/) { not_implemented("trie_fix"); }
void init_trie() { not_implemented("init_trie"); }

}  // namespace qx
