// The driver context, its error frames, allocation, buffers and streams.
#include "context.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "platform.h"

namespace {

// The driver is single-threaded: these are touched by the main thread only.
int64_t live_buffers = 0;
// Counts capacities, not the bytes in use, so creating, resizing and dropping a buffer each have
// to adjust it.
int64_t live_buffer_bytes = 0;

// For errors that no frame can receive. Flushing stdout first keeps earlier output ahead of the
// message, and abort itself need not flush it. The format must take exactly one string.
[[noreturn]] void fatal(const char* format, const char* arg) {
    std::fflush(stdout);
    std::fprintf(stderr, format, arg);
    std::fflush(stderr);
    std::abort();
}

// Taking the array by reference makes sizeof its full size. Longer text is cut and still
// terminated; a formatting failure leaves an empty message.
void format_into(char (&out)[QVL_ERR_MESSAGE_SIZE], const char* format, va_list ap) {
    int n = std::vsnprintf(out, sizeof out, format, ap);
    if (n < 0) out[0] = '\0';
}

// Marks the frame before throwing, so the mark is there once the frame has been left. The thrown
// value carries its own copy of the code and message. The callers check first that a frame exists,
// since top indexes the array.
[[noreturn]] void jump_to_innermost(qvl_ctx* ctx) {
    ctx->frames[ctx->top].caught = 1;
    qvl_error e;
    e.code = ctx->code;
    std::memcpy(e.message, ctx->message, sizeof e.message);
    throw e;
}

}  // namespace

qvl_ctx* qvl_new_ctx() {
    auto* ctx = static_cast<qvl_ctx*>(std::calloc(1, sizeof(qvl_ctx)));
    // Without a context there is nowhere to record an error, so this ends the process.
    if (!ctx) {
        std::fputs("qvl: out of memory creating context\n", stderr);
        std::abort();
    }
    // No frame is active. The zero from calloc would mean that frame 0 is.
    ctx->top = -1;
    return ctx;
}

void qvl_drop_ctx(qvl_ctx* ctx) { std::free(ctx); }

void qvl_set_warn_callback(qvl_ctx* ctx, qvl_warn_callback callback, void* user) {
    ctx->warn = callback;
    ctx->warn_user = user;
}

void qvl_err_push(qvl_ctx* ctx) {
    if (ctx->top + 1 >= QVL_ERR_MAX_FRAMES) {
        std::fflush(stdout);
        std::fprintf(stderr, "qvl: error stack overflow (>%d nested qvl_try)\n", QVL_ERR_MAX_FRAMES);
        std::fflush(stderr);
        std::abort();
    }
    ctx->top++;
    // The slot may still hold the mark of an earlier frame at the same depth.
    ctx->frames[ctx->top].caught = 0;
}

// Leaves the slot's contents alone, so that qvl_err_left_frame_caught can still read the mark.
void qvl_err_leave(qvl_ctx* ctx) { ctx->top--; }

// Looks at the slot just above top, the frame left last: after leaving frame 1, top is 0 and slot
// 1 is read. The answer holds until the next push, which clears that slot.
bool qvl_err_left_frame_caught(const qvl_ctx* ctx) {
    int i = ctx->top + 1;
    return i >= 0 && i < QVL_ERR_MAX_FRAMES && ctx->frames[i].caught != 0;
}

// The message is formatted before the check for a frame, because the fatal path prints it too.
void qvl_err_do_throw(qvl_ctx* ctx, int code, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    format_into(ctx->message, format, ap);
    va_end(ap);
    ctx->code = code;
    if (ctx->top < 0) fatal("qvl: uncaught error: %s\n", ctx->message);
    jump_to_innermost(ctx);
}

// Sends on the code and message that the context holds now. An error thrown and caught in between
// would have replaced them.
void qvl_err_do_rethrow(qvl_ctx* ctx) {
    if (ctx->top < 0) fatal("qvl: rethrow with no active frame: %s\n", ctx->message);
    jump_to_innermost(ctx);
}

const char* qvl_err_caught_message(const qvl_ctx* ctx) { return ctx->message; }

int qvl_err_caught_code(const qvl_ctx* ctx) { return ctx->code; }

// Formats into a local array, so a warning given while an error is being handled doesn't overwrite
// the error's message.
void qvl_err_do_warn(qvl_ctx* ctx, const char* format, ...) {
    char text[QVL_ERR_MESSAGE_SIZE];
    va_list ap;
    va_start(ap, format);
    format_into(text, format, ap);
    va_end(ap);
    if (ctx->warn)
        ctx->warn(ctx->warn_user, text);
    else
        std::fprintf(stderr, "warning: %s\n", text);
}

void qvl_detail::land_foreign_error(qvl_ctx* ctx, int code, const char* message) {
    // Called while the frame is still the innermost one.
    ctx->code = code;
    // Passing the text through "%s" keeps percent signs in it from being read as a format; text
    // that is too long is cut.
    std::snprintf(ctx->message, sizeof ctx->message, "%s", message);
    ctx->frames[ctx->top].caught = 1;
}

// ---- allocation -------------------------------------------------------------

void* qvl_malloc(qvl_ctx* ctx, size_t size) {
    // A size of 0 asks for one byte, because malloc(0) may return null without having failed.
    void* p = std::malloc(size < 2 ? 1 : size);
    if (!p) qvl_throw(ctx, QVL_ERR_MEMORY, "out of memory (need %zu bytes)", size);
    return p;
}

void* qvl_calloc(qvl_ctx* ctx, size_t count, size_t size) {
    // Stays null when count * size would overflow size_t, which the division below finds without
    // multiplying; that case then throws like a failed allocation.
    void* p = nullptr;
    if (count == 0 || size == 0)
        p = std::calloc(1, 1);
    else if (count <= std::numeric_limits<size_t>::max() / size)
        p = std::calloc(count, size);
    if (!p) qvl_throw(ctx, QVL_ERR_MEMORY, "out of memory (need %zu * %zu bytes)", count, size);
    return p;
}

void* qvl_realloc(qvl_ctx* ctx, void* pointer, size_t size) {
    // On failure the old block is still valid and still the caller's, which is why the result goes
    // into a separate variable.
    void* p = std::realloc(pointer, size < 2 ? 1 : size);
    if (!p) qvl_throw(ctx, QVL_ERR_MEMORY, "out of memory (need %zu bytes)", size);
    return p;
}

void qvl_free(qvl_ctx*, void* pointer) { std::free(pointer); }

char* qvl_strdup(qvl_ctx* ctx, const char* text) {
    size_t n = std::strlen(text) + 1;
    char* p = static_cast<char*>(std::malloc(n));
    if (!p) qvl_throw(ctx, QVL_ERR_MEMORY, "out of memory (need %zu bytes)", n);
    std::memcpy(p, text, n);
    return p;
}

// ---- buffers ----------------------------------------------------------------

qvl_buffer* qvl_buffer_new(qvl_ctx* ctx, size_t capacity) {
    if (capacity == 0) capacity = 16;
    auto* b = static_cast<qvl_buffer*>(qvl_malloc(ctx, sizeof(qvl_buffer)));
    // If the data can't be allocated, the header must be freed before the error goes on, as the
    // caller never gets to see it. The counters are raised after this point, so a failure leaves
    // them right.
    qvl_try(ctx) { b->data = static_cast<unsigned char*>(qvl_malloc(ctx, capacity)); }
    qvl_catch(ctx) {
        qvl_free(ctx, b);
        qvl_rethrow(ctx);
    }
    b->refs = 1;
    b->capacity = capacity;
    b->len = 0;
    live_buffers++;
    live_buffer_bytes += static_cast<int64_t>(capacity);
    return b;
}

// A length of 0 skips the copy, so bytes may then be null; the buffer still gets a capacity of 16.
qvl_buffer* qvl_buffer_new_from_copied_data(qvl_ctx* ctx, const void* bytes, size_t length) {
    qvl_buffer* b = qvl_buffer_new(ctx, length);
    if (length) std::memcpy(b->data, bytes, length);
    b->len = length;
    return b;
}

qvl_buffer* qvl_buffer_keep(qvl_ctx*, qvl_buffer* buffer) {
    if (buffer) buffer->refs++;
    return buffer;
}

void qvl_buffer_drop(qvl_ctx* ctx, qvl_buffer* buffer) {
    // The last reference frees the buffer; earlier drops just lower the count.
    if (!buffer || --buffer->refs > 0) return;
    live_buffers--;
    live_buffer_bytes -= static_cast<int64_t>(buffer->capacity);
    qvl_free(ctx, buffer->data);
    qvl_free(ctx, buffer);
}

void qvl_buffer_resize(qvl_ctx* ctx, qvl_buffer* buffer, size_t capacity) {
    if (capacity == buffer->capacity) return;
    // This may throw, so it comes before the counter and the capacity change: a failed resize
    // leaves the buffer as it was.
    buffer->data = static_cast<unsigned char*>(qvl_realloc(ctx, buffer->data, capacity));
    live_buffer_bytes += static_cast<int64_t>(capacity) - static_cast<int64_t>(buffer->capacity);
    buffer->capacity = capacity;
    // Shrinking below the contents cuts them off.
    if (buffer->len > capacity) buffer->len = capacity;
}

// An empty buffer ends up with capacity 0; the next append starts again from 16.
void qvl_buffer_trim(qvl_ctx* ctx, qvl_buffer* buffer) { qvl_buffer_resize(ctx, buffer, buffer->len); }

namespace {
// Makes room for `extra` more bytes: the capacity starts at max(old, 16) and
// grows by half of itself until the bytes fit.
void ensure_room(qvl_ctx* ctx, qvl_buffer* b, size_t extra) {
    // Compares by subtraction, since len + extra could wrap round to a small number and pass as
    // fitting.
    if (extra > std::numeric_limits<uint64_t>::max() - b->len)
        qvl_throw(ctx, QVL_ERR_MEMORY, "out of memory (need %zu bytes)", std::numeric_limits<size_t>::max());
    uint64_t need = b->len + extra;
    if (need <= b->capacity) return;
    uint64_t cap = b->capacity > 16 ? b->capacity : 16;
    // With 16 bytes full and 20 more to come, need is 36 and the capacity goes 16, 24, 36. If a
    // step would overflow, the exact need is taken instead.
    while (cap < need) {
        uint64_t step = cap / 2;
        cap = step > std::numeric_limits<uint64_t>::max() - cap ? need : cap + step;
    }
    qvl_buffer_resize(ctx, b, cap);
}
}  // namespace

void qvl_buffer_append_byte(qvl_ctx* ctx, qvl_buffer* buffer, int byte) {
    ensure_room(ctx, buffer, 1);
    buffer->data[buffer->len++] = static_cast<unsigned char>(byte);
}

// The bytes must not lie inside the buffer itself: making room may move its storage before they
// are copied.
void qvl_buffer_append_data(qvl_ctx* ctx, qvl_buffer* buffer, const void* bytes, size_t n) {
    if (n == 0) return;
    ensure_room(ctx, buffer, n);
    std::memcpy(buffer->data + buffer->len, bytes, n);
    buffer->len += n;
}

// The pointer is borrowed: a later append, resize or drop can move or free the storage.
size_t qvl_buffer_get_storage(qvl_ctx*, qvl_buffer* buffer, unsigned char** data) {
    if (data) *data = buffer->data;
    return buffer->len;
}

void qvl_buffer_live(int64_t* count, int64_t* bytes) {
    if (count) *count = live_buffers;
    if (bytes) *bytes = live_buffer_bytes;
}

// ---- streams ----------------------------------------------------------------

namespace {
qvl_stream* new_stream(qvl_ctx* ctx, int32_t kind) {
    auto* s = static_cast<qvl_stream*>(qvl_calloc(ctx, 1, sizeof(qvl_stream)));
    s->refs = 1;
    s->kind = kind;
    return s;
}
}  // namespace

qvl_stream* qvl_stream_open_file(qvl_ctx* ctx, const char* path) {
    FILE* f = qvl_fopen(path, "rb");
    if (!f) qvl_throw(ctx, QVL_ERR_FILE, "cannot open %s", path);
    qvl_stream* s = nullptr;
    // The file is already open, so a failure to allocate the stream has to close it before the
    // error goes on.
    qvl_try(ctx) { s = new_stream(ctx, QVL_STREAM_FILE); }
    qvl_catch(ctx) {
        std::fclose(f);
        qvl_rethrow(ctx);
    }
    s->u.f.file = f;
    s->u.f.owns = 1;
    return s;
}

qvl_stream* qvl_stream_open_file_ptr_no_close(qvl_ctx* ctx, FILE* file) {
    qvl_stream* s = new_stream(ctx, QVL_STREAM_FILE);
    s->u.f.file = file;
    // The stream won't close this file when dropped; that stays with the caller.
    s->u.f.owns = 0;
    return s;
}

// Takes no reference to the inner stream or the sink, and dropping the leecher releases neither,
// so both have to outlive its last read.
qvl_stream* qvl_stream_open_leecher(qvl_ctx* ctx, qvl_stream* inner, qvl_buffer* sink) {
    qvl_stream* s = new_stream(ctx, QVL_STREAM_LEECHER);
    s->u.leech.inner = inner;
    s->u.leech.sink = sink;
    return s;
}

qvl_stream* qvl_stream_keep(qvl_ctx*, qvl_stream* stream) {
    if (stream) stream->refs++;
    return stream;
}

void qvl_stream_drop(qvl_ctx* ctx, qvl_stream* stream) {
    if (!stream || --stream->refs > 0) return;
    if (stream->kind == QVL_STREAM_FILE && stream->u.f.owns && stream->u.f.file) std::fclose(stream->u.f.file);
    qvl_free(ctx, stream);
}

size_t qvl_stream_read(qvl_ctx* ctx, qvl_stream* stream, void* destination, size_t n) {
    if (n == 0) return 0;
    auto* out = static_cast<unsigned char*>(destination);
    switch (stream->kind) {
    case QVL_STREAM_FILE: {
        size_t got = 0;
        while (got < n) {
            // fread may deliver less than asked, so it is repeated until n bytes are there or none
            // come. A short count thus means the end of the file or a read error.
            size_t r = std::fread(out + got, 1, n - got, stream->u.f.file);
            if (r == 0) break;
            got += r;
        }
        return got;
    }
    case QVL_STREAM_LEECHER: {
        size_t got = qvl_stream_read(ctx, stream->u.leech.inner, out, n);
        // The sink receives exactly the bytes that were delivered, not the n that were asked for.
        qvl_buffer_append_data(ctx, stream->u.leech.sink, out, got);
        return got;
    }
    default:
        return 0;
    }
}

qvl_buffer* qvl_stream_read_all(qvl_ctx* ctx, qvl_stream* stream, size_t initial_capacity) {
    qvl_buffer* b = qvl_buffer_new(ctx, initial_capacity ? initial_capacity : 4096);
    qvl_try(ctx) {
        // Read straight into the buffer while it has room; once it is full,
        // read through a scratch piece so that a file which exactly fits the
        // first capacity does not grow the buffer for the final empty read.
        unsigned char scratch[65536];
        for (;;) {
            // For a file of 5000 bytes and an initial capacity of 5000, the first read fills the
            // buffer, the next goes to scratch and returns 0, and the capacity stays 5000.
            size_t room = b->capacity - b->len;
            size_t got;
            if (room > 0) {
                got = qvl_stream_read(ctx, stream, b->data + b->len, room < 65536 ? room : 65536);
                b->len += got;
            } else {
                got = qvl_stream_read(ctx, stream, scratch, sizeof scratch);
                qvl_buffer_append_data(ctx, b, scratch, got);
            }
            if (got == 0) break;
        }
    }
    qvl_catch(ctx) {
        qvl_buffer_drop(ctx, b);
        qvl_rethrow(ctx);
    }
    return b;
}

qvl_buffer* qvl_stream_read_file(qvl_ctx* ctx, const char* path) {
    qvl_stream* s = qvl_stream_open_file(ctx, path);
    qvl_buffer* b = nullptr;
    qvl_try(ctx) {
        // The size is a hint for the first allocation; the length comes from what is read. A file
        // that can't seek, or reports no size, starts with 4096.
        size_t initial = 4096;
        FILE* f = s->u.f.file;
        if (std::fseek(f, 0, SEEK_END) == 0) {
            long end = std::ftell(f);
            if (std::fseek(f, 0, SEEK_SET) != 0)
                initial = 4096;  // position unknown: read from wherever we are
            else if (end > 0)
                initial = static_cast<size_t>(end);
        }
        b = qvl_stream_read_all(ctx, s, initial);
    }
    qvl_catch(ctx) {
        qvl_stream_drop(ctx, s);
        qvl_rethrow(ctx);
    }
    qvl_stream_drop(ctx, s);
    return b;
}

// Skips by reading and discarding, so it also works without seeking and a leecher's sink still
// gets the bytes. For n = 100000 it reads 65536 and then 34464; a result below n means the stream
// ended early.
size_t qvl_stream_skip(qvl_ctx* ctx, qvl_stream* stream, size_t n) {
    unsigned char scratch[65536];
    size_t skipped = 0;
    while (skipped < n) {
        size_t want = n - skipped < sizeof scratch ? n - skipped : sizeof scratch;
        size_t got = qvl_stream_read(ctx, stream, scratch, want);
        skipped += got;
        if (got < want) break;
    }
    return skipped;
}
