// Virtual font (VF) files: each character a small DVI program over the fonts
// the file defines.
#pragma once

#include <cstdint>

#include "context.h"
#include "dvi_fonttable.h"

// Finds the font a VF's font definition names (the name is area plus name, not
// NUL-terminated); the result goes into the entry's font. The DVI resource manager
// supplies it, which may load further TFM and VF files.
struct tex_vf_font_resolver {
    void* (*resolve)(qvl_ctx* ctx, void* user, const char* name, size_t length);
    void* user;
};

struct tex_vf_packet {
    const unsigned char* dvi;  // the packet's DVI program inside the file's bytes; NULL for a code without packet
    uint32_t length;
    int32_t tfm_width;  // fix_word
};

struct tex_vf {
    qvl_buffer* bytes;  // the whole file (owned)
    uint32_t comment_length;
    const unsigned char* comment;
    uint32_t checksum;
    int32_t design_size;
    dvi_fonttable* fonts;  // owned
    tex_vf_packet* packets;
    uint32_t packet_count;
    int32_t default_font;  // the first font number defined, -1 when none
};

// Codes of long_char packets at or above this bound are skipped.
enum : uint32_t { TEX_VF_CODE_LIMIT = 0x10000 };

// Reads a VF; its fonts are found through the resolver.
tex_vf* tex_vf_load(qvl_ctx* ctx, const tex_vf_font_resolver& fonts, qvl_stream* stream);
void tex_vf_free(qvl_ctx* ctx, tex_vf* vf);
// The packet of code c, or NULL when c is outside the table or has no packet.
const tex_vf_packet* tex_vf_get(const tex_vf* vf, int64_t c);
dvi_fonttable* tex_vf_fonttable(tex_vf* vf);
int32_t tex_vf_default_font(const tex_vf* vf);
