// The driver's end of the engine channel: buffered reading and decoding of
// the engine's queries, encoding of answers, the child socket passed with a
// snapshot announcement, and the framed "layers" variant of the protocol.
//
// One channel serves a whole line of engine processes; the descriptor passed
// to each call says which process is addressed. The wire format is in
// qvcommon/channel_wire.h.
//
// The peer is never trusted: a length, file id or position outside its range,
// a string longer than qvwire::MAX_STRING, an unknown tag or a descriptor
// where none belongs ends the driver with a protocol error (the message, then
// "Aborting from sprotocol:<line>", a backtrace and an abort).
//
// State (single-threaded: the engine controller's thread only)
//
//   Plain mode: input[input_pos .. input_fill) holds bytes read but not yet decoded,
//   output[0 .. output_fill) answers not yet sent; channel_flush sends them,
//   channel_reset (a process was popped) drops both. pending_fd holds a descriptor
//   received with a CHLD until the query that carries it is decoded.
//
//   Layers mode (set by channel_handshake when the engine answers as a layers engine):
//   every message from the engine is a frame (restore counter, length). Frames of the
//   current restore_counter are read (frame_left bytes still to come, end_of_stream
//   at the end frame); frames of older counters are skipped (discard).
//     streaming --channel_layers_restore--> restoring (counter raised, buffered input
//       dropped, deadline set) --first frame of the new counter--> streaming
//     any --a header that fits no stream, a failed receive--> dead (for good: every
//       later read finds the end, and the backend counts a death)
//
//   Invariants: nothing is restored with unflushed output (that would answer the old
//   run); a decoded query's strings point into payload until the next query is read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "qvcommon/channel_wire.h"

enum : int32_t { CHANNEL_BUFFER_SIZE = static_cast<int32_t>(qvwire::BUFFER_SIZE) };

struct channel {
    unsigned char input[CHANNEL_BUFFER_SIZE];
    int32_t input_pos;
    int32_t input_fill;
    unsigned char output[CHANNEL_BUFFER_SIZE];
    int32_t output_fill;
    int pending_fd;  // descriptor received with the last message that carried one; -1 none
    unsigned char* payload;
    int32_t payload_capacity;
    bool ended;  // the stream ended inside the query being decoded

    // layers mode
    bool layers;
    int32_t restore_counter;
    unsigned char header[8];
    int32_t header_got;
    int32_t frame_left;
    int64_t discard;
    bool end_of_stream;
    bool dead;
    bool restoring;
    int64_t restore_deadline_ms;
    uint64_t restore_start_ns;
};

// One decoded query. Strings and byte runs point into the channel's payload
// buffer until the next query is read. Fields a tag does not carry are 0.
struct channel_query {
    int32_t time;
    uint32_t tag;
    int32_t fid;   // file id; for CHLD the received descriptor
    int32_t pos;   // READ, SEEN position
    int32_t size;  // READ size
    int32_t pid;   // CHLD child process (the layer in layers mode)
    int32_t type;  // picture type of GPIC, SPIC, MPIC
    int32_t page;
    uint32_t kind;  // file kind tag of an open
    float box[4];   // SPIC
    const char* path;  // OPRD, OPCF, OPWR, GPIC, SPIC; the message of HALT
    const unsigned char* data;  // APND bytes
    int32_t length;             // APND length
};

struct channel_answer {
    uint32_t tag;
    int32_t value;     // run length of OPEN and READ (bytes from the payload buffer); SIZE, MTIM; first GPIC word
    int32_t more[3];   // the other three GPIC words
};

channel* channel_new();
void channel_free(channel* ch);
// Exchanges the hello strings; false when the peer is not a (plain or layers) engine.
bool channel_handshake(channel* ch, int fd);
// The driver's hello alone, sent on a new connection before any channel serves it (an
// engine started ahead of its controller gets it at once, so it never waits for the
// driver at its handshake). True when all of it went out; the launch then finishes
// with channel_handshake_greeted. Prints nothing: an engine already gone shows at the
// handshake.
bool channel_greet(int fd);
// channel_handshake for a connection that channel_greet has greeted: reads the
// engine's hello only.
bool channel_handshake_greeted(channel* ch, int fd);
bool channel_has_pending_query(channel* ch, int fd, int timeout_ms);
uint32_t channel_peek_query(channel* ch, int fd);
// False when the stream ended before a tag.
bool channel_read_query(channel* ch, int fd, channel_query* query);
void channel_write_answer(channel* ch, int fd, const channel_answer* answer);
// An unsolicited word; only FLSH.
void channel_write_ask(channel* ch, int fd, uint32_t ask);
void channel_flush(channel* ch, int fd);
void channel_reset(channel* ch);
// The pid of a child the engine announced whose CHLD sits unread at the front
// of the input, with its descriptor pending; -1 when there is none.
int32_t channel_buffered_child(const channel* ch);
unsigned char* channel_get_buffer(channel* ch, int32_t n);

bool channel_is_layers(const channel* ch);
bool channel_layers_dead(const channel* ch);
bool channel_layers_restoring(const channel* ch);
void channel_layers_drop(channel* ch, int fd, int32_t layer);
void channel_layers_restore(channel* ch, int fd, int32_t layer);

// Diagnostics.
void log_query(FILE* file, const channel_query* query);
const char* query_to_string(uint32_t tag);
const char* answer_to_string(uint32_t tag);
const char* ask_to_string(uint32_t tag);
