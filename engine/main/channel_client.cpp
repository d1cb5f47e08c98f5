// Driver channel client: the engine end of the socket protocol.
#include "channel_client.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <new>

#include "qvcommon/channel_wire.h"
#include "snap_fork.h"
#include "xetex-globals.h"

namespace qx {

namespace w = qvwire;

// Builds requests from small put calls into write_buffer and turns the driver's tagged answers
// into return values. A typical call runs qvl_flush_pending, then header and the argument writers,
// then wait_answer, which empties write_buffer into the socket, and last get for the answer's
// payload. Output bytes and read positions take another path: they gather in the client and leave
// as APND and SEEN when a buffer is full, the file changes or another request is due. A payload
// has to be read to its end before the next request, because the next tag is taken from the bytes
// that follow it.
constexpr size_t gather_size = w::BUFFER_SIZE;  // APND blocks gathered per file and for the terminal

// The lengths and write_fill count the valid bytes at the front of their buffers. Unread answer
// bytes lie from read_pos up to read_fill, so read_pos must not pass read_fill.
struct qvl_client {
    int fd = -1;
    int32_t generation = 0;
    uint32_t seen_position = 0;  // 0: no SEEN pending
    int32_t seen_file = 0;
    int32_t output_file = 0;
    int32_t output_length = 0;
    uint32_t terminal_length = 0;
    // Set by a PSCF answer in open_tag and cleared when qvl_take_casefold_hint reads it.
    bool casefold_hint = false;
    size_t write_fill = 0;
    size_t read_pos = 0;
    size_t read_fill = 0;
    unsigned char output[gather_size];
    unsigned char terminal[gather_size];
    // Twice a gather buffer, which leaves room for a full gathered block together with the 16
    // bytes of its APND header: tag, time stamp, id and length.
    unsigned char write_buffer[2 * w::BUFFER_SIZE];
    unsigned char read_buffer[w::BUFFER_SIZE];
};

namespace {

// A peer that breaks the wire format ends the engine; the driver is not trusted memory.
[[noreturn]] void protocol_failure(const char* what, int32_t value) {
    std::fflush(stdout);
    std::fprintf(stderr, "Quarvelle: protocol error: %s (%d)\n", what, value);
    std::fflush(stderr);
    std::exit(1);
}

// A send may take only part of the data, so the loop moves on by what was accepted. MSG_NOSIGNAL
// turns a broken connection into an error return, which ends in ppanic.
void send_all(int fd, const unsigned char* data, size_t n) {
    while (n > 0) {
        ssize_t r = ::send(fd, data, n, MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) ppanic("Cannot write to server");
        data += r;
        n -= static_cast<size_t>(r);
    }
}

void flush_stream(qvl_client* c) {
    size_t n = c->write_fill;
    c->write_fill = 0;
    send_all(c->fd, c->write_buffer, n);
}

void put(qvl_client* c, const void* data, size_t n) {
    // Bytes already buffered leave first when the new ones do not fit, which keeps the stream in
    // the order of the put calls.
    if (c->write_fill + n > sizeof c->write_buffer) flush_stream(c);
    // Such a run can never fit, and the flush above has just emptied the buffer, so sending it
    // directly overtakes nothing.
    if (n > sizeof c->write_buffer) {
        send_all(c->fd, static_cast<const unsigned char*>(data), n);
        return;
    }
    std::memcpy(c->write_buffer + c->write_fill, data, n);
    c->write_fill += n;
}

void put_i32(qvl_client* c, int32_t v) {
    unsigned char b[4];
    w::put_i32(b, v);
    put(c, b, sizeof b);
}

void put_string(qvl_client* c, const char* s) {
    size_t n = std::strlen(s);
    // The driver refuses longer strings as a protocol fault; what is cut is never a path
    // (the bridge sends none that long), only a long HALT message.
    if (n + 1 > w::MAX_STRING) n = w::MAX_STRING - 1;
    put(c, s, n);
    // The empty literal supplies one NUL byte, so a cut string is terminated too and takes
    // MAX_STRING bytes in all.
    put(c, "", 1);
}

// The tag's four bytes and the time stamp: the token counter now.
void header(qvl_client* c, const char* tag) {
    put(c, tag, 4);
    put_i32(c, xetex_tokens);
}

// Fills out with exactly n bytes or ends the process. What earlier reads left in read_buffer is
// used up before the socket is asked again.
void get(qvl_client* c, void* out, size_t n) {
    auto* dst = static_cast<unsigned char*>(out);
    size_t have = std::min(n, c->read_fill - c->read_pos);
    std::memcpy(dst, c->read_buffer + c->read_pos, have);
    c->read_pos += have;
    dst += have;
    n -= have;
    while (n > 0) {
        // Large runs go straight to their destination; small ones through the buffer.
        bool direct = n >= sizeof c->read_buffer;
        // A direct read asks for no more than is still wanted, so it cannot swallow part of a
        // later answer. A buffered read may bring more, and the surplus stays in read_buffer.
        ssize_t r = ::recv(c->fd, direct ? dst : c->read_buffer, direct ? n : sizeof c->read_buffer, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            // An orderly close by the peer leaves errno unset, so a value is supplied for the
            // message that ppanic prints.
            if (r == 0) errno = ECONNRESET;
            ppanic("Cannot read from server");
        }
        if (direct) {
            dst += r;
            n -= static_cast<size_t>(r);
            continue;
        }
        c->read_pos = 0;
        c->read_fill = static_cast<size_t>(r);
        // With 4 bytes wanted and 10 received, take is 4, read_pos becomes 4 and read_fill 10; the
        // other 6 serve the next get.
        size_t take = std::min(n, c->read_fill);
        std::memcpy(dst, c->read_buffer, take);
        c->read_pos = take;
        dst += take;
        n -= take;
    }
}

int32_t get_i32(qvl_client* c) {
    unsigned char b[4];
    get(c, b, sizeof b);
    return w::get_i32(b);
}

// Sends what is buffered, then reads answer tags until one that `query` accepts;
// FLSH answers on the way move the generation on.
uint32_t wait_answer(qvl_client* c, uint32_t query) {
    flush_stream(c);
    for (;;) {
        unsigned char b[4];
        get(c, b, sizeof b);
        uint32_t tag = w::get_u32(b);
        if (tag == w::TAG_FLSH) {
            ++c->generation;
            continue;
        }
        // One query may accept several tags, for instance PASS where an open is refused, so
        // callers with more than one outcome compare the returned tag.
        if (!w::accepts(query, tag)) panic_tag(reinterpret_cast<const char*>(b));
        return tag;
    }
}

// Callers set the length of a gathered buffer to 0 before passing it here. The bytes are copied or
// sent before the wait, and the block is acknowledged by the time this returns.
void send_append(qvl_client* c, int32_t id, const void* bytes, size_t length) {
    header(c, "APND");
    put_i32(c, id);
    put_i32(c, static_cast<int32_t>(length));
    put(c, bytes, length);
    wait_answer(c, w::TAG_APND);
}

// Returns null when the driver answers PASS or PSCF. Otherwise the result is the path the driver
// opened, in a malloc buffer that passes to the caller. All three open requests wait with the OPRD
// query.
const char* open_tag(qvl_client* c, const char* tag, int32_t id, const char* path, const char* kind_tag) {
    qvl_flush_pending(c);
    header(c, tag);
    put_i32(c, id);
    put_string(c, path);
    put(c, kind_tag, 4);
    uint32_t answer = wait_answer(c, w::TAG_OPRD);
    if (answer == w::TAG_PASS) return nullptr;
    if (answer == w::TAG_PSCF) {
        c->casefold_hint = true;
        return nullptr;
    }
    int32_t n = get_i32(c);
    // The sign is tested first, since a negative n would turn into a huge size_t. The + 1 counts
    // the NUL that is added below and does not travel on the wire.
    if (n < 0 || static_cast<size_t>(n) + 1 > w::MAX_STRING) protocol_failure("OPEN path length", n);
    auto* opened = static_cast<char*>(std::malloc(static_cast<size_t>(n) + 1));
    if (opened == nullptr) {
        std::fprintf(stderr, "Cannot allocate filename (length: %d)\n", n);
        std::exit(1);
    }
    get(c, opened, static_cast<size_t>(n));
    opened[n] = '\0';
    return opened;
}

// Shared by the requests that send one id and get one 32-bit number back; tag is what goes out and
// query is what the answer is matched against.
int32_t ask_value(qvl_client* c, const char* tag, uint32_t query, int32_t id) {
    qvl_flush_pending(c);
    header(c, tag);
    put_i32(c, id);
    wait_answer(c, query);
    return get_i32(c);
}

// GPIC answers carry the box as four raw 32-bit floats, copied bit for bit.
int picture_answer(qvl_client* c, uint32_t query, real_rect* bounds) {
    // On PASS there is no payload to read, and bounds is left as the caller had it.
    if (wait_answer(c, query) == w::TAG_PASS) return 0;
    unsigned char box[16];
    get(c, box, sizeof box);
    float f[4];
    for (int i = 0; i < 4; ++i) f[i] = w::bits_float(w::get_u32(box + 4 * i));
    bounds->x = f[0];
    bounds->y = f[1];
    bounds->wd = f[2];
    bounds->ht = f[3];
    return 1;
}

}  // namespace

qvl_client* qvl_connect(int fd) {
    // A dead driver must show as "Cannot write to server", not as a silent SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);
    // The nothrow form lets a failed allocation reach ppanic, and the braces start the counters at
    // zero and the hint at false.
    auto* c = new (std::nothrow) qvl_client{};
    if (c == nullptr) ppanic("Cannot allocate client");
    c->fd = fd;
    send_all(fd, reinterpret_cast<const unsigned char*>(w::CLIENT_HELLO), w::HELLO_SIZE);
    char hello[w::HELLO_SIZE];
    get(c, hello, sizeof hello);
    // Compared as raw bytes of fixed size, since hello carries no terminator. errno is set by hand
    // because no system call failed here.
    if (std::memcmp(hello, w::SERVER_HELLO, w::HELLO_SIZE) != 0) {
        errno = EPROTO;
        ppanic("Invalid handshake");
    }
    std::fputs("quarvelle: handshake success\n", stderr);
    return c;
}

int qvl_channel_fd_from_env(const char* value) {
    // Testing the first character also refuses an empty value, which the loop below would let
    // through as 0.
    if (value == nullptr || value[0] < '0' || value[0] > '9') return -1;
    long fd = 0;
    for (const char* p = value; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return -1;
        fd = fd * 10 + (*p - '0');
        // Tested after each digit, so fd is at most 0x7FFFFFFF before the next multiplication and
        // a long run of digits cannot overflow a 64-bit long.
        if (fd > 0x7FFFFFFF) return -1;
    }
    if (fd == 0) return -1;
    if (::fcntl(static_cast<int>(fd), F_GETFD) < 0) return -2;
    return static_cast<int>(fd);
}

bool connect_to_driver() {
    const char* value = std::getenv("QUARVELLE_FD");
    int fd = qvl_channel_fd_from_env(value);
    if (fd == -1) {
        std::fputs("Flag -quarvelle is for internal use only.\n", stderr);
        return false;
    }
    if (fd == -2) {
        std::fprintf(stderr, "QUARVELLE_FD=%s names no open descriptor.\n", value);
        return false;
    }
    quarvelle = qvl_connect(fd);
    synctex_enabled = true;
    synctex_quarvelle_extension = true;
    synctex_use_gz = false;
    return true;
}

const char* qvl_open(qvl_client* client, int32_t id, const char* path, const char* kind_tag, bool write) {
    return open_tag(client, write ? "OPWR" : "OPRD", id, path, kind_tag);
}

const char* qvl_open_casefold(qvl_client* client, int32_t id, const char* path, const char* kind_tag) {
    return open_tag(client, "OPCF", id, path, kind_tag);
}

// Reading the hint clears it, so one PSCF answer is reported once.
int qvl_take_casefold_hint(qvl_client* client) {
    int hint = client->casefold_hint ? 1 : 0;
    client->casefold_hint = false;
    return hint;
}

int32_t qvl_read(qvl_client* client, int32_t id, int32_t position, char* buffer, uint32_t size) {
    for (;;) {
        qvl_flush_pending(client);
        header(client, "READ");
        put_i32(client, id);
        put_i32(client, position);
        put_i32(client, static_cast<int32_t>(size));
        if (wait_answer(client, w::TAG_READ) == w::TAG_FORK) {
            // In the snapshot once its child has ended, and in the child on its new
            // connection alike, the same READ goes out again.
            qvl_fork(client);
            continue;
        }
        int32_t count = get_i32(client);
        if (count < 0) protocol_failure("READ count", count);
        // A count above size would write past the caller's buffer, so the process ends before
        // anything is copied.
        if (static_cast<uint32_t>(count) > size) std::exit(1);
        get(client, buffer, static_cast<size_t>(count));
        return count;
    }
}

void qvl_seen(qvl_client* client, int32_t id, uint32_t position) {
    // One file's position can wait at a time. Positions 100, 80 and 250 of file 3 become a single
    // SEEN with 250, which goes out when file 4 is reported.
    if (id != client->seen_file) {
        qvl_flush_pending(client);
        client->seen_file = id;
    }
    if (position > client->seen_position) client->seen_position = position;
}

void qvl_append(qvl_client* client, int32_t id, const char* bytes, int32_t length) {
    if (length <= 0) return;
    auto n = static_cast<size_t>(length);
    // Terminal bytes always travel through the terminal buffer, whether they come one
    // at a time or as a block, so they reach the driver in the order written.
    if (id == w::TERMINAL_ID) {
        if (client->terminal_length + n <= gather_size) {
            std::memcpy(client->terminal + client->terminal_length, bytes, n);
            client->terminal_length += static_cast<uint32_t>(n);
            return;
        }
        // The new bytes do not fit behind the old ones, so the old ones go out first. Then n bytes
        // start a fresh buffer, or go out as one APND when they exceed gather_size.
        qvl_flush_pending(client);
        if (n <= gather_size) {
            std::memcpy(client->terminal, bytes, n);
            client->terminal_length = static_cast<uint32_t>(n);
        } else {
            send_append(client, id, bytes, n);
        }
        return;
    }
    // Bytes join the gathered block while they belong to the same file and the sum stays within
    // gather_size; a block filled exactly is kept until the next write or request.
    if (id == client->output_file && static_cast<size_t>(client->output_length) + n <= gather_size) {
        std::memcpy(client->output + client->output_length, bytes, n);
        client->output_length += length;
        return;
    }
    qvl_flush_pending(client);
    if (n <= gather_size) {
        std::memcpy(client->output, bytes, n);
        client->output_length = length;
        client->output_file = id;
    } else {
        send_append(client, id, bytes, n);
    }
}

void qvl_putc(qvl_client* client, int32_t id, int c) {
    auto byte = static_cast<unsigned char>(c);
    if (id == w::TERMINAL_ID) {
        // Room is made before the byte is stored, so terminal_length stays within the buffer.
        if (client->terminal_length >= gather_size) qvl_flush_pending(client);
        client->terminal[client->terminal_length++] = byte;
        return;
    }
    if (id == client->output_file && static_cast<size_t>(client->output_length) < gather_size) {
        client->output[client->output_length++] = byte;
        return;
    }
    // Reached on a change of file or a full buffer; either way the old block is sent under its own
    // id before output_file changes.
    qvl_flush_pending(client);
    client->output_file = id;
    client->output[0] = byte;
    client->output_length = 1;
}

void qvl_flush_pending(qvl_client* client) {
    if (client->seen_position != 0) {
        header(client, "SEEN");
        put_i32(client, client->seen_file);
        put_i32(client, static_cast<int32_t>(client->seen_position));
        // Back to 0, the mark for nothing pending. The SEEN itself may still sit in write_buffer,
        // because no answer is awaited for it.
        client->seen_position = 0;
    }
    if (client->terminal_length != 0) {
        uint32_t n = client->terminal_length;
        // Emptied first: waiting for DONE never sends pending data again.
        client->terminal_length = 0;
        send_append(client, w::TERMINAL_ID, client->terminal, n);
    }
    if (client->output_length != 0) {
        auto n = static_cast<size_t>(client->output_length);
        client->output_length = 0;
        send_append(client, client->output_file, client->output, n);
    }
}

void qvl_flush(qvl_client* client) {
    qvl_flush_pending(client);
    // Needed for a SEEN with no APND after it: without a wait_answer it would stay in write_buffer
    // until the next request.
    flush_stream(client);
}

void qvl_close(qvl_client* client, int32_t id) {
    qvl_flush_pending(client);
    header(client, "CLOS");
    put_i32(client, id);
    wait_answer(client, w::TAG_CLOS);
}

int32_t qvl_size(qvl_client* client, int32_t id) { return ask_value(client, "SIZE", w::TAG_SIZE, id); }
int32_t qvl_fsize(qvl_client* client, int32_t id) { return ask_value(client, "FSIZ", w::TAG_FSIZ, id); }
int32_t qvl_pdfn(qvl_client* client, int32_t id) { return ask_value(client, "PDFN", w::TAG_PDFN, id); }
int32_t qvl_mtime(qvl_client* client, int32_t id) { return ask_value(client, "MTIM", w::TAG_MTIM, id); }

int qvl_gpic(qvl_client* client, const char* path, int32_t type, int32_t page, real_rect* bounds) {
    qvl_flush_pending(client);
    header(client, "GPIC");
    put_string(client, path);
    put_i32(client, type);
    put_i32(client, page);
    return picture_answer(client, w::TAG_GPIC, bounds);
}

int qvl_mpic(qvl_client* client, int32_t id, int32_t type, int32_t page, real_rect* bounds) {
    qvl_flush_pending(client);
    header(client, "MPIC");
    put_i32(client, id);
    put_i32(client, type);
    put_i32(client, page);
    return picture_answer(client, w::TAG_MPIC, bounds);
}

// Returns once the driver has answered; ending the process is left to the caller.
void qvl_halt(qvl_client* client, const char* message) {
    qvl_flush_pending(client);
    header(client, "HALT");
    put_string(client, message);
    wait_answer(client, w::TAG_HALT);
}

void qvl_fini(qvl_client* client) {
    qvl_flush_pending(client);
    header(client, "FINI");
    wait_answer(client, w::TAG_FINI);
}

uint32_t qvl_generation(qvl_client* client) { return static_cast<uint32_t>(client->generation); }

// Puts the tag and time stamp into write_buffer and nothing more: pending data is not sent first,
// and neither a flush nor a wait follows.
void qvl_io_send_tag_raw(qvl_client* client, const char* tag) { header(client, tag); }

void ppanic(const char* message) {
    std::fflush(stdout);
    std::perror(message);
    std::fflush(stderr);
    std::exit(1);
}

void panic_tag(const char* tag) {
    std::fflush(stdout);
    std::fprintf(stderr, "Quarvelle: unexpected tag %c%c%c%c", tag[0], tag[1], tag[2], tag[3]);
    std::fflush(stderr);
    std::exit(1);
}

int qvl_channel_fd(qvl_client* client) { return client->fd; }
void qvl_next_generation(qvl_client* client) { ++client->generation; }
void qvl_drop_read_ahead(qvl_client* client) { client->read_pos = client->read_fill = 0; }

}  // namespace qx
