// Driver channel client: the engine end of the socket protocol.
#include "channel_client.h"

#include "xetex-stub.h"

namespace qx {

qvl_client* qvl_connect(FILE* /*stream*/) { not_implemented("qvl_connect"); }
const char* qvl_open(qvl_client* /*client*/, int32_t /*id*/, const char* /*path*/, const char* /*kind_tag*/, bool /*write*/) { not_implemented("qvl_open"); }
const char* qvl_open_casefold(qvl_client* /*client*/, int32_t /*id*/, const char* /*path*/, const char* /*kind_tag*/) { not_implemented("qvl_open_casefold"); }
int qvl_take_casefold_hint(qvl_client* /*client*/) { not_implemented("qvl_take_casefold_hint"); }
int32_t qvl_read(qvl_client* /*client*/, int32_t /*id*/, int32_t /*position*/, char* /*buffer*/, uint32_t /*size*/) { not_implemented("qvl_read"); }
void qvl_seen(qvl_client* /*client*/, int32_t /*id*/, uint32_t /*position*/) { not_implemented("qvl_seen"); }
void qvl_append(qvl_client* /*client*/, int32_t /*id*/, const char* /*bytes*/, int32_t /*length*/) { not_implemented("qvl_append"); }
void qvl_putc(qvl_client* /*client*/, int32_t /*id*/, int /*c*/) { not_implemented("qvl_putc"); }
void qvl_flush_pending(qvl_client* /*client*/) { not_implemented("qvl_flush_pending"); }
void qvl_flush(qvl_client* /*client*/) { not_implemented("qvl_flush"); }
void qvl_close(qvl_client* /*client*/, int32_t /*id*/) { not_implemented("qvl_close"); }
int32_t qvl_size(qvl_client* /*client*/, int32_t /*id*/) { not_implemented("qvl_size"); }
int32_t qvl_fsize(qvl_client* /*client*/, int32_t /*id*/) { not_implemented("qvl_fsize"); }
int32_t qvl_pdfn(qvl_client* /*client*/, int32_t /*id*/) { not_implemented("qvl_pdfn"); }
int32_t qvl_mtime(qvl_client* /*client*/, int32_t /*id*/) { not_implemented("qvl_mtime"); }
int qvl_gpic(qvl_client* /*client*/, const char* /*path*/, int32_t /*type*/, int32_t /*page*/, real_rect* /*bounds*/) { not_implemented("qvl_gpic"); }
int qvl_mpic(qvl_client* /*client*/, int32_t /*id*/, int32_t /*type*/, int32_t /*page*/, real_rect* /*bounds*/) { not_implemented("qvl_mpic"); }
void qvl_halt(qvl_client* /*client*/, const char* /*message*/) { not_implemented("qvl_halt"); }
void qvl_fini(qvl_client* /*client*/) { not_implemented("qvl_fini"); }
uint32_t qvl_generation(qvl_client* /*client*/) { not_implemented("qvl_generation"); }
void qvl_io_send_tag_raw(qvl_client* /*client*/, const char* /*tag*/) { not_implemented("qvl_io_send_tag_raw"); }
void ppanic(const char* /*message*/) { not_implemented("ppanic"); }
void panic_tag(const char* /*tag*/) { not_implemented("panic_tag"); }

}  // namespace qx
