// Driver channel client: the engine end of the socket protocol.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <sys/types.h>

#include "xetex-core.h"

namespace qx {

qvl_client* qvl_connect(FILE* stream);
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

}  // namespace qx
