// The driver context: error frames, allocation that never returns an empty
// pointer, the reference-counted byte buffer and the small input stream.
//
// Every driver function that can fail, allocate or read a file takes a
// `qvl_ctx*` first. Errors are thrown with `qvl_err_do_throw` (or the
// `qvl_throw` shorthand) and caught with the `qvl_try` / `qvl_catch` pair:
//
//     qvl_buffer* buf = nullptr;
//     qvl_try(ctx) {
//         buf = qvl_stream_read_file(ctx, path);
//         parse(ctx, buf);
//     }
//     qvl_catch(ctx) {
//         qvl_buffer_drop(ctx, buf);
//         std::fprintf(stderr, "[x] %s\n", qvl_err_caught_message(ctx));
//         // or: qvl_err_do_rethrow(ctx);   -- hands the error to the next frame
//     }
//
// The protected body is a lambda: `return` inside it leaves the body only, and
// `break`/`continue` aimed at an enclosing loop do not compile. Frames are
// carried by C++ exceptions, so C++ destructors in the body run while an error
// travels; never let a throw cross a C library callback (libpng, libjpeg,
// qsort ...): catch inside the callback and report through the C library's own
// error path.
//
// Error codes: 0 malformed input or misuse, 1 out of memory, 2 a file, decode,
// render or write failure.
//
// The driver's other failure and allocation styles, and where each is used, are in
// the table beside this file: STYLES.md.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <new>
#include <utility>

enum : int {
    QVL_ERR_MALFORMED = 0,
    QVL_ERR_MEMORY = 1,
    QVL_ERR_FILE = 2,
};

enum : int {
    QVL_ERR_MAX_FRAMES = 256,
    QVL_ERR_MESSAGE_SIZE = 256,  // 255 bytes of text and the terminating NUL
};

typedef void (*qvl_warn_callback)(void* user, const char* message);

struct qvl_err_frame {
    int32_t caught;
};

struct qvl_ctx {
    qvl_err_frame frames[QVL_ERR_MAX_FRAMES];
    int32_t top;  // innermost active frame, -1 when none
    int32_t code;
    char message[QVL_ERR_MESSAGE_SIZE];
    qvl_warn_callback warn;
    void* warn_user;
};

// The object that carries an error from the throw to the innermost frame.
// Only the frame machinery catches it; the context holds the same code and text.
struct qvl_error {
    int code;
    char message[QVL_ERR_MESSAGE_SIZE];
};

// ---- context and errors ----------------------------------------------------
qvl_ctx* qvl_new_ctx();
void qvl_drop_ctx(qvl_ctx* ctx);
void qvl_set_warn_callback(qvl_ctx* ctx, qvl_warn_callback callback, void* user);

void qvl_err_push(qvl_ctx* ctx);
void qvl_err_leave(qvl_ctx* ctx);
// True when the frame most recently left had an error land in it.
bool qvl_err_left_frame_caught(const qvl_ctx* ctx);
[[noreturn]] void qvl_err_do_throw(qvl_ctx* ctx, int code, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
[[noreturn]] void qvl_err_do_rethrow(qvl_ctx* ctx);
const char* qvl_err_caught_message(const qvl_ctx* ctx);
int qvl_err_caught_code(const qvl_ctx* ctx);
void qvl_err_do_warn(qvl_ctx* ctx, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

#define qvl_throw(ctx, code, ...) qvl_err_do_throw((ctx), (code), __VA_ARGS__)
#define qvl_rethrow(ctx) qvl_err_do_rethrow(ctx)
#define qvl_warn(ctx, ...) qvl_err_do_warn((ctx), __VA_ARGS__)

namespace qvl_detail {
// Marks a frame as holding an error (used by the frame machinery for errors
// that did not come through qvl_err_do_throw, such as std::bad_alloc).
void land_foreign_error(qvl_ctx* ctx, int code, const char* message);

// Pushes a frame, runs the body, leaves the frame; returns true when an error
// was caught. Exceptions other than driver errors leave the frame and travel on
// (except std::bad_alloc, which becomes a code-1 error in this frame).
template <class Body>
bool protect(qvl_ctx* ctx, Body&& body) {
    qvl_err_push(ctx);
    struct leave_on_exit {
        qvl_ctx* ctx;
        ~leave_on_exit() { qvl_err_leave(ctx); }
    };
    {
        leave_on_exit guard{ctx};
        try {
            std::forward<Body>(body)();
        } catch (const qvl_error&) {
            // the thrower already marked this frame
        } catch (const std::bad_alloc&) {
            land_foreign_error(ctx, QVL_ERR_MEMORY, "out of memory");
        }
    }
    return qvl_err_left_frame_caught(ctx);
}
}  // namespace qvl_detail

// qvl_try(ctx) { body } qvl_catch(ctx) { handler }
// The handler runs after the frame is left, so qvl_rethrow inside it reaches the
// next outer frame.
#define qvl_try(ctx) if (!::qvl_detail::protect((ctx), [&]() -> void
#define qvl_catch(ctx) )) {} else

// ---- allocation -------------------------------------------------------------
void* qvl_malloc(qvl_ctx* ctx, size_t size);
void* qvl_calloc(qvl_ctx* ctx, size_t count, size_t size);
void* qvl_realloc(qvl_ctx* ctx, void* pointer, size_t size);
void qvl_free(qvl_ctx* ctx, void* pointer);
char* qvl_strdup(qvl_ctx* ctx, const char* text);

// ---- buffers ----------------------------------------------------------------
struct qvl_buffer {
    int32_t refs;
    unsigned char* data;
    uint64_t capacity;
    uint64_t len;
};

qvl_buffer* qvl_buffer_new(qvl_ctx* ctx, size_t capacity);
qvl_buffer* qvl_buffer_new_from_copied_data(qvl_ctx* ctx, const void* bytes, size_t length);
qvl_buffer* qvl_buffer_keep(qvl_ctx* ctx, qvl_buffer* buffer);
void qvl_buffer_drop(qvl_ctx* ctx, qvl_buffer* buffer);
void qvl_buffer_resize(qvl_ctx* ctx, qvl_buffer* buffer, size_t capacity);
void qvl_buffer_trim(qvl_ctx* ctx, qvl_buffer* buffer);
void qvl_buffer_append_byte(qvl_ctx* ctx, qvl_buffer* buffer, int byte);
void qvl_buffer_append_data(qvl_ctx* ctx, qvl_buffer* buffer, const void* bytes, size_t n);
size_t qvl_buffer_get_storage(qvl_ctx* ctx, qvl_buffer* buffer, unsigned char** data);
// Number of live buffers and the sum of their capacities.
void qvl_buffer_live(int64_t* count, int64_t* bytes);

// ---- streams ----------------------------------------------------------------
enum : int32_t {
    QVL_STREAM_FILE = 0,
    QVL_STREAM_LEECHER = 1,
};

struct qvl_stream {
    int32_t refs;
    int32_t kind;
    union {
        struct {
            FILE* file;
            int owns;
        } f;
        struct {
            qvl_stream* inner;
            qvl_buffer* sink;
        } leech;
    } u;
};

qvl_stream* qvl_stream_open_file(qvl_ctx* ctx, const char* path);
qvl_stream* qvl_stream_open_file_ptr_no_close(qvl_ctx* ctx, FILE* file);
qvl_stream* qvl_stream_open_leecher(qvl_ctx* ctx, qvl_stream* inner, qvl_buffer* sink);
qvl_stream* qvl_stream_keep(qvl_ctx* ctx, qvl_stream* stream);
void qvl_stream_drop(qvl_ctx* ctx, qvl_stream* stream);
size_t qvl_stream_read(qvl_ctx* ctx, qvl_stream* stream, void* destination, size_t n);
qvl_buffer* qvl_stream_read_all(qvl_ctx* ctx, qvl_stream* stream, size_t initial_capacity);
qvl_buffer* qvl_stream_read_file(qvl_ctx* ctx, const char* path);
size_t qvl_stream_skip(qvl_ctx* ctx, qvl_stream* stream, size_t n);
