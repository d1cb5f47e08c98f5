// The terminal output and the log, held in bounded memory. A document that prints in a
// loop writes to both without end; the host receives every byte as it comes (the
// append messages), so the driver needs only enough to answer a later question: the
// first part, which a document reading its own log back gets, and the newest part,
// which a dump shows and a line-based append resends from its line's start.
//
// State (single-threaded: the main loop's thread only)
//
//   The engine's terminal output and its own log (their entries, by role: file_table.h)
//   have a held_output beside their engine data; every other written file is held
//   whole, whatever its name. The engine data (an ordinary buffer) is the
//   head: the stream's bytes [0, min(size, HELD_HEAD_BYTES)). The held_output holds the
//   stream's full length and line feeds and a ring of its newest bytes past the head:
//   ring->len <= HELD_TAIL_BYTES and ring->len <= size - HELD_HEAD_BYTES. The bytes
//   between the head and the ring are counted, not kept. The engine reading such a file
//   back reads the head alone, as a file that ends there: the engine reads by position
//   over many requests while the stream grows, and the head's bytes never move under it
//   (the ring's do).
//
//   Appends go through held_output_append. A rollback (undo_log.h) puts back the
//   held_output the entry had at the mark and cuts it to the length and line count
//   saved there; bytes the cut keeps but the ring no longer holds stay left out, and
//   an emptied ring gives its memory back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "context.h"

struct fileentry;

enum : uint64_t {
    // A log's start names the document, its class and its packages: a normal
    // document's whole log fits here.
    HELD_HEAD_BYTES = uint64_t{1} << 20,
    // Its end holds the error that stopped the run.
    HELD_TAIL_BYTES = uint64_t{3} << 20,
};

struct held_output {
    int32_t refs;
    uint64_t size;   // the stream's full length
    uint64_t lines;  // line feeds in the whole stream
    // The newest bytes past the head, its len bytes from index start on (wrapping); null
    // while empty. Its capacity grows up to HELD_TAIL_BYTES with start 0, then it wraps.
    qvl_buffer* ring;
    uint64_t start;
};

held_output* held_output_new(qvl_ctx* ctx);
held_output* held_output_keep(held_output* held);
void held_output_drop(qvl_ctx* ctx, held_output* held);

// Appends n bytes to the entry's stream (its engine data is the head).
void held_output_append(qvl_ctx* ctx, fileentry* entry, const unsigned char* bytes, size_t n);
// Cuts the stream back to `size` bytes holding `lines` line feeds (a rollback).
void held_output_cut(qvl_ctx* ctx, held_output* held, uint64_t size, uint64_t lines);

// The held bytes of the stream's unfinished last line: from its start, or from its
// oldest byte held when its start is left out.
std::string held_output_last_line(const fileentry* entry);
// Bytes left out between the head and the ring.
uint64_t held_output_left_out(const fileentry* entry);
// The stream as a dump shows it: whole while nothing is left out, else the head, a
// line "[... N bytes left out ...]" and the ring.
std::string held_output_text(const fileentry* entry);
