// Sparse registers (numbers above 255 and mark classes).
#include "xetex-sparse.h"

#include "xetex-commands.h"
#include "xetex-eqtb.h"
#include "xetex-globals.h"
#include "xetex-memory.h"
#include "xetex-nodes.h"

namespace qx {

namespace {

// Stores registers in one 64-way tree per kind, rooted in sa_root, so memory is spent only on
// numbers in use. A lookup descends through four index nodes to a leaf and leaves the result in
// cur_ptr. Local assignments push the old value on sa_chain, which sa_restore later unwinds for
// the current group level. Reference counts keep a leaf alive while a save entry or a running
// assignment needs it; once the count is back at null_pointer and the value is the default, the
// leaf and its emptied ancestors are freed.
constexpr int32_t mark_kind = sa_mark_root;

// Makes a new child of index node q at slot s.
void add_child(int32_t q, int32_t s, int32_t child) {
    sa_child(q, s) = child;
    ++sa_used(q);
}

}  // namespace

// Leaves the node in cur_ptr with a link up to q, but does not enter it in q; the caller does that
// with add_child, or through sa_root for a root.
void new_index(uint16_t i, int32_t q) {
    cur_ptr = get_node(index_node_size);
    sa_index(cur_ptr) = i;
    sa_used(cur_ptr) = 0;
    link(cur_ptr) = q;
    for (int32_t k = 1; k < index_node_size; ++k) mem[cur_ptr + k] = sa_null;
}

// With w false a missing element yields null_pointer in cur_ptr and nothing is allocated; with w
// true the path is built on the way down.
void find_sa_element(small_number t, int32_t n, bool w) {
    // Base-64 digits, highest first: n = 300 gives 0, 0, 4, 44. The first is not reduced, so n
    // must stay below 0x1000000.
    const int32_t digits[4] = {n / 0x40000, (n / 0x1000) % 64, (n / 64) % 64, n % 64};
    int32_t q = sa_root[t];
    if (q == null_pointer) {
        cur_ptr = null_pointer;
        if (!w) return;
        new_index(static_cast<uint16_t>(t), null_pointer);
        sa_root[t] = cur_ptr;
        q = cur_ptr;
    }
    for (int level = 0; level < 3; ++level) {
        int32_t p = sa_child(q, digits[level]);
        if (p == null_pointer) {
            cur_ptr = null_pointer;
            if (!w) return;
            new_index(static_cast<uint16_t>(digits[level]), q);
            add_child(q, digits[level], cur_ptr);
            p = cur_ptr;
        }
        q = p;
    }
    cur_ptr = sa_child(q, digits[3]);
    if (cur_ptr != null_pointer || !w) return;
    if (t == mark_kind) {
        cur_ptr = get_node(mark_class_node_size);
        for (int32_t k = 1; k < mark_class_node_size; ++k) mem[cur_ptr + k] = sa_null;
    } else {
        if (t <= dimen_val) {
            cur_ptr = get_node(word_node_size);
            sa_int(cur_ptr) = 0;
            sa_num(cur_ptr) = n;
        } else {
            cur_ptr = get_node(pointer_node_size);
            if (t <= mu_val) {
                sa_ptr(cur_ptr) = zero_glue;
                // The leaf shares zero_glue, so it needs its own reference, which delete_sa_ref
                // gives back.
                add_glue_ref(zero_glue);
            } else {
                sa_ptr(cur_ptr) = null_pointer;
            }
        }
        sa_ref(cur_ptr) = null_pointer;
    }
    // Kind and last digit share one number, so comparing with a limit tests the kind and % 64
    // recovers the slot.
    sa_index(cur_ptr) = static_cast<uint16_t>(64 * t + digits[3]);
    sa_lev(cur_ptr) = level_one;
    link(cur_ptr) = q;
    add_child(q, digits[3], cur_ptr);
}

// May free q, so callers do this last. A leaf with a non-default value stays even when its count
// is used up.
void delete_sa_ref(int32_t q) {
    --sa_ref(q);
    if (sa_ref(q) != null_pointer) return;
    int32_t s;
    if (sa_index(q) < dimen_val_limit) {
        if (sa_int(q) != 0) return;
        s = word_node_size;
    } else {
        if (sa_index(q) < mu_val_limit) {
            if (sa_ptr(q) != zero_glue) return;
            delete_glue_ref(zero_glue);
        } else if (sa_ptr(q) != null_pointer) {
            return;
        }
        s = pointer_node_size;
    }
    // Free the leaf, then every index node it leaves empty, upwards.
    do {
        int32_t slot = sa_index(q) % 64;
        int32_t p = q;
        q = link(p);
        free_node(p, s);
        if (q == null_pointer) {
            sa_root[slot] = null_pointer;  // a root's position code is its kind
            return;
        }
        sa_child(q, slot) = null_pointer;
        --sa_used(q);
        s = index_node_size;
    } while (sa_used(q) == 0);
}

// Releases the value but leaves sa_ptr(p) unchanged, so the caller must overwrite it or free the
// node, unless another reference keeps the value alive. Not for integer leaves, whose index would
// pass for glue.
void sa_destroy(int32_t p) {
    if (sa_index(p) < mu_val_limit) {
        delete_glue_ref(sa_ptr(p));
    } else if (sa_ptr(p) != null_pointer) {
        if (sa_index(p) < box_val_limit) flush_node_list(sa_ptr(p));
        else delete_token_ref(sa_ptr(p));
    }
}

void sa_save(int32_t p) {
    // The first save at a new level stacks the outer chain and its level, then starts an empty
    // chain.
    if (cur_level != sa_level) {
        check_save_room();
        save_type(save_ptr) = restore_sa;
        save_level(save_ptr) = sa_level;
        save_index(save_ptr) = sa_chain;
        ++save_ptr;
        sa_chain = null_pointer;
        sa_level = cur_level;
    }
    uint16_t i = sa_index(p);
    int32_t q;
    if (i < dimen_val_limit) {
        if (sa_int(p) == 0) {
            q = get_node(pointer_node_size);
            // A zero needs no value word: this code marks the smaller node, and sa_restore reads
            // it back as 0.
            i = zero_value_code;
        } else {
            q = get_node(word_node_size);
            sa_int(q) = sa_int(p);
        }
        sa_ptr(q) = null_pointer;
    } else {
        q = get_node(pointer_node_size);
        // The pointer moves to the save entry without a new reference, so the caller must replace
        // it in p without destroying it.
        sa_ptr(q) = sa_ptr(p);
    }
    sa_loc(q) = p;
    sa_index(q) = i;
    sa_lev(q) = sa_lev(p);
    link(q) = sa_chain;
    sa_chain = q;
    add_sa_ref(p);
}

// Takes over the caller's reference to e. The added reference keeps p from being freed before the
// final delete_sa_ref.
void sa_def(int32_t p, int32_t e) {
    add_sa_ref(p);
    if (sa_ptr(p) == e) {
        // The value is already in place, so only the surplus reference that came with e is
        // dropped.
        sa_destroy(p);
    } else {
        if (sa_lev(p) == cur_level) sa_destroy(p);
        else sa_save(p);
        sa_lev(p) = cur_level;
        sa_ptr(p) = e;
    }
    delete_sa_ref(p);
}

void sa_w_def(int32_t p, int32_t w) {
    add_sa_ref(p);
    if (sa_int(p) != w) {
        if (sa_lev(p) != cur_level) sa_save(p);
        sa_lev(p) = cur_level;
        sa_int(p) = w;
    }
    delete_sa_ref(p);
}

void gsa_def(int32_t p, int32_t e) {
    add_sa_ref(p);
    sa_destroy(p);
    // level_one makes sa_restore discard values saved earlier for p.
    sa_lev(p) = level_one;
    sa_ptr(p) = e;
    delete_sa_ref(p);
}

void gsa_w_def(int32_t p, int32_t w) {
    add_sa_ref(p);
    sa_lev(p) = level_one;
    sa_int(p) = w;
    delete_sa_ref(p);
}

// Needs a non-empty chain. Entries come off newest first, so a register saved twice in a group
// ends with the older entry's outcome.
void sa_restore() {
    do {
        int32_t p = sa_loc(sa_chain);
        if (sa_lev(p) == level_one) {
            // Assigned globally inside the group: the global value stays.
            if (sa_index(p) >= dimen_val_limit) sa_destroy(sa_chain);
        } else {
            if (sa_index(p) < dimen_val_limit) {
                sa_int(p) = sa_index(sa_chain) < dimen_val_limit ? sa_int(sa_chain) : 0;
            } else {
                sa_destroy(p);
                sa_ptr(p) = sa_ptr(sa_chain);
            }
            sa_lev(p) = sa_lev(sa_chain);
        }
        // Balances the reference taken in sa_save; p may vanish here, so its fields are settled
        // first.
        delete_sa_ref(p);
        int32_t entry = sa_chain;
        sa_chain = link(entry);
        free_node(entry, sa_index(entry) < dimen_val_limit ? word_node_size : pointer_node_size);
    } while (sa_chain != null_pointer);
}

}  // namespace qx
