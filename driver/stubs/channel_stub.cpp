// Stand-in for the driver end of the engine channel (plain engines only); see
// channel_stub.h.
#include "channel_stub.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform.h"
#include "providers_link.h"
#include "qvcommon/channel_wire.h"

using namespace qvwire;

// Unread input is in[in_pos, in_fill) and unsent output is out[0, out_fill). pending_fd is a
// received descriptor nobody has claimed yet, or -1. payload is one scratch area shared by
// strings, appended data and answer bodies, so each use overwrites the one before. ended stays set
// until channel_reset.
struct channel {
    unsigned char in[BUFFER_SIZE];
    int32_t in_pos, in_fill;
    unsigned char out[BUFFER_SIZE];
    int32_t out_fill;
    int pending_fd;
    unsigned char* payload;
    size_t payload_cap;
    bool ended;
};

namespace {

[[noreturn]] void protocol_abort(int line) {
    std::fprintf(stderr, "Aborting from sprotocol:%d\n", line);
    print_backtrace();
    std::abort();
}

// Holds at most one unclaimed descriptor: -1 means the read brought none, while -2, or a second
// descriptor before a TAG_CHLD query claims the first, aborts.
void take_fd(channel* ch, int passed) {
    if (passed == -1) return;
    if (passed == -2 || ch->pending_fd >= 0) protocol_abort(__LINE__);
    ch->pending_fd = passed;
}

// Reads more bytes into the input buffer; false at the end of the stream.
bool refill(channel* ch, int fd) {
    if (ch->ended) return false;
    // Unread bytes move to the front to make room behind them: with in_pos 90 and in_fill 100, the
    // last 10 bytes go to offset 0 and in_fill becomes 10.
    if (ch->in_pos > 0) {
        std::memmove(ch->in, ch->in + ch->in_pos, static_cast<size_t>(ch->in_fill - ch->in_pos));
        ch->in_fill -= ch->in_pos;
        ch->in_pos = 0;
    }
    int passed;
    ssize_t r = qvl_chan_recv(fd, ch->in + ch->in_fill, BUFFER_SIZE - static_cast<size_t>(ch->in_fill), &passed);
    take_fd(ch, passed);
    if (r < 0 && errno == ECONNRESET) {
        std::fputs("sprotocol:read_: ECONNRESET\n", stderr);
        r = 0;
    }
    if (r < 0) {
        std::perror("recvmsg");
        protocol_abort(__LINE__);
    }
    if (r == 0) {
        ch->ended = true;
        return false;
    }
    ch->in_fill += static_cast<int32_t>(r);
    return true;
}

// n must not exceed BUFFER_SIZE, as all n bytes have to sit in the input buffer at once.
bool need(channel* ch, int fd, int32_t n) {
    while (ch->in_fill - ch->in_pos < n)
        if (!refill(ch, fd)) return false;
    return true;
}

int32_t get_int(channel* ch, int fd) {
    if (!need(ch, fd, 4)) return 0;
    int32_t v = get_i32(ch->in + ch->in_pos);
    ch->in_pos += 4;
    return v;
}

// Doubles the capacity from its initial 256, so a request for 1000 gives 1024. realloc may move
// the block, so pointers into payload handed out earlier must not be used after a call.
void grow(channel* ch, size_t n) {
    if (n <= ch->payload_cap) return;
    size_t cap = ch->payload_cap;
    while (cap < n) cap *= 2;
    auto* p = static_cast<unsigned char*>(std::realloc(ch->payload, cap));
    if (!p) protocol_abort(__LINE__);
    ch->payload = p;
    ch->payload_cap = cap;
}

// Copies byte by byte into payload because a string may span several reads or be longer than the
// input buffer. A stream that ends early yields what arrived, with a terminator added. The result
// lasts until payload is next written.
const char* get_string(channel* ch, int fd) {
    size_t n = 0;
    for (;;) {
        if (!need(ch, fd, 1)) break;
        unsigned char c = ch->in[ch->in_pos++];
        grow(ch, n + 1);
        ch->payload[n++] = c;
        if (c == 0) return reinterpret_cast<const char*>(ch->payload);
    }
    grow(ch, n + 1);
    ch->payload[n] = 0;
    return reinterpret_cast<const char*>(ch->payload);
}

void write_all(int fd, const unsigned char* p, size_t n) {
    while (n > 0) {
        ssize_t w = qvl_chan_send(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        // The peer has gone: the rest of the data is dropped and the caller is not told.
        if (w < 0 && (errno == EPIPE || errno == ECONNRESET)) {
            std::perror("sprotocol write_all");
            return;
        }
        if (w <= 0) protocol_abort(__LINE__);
        p += w;
        n -= static_cast<size_t>(w);
    }
}

void put(channel* ch, int fd, const void* p, size_t n) {
    // Flushing first keeps the byte order, also for a block larger than the whole buffer, which is
    // then sent directly.
    if (static_cast<size_t>(ch->out_fill) + n > BUFFER_SIZE) channel_flush(ch, fd);
    if (n > BUFFER_SIZE) {
        write_all(fd, static_cast<const unsigned char*>(p), n);
        return;
    }
    std::memcpy(ch->out + ch->out_fill, p, n);
    ch->out_fill += static_cast<int32_t>(n);
}
void put_word(channel* ch, int fd, uint32_t v) {
    unsigned char b[4];
    put_u32(b, v);
    put(ch, fd, b, 4);
}

}  // namespace

channel* channel_new() {
    auto* ch = static_cast<channel*>(std::calloc(1, sizeof(channel)));
    if (!ch) protocol_abort(__LINE__);
    ch->pending_fd = -1;
    ch->payload_cap = 256;
    ch->payload = static_cast<unsigned char*>(std::malloc(ch->payload_cap));
    if (!ch->payload) protocol_abort(__LINE__);
    return ch;
}

void channel_free(channel* ch) {
    if (!ch) return;
    channel_reset(ch);
    std::free(ch->payload);
    std::free(ch);
}

bool channel_handshake(channel* ch, int fd) {
    channel_reset(ch);
    write_all(fd, reinterpret_cast<const unsigned char*>(SERVER_HELLO), HELLO_SIZE);
    bool ok = need(ch, fd, HELLO_SIZE) && std::memcmp(ch->in + ch->in_pos, CLIENT_HELLO, HELLO_SIZE) == 0;
    // The engine may send its first query right behind its hello: keep those bytes.
    if (ok) ch->in_pos += static_cast<int32_t>(HELLO_SIZE);
    return ok;
}

bool channel_has_pending_query(channel* ch, int fd, int timeout_ms) {
    // An ended stream counts as pending so that the caller goes on to channel_read_query, which
    // reports the end by returning false. Buffered bytes are checked first because waiting on the
    // descriptor would not see them.
    if (ch->in_fill > ch->in_pos || ch->ended) return true;
    int r = qvl_wait_readable(fd, timeout_ms);
    if (r < 0) {
        std::perror("sprotocol:605");
        protocol_abort(__LINE__);
    }
    return r > 0;
}

// Leaves the tag unread for channel_read_query. Unlike there, an end of stream aborts.
uint32_t channel_peek_query(channel* ch, int fd) {
    if (!need(ch, fd, 4)) protocol_abort(__LINE__);
    uint32_t tag = get_u32(ch->in + ch->in_pos);
    if (tag == 0) protocol_abort(__LINE__);
    return tag;
}

// Returns false only when no whole tag arrives. A stream that ends later in a query can still give
// true, with missing integers as 0. path and data point into payload, so they must be consumed
// before channel_get_buffer or another read.
bool channel_read_query(channel* ch, int fd, channel_query* q) {
    std::memset(q, 0, sizeof *q);
    if (!need(ch, fd, 4)) return false;
    q->tag = get_u32(ch->in + ch->in_pos);
    ch->in_pos += 4;
    q->time = get_int(ch, fd);
    switch (q->tag) {
        case TAG_OPRD:
        case TAG_OPCF:
        case TAG_OPWR:
            q->id = get_int(ch, fd);
            q->path = get_string(ch, fd);
            q->kind = static_cast<uint32_t>(get_int(ch, fd));
            break;
        case TAG_READ:
            q->id = get_int(ch, fd);
            q->position = get_int(ch, fd);
            q->size = get_int(ch, fd);
            break;
        case TAG_SEEN:
            q->id = get_int(ch, fd);
            q->position = get_int(ch, fd);
            break;
        case TAG_APND: {
            q->id = get_int(ch, fd);
            q->length = get_int(ch, fd);
            if (q->length < 0 || q->length > MAX_RUN) protocol_abort(__LINE__);
            grow(ch, static_cast<size_t>(q->length) + 1);
            int32_t got = 0;
            // Takes what is buffered, then refills, so a run may exceed the input buffer. With
            // length 10 and 4 bytes buffered it copies 4, then up to 6 more. An early end leaves
            // length at what arrived.
            while (got < q->length) {
                if (ch->in_pos == ch->in_fill && !refill(ch, fd)) break;
                int32_t k = std::min(q->length - got, ch->in_fill - ch->in_pos);
                std::memcpy(ch->payload + got, ch->in + ch->in_pos, static_cast<size_t>(k));
                ch->in_pos += k;
                got += k;
            }
            q->length = got;
            q->data = ch->payload;
            break;
        }
        case TAG_CLOS:
        case TAG_SIZE:
        case TAG_FSIZ:
        case TAG_MTIM:
        case TAG_PDFN:
            q->id = get_int(ch, fd);
            break;
        case TAG_GPIC:
            q->path = get_string(ch, fd);
            q->type = get_int(ch, fd);
            q->page = get_int(ch, fd);
            break;
        case TAG_SPIC:
            q->path = get_string(ch, fd);
            q->type = get_int(ch, fd);
            q->page = get_int(ch, fd);
            for (float& v : q->box) v = bits_float(static_cast<uint32_t>(get_int(ch, fd)));
            break;
        case TAG_MPIC:
            q->id = get_int(ch, fd);
            q->type = get_int(ch, fd);
            q->page = get_int(ch, fd);
            break;
        case TAG_HALT:
            q->path = get_string(ch, fd);
            break;
        case TAG_FINI:
            break;
        case TAG_CHLD:
            q->pid = get_int(ch, fd);
            // The child's socket arrives as a descriptor passed along with the bytes. Clearing
            // pending_fd hands ownership to the caller and keeps channel_reset from closing it.
            if (ch->pending_fd < 0) protocol_abort(__LINE__);
            q->id = ch->pending_fd;
            ch->pending_fd = -1;
            break;
        default: {
            char t[5];
            tag_letters(q->tag, t);
            std::fprintf(stderr, "unexpected tag: %s\n", t);
            protocol_abort(__LINE__);
        }
    }
    return true;
}

void channel_write_answer(channel* ch, int fd, const channel_answer* a) {
    put_word(ch, fd, a->tag);
    switch (a->tag) {
        case TAG_OPEN:
        case TAG_READ:
            put_word(ch, fd, static_cast<uint32_t>(a->value));
            // The body is taken from payload, so the caller must have filled it through
            // channel_get_buffer, with value neither negative nor above the size asked for there.
            put(ch, fd, ch->payload, static_cast<size_t>(a->value));
            break;
        case TAG_SIZE:
        case TAG_MTIM:
            put_word(ch, fd, static_cast<uint32_t>(a->value));
            break;
        case TAG_GPIC:
            for (uint32_t v : a->box) put_word(ch, fd, v);
            break;
        case TAG_PASS:
        case TAG_PSCF:
        case TAG_FORK:
        case TAG_DONE:
            break;
        default:
            protocol_abort(__LINE__);
    }
}

void channel_write_ask(channel* ch, int fd, uint32_t tag) {
    if (tag != TAG_FLSH) protocol_abort(__LINE__);
    put_word(ch, fd, tag);
}

void channel_flush(channel* ch, int fd) {
    if (ch->out_fill > 0) write_all(fd, ch->out, static_cast<size_t>(ch->out_fill));
    ch->out_fill = 0;
}

// Drops buffered input and output without sending them, and closes an unclaimed child socket,
// which would otherwise leak. payload keeps its capacity.
void channel_reset(channel* ch) {
    ch->in_pos = ch->in_fill = ch->out_fill = 0;
    ch->ended = false;
    if (ch->pending_fd >= 0) {
        std::fprintf(stderr, "[channel] dropping unconsumed child socket %d\n", ch->pending_fd);
        qvl_chan_close(ch->pending_fd);
        ch->pending_fd = -1;
    }
}

unsigned char* channel_get_buffer(channel* ch, size_t n) {
    grow(ch, n);
    return ch->payload;
}

bool channel_is_layers(channel*) { return false; }
