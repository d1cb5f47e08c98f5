// The document behind the driver: one table of sixteen operations shared by the
// three kinds of document (a TeX document typeset by the engine program, a PDF
// file, a DVI/XDV file), and the pieces of the engine side that the main loop
// reads (file entries, the incremental DVI index, the SyncTeX index).
//
// The constructors and the types named here are filled in by the engine
// controller, the document engines, the file table and the indexes; until then
// the stand-ins in stubs/engine_stub.cpp answer (see README.txt).
#pragma once

#include <cstddef>
#include <cstdint>

#include "context.h"

struct qvl_engine;
struct qvl_display_list;
struct fileentry;
struct synctex_index;
struct incdvi;
struct dvi_hooks;

struct qvl_engine_class {
    void (*destroy)(qvl_engine* engine, qvl_ctx* ctx);
    int (*step)(qvl_engine* engine, qvl_ctx* ctx, int restart);
    void (*begin_changes)(qvl_engine* engine, qvl_ctx* ctx);
    void (*detect_changes)(qvl_engine* engine, qvl_ctx* ctx);
    int (*end_changes)(qvl_engine* engine, qvl_ctx* ctx);
    int (*page_count)(qvl_engine* engine);
    qvl_display_list* (*render_page)(qvl_engine* engine, qvl_ctx* ctx, int page, float scale);
    int (*get_status)(qvl_engine* engine);
    float (*scale_factor)(qvl_engine* engine);
    synctex_index* (*synctex)(qvl_engine* engine, qvl_buffer** bytes);
    fileentry* (*find_file)(qvl_engine* engine, qvl_ctx* ctx, const char* path);
    void (*notify_file_changes)(qvl_engine* engine, qvl_ctx* ctx, fileentry* entry, int offset);
    qvl_buffer* (*get_document)(qvl_engine* engine);
    incdvi* (*get_incdvi)(qvl_engine* engine);
    const char* (*end_status)(qvl_engine* engine, const char** detail);  // optional
    void (*set_view)(qvl_engine* engine, int first, int last);           // optional
};

// Every engine record starts with its class.
struct qvl_engine {
    const qvl_engine_class* cls;
};

// include_list: paths each ending in NUL, the list ending in one more NUL.
qvl_engine* qvl_create_tex_engine(qvl_ctx* ctx, const char* engine_path, bool texlive, bool stream_mode,
                                  const char* include_list, const char* document_name, dvi_hooks* hooks);
qvl_engine* qvl_create_pdf_engine(qvl_ctx* ctx, const char* document_name);
qvl_engine* qvl_create_dvi_engine(qvl_ctx* ctx, const char* document_name, dvi_hooks* hooks);

// Resource hooks of the DVI interpretation, made once at start-up.
dvi_hooks* dvi_texlive_hooks_inc(qvl_ctx* ctx, const char* document_dir, const char* include_list);
dvi_hooks* dvi_tectonic_hooks(qvl_ctx* ctx, const char* document_dir);

// The bytes of a file as the driver sees it now: what the engine wrote when it
// is the file's writer, else the editor's copy, else the disk copy. Null with a
// zero length when there are none.
const unsigned char* fileentry_current_bytes(fileentry* entry, size_t* length);
// Prints the file table's copy statistics (QUARVELLE_FS_STATS).
void filesystem_print_copy_stats();

// Incremental DVI index: pages shipped in total, and background PK fonts.
uint64_t incdvi_shipped_total(incdvi* index);
// Polls PK font jobs; *ready is set when fonts arrived. True while work is pending.
bool incdvi_poll_pk(qvl_ctx* ctx, incdvi* index, bool* ready);

// SyncTeX: the forward target set by the editor, inverse lookups, and the
// answer to the forward search once the target's page exists.
void synctex_set_target(synctex_index* index, const char* path, int line);
bool synctex_scan(qvl_ctx* ctx, synctex_index* index, qvl_buffer* bytes, const char* document_dir, int page, int x,
                  int y, int request_id);
bool synctex_find_target(qvl_ctx* ctx, synctex_index* index, qvl_buffer* bytes, int* page, float* x, float* y);
