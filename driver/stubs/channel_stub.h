// Stand-in for the driver end of the engine channel until the channel unit
// lands: plain (forking) engines only, the same functions and records the
// controller uses. Delete this file and channel_stub.cpp when channel.h
// arrives, and include that instead.
#pragma once

#include <cstddef>
#include <cstdint>

struct channel;

struct channel_query {
    int32_t time;
    uint32_t tag;
    int32_t id;        // file id; for CHLD the received descriptor
    int32_t position;  // READ, SEEN
    int32_t size;      // READ
    int32_t pid;       // CHLD
    uint32_t kind;     // open queries
    int32_t type;      // picture queries
    int32_t page;
    float box[4];      // SPIC
    const char* path;  // open queries, GPIC, SPIC, HALT (the message)
    const unsigned char* data;  // APND
    int32_t length;             // APND
};

struct channel_answer {
    uint32_t tag;
    int32_t value;  // byte-run length (OPEN, READ) or the integer of SIZE/MTIM
    uint32_t box[4];  // GPIC: raw float bits
};

channel* channel_new();
void channel_free(channel* ch);
bool channel_handshake(channel* ch, int fd);
bool channel_has_pending_query(channel* ch, int fd, int timeout_ms);
uint32_t channel_peek_query(channel* ch, int fd);
bool channel_read_query(channel* ch, int fd, channel_query* query);
void channel_write_answer(channel* ch, int fd, const channel_answer* answer);
void channel_write_ask(channel* ch, int fd, uint32_t tag);
void channel_flush(channel* ch, int fd);
void channel_reset(channel* ch);
unsigned char* channel_get_buffer(channel* ch, size_t n);
bool channel_is_layers(channel* ch);
