// Format file: dumping and loading the tables.
//
// The file is a stream of big-endian items without padding: 32-bit integers, 16-bit
// units and 8-byte memory words (the word's little-endian 64-bit value written
// big-endian, so its right half comes first). The writer and the reader below walk the
// same item order; the reader checks every count, position and pointer it is about to
// use as an index before using it, so a damaged or hostile file ends the run with a
// fatal message instead of reading or writing outside a table.
#include "xetex-fmt.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bridge_input.h"
#include "bridge_output.h"
#include "qvcommon/file_kinds.h"
#include "xetex.h"

namespace qx {

namespace {

// Saves the engine's state once a format has been built and restores it at the start of a later
// run. store_fmt_file first tidies the state, then sends table after table through a FormatWriter
// while printing statistics. load_fmt_file checks the header, allocates the tables and runs one
// loader per group through a FormatReader. The loaders' order is fixed by the file and by their
// checks: strings set str_ptr, memory sets lo_mem_max and hi_mem_min, and the hash, font and
// hyphenation loaders test against those.
constexpr char format_magic[4] = {'T', 'T', 'N', 'C'};
// Has to change whenever the item order or a table's layout does, since the loader accepts only an
// equal number.
constexpr int32_t format_serial = 33;
constexpr int32_t format_trailer = 666;
// Upper limit for the stored pool together with the free space added on loading.
constexpr int32_t max_pool_size = 40000000;
constexpr int32_t sup_strings = 2097151;
constexpr int32_t sup_hash_extra = 2097151;
constexpr int32_t sup_font_mem_size = 147483647;
constexpr int32_t lo_mem_max_floor = 1019;
constexpr int32_t lo_mem_max_ceiling = mem_top - 15;  // 4,999,984: the fixed top words stay high
// One above the ceiling of lo_mem_max, so even at both extremes the low and high areas do not
// meet.
constexpr int32_t hi_mem_min_ceiling = mem_top - 14;
// Free blocks start above the statically allocated low words, so a lower rover cannot be genuine.
constexpr int32_t min_rover = lo_mem_stat_max + 1;
constexpr int32_t highest_unicode_plus_one = 0x110000;
constexpr int32_t font_base_number = 0;  // \nullfont

uint16_t swap16(uint16_t v) { return __builtin_bswap16(v); }
uint32_t swap32(uint32_t v) { return __builtin_bswap32(v); }
uint64_t swap64(uint64_t v) { return __builtin_bswap64(v); }

// Allocates n zeroed elements or ends the run, so callers need no null test. The zero fill
// matters: whatever the file does not supply, such as the interiors of free blocks, starts as
// zero.
template <typename T>
T* zeroed(int64_t n) {
    void* p = std::calloc(static_cast<size_t>(n), sizeof(T));
    if (p == nullptr) _tt_abort("failed to allocate %lld bytes", static_cast<long long>(n * static_cast<int64_t>(sizeof(T))));
    return static_cast<T*>(p);
}

// Converts n items of the given width between the machine's order and the file's.
void swap_items(void* items, size_t n, size_t width) {
    // Swapping twice restores the value, so writer and reader share this routine: the serial 33,
    // held as 21 00 00 00, is stored as 00 00 00 21. The copies through memcpy are needed because
    // the writer's buffer gives no alignment; after the 4-byte magic an 8-byte word can start at
    // any multiple of two.
    auto* bytes = static_cast<unsigned char*>(items);
    for (size_t i = 0; i < n; ++i, bytes += width) {
        if (width == 2) {
            uint16_t v;
            std::memcpy(&v, bytes, 2);
            v = swap16(v);
            std::memcpy(bytes, &v, 2);
        } else if (width == 4) {
            uint32_t v;
            std::memcpy(&v, bytes, 4);
            v = swap32(v);
            std::memcpy(bytes, &v, 4);
        } else {
            // Every width other than 2 and 4 is treated as 8, so single bytes must not be sent
            // here; both callers skip width 1.
            uint64_t v;
            std::memcpy(&v, bytes, 8);
            v = swap64(v);
            std::memcpy(bytes, &v, 8);
        }
    }
}

// ---- Writing ----------------------------------------------------------------------

// Collects items in a buffer of the file's byte order and writes it out in large
// pieces; a short write ends the run.
class FormatWriter {
public:
    // Only the pointer to the name is kept, so the string has to outlive the writer.
    FormatWriter(output_handle* out, const char* name) : out_(out), name_(name) { buffer_.reserve(capacity); }

    void items(const void* data, size_t n, size_t width) {
        const auto* bytes = static_cast<const unsigned char*>(data);
        while (n > 0) {
            // Counts whole items only, so no item is split between two writes. After the 4-byte
            // magic an empty megabyte has 1,048,572 bytes left, which is room for 131,071 words;
            // the last 4 bytes stay unused for that width.
            size_t room = (capacity - buffer_.size()) / width;
            if (room == 0) {
                // The count and width passed on serve only the error message; the flush writes
                // whatever has been collected.
                flush(n, width);
                continue;
            }
            size_t take = std::min(room, n);
            size_t at = buffer_.size();
            buffer_.insert(buffer_.end(), bytes, bytes + take * width);
            // The swap is applied to the copy in the buffer, so the live tables keep the machine's
            // order and stay usable during the dump.
            if (width > 1) swap_items(buffer_.data() + at, take, width);
            bytes += take * width;
            n -= take;
        }
    }
    void integer(int32_t v) { items(&v, 1, 4); }
    void words(const void* first, int64_t n) {
        // A count of zero or less writes nothing, which lets callers pass computed lengths of
        // possibly empty ranges.
        if (n > 0) items(first, static_cast<size_t>(n), 8);
    }
    void ints(const int32_t* first, int64_t n) {
        if (n > 0) items(first, static_cast<size_t>(n), 4);
    }
    void units(const uint16_t* first, int64_t n) {
        if (n > 0) items(first, static_cast<size_t>(n), 2);
    }
    // Writes the remaining partial buffer. There is no destructor that does it, so it must be
    // called before the output is closed.
    void finish() { flush(1, 4); }

private:
    // One mebibyte, reserved up front; items() never fills beyond it, so the vector does not have
    // to grow.
    static constexpr size_t capacity = size_t{1} << 20;

    void flush(size_t n, size_t width) {
        if (buffer_.empty()) return;
        if (ttstub_output_write(out_, reinterpret_cast<const char*>(buffer_.data()), buffer_.size()) != buffer_.size())
            _tt_abort("could not write %zu %zu-byte item(s) to %s", n, width, name_);
        buffer_.clear();
    }

    output_handle* out_;
    const char* name_;
    std::vector<unsigned char> buffer_;
};

// Sorts the free blocks of variable-size memory by location, after merging neighbours,
// so that `rover` is the lowest block and the ring rises through memory.
void sort_free_ring() {
    get_node(0x40000000);  // merges adjacent free blocks, allocates nothing
    int32_t p = rlink(rover);
    // Cuts the ring open at rover. The end mark is larger than any location, so the searches below
    // stop at it without a separate end test.
    rlink(rover) = max_halfword;
    int32_t old_rover = rover;
    // An insertion sort over the remaining blocks. For a ring 500, 900, 300 with rover 500, block
    // 900 is linked behind 500, then 300 lies below the head and becomes the new rover, giving
    // 300, 500, 900.
    while (p != old_rover) {
        if (p < rover) {
            int32_t q = p;
            p = rlink(q);
            rlink(q) = rover;
            rover = q;
        } else {
            int32_t q = rover;
            while (rlink(q) < p) q = rlink(q);
            int32_t r = rlink(p);
            rlink(p) = rlink(q);
            rlink(q) = p;
            p = r;
        }
    }
    // Only the right links were maintained while sorting; this pass rebuilds the left links and
    // closes the ring again.
    p = rover;
    while (rlink(p) != max_halfword) {
        llink(rlink(p)) = p;
        p = rlink(p);
    }
    rlink(p) = rover;
    llink(rover) = p;
}

// Compares the entire word, as needed where type, level and equivalent all count.
bool same_word(int32_t a, int32_t b) { return std::memcmp(&eqtb[a], &eqtb[b], sizeof(memory_word)) == 0; }
// Compares the value half alone. The loader repeats the last written word as a whole, so the other
// half of repeated entries comes from that word.
bool same_value(int32_t a, int32_t b) { return eqtb[a].b32.s1 == eqtb[b].b32.s1; }

// Writes eqtb[from .. to] as runs: a count of distinct entries, those entries, and a
// count of further copies of the last one. `same` says which neighbours are equal.
void dump_equivalents(FormatWriter& w, int32_t from, int32_t to, bool (*same)(int32_t, int32_t)) {
    // For the values 7 7 7 5 the output is 1, the entry 7, 2, then 1, the entry 5, 0: one distinct
    // entry with two further copies, then one with none.
    int32_t k = from;
    while (k <= to) {
        int32_t j = k;
        while (j < to && !same(j, j + 1)) ++j;
        int32_t l;
        // No equal neighbours were found up to the end, so the last run has no copies. Runs never
        // pass `to`, which keeps the two regions dumped by separate calls apart.
        if (j >= to) {
            l = to + 1;
            j = to;
        } else {
            ++j;
            l = j;
            while (j < to && same(j, j + 1)) ++j;
        }
        w.integer(l - k);
        w.words(&eqtb[k], l - k);
        k = j + 1;
        w.integer(k - l);
    }
}

void print_plural(int32_t n, const char* one, const char* many) {
    print_int(n);
    print_cstr(n == 1 ? one : many);
}

}  // namespace

void store_fmt_file() {
    // Inside a group the table of equivalents holds local values, and the save stack that would
    // undo them is not part of the file.
    if (save_ptr != 0) {
        error_here_with_diagnostic("You can't dump inside a group");
        set_help_lines({"`{...\\dump}' is a no-no."});
        post_error_message(true);
        _tt_abort("\\dump inside a group");
    }

    // The identification is composed by printing into the string pool; the selector must be set
    // back before anything is meant for the terminal or log again.
    selector = new_string;
    print_cstr(" (preloaded format=");
    print(job_name);
    print_char(' ');
    print_int(int_par(year_code));
    print_char('.');
    print_int(int_par(month_code));
    print_char('.');
    print_int(int_par(day_code));
    print_char(')');
    selector = interaction == batch_mode ? log_only : term_and_log;
    if (pool_ptr >= pool_size) overflow("pool size", pool_size - init_pool_ptr);
    format_ident = make_string();

    pack_job_name(".fmt");
    output_handle* out = ttstub_output_open_format(name_of_file, 0);
    if (out == nullptr) _tt_abort("cannot open format output file \"%s\"", name_of_file);
    // Copied because name_of_file is a shared global, while the writer refers to its name for as
    // long as it lives.
    std::string file_name = name_of_file;

    print_nl_cstr("Beginning to dump on file ");
    str_number full = make_name_string();
    print(full);
    // The file name was needed only for the message. If it is the newest string it is taken off
    // the pool again, so that it does not end up in the format.
    if (full == str_ptr - 1 && full >= first_pool_string) {
        --str_ptr;
        pool_ptr = str_start[str_ptr - first_pool_string];
    }
    print_nl_cstr("");
    print(format_ident);

    FormatWriter w(out, file_name.c_str());
    w.items(format_magic, 4, 1);
    w.integer(format_serial);
    w.integer(hash_high);
    while (pseudo_files != null_pointer) pseudo_close();
    // The loader compares these four sizes with its own and rejects the file on any difference,
    // since indices and hash positions stored later depend on them.
    w.integer(mem_top);
    w.integer(eqtb_size);
    w.integer(hash_prime);
    w.integer(hyph_prime);

    // Strings.
    w.integer(pool_ptr);
    w.integer(str_ptr);
    // One start more than there are strings: the extra entry marks the end of the last one, as
    // lengths are differences of neighbouring starts.
    w.ints(str_start, int64_t{str_ptr} - first_pool_string + 1);
    w.units(str_pool, pool_ptr);
    print_ln();
    print_int(str_ptr);
    print_cstr(" strings of total length ");
    print_int(pool_ptr);

    // Dynamic memory: everything but the interiors of free blocks.
    sort_free_ring();
    var_used = 0;
    w.integer(lo_mem_max);
    w.integer(rover);
    w.ints(sa_root, sa_mark_root);
    int32_t p = mem_bot;
    int32_t q = rover;
    int64_t x = 0;
    // Each round writes the used words up to a free block together with its two header words, then
    // jumps over the rest of the block. With p 2000 and a block of 100 words at 2500, words 2000
    // to 2501 are written, var_used grows by 500 and p becomes 2600. This needs the rising order
    // made by sort_free_ring.
    do {
        w.words(&mem[p], int64_t{q} + 2 - p);
        x += int64_t{q} + 2 - p;
        var_used += q - p;
        p = q + node_size(q);
        q = rlink(q);
    } while (q != rover);
    // The word at lo_mem_max itself is written below but not counted as used.
    var_used += lo_mem_max - p;
    w.words(&mem[p], int64_t{lo_mem_max} + 1 - p);
    x += int64_t{lo_mem_max} + 1 - p;
    w.integer(hi_mem_min);
    w.integer(avail);
    w.words(&mem[hi_mem_min], int64_t{mem_end} + 1 - hi_mem_min);
    x += int64_t{mem_end} + 1 - hi_mem_min;
    dyn_used = mem_end + 1 - hi_mem_min;
    // Nodes on the avail list are written with the rest of high memory; they are only subtracted
    // from the usage count.
    for (int32_t a = avail; a != null_pointer; a = link(a)) --dyn_used;
    w.integer(var_used);
    w.integer(dyn_used);
    print_ln();
    print_int(static_cast<int32_t>(x));
    print_cstr(" memory locations dumped; current usage is ");
    print_int(var_used);
    print_char('&');
    print_int(dyn_used);

    // The table of equivalents.
    dump_equivalents(w, active_base, int_base - 1, same_word);
    dump_equivalents(w, int_base, eqtb_size, same_value);
    w.words(&eqtb[eqtb_size + 1], hash_high);
    w.integer(par_loc);
    w.integer(write_loc);
    w.words(prim, prim_size + 1);

    // The hash table.
    w.integer(hash_used);
    // Begins with the slots that are written in bulk, those above hash_used and the extra area;
    // the loop then adds each occupied slot below.
    cs_count = frozen_control_sequence - 1 - hash_used + hash_high;
    for (int32_t h = hash_base; h <= hash_used; ++h) {
        // Empty slots are left out, so each entry carries its index. The loader stops once it has
        // read the entry at hash_used, which is why that slot must be occupied.
        if (hash[h].text == 0) continue;
        w.integer(h);
        w.words(&hash[h], 1);
        ++cs_count;
    }
    w.words(&hash[hash_used + 1], int64_t{undefined_control_sequence} - 1 - hash_used);
    if (hash_high > 0) w.words(&hash[eqtb_size + 1], hash_high);
    w.integer(cs_count);
    print_ln();
    print_int(cs_count);
    print_cstr(" multiletter control sequences");

    // Fonts.
    w.integer(fmem_ptr);
    w.words(font_info, fmem_ptr);
    w.integer(font_ptr);
    // Font 0 is included, hence one entry more than font_ptr. The arrays follow in exactly the
    // order load_fonts reads them.
    int64_t fonts = int64_t{font_ptr} + 1;
    w.words(font_check, fonts);
    w.ints(font_size, fonts);
    w.ints(font_dsize, fonts);
    w.ints(font_params, fonts);
    w.ints(hyphen_char, fonts);
    w.ints(skew_char, fonts);
    w.ints(font_name, fonts);
    w.ints(font_area, fonts);
    w.units(font_bc, fonts);
    w.units(font_ec, fonts);
    w.ints(char_base, fonts);
    w.ints(width_base, fonts);
    w.ints(height_base, fonts);
    w.ints(depth_base, fonts);
    w.ints(italic_base, fonts);
    w.ints(lig_kern_base, fonts);
    w.ints(kern_base, fonts);
    w.ints(exten_base, fonts);
    w.ints(param_base, fonts);
    w.ints(font_glue, fonts);
    w.ints(bchar_label, fonts);
    w.ints(font_bchar, fonts);
    w.ints(font_false_bchar, fonts);
    for (int32_t k = font_base_number; k <= font_ptr; ++k) {
        print_nl_cstr("\\font");
        print_esc(hash[font_id_base + k].text);
        print_char('=');
        // Such fonts depend on run-time data that is not among the arrays written above, so each
        // one is reported as an error.
        if (is_native_font(k) || font_mapping[k] != nullptr) {
            print_file_name(font_name[k], empty_string, empty_string);
            error_here_with_diagnostic("Can't \\dump a format with native fonts or font-mappings");
            set_help_lines({"You really, really don't want to do this.", "It won't work, and only confuses me.",
                            "(Load them at runtime, not as part of the format file.)"});
            error();
        } else {
            print_file_name(font_name[k], font_area[k], empty_string);
        }
        if (font_size[k] != font_dsize[k]) {
            print_cstr(" at ");
            print_scaled(font_size[k]);
            print_cstr("pt");
        }
    }
    print_ln();
    // The first seven words are left out of the reported count; the loader insists on at least
    // that many.
    print_int(fmem_ptr - 7);
    print_cstr(" words of font info for ");
    print_plural(font_ptr - font_base_number, " preloaded font", " preloaded fonts");

    // Hyphenation exceptions.
    if (hyph_next <= hyph_prime) hyph_next = hyph_size;
    w.integer(hyph_count);
    w.integer(hyph_next);
    for (int32_t k = 0; k <= hyph_size; ++k) {
        if (hyph_word[k] == 0) continue;
        // Slot and link share one integer: slot 12 with link 310 gives 12 + 65536 * 310 =
        // 20316172. Unpacking works only while the slot number stays below 65536. The number of
        // occupied slots must equal hyph_count, because the loader reads that many triples.
        w.integer(k + 65536 * hyph_link[k]);
        w.integer(hyph_word[k]);
        w.integer(hyph_list[k]);
    }
    print_ln();
    print_plural(hyph_count, " hyphenation exception", " hyphenation exceptions");

    // The pattern trie.
    if (trie_not_ready) init_trie();
    w.integer(trie_max);
    w.integer(hyph_start);
    w.ints(trie_trl, int64_t{trie_max} + 1);
    w.ints(trie_tro, int64_t{trie_max} + 1);
    w.units(trie_trc, int64_t{trie_max} + 1);
    w.integer(max_hyph_char);
    w.integer(trie_op_ptr);
    // Operations are numbered from 1, so element 0 is skipped here and in the loader. The cast
    // only reinterprets the 16-bit entries so that they can be written as units.
    w.units(reinterpret_cast<const uint16_t*>(&hyf_distance[1]), trie_op_ptr);
    w.units(reinterpret_cast<const uint16_t*>(&hyf_num[1]), trie_op_ptr);
    w.units(&hyf_next[1], trie_op_ptr);
    print_nl_cstr("Hyphenation trie of length ");
    print_int(trie_max);
    print_cstr(" has ");
    print_plural(trie_op_ptr, " op", " ops");
    print_cstr(" out of ");
    print_int(trie_op_size);
    // Languages go out in descending order, and the loader depends on it both for its check and
    // for working out op_start.
    for (int32_t k = 255; k >= 0; --k) {
        if (trie_used[k] == 0) continue;
        print_nl_cstr("  ");
        print_int(trie_used[k]);
        print_cstr(" for language ");
        print_int(k);
        w.integer(k);
        w.integer(trie_used[k]);
    }

    w.integer(format_trailer);
    // Must come before the close, or the last partly filled buffer would be missing from the file.
    w.finish();
    ttstub_output_close(out);
}

// ---- Loading ----------------------------------------------------------------------

namespace {

// Reads items through a window of the format file; a short read ends the run with
// the item it was reading.
class FormatReader {
public:
    FormatReader(input_handle* in, const char* name) : in_(in), name_(name) {}

    // Copies the request piece by piece, refilling the window as often as needed. Byte order is
    // converted only after all of it has arrived, since an item can straddle two windows.
    void items(void* data, size_t n, size_t width) {
        auto* out = static_cast<unsigned char*>(data);
        size_t total = n * width;
        while (total > 0) {
            // An empty window with nothing left to read is the end of the file; the message names
            // the whole request, not the part still missing.
            if (at_ == fill_ && !refill(n, width)) short_read(n, width);
            size_t chunk = std::min(total, fill_ - at_);
            std::memcpy(out, window_.data() + at_, chunk);
            at_ += chunk;
            out += chunk;
            total -= chunk;
        }
        if (width > 1) swap_items(data, n, width);
    }
    int32_t integer() {
        int32_t v;
        items(&v, 1, 4);
        return v;
    }
    void words(void* first, int64_t n) {
        if (n > 0) items(first, static_cast<size_t>(n), 8);
    }
    void ints(int32_t* first, int64_t n) {
        if (n > 0) items(first, static_cast<size_t>(n), 4);
    }
    void units(uint16_t* first, int64_t n) {
        if (n > 0) items(first, static_cast<size_t>(n), 2);
    }
    const char* name() const { return name_; }

private:
    bool refill(size_t n, size_t width) {
        // The window is allocated on the first read and then reused.
        if (window_.empty()) window_.resize(size_t{1} << 20);
        // Fewer bytes than asked for are acceptable; fill_ records how many are valid.
        ssize_t got = ttstub_input_read(in_, reinterpret_cast<char*>(window_.data()), window_.size());
        if (got < 0) short_read(n, width);
        at_ = 0;
        fill_ = static_cast<size_t>(got);
        return got > 0;
    }
    [[noreturn]] void short_read(size_t n, size_t width) {
        _tt_abort("could not undump %zu %zu-byte item(s) from %s", n, width, name_);
    }

    input_handle* in_;
    const char* name_;
    std::vector<unsigned char> window_;
    // at_ is the next unread byte and fill_ the end of the valid ones, with at_ <= fill_. Equal
    // values mean an empty window, which is also the starting state.
    size_t at_ = 0;
    size_t fill_ = 0;
};

[[noreturn]] void bad_format() { _tt_abort("fatal format file error"); }

// An integer item that must lie in lo..hi.
int32_t checked(FormatReader& r, int64_t lo, int64_t hi) {
    // The bounds are inclusive and 64 bits wide, so a caller can pass a sum such as lo_mem_max + 1
    // without overflow.
    int32_t v = r.integer();
    if (v < lo || v > hi) bad_format();
    return v;
}

// Checks an array read from the format: each entry in lo..hi.
void check_range(const int32_t* a, int64_t n, int64_t lo, int64_t hi) {
    for (int64_t i = 0; i < n; ++i) {
        if (a[i] < lo || a[i] > hi)
            _tt_abort("item %u (=%ld) of .fmt array at %lx <%ld or >%ld", static_cast<unsigned>(i), static_cast<long>(a[i]),
                      static_cast<unsigned long>(reinterpret_cast<uintptr_t>(a)), static_cast<long>(lo), static_cast<long>(hi));
    }
}

void check_upper(const int32_t* a, int64_t n, int64_t hi) {
    for (int64_t i = 0; i < n; ++i) {
        if (a[i] > hi)
            _tt_abort("Item %u (=%ld) of .fmt array at %lx >%ld", static_cast<unsigned>(i), static_cast<long>(a[i]),
                      static_cast<unsigned long>(reinterpret_cast<uintptr_t>(a)), static_cast<long>(hi));
    }
}

// A pointer into memory: null or a location from lo to hi.
bool pointer_within(int32_t p, int32_t lo, int32_t hi) { return p == null_pointer || (p >= lo && p <= hi); }

// Hash entries are followed by their `next` links and printed through their texts:
// a link must stay inside the hash and a text must name an existing string.
void check_hash_entries(const hash_entry* entries, int64_t n) {
    for (int64_t i = 0; i < n; ++i) {
        int32_t next = entries[i].next;
        if (next != 0 && (next < hash_base || next > hash_top)) bad_format();
        if (entries[i].text < 0 || entries[i].text >= str_ptr) bad_format();
    }
}

void load_strings(FormatReader& r) {
    pool_ptr = r.integer();
    if (pool_ptr < 0) bad_format();
    // The free space is subtracted from the limit rather than added to the count read from the
    // file, so the test itself cannot overflow.
    if (pool_ptr > max_pool_size - pool_free) _tt_abort("must increase string_pool_size");
    // Guarantees pool_free unused units after the loaded text, even if the configured pool was
    // smaller.
    pool_size = std::max(pool_size, pool_free + pool_ptr);

    str_ptr = r.integer();
    if (str_ptr < first_pool_string) bad_format();
    if (str_ptr > sup_strings - strings_free) _tt_abort("must increase sup_strings");
    max_strings = std::max(max_strings, strings_free + str_ptr);
    str_start = zeroed<pool_pointer>(int64_t{max_strings} + 1);
    int64_t starts = int64_t{str_ptr} - first_pool_string + 1;
    r.ints(str_start, starts);
    // Each start is a position in the pool, so pool_ptr itself is allowed: it is where the last
    // string ends.
    check_range(str_start, starts, 0, pool_ptr);
    // Lengths are differences of neighbouring starts: they must not be negative.
    for (int64_t i = 1; i < starts; ++i)
        if (str_start[i] < str_start[i - 1]) bad_format();
    str_pool = zeroed<UTF16_code>(int64_t{pool_size} + 1);
    r.units(str_pool, pool_ptr);
    // Marks where the format's strings end and the run's own begin; the overflow message for the
    // pool subtracts init_pool_ptr to report only the latter's space.
    init_str_ptr = str_ptr;
    init_pool_ptr = pool_ptr;
}

void load_memory(FormatReader& r) {
    lo_mem_max = checked(r, lo_mem_max_floor, lo_mem_max_ceiling);
    rover = checked(r, min_rover, lo_mem_max);
    for (int32_t k = 0; k < sa_mark_root; ++k) {
        sa_root[k] = r.integer();
        if (!pointer_within(sa_root[k], mem_bot, lo_mem_max)) bad_format();
    }
    // The free ring rises through memory from rover; each block has at least its two
    // header words, which are read with the used words below it.
    int32_t p = mem_bot;
    int32_t q = rover;
    do {
        // Ensures a positive word count and that both header words of the block lie within low
        // memory before anything is read into it.
        if (q < p || q + 1 > lo_mem_max) bad_format();
        r.words(&mem[p], int64_t{q} + 2 - p);
        int32_t size = node_size(q);
        // The size comes from the word just read. Limiting it to lo_mem_max - q keeps p at or
        // below lo_mem_max, so the final read after the loop has at least one word.
        if (size < 2 || size > lo_mem_max - q) bad_format();
        p = q + size;
        int32_t next = rlink(q);
        // The next block must lie higher or be rover again, so the walk cannot circle and must
        // end.
        if (next != rover && (next <= q || next > lo_mem_max)) bad_format();
        q = next;
    } while (q != rover);
    r.words(&mem[p], int64_t{lo_mem_max} + 1 - p);

    // Starting above lo_mem_max keeps the two memory areas from overlapping.
    hi_mem_min = checked(r, int64_t{lo_mem_max} + 1, hi_mem_min_ceiling);
    avail = r.integer();
    if (!pointer_within(avail, hi_mem_min, mem_top)) bad_format();
    // The word count below must match the writer's, so a format is expected to have been dumped
    // with mem_end equal to mem_top.
    mem_end = mem_top;
    r.words(&mem[hi_mem_min], int64_t{mem_end} + 1 - hi_mem_min);
    var_used = r.integer();
    dyn_used = r.integer();
}

void load_equivalents(FormatReader& r) {
    // One loop reads what the writer produced in two calls, because the runs of both regions have
    // the same form and follow each other without a gap.
    int32_t k = active_base;
    while (k <= eqtb_size) {
        int32_t n = r.integer();
        // At least one entry per run keeps the loop moving and makes eqtb[k - 1] a loaded word
        // when the copies are filled in. The sum is formed in 64 bits so that a huge count cannot
        // wrap round.
        if (n < 1 || int64_t{k} + n > int64_t{eqtb_size} + 1) bad_format();
        r.words(&eqtb[k], n);
        k += n;
        int32_t m = r.integer();
        if (m < 0 || int64_t{k} + m > int64_t{eqtb_size} + 1) bad_format();
        std::fill(eqtb + k, eqtb + k + m, eqtb[k - 1]);
        k += m;
    }
    r.words(&eqtb[eqtb_size + 1], hash_high);
}

void load_hash(FormatReader& r) {
    par_loc = checked(r, hash_base, hash_top);
    // Derived from par_loc rather than stored in the file.
    par_token = cs_token_flag + par_loc;
    write_loc = checked(r, hash_base, hash_top);
    r.words(prim, prim_size + 1);
    for (const hash_entry& e : prim) {
        // Links in this table refer to the table itself, so they are limited by prim_size and not
        // by the hash bounds.
        if (e.next < 0 || e.next > prim_size || e.text < 0 || e.text > str_ptr) bad_format();
    }

    hash_used = checked(r, hash_base, frozen_control_sequence);
    // One below the first slot, so that hash_base itself passes the rising-index test.
    int32_t p = hash_base - 1;
    do {
        int32_t at = r.integer();
        // Indices must rise strictly and not pass hash_used, so the loop reaches hash_used or ends
        // the run.
        if (at <= p || at > hash_used) bad_format();
        p = at;
        r.words(&hash[p], 1);
        check_hash_entries(&hash[p], 1);
    } while (p != hash_used);
    r.words(&hash[hash_used + 1], int64_t{undefined_control_sequence} - 1 - hash_used);
    check_hash_entries(&hash[hash_used + 1], int64_t{undefined_control_sequence} - 1 - hash_used);
    if (hash_high > 0) {
        r.words(&hash[eqtb_size + 1], hash_high);
        check_hash_entries(&hash[eqtb_size + 1], hash_high);
    }
    cs_count = r.integer();
}

template <typename T>
void allocate_font_array(T*& array) {
    // Sized by font_max rather than by the number of stored fonts, which leaves zeroed slots for
    // fonts loaded later; the extra element is for font 0.
    array = zeroed<T>(int64_t{font_max} + 1);
}

void load_fonts(FormatReader& r) {
    fmem_ptr = r.integer();
    if (fmem_ptr < 7) bad_format();
    if (fmem_ptr > sup_font_mem_size) _tt_abort("must increase font_mem_size");
    // The configured size is raised if the stored font words need more.
    font_mem_size = std::max(font_mem_size, fmem_ptr);
    font_info = zeroed<memory_word>(int64_t{font_mem_size} + 1);
    r.words(font_info, fmem_ptr);

    font_ptr = r.integer();
    if (font_ptr < 0) bad_format();
    if (font_ptr > font_max) _tt_abort("must increase font_max");
    // These first four arrays are not in the file and stay zero for the preloaded fonts.
    allocate_font_array(font_mapping);
    allocate_font_array(font_layout_engine);
    allocate_font_array(font_flags);
    allocate_font_array(font_letter_space);
    allocate_font_array(font_check);
    allocate_font_array(font_size);
    allocate_font_array(font_dsize);
    allocate_font_array(font_params);
    allocate_font_array(font_name);
    allocate_font_array(font_area);
    allocate_font_array(font_bc);
    allocate_font_array(font_ec);
    allocate_font_array(font_glue);
    allocate_font_array(hyphen_char);
    allocate_font_array(skew_char);
    allocate_font_array(bchar_label);
    allocate_font_array(font_bchar);
    allocate_font_array(font_false_bchar);
    allocate_font_array(char_base);
    allocate_font_array(width_base);
    allocate_font_array(height_base);
    allocate_font_array(depth_base);
    allocate_font_array(italic_base);
    allocate_font_array(lig_kern_base);
    allocate_font_array(kern_base);
    allocate_font_array(exten_base);
    allocate_font_array(param_base);

    int64_t fonts = int64_t{font_ptr} + 1;
    r.words(font_check, fonts);
    r.ints(font_size, fonts);
    r.ints(font_dsize, fonts);
    r.ints(font_params, fonts);
    check_range(font_params, fonts, null_pointer, max_halfword);
    r.ints(hyphen_char, fonts);
    r.ints(skew_char, fonts);
    r.ints(font_name, fonts);
    check_upper(font_name, fonts, str_ptr);
    r.ints(font_area, fonts);
    check_upper(font_area, fonts, str_ptr);
    r.units(font_bc, fonts);
    r.units(font_ec, fonts);
    r.ints(char_base, fonts);
    r.ints(width_base, fonts);
    r.ints(height_base, fonts);
    r.ints(depth_base, fonts);
    r.ints(italic_base, fonts);
    r.ints(lig_kern_base, fonts);
    r.ints(kern_base, fonts);
    r.ints(exten_base, fonts);
    r.ints(param_base, fonts);
    r.ints(font_glue, fonts);
    check_range(font_glue, fonts, null_pointer, lo_mem_max);
    r.ints(bchar_label, fonts);
    // The label is used as a position in font_info, so it must lie below fmem_ptr.
    check_range(bchar_label, fonts, 0, fmem_ptr - 1);
    r.ints(font_bchar, fonts);
    // The limit is included because too_big_char stands for the absence of a boundary character.
    check_range(font_bchar, fonts, 0, too_big_char);
    r.ints(font_false_bchar, fonts);
    check_range(font_false_bchar, fonts, 0, too_big_char);
}

void load_hyphenation(FormatReader& r) {
    hyph_count = r.integer();
    if (hyph_count < 0) bad_format();
    if (hyph_count > hyph_size) _tt_abort("must increase hyph_size");
    hyph_next = r.integer();
    if (hyph_next < hyph_prime) bad_format();
    if (hyph_next > hyph_size) _tt_abort("must increase hyph_size");
    int32_t j = 0;
    for (int32_t k = 1; k <= hyph_count; ++k) {
        int32_t packed = r.integer();
        if (packed < 0) bad_format();
        // Undoes the packing done by the writer: 20316172 / 65536 gives link 310, and the
        // remainder is slot 12. Values below 65536 have no link.
        int32_t link_to = packed >= 65536 ? packed / 65536 : 0;
        j = packed >= 65536 ? packed - link_to * 65536 : packed;
        if (j >= hyph_size || link_to > hyph_size) bad_format();
        hyph_link[j] = static_cast<hyph_pointer>(link_to);
        hyph_word[j] = checked(r, 0, str_ptr);
        // An exception's list is a list of one-word nodes of the high memory.
        hyph_list[j] = r.integer();
        if (!pointer_within(hyph_list[j], hi_mem_min, mem_end)) bad_format();
    }
    // Replaces the stored hyph_next by one derived from the last slot read, the highest since the
    // writer goes upward. If that slot lies below hyph_prime - 1, the result is hyph_prime + 1; if
    // it is hyph_size - 1, the result falls back to hyph_prime.
    ++j;
    if (j < hyph_prime) j = hyph_prime;
    hyph_next = j < hyph_size ? j + 1 : hyph_prime;

    trie_max = r.integer();
    if (trie_max < 0) bad_format();
    if (trie_max > trie_size) _tt_abort("must increase trie_size");
    hyph_start = checked(r, 0, trie_max);
    if (trie_trl == nullptr) {
        // Lookups add a character code to a trie link: room for every code above
        // the last link keeps them inside the arrays.
        int64_t room = int64_t{trie_max} + 2 + highest_unicode_plus_one;
        // With trie_max 1000 each array gets 1,115,114 elements, while the largest sum of a link
        // and a character code is 1000 + 1,114,111 = 1,115,111.
        trie_trl = zeroed<trie_pointer>(room);
        trie_tro = zeroed<trie_pointer>(room);
        trie_trc = zeroed<uint16_t>(room);
    }
    r.ints(trie_trl, int64_t{trie_max} + 1);
    for (int32_t k = 0; k <= trie_max; ++k)
        if (trie_trl[k] < 0 || trie_trl[k] > trie_max) bad_format();
    r.ints(trie_tro, int64_t{trie_max} + 1);
    r.units(trie_trc, int64_t{trie_max} + 1);
    max_hyph_char = checked(r, 0, highest_unicode_plus_one);

    trie_op_ptr = r.integer();
    if (trie_op_ptr < 0) bad_format();
    if (trie_op_ptr > trie_op_size) _tt_abort("must increase TRIE_OP_SIZE");
    r.units(reinterpret_cast<uint16_t*>(&hyf_distance[1]), trie_op_ptr);
    r.units(reinterpret_cast<uint16_t*>(&hyf_num[1]), trie_op_ptr);
    r.units(&hyf_next[1], trie_op_ptr);
    for (int32_t k = 1; k <= trie_op_ptr; ++k)
        if (hyf_next[k] > trie_op_ptr) bad_format();
    for (uint16_t& u : trie_used) u = 0;
    // Languages arrive from high to low, so each one's first operation is what remains after
    // taking off its count. With 60 operations, language 5 using 20 and language 0 using 40,
    // op_start[5] becomes 40 and op_start[0] becomes 0.
    int32_t left = trie_op_ptr;
    int32_t previous = 256;
    while (left > 0) {
        // Starting from 256, each language must be lower than the one before, which rules out
        // duplicates and keeps k within 0..255.
        int32_t k = checked(r, 0, previous - 1);
        // At least 1 and at most the remainder, so the counts add up to trie_op_ptr exactly.
        int32_t u = checked(r, 1, left);
        trie_used[k] = static_cast<uint16_t>(u);
        left -= u;
        op_start[k] = left;
        previous = k;
    }
    // The trie is already packed, so init_trie must not be run on it again.
    trie_not_ready = false;
}

}  // namespace

// Returns the result of closing the file. Every failure before that ends the run, so the caller
// never continues with half-filled tables.
int32_t load_fmt_file() {
    // The input position is put back after the open, so opening the format does not disturb it.
    int32_t saved_loc = cur_input.loc;
    input_handle* in = ttstub_input_open(TEX_format_default, static_cast<file_kind>(qv::file_kinds::kFormat), 0);
    cur_input.loc = saved_loc;
    if (in == nullptr) _tt_abort("cannot open the format file \"%s\"", TEX_format_default);
    FormatReader r(in, TEX_format_default);

    char magic[4];
    r.items(magic, 4, 1);
    if (std::memcmp(magic, format_magic, 4) != 0) bad_format();
    int32_t serial = r.integer();
    if (serial != format_serial)
        _tt_abort("format file \"%s\" is of the wrong version: expected %d, found %d", TEX_format_default, format_serial,
                  serial);

    // Read ahead of everything else because the sizes of hash and eqtb depend on it.
    hash_high = checked(r, 0, sup_hash_extra);
    hash_extra = std::max(hash_extra, hash_high);
    eqtb_top = eqtb_size + hash_extra;
    // Without an extra area the hash ends at undefined_control_sequence; otherwise it runs on past
    // eqtb_size up to eqtb_top.
    hash_top = hash_extra == 0 ? undefined_control_sequence : eqtb_top;
    hash = zeroed<hash_entry>(int64_t{hash_top} + 2);
    eqtb = zeroed<memory_word>(int64_t{eqtb_top} + 2);
    eq_type(undefined_control_sequence) = undefined_cs;
    equiv(undefined_control_sequence) = null_pointer;
    eq_level(undefined_control_sequence) = level_zero;
    // Fills the whole extra area with the undefined entry. load_equivalents later overwrites the
    // first hash_high of these, so the rest stay undefined and ready for new names.
    for (int32_t k = eqtb_size + 1; k <= eqtb_top; ++k) eqtb[k] = eqtb[undefined_control_sequence];
    max_reg_num = max_register_number;
    max_reg_help_line = "A register number must be between 0 and 32767.";

    // Compared before mem is allocated, since every stored memory index assumes this size.
    if (r.integer() != mem_top) bad_format();
    cur_list.head = contrib_head;
    cur_list.tail = contrib_head;
    page_tail = page_head;
    mem = zeroed<memory_word>(int64_t{mem_top} + 2);
    if (r.integer() != eqtb_size) bad_format();
    if (r.integer() != hash_prime) bad_format();
    if (r.integer() != hyph_prime) bad_format();

    load_strings(r);
    load_memory(r);
    load_equivalents(r);
    load_hash(r);
    load_fonts(r);
    load_hyphenation(r);

    // Reaching the trailer at exactly this point shows that reader and writer agreed on the number
    // and width of all items before it.
    if (r.integer() != format_trailer) bad_format();
    return ttstub_input_close(in);
}

}  // namespace qx
