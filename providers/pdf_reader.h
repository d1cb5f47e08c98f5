// A small, strict reader of PDF files held in memory. It finds the objects a
// figure measurement needs (catalogue, page tree, page boxes) and nothing more:
// no repair of damaged files, no encrypted files. The input is untrusted: every
// read is bounds-checked, nesting and reference chains are bounded, and all
// objects live in one arena per document that is freed in one step.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace qv::providers::pdf {

enum pdf_kind : uint8_t {
    k_null = 0,
    k_bool = 1,
    k_number = 2,
    k_string = 3,
    k_name = 4,
    k_array = 5,
    k_dict = 6,
    k_stream = 7,
    k_ref = 8,
};

struct pdf_object;

struct dict_item {
    const char* key;  // NUL-terminated, in the arena
    pdf_object* value;
};

struct pdf_object {
    pdf_kind kind = k_null;
    double number = 0;             // k_number
    const char* name = nullptr;    // k_name: decoded text, NUL-terminated
    uint32_t count = 0;            // k_array, k_dict: items in use
    uint32_t capacity = 0;
    pdf_object** items = nullptr;  // k_array
    dict_item* entries = nullptr;  // k_dict
    pdf_object* dict = nullptr;    // k_stream: its dictionary
    const uint8_t* data = nullptr; // k_stream: raw data span
    size_t length = 0;
    uint32_t ref_num = 0;  // k_ref
    uint16_t ref_gen = 0;
};

// The one shared null object.
extern pdf_object null_obj;

struct xref_entry {
    pdf_object* cached = nullptr;
    uint32_t offset = 0;      // type 2: the object stream's number
    uint16_t generation = 0;  // type 2: the index inside the stream
    uint8_t type = 0;         // 0 free/unknown, 1 at an offset, 2 in an object stream
    bool loading = false;
};

struct arena_block;
struct objstm_header;

struct pdf_doc {
    const uint8_t* data = nullptr;
    size_t length = 0;

    arena_block* arena = nullptr;
    size_t arena_total = 0;
    bool arena_failed = false;

    xref_entry* table = nullptr;
    uint32_t table_size = 0;
    std::unordered_map<uint32_t, objstm_header*> objstm_cache;

    bool broken = false;
    uint32_t depth = 0;        // arrays and dictionaries being parsed
    uint32_t load_depth = 0;   // object loads in progress (nested through /Length, object streams)
    pdf_object* trailer = nullptr;

    std::vector<uint32_t> sorted_offsets;  // type-1 offsets, built on first lookup
    bool offsets_ready = false;

    pdf_doc() = default;
    pdf_doc(const uint8_t* d, size_t n) : data(d), length(n) {}
    ~pdf_doc();
    pdf_doc(const pdf_doc&) = delete;
    pdf_doc& operator=(const pdf_doc&) = delete;
};

// Limits of the reader.
inline constexpr size_t arena_block_min = 65536;
inline constexpr size_t arena_limit = 268435456;       // 256 MiB of arena per document
inline constexpr size_t inflate_limit = 67108864;      // 64 MiB per decoded stream
inline constexpr uint32_t max_table_size = 16777216;
inline constexpr int max_ref_chain = 30;
inline constexpr uint32_t max_nesting = 10000;
inline constexpr uint32_t max_load_depth = 30;
inline constexpr int max_sections = 4096;

// Opens the document (data and length set, nothing else): the catalogue, or null.
pdf_object* doc_open(pdf_doc* doc);
// Releases the arena, the table and the cache (also done by the destructor).
void doc_free(pdf_doc* doc);

// The object n g: the object, &null_obj, or null on failure.
pdf_object* get_object(pdf_doc* doc, uint32_t n, uint16_t g);
// Follows references (at most max_ref_chain in a row); null on failure.
pdf_object* resolve(pdf_doc* doc, pdf_object* obj);
// The value under `key` of a dictionary or a stream's dictionary, unresolved; null when absent.
pdf_object* dict_get(const pdf_object* dict, const char* key);
// The /Count of the catalogue's /Pages as an int; 0 when absent or not a number.
int page_count(pdf_doc* doc, pdf_object* catalogue);

// Parses one object starting at `p` (advanced past it); null on failure.
pdf_object* parse_obj(pdf_doc* doc, const uint8_t*& p, const uint8_t* end);

struct decoded {
    const uint8_t* bytes = nullptr;
    size_t length = 0;
};
// Applies a stream's filters; false on failure.
bool decode(pdf_doc* doc, pdf_object* stream, decoded* out);

// Lexical helpers.
bool is_ws(uint8_t c);
bool is_sep(uint8_t c);
void skip_ws(const uint8_t*& p, const uint8_t* end);

void* arena_alloc(pdf_doc* doc, size_t size);

}  // namespace qv::providers::pdf
