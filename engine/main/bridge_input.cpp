// Host bridge, input side: file kinds, opening and reading input files.
//
// Local files are read through a descriptor of their own with pread at an offset
// kept in the handle, never through a stdio stream: after a fork snapshot parent
// and child share kernel file offsets, and each must go on reading where it was.
//
// In a driver run every input but the format is first asked of the driver; a file
// it serves becomes a channel handle whose bytes come over the channel in blocks.
// A channel handle keeps a window of the file (base, cursor, fill) stamped with the
// client's generation when it was filled: once a FLSH answer or a fork has moved the
// generation on, the undelivered rest of the window is dropped and read again, since
// the driver may have changed the file meanwhile. Consumed positions go to the
// client as SEEN (coalesced there). Files the driver passes on are searched locally.
#include "bridge_input.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cache_dir.h"
#include "channel_client.h"
#include "format_cache.h"
#include "qvcommon/file_kinds.h"
#include "tectonic_provider.h"
#include "texlive_provider.h"
#include "bridge_output.h"
#include "qvcommon/channel_wire.h"
#include "system_font_files.h"
#include "xetex-globals.h"

namespace qx {

namespace fk = qv::file_kinds;

const char* const exts_none[] = {nullptr};
const char* const exts_tfm[] = {".tfm", nullptr};
const char* const exts_font_map[] = {".map", nullptr};
const char* const exts_tex[] = {".tex", nullptr};
const char* const exts_type1[] = {".pfb", nullptr};
const char* const exts_vf[] = {".vf", nullptr};
const char* const exts_true_type[] = {".ttf", nullptr};
const char* const exts_enc[] = {".enc", nullptr};
const char* const exts_open_type[] = {".otf", nullptr};

char last_open[1025];
char last_casefold[1025];
uint64_t allocated[file_id_words];

namespace {

constexpr size_t max_path = 1024;
constexpr size_t window_size = 16384;
constexpr int32_t channel_block = 1024;  // byte-wise readers fetch channel inputs in blocks of this size

[[noreturn]] void stop_with_backtrace(const char* message) {
    std::fputs(message, stderr);
    qv::providers::print_backtrace();
    std::fflush(stderr);
    std::abort();
}

// Copies a path into last_open; false when it is too long to keep.
bool remember_open(const char* path) {
    size_t n = std::strlen(path);
    if (n > max_path) return false;
    std::memcpy(last_open, path, n + 1);
    return true;
}

}  // namespace

// An input. id -1: a local file, read through its descriptor: the reader's position,
// one pushed-back byte and a window of the file read ahead. id 0..1023: a file the
// driver serves, read over the channel through the channel fields.
struct input_handle {
    int32_t id = -1;
    int fd = -1;
    int64_t pos = 0;          // offset of the next byte delivered
    int pushed = -1;          // a byte pushed back at pos, or -1
    int64_t window_base = 0;  // offset of window[0]
    size_t window_fill = 0;
    unsigned char window[window_size];

    int32_t size = -1;        // the size the driver answered; -1 until asked
    int32_t base = 0;         // file position of buffer[0]
    uint32_t generation = 0;  // the client's generation when the buffer was filled
    int32_t cursor = 0;       // next byte of the buffer to deliver
    int32_t fill = 0;         // valid bytes in the buffer
    unsigned char buffer[channel_block];
};

namespace {

// Opens a local file for reading; directories and unreadable paths give null.
input_handle* open_local(const char* path) {
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd);
        return nullptr;
    }
    auto* h = new input_handle;
    h->fd = fd;
    return h;
}

// Opens path and remembers it as the last path opened.
input_handle* open_and_remember(const char* path) {
    if (std::strlen(path) > max_path) return nullptr;
    input_handle* h = open_local(path);
    if (h != nullptr) remember_open(path);
    return h;
}

// name + extension, or empty when that is longer than a path may be.
std::string with_extension(const char* name, const char* ext) {
    std::string s = name;
    if (s.size() + std::strlen(ext) > max_path) return {};
    s += ext;
    return s;
}

input_handle* open_format_from_cache() {
    const char* path = format_path(".fmt");
    if (path == nullptr) return nullptr;
    return open_and_remember(path);
}

// A font file TeX Live's trees lack, from the system's font folders, which xetex's
// font searches end with: the name, then with the kind's extensions.
input_handle* open_system_font_file(const char* name, file_kind kind) {
    if (kind != fk::kOpenType && kind != fk::kTrueType && kind != fk::kType1) return nullptr;
    std::string found = system_font_file(name);
    for (const char* const* ext = format_extensions(kind); found.empty() && *ext != nullptr; ++ext) {
        std::string candidate = with_extension(name, *ext);
        if (!candidate.empty()) found = system_font_file(candidate);
    }
    return found.empty() ? nullptr : open_and_remember(found.c_str());
}

// Asks the distribution. With TeX Live every lookup is stamped on the dependency
// tape, the extension lookups too: a format must notice a change of any file it
// read, whichever name found it.
input_handle* open_from_provider(const char* name, const char* const* exts, file_kind kind) {
    if (use_texlive) {
        if (const char* path = qv::providers::texlive_file_path(name, dependency_tape)) {
            std::string found = path;
            return remember_open(found.c_str()) ? open_local(found.c_str()) : nullptr;
        }
        for (const char* const* ext = exts; *ext != nullptr; ++ext) {
            std::string candidate = with_extension(name, *ext);
            if (candidate.empty()) continue;
            if (const char* path = qv::providers::texlive_file_path(candidate.c_str(), dependency_tape)) {
                std::string found = path;
                return remember_open(found.c_str()) ? open_local(found.c_str()) : nullptr;
            }
        }
        return open_system_font_file(name, kind);
    }
    if (const char* path = qv::providers::tectonic_get_file_path(name)) {
        input_handle* h = open_local(path);
        if (h != nullptr) remember_open(name);
        return h;
    }
    for (const char* const* ext = exts; *ext != nullptr; ++ext) {
        std::string candidate = with_extension(name, *ext);
        if (candidate.empty()) continue;
        if (const char* path = qv::providers::tectonic_get_file_path(candidate)) {
            input_handle* h = open_local(path);
            if (h != nullptr) remember_open(candidate.c_str());
            return h;
        }
    }
    return nullptr;
}

// The search of local files: the format cache for INITEX, the name as given, the
// name with each default extension, then the distribution.
input_handle* search_local(const char* name, file_kind kind) {
    const char* const* exts = format_extensions(kind);
    if (in_initex_mode) {
        if (std::strncmp(name, "./", 2) == 0) name += 2;
        if (std::strchr(name, '/') == nullptr) {
            if (const char* cached = format_path(name)) {
                if (input_handle* h = open_and_remember(cached)) return h;
            }
        }
    }
    if (input_handle* h = open_and_remember(name)) return h;
    if (kind == fk::kFormat) {
        if (input_handle* h = open_format_from_cache()) return h;
    }
    for (const char* const* ext = exts; *ext != nullptr; ++ext) {
        std::string candidate = with_extension(name, *ext);
        if (candidate.empty()) continue;
        if (input_handle* h = open_and_remember(candidate.c_str())) return h;
    }
    return open_from_provider(name, exts, kind);
}

// Refills the window at h->pos; the number of bytes now available there, 0 at the
// end of the file, -1 on a read error.
ssize_t refill(input_handle* h) {
    ssize_t n;
    do {
        n = ::pread(h->fd, h->window, window_size, h->pos);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        h->window_fill = 0;
        if (in_initex_mode) bake_io_failed = true;
        return -1;
    }
    h->window_base = h->pos;
    h->window_fill = static_cast<size_t>(n);
    return n;
}

// Bytes of the window from h->pos on.
size_t window_available(const input_handle* h) {
    if (h->pos < h->window_base || h->pos >= h->window_base + static_cast<int64_t>(h->window_fill)) return 0;
    return static_cast<size_t>(h->window_base + static_cast<int64_t>(h->window_fill) - h->pos);
}

// ---- Driver mode ----------------------------------------------------------------

bool id_marked(int32_t id) { return (allocated[id / 64] >> (id % 64) & 1) != 0; }

// Asks the driver for name, then name with each default extension; null when it
// passed on every one.
char* ask_driver(int32_t id, const char* name, const char* const* exts, const char* tag, bool casefold) {
    auto ask = [&](const char* candidate) {
        return const_cast<char*>(casefold ? qvl_open_casefold(quarvelle, id, candidate, tag)
                                          : qvl_open(quarvelle, id, candidate, tag, false));
    };
    if (char* opened = ask(name)) return opened;
    for (const char* const* ext = exts; *ext != nullptr; ++ext) {
        std::string candidate = with_extension(name, *ext);
        if (candidate.empty()) continue;
        if (char* opened = ask(candidate.c_str())) return opened;
    }
    return nullptr;
}

// Opens an input in driver mode: the driver first (case-folded names only after it
// said some file matches without regard to case), then the local search.
input_handle* open_through_driver(const char* name, file_kind kind) {
    const char* tag = kind_of_ttbc_format(kind);
    const char* const* exts = format_extensions(kind);
    qvl_take_casefold_hint(quarvelle);
    int32_t id = lowest_free_file_id();
    char* opened = nullptr;
    // A name longer than any path the bridge keeps is never sent; the local search
    // refuses it as well.
    if (std::strlen(name) <= max_path) {
        opened = ask_driver(id, name, exts, tag, false);
        if (opened == nullptr && qvl_take_casefold_hint(quarvelle) != 0) {
            opened = ask_driver(id, name, exts, tag, true);
            if (opened != nullptr && std::strlen(opened) <= max_path) std::strcpy(last_casefold, opened);
        }
    }
    if (opened == nullptr) return search_local(name, kind);
    bool kept = remember_open(opened);
    if (!kept) {
        // The path would not fit where the engine keeps it: the file is refused, and
        // the driver, which opened it under this id, is told it is closed again.
        std::fprintf(stderr, "quarvelle: the driver's path for %s is longer than %zu bytes; not read\n", name, max_path);
        last_casefold[0] = '\0';
        qvl_close(quarvelle, id);
    }
    std::free(opened);
    if (!kept) return nullptr;
    mark_file_id(id);
    auto* h = new input_handle;
    h->id = id;
    h->generation = qvl_generation(quarvelle);
    return h;
}

// The driver's window is stale once the generation moved: what was delivered
// counts, the rest is fetched again from the first undelivered byte.
void refresh_generation(input_handle* h) {
    uint32_t now = qvl_generation(quarvelle);
    if (h->generation == now) return;
    h->base += h->cursor;
    h->generation = now;
    h->cursor = h->fill = 0;
}

// A READ answer is as fresh as the generation it arrived in: FLSH answers before it,
// and a fork snapshot taken inside it (the READ is then sent again on the process's
// own connection), came before the bytes. Stamped before the READ instead, the block
// would count as stale at once and its undelivered rest be fetched again, one extra
// READ after every fork (and, where a driver forks at every new position, a fork for
// every byte).
void stamp_after_read(input_handle* h) { h->generation = qvl_generation(quarvelle); }

int channel_getc(input_handle* h) {
    refresh_generation(h);
    if (h->cursor >= h->fill) {
        h->base += h->fill;
        h->cursor = 0;
        h->fill = qvl_read(quarvelle, h->id, h->base, reinterpret_cast<char*>(h->buffer), channel_block);
        stamp_after_read(h);
        if (h->fill == 0) return -1;
    }
    int c = h->buffer[h->cursor++];
    qvl_seen(quarvelle, h->id, static_cast<uint32_t>(h->base + h->cursor));
    return c;
}

ssize_t channel_read(input_handle* h, char* data, size_t len) {
    // One request never asks for more than a 32-bit size; the caller loops.
    auto want = static_cast<int32_t>(std::min<size_t>(len, size_t{1} << 30));
    if (h->generation == qvl_generation(quarvelle) && h->cursor < h->fill) {
        int32_t n = std::min(h->fill - h->cursor, want);
        std::memcpy(data, h->buffer + h->cursor, static_cast<size_t>(n));
        h->cursor += n;
        qvl_seen(quarvelle, h->id, static_cast<uint32_t>(h->base + h->cursor));
        return n;
    }
    refresh_generation(h);
    h->base += h->fill;
    if (want >= channel_block) {
        int32_t n = qvl_read(quarvelle, h->id, h->base, data, static_cast<uint32_t>(want));
        h->base += n;
        h->cursor = h->fill = 0;
        qvl_seen(quarvelle, h->id, static_cast<uint32_t>(h->base));
        return n;
    }
    int32_t n = qvl_read(quarvelle, h->id, h->base, reinterpret_cast<char*>(h->buffer), static_cast<uint32_t>(want));
    stamp_after_read(h);
    h->fill = n;
    h->cursor = n;
    std::memcpy(data, h->buffer, static_cast<size_t>(n));
    qvl_seen(quarvelle, h->id, static_cast<uint32_t>(h->base + h->cursor));
    return n;
}

// Positions wrap as the channel's 32-bit integers do.
int32_t add32(int32_t a, int64_t b) { return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b)); }

ssize_t channel_seek(input_handle* h, ssize_t offset, int whence) {
    int32_t target;
    switch (whence) {
    case SEEK_SET:
        target = add32(0, offset);
        break;
    case SEEK_CUR:
        target = add32(add32(h->base, h->cursor), offset);
        break;
    case SEEK_END:
        // Whoever seeks to the end depends on the whole file.
        qvl_seen(quarvelle, h->id, static_cast<uint32_t>(qvwire::SEEN_ALL));
        target = add32(qvl_input_size(h), offset);
        break;
    default:
        return -1;
    }
    if (target < 0) return -1;
    int64_t into = static_cast<int64_t>(target) - h->base;
    if (into > 0 && into <= h->fill) {
        h->cursor = static_cast<int32_t>(into);
    } else {
        h->base = target;
        h->cursor = h->fill = 0;
    }
    return add32(h->base, h->cursor);
}

}  // namespace

int32_t lowest_free_file_id() {
    for (int word = 0; word < file_id_words; ++word) {
        if (allocated[word] == ~uint64_t{0}) continue;
        return word * 64 + __builtin_ctzll(~allocated[word]);
    }
    std::fputs("All ids have been allocated\n", stderr);
    _tt_abort("All ids have been allocated");
}

void mark_file_id(int32_t id) {
    if (id_marked(id)) stop_with_backtrace("file id taken twice\n");
    allocated[id / 64] |= uint64_t{1} << (id % 64);
}

void close_file_id(int32_t id) {
    if (id < 0 || id >= qvwire::MAX_FILES || !id_marked(id))
        stop_with_backtrace("closing a file id that is not open\n");
    qvl_close(quarvelle, id);
    allocated[id / 64] &= ~(uint64_t{1} << (id % 64));
}

int32_t input_channel_id(const input_handle* handle) { return handle->id; }

input_handle* ttstub_input_open(const char* path, file_kind kind, int is_gz) {
    if (is_gz != 0) stop_with_backtrace("GZ compression not supported\n");
    if (path == nullptr) return nullptr;
    last_casefold[0] = '\0';
    if (quarvelle != nullptr) {
        if (kind == fk::kFormat) return open_format_from_cache();
        return open_through_driver(path, kind);
    }
    return search_local(path, kind);
}

input_handle* ttstub_input_open_primary() {
    if (primary_document == nullptr) stop_with_backtrace("Document name as not been specified\n");
    return ttstub_input_open(primary_document, static_cast<file_kind>(fk::kTex), 0);
}

int ttstub_input_close(input_handle* handle) {
    if (handle == nullptr) return 0;
    if (handle->id >= 0) {
        close_file_id(handle->id);
        delete handle;
        return 0;
    }
    int result = ::close(handle->fd) == 0 ? 0 : -1;
    delete handle;
    return result;
}

int ttstub_input_getc(input_handle* h) {
    if (h->id >= 0) return channel_getc(h);
    if (h->pushed >= 0) {
        int c = h->pushed;
        h->pushed = -1;
        ++h->pos;
        return c;
    }
    if (window_available(h) == 0 && refill(h) <= 0) return -1;
    int c = h->window[h->pos - h->window_base];
    ++h->pos;
    return c;
}

int ttstub_input_ungetc(input_handle* h, int ch) {
    if (h->id >= 0) {
        if (h->cursor == 0) return -1;
        h->buffer[--h->cursor] = static_cast<unsigned char>(ch);
        return ch & 0xFF;
    }
    if (ch < 0 || h->pushed >= 0 || h->pos == 0) return -1;
    h->pushed = ch & 0xFF;
    --h->pos;
    return h->pushed;
}

ssize_t internal_input_read(input_handle* h, char* data, size_t len) {
    if (h->id >= 0) return channel_read(h, data, len);
    if (len == 0) return 0;
    size_t done = 0;
    if (h->pushed >= 0) {
        data[done++] = static_cast<char>(h->pushed);
        h->pushed = -1;
        ++h->pos;
        if (done == len) return static_cast<ssize_t>(done);
    }
    size_t avail = window_available(h);
    if (avail == 0 && len - done >= window_size) {
        ssize_t n;
        do {
            n = ::pread(h->fd, data + done, len - done, h->pos);
        } while (n < 0 && errno == EINTR);
        if (n < 0) {
            if (in_initex_mode) bake_io_failed = true;
            return done > 0 ? static_cast<ssize_t>(done) : -1;
        }
        h->pos += n;
        return static_cast<ssize_t>(done) + n;
    }
    if (avail == 0) {
        ssize_t n = refill(h);
        if (n <= 0) return done > 0 ? static_cast<ssize_t>(done) : n;
        avail = static_cast<size_t>(n);
    }
    size_t take = std::min(avail, len - done);
    std::memcpy(data + done, h->window + (h->pos - h->window_base), take);
    h->pos += static_cast<int64_t>(take);
    return static_cast<ssize_t>(done + take);
}

ssize_t ttstub_input_read(input_handle* handle, char* data, size_t len) {
    ssize_t total = internal_input_read(handle, data, len);
    if (total <= 0) return total;
    while (static_cast<size_t>(total) <= len) {
        ssize_t n = internal_input_read(handle, data + total, len - static_cast<size_t>(total));
        if (n <= 0) break;
        total += n;
    }
    return total;
}

ssize_t ttstub_input_seek(input_handle* h, ssize_t offset, int whence) {
    if (h->id >= 0) return channel_seek(h, offset, whence);
    int64_t target;
    switch (whence) {
    case SEEK_SET:
        target = offset;
        break;
    case SEEK_CUR:
        target = h->pos + offset;
        break;
    case SEEK_END: {
        struct stat st;
        if (::fstat(h->fd, &st) != 0) return -1;
        target = st.st_size + offset;
        break;
    }
    default:
        return -1;
    }
    if (target < 0) return -1;
    h->pos = target;
    h->pushed = -1;
    return static_cast<ssize_t>(target);
}

size_t ttstub_input_get_size(input_handle* h) {
    if (h->id >= 0) return static_cast<size_t>(std::max(qvl_input_size(h), 0));
    struct stat st;
    if (::fstat(h->fd, &st) != 0) return 0;
    return static_cast<size_t>(st.st_size);
}

int64_t ttstub_input_get_filesize(input_handle* h) {
    if (h->id >= 0) return static_cast<int64_t>(static_cast<uint32_t>(qvl_fsize(quarvelle, h->id)));
    return static_cast<int64_t>(ttstub_input_get_size(h));
}

int64_t ttstub_input_get_mtime(input_handle* h) {
    if (h->id >= 0) return static_cast<int64_t>(static_cast<uint32_t>(qvl_mtime(quarvelle, h->id)));
    struct stat st;
    if (::fstat(h->fd, &st) != 0) return 0;
    return static_cast<int64_t>(st.st_mtime);
}

int32_t qvl_input_size(input_handle* handle) {
    if (handle->size < 0) handle->size = qvl_size(quarvelle, handle->id);
    return handle->size;
}

const char* ttstub_input_casefolded_name() { return last_casefold[0] != '\0' ? last_casefold : nullptr; }

size_t ttstub_get_last_input_abspath(char* buffer, size_t len) {
    size_t n = std::strlen(last_open);
    std::memcpy(buffer, last_open, std::min(n, len));
    if (n < len) buffer[n] = '\0';
    return n;
}

const char* ttbc_file_format_to_string(file_kind kind) {
    if (const fk::FileKind* k = fk::find(kind)) return k->name;
    static char unknown[80];
    std::snprintf(unknown, sizeof unknown, "unknown format %d", static_cast<int>(kind));
    return unknown;
}

const char* kind_of_ttbc_format(file_kind kind) {
    const fk::FileKind* k = fk::find(kind);
    if (k == nullptr) {
        std::fprintf(stderr, "no channel tag for file kind %d\n", static_cast<int>(kind));
        std::abort();
    }
    return k->tag;
}

const char* const* format_extensions(file_kind kind) {
    const fk::FileKind* k = fk::find(kind);
    if (k == nullptr || k->extension == nullptr) return exts_none;
    for (const char* const* list :
         {exts_tfm, exts_font_map, exts_tex, exts_type1, exts_vf, exts_true_type, exts_enc, exts_open_type}) {
        if (std::strcmp(list[0], k->extension) == 0) return list;
    }
    return exts_none;
}

}  // namespace qx
