// The editor's file commands (open, close, change, register, rescan), applied
// to the file table. Filled in by the editor file changes unit; until then
// stubs/file_changes_stub.cpp stands in (see README.txt).
#pragma once

#include "context.h"
#include "editor_commands.h"

struct qvl_engine;

struct editor_context {
    qvl_ctx* ctx;
    const char* document_dir;
    qvl_engine* engine;
    const char* include_list;
};

void interpret_open(editor_context* ec, const char* path, const char* text, int length);
void interpret_close(editor_context* ec, const char* path);
void interpret_change(editor_context* ec, const editor_command* change);
void interpret_register(editor_context* ec, const char* path);
// Replays the file commands of this batch after a rescan.
void flush_changes(editor_context* ec);
// `path` relative to `root`; false when it lies outside it.
bool relative_path(const char* root, const char* path, char* out, size_t out_size);
