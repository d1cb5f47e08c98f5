// Font maps: which font program and encoding draw a TeX font. The map files
// are read in the line syntax of pdfTeX's maps, the subset described in
// tex_fontmap.cpp, and indexed by an open-addressing table.
#pragma once

#include <cstdint>

#include "context.h"

struct tex_fontmap_entry {
    uint64_t hash;
    const char* tex_name;   // NULL for an empty slot
    const char* ps_name;    // may be NULL
    const char* special;    // text between double quotes, or NULL
    const char* encoding;   // encoding file, or NULL
    const char* font_file;  // or NULL
};

struct tex_fontmap {
    qvl_buffer* text;  // the joined map files; entries point into it
    int32_t mask;      // table size - 1
    tex_fontmap_entry* table;
};

// Joins the streams (NULL entries are missing files) and indexes their lines.
tex_fontmap* tex_fontmap_load(qvl_ctx* ctx, qvl_stream* const* streams, int count);
const tex_fontmap_entry* tex_fontmap_lookup(const tex_fontmap* map, const char* name);
// The next occupied slot at or after *position (which moves past it), NULL after the last.
const tex_fontmap_entry* tex_fontmap_iter(const tex_fontmap* map, int32_t* position);
void tex_fontmap_free(qvl_ctx* ctx, tex_fontmap* map);

uint64_t tex_fontmap_hash(const char* name, size_t length);
