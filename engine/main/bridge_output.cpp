// Host bridge, output side: output files, diagnostics, fatal aborts, pictures, compression, digests.
#include "bridge_output.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "bridge_input.h"
#include "cache_dir.h"
#include "channel_client.h"
#include "figure_measure.h"
#include "format_cache.h"
#include "qvcommon/file_kinds.h"
#include "xetex-globals.h"

namespace qx {

// An open output. Local files are written through their own descriptor at their own
// offset (pwrite), so a forked snapshot that shares the kernel's file offset with its
// parent never moves this process's writing position. The terminal is written in order
// with write(). Null is the only failure value, whatever channel id a handle carries.
struct output_handle {
    enum class kind { local_file, terminal, capture, channel } k;
    int fd = -1;
    off_t offset = 0;        // where the next flushed byte goes (local files)
    std::string pending;     // bytes not yet handed to the kernel
    std::string* sink = nullptr;  // capture: the captured bytes
    int32_t channel_id = -1;      // channel: the file id, -1 for the terminal
    bool is_format = false;       // the format temporary of an INITEX run
    bool failed = false;          // a write failed; later flushes report it
    std::string format_name;      // the format: the file it becomes, for the failure's message
};

namespace {

constexpr size_t pending_limit = 1 << 16;

output_capture* installed_capture = nullptr;
output_handle* format_output = nullptr;
// Every open handle, so a fatal stop can hand their bytes to the kernel first.
std::set<output_handle*>& open_handles() {
    static std::set<output_handle*> handles;
    return handles;
}

bool driver_mode() { return quarvelle != nullptr; }

[[noreturn]] void stop_with_backtrace(const char* message) {
    fputs(message, stderr);
    qv::providers::print_backtrace();
    fflush(stderr);
    std::abort();
}

// Formats into a buffer of the exact size the text needs.
std::string vformat(const char* format, va_list ap) {
    va_list copy;
    va_copy(copy, ap);
    char small[512];
    int n = vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    if (n < 0) return {};
    if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
    std::string out(static_cast<size_t>(n) + 1, '\0');
    vsnprintf(out.data(), out.size(), format, ap);
    out.resize(static_cast<size_t>(n));
    return out;
}

output_handle* new_handle(output_handle::kind k) {
    auto* h = new output_handle{};
    h->k = k;
    open_handles().insert(h);
    return h;
}

void release_handle(output_handle* h) {
    open_handles().erase(h);
    delete h;
}

// `err` is the system's reason. The format's first failure is told with it at once:
// the fatal stop that follows names only the items it could not write, and a volume out
// of room is the usual cause, which the reader must not have to guess.
void note_failure(output_handle* h, int err) {
    if (h->is_format && !h->failed)
        fprintf(stderr, "Cannot write the format %s (%s).\n", h->format_name.c_str(), std::strerror(err));
    h->failed = true;
    if (h->is_format || in_initex_mode) bake_io_failed = true;
}

// Hands pending bytes to the kernel; false when any of them could not be written.
bool flush_pending(output_handle* h) {
    size_t done = 0;
    while (done < h->pending.size()) {
        const char* data = h->pending.data() + done;
        size_t left = h->pending.size() - done;
        ssize_t n = h->k == output_handle::kind::terminal ? ::write(h->fd, data, left)
                                                          : ::pwrite(h->fd, data, left, h->offset);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int err = n < 0 ? errno : EIO;
            h->pending.clear();
            note_failure(h, err);
            return false;
        }
        done += static_cast<size_t>(n);
        if (h->k == output_handle::kind::local_file) h->offset += n;
    }
    h->pending.clear();
    return !h->failed;
}

size_t put_bytes(output_handle* h, const char* data, size_t len) {
    switch (h->k) {
    case output_handle::kind::capture:
        h->sink->append(data, len);
        return len;
    case output_handle::kind::channel:
        qvl_append(quarvelle, h->channel_id, data, static_cast<int32_t>(len));
        return len;
    case output_handle::kind::terminal:
    case output_handle::kind::local_file:
        if (h->failed) return 0;
        h->pending.append(data, len);
        // The terminal shows each line as it ends; files go out in large blocks.
        if (h->k == output_handle::kind::terminal && std::memchr(data, '\n', len) != nullptr) {
            if (!flush_pending(h)) return 0;
        } else if (h->pending.size() >= pending_limit && !flush_pending(h)) {
            return 0;
        }
        return len;
    }
    return 0;
}

// The kind tag an output of this role is opened with on the channel.
const char* role_tag(output_role role) {
    switch (role) {
        case output_role::log:
            return qv::file_kinds::kLogTag;
        case output_role::xdv:
            return qv::file_kinds::kDocumentTag;
        case output_role::synctex:
            return qv::file_kinds::kSyncTexTag;
        case output_role::ordinary:
            break;
    }
    return qv::file_kinds::kOutputTag;
}

output_handle* open_local(const char* path) {
    int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return nullptr;
    output_handle* h = new_handle(output_handle::kind::local_file);
    h->fd = fd;
    return h;
}

}  // namespace

bool document_output_name_allowed(const char* path) {
    if (path == nullptr || path[0] == '\0' || path[0] == '/') return false;
    std::string_view rest(path);
    while (!rest.empty()) {
        size_t slash = rest.find('/');
        std::string_view part = rest.substr(0, slash);
        // "." alone is harmless; "..", ".name" and "..name" are refused.
        if (!part.empty() && part[0] == '.' && part != ".") return false;
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    return true;
}

output_handle* ttstub_output_open(const char* path, int is_gz, output_role role) {
    if (is_gz != 0) stop_with_backtrace("is_gz not supported\n");
    if (path == nullptr) return nullptr;
    if (installed_capture != nullptr) {
        output_handle* h = new_handle(output_handle::kind::capture);
        h->sink = &installed_capture->files[path];
        h->sink->clear();
        return h;
    }
    if (driver_mode()) {
        // The driver holds every output, under an id given back at its close.
        if (std::strlen(path) > 1024) return nullptr;
        int32_t id = lowest_free_file_id();
        char* opened = const_cast<char*>(qvl_open(quarvelle, id, path, role_tag(role), true));
        if (opened == nullptr) return nullptr;
        std::free(opened);
        mark_file_id(id);
        output_handle* h = new_handle(output_handle::kind::channel);
        h->channel_id = id;
        return h;
    }
    std::string name = path;
    // A format bake keeps its outputs in the format cache; a plain INITEX run (no
    // format named) writes them where it runs.
    if (in_initex_mode && format_name != nullptr && std::strchr(path, '/') == nullptr) {
        const char* cached = format_path(path);
        if (cached == nullptr) {
            bake_io_failed = true;
            return nullptr;
        }
        name = cached;
    }
    output_handle* h = open_local(name.c_str());
    if (h == nullptr && in_initex_mode) bake_io_failed = true;
    return h;
}

output_handle* ttstub_output_open_document(const char* path, int is_gz) {
    if (!document_output_name_allowed(path)) return nullptr;
    return ttstub_output_open(path, is_gz, output_role::ordinary);
}

output_handle* ttstub_output_open_format(const char* path, int /*is_gz*/) {
    if (installed_capture != nullptr) {
        output_handle* h = new_handle(output_handle::kind::capture);
        h->sink = &installed_capture->files[".fmt"];
        h->sink->clear();
        h->is_format = true;
        format_output = h;
        return h;
    }
    // An INITEX run outside the format cache (no format named, as qx-initex runs it)
    // writes JOB.fmt where it runs, as xetex -ini does.
    if (format_name == nullptr) {
        if (path == nullptr) return nullptr;
        output_handle* h = open_local(path);
        if (h != nullptr) {
            h->is_format = true;
            h->format_name = path;
            format_output = h;
        }
        return h;
    }
    const char* target = format_path(".fmt");
    if (target == nullptr) return nullptr;
    std::string name = target;
    // The bake keeps the file open for its publication; the handle writes through a
    // descriptor of its own.
    int fd = open_bake_format(name.c_str());
    if (fd < 0) {
        bake_io_failed = true;
        return nullptr;
    }
    output_handle* h = new_handle(output_handle::kind::local_file);
    h->fd = fd;
    h->is_format = true;
    h->format_name = std::move(name);
    format_output = h;
    return h;
}

output_handle* ttstub_output_open_stdout() {
    if (installed_capture != nullptr) {
        output_handle* h = new_handle(output_handle::kind::capture);
        h->sink = &installed_capture->terminal;
        return h;
    }
    if (driver_mode()) {
        output_handle* h = new_handle(output_handle::kind::channel);
        h->channel_id = -1;
        return h;
    }
    output_handle* h = new_handle(output_handle::kind::terminal);
    h->fd = STDOUT_FILENO;
    return h;
}

int ttstub_output_putc(output_handle* handle, int c) {
    if (handle == nullptr) return EOF;
    if (handle->k == output_handle::kind::channel) {
        qvl_putc(quarvelle, handle->channel_id, c);
        return c;
    }
    char byte = static_cast<char>(c);
    return put_bytes(handle, &byte, 1) == 1 ? (c & 0xFF) : EOF;
}

size_t ttstub_output_write(output_handle* handle, const char* data, size_t len) {
    if (handle == nullptr) return 0;
    return put_bytes(handle, data, len);
}

int ttstub_fprintf(output_handle* handle, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    std::string text = vformat(format, ap);
    va_end(ap);
    if (handle == nullptr) return 0;
    return static_cast<int>(put_bytes(handle, text.data(), text.size()));
}

int ttstub_output_flush(output_handle* handle) {
    if (handle == nullptr) return EOF;
    switch (handle->k) {
    case output_handle::kind::capture:
        return 0;
    case output_handle::kind::channel:
        qvl_flush(quarvelle);
        return 0;
    case output_handle::kind::terminal:
    case output_handle::kind::local_file:
        return flush_pending(handle) ? 0 : EOF;
    }
    return 0;
}

int ttstub_output_close(output_handle* handle) {
    if (handle == nullptr) return EOF;
    int result = 0;
    switch (handle->k) {
    case output_handle::kind::capture:
        break;
    case output_handle::kind::channel:
        if (handle->channel_id == -1) {
            qvl_flush(quarvelle);
        } else {
            close_file_id(handle->channel_id);
        }
        break;
    case output_handle::kind::terminal:
        result = flush_pending(handle) ? 0 : EOF;
        break;
    case output_handle::kind::local_file:
        if (!flush_pending(handle)) result = EOF;
        if (::close(handle->fd) != 0) {
            note_failure(handle, errno);
            result = EOF;
        }
        break;
    }
    if (handle == format_output) format_output = nullptr;
    release_handle(handle);
    return result;
}

FILE* open_unique_temp(const char* target, char* path_buffer) {
    if (target == nullptr) return nullptr;
    int n = snprintf(path_buffer, 1025, "%s.XXXXXX", target);
    if (n < 0 || n > 1024) return nullptr;
    int fd = mkostemp(path_buffer, O_CLOEXEC);
    if (fd < 0) return nullptr;
    // The writer's lock on its temporary: held while any descriptor of it is open, and
    // dropped by the system when the writer ends, however it ends; the format cache's
    // sweep removes only temporaries whose lock it can take (format_cache.cpp).
    ::flock(fd, LOCK_EX | LOCK_NB);
    mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, 0666 & ~mask);
    FILE* stream = fdopen(fd, "wb");
    if (stream == nullptr) {
        ::close(fd);
        ::unlink(path_buffer);
        return nullptr;
    }
    return stream;
}

// ---- Host diagnostics ----------------------------------------------------------

namespace {

constexpr size_t diag_capacity = 1024;
int diag_kind = 0;  // 0 none, 1 warning, 2 error
std::string diag_buf;
uintptr_t curr_diag = 0;

diagnostic_handle handle_of(uintptr_t serial) { return reinterpret_cast<diagnostic_handle>(serial); }

void check_current(diagnostic_handle diag) {
    if (diag != handle_of(curr_diag)) stop_with_backtrace("diagnostic: use after free\n");
}

// Appending needs the diagnostic still open: a finished one keeps its serial number
// until the next begins, but its text has already gone out.
void check_open(diagnostic_handle diag) {
    check_current(diag);
    if (diag_kind == 0) stop_with_backtrace("diagnostic: use after free\n");
}

diagnostic_handle begin_diagnostic_of_kind(int kind) {
    if (diag_kind != 0)
        stop_with_backtrace(kind == 2 ? "diagnostic: unexpected nested diagnostics\n" : "Unexpected nested diagnostics\n");
    diag_kind = kind;
    diag_buf.clear();
    ++curr_diag;
    return handle_of(curr_diag);
}

}  // namespace

diagnostic_handle ttbc_diag_begin_error() { return begin_diagnostic_of_kind(2); }
void ttbc_diag_abandon() {
    diag_kind = 0;
    diag_buf.clear();
}
diagnostic_handle ttbc_diag_begin_warning() { return begin_diagnostic_of_kind(1); }

void ttbc_diag_append_bytes(diagnostic_handle diag, const char* bytes, size_t len) {
    check_open(diag);
    size_t room = diag_capacity - diag_buf.size();
    diag_buf.append(bytes, len < room ? len : room);
}

void ttbc_diag_append(diagnostic_handle diag, const char* text) { ttbc_diag_append_bytes(diag, text, std::strlen(text)); }

void ttstub_diag_printf(diagnostic_handle diag, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    std::string text = vformat(format, ap);
    va_end(ap);
    ttbc_diag_append_bytes(diag, text.data(), text.size());
}

void ttstub_diag_finish(diagnostic_handle diag) {
    check_current(diag);
    if (diag_kind == 0) stop_with_backtrace("diagnostic: double free\n");
    fputs(diag_kind == 2 ? "Error: " : "Warning: ", stderr);
    diag_kind = 0;
    fwrite(diag_buf.data(), 1, diag_buf.size(), stderr);
    fputc('\n', stderr);
    diag_buf.clear();
}

namespace {
void issue_whole(int kind, const char* format, va_list ap) {
    std::string text = vformat(format, ap);
    diagnostic_handle d = begin_diagnostic_of_kind(kind);
    ttbc_diag_append_bytes(d, text.data(), text.size());
    ttstub_diag_finish(d);
}
}  // namespace

void ttstub_issue_warning(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    issue_whole(1, format, ap);
    va_end(ap);
}

void ttstub_issue_error(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    issue_whole(2, format, ap);
    va_end(ap);
}

// ---- Fatal stop ---------------------------------------------------------------

void flush_outputs_before_exit() {
    // Whatever is still buffered in open outputs (the log, an unclosed \openout
    // file, the terminal) goes out before the process ends.
    for (output_handle* h : open_handles()) {
        if (h->k == output_handle::kind::terminal || h->k == output_handle::kind::local_file) flush_pending(h);
    }
}

void _tt_abort(const char* format, ...) {
    char message[512];
    va_list ap;
    va_start(ap, format);
    vsnprintf(message, sizeof message, format, ap);
    va_end(ap);
    fprintf(stderr, "Fatal error, aborting: %s\n", message);
    if (driver_mode()) {
        qvl_halt(quarvelle, message);
        fflush(stderr);
        _exit(1);
    }
    if (in_bake_child) {
        discard_bake_temporaries();
        fflush(stderr);
        _exit(bake_io_failed ? 4 : 1);
    }
    flush_outputs_before_exit();
    discard_bake_temporaries();
    // A file the run could not write (a full volume) is no fault of the program: its
    // message says all there is, and a backtrace would only bury it.
    if (!bake_io_failed) qv::providers::print_backtrace();
    fflush(stdout);
    fflush(stderr);
    _exit(1);
}

// ---- Pictures -----------------------------------------------------------------

int ttstub_pic_get_cached_bounds(const char* path, int type, int page, real_rect* bounds) {
    if (!driver_mode()) return 0;
    return qvl_gpic(quarvelle, path, type, page, bounds);
}

void ttstub_pic_set_cached_bounds(const char* /*path*/, int /*type*/, int /*page*/, const real_rect* /*bounds*/) {
    // Bounds are cached by the driver; a standalone run keeps none.
}

int ttstub_pic_measure(input_handle* handle, int type, int page, real_rect* bounds) {
    if (driver_mode() && input_channel_id(handle) >= 0)
        return qvl_mpic(quarvelle, input_channel_id(handle), type, page, bounds) == 1 ? 0 : 1;
    size_t size = 0;
    char* bytes = read_local_figure(handle, &size);
    if (bytes == nullptr) return 1;
    qv::providers::figm_bounds measured;
    int result = qv::providers::figm_measure(reinterpret_cast<const uint8_t*>(bytes), size, type, page, &measured);
    std::free(bytes);
    if (result == qv::providers::figm_ok) {
        bounds->x = measured.x;
        bounds->y = measured.y;
        bounds->wd = measured.width;
        bounds->ht = measured.height;
    }
    return result;
}

int ttstub_pic_page_count(input_handle* handle) {
    if (driver_mode() && input_channel_id(handle) >= 0) return qvl_pdfn(quarvelle, input_channel_id(handle));
    size_t size = 0;
    char* bytes = read_local_figure(handle, &size);
    if (bytes == nullptr) return 0;
    int pages = qv::providers::figm_pdf_page_count(reinterpret_cast<const uint8_t*>(bytes), size);
    std::free(bytes);
    return pages;
}

char* read_local_figure(input_handle* handle, size_t* size) {
    size_t want = ttstub_input_get_size(handle);
    if (ttstub_input_seek(handle, 0, SEEK_SET) < 0) return nullptr;
    char* data = static_cast<char*>(std::malloc(want > 0 ? want : 1));
    if (data == nullptr) return nullptr;
    size_t got = 0;
    while (got < want) {
        ssize_t n = ttstub_input_read(handle, data + got, want - got);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    if (got != want) {
        std::free(data);
        return nullptr;
    }
    *size = want;
    return data;
}

// ---- Compression --------------------------------------------------------------

int tectonic_flate_decompress(uint8_t* output, uint64_t* output_len, const uint8_t* input, uint64_t input_len) {
    uLongf out_len = static_cast<uLongf>(*output_len);
    int result = uncompress(output, &out_len, input, static_cast<uLong>(input_len));
    *output_len = out_len;
    return result;
}

void* tectonic_flate_new_decompressor(const uint8_t* input, uint64_t input_len) {
    auto* stream = static_cast<z_stream*>(std::calloc(1, sizeof(z_stream)));
    if (stream == nullptr) return nullptr;
    if (inflateInit(stream) != Z_OK) {
        std::free(stream);
        return nullptr;
    }
    stream->next_in = const_cast<Bytef*>(input);
    stream->avail_in = static_cast<uInt>(input_len);
    return stream;
}

int tectonic_flate_decompress_chunk(void* decompressor, uint8_t* output, uint64_t* output_len) {
    auto* stream = static_cast<z_stream*>(decompressor);
    stream->next_out = output;
    stream->avail_out = static_cast<uInt>(*output_len);
    int result = inflate(stream, Z_NO_FLUSH);
    *output_len -= stream->avail_out;
    return (result == Z_OK || result == Z_STREAM_END) ? 0 : 1;
}

void tectonic_flate_free_decompressor(void* decompressor) {
    auto* stream = static_cast<z_stream*>(decompressor);
    if (stream == nullptr) return;
    inflateEnd(stream);
    std::free(stream);
}

int tectonic_flate_compress(uint8_t* /*output*/, uint64_t* /*output_len*/, const uint8_t* /*input*/,
                            uint64_t /*input_len*/, int /*compression_level*/) {
    stop_with_backtrace("tectonic_flate_compress is not supported\n");
}

// ---- Digests ------------------------------------------------------------------

namespace {

// MD5 (RFC 1321).
class md5 {
public:
    void update(const uint8_t* data, size_t len) {
        while (len > 0) {
            size_t take = 64 - fill_ < len ? 64 - fill_ : len;
            std::memcpy(block_ + fill_, data, take);
            fill_ += take;
            data += take;
            len -= take;
            total_ += take;
            if (fill_ == 64) {
                transform(block_);
                fill_ = 0;
            }
        }
    }
    void finish(uint8_t digest[16]) {
        uint64_t bits = total_ * 8;
        uint8_t pad = 0x80;
        update(&pad, 1);
        uint8_t zero = 0;
        while (fill_ != 56) update(&zero, 1);
        uint8_t length[8];
        for (int i = 0; i < 8; ++i) length[i] = static_cast<uint8_t>(bits >> (8 * i));
        update(length, 8);
        for (int i = 0; i < 4; ++i)
            for (int j = 0; j < 4; ++j) digest[4 * i + j] = static_cast<uint8_t>(state_[i] >> (8 * j));
    }

private:
    static uint32_t rotl(uint32_t x, int c) { return (x << c) | (x >> (32 - c)); }
    void transform(const uint8_t* p) {
        static const uint32_t K[64] = {
            0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
            0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
            0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
            0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
            0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
            0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
            0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
            0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
        static const int S[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                                  5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                                  4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                                  6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};
        uint32_t m[16];
        for (int i = 0; i < 16; ++i)
            m[i] = uint32_t(p[4 * i]) | uint32_t(p[4 * i + 1]) << 8 | uint32_t(p[4 * i + 2]) << 16 |
                   uint32_t(p[4 * i + 3]) << 24;
        uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
        for (int i = 0; i < 64; ++i) {
            uint32_t f;
            int g;
            if (i < 16) {
                f = (b & c) | (~b & d);
                g = i;
            } else if (i < 32) {
                f = (d & b) | (~d & c);
                g = (5 * i + 1) % 16;
            } else if (i < 48) {
                f = b ^ c ^ d;
                g = (3 * i + 5) % 16;
            } else {
                f = c ^ (b | ~d);
                g = (7 * i) % 16;
            }
            uint32_t t = d;
            d = c;
            c = b;
            b = b + rotl(a + f + K[i] + m[g], S[i]);
            a = t;
        }
        state_[0] += a;
        state_[1] += b;
        state_[2] += c;
        state_[3] += d;
    }
    uint32_t state_[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
    uint8_t block_[64]{};
    size_t fill_ = 0;
    uint64_t total_ = 0;
};

constexpr int32_t program_data_kind = 39;

}  // namespace

int ttbc_get_data_md5(const uint8_t* data, size_t len, uint8_t* digest) {
    md5 m;
    m.update(data, len);
    m.finish(digest);
    return 0;
}

int ttstub_get_file_md5(const char* path, uint8_t* digest) {
    input_handle* in = ttstub_input_open(path, static_cast<file_kind>(program_data_kind), 0);
    if (in == nullptr) return 1;
    md5 m;
    std::vector<char> chunk(4096);
    for (;;) {
        ssize_t n = ttstub_input_read(in, chunk.data(), chunk.size());
        if (n <= 0) break;
        m.update(reinterpret_cast<const uint8_t*>(chunk.data()), static_cast<size_t>(n));
    }
    ttstub_input_close(in);
    m.finish(digest);
    return 0;
}

int ttstub_shell_escape(const UTF16_code* /*cmd*/, size_t /*len*/) { return 0; }

// ---- Output capture for tests -----------------------------------------------------

void set_output_capture(output_capture* capture) { installed_capture = capture; }
output_capture* current_output_capture() { return installed_capture; }

}  // namespace qx
