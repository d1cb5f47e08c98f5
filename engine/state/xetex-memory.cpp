// Dynamic memory: the two allocators, reference counts, node constructors, copying and releasing lists, badness.
#include "xetex-memory.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "xetex-context.h"
#include "xetex-errors.h"
#include "xetex-nodes.h"

namespace qx {

namespace {

// Manages the mem array: one-word cells come from the avail stack or the edges of high memory, and
// larger nodes from a doubly linked ring of free blocks entered at rover. Constructors build on
// get_node, while the flushing and copying routines walk links, recurse into sublists and adjust
// the reference counts of shared glue and token lists. A node in use does not record its size for
// the allocator, so free_node must be given the size get_node was asked for. Glyph data sits
// outside mem in heap blocks on a list of their own.
constexpr int32_t merge_all_request = 0x40000000;  // get_node: merge free blocks, allocate nothing

// Writes to the last word of the node, so get_node calls it only from medium_node_size up; in a
// two-word node that word holds content.
void stamp_synctex(int32_t p, int32_t s) {
    synctex_tag_field(p, s) = cur_input.synctex_tag;
    synctex_line_field(p, s) = line;
}

// Words of a picture node, from its path length.
int32_t picture_words(int32_t p) { return pic_node_words(pic_path_length(p)); }

// Releases the math list held in the info half of a noad field whose type owns one.
void flush_noad_field(int32_t field) {
    if (math_type(field) >= sub_box) flush_node_list(info(field));
}

// The header before each glyph-information block: its place on the list of live blocks.
// The engine runs on one thread; a forked child inherits the list with the blocks.
struct alignas(std::max_align_t) GlyphInfoLink {
    // The alignas rounds the size of this header up to the strictest standard alignment, so the
    // data right behind it is aligned too.
    GlyphInfoLink* prev;
    GlyphInfoLink* next;
};
// The list is circular with this element as sentinel; it points at itself when empty, so linking
// and unlinking need no null tests.
GlyphInfoLink glyph_info_list{&glyph_info_list, &glyph_info_list};
size_t glyph_info_count = 0;

}  // namespace

void* new_glyph_info(size_t bytes) {
    auto* link = static_cast<GlyphInfoLink*>(std::calloc(1, sizeof(GlyphInfoLink) + bytes));
    if (link == nullptr) return nullptr;
    link->prev = &glyph_info_list;
    link->next = glyph_info_list.next;
    glyph_info_list.next->prev = link;
    glyph_info_list.next = link;
    ++glyph_info_count;
    // Callers see only the address behind the header. free_glyph_info steps back by one header, so
    // it must be given exactly this pointer.
    return link + 1;
}

void free_glyph_info(void* info) {
    if (info == nullptr) return;
    auto* link = static_cast<GlyphInfoLink*>(info) - 1;
    link->prev->next = link->next;
    link->next->prev = link->prev;
    --glyph_info_count;
    std::free(link);
}

// Frees the first block until the sentinel points at itself again. Pointers still held in nodes
// dangle afterwards.
void free_all_glyph_info() {
    while (glyph_info_list.next != &glyph_info_list) free_glyph_info(glyph_info_list.next + 1);
}

size_t live_glyph_info_blocks() { return glyph_info_count; }

// Reuses a freed cell first, then extends mem_end upwards, and only then lowers hi_mem_min towards
// the variable-size nodes. Only the link of the cell is set; its info half keeps old contents.
int32_t get_avail() {
    int32_t p = avail;
    if (p != null_pointer) {
        avail = link(avail);
    } else if (mem_end < mem_max) {
        ++mem_end;
        p = mem_end;
    } else {
        --hi_mem_min;
        p = hi_mem_min;
        // The two regions have met, so no cell is left between them.
        if (hi_mem_min <= lo_mem_max) {
            runaway();
            overflow("main memory size", mem_max + 1 - mem_bot);
        }
    }
    link(p) = null_pointer;
    return p;
}

// Finds the tail, then puts the whole list on the avail stack in one splice. It suits one-word
// cells only, and what their info halves point to is not released.
void flush_list(int32_t p) {
    if (p == null_pointer) return;
    int32_t r = p;
    int32_t q;
    do {
        q = r;
        r = link(r);
    } while (r != null_pointer);
    link(q) = avail;
    avail = p;
}

// Searches the ring once from rover; if no block fits, extends lower memory and searches again.
// Apart from the null link and the SyncTeX stamp the node is not initialised, so the constructors
// must fill every field they rely on.
int32_t get_node(int32_t s) {
    for (;;) {
        int32_t p = rover;
        do {
            // Merge the free blocks that follow p, then try to carve s words from its top.
            int32_t q = p + node_size(p);
            while (is_empty(q)) {
                int32_t t = rlink(q);
                // The block at q is about to leave the ring, and rover must stay on a block that
                // is in it.
                if (q == rover) rover = t;
                llink(t) = llink(q);
                rlink(llink(q)) = t;
                q = q + node_size(q);
            }
            int32_t r = q - s;
            // At least two words must remain, since a free block keeps its size and flag in one
            // word and its ring links in the next. With p = 100, size 10 and s = 3, the node is
            // 107 to 109 and the block shrinks to 7 words; its ring links need no change.
            if (r > p + 1) {
                node_size(p) = r - p;
                rover = p;
                link(r) = null_pointer;
                if (s >= medium_node_size) stamp_synctex(r, s);
                return r;
            }
            // An exact fit is taken only if another block stays in the ring, which must never
            // become empty. A remainder of one word fits neither case, and the search goes on.
            if (r == p && rlink(p) != p) {
                rover = rlink(p);
                int32_t t = llink(p);
                llink(rover) = t;
                rlink(t) = rover;
                link(r) = null_pointer;
                if (s >= medium_node_size) stamp_synctex(r, s);
                return r;
            }
            // Stores the merged size even without a fit; the absorbed blocks have already left the
            // ring and are reachable only through p.
            node_size(p) = q - p;
            p = rlink(p);
        } while (p != rover);

        // The merging request ends here after a full round, before lower memory would be extended
        // for it.
        if (s == merge_all_request) return max_halfword;

        if (lo_mem_max + 2 < hi_mem_min && lo_mem_max <= max_halfword - 2) {
            int32_t t;
            // Extends by 1000 words if the gap is wide, otherwise by about half of it: a gap of
            // 100 gives 51 words, so high memory keeps room to grow.
            if (hi_mem_min - lo_mem_max >= 1998) t = lo_mem_max + 1000;
            else t = lo_mem_max + 1 + (hi_mem_min - lo_mem_max) / 2;
            if (t > max_halfword) t = max_halfword;
            // The new block starts at the old boundary word, which until now only marked the end
            // of lower memory.
            int32_t q = lo_mem_max;
            p = llink(rover);
            llink(q) = p;
            rlink(p) = q;
            rlink(q) = rover;
            llink(rover) = q;
            link(q) = empty_flag;
            node_size(q) = t - q;
            lo_mem_max = t;
            // The null link makes the new boundary word look in use, which stops the merging loop
            // above from running past lower memory.
            link(lo_mem_max) = null_pointer;
            info(lo_mem_max) = null_pointer;
            rover = q;
            continue;
        }
        overflow("main memory size", mem_max + 1 - mem_bot);
    }
}

// Inserts the block just before rover without merging; get_node joins neighbours later. The block
// needs at least two words, because its ring links go into the second.
void free_node(int32_t p, int32_t s) {
    node_size(p) = s;
    link(p) = empty_flag;
    int32_t q = llink(rover);
    llink(p) = q;
    rlink(p) = rover;
    llink(rover) = p;
    rlink(q) = p;
}

void delete_token_ref(int32_t p) {
    // A count of null_pointer stands for one reference, so this was the last one and the list
    // goes, head cell included.
    if (token_ref_count(p) == null_pointer) flush_list(p);
    else --token_ref_count(p);
}

void delete_glue_ref(int32_t p) {
    if (glue_ref_count(p) == null_pointer) free_node(p, glue_spec_size);
    else --glue_ref_count(p);
}

int32_t new_null_box() {
    int32_t p = get_node(box_node_size);
    type(p) = hlist_node;
    subtype(p) = 0;
    width(p) = 0;
    depth(p) = 0;
    height(p) = 0;
    shift_amount(p) = 0;
    list_ptr(p) = null_pointer;
    glue_sign(p) = normal;
    glue_order(p) = normal;
    glue_set(p) = 0.0;
    return p;
}

int32_t new_rule() {
    int32_t p = get_node(rule_node_size);
    type(p) = rule_node;
    subtype(p) = 0;
    // The null_flag value marks a running dimension, one to be taken from the enclosing box.
    width(p) = null_flag;
    depth(p) = null_flag;
    height(p) = null_flag;
    return p;
}

int32_t new_ligature(internal_font_number f, UTF16_code c, int32_t q) {
    int32_t p = get_node(small_node_size);
    type(p) = ligature_node;
    font(lig_char(p)) = static_cast<uint16_t>(f);
    character(lig_char(p)) = c;
    // The node takes over list q, which flush_node_list releases together with it.
    lig_ptr(p) = q;
    subtype(p) = 0;
    return p;
}

int32_t ligature_stand_in(int32_t p) {
    mem[lig_trick] = mem[lig_char(p)];
    // Must follow the word copy, which brings lig_ptr into the link half. The next call overwrites
    // the same cell, so the result is short-lived.
    link(lig_trick) = link(p);
    xtx_ligature_present = true;
    return lig_trick;
}

int32_t new_lig_item(UTF16_code c) {
    int32_t p = get_node(small_node_size);
    character(p) = c;
    // No type is set: the character occupies the subtype quarter of the first word, so this is not
    // a node for flush_node_list.
    lig_ptr(p) = null_pointer;
    return p;
}

int32_t new_disc() {
    int32_t p = get_node(small_node_size);
    type(p) = disc_node;
    replace_count(p) = 0;
    pre_break(p) = null_pointer;
    post_break(p) = null_pointer;
    return p;
}

int32_t new_math(scaled w, small_number s) {
    int32_t p = get_node(medium_node_size);
    type(p) = math_node;
    subtype(p) = static_cast<uint16_t>(s);
    width(p) = w;
    return p;
}

int32_t new_spec(int32_t p) {
    int32_t q = get_node(glue_spec_size);
    mem[q] = mem[p];
    // The copied word holds both glue orders but also the count of the source; the new
    // specification starts with a single reference.
    glue_ref_count(q) = null_pointer;
    width(q) = width(p);
    stretch(q) = stretch(p);
    // Also overwrites the line stamp that get_node put into the right half of this last word.
    shrink(q) = shrink(p);
    return q;
}

int32_t new_param_glue(small_number n) {
    int32_t p = get_node(medium_node_size);
    type(p) = glue_node;
    // The subtype tells which parameter the glue came from, shifted by one: parameter 0 gives 1.
    subtype(p) = static_cast<uint16_t>(n + 1);
    leader_ptr(p) = null_pointer;
    int32_t q = glue_par(n);
    glue_ptr(p) = q;
    // The specification is shared with the parameter, so it must not be changed through this node;
    // new_skip_param makes a private one.
    add_glue_ref(q);
    return p;
}

int32_t new_glue(int32_t q) {
    int32_t p = get_node(medium_node_size);
    type(p) = glue_node;
    subtype(p) = normal;
    leader_ptr(p) = null_pointer;
    glue_ptr(p) = q;
    add_glue_ref(q);
    return p;
}

int32_t new_skip_param(small_number n) {
    temp_ptr = new_spec(glue_par(n));
    int32_t p = new_glue(temp_ptr);
    // new_glue counted a second reference, but the node is the sole owner. Without this reset the
    // specification would never be freed. It stays reachable through temp_ptr for changes.
    glue_ref_count(temp_ptr) = null_pointer;
    subtype(p) = static_cast<uint16_t>(n + 1);
    return p;
}

int32_t new_kern(scaled w) {
    int32_t p = get_node(medium_node_size);
    type(p) = kern_node;
    subtype(p) = normal;
    width(p) = w;
    return p;
}

int32_t new_penalty(int32_t m) {
    int32_t p = get_node(medium_node_size);
    type(p) = penalty_node;
    subtype(p) = 0;
    penalty(p) = m;
    return p;
}

// Gives dest a block of its own, 30 bytes for 3 glyphs. If src has none, dest is left untouched,
// so its pointer and count must be set beforehand; a block dest already holds is not freed.
void copy_native_glyph_info(int32_t src, int32_t dest) {
    void* info_block = native_glyph_info_ptr(src);
    if (info_block == nullptr) return;
    int32_t count = native_glyph_count(src);
    size_t bytes = static_cast<size_t>(native_glyph_info_size(count));
    void* copy = new_glyph_info(bytes);
    if (copy == nullptr) overflow("main memory size", mem_max + 1 - mem_bot);
    std::memcpy(copy, info_block, bytes);
    native_glyph_info_ptr(dest) = copy;
    native_glyph_count(dest) = static_cast<uint16_t>(count);
}

// Finds the node whose link is e, starting at s. A null e yields the last node of the list; the
// result is null when s is null or e is not found after s.
int32_t prev_rightmost(int32_t s, int32_t e) {
    if (s == null_pointer) return null_pointer;
    int32_t p = s;
    while (link(p) != e) {
        p = link(p);
        if (p == null_pointer) return null_pointer;
    }
    return p;
}

void flush_node_list(int32_t p) {
    while (p != null_pointer) {
        // Saved first, because freeing p overwrites its link.
        int32_t q = link(p);
        // Must precede the switch: a character cell keeps its font where other nodes keep their
        // type, and it returns to avail rather than to the ring.
        if (is_char_node(p)) {
            link(p) = avail;
            avail = p;
            p = q;
            continue;
        }
        switch (type(p)) {
        case hlist_node:
        case vlist_node:
        case unset_node:
            flush_node_list(list_ptr(p));
            free_node(p, box_node_size);
            break;
        case rule_node:
            free_node(p, rule_node_size);
            break;
        case ins_node:
            flush_node_list(ins_ptr(p));
            delete_glue_ref(split_top_ptr(p));
            free_node(p, ins_node_size);
            break;
        case whatsit_node:
            switch (subtype(p)) {
            case open_node:
                free_node(p, open_node_size);
                break;
            case write_node:
            case special_node:
                delete_token_ref(write_tokens(p));
                free_node(p, write_node_size);
                break;
            case close_node:
            case language_node:
            case pdf_save_pos_node:
                free_node(p, small_node_size);
                break;
            case native_word_node:
            case native_word_node_AT:
                // The block lies outside mem, so freeing the node alone would leave it allocated.
                if (native_glyph_info_ptr(p) != nullptr) {
                    free_glyph_info(native_glyph_info_ptr(p));
                    native_glyph_info_ptr(p) = nullptr;
                    native_glyph_count(p) = 0;
                }
                // The length of the text varies, so the node carries its own size in words.
                free_node(p, native_size(p));
                break;
            case glyph_node:
                free_node(p, glyph_node_size);
                break;
            case pic_node:
            case pdf_node:
                free_node(p, picture_words(p));
                break;
            default:
                confusion("ext3");
            }
            break;
        case glue_node:
            delete_glue_ref(glue_ptr(p));
            if (leader_ptr(p) != null_pointer) flush_node_list(leader_ptr(p));
            free_node(p, medium_node_size);
            break;
        case kern_node:
        case math_node:
        case penalty_node:
        case margin_kern_node:
        case style_node:
            free_node(p, medium_node_size);
            break;
        case ligature_node:
            flush_node_list(lig_ptr(p));
            free_node(p, small_node_size);
            break;
        case mark_node:
            delete_token_ref(mark_ptr(p));
            free_node(p, small_node_size);
            break;
        case disc_node:
            flush_node_list(pre_break(p));
            flush_node_list(post_break(p));
            free_node(p, small_node_size);
            break;
        case adjust_node:
            flush_node_list(adjust_ptr(p));
            free_node(p, small_node_size);
            break;
        case choice_node:
            flush_node_list(display_mlist(p));
            flush_node_list(text_mlist(p));
            flush_node_list(script_mlist(p));
            flush_node_list(script_script_mlist(p));
            free_node(p, style_node_size);
            break;
        case ord_noad:
        case op_noad:
        case bin_noad:
        case rel_noad:
        case open_noad:
        case close_noad:
        case punct_noad:
        case inner_noad:
        case radical_noad:
        case over_noad:
        case under_noad:
        case vcenter_noad:
        case accent_noad:
            flush_noad_field(nucleus(p));
            flush_noad_field(supscr(p));
            flush_noad_field(subscr(p));
            // These kinds differ here only in size; the extra word of a radical or accent is not
            // treated as a list.
            if (type(p) == radical_noad) free_node(p, radical_noad_size);
            else if (type(p) == accent_noad) free_node(p, accent_noad_size);
            else free_node(p, noad_size);
            break;
        case left_noad:
        case right_noad:
            free_node(p, noad_size);
            break;
        case fraction_noad:
            // Both info halves are flushed without a look at the field type, so each must hold a
            // list or null.
            flush_node_list(info(numerator(p)));
            flush_node_list(info(denominator(p)));
            free_node(p, fraction_noad_size);
            break;
        default:
            confusion("flushing");
        }
        p = q;
    }
}

int32_t copy_whatsit(int32_t p) {
    int32_t size;
    int32_t words = -1;  // words copied, when not all of them
    switch (subtype(p)) {
        case open_node:
            size = open_node_size;
            break;
        case write_node:
        case special_node:
            add_token_ref(write_tokens(p));
            size = write_node_size;
            break;
        case close_node:
        case language_node:
            size = small_node_size;
            break;
        case pdf_save_pos_node:
            size = small_node_size;
            words = 1;
            break;
        case native_word_node:
        case native_word_node_AT:
            size = native_size(p);
            break;
        case glyph_node:
            size = glyph_node_size;
            break;
        case pic_node:
        case pdf_node:
            size = picture_words(p);
            break;
        default:
            confusion("ext2");
    }
    const int32_t r = get_node(size);
    // The first word brings along the link of p, so the caller must relink the copy. The SyncTeX
    // stamp, where there is one, is also that of the original.
    for (int32_t k = (words < 0 ? size : words) - 1; k >= 0; --k) mem[r + k] = mem[p + k];
    if (is_native_word(p)) {
        // The word copy left both nodes pointing at one block. Clearing the pointer first ensures
        // that r never owns the block of p, even if the allocation fails.
        native_glyph_info_ptr(r) = nullptr;
        native_glyph_count(r) = 0;
        copy_native_glyph_info(p, r);
    }
    return r;
}

// Builds the copy behind a temporary head cell h, with q as its tail, so the first node needs no
// special case and an empty list gives null. Sublists are copied recursively, while glue
// specifications and token lists are shared and gain a reference.
int32_t copy_node_list(int32_t p) {
    int32_t h = get_avail();
    int32_t q = h;
    while (p != null_pointer) {
        int32_t r;
        int32_t words = 1;  // leading words copied wholesale, counted from word 0
        if (is_char_node(p)) {
            r = get_avail();
        } else {
            switch (type(p)) {
            case hlist_node:
            case vlist_node:
            case unset_node:
                r = get_node(box_node_size);
                mem[r + 7] = mem[p + 7];  // SyncTeX
                mem[r + 6] = mem[p + 6];
                // This word also holds glue sign and order, so it is copied whole and only then
                // gets its own list; in the other order both boxes would share one list.
                mem[r + 5] = mem[p + 5];
                list_ptr(r) = copy_node_list(list_ptr(p));
                words = 5;
                break;
            case rule_node:
                r = get_node(rule_node_size);
                // Leaves out the last word, so the copied rule keeps the fresh stamp from
                // get_node, unlike boxes and glue, which take over the old one.
                words = rule_node_size - 1;
                break;
            case ins_node:
                r = get_node(ins_node_size);
                // Brings over both pointers of the insertion: the split-top glue stays shared and
                // is counted, the list pointer is replaced by a copy.
                mem[r + 4] = mem[p + 4];
                add_glue_ref(split_top_ptr(p));
                ins_ptr(r) = copy_node_list(ins_ptr(p));
                words = ins_node_size - 1;
                break;
            case whatsit_node:
                r = copy_whatsit(p);
                // copy_whatsit has already filled the node, including its new glyph pointer, which
                // a second word copy would undo.
                words = 0;
                break;
            case glue_node:
                r = get_node(medium_node_size);
                add_glue_ref(glue_ptr(p));
                mem[r + 2] = mem[p + 2];  // SyncTeX
                glue_ptr(r) = glue_ptr(p);
                leader_ptr(r) = copy_node_list(leader_ptr(p));
                break;
            case kern_node:
            case math_node:
            case penalty_node:
            case margin_kern_node:
                r = get_node(medium_node_size);
                words = medium_node_size;
                break;
            case ligature_node:
                r = get_node(small_node_size);
                mem[lig_char(r)] = mem[lig_char(p)];
                lig_ptr(r) = copy_node_list(lig_ptr(p));
                break;
            case disc_node:
                r = get_node(small_node_size);
                pre_break(r) = copy_node_list(pre_break(p));
                post_break(r) = copy_node_list(post_break(p));
                break;
            case mark_node:
                r = get_node(small_node_size);
                add_token_ref(mark_ptr(p));
                words = small_node_size;
                break;
            case adjust_node:
                r = get_node(small_node_size);
                adjust_ptr(r) = copy_node_list(adjust_ptr(p));
                break;
            default:
                // Noads, style and choice nodes have no case above, so a list that still contains
                // them ends up here.
                confusion("copying");
            }
        }
        while (words > 0) {
            --words;
            mem[r + words] = mem[p + words];
        }
        // Also replaces the link that the previous copy inherited from its original; the last one
        // is cleared after the loop.
        link(q) = r;
        q = r;
        p = link(p);
    }
    link(q) = null_pointer;
    q = link(h);
    // Returns the temporary head cell straight to the avail stack.
    link(h) = avail;
    avail = h;
    return q;
}

// Approximates 100(t/s)^3, capped at inf_bad, for a nonnegative t. Here r is about 297t/s, and 297
// cubed over 2^18 is close to 100: t = s gives r = 297 and badness 100, t = 2s gives 594 and 800.
int32_t badness(scaled t, scaled s) {
    if (t == 0) return 0;
    if (s <= 0) return inf_bad;
    int32_t r;
    // The largest t for which t * 297 still fits in 32 bits: the product is 2147483448. Beyond it
    // s is divided instead, at some loss of precision.
    if (t <= 7230584) {
        r = (t * 297) / s;
    } else if (s >= 1663497) {
        r = t / (s / 297);
    } else {
        // Here t/s is above 4.3, which would put r past the limit below anyway.
        return inf_bad;
    }
    // The cube of 1290 still fits in 32 bits with the rounding term added, giving 8189; the cube
    // of 1291 would overflow.
    if (r > 1290) return inf_bad;
    return (r * r * r + 0x20000) / 0x40000;
}

}  // namespace qx
