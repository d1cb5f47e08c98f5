// Wire format of the engine channel, shared by the preview driver and the
// engine's channel client. Plain data and inline helpers only: no types of
// either program appear here.
//
// Conventions:
//   - integers are signed 32-bit, little-endian on the wire;
//   - a tag is four ASCII bytes in reading order ("READ" is R, E, A, D); as a
//     word it is read little-endian, so the constants below compare equal to
//     the four wire bytes decoded with get_u32;
//   - strings sent by the engine (paths, messages) end with a NUL byte;
//   - byte runs sent by the driver (OPEN paths, READ data) are a 32-bit
//     length followed by that many bytes, no terminator;
//   - a box is four IEEE 754 single floats sent as their raw 32 bits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "qvcommon/file_kinds.h"

namespace qvwire {

constexpr uint32_t make_tag(char a, char b, char c, char d) {
    return static_cast<uint32_t>(static_cast<unsigned char>(a)) |
           static_cast<uint32_t>(static_cast<unsigned char>(b)) << 8 |
           static_cast<uint32_t>(static_cast<unsigned char>(c)) << 16 |
           static_cast<uint32_t>(static_cast<unsigned char>(d)) << 24;
}

// ---- queries (engine to driver); every one starts with tag and time ----------
constexpr uint32_t TAG_OPRD = make_tag('O', 'P', 'R', 'D');  // id, path, kind
constexpr uint32_t TAG_OPCF = make_tag('O', 'P', 'C', 'F');  // id, path, kind
constexpr uint32_t TAG_OPWR = make_tag('O', 'P', 'W', 'R');  // id, path, kind (OTHR or a role tag)
constexpr uint32_t TAG_READ = make_tag('R', 'E', 'A', 'D');  // id, position, size
constexpr uint32_t TAG_SEEN = make_tag('S', 'E', 'E', 'N');  // id, position (no answer)
constexpr uint32_t TAG_APND = make_tag('A', 'P', 'N', 'D');  // id (-1 terminal), length, bytes
constexpr uint32_t TAG_CLOS = make_tag('C', 'L', 'O', 'S');  // id
constexpr uint32_t TAG_SIZE = make_tag('S', 'I', 'Z', 'E');  // id
constexpr uint32_t TAG_FSIZ = make_tag('F', 'S', 'I', 'Z');  // id
constexpr uint32_t TAG_MTIM = make_tag('M', 'T', 'I', 'M');  // id
constexpr uint32_t TAG_GPIC = make_tag('G', 'P', 'I', 'C');  // path, type, page
constexpr uint32_t TAG_SPIC = make_tag('S', 'P', 'I', 'C');  // path, type, page, box
constexpr uint32_t TAG_MPIC = make_tag('M', 'P', 'I', 'C');  // id, type, page
constexpr uint32_t TAG_PDFN = make_tag('P', 'D', 'F', 'N');  // id
constexpr uint32_t TAG_HALT = make_tag('H', 'A', 'L', 'T');  // message
constexpr uint32_t TAG_FINI = make_tag('F', 'I', 'N', 'I');  // nothing
constexpr uint32_t TAG_CHLD = make_tag('C', 'H', 'L', 'D');  // pid; one descriptor passed alongside

// ---- answers (driver to engine) ----------------------------------------------
constexpr uint32_t TAG_OPEN = make_tag('O', 'P', 'E', 'N');  // byte run: the path
constexpr uint32_t TAG_PASS = make_tag('P', 'A', 'S', 'S');
constexpr uint32_t TAG_PSCF = make_tag('P', 'S', 'C', 'F');
// READ answers with a byte run, SIZE and MTIM with one integer, GPIC with a box.
constexpr uint32_t TAG_FORK = make_tag('F', 'O', 'R', 'K');
constexpr uint32_t TAG_DONE = make_tag('D', 'O', 'N', 'E');
constexpr uint32_t TAG_FLSH = make_tag('F', 'L', 'S', 'H');  // unsolicited: files changed

// Whether `answer` is one the engine accepts for `query` (FLSH may come before
// any answer and is not listed). SEEN has no answer. PASS answers an OPWR the
// driver refuses.
constexpr bool accepts(uint32_t query, uint32_t answer) {
    switch (query) {
    case TAG_OPRD:
    case TAG_OPCF:
    case TAG_OPWR:
        return answer == TAG_OPEN || answer == TAG_PASS || answer == TAG_PSCF;
    case TAG_READ:
        return answer == TAG_READ || answer == TAG_FORK;
    case TAG_APND:
    case TAG_CLOS:
    case TAG_SPIC:
    case TAG_HALT:
    case TAG_FINI:
    case TAG_CHLD:
        return answer == TAG_DONE;
    case TAG_SIZE:
    case TAG_FSIZ:
    case TAG_PDFN:
        return answer == TAG_SIZE;
    case TAG_MTIM:
        return answer == TAG_MTIM;
    case TAG_GPIC:
    case TAG_MPIC:
        return answer == TAG_GPIC || answer == TAG_PASS;
    default:
        return false;
    }
}

// ---- handshake -----------------------------------------------------------------
// The driver writes SERVER_HELLO and reads 12 bytes: CLIENT_HELLO (a forking
// engine) or LAYERS_HELLO followed by a framed CLIENT_HELLO (a layers engine).
constexpr size_t HELLO_SIZE = 12;
constexpr char SERVER_HELLO[] = "QUARVELLES03";
constexpr char CLIENT_HELLO[] = "QUARVELLEC03";
constexpr char LAYERS_HELLO[] = "QUARVELLEL02";
static_assert(sizeof SERVER_HELLO == HELLO_SIZE + 1 && sizeof CLIENT_HELLO == HELLO_SIZE + 1 &&
              sizeof LAYERS_HELLO == HELLO_SIZE + 1);

// ---- limits ----------------------------------------------------------------------
constexpr int32_t MAX_FILES = 1024;     // file ids 0..1023, lowest free first
constexpr int32_t TERMINAL_ID = -1;     // the engine's terminal output (APND only)
constexpr size_t HEADER_SIZE = 8;       // tag and time
constexpr size_t CHLD_SIZE = 12;        // "CHLD", time, pid in one sendmsg with one descriptor
constexpr int32_t SEEN_ALL = 0x7FFFFFFF;  // SEEN position: the engine depends on the whole file
constexpr size_t BUFFER_SIZE = 4096;    // each side's buffer; gathered APND blocks are at most this
// Longest string (path or message) either end accepts, including its NUL.
constexpr size_t MAX_STRING = 4096;
// Longest APND or READ byte run either end accepts.
constexpr int32_t MAX_RUN = 1 << 28;

constexpr bool valid_file_id(int32_t id) { return id >= 0 && id < MAX_FILES; }
constexpr bool valid_output_id(int32_t id) { return id == TERMINAL_ID || valid_file_id(id); }

// ---- file kind tags (last field of an open query) ------------------------------
// The kinds, their numbers and tags live in file_kinds.h; these are their wire words.
// Short names are padded with NUL bytes. An output is opened with KIND_OTHR (a file
// the document writes) or with the tag of one of the engine's own outputs.
constexpr uint32_t tag_word(const char (&t)[4]) { return make_tag(t[0], t[1], t[2], t[3]); }

// The tag of an engine file kind; 0 for a kind that has none.
constexpr uint32_t kind_tag(int32_t kind) {
    for (const qv::file_kinds::FileKind& k : qv::file_kinds::kAll)
        if (k.number == kind) return tag_word(k.tag);
    return 0;
}

constexpr uint32_t KIND_PK = kind_tag(1);
constexpr uint32_t KIND_TFM = kind_tag(3);
constexpr uint32_t KIND_AFM = kind_tag(4);
constexpr uint32_t KIND_BIB = kind_tag(6);
constexpr uint32_t KIND_BST = kind_tag(7);
constexpr uint32_t KIND_CNF = kind_tag(8);
constexpr uint32_t KIND_FRMT = kind_tag(10);
constexpr uint32_t KIND_FMAP = kind_tag(11);
constexpr uint32_t KIND_OFM = kind_tag(20);
constexpr uint32_t KIND_OVF = kind_tag(23);
constexpr uint32_t KIND_PICT = kind_tag(25);
constexpr uint32_t KIND_TEX = kind_tag(26);
constexpr uint32_t KIND_TPSH = kind_tag(30);
constexpr uint32_t KIND_TYP1 = kind_tag(32);
constexpr uint32_t KIND_VF = kind_tag(33);
constexpr uint32_t KIND_TTF = kind_tag(36);
constexpr uint32_t KIND_PDAT = kind_tag(39);
constexpr uint32_t KIND_MFNT = kind_tag(41);
constexpr uint32_t KIND_ENC = kind_tag(44);
constexpr uint32_t KIND_CMAP = kind_tag(45);
constexpr uint32_t KIND_SFD = kind_tag(46);
constexpr uint32_t KIND_OTF = kind_tag(47);
constexpr uint32_t KIND_PRIM = kind_tag(59);
constexpr uint32_t KIND_OTHR = tag_word(qv::file_kinds::kOutputTag);
constexpr uint32_t KIND_OLOG = tag_word(qv::file_kinds::kLogTag);
constexpr uint32_t KIND_ODOC = tag_word(qv::file_kinds::kDocumentTag);
constexpr uint32_t KIND_OSYN = tag_word(qv::file_kinds::kSyncTexTag);
static_assert(KIND_TFM == make_tag('T', 'F', 'M', 0) && KIND_FRMT == make_tag('F', 'R', 'M', 'T'));

// True for the tag of an input kind.
constexpr bool input_kind_tag(uint32_t tag) {
    for (const qv::file_kinds::FileKind& k : qv::file_kinds::kAll)
        if (tag_word(k.tag) == tag) return true;
    return false;
}

// True for the tag an output is opened with: KIND_OTHR or a role tag.
constexpr bool output_kind_tag(uint32_t tag) {
    return tag == KIND_OTHR || tag == KIND_OLOG || tag == KIND_ODOC || tag == KIND_OSYN;
}
static_assert(!input_kind_tag(KIND_OTHR) && !input_kind_tag(KIND_OLOG) && !input_kind_tag(KIND_ODOC) &&
              !input_kind_tag(KIND_OSYN));

// True for the tag of an input kind, KIND_OTHR or a role tag.
constexpr bool known_kind_tag(uint32_t tag) { return input_kind_tag(tag) || output_kind_tag(tag); }

// ---- encoding --------------------------------------------------------------------
inline void put_u32(unsigned char* p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
    p[3] = static_cast<unsigned char>(v >> 24);
}
inline void put_i32(unsigned char* p, int32_t v) { put_u32(p, static_cast<uint32_t>(v)); }
inline uint32_t get_u32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}
inline int32_t get_i32(const unsigned char* p) { return static_cast<int32_t>(get_u32(p)); }
inline uint32_t float_bits(float f) {
    uint32_t v;
    std::memcpy(&v, &f, sizeof v);
    return v;
}
inline float bits_float(uint32_t v) {
    float f;
    std::memcpy(&f, &v, sizeof f);
    return f;
}

// The four letters of a tag, for messages (NUL bytes shown as '.').
inline void tag_letters(uint32_t tag, char out[5]) {
    for (int i = 0; i < 4; i++) {
        char c = static_cast<char>((tag >> (8 * i)) & 0xFF);
        out[i] = (c >= 0x20 && c < 0x7F) ? c : '.';
    }
    out[4] = '\0';
}

}  // namespace qvwire
