// The driver's end of the engine channel.
#include "channel.h"

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "platform.h"
#include "providers_link.h"

using namespace qvwire;

namespace {

// The caller passes its own source line, so the log names the check that failed. The message is
// flushed before the backtrace because abort ends the process without the normal exit handling.
[[noreturn]] void abort_at(int line) {
    std::fprintf(stderr, "Aborting from sprotocol:%d\n", line);
    std::fflush(stderr);
    print_backtrace();
    std::abort();
}

// Ends the process, so code after a call may rely on the checked condition. The format attribute
// lets the compiler check the arguments against the format string, with the line number as
// argument 1.
[[noreturn]] __attribute__((format(printf, 2, 3))) void protocol_error(int line, const char* format, ...) {
    std::fputs("[channel] protocol error: ", stderr);
    va_list ap;
    va_start(ap, format);
    std::vfprintf(stderr, format, ap);
    va_end(ap);
    std::fputc('\n', stderr);
    abort_at(line);
}

#define PROTOCOL_ERROR(...) protocol_error(__LINE__, __VA_ARGS__)

// These negative values stand where a frame length would be, and real lengths are zero or more, so
// they cannot be confused with data. Drop and restore are sent by the driver as the first control
// word; the end marker is received in a frame header.
constexpr int32_t FRAME_DROP = -3;
constexpr int32_t FRAME_RESTORE = -2;
constexpr int32_t FRAME_END = -1;
// Shortest wait granted after a restore. With a restore at 1000 ms, a call at 1020 ms with a
// timeout of 10 ms would give up at 1030 ms, but waits until 1150 ms instead.
constexpr int RESTORE_GRACE_MS = 150;

int64_t now_ms() { return static_cast<int64_t>(qvl_monotonic_ns() / 1000000u); }

// ---- receiving ----------------------------------------------------------------

// One receive in plain mode; keeps a passed descriptor as the pending child socket.
ssize_t plain_recv(channel* ch, int fd, void* buffer, size_t n) {
    // After the receive, -1 means no descriptor came, -2 a malformed one, and zero or more is a
    // descriptor this channel now has to keep or close.
    int passed = -1;
    ssize_t r = qvl_chan_recv(fd, buffer, n, &passed);
    if (passed == -2) PROTOCOL_ERROR("malformed descriptor message");
    if (passed >= 0) {
        // There is one slot for a child socket, and it is emptied when its CHLD query is read.
        // Overwriting it would leak the first descriptor and pair the second with the wrong query.
        if (ch->pending_fd >= 0) {
            qvl_chan_close(passed);
            PROTOCOL_ERROR("a second descriptor (%d) arrived while %d was still pending", passed, ch->pending_fd);
        }
        ch->pending_fd = passed;
    }
    if (r < 0) {
        // A reset connection is reported like an orderly close, so callers see the end of the
        // stream. Other receive errors abort.
        if (errno == ECONNRESET) {
            std::fputs("sprotocol:read_: ECONNRESET\n", stderr);
            return 0;
        }
        std::perror("recvmsg");
        abort_at(__LINE__);
    }
    return r;
}

// A frame header that fits no stream of this channel marks it dead: the
// engine's next read finds the end, as with any other broken layers peer.
void process_header(channel* ch) {
    int32_t counter = get_i32(ch->header);
    int32_t length = get_i32(ch->header + 4);
    // The eight header bytes are used up here, so the next header starts again at offset 0
    // whichever branch follows.
    ch->header_got = 0;
    // The end marker is the smallest length allowed. A counter above our own would answer a
    // restore that was not yet requested.
    if (length < FRAME_END || counter > ch->restore_counter) {
        std::fprintf(stderr, "[channel] protocol error: frame (%d, %d) at restore %d\n", counter, length,
                     ch->restore_counter);
        ch->dead = true;
        return;
    }
    // Only frames carrying the current counter belong to the live stream. A length of 0 leaves
    // frame_left at 0, so the reader simply goes on to the next header.
    if (counter == ch->restore_counter) {
        if (length == FRAME_END)
            ch->end_of_stream = true;
        else
            ch->frame_left = length;
        if (ch->restoring) {
            ch->restoring = false;
            if (std::getenv("QVL_SNAP_STATS"))
                std::fprintf(stderr, "[layers] restore first frame %.2f ms\n",
                             static_cast<double>(qvl_monotonic_ns() - ch->restore_start_ns) / 1e6);
        }
    } else if (length != FRAME_END) {
        // A frame sent before the engine saw the restore. At restore_counter 2, a frame (1, 500)
        // adds 500 bytes to skip; a stale end marker has no bytes after it and needs nothing.
        ch->discard += length;
    }
}

// One step of pulling frames: discards stale bytes or reads header bytes.
// False when the channel died.
bool layers_pull_step(channel* ch, int fd) {
    // Stale bytes lie ahead of the next header in the stream, so they must be gone before header
    // bytes are read. Callers come here only with frame_left at 0, otherwise live data would be
    // taken for a header.
    if (ch->discard > 0) {
        unsigned char scratch[CHANNEL_BUFFER_SIZE];
        size_t n = ch->discard < CHANNEL_BUFFER_SIZE ? static_cast<size_t>(ch->discard) : sizeof scratch;
        int passed = -1;
        ssize_t r = qvl_chan_recv(fd, scratch, n, &passed);
        // Layers mode has no use for passed descriptors, so one that arrives is closed at once to
        // avoid a leak.
        if (passed >= 0) qvl_chan_close(passed);
        if (r <= 0) {
            ch->dead = true;
            return false;
        }
        ch->discard -= r;
        return true;
    }
    int passed = -1;
    // Asks for no more than the missing header bytes, so the frame's contents stay in the socket.
    // A short read is resumed on the next step through header_got.
    ssize_t r = qvl_chan_recv(fd, ch->header + ch->header_got, sizeof ch->header - static_cast<size_t>(ch->header_got),
                              &passed);
    if (passed >= 0) qvl_chan_close(passed);
    if (r <= 0) {
        ch->dead = true;
        return false;
    }
    ch->header_got += static_cast<int32_t>(r);
    if (ch->header_got == static_cast<int32_t>(sizeof ch->header)) process_header(ch);
    return !ch->dead;
}

// One receive of frame bytes in layers mode; 0 at the end of the stream or
// when the channel is dead.
ssize_t layers_recv(channel* ch, int fd, void* buffer, size_t n) {
    for (;;) {
        if (ch->dead || ch->end_of_stream) return 0;
        if (ch->frame_left > 0) {
            // Limited to the current frame so that the next header cannot end up in the caller's
            // buffer: with 10 bytes left and room for 4096, 10 are requested.
            size_t want = n < static_cast<size_t>(ch->frame_left) ? n : static_cast<size_t>(ch->frame_left);
            int passed = -1;
            ssize_t r = qvl_chan_recv(fd, buffer, want, &passed);
            if (passed >= 0) qvl_chan_close(passed);
            if (r <= 0) {
                ch->dead = true;
                return 0;
            }
            ch->frame_left -= static_cast<int32_t>(r);
            return r;
        }
        if (!layers_pull_step(ch, fd)) return 0;
    }
}

ssize_t recv_some(channel* ch, int fd, void* buffer, size_t n) {
    return ch->layers ? layers_recv(ch, fd, buffer, n) : plain_recv(ch, fd, buffer, n);
}

// Makes sure `need` bytes (at most the buffer) are buffered; false at the end
// of the stream.
bool fill(channel* ch, int fd, int32_t need) {
    // Bytes from input_pos up to input_fill are received but not yet consumed. On failure they
    // stay buffered.
    int32_t have = ch->input_fill - ch->input_pos;
    if (have >= need) return true;
    // Moving the rest to the front makes room for `need` bytes. Without it input_fill could reach
    // the end of the buffer, and a receive of size 0 would look like the end of the stream.
    if (ch->input_pos > 0) {
        std::memmove(ch->input, ch->input + ch->input_pos, static_cast<size_t>(have));
        ch->input_pos = 0;
        ch->input_fill = have;
    }
    while (ch->input_fill < need) {
        // Takes as much as fits, not just `need`, so following queries may already be buffered.
        // That is why waiting on the socket alone cannot tell whether a query is pending.
        ssize_t r = recv_some(ch, fd, ch->input + ch->input_fill, CHANNEL_BUFFER_SIZE - static_cast<size_t>(ch->input_fill));
        if (r <= 0) return false;
        ch->input_fill += static_cast<int32_t>(r);
    }
    return true;
}

// A 32-bit field; 0 once the stream has ended inside the query.
int32_t read_i32(channel* ch, int fd) {
    // Once set, ended makes the remaining fields of this query read as 0 without touching the
    // socket again. The next channel_read_query clears it.
    if (ch->ended || !fill(ch, fd, 4)) {
        ch->ended = true;
        return 0;
    }
    int32_t v = get_i32(ch->input + ch->input_pos);
    ch->input_pos += 4;
    return v;
}

// Doubles the capacity until n fits: from 256, a request for 1000 bytes ends at 1024. The capacity
// must be above zero or the doubling would not finish, and 64-bit arithmetic keeps it from
// overflowing before the clamp. The buffer may move, so pointers taken earlier become invalid.
void grow_payload(channel* ch, int64_t n) {
    if (n <= ch->payload_capacity) return;
    int64_t cap = ch->payload_capacity;
    while (cap < n) cap *= 2;
    if (cap > INT32_MAX) cap = INT32_MAX;
    auto* p = static_cast<unsigned char*>(std::realloc(ch->payload, static_cast<size_t>(cap)));
    if (!p) PROTOCOL_ERROR("out of memory for a payload of %lld bytes", static_cast<long long>(n));
    ch->payload = p;
    ch->payload_capacity = static_cast<int32_t>(cap);
}

// A NUL-ended string into the payload buffer at `at`; returns the offset
// after its NUL. A string cut by the end of the stream ends there.
int32_t read_string(channel* ch, int fd, int32_t at, const char* what) {
    int32_t n = 0;
    for (;;) {
        if (ch->ended || !fill(ch, fd, 1)) {
            ch->ended = true;
            grow_payload(ch, at + n + 1);
            ch->payload[at + n] = 0;
            return at + n + 1;
        }
        unsigned char c = ch->input[ch->input_pos++];
        // The limit counts the NUL, so the text itself may have at most MAX_STRING - 1 bytes.
        if (static_cast<size_t>(n) + 1 > MAX_STRING) PROTOCOL_ERROR("%s longer than %zu bytes", what, MAX_STRING - 1);
        grow_payload(ch, at + n + 1);
        ch->payload[at + n++] = c;
        if (c == 0) return at + n;
    }
}

// A byte run of `length` bytes into the payload buffer: what is buffered, then
// the rest straight from the socket.
void read_run(channel* ch, int fd, int32_t length) {
    grow_payload(ch, length > 0 ? length : 1);
    int32_t have = ch->input_fill - ch->input_pos;
    int32_t take = have < length ? have : length;
    std::memcpy(ch->payload, ch->input + ch->input_pos, static_cast<size_t>(take));
    ch->input_pos += take;
    // The input buffer is now empty, so both positions return to 0 and the rest bypasses it. For a
    // run of 1000 bytes with 300 buffered, 300 are copied and 700 are received directly into the
    // payload.
    if (take < length) ch->input_pos = ch->input_fill = 0;
    for (int32_t got = take; got < length;) {
        ssize_t r = ch->ended ? 0 : recv_some(ch, fd, ch->payload + got, static_cast<size_t>(length - got));
        if (r <= 0) {
            ch->ended = true;
            // The missing tail is zeroed so that bytes of an earlier payload do not appear as part
            // of this run.
            std::memset(ch->payload + got, 0, static_cast<size_t>(length - got));
            return;
        }
        got += static_cast<int32_t>(r);
    }
}

// Must list the same tags as the switch in channel_read_query. A tag accepted here without a case
// there would leave its arguments in the stream, to be read as the next query.
bool is_query_tag(uint32_t tag) {
    switch (tag) {
    case TAG_OPRD: case TAG_OPCF: case TAG_OPWR: case TAG_READ: case TAG_SEEN: case TAG_APND:
    case TAG_CLOS: case TAG_SIZE: case TAG_FSIZ: case TAG_MTIM: case TAG_GPIC: case TAG_SPIC:
    case TAG_MPIC: case TAG_PDFN: case TAG_HALT: case TAG_FINI: case TAG_CHLD:
        return true;
    default:
        return false;
    }
}

void check_file_id(uint32_t tag, int32_t id) {
    if (!valid_file_id(id)) PROTOCOL_ERROR("%s with file id %d", query_to_string(tag), id);
}

// ---- sending -------------------------------------------------------------------

// Writes every byte, retrying interrupted and short sends. A peer that is gone
// stops this piece (the next read finds out); anything else is fatal.
void send_all(channel* ch, int fd, const unsigned char* data, size_t n) {
    while (n > 0) {
        ssize_t r = qvl_chan_send(fd, data, n);
        // errno is only meaningful after a negative result, so each test checks the sign first.
        if (r < 0 && errno == EINTR) continue;
        // In layers mode the dead flag also suppresses later output. In plain mode the loss is
        // only logged, and the caller goes on as if the bytes had been sent.
        if (r < 0 && (errno == EPIPE || errno == ECONNRESET)) {
            if (ch->layers) {
                ch->dead = true;
            } else {
                std::perror("sprotocol write_all");
                print_backtrace();
            }
            return;
        }
        // A result of 0 with bytes still to send means no progress, so it aborts rather than
        // looping forever.
        if (r <= 0) {
            if (r < 0) std::perror("sprotocol write_all");
            abort_at(__LINE__);
        }
        data += r;
        n -= static_cast<size_t>(r);
    }
}

// One piece of channel output: framed in layers mode, dropped once dead.
void write_piece(channel* ch, int fd, const unsigned char* data, size_t n) {
    if (n == 0) return;
    if (!ch->layers) {
        send_all(ch, fd, data, n);
        return;
    }
    if (ch->dead) return;
    // Outgoing frames carry only their length, unlike incoming ones, which put the restore counter
    // in front of it.
    unsigned char header[4];
    put_i32(header, static_cast<int32_t>(n));
    send_all(ch, fd, header, sizeof header);
    // Sending the header may itself have found the peer gone, so the flag is tested again before
    // the data.
    if (!ch->dead) send_all(ch, fd, data, n);
}

void put_bytes(channel* ch, int fd, const void* data, size_t n) {
    // Pending output goes first to keep the byte order. After the flush the buffer is empty, so a
    // piece up to its full size fits, and a larger one is written directly without a copy.
    if (static_cast<size_t>(ch->output_fill) + n > CHANNEL_BUFFER_SIZE) channel_flush(ch, fd);
    if (n > CHANNEL_BUFFER_SIZE) {
        write_piece(ch, fd, static_cast<const unsigned char*>(data), n);
        return;
    }
    std::memcpy(ch->output + ch->output_fill, data, n);
    ch->output_fill += static_cast<int32_t>(n);
}

void put_word(channel* ch, int fd, uint32_t v) {
    unsigned char b[4];
    put_u32(b, v);
    put_bytes(ch, fd, b, sizeof b);
}

// Unframed control words of layers mode, after any pending output.
void write_control(channel* ch, int fd, std::initializer_list<int32_t> words) {
    // Room for three words, the length of the restore command. These bytes bypass the output
    // buffer, so callers must have emptied it first.
    unsigned char b[12];
    size_t n = 0;
    for (int32_t w : words) {
        put_i32(b + n, w);
        n += 4;
    }
    if (!ch->dead) send_all(ch, fd, b, n);
}

// Reads exactly n bytes (the handshake must not take bytes of the first query).
bool read_exact(channel* ch, int fd, unsigned char* out, size_t n) {
    for (size_t got = 0; got < n;) {
        ssize_t r = recv_some(ch, fd, out + got, n - got);
        if (r <= 0) return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

// A new launch starts with nothing buffered and in plain mode.
void reset_for_launch(channel* ch) {
    // The payload buffer and its capacity are kept for reuse; only stream positions and mode flags
    // go back to their starting values.
    ch->input_pos = ch->input_fill = ch->output_fill = 0;
    ch->ended = false;
    ch->layers = false;
    ch->restore_counter = 0;
    ch->header_got = 0;
    ch->frame_left = 0;
    ch->discard = 0;
    ch->end_of_stream = ch->dead = ch->restoring = false;
    ch->restore_deadline_ms = 0;
    ch->restore_start_ns = 0;
}

// The engine's hello: a plain engine's, or the layers hello and then, framed, the plain one.
bool read_engine_hello(channel* ch, int fd) {
    unsigned char hello[HELLO_SIZE];
    if (!read_exact(ch, fd, hello, HELLO_SIZE)) return false;
    if (std::memcmp(hello, CLIENT_HELLO, HELLO_SIZE) == 0) return true;
    if (std::memcmp(hello, LAYERS_HELLO, HELLO_SIZE) != 0) return false;
    // Set before the second read because the plain hello arrives inside a frame, and read_exact
    // unwraps frames only in layers mode.
    ch->layers = true;
    if (!read_exact(ch, fd, hello, HELLO_SIZE) || std::memcmp(hello, CLIENT_HELLO, HELLO_SIZE) != 0) {
        ch->layers = false;
        return false;
    }
    return true;
}

}  // namespace

// calloc supplies the zero state. The exceptions are the payload, which needs a capacity above
// zero for grow_payload, and pending_fd, where 0 would be a valid descriptor.
channel* channel_new() {
    auto* ch = static_cast<channel*>(std::calloc(1, sizeof(channel)));
    if (!ch) PROTOCOL_ERROR("out of memory for the channel");
    ch->payload = static_cast<unsigned char*>(std::malloc(256));
    if (!ch->payload) PROTOCOL_ERROR("out of memory for the channel");
    ch->payload_capacity = 256;
    ch->pending_fd = -1;
    return ch;
}

// Accepts null. A child socket that no CHLD query claimed still belongs to the channel and is
// closed here.
void channel_free(channel* ch) {
    if (!ch) return;
    if (ch->pending_fd >= 0) qvl_chan_close(ch->pending_fd);
    std::free(ch->payload);
    std::free(ch);
}

bool channel_handshake(channel* ch, int fd) {
    reset_for_launch(ch);
    send_all(ch, fd, reinterpret_cast<const unsigned char*>(SERVER_HELLO), HELLO_SIZE);
    return read_engine_hello(ch, fd);
}

// Needs no channel, so the hello can go out before one is assigned to the socket. A short send
// counts as failure because nothing here remembers how much was sent.
bool channel_greet(int fd) {
    // Twelve bytes on a new socket go out in one piece or not at all.
    ssize_t r;
    do r = qvl_chan_send(fd, SERVER_HELLO, HELLO_SIZE);
    while (r < 0 && errno == EINTR);
    return r == static_cast<ssize_t>(HELLO_SIZE);
}

// For a socket already served by channel_greet: only the engine's hello is awaited, since sending
// ours twice would put stray bytes in front of the first answer.
bool channel_handshake_greeted(channel* ch, int fd) {
    reset_for_launch(ch);
    return read_engine_hello(ch, fd);
}

bool channel_has_pending_query(channel* ch, int fd, int timeout_ms) {
    // Buffered bytes no longer make the socket readable, so they must be checked before waiting.
    if (ch->input_pos < ch->input_fill) return true;
    if (!ch->layers) {
        int r = qvl_wait_readable(fd, timeout_ms);
        if (r < 0) {
            std::perror("sprotocol:605");
            abort_at(__LINE__);
        }
        return r > 0;
    }
    // A negative timeout waits without limit, shown as a deadline of -1.
    int64_t deadline = timeout_ms < 0 ? -1 : now_ms() + timeout_ms;
    if (ch->restoring && deadline >= 0 && deadline < ch->restore_deadline_ms) deadline = ch->restore_deadline_ms;
    for (;;) {
        // Also true at the end of the stream or on a dead channel, so the caller goes on to read
        // and discovers the end there instead of waiting.
        if (ch->dead || ch->end_of_stream || ch->frame_left > 0) return true;
        int wait = -1;
        if (deadline >= 0) {
            // Recomputed on each pass, because the socket may have been readable only for stale
            // bytes or part of a header. Once the time is up, a wait of 0 still polls.
            int64_t left = deadline - now_ms();
            wait = left > 0 ? static_cast<int>(left) : 0;
        }
        int r = qvl_wait_readable(fd, wait);
        if (r < 0) {
            ch->dead = true;
            return true;
        }
        if (r == 0) return false;
        // The result can be ignored: a failed step sets dead, which the top of the loop tests.
        layers_pull_step(ch, fd);
    }
}

// Leaves input_pos alone, so channel_read_query will return this same query. Here the end of the
// stream is fatal, so call it only when a query is known to be coming.
uint32_t channel_peek_query(channel* ch, int fd) {
    if (!fill(ch, fd, 4)) PROTOCOL_ERROR("end of stream where a query was expected");
    uint32_t tag = get_u32(ch->input + ch->input_pos);
    if (tag == 0) PROTOCOL_ERROR("tag 0 where a query was expected");
    return tag;
}

// Returns false only when the stream ends before a full tag. A stream cut later still yields a
// query, with zeros for missing fields and ch->ended set. The path and data pointers refer to the
// payload buffer and last until it is next written or grown.
bool channel_read_query(channel* ch, int fd, channel_query* q) {
    std::memset(q, 0, sizeof *q);
    ch->ended = false;
    if (!fill(ch, fd, 4)) return false;
    q->tag = get_u32(ch->input + ch->input_pos);
    ch->input_pos += 4;
    if (!is_query_tag(q->tag)) {
        char t[5];
        tag_letters(q->tag, t);
        std::fprintf(stderr, "unexpected tag: %c%c%c%c\n", t[0], t[1], t[2], t[3]);
        abort_at(__LINE__);
    }
    q->time = read_i32(ch, fd);
    switch (q->tag) {
    case TAG_OPRD:
    case TAG_OPCF:
    case TAG_OPWR:
        q->fid = read_i32(ch, fd);
        check_file_id(q->tag, q->fid);
        read_string(ch, fd, 0, "path");
        // Taken after read_string, which may have moved the buffer. The integer fields read
        // afterwards do not touch the payload.
        q->path = reinterpret_cast<const char*>(ch->payload);
        q->kind = static_cast<uint32_t>(read_i32(ch, fd));
        break;
    case TAG_READ:
        q->fid = read_i32(ch, fd);
        q->pos = read_i32(ch, fd);
        q->size = read_i32(ch, fd);
        check_file_id(q->tag, q->fid);
        if (q->pos < 0 || q->size < 0) PROTOCOL_ERROR("READ(%d, %d, %d)", q->fid, q->pos, q->size);
        break;
    case TAG_SEEN:
        q->fid = read_i32(ch, fd);
        q->pos = read_i32(ch, fd);
        check_file_id(q->tag, q->fid);
        if (q->pos < 0) PROTOCOL_ERROR("SEEN(%d, %d)", q->fid, q->pos);
        break;
    case TAG_APND:
        q->fid = read_i32(ch, fd);
        q->length = read_i32(ch, fd);
        if (!valid_output_id(q->fid)) PROTOCOL_ERROR("APND with file id %d", q->fid);
        // Checked before read_run, which uses the length to size the buffer.
        if (q->length < 0 || q->length > MAX_RUN)
            PROTOCOL_ERROR("APND of %d bytes (at most %d)", q->length, MAX_RUN);
        read_run(ch, fd, q->length);
        q->data = ch->payload;
        break;
    case TAG_CLOS:
    case TAG_SIZE:
    case TAG_FSIZ:
    case TAG_MTIM:
    case TAG_PDFN:
        q->fid = read_i32(ch, fd);
        check_file_id(q->tag, q->fid);
        break;
    case TAG_GPIC:
    case TAG_SPIC:
        read_string(ch, fd, 0, "picture path");
        q->path = reinterpret_cast<const char*>(ch->payload);
        q->type = read_i32(ch, fd);
        q->page = read_i32(ch, fd);
        // The four box coordinates travel as the bit patterns of floats in ordinary 32-bit fields.
        if (q->tag == TAG_SPIC)
            for (float& f : q->box) f = bits_float(static_cast<uint32_t>(read_i32(ch, fd)));
        break;
    case TAG_MPIC:
        q->fid = read_i32(ch, fd);
        q->type = read_i32(ch, fd);
        q->page = read_i32(ch, fd);
        check_file_id(q->tag, q->fid);
        break;
    case TAG_HALT:
        read_string(ch, fd, 0, "message");
        q->path = reinterpret_cast<const char*>(ch->payload);
        break;
    case TAG_FINI:
        break;
    case TAG_CHLD:
        q->pid = read_i32(ch, fd);
        // In layers mode no descriptor is passed, and the child is reached through the same
        // socket.
        if (ch->layers) {
            q->fid = fd;
            break;
        }
        if (ch->pending_fd < 0) PROTOCOL_ERROR("CHLD(pid:%d) without a descriptor", q->pid);
        // Ownership passes to the caller along with the query, and the slot is freed for the next
        // child.
        q->fid = ch->pending_fd;
        ch->pending_fd = -1;
        // A process id of 0 may just mean that the stream ended before the field, so it is an
        // error only while the stream is intact.
        if (q->pid <= 0 && !ch->ended) {
            qvl_chan_close(q->fid);
            PROTOCOL_ERROR("CHLD with process id %d", q->pid);
        }
        break;
    }
    return true;
}

// Only queues the answer; channel_flush sends what remains in the buffer. For OPEN and READ the
// caller first fills the buffer from channel_get_buffer, then passes the byte count in value.
void channel_write_answer(channel* ch, int fd, const channel_answer* a) {
    switch (a->tag) {
    case TAG_OPEN:
    case TAG_READ:
        // Keeps the copy below within the allocated payload.
        if (a->value < 0 || a->value > ch->payload_capacity)
            PROTOCOL_ERROR("%s answer of %d bytes", answer_to_string(a->tag), a->value);
        put_word(ch, fd, a->tag);
        put_word(ch, fd, static_cast<uint32_t>(a->value));
        put_bytes(ch, fd, ch->payload, static_cast<size_t>(a->value));
        break;
    case TAG_PASS:
    case TAG_PSCF:
    case TAG_FORK:
    case TAG_DONE:
        put_word(ch, fd, a->tag);
        break;
    case TAG_SIZE:
    case TAG_MTIM:
        put_word(ch, fd, a->tag);
        put_word(ch, fd, static_cast<uint32_t>(a->value));
        break;
    case TAG_GPIC:
        put_word(ch, fd, a->tag);
        put_word(ch, fd, static_cast<uint32_t>(a->value));
        for (int32_t w : a->more) put_word(ch, fd, static_cast<uint32_t>(w));
        break;
    default: {
        char t[5];
        tag_letters(a->tag, t);
        PROTOCOL_ERROR("answer tag %s", t);
    }
    }
}

void channel_write_ask(channel* ch, int fd, uint32_t ask) {
    if (ask != TAG_FLSH) {
        char t[5];
        tag_letters(ask, t);
        PROTOCOL_ERROR("ask %s (only FLSH)", t);
    }
    put_word(ch, fd, ask);
}

void channel_flush(channel* ch, int fd) {
    int32_t n = ch->output_fill;
    // Cleared whether or not the write succeeds, so output for a peer that is gone is dropped
    // rather than repeated. In layers mode one flush makes one frame.
    ch->output_fill = 0;
    write_piece(ch, fd, ch->output, static_cast<size_t>(n));
}

// Drops buffered data and an unclaimed child socket, but leaves the layers state as it is, unlike
// the reset for a launch.
void channel_reset(channel* ch) {
    ch->input_pos = ch->input_fill = ch->output_fill = 0;
    ch->ended = false;
    if (ch->pending_fd >= 0) {
        std::fprintf(stderr, "[channel] dropping unconsumed child socket %d\n", ch->pending_fd);
        qvl_chan_close(ch->pending_fd);
        ch->pending_fd = -1;
    }
}

// Looks ahead without consuming anything. It reports a child only when the whole query is buffered
// and its descriptor has arrived; the process id is at offset 8, after the 4-byte tag and 4-byte
// time.
int32_t channel_buffered_child(const channel* ch) {
    if (ch->layers || ch->pending_fd < 0 || ch->input_fill - ch->input_pos < static_cast<int32_t>(CHLD_SIZE)) return -1;
    if (get_u32(ch->input + ch->input_pos) != TAG_CHLD) return -1;
    int32_t pid = get_i32(ch->input + ch->input_pos + 8);
    return pid > 0 ? pid : -1;
}

// Shares its storage with the last query's path or data, so finish with those before filling it.
// Get the pointer again after any call that may grow the payload.
unsigned char* channel_get_buffer(channel* ch, int32_t n) {
    if (n < 0 || n > MAX_RUN) PROTOCOL_ERROR("answer buffer of %d bytes", n);
    grow_payload(ch, n);
    return ch->payload;
}

bool channel_is_layers(const channel* ch) { return ch->layers; }
bool channel_layers_dead(const channel* ch) { return ch->dead; }
bool channel_layers_restoring(const channel* ch) { return ch->restoring; }

void channel_layers_drop(channel* ch, int fd, int32_t layer) {
    // Control words go straight to the socket, so output queued earlier must leave first to keep
    // its place.
    channel_flush(ch, fd);
    write_control(ch, fd, {FRAME_DROP, layer});
}

void channel_layers_restore(channel* ch, int fd, int32_t layer) {
    // Output still queued here belongs to the state being abandoned and would reach the engine
    // after the restore, so the caller must flush beforehand.
    if (ch->output_fill != 0) {
        std::fprintf(stderr, "[channel] restore with %d unflushed bytes\n", ch->output_fill);
        abort_at(__LINE__);
    }
    // Raised before sending, so frames the engine produced earlier carry a lower counter and are
    // recognised as stale.
    ch->restore_counter++;
    write_control(ch, fd, {FRAME_RESTORE, layer, ch->restore_counter});
    // The unread rest of the current frame is stale too: with 300 bytes left, 300 are added to
    // whatever is already being skipped. header_got is kept, because a half-received header must
    // still be completed to find where the next frame starts.
    ch->discard += ch->frame_left;
    ch->frame_left = 0;
    // Bytes buffered from the old stream belong to no query of the new one.
    ch->input_pos = ch->input_fill = 0;
    // An end marker of the old stream does not end the new one. The dead flag is not cleared,
    // since a restore cannot revive a lost connection.
    ch->end_of_stream = false;
    ch->restoring = true;
    ch->restore_deadline_ms = now_ms() + RESTORE_GRACE_MS;
    ch->restore_start_ns = qvl_monotonic_ns();
}

// ---- diagnostics ----------------------------------------------------------------

const char* query_to_string(uint32_t tag) {
    switch (tag) {
    case TAG_OPRD: return "OPRD";
    case TAG_OPCF: return "OPCF";
    case TAG_OPWR: return "OPWR";
    case TAG_READ: return "READ";
    case TAG_SEEN: return "SEEN";
    case TAG_APND: return "APND";
    case TAG_CLOS: return "CLOS";
    case TAG_SIZE: return "SIZE";
    case TAG_FSIZ: return "FSIZ";
    case TAG_MTIM: return "MTIM";
    case TAG_GPIC: return "GPIC";
    case TAG_SPIC: return "SPIC";
    case TAG_MPIC: return "MPIC";
    case TAG_PDFN: return "PDFN";
    case TAG_HALT: return "HALT";
    case TAG_FINI: return "FINI";
    case TAG_CHLD: return "CHLD";
    default: return "????";
    }
}

// Kept apart from the query names because the two directions share tags such as READ and SIZE but
// accept different sets.
const char* answer_to_string(uint32_t tag) {
    switch (tag) {
    case TAG_OPEN: return "OPEN";
    case TAG_PASS: return "PASS";
    case TAG_PSCF: return "PSCF";
    case TAG_READ: return "READ";
    case TAG_FORK: return "FORK";
    case TAG_DONE: return "DONE";
    case TAG_SIZE: return "SIZE";
    case TAG_MTIM: return "MTIM";
    case TAG_GPIC: return "GPIC";
    default: return "????";
    }
}

const char* ask_to_string(uint32_t tag) { return tag == TAG_FLSH ? "FLSH" : "????"; }

// Prints the path through the query's pointer, so log before the payload buffer is reused for the
// answer. For APND only the length is shown, not the data.
void log_query(FILE* f, const channel_query* q) {
    std::fprintf(f, "%04dms: ", q->time);
    switch (q->tag) {
    case TAG_OPRD:
    case TAG_OPCF:
    case TAG_OPWR:
        std::fprintf(f, "%s(%d, \"%s\")\n", query_to_string(q->tag), q->fid, q->path);
        break;
    case TAG_READ: std::fprintf(f, "READ(%d, %d, %d)\n", q->fid, q->pos, q->size); break;
    case TAG_SEEN: std::fprintf(f, "SEEN(%d, %d)\n", q->fid, q->pos); break;
    case TAG_APND: std::fprintf(f, "APND(%d, %d)\n", q->fid, q->length); break;
    case TAG_CLOS:
    case TAG_SIZE:
    case TAG_FSIZ:
    case TAG_MTIM:
    case TAG_PDFN:
        std::fprintf(f, "%s(%d)\n", query_to_string(q->tag), q->fid);
        break;
    case TAG_GPIC: std::fprintf(f, "GPIC(\"%s\",%d,%d)\n", q->path, q->type, q->page); break;
    case TAG_SPIC:
        std::fprintf(f, "SPIC(\"%s\", %d, %d, %.02f, %.02f, %.02f, %.02f)\n", q->path, q->type, q->page,
                     static_cast<double>(q->box[0]), static_cast<double>(q->box[1]), static_cast<double>(q->box[2]),
                     static_cast<double>(q->box[3]));
        break;
    case TAG_MPIC: std::fprintf(f, "MPIC(%d, %d, %d)\n", q->fid, q->type, q->page); break;
    case TAG_HALT: std::fprintf(f, "HALT(\"%s\")\n", q->path); break;
    case TAG_FINI: std::fputs("FINI", f); break;
    case TAG_CHLD: std::fprintf(f, "CHLD(pid:%d, fd:%d)\n", q->pid, q->fid); break;
    default: std::fputs("????\n", f); break;
    }
}
