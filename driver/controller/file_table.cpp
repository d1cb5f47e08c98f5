// The file table and the controller's file-id cells.
#include "file_table.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "engine.h"
#include "held_output.h"

namespace {

// Process-wide copy statistics; the driver is single-threaded.
int64_t fs_reads = 0;
int64_t fs_copies = 0;
int64_t fs_copy_bytes = 0;

enum : int32_t { INITIAL_CAPACITY = 64 };

// Removes a leading "./" and the slashes after it, unless the table keeps them.
const char* normalise(const filesystem* fs, const char* path) {
    if (fs->keep_dot_slash || path[0] != '.' || path[1] != '/') return path;
    path += 2;
    while (*path == '/') path++;
    return path;
}

// The role seeds the hash, so one name under two roles normally starts from different slots. With
// role 0, "ab" gives 97 * 65599 + 98 = 6363201 before the final multiplication. Reading unsigned
// bytes keeps the value independent of whether char is signed.
uint64_t hash_key(int32_t role, const char* path) {
    uint64_t h = static_cast<uint32_t>(role);
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(path); *p; p++) h = h * 65599u + *p;
    return h * 0x9E3779B1u;
}

// The slot holding (role, key), or the empty slot where its probe stops.
filesystem_slot* probe(filesystem* fs, int32_t role, const char* key, uint64_t hash) {
    // The capacity is a power of two, so the mask wraps the index: with 64 slots, 63 is followed
    // by 0. The loop ends only because the load limit leaves empty slots, and an empty slot proves
    // absence only because entries are never removed singly.
    uint64_t mask = static_cast<uint64_t>(fs->capacity) - 1;
    for (uint64_t i = hash & mask;; i = (i + 1) & mask) {
        filesystem_slot* s = &fs->slots[i];
        if (!s->entry || (s->hash == hash && s->entry->role == role && std::strcmp(s->entry->path, key) == 0)) return s;
    }
}

// Places an entry in a fresh slot array, taking the slot of an entry that is
// further from its own home (that one moves on).
void place(filesystem_slot* slots, uint64_t mask, filesystem_slot item) {
    uint64_t i = item.hash & mask;
    for (;; i = (i + 1) & mask) {
        filesystem_slot* s = &slots[i];
        if (!s->entry) {
            *s = item;
            return;
        }
        // Home indexes are compared: an item with home 3 takes the slot of one with home 5, which
        // is then carried onward. Lookups do not depend on which of the two wins, only on there
        // being no empty slot between an entry's home and its place.
        if ((s->hash & mask) > (item.hash & mask)) {
            filesystem_slot displaced = *s;
            *s = item;
            item = displaced;
        }
    }
}

// Only slots move; the entries stay where they are, so pointers to them survive. Slot pointers do
// not, and a filesystem_scan position held across a growth no longer marks the same progress.
void grow(qvl_ctx* ctx, filesystem* fs) {
    int32_t capacity = fs->capacity * 2;
    auto* slots = static_cast<filesystem_slot*>(qvl_calloc(ctx, static_cast<size_t>(capacity), sizeof(filesystem_slot)));
    uint64_t mask = static_cast<uint64_t>(capacity) - 1;
    for (int32_t i = 0; i < fs->capacity; i++)
        if (fs->slots[i].entry) place(slots, mask, fs->slots[i]);
    qvl_free(ctx, fs->slots);
    fs->slots = slots;
    fs->capacity = capacity;
}

// The sign is 1 when a copy is read and -1 when it is dropped. The byte total balances only if the
// buffer's length is the same both times.
void count_copy(const qvl_buffer* b, int sign) {
    if (!b) return;
    fs_copies += sign;
    fs_copy_bytes += sign * static_cast<int64_t>(b->len);
}

}  // namespace

// The parameter is really a pointer, so the size has to be spelled out from the cell count.
void state_init(filecell table[FILECELL_COUNT]) { std::memset(table, 0, sizeof(filecell) * FILECELL_COUNT); }

filesystem* filesystem_new(qvl_ctx* ctx) {
    auto* fs = static_cast<filesystem*>(qvl_calloc(ctx, 1, sizeof(filesystem)));
    qvl_try(ctx) {
        fs->slots = static_cast<filesystem_slot*>(qvl_calloc(ctx, INITIAL_CAPACITY, sizeof(filesystem_slot)));
    }
    qvl_catch(ctx) {
        qvl_free(ctx, fs);
        qvl_rethrow(ctx);
    }
    fs->capacity = INITIAL_CAPACITY;
    return fs;
}

void filesystem_free(qvl_ctx* ctx, filesystem* fs) {
    if (!fs) return;
    // The slots own the entries; the order array repeats the same pointers, so only the array
    // itself is freed below.
    for (int32_t i = 0; i < fs->capacity; i++) {
        fileentry* e = fs->slots[i].entry;
        if (!e) continue;
        fileentry_set_fs_data(ctx, e, nullptr);
        qvl_buffer_drop(ctx, e->editor);
        qvl_buffer_drop(ctx, e->engine);
        held_output_drop(ctx, e->held);
        qvl_free(ctx, e->path);
        qvl_free(ctx, e);
    }
    qvl_free(ctx, fs->slots);
    qvl_free(ctx, fs->order);
    qvl_free(ctx, fs);
}

// Set this before adding entries: one stored as "a" from "./a" is no longer found by "./a" once
// the flag is on.
void filesystem_keep_dot_slash(filesystem* fs, bool flag) { fs->keep_dot_slash = flag; }

fileentry* filesystem_lookup_role(filesystem* fs, int32_t role, const char* path) {
    const char* key = normalise(fs, path);
    return probe(fs, role, key, hash_key(role, key))->entry;
}

fileentry* filesystem_lookup_or_create_role(qvl_ctx* ctx, filesystem* fs, int32_t role, const char* path) {
    const char* key = normalise(fs, path);
    uint64_t hash = hash_key(role, key);
    filesystem_slot* slot = probe(fs, role, key, hash);
    if (slot->entry) return slot->entry;

    // Room in the order array is made before the entry exists, so a failure here leaves the table
    // as it was.
    if (fs->count == fs->order_capacity) {
        int32_t capacity = fs->order_capacity ? fs->order_capacity * 2 : INITIAL_CAPACITY;
        fs->order =
            static_cast<fileentry**>(qvl_realloc(ctx, fs->order, static_cast<size_t>(capacity) * sizeof(fileentry*)));
        fs->order_capacity = capacity;
    }
    auto* e = static_cast<fileentry*>(qvl_calloc(ctx, 1, sizeof(fileentry)));
    qvl_try(ctx) { e->path = qvl_strdup(ctx, key); }
    qvl_catch(ctx) {
        qvl_free(ctx, e);
        qvl_rethrow(ctx);
    }
    qvl_stat_clear(&e->disk_status);
    e->figure.type = -1;
    e->engine_use = FILE_UNUSED;
    // Zero is a real position, so the zeroed allocation cannot stand for "never" and -1 is set
    // explicitly.
    e->seen = -1;
    e->whole_use = -1;
    e->role = role;
    // The entry is in place before the table may grow; a failed growth leaves
    // the old (still valid, just fuller) slot array.
    slot->hash = hash;
    slot->entry = e;
    fs->order[fs->count] = e;
    fs->count++;
    // With 64 slots the 48th entry triggers growth, as 4 * 48 = 3 * 64. Growing may free the array
    // that slot points into, so slot must not be used afterwards.
    if (4 * static_cast<int64_t>(fs->count) >= 3 * static_cast<int64_t>(fs->capacity)) grow(ctx, fs);
    return e;
}

fileentry* filesystem_lookup(filesystem* fs, const char* path) { return filesystem_lookup_role(fs, 0, path); }

fileentry* filesystem_lookup_or_create(qvl_ctx* ctx, filesystem* fs, const char* path) {
    return filesystem_lookup_or_create_role(ctx, fs, 0, path);
}

fileentry* filesystem_scan(filesystem* fs, int32_t* position) {
    while (*position >= 0 && *position < fs->capacity) {
        fileentry* e = fs->slots[(*position)++].entry;
        if (e) return e;
    }
    return nullptr;
}

// Growth does not reorder this array, so an index keeps naming the same entry, unlike a scan
// position.
fileentry* filesystem_entry_at(const filesystem* fs, int32_t index) {
    return index >= 0 && index < fs->count ? fs->order[index] : nullptr;
}

qvl_buffer* fileentry_read_disk_copy(qvl_ctx* ctx, const char* path) {
    qvl_buffer* b = qvl_stream_read_file(ctx, path);
    // Counted after the read, so one that throws leaves the statistics alone.
    fs_reads++;
    count_copy(b, 1);
    return b;
}

void fileentry_drop_disk_copy(qvl_ctx* ctx, qvl_buffer* buffer) {
    // The length is needed for the count, so this comes before the drop, which may free the
    // buffer.
    count_copy(buffer, -1);
    qvl_buffer_drop(ctx, buffer);
}

// The entry takes over the caller's hold on the buffer. The old copy is dropped first, so do not
// pass the buffer already stored here unless the caller has another hold on it.
void fileentry_set_fs_data(qvl_ctx* ctx, fileentry* entry, qvl_buffer* buffer) {
    fileentry_drop_disk_copy(ctx, entry->disk);
    entry->disk = buffer;
}

void filesystem_copy_stats(int64_t* reads, int64_t* copies, int64_t* bytes) {
    *reads = fs_reads;
    *copies = fs_copies;
    *bytes = fs_copy_bytes;
}

// ---- the parts of the engine seam that belong to the file table --------------

const unsigned char* fileentry_current_bytes(fileentry* entry, size_t* length, std::string* shown) {
    // The engine buffer has only the head of a longer held output, so the full text is built in
    // the caller's string. The returned pointer is good only while that string is alive and
    // unmodified.
    if (entry && entry->engine && entry->held && entry->held->size > entry->engine->len) {
        *shown = held_output_text(entry);
        *length = shown->size();
        return reinterpret_cast<const unsigned char*>(shown->data());
    }
    // Engine output comes before the editor's text, and that before the disk copy. The choice goes
    // by pointer, not length, so an empty engine buffer still hides the other two.
    qvl_buffer* b = entry ? (entry->engine ? entry->engine : entry->editor ? entry->editor : entry->disk) : nullptr;
    *length = b ? static_cast<size_t>(b->len) : 0;
    return b ? b->data : nullptr;
}

void filesystem_print_copy_stats() {
    int64_t buffers = 0, buffer_bytes = 0;
    qvl_buffer_live(&buffers, &buffer_bytes);
    std::fprintf(stderr, "[fs] copies=%lld bytes=%lld reads=%lld buffers=%lld buffer_bytes=%lld\n",
                 static_cast<long long>(fs_copies), static_cast<long long>(fs_copy_bytes),
                 static_cast<long long>(fs_reads), static_cast<long long>(buffers),
                 static_cast<long long>(buffer_bytes));
}
