// fake-xetex: a stand-in for the engine program, for tests of the preview
// driver. It speaks the engine end of the channel (handshake, lowest-free file
// ids, one pending SEEN, buffered APND with the terminal first, FLSH
// generations, fork snapshots with CHLD and a passed socket, the same READ sent
// again once a child has ended) and typesets a tiny line language into
// deterministic XDV, a SyncTeX file (with the "Input:" and "/" end records of
// every file read with `input`) and a log, each opened with the tag of its role as
// the engine's own outputs are; `write` opens an ordinary file (OTHR).
//
//   fake-xetex -texlive|-tectonic -quarvelle DOCUMENT      (QUARVELLE_FD set)
//
// The document (and every file it inputs) is read through the driver in
// 64-byte blocks. One command per line; '%' starts a comment line:
//   text WORDS...        typeset the words as one line of cmr10 characters
//   page                 ship out the current page (also done at the end)
//   input NAME           read NAME (kind TEX) as if it stood here
//   picture NAME         ask for the bounds of a picture (GPIC, else open + MPIC + SPIC)
//   pdfpages NAME        open NAME and ask for its PDF page count
//   stat NAME            open NAME and ask its SIZE, FSIZ and MTIM
//   write NAME WORDS...  write the words into NAME (OPWR, APND, CLOS)
//   fill NAME BYTES      write BYTES into NAME in short numbered lines, as a \write in a
//                        loop does (the appends go in buffers of the channel's size)
//   await FILE           send what is buffered, then wait until FILE exists (a test's
//                        gate; given up after two minutes, so a failed test leaves no
//                        engine waiting)
//   message WORDS...     print the words on the terminal and in the log
//   halt WORDS...        stop with a fatal error (HALT, exit 1)
//   crash                die at once without a word (exit 3)
//   spin                 stop answering: sleep until killed
// Every byte read counts as one token of engine time; a page counts 1000.
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "qvcommon/channel_wire.h"

namespace {

using namespace qvwire;

int chan = -1;         // the channel descriptor (the same number in every process of the line)
int32_t tokens = 0;    // engine time
int32_t generation = 0;
unsigned char outbuf[BUFFER_SIZE];
size_t outlen = 0;
unsigned char inbuf[BUFFER_SIZE];
size_t inpos = 0, infill = 0;
bool ids[MAX_FILES];

[[noreturn]] void die(const char* what) {
    std::perror(what);
    std::exit(1);
}

// ---- raw channel ---------------------------------------------------------------

void flush_out() {
    size_t done = 0;
    while (done < outlen) {
        ssize_t n = send(chan, outbuf + done, outlen - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) die("Cannot write to server");
        done += static_cast<size_t>(n);
    }
    outlen = 0;
}

void put_bytes(const void* p, size_t n) {
    const auto* b = static_cast<const unsigned char*>(p);
    while (n > 0) {
        if (outlen == BUFFER_SIZE) flush_out();
        size_t k = std::min(n, BUFFER_SIZE - outlen);
        std::memcpy(outbuf + outlen, b, k);
        outlen += k;
        b += k;
        n -= k;
    }
}
void put_int(int32_t v) {
    unsigned char b[4];
    put_i32(b, v);
    put_bytes(b, 4);
}
void put_tag(uint32_t tag) {
    unsigned char b[4];
    put_u32(b, tag);
    put_bytes(b, 4);
}
void put_string(const std::string& s) { put_bytes(s.c_str(), s.size() + 1); }
void header(uint32_t tag) {
    put_tag(tag);
    put_int(tokens);
}

void get_bytes(void* p, size_t n) {
    auto* b = static_cast<unsigned char*>(p);
    while (n > 0) {
        if (inpos == infill) {
            inpos = infill = 0;
            ssize_t r = recv(chan, inbuf, sizeof inbuf, 0);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) {
                if (r == 0) errno = ECONNRESET;
                die("Cannot read from server");
            }
            infill = static_cast<size_t>(r);
        }
        size_t k = std::min(n, infill - inpos);
        std::memcpy(b, inbuf + inpos, k);
        inpos += k;
        b += k;
        n -= k;
    }
}
int32_t get_int() {
    unsigned char b[4];
    get_bytes(b, 4);
    return get_i32(b);
}

// The next answer word, after counting and skipping FLSH.
uint32_t answer_tag() {
    flush_out();
    for (;;) {
        unsigned char b[4];
        get_bytes(b, 4);
        uint32_t tag = get_u32(b);
        if (tag != TAG_FLSH) return tag;
        generation++;
    }
}

[[noreturn]] void unexpected(uint32_t tag) {
    std::fprintf(stderr, "Quarvelle: unexpected tag %c%c%c%c", char(tag), char(tag >> 8), char(tag >> 16),
                 char(tag >> 24));
    std::exit(1);
}
void expect(uint32_t want) {
    uint32_t tag = answer_tag();
    if (tag != want) unexpected(tag);
}

// ---- pending SEEN and output ---------------------------------------------------

int32_t seen_id = -1, seen_pos = 0;
std::string term_pending;
int32_t file_pending_id = -1;
std::string file_pending;

void send_append(int32_t id, const char* data, size_t n) {
    header(TAG_APND);
    put_int(id);
    put_int(static_cast<int32_t>(n));
    put_bytes(data, n);
    expect(TAG_DONE);
}

// Sends what is pending before a query: SEEN, the terminal, then the file output.
void send_seen() {
    if (seen_id >= 0 && seen_pos != 0) {
        header(TAG_SEEN);
        put_int(seen_id);
        put_int(seen_pos);
    }
    seen_id = -1;
    seen_pos = 0;
}

void send_pending() {
    send_seen();
    if (!term_pending.empty()) {
        std::string t;
        t.swap(term_pending);
        send_append(TERMINAL_ID, t.data(), t.size());
    }
    if (!file_pending.empty()) {
        std::string t;
        t.swap(file_pending);
        send_append(file_pending_id, t.data(), t.size());
    }
}

void note_seen(int32_t id, int32_t position) {
    if (seen_id != id) {
        send_seen();
        seen_id = id;
        seen_pos = 0;
    }
    if (position > seen_pos) seen_pos = position;
}

void output_write(int32_t id, const char* data, size_t n) {
    if (id == TERMINAL_ID) {
        if (term_pending.size() + n > BUFFER_SIZE) send_pending();
        if (n > BUFFER_SIZE) {
            send_append(id, data, n);
            return;
        }
        term_pending.append(data, n);
        return;
    }
    if (file_pending_id != id || file_pending.size() + n > BUFFER_SIZE) {
        send_pending();
        file_pending_id = id;
    }
    if (n > BUFFER_SIZE) {
        send_append(id, data, n);
        return;
    }
    file_pending.append(data, n);
}

void output_flush() {
    send_pending();
    flush_out();
}

// ---- queries -------------------------------------------------------------------

int32_t take_id() {
    for (int32_t i = 0; i < MAX_FILES; i++)
        if (!ids[i]) {
            ids[i] = true;
            return i;
        }
    std::fputs("All ids have been allocated\n", stderr);
    std::exit(1);
}

// OPRD/OPCF/OPWR; the id, or -1 when the driver passed. *folded is set on PSCF.
int32_t open_file(uint32_t tag, const std::string& name, uint32_t kind, std::string* opened, bool* folded) {
    send_pending();
    int32_t id = take_id();
    header(tag);
    put_int(id);
    put_string(name);
    put_tag(kind);
    uint32_t a = answer_tag();
    if (a == TAG_OPEN) {
        int32_t n = get_int();
        if (n < 0 || n > MAX_RUN) unexpected(a);
        std::string path(static_cast<size_t>(n), '\0');
        get_bytes(path.data(), path.size());
        if (opened) *opened = path;
        return id;
    }
    ids[id] = false;
    if (a == TAG_PSCF) {
        if (folded) *folded = true;
        return -1;
    }
    if (a != TAG_PASS) unexpected(a);
    return -1;
}

int32_t open_read(const std::string& name, uint32_t kind, std::string* opened) {
    bool folded = false;
    int32_t id = open_file(TAG_OPRD, name, kind, opened, &folded);
    if (id < 0 && folded) id = open_file(TAG_OPCF, name, kind, opened, nullptr);
    return id;
}

void close_file(int32_t id) {
    if (seen_id == id || file_pending_id == id) send_pending();
    if (file_pending_id == id) file_pending_id = -1;
    header(TAG_CLOS);
    put_int(id);
    expect(TAG_DONE);
    ids[id] = false;
}

int32_t ask_int(uint32_t tag, int32_t id, uint32_t answer) {
    send_pending();
    header(tag);
    put_int(id);
    expect(answer);
    return get_int();
}

// Fork snapshot: the parent announces the child and waits for it to end.
void take_snapshot() {
    generation++;
    output_flush();
    std::fflush(nullptr);
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) die("qvl_snap_take failure (socketpair)");
    pid_t child = fork();
    if (child < 0) die("qvl_snap_take failure (fork)");
    if (child == 0) {
        if (dup2(pair[1], chan) < 0) die("qvl_snap_take failure (dup2)");
        close(pair[0]);
        close(pair[1]);
        inpos = infill = 0;
        return;
    }
    unsigned char msg[CHLD_SIZE];
    put_u32(msg, TAG_CHLD);
    put_i32(msg + 4, tokens);
    put_i32(msg + 8, child);
    iovec iov{msg, sizeof msg};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr mh{};
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    mh.msg_control = control;
    mh.msg_controllen = sizeof control;
    cmsghdr* cm = CMSG_FIRSTHDR(&mh);
    cm->cmsg_level = SOL_SOCKET;
    cm->cmsg_type = SCM_RIGHTS;
    cm->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(cm), &pair[0], sizeof(int));
    ssize_t sent;
    do sent = sendmsg(chan, &mh, MSG_NOSIGNAL);
    while (sent < 0 && errno == EINTR);
    if (sent != static_cast<ssize_t>(CHLD_SIZE)) die("qvl_snap_take failure (sent == 12)");
    for (;;) {  // FLSH before DONE does not move the generation here
        unsigned char a[4];
        get_bytes(a, 4);
        uint32_t tag = get_u32(a);
        if (tag == TAG_FLSH) continue;
        if (tag != TAG_DONE) unexpected(tag);
        break;
    }
    close(pair[0]);
    close(pair[1]);  // the child's end is the child's alone: its death ends the connection at once
    int status;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
}

// ---- reading files in blocks ---------------------------------------------------

constexpr int32_t BLOCK = 64;

struct input_file {
    int32_t id;
    std::string name;
    int32_t position = 0;  // next byte to consume
    std::string block;     // bytes from block_at
    int32_t block_at = 0;
    int32_t block_gen = -1;
};

// Fills f.block with bytes at f.position; false at the end of the file.
bool fill(input_file& f) {
    if (f.block_gen == generation && f.position >= f.block_at &&
        f.position < f.block_at + static_cast<int32_t>(f.block.size()))
        return true;
    for (;;) {
        send_pending();
        header(TAG_READ);
        put_int(f.id);
        put_int(f.position);
        put_int(BLOCK);
        uint32_t a = answer_tag();
        if (a == TAG_FORK) {
            take_snapshot();
            continue;  // ask again, in the child or in the resumed snapshot
        }
        if (a != TAG_READ) unexpected(a);
        int32_t n = get_int();
        if (n < 0 || n > BLOCK) {
            std::fputs("Quarvelle: READ run longer than asked\n", stderr);
            std::exit(1);
        }
        f.block.assign(static_cast<size_t>(n), '\0');
        get_bytes(f.block.data(), f.block.size());
        f.block_at = f.position;
        f.block_gen = generation;
        return n > 0;
    }
}

bool read_line(input_file& f, std::string& line) {
    line.clear();
    bool any = false;
    for (;;) {
        if (!fill(f)) return any;
        any = true;
        char c = f.block[static_cast<size_t>(f.position - f.block_at)];
        f.position++;
        tokens++;
        note_seen(f.id, f.position);
        if (c == '\n') return true;
        line.push_back(c);
    }
}

// ---- output: log, XDV, SyncTeX --------------------------------------------------

std::string job;
int32_t log_id = -1, xdv_id = -1, sync_id = -1;
int32_t xdv_offset = 0, last_bop = -1, pages = 0;
std::vector<unsigned char> page_body;
int page_lines = 0;
bool page_has_font = false;
std::string sync_page;
// SyncTeX input tags: the file being read and where, and the "Input:" lines
// of files opened before the SyncTeX file itself.
int32_t sync_tags = 1, cur_tag = 1, cur_line = 0;
std::string sync_inputs;

constexpr uint32_t CMR10_CHECKSUM = 0x4BF16079;
constexpr int32_t PT = 65536;
constexpr int32_t CHAR_WIDTH = 5 * PT;
constexpr int32_t ONE_INCH = 4736286;  // a fixed advance used only in SyncTeX records
constexpr int32_t PAGE_W = 597;
constexpr int32_t PAGE_H = 845;

void log_text(const std::string& s) {
    if (log_id >= 0) output_write(log_id, s.data(), s.size());
}
void terminal(const std::string& s) { output_write(TERMINAL_ID, s.data(), s.size()); }

void xdv_bytes(const unsigned char* p, size_t n) {
    output_write(xdv_id, reinterpret_cast<const char*>(p), n);
    xdv_offset += static_cast<int32_t>(n);
}
void be32(std::vector<unsigned char>& v, int32_t x) {
    for (int s = 24; s >= 0; s -= 8) v.push_back(static_cast<unsigned char>(static_cast<uint32_t>(x) >> s));
}

void font_def(std::vector<unsigned char>& v) {
    v.push_back(243);  // fnt_def1
    v.push_back(0);
    be32(v, static_cast<int32_t>(CMR10_CHECKSUM));
    be32(v, 10 * PT);
    be32(v, 10 * PT);
    v.push_back(0);
    v.push_back(5);
    for (char c : std::string("cmr10")) v.push_back(static_cast<unsigned char>(c));
}

void open_outputs() {
    if (xdv_id >= 0) return;
    xdv_id = open_file(TAG_OPWR, job + ".xdv", KIND_ODOC, nullptr, nullptr);
    sync_id = open_file(TAG_OPWR, job + ".synctex", KIND_OSYN, nullptr, nullptr);
    std::vector<unsigned char> pre = {247, 7};
    be32(pre, 25400000);
    be32(pre, 473628672);
    be32(pre, 1000);
    pre.push_back(8);
    for (char c : std::string("tectonic")) pre.push_back(static_cast<unsigned char>(c));
    xdv_bytes(pre.data(), pre.size());
    std::string head = "SyncTeX Version:1\nInput:1:" + job + ".tex\n" + sync_inputs +
                       "Output:xdv\nMagnification:1000\nUnit:1\nX Offset:0\nY Offset:0\nContent:\n";
    output_write(sync_id, head.data(), head.size());
}

void typeset_line(const std::string& words, int line_no) {
    if (!page_has_font) {
        font_def(page_body);
        page_body.push_back(171);  // fnt_num_0
        page_has_font = true;
    }
    page_body.push_back(157 + 2);  // down3, 12pt
    page_body.push_back(static_cast<unsigned char>((12 * PT) >> 16));
    page_body.push_back(static_cast<unsigned char>((12 * PT) >> 8));
    page_body.push_back(static_cast<unsigned char>(12 * PT));
    page_body.push_back(141);  // push
    int width = 0;
    for (char c : words) {
        unsigned char u = static_cast<unsigned char>(c);
        if (c == ' ') {
            page_body.push_back(143 + 2);  // right3, 3.33pt
            int32_t sp = 218453;
            page_body.push_back(static_cast<unsigned char>(sp >> 16));
            page_body.push_back(static_cast<unsigned char>(sp >> 8));
            page_body.push_back(static_cast<unsigned char>(sp));
        } else if (u < 128) {
            page_body.push_back(u);
        } else {
            page_body.push_back(128);
            page_body.push_back(u);
        }
        width++;
    }
    page_body.push_back(142);  // pop
    page_lines++;
    // One horizontal box per line, at its place on the page (the page origin
    // is one inch in from the top left corner), with a glue record after
    // every word but the last and a kern at the line's end.
    char rec[128];
    int32_t v = ONE_INCH + page_lines * 12 * PT;
    std::snprintf(rec, sizeof rec, "(%d,%d:%d,%d:%d,%d,0\n", cur_tag, line_no, ONE_INCH, v, width * CHAR_WIDTH,
                  7 * PT);
    sync_page += rec;
    for (size_t i = 0; i < words.size(); i++)
        if (words[i] == ' ') {
            std::snprintf(rec, sizeof rec, "g%d,%d:%d,%d\n", cur_tag, line_no,
                          ONE_INCH + static_cast<int32_t>(i) * CHAR_WIDTH, v);
            sync_page += rec;
        }
    std::snprintf(rec, sizeof rec, "k%d,%d:%d,%d:0\n)\n", cur_tag, line_no, ONE_INCH + width * CHAR_WIDTH, v);
    sync_page += rec;
}

void ship_page() {
    open_outputs();
    pages++;
    tokens += 1000;
    std::vector<unsigned char> bop = {139};
    be32(bop, pages);
    for (int i = 1; i < 10; i++) be32(bop, 0);
    be32(bop, last_bop);
    last_bop = xdv_offset;
    char special[80];
    int n = std::snprintf(special, sizeof special, "pdf:pagesize width %dpt height %dpt", PAGE_W, PAGE_H);
    bop.push_back(239);
    bop.push_back(static_cast<unsigned char>(n));
    bop.insert(bop.end(), special, special + n);
    bop.insert(bop.end(), page_body.begin(), page_body.end());
    bop.push_back(140);
    xdv_bytes(bop.data(), bop.size());
    output_flush();
    // The headline box carries the place being read when the page was shipped.
    std::string sync = "{" + std::to_string(pages) + "\n(" + std::to_string(cur_tag) + "," +
                       std::to_string(cur_line) + ":" + std::to_string(ONE_INCH) + "," + std::to_string(ONE_INCH) +
                       ":0,0,0\n)\n" + sync_page + "}" + std::to_string(pages) + "\n";
    output_write(sync_id, sync.data(), sync.size());
    std::string mark = "[" + std::to_string(pages) + "] ";
    terminal(mark);
    log_text(mark);
    page_body.clear();
    page_lines = 0;
    page_has_font = false;
    sync_page.clear();
}

void finish_outputs() {
    if (page_lines > 0) ship_page();
    if (xdv_id >= 0) {
        std::vector<unsigned char> post = {248};
        be32(post, last_bop);
        be32(post, 25400000);
        be32(post, 473628672);
        be32(post, 1000);
        be32(post, PAGE_H * PT);
        be32(post, PAGE_W * PT);
        post.push_back(0);
        post.push_back(1);
        post.push_back(0);
        post.push_back(static_cast<unsigned char>(pages));
        font_def(post);
        int32_t post_at = xdv_offset;
        post.push_back(249);
        be32(post, post_at);
        post.push_back(7);
        size_t total = static_cast<size_t>(xdv_offset) + post.size();
        size_t padding = 4 + (4 - total % 4) % 4;
        post.insert(post.end(), padding, 223);
        xdv_bytes(post.data(), post.size());
        std::string end = "Postamble:\nCount:" + std::to_string(pages) + "\nPost scriptum:\n";
        output_write(sync_id, end.data(), end.size());
        output_flush();
        close_file(xdv_id);
        close_file(sync_id);
        std::string written = "\nOutput written on " + job + ".xdv (" + std::to_string(pages) + " page" +
                              (pages == 1 ? "" : "s") + ").\n";
        terminal(written);
        log_text(written);
    } else {
        terminal("\nNo pages of output.\n");
        log_text("\nNo pages of output.\n");
    }
}

// ---- the line language -----------------------------------------------------------

[[noreturn]] void halt(const std::string& message) {
    std::fprintf(stderr, "Fatal error, aborting: %s\n", message.c_str());
    log_text("! " + message + "\n");
    send_pending();
    header(TAG_HALT);
    put_string(message);
    expect(TAG_DONE);
    std::exit(1);
}

void run_file(const std::string& name, uint32_t kind, int depth);

// The four words of a GPIC answer, noted in the log.
void read_box(float box[4], const char* how, const std::string& name) {
    for (int i = 0; i < 4; i++) box[i] = bits_float(static_cast<uint32_t>(get_int()));
    char t[160];
    std::snprintf(t, sizeof t, "picture %s %s: %.2f %.2f %.2f %.2f\n", name.c_str(), how, box[0], box[1], box[2],
                  box[3]);
    log_text(t);
}

void run_line(const std::string& line, int line_no, int depth) {
    if (line.empty() || line[0] == '%') return;
    size_t sp = line.find(' ');
    std::string cmd = line.substr(0, sp);
    std::string arg = sp == std::string::npos ? "" : line.substr(sp + 1);
    if (cmd == "text") {
        typeset_line(arg, line_no);
    } else if (cmd == "page") {
        ship_page();
    } else if (cmd == "input") {
        if (depth > 16) halt("input nested too deeply");
        run_file(arg, KIND_TEX, depth + 1);
    } else if (cmd == "message") {
        terminal(arg + "\n");
        log_text(arg + "\n");
    } else if (cmd == "picture" || cmd == "pdfpages") {
        if (cmd == "picture") {
            send_pending();
            header(TAG_GPIC);
            put_string(arg);
            put_int(0);
            put_int(1);
            uint32_t a = answer_tag();
            if (a == TAG_GPIC) {
                float box[4];
                read_box(box, "cached", arg);
                return;
            }
            if (a != TAG_PASS) unexpected(a);
        }
        int32_t id = open_read(arg, KIND_PICT, nullptr);
        if (id < 0) {
            log_text("picture " + arg + " not found\n");
            return;
        }
        if (cmd == "pdfpages") {
            int32_t n = ask_int(TAG_PDFN, id, TAG_SIZE);
            log_text("pdf " + arg + " has " + std::to_string(n) + " pages\n");
            close_file(id);
            return;
        }
        send_pending();
        header(TAG_MPIC);
        put_int(id);
        put_int(0);
        put_int(1);
        uint32_t a = answer_tag();
        if (a == TAG_GPIC) {
            float box[4];
            read_box(box, "measured", arg);
            send_pending();
            header(TAG_SPIC);
            put_string(arg);
            put_int(0);
            put_int(1);
            for (float v : box) put_int(static_cast<int32_t>(float_bits(v)));
            expect(TAG_DONE);
        } else if (a == TAG_PASS) {
            log_text("picture " + arg + " cannot be measured\n");
        } else {
            unexpected(a);
        }
        close_file(id);
    } else if (cmd == "stat") {
        int32_t id = open_read(arg, KIND_TEX, nullptr);
        if (id < 0) {
            log_text("stat " + arg + ": not found\n");
            return;
        }
        int32_t size = ask_int(TAG_SIZE, id, TAG_SIZE);
        int32_t fsize = ask_int(TAG_FSIZ, id, TAG_SIZE);
        int32_t mtime = ask_int(TAG_MTIM, id, TAG_MTIM);
        log_text("stat " + arg + ": size " + std::to_string(size) + " fsize " + std::to_string(fsize) +
                 " mtime " + (mtime > 0 ? "set" : "zero") + "\n");
        close_file(id);
    } else if (cmd == "write") {
        size_t s = arg.find(' ');
        std::string file = arg.substr(0, s);
        std::string words = s == std::string::npos ? "" : arg.substr(s + 1);
        int32_t id = open_file(TAG_OPWR, file, KIND_OTHR, nullptr, nullptr);
        if (id < 0) halt("cannot open output file \"" + file + "\"");
        words += "\n";
        output_write(id, words.data(), words.size());
        close_file(id);
    } else if (cmd == "fill") {
        size_t s = arg.find(' ');
        std::string file = arg.substr(0, s);
        const unsigned long long bytes = s == std::string::npos ? 0 : std::strtoull(arg.c_str() + s + 1, nullptr, 10);
        int32_t id = open_file(TAG_OPWR, file, KIND_OTHR, nullptr, nullptr);
        if (id < 0) halt("cannot open output file \"" + file + "\"");
        for (unsigned long long n = 0, sent = 0; sent < bytes; ++n) {
            const std::string l = "line " + std::to_string(n) + "\n";
            output_write(id, l.data(), l.size());
            sent += l.size();
        }
        close_file(id);
    } else if (cmd == "await") {
        output_flush();
        for (int waited_ms = 0; waited_ms < 120000 && access(arg.c_str(), F_OK) != 0; waited_ms += 5) usleep(5000);
    } else if (cmd == "halt") {
        halt(arg);
    } else if (cmd == "crash") {
        std::fflush(nullptr);
        _exit(3);
    } else if (cmd == "spin") {
        output_flush();
        for (;;) pause();
    } else {
        std::string t = "! Undefined command " + cmd + ".\n";
        terminal(t);
        log_text(t);
    }
}

void run_file(const std::string& name, uint32_t kind, int depth) {
    input_file f;
    f.name = name;
    f.id = open_read(name, kind, nullptr);
    if (f.id < 0) {
        std::string t = "! File `" + name + "' not found.\n";
        terminal(t);
        log_text(t);
        return;
    }
    terminal("(" + name);
    log_text("(" + name);
    // Every file but the document gets a SyncTeX tag and, once read, its end
    // record (the document's would follow the last page: it is left out).
    int32_t outer_tag = cur_tag, outer_line = cur_line;
    if (depth > 0) {
        cur_tag = ++sync_tags;
        std::string input = "Input:" + std::to_string(cur_tag) + ":" + name + "\n";
        if (sync_id >= 0)
            output_write(sync_id, input.data(), input.size());
        else
            sync_inputs += input;
    }
    std::string line;
    int line_no = 0;
    while (read_line(f, line)) {
        cur_line = ++line_no;
        run_line(line, line_no, depth);
    }
    if (depth > 0 && sync_id >= 0) {
        std::string end = "/" + std::to_string(cur_tag) + "\n";
        output_write(sync_id, end.data(), end.size());
    }
    cur_tag = outer_tag;
    cur_line = outer_line;
    terminal(")");
    log_text(")");
    close_file(f.id);
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    std::string document;
    bool quarvelle = false;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "-quarvelle")
            quarvelle = true;
        else if (a == "-texlive" || a == "-tectonic")
            continue;
        else
            document = a;
    }
    const char* fd = std::getenv("QUARVELLE_FD");
    if (!quarvelle || !fd || !*fd || std::strspn(fd, "0123456789") != std::strlen(fd) || std::atoi(fd) == 0) {
        std::fputs("Flag -quarvelle is for internal use only.\n", stderr);
        return 1;
    }
    if (document.empty()) {
        std::fputs("fake-xetex: no document\n", stderr);
        return 1;
    }
    chan = std::atoi(fd);

    put_bytes(CLIENT_HELLO, HELLO_SIZE);
    flush_out();
    char hello[HELLO_SIZE];
    get_bytes(hello, HELLO_SIZE);
    if (std::memcmp(hello, SERVER_HELLO, HELLO_SIZE) != 0) {
        errno = EPROTO;
        die("Invalid handshake");
    }
    std::fputs("quarvelle: handshake success\n", stderr);

    job = document;
    if (job.rfind("./", 0) == 0) job = job.substr(2);
    if (size_t slash = job.rfind('/'); slash != std::string::npos) job = job.substr(slash + 1);
    if (size_t dot = job.rfind('.'); dot != std::string::npos && dot > 0) job = job.substr(0, dot);

    log_id = open_file(TAG_OPWR, job + ".log", KIND_OLOG, nullptr, nullptr);
    terminal("This is fake-xetex\n");
    log_text("This is fake-xetex\n");
    run_file(document, KIND_PRIM, 0);
    finish_outputs();
    output_flush();
    close_file(log_id);
    send_pending();
    header(TAG_FINI);
    expect(TAG_DONE);
    return 0;
}
