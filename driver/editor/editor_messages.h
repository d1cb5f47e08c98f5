// The driver's messages on standard output, in the protocol's two spellings:
// s-expressions  (name field field ...)\n   and JSON  ["name", field, ...]\n.
// Each message is one line; editor_flush() closes a batch of messages.
// Nothing here flushes the stream except the dump answers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

void editor_set_protocol(int protocol);  // 0 s-expressions, 1 JSON
int editor_protocol();
void editor_set_line_output(int on);
bool editor_line_output();
// Where messages go (standard output unless a test says otherwise).
void editor_set_output(FILE* out);
FILE* editor_output();

// Output streams of the engine named in append/truncate messages.
enum editor_stream { EDITOR_STREAM_OUT = 0, EDITOR_STREAM_LOG = 1 };

// n bytes appended to the stream at `offset`. With line output the bytes go as whole
// lines, the first led by line_before: the bytes of its line that came before them.
void editor_append(editor_stream stream, uint64_t offset, const unsigned char* bytes, size_t n,
                   std::string_view line_before);
// The stream is cut back to `kept` bytes holding `lines` line feeds.
void editor_truncate(editor_stream stream, uint64_t kept, uint64_t lines);
void editor_dumped(bool is_xdv, bool ok, size_t size);
void editor_flush();
void editor_synctex(int request_id, const char* document_dir, const char* path, int line, int column);
void editor_synctex_miss(int request_id);
void editor_synctex_target(int page, float x, float y);
void editor_notify_file_opened(int tag, const char* path);
// kind: "read" or "write"; outcome: "successful", "failed" or "promised".
void editor_notify_lookup(const char* kind, const char* outcome, const char* path);
void editor_typeset_started(int generation, int pages);
void editor_typeset_progress(int generation, int pages);
// status: "ok"; "halted" (detail: the engine's stop text); "exited" (the engine ended
// without finishing); "file-limit" (the run was stopped at the bound on what it may
// write to its files; detail: the bound in bytes); "output-limit" (the run was stopped
// at the bound on what its pages and their SyncTeX records may take; detail: the bound
// in bytes).
void editor_typeset_done(int generation, int pages, const char* status, const char* detail);
void editor_changes_seen(int generation, unsigned long long sequence);
void editor_window_done(int generation, int pages, int first, int last);
// The engine's process group (the JSON protocol only: the daemon stops it when a run goes
// on too long, and lets it go on with the next change).
void editor_engine_group(long long group);
void editor_pk_ready(int generation);
// A figure conversion took `ms` while the page of this generation was drawn: no
// command was read and no engine request served meanwhile.
void editor_figure_conversion(int generation, unsigned ms);
void editor_render_miss(int page, int generation, int pages);
// A page's file could not be written for want of room (ENOSPC or EDQUOT; `error` is its
// system text). Said here as well as on standard error because a document's text reaches
// standard error raw and so could pass for this there.
void editor_page_no_room(int page, int generation, const char* error);
void editor_page_dirty(int page, int generation);
void editor_first_changed(int generation, int page);
void editor_figure_dropped(int generation, int page, const char* figure, const char* reason);
void editor_font_dropped(int generation, int page, const char* font, const char* reason);
void editor_page_raster(int page, int generation, const char* path, float width_pt, float height_pt, double dpi,
                        int width_px, int height_px, const char* note);
void editor_page_pdf(int page, int generation, const char* path, float width_pt, float height_pt, long size,
                     double image_cap_dpi, int flattened);

// Escaped string bodies (without the surrounding quotes), and point sizes. Both write
// valid UTF-8 whatever the bytes: what is not UTF-8 becomes `?`.
void output_sexp_string(FILE* out, const char* text, long length);
void output_json_string(FILE* out, const char* text, long length);
std::string pt_text(double value);
