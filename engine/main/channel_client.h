// Driver channel client: the engine end of the socket protocol.
//
// In a driver run the engine reaches every file but its format through one
// AF_UNIX stream socket to the preview driver (wire format: qvcommon/channel_wire.h).
// The client works on the raw descriptor with buffers of its own, never through a
// stdio stream: a stdio stream on a socket cannot turn from reading to writing while
// it holds read-ahead, and FLSH answers may be waiting at any moment.
//
// State of the client (one record, made by qvl_connect, never freed):
//   requests   are gathered in the write buffer and reach the socket before the
//              client waits for an answer (wait_answer flushes), so exactly one
//              request is outstanding at a time; SEEN has no answer.
//   answers    are read through the read buffer. FLSH answers may come before any
//              awaited answer; each moves `generation` on by one (the bridge's
//              input buffers stamped with an older generation are stale).
//   pending    one SEEN (file, highest position; 0 = none), the terminal's bytes
//              and one output file's bytes. qvl_flush_pending sends them in that
//              order, and every request calls it first, so the driver sees the
//              positions and output that precede a request before the request.
//   forks      a FORK answer to READ hands over to qvl_fork (snap_fork.cpp): the
//              generation moves on, everything pending goes out, the process
//              forks; the child keeps the descriptor number on a new connection
//              and drops the old connection's read-ahead.
// Every channel failure ends the process with status 1; nothing is retried.
// Single-threaded: only the engine's one thread touches the client.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <sys/types.h>

#include "xetex-core.h"

namespace qx {

// The handshake on the connected channel descriptor; ends the process when it fails.
qvl_client* qvl_connect(int fd);
// The channel descriptor named by QUARVELLE_FD's value: decimal digits only, not 0,
// and an open descriptor. -1 when the value is missing or not such a number, -2 when
// the number names no open descriptor.
int qvl_channel_fd_from_env(const char* value);

// The driver link of a "-quarvelle" run: QUARVELLE_FD must name the channel (else
// "Flag -quarvelle is for internal use only." and false); then the handshake, after
// which `quarvelle` holds the client and SyncTeX is on with its input-end records.
// A failed handshake ends the process.
bool connect_to_driver();

const char* qvl_open(qvl_client* client, int32_t id, const char* path, const char* kind_tag, bool write);
const char* qvl_open_casefold(qvl_client* client, int32_t id, const char* path, const char* kind_tag);
int qvl_take_casefold_hint(qvl_client* client);
int32_t qvl_read(qvl_client* client, int32_t id, int32_t position, char* buffer, uint32_t size);
void qvl_seen(qvl_client* client, int32_t id, uint32_t position);
void qvl_append(qvl_client* client, int32_t id, const char* bytes, int32_t length);
void qvl_putc(qvl_client* client, int32_t id, int c);
void qvl_flush_pending(qvl_client* client);
void qvl_flush(qvl_client* client);
void qvl_close(qvl_client* client, int32_t id);
int32_t qvl_size(qvl_client* client, int32_t id);
int32_t qvl_fsize(qvl_client* client, int32_t id);
int32_t qvl_pdfn(qvl_client* client, int32_t id);
int32_t qvl_mtime(qvl_client* client, int32_t id);
int qvl_gpic(qvl_client* client, const char* path, int32_t type, int32_t page, real_rect* bounds);
int qvl_mpic(qvl_client* client, int32_t id, int32_t type, int32_t page, real_rect* bounds);
void qvl_halt(qvl_client* client, const char* message);
void qvl_fini(qvl_client* client);
uint32_t qvl_generation(qvl_client* client);
void qvl_io_send_tag_raw(qvl_client* client, const char* tag);
[[noreturn]] void ppanic(const char* message);
[[noreturn]] void panic_tag(const char* tag);

// For the fork snapshot: the channel descriptor, moving the generation on, and
// dropping bytes read ahead from a connection the process no longer holds.
int qvl_channel_fd(qvl_client* client);
void qvl_next_generation(qvl_client* client);
void qvl_drop_read_ahead(qvl_client* client);

}  // namespace qx
