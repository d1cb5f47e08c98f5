// The document behind the driver: one table of operations shared by the three
// kinds of document (a TeX document typeset by the engine program, a PDF file, a
// DVI/XDV file), the TeX engine's constructor and the file-table pieces the main
// loop reads. The PDF and DVI documents are in engine_docs.h, the indexes in
// incdvi.h and synctex.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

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
    // Optional: the descriptor the running engine's next request arrives on, -1 when
    // none is awaited; the main loop's idle wait also ends when it is readable.
    int (*request_fd)(qvl_engine* engine);
    // Optional: the entry a document reading `path` would read (the engine's own log of
    // that name, say), or null; a dump shows it before the file of the name.
    fileentry* (*file_as_read)(qvl_engine* engine, const char* path);
    // Optional: the bytes the engine's runs appended to the files it holds whole (every
    // file it writes but its log and terminal output) since it was made; it only grows.
    // A run that writes them is at work though it ships no page.
    uint64_t (*files_written)(qvl_engine* engine);
};

// Every engine record starts with its class.
struct qvl_engine {
    const qvl_engine_class* cls;
};

// include_list: paths each ending in NUL, the list ending in one more NUL.
qvl_engine* qvl_create_tex_engine(qvl_ctx* ctx, const char* engine_path, bool texlive, bool stream_mode,
                                  const char* include_list, const char* document_name, dvi_hooks* hooks);
// Starts the engine program before its controller exists, with the command line the
// controller's first launch will use, so that the engine starts while the driver is
// still starting; null when it could not be started (the first launch then starts
// it as usual). The launch belongs to the caller until qvl_tex_engine_take_early
// hands it to a TeX engine; snap_early_launch_drop (snap_backend.h) ends one never
// handed over.
struct snap_early_launch;
snap_early_launch* qvl_tex_engine_launch_early(const char* engine_path, bool texlive, const char* include_list,
                                               const char* document_name);
void qvl_tex_engine_take_early(qvl_engine* engine, snap_early_launch* early);
// The bytes of a file as the driver sees it now: what the engine wrote when it
// is the file's writer, else the editor's copy, else the disk copy. Null with a
// zero length when there are none. The terminal output or a log held in part is
// shown as held_output_text says, composed in *shown.
const unsigned char* fileentry_current_bytes(fileentry* entry, size_t* length, std::string* shown);
// Prints the file table's copy statistics (QUARVELLE_FS_STATS).
void filesystem_print_copy_stats();
