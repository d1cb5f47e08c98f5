// Font map reader.
//
// One entry per line: the TeX name, then unless the next field starts with
// "<" a PostScript name, then any number of fields, each after blanks:
//   "text"            special instructions (the last one wins)
//   < [name           a font file, or an encoding file when the name ends in
//                     ".enc" (the last of each kind wins); "<<" keeps one "<"
//                     in the name
// Empty lines and "%" comment lines are skipped, and so is every line with a
// field of any other form (other map syntaxes, trailing comments).
#include "tex_fontmap.h"

#include <cstring>

namespace {

// A carriage return counts as blank, so lines ending in CR LF parse like the others.
bool blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

struct entry_list {
    tex_fontmap_entry* items = nullptr;
    int32_t count = 0;
    int32_t capacity = 0;
};

// The capacity starts at 128 and doubles, so it stays a power of two; tex_fontmap_load relies on
// this when it sizes the hash table.
void add(qvl_ctx* ctx, entry_list& list, const tex_fontmap_entry& e) {
    if (list.count == list.capacity) {
        int32_t cap = list.capacity ? list.capacity * 2 : 128;
        list.items = static_cast<tex_fontmap_entry*>(qvl_realloc(ctx, list.items, size_t(cap) * sizeof e));
        list.capacity = cap;
    }
    list.items[list.count++] = e;
}

// Parses the line [p, end) (its end already NUL); false when it gives no entry.
bool parse_line(char* p, char* end, tex_fontmap_entry& e) {
    // Clears what an earlier line left behind. The strings set below are not copied: they point
    // into the line, and each is ended by a NUL written over the delimiter after it.
    e = tex_fontmap_entry{};
    while (p < end && blank(*p)) p++;
    if (p == end || *p == '%') return false;
    char* name = p;
    while (p < end && !blank(*p)) p++;
    // A name that runs up to the end of the line gives no entry; with a blank after it, the entry
    // gets an empty PostScript name.
    if (p == end) return false;
    *p++ = 0;
    e.tex_name = name;
    while (p < end && blank(*p)) p++;
    if (p == end) {
        e.ps_name = end;  // the empty name
        return true;
    }
    bool separated = true;  // the blank after the previous field was seen
    // When the field starts with "<", ps_name stays NULL, which differs from the empty name above.
    if (*p != '<') {
        e.ps_name = p;
        while (p < end && !blank(*p)) p++;
        if (p < end) *p++ = 0;
    }
    for (;;) {
        while (p < end && blank(*p)) {
            p++;
            separated = true;
        }
        if (p == end) return true;
        if (!separated) return false;
        separated = false;
        if (*p == '"') {
            // Searches for the closing quote directly, since the instructions may contain blanks.
            char* close = static_cast<char*>(std::memchr(p + 1, '"', size_t(end - p - 1)));
            if (!close) return false;
            *close = 0;
            e.special = p + 1;
            p = close + 1;
        } else if (*p == '<') {
            p++;
            while (p < end && blank(*p)) p++;
            if (p < end && *p == '[') p++;
            char* word = p;
            while (p < end && !blank(*p)) p++;
            const size_t n = size_t(p - word);
            if (n == 0) return false;
            if (p < end) {
                *p++ = 0;
                // The blank after the word has just been overwritten and stepped over, so the loop
                // above cannot see it any more.
                separated = true;
            }
            // The length test keeps word + n - 4 inside the word. For "8r.enc", n is 6 and the
            // comparison starts at offset 2.
            if (n > 3 && std::memcmp(word + n - 4, ".enc", 4) == 0)
                e.encoding = word;
            else
                e.font_file = word;
        } else {
            return false;
        }
    }
}

}  // namespace

// Loading and lookup must use the same hash. Bytes are taken as unsigned, so the result does not
// depend on the sign of char; "ab" gives 97 * 65599 + 98 = 6363201 before the final
// multiplication. Overflow wraps, as usual for unsigned types.
uint64_t tex_fontmap_hash(const char* name, size_t length) {
    uint64_t h = 0;
    for (size_t i = 0; i < length; i++) h = h * 65599u + static_cast<unsigned char>(name[i]);
    return h * 0x9e3779b1u;
}

// Reads all streams into one buffer, cuts it into lines, collects the entries in a list and then
// builds the hash table from it. NULL streams are skipped, and the streams are not closed here.
tex_fontmap* tex_fontmap_load(qvl_ctx* ctx, qvl_stream* const* streams, int count) {
    tex_fontmap* map = static_cast<tex_fontmap*>(qvl_calloc(ctx, 1, sizeof(tex_fontmap)));
    entry_list list;
    qvl_try(ctx) {
        map->text = qvl_buffer_new(ctx, 1 << 20);
        for (int i = 0; i < count; i++) {
            if (!streams[i]) continue;
            unsigned char chunk[65536];
            size_t got;
            while ((got = qvl_stream_read(ctx, streams[i], chunk, sizeof chunk)) > 0)
                qvl_buffer_append_data(ctx, map->text, chunk, got);
            // Keeps a last line without a newline from joining the first line of the next stream.
            qvl_buffer_append_byte(ctx, map->text, '\n');
        }
        qvl_buffer_append_byte(ctx, map->text, 0);

        // Taken only after the last append, because a growing buffer may move. From here on the
        // text must stay in place, as the entries point into it.
        char* text = reinterpret_cast<char*>(map->text->data);
        char* const stop = text + map->text->len - 1;
        for (char* line = text; line < stop;) {
            char* eol = static_cast<char*>(std::memchr(line, '\n', size_t(stop - line)));
            if (!eol) eol = stop;
            *eol = 0;
            tex_fontmap_entry e;
            if (parse_line(line, eol, e)) {
                e.hash = tex_fontmap_hash(e.tex_name, std::strlen(e.tex_name));
                add(ctx, list, e);
            }
            line = eol + 1;
        }

        int32_t size = list.capacity ? list.capacity : 128;
        // Leaves free slots, without which a probe for an unknown name would not end. With 120
        // entries and a capacity of 128, 120 + 30 exceeds 128 and the table gets 256 slots; with
        // 100 entries, 125 fits.
        if (size < list.count + list.count / 4) size *= 2;
        map->table = static_cast<tex_fontmap_entry*>(qvl_calloc(ctx, size_t(size), sizeof(tex_fontmap_entry)));
        // The size is a power of two, so masking with size - 1 does the work of a modulo.
        map->mask = size - 1;
        for (int32_t i = 0; i < list.count; i++) {
            tex_fontmap_entry carried = list.items[i];
            uint32_t slot = uint32_t(carried.hash & uint64_t(map->mask));
            while (map->table[slot].tex_name) {
                tex_fontmap_entry& occupant = map->table[slot];
                // The entry with the lower home slot takes the place, and the other one is carried
                // on. If the carried entry has home 4 and the occupant home 5, they swap, and the
                // search goes on for the occupant. Duplicate names all stay in the table.
                if ((carried.hash & uint64_t(map->mask)) < (occupant.hash & uint64_t(map->mask)))
                    std::swap(carried, occupant);
                slot = (slot + 1) & uint32_t(map->mask);
            }
            map->table[slot] = carried;
        }
    }
    // Frees the list and the unfinished map before passing the error on, so the caller gets
    // nothing to release.
    qvl_catch(ctx) {
        qvl_free(ctx, list.items);
        tex_fontmap_free(ctx, map);
        qvl_rethrow(ctx);
    }
    qvl_free(ctx, list.items);
    return map;
}

// Probes from the home slot up to the first empty one. The full hash is compared first, which
// spares most string comparisons. The entry belongs to the map and is valid until the map is
// freed.
const tex_fontmap_entry* tex_fontmap_lookup(const tex_fontmap* map, const char* name) {
    if (!map || !map->table) return nullptr;
    const size_t length = std::strlen(name);
    const uint64_t hash = tex_fontmap_hash(name, length);
    for (uint32_t slot = uint32_t(hash & uint64_t(map->mask)); map->table[slot].tex_name;
         slot = (slot + 1) & uint32_t(map->mask)) {
        const tex_fontmap_entry& e = map->table[slot];
        if (e.hash == hash && std::strcmp(e.tex_name, name) == 0) return &e;
    }
    return nullptr;
}

// Start with *position at 0 and pass the same variable each time. Entries come in table order, not
// file order, and NULL marks the end.
const tex_fontmap_entry* tex_fontmap_iter(const tex_fontmap* map, int32_t* position) {
    if (!map || !map->table) return nullptr;
    while (*position >= 0 && *position <= map->mask) {
        const tex_fontmap_entry& e = map->table[(*position)++];
        if (e.tex_name) return &e;
    }
    return nullptr;
}

void tex_fontmap_free(qvl_ctx* ctx, tex_fontmap* map) {
    if (!map) return;
    qvl_free(ctx, map->table);
    // This also ends the life of every name and file string in the entries, since they point into
    // this buffer.
    qvl_buffer_drop(ctx, map->text);
    qvl_free(ctx, map);
}
