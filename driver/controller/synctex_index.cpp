// The SyncTeX index: offsets of page and input records, kept as the engine's
// SyncTeX output grows and cut back when a rollback shortens it (state model
// in synctex.h).
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "editor_messages.h"
#include "qvcommon/synctex_records.h"
#include "synctex.h"

namespace {

void ints_push(qvl_ctx* ctx, synctex_ints& list, int32_t value) {
    if (list.count == list.capacity) {
        int32_t capacity = list.capacity ? list.capacity * 2 : 32;
        auto* grown = static_cast<int32_t*>(qvl_malloc(ctx, sizeof(int32_t) * static_cast<size_t>(capacity)));
        if (list.count) std::memcpy(grown, list.data, sizeof(int32_t) * static_cast<size_t>(list.count));
        qvl_free(ctx, list.data);
        list.data = grown;
        list.capacity = capacity;
    }
    list.data[list.count++] = value;
}

// Closed inputs are stored as ~offset, so an input at offset 0 can be closed too.
int32_t input_offset_of(int32_t stored) { return stored < 0 ? ~stored : stored; }

// The integer right after `p` on the line [p, end); false when it does not
// start there (leading '-' allowed).
bool number_at(const char* p, const char* end, int32_t* value, const char** after) {
    if (!qvsynctex::read_int(p, end, *value)) return false;
    if (after) *after = p;
    return true;
}

// Examines the complete line [begin, end) at `offset`; `next` is the offset of
// the byte after its line feed. False when the line broke the index.
bool examine_line(qvl_ctx* ctx, synctex_index* ix, const char* begin, const char* end, int32_t offset,
                  int32_t next) {
    char first = *begin;
    if (first == '/') {
        int32_t tag = 0;
        if (!number_at(begin + 1, end, &tag, nullptr) || tag < 1 || tag > ix->inputs.count ||
            ix->inputs.data[tag - 1] < 0) {
            std::fprintf(stderr, "[synctex] Invalid input end: %.*s (inputs=%d)\n",
                         static_cast<int>(std::min<ptrdiff_t>(end - begin, 64)), begin, ix->inputs.count);
            synctex_mark_broken(ix, next);
            return false;
        }
        std::fprintf(stderr, "[synctex] Closed input: %d\n", tag);
        ix->inputs.data[tag - 1] = ~ix->inputs.data[tag - 1];
        ints_push(ctx, ix->closing_offsets, offset);
        ints_push(ctx, ix->closing_inputs, tag - 1);
        return true;
    }
    if (first == 'I') {
        static constexpr char INPUT[] = "Input:";
        constexpr ptrdiff_t n = sizeof INPUT - 1;
        if (end - begin < n || std::memcmp(begin, INPUT, n) != 0) return true;
        int32_t tag = 0;
        const char* after = nullptr;
        if (!number_at(begin + n, end, &tag, &after) || after == end || *after != ':') return true;
        int32_t expected = ix->inputs.count + 1;
        if (tag != expected) {
            std::fprintf(stderr, "[synctex] Invalid input index: index=%d expected=%d\n", tag, expected);
            synctex_mark_broken(ix, next);
            return false;
        }
        ints_push(ctx, ix->inputs, offset);
        std::string path(after + 1, end);
        editor_notify_file_opened(tag, path.c_str());
        return true;
    }
    if (first == '{' || first == '}') {
        int32_t number = 0;
        bool closing = first == '}';
        int32_t c = ix->pages.count;
        int32_t expected = c / 2 + 1;
        bool ok = number_at(begin + 1, end, &number, nullptr);
        // The engine closes a page it dropped as too large with the number of
        // the pages finished, one below its "{": that page holds nothing to find.
        if (ok && closing && number == expected - 1 && number >= 0) {
            if (c % 2 == 1) ix->pages.count--;
            return true;
        }
        if (!ok || closing != (c % 2 == 1) || number != expected) {
            std::fprintf(stderr, "[synctex] Invalid page index: index=%d/is_closing=%d expected=%d/%d\n", number,
                         closing ? 1 : 0, expected, c % 2);
            synctex_mark_broken(ix, next);
            return false;
        }
        ints_push(ctx, ix->pages, offset);
        return true;
    }
    return true;
}

}  // namespace

synctex_index* synctex_new(qvl_ctx* ctx) {
    return static_cast<synctex_index*>(qvl_calloc(ctx, 1, sizeof(synctex_index)));
}

void synctex_free(qvl_ctx* ctx, synctex_index* index) {
    if (!index) return;
    qvl_free(ctx, index->inputs.data);
    qvl_free(ctx, index->pages.data);
    qvl_free(ctx, index->closing_offsets.data);
    qvl_free(ctx, index->closing_inputs.data);
    qvl_free(ctx, index);
}

void synctex_mark_broken(synctex_index* index, int32_t end) {
    if (!index->broken_end || end < index->broken_end) index->broken_end = end > 0 ? end : 1;
}

bool synctex_broken(const synctex_index* index) { return index && index->broken_end != 0; }

bool synctex_update(qvl_ctx* ctx, synctex_index* index, qvl_buffer* data, int* pages, int* inputs) {
    if (!index) return false;
    int before_pages = synctex_page_count(index), before_inputs = index->inputs.count;
    auto report = [&] {
        if (pages) *pages = synctex_page_count(index);
        if (inputs) *inputs = index->inputs.count;
        return synctex_page_count(index) != before_pages || index->inputs.count != before_inputs;
    };
    uint64_t length = data ? data->len : 0;
    if (length > static_cast<uint64_t>(INT32_MAX)) {
        // Offsets are 32-bit: nothing past 2 GiB is indexed.
        if (!index->broken_end) {
            std::fputs("[synctex] output longer than 2 GiB, not indexed further\n", stderr);
            synctex_mark_broken(index, INT32_MAX);
        }
        length = INT32_MAX;
    }
    int32_t len = static_cast<int32_t>(length);
    if (len < index->scanned) synctex_rollback(ctx, index, len);
    const char* text = data ? reinterpret_cast<const char*>(data->data) : "";
    if (index->line_start > index->scanned) {
        // The cut fell inside a line: that line is read again from its start,
        // so whatever the index took from it goes too.
        int32_t line_start = index->scanned;
        while (line_start > 0 && text[line_start - 1] != '\n') line_start--;
        synctex_rollback(ctx, index, line_start);
        index->line_start = line_start;
    }
    if (index->broken_end || index->scanned >= len) return report();
    int32_t line_start = index->line_start;
    int32_t at = index->scanned;
    while (at < len) {
        const void* found = std::memchr(text + at, '\n', static_cast<size_t>(len - at));
        if (!found) break;
        int32_t lf = static_cast<int32_t>(static_cast<const char*>(found) - text);
        if (lf > line_start && !examine_line(ctx, index, text + line_start, text + lf, line_start, lf + 1)) {
            // Stop at the bad record; a rollback below its end resumes from there.
            index->line_start = lf + 1;
            index->scanned = lf + 1;
            return report();
        }
        line_start = lf + 1;
        at = lf + 1;
    }
    index->line_start = line_start;
    index->scanned = len;
    return report();
}

void synctex_rollback(qvl_ctx*, synctex_index* index, int length) {
    if (!index) return;
    if (length < 0) length = 0;
    synctex_ints& pg = index->pages;
    while (pg.count > 0 && pg.data[pg.count - 1] >= length) pg.count--;
    synctex_ints& in = index->inputs;
    while (in.count > 0 && input_offset_of(in.data[in.count - 1]) >= length) in.count--;
    synctex_ints& co = index->closing_offsets;
    while (co.count > 0 && co.data[co.count - 1] >= length) co.count--;
    synctex_ints& ci = index->closing_inputs;
    while (ci.count > co.count) {
        int32_t i = ci.data[--ci.count];
        if (i < in.count && in.data[i] < 0) in.data[i] = ~in.data[i];
    }
    if (length < index->scanned) index->scanned = length;
    if (index->broken_end && length < index->broken_end) index->broken_end = 0;

    synctex_target& t = index->target;
    if (!t.path[0]) return;
    int complete = pg.count / 2;
    if (t.input_found && t.tag <= in.count) {
        // The target's "Input:" line survives: look again from the first page cut away.
        if (t.cursor > complete) t.cursor = complete;
        if (t.best_page >= complete) t.best_page = -1;
    } else {
        // Its input is gone (or was never found): compare the inputs that arrive.
        t.input_found = false;
        if (t.next_input > in.count) t.next_input = in.count;
        t.best_page = -1;
        t.cursor = 0;
    }
}

int synctex_page_count(const synctex_index* index) { return index ? index->pages.count / 2 : 0; }
int synctex_input_count(const synctex_index* index) { return index ? index->inputs.count : 0; }

bool synctex_page_offset(const synctex_index* index, int page, int32_t* start, int32_t* end) {
    if (!index || page < 0 || page >= index->pages.count / 2) return false;
    *start = index->pages.data[2 * page];
    *end = index->pages.data[2 * page + 1];
    return true;
}

int32_t synctex_input_offset(const synctex_index* index, int i) {
    if (!index || i < 0 || i >= index->inputs.count) return -1;
    return input_offset_of(index->inputs.data[i]);
}

bool synctex_input_closed(const synctex_index* index, int i) {
    return index && i >= 0 && i < index->inputs.count && index->inputs.data[i] < 0;
}
