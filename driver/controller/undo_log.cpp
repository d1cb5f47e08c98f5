// The undo log. Records are written field by field in the machine's order and
// read back from the end of the log:
//   'B'  [engine data length (8), only with engine data] engine data (8)
//        [held size (8) held lines (8), only with a held output] held output (8)
//        engine use (4) log mark (4) entry (8)
//   'C'  cell save mark (4) cell id (4) cell entry (8) cell (8)
//   'D'  old bytes (n) buffer (8) offset (4) n (4)
#include "undo_log.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "held_output.h"

namespace {

[[noreturn]] void broken(const char* what) {
    std::fprintf(stderr, "[fatal] undo log: %s\n", what);
    std::fflush(stderr);
    std::abort();
}

// Builds one record before it is appended in one piece, so a failed append
// leaves neither a partial record nor a taken reference behind.
struct record {
    unsigned char bytes[64];
    size_t len = 0;
    template <class T>
    void put(const T& v) {
        std::memcpy(bytes + len, &v, sizeof v);
        len += sizeof v;
    }
};

// Takes the last `n` bytes of the log off into `out`.
void pop(undo_log* log, void* out, size_t n) {
    if (log->log->len < n || log->log->len - n < 1) broken("record longer than the log");
    log->log->len -= n;
    std::memcpy(out, log->log->data + log->log->len, n);
}

template <class T>
T pop_value(undo_log* log) {
    T v;
    pop(log, &v, sizeof v);
    return v;
}

}  // namespace

undo_log* log_new(qvl_ctx* ctx) {
    auto* log = static_cast<undo_log*>(qvl_calloc(ctx, 1, sizeof(undo_log)));
    qvl_try(ctx) {
        log->log = qvl_buffer_new(ctx, 512);
        qvl_buffer_append_byte(ctx, log->log, 0);
    }
    qvl_catch(ctx) {
        qvl_buffer_drop(ctx, log->log);
        qvl_free(ctx, log);
        qvl_rethrow(ctx);
    }
    log->mark = 1;
    return log;
}

namespace {

// Takes records off the end of the log down to `mark`. With `apply` the old
// values go back in place; without, only the references the records hold are
// dropped (the entries and cells may be gone already).
void unwind(qvl_ctx* ctx, undo_log* log, uint32_t mark, bool apply) {
    while (log->log->len > mark) {
        unsigned char kind = log->log->data[--log->log->len];
        switch (kind) {
        case 'D': {
            auto n = pop_value<uint32_t>(log);
            auto offset = pop_value<uint32_t>(log);
            auto* buffer = pop_value<qvl_buffer*>(log);
            if (log->log->len < n || log->log->len - n < 1) broken("record longer than the log");
            log->log->len -= n;
            if (apply) {
                if (static_cast<uint64_t>(offset) + n > buffer->capacity) broken("overwrite beyond its buffer");
                std::memcpy(buffer->data + offset, log->log->data + log->log->len, n);
            }
            qvl_buffer_drop(ctx, buffer);
            break;
        }
        case 'C': {
            auto* cell = pop_value<filecell*>(log);
            auto saved = pop_value<filecell>(log);
            if (apply) *cell = saved;
            break;
        }
        case 'B': {
            auto* entry = pop_value<fileentry*>(log);
            if (apply) {
                qvl_buffer_drop(ctx, entry->engine);
                held_output_drop(ctx, entry->held);
            }
            auto saved_mark = pop_value<uint32_t>(log);
            auto saved_use = pop_value<uint32_t>(log);
            auto* saved_held = pop_value<held_output*>(log);
            uint64_t held_lines = saved_held ? pop_value<uint64_t>(log) : 0;
            uint64_t held_size = saved_held ? pop_value<uint64_t>(log) : 0;
            auto* saved_data = pop_value<qvl_buffer*>(log);
            uint64_t saved_len = saved_data ? pop_value<uint64_t>(log) : 0;
            if (!apply) {
                qvl_buffer_drop(ctx, saved_data);
                held_output_drop(ctx, saved_held);
                break;
            }
            if (saved_data && saved_len > saved_data->capacity) broken("engine data shorter than its saved length");
            if (saved_held && held_size > saved_held->size) broken("held output shorter than its saved length");
            entry->log_mark = saved_mark;
            entry->engine_use = saved_use;
            entry->engine = saved_data;
            if (saved_data) saved_data->len = saved_len;
            entry->held = saved_held;
            if (saved_held) held_output_cut(ctx, saved_held, held_size, held_lines);
            break;
        }
        default:
            broken("unknown record kind");
        }
    }
}

}  // namespace

void log_free(qvl_ctx* ctx, undo_log* log) {
    if (!log) return;
    unwind(ctx, log, 1, false);
    qvl_buffer_drop(ctx, log->log);
    qvl_free(ctx, log);
}

uint32_t log_snapshot(qvl_ctx*, undo_log* log) {
    log->mark = static_cast<uint32_t>(log->log->len);
    return log->mark;
}

void log_fileentry(qvl_ctx* ctx, undo_log* log, fileentry* entry) {
    if (entry->log_mark == log->mark) return;
    record r;
    if (entry->engine) r.put(static_cast<uint64_t>(entry->engine->len));
    r.put(entry->engine);
    if (entry->held) {
        r.put(entry->held->size);
        r.put(entry->held->lines);
    }
    r.put(entry->held);
    r.put(entry->engine_use);
    r.put(entry->log_mark);
    r.put(entry);
    r.put(static_cast<unsigned char>('B'));
    qvl_buffer_append_data(ctx, log->log, r.bytes, r.len);
    qvl_buffer_keep(ctx, entry->engine);
    held_output_keep(entry->held);
    entry->log_mark = log->mark;
}

void log_filecell(qvl_ctx* ctx, undo_log* log, filecell* cell) {
    if (cell->save_mark == log->mark) return;
    record r;
    r.put(*cell);
    r.put(cell);
    r.put(static_cast<unsigned char>('C'));
    qvl_buffer_append_data(ctx, log->log, r.bytes, r.len);
    cell->save_mark = log->mark;
}

void log_overwrite(qvl_ctx* ctx, undo_log* log, qvl_buffer* buffer, uint32_t offset, uint32_t n) {
    if (static_cast<uint64_t>(offset) + n > buffer->len)
        qvl_throw(ctx, QVL_ERR_MALFORMED, "undo log: overwrite of %u bytes at %u beyond a buffer of %llu", n, offset,
                  static_cast<unsigned long long>(buffer->len));
    record tail;
    tail.put(buffer);
    tail.put(offset);
    tail.put(n);
    tail.put(static_cast<unsigned char>('D'));
    size_t old_len = log->log->len;
    qvl_try(ctx) {
        qvl_buffer_append_data(ctx, log->log, buffer->data + offset, n);
        qvl_buffer_append_data(ctx, log->log, tail.bytes, tail.len);
    }
    qvl_catch(ctx) {
        log->log->len = old_len;
        qvl_rethrow(ctx);
    }
    qvl_buffer_keep(ctx, buffer);
}

void log_rollback(qvl_ctx* ctx, undo_log* log, uint32_t mark) {
    if (mark < 1 || mark > log->mark) broken("rollback beyond the current mark");
    unwind(ctx, log, mark, true);
    if (log->log->len != mark) {
        std::fprintf(stderr, "[fatal] rollback: mark=%d len =%d\n", static_cast<int>(mark),
                     static_cast<int>(log->log->len));
        std::fflush(stderr);
        std::abort();
    }
    log->mark = mark;
}
