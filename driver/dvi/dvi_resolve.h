// Turning figure and font names into local paths: the document's directory, the
// include directories (in the editor's search order) and, for TeX Live, the TeX
// tree; the last component of a name may match without regard to ASCII case.
//
// The resolver's state is process-wide and set once at start-up
// (dvi_resolve_figure_set_dirs, and the TeX Live hooks allowing the tree); it is
// touched only by the driver's thread. resolve_quiet silences the resolver's
// messages while the font-identity checks look names up again.
#pragma once

#include <cstddef>

enum : size_t { RESOLVE_PATH_MAX = 4096 };

extern bool resolve_tree;   // the TeX tree may be searched
extern bool resolve_quiet;  // no resolution messages

// Clears the tree permission; stores the document's directory (none for an
// empty one) and the include list (NUL-terminated entries ended by an empty one).
void dvi_resolve_figure_set_dirs(const char* doc_dir, const char* includes);
void dvi_resolve_allow_tree(bool allowed);
// resolve_named with the label "figure".
const char* dvi_resolve_figure(const char* name, char* out);
// As dvi_resolve_figure, but a figure found in the TeX tree is reported by its
// bare name.
const char* dvi_resolve_figure_report(const char* name, char* out);
// The path a figure or font name stands for, written into out (4096 bytes) and
// returned, or the name itself when nothing better is found.
const char* resolve_named(const char* label, const char* name, char* out);

// Path helpers. Each path built must fit 4096 bytes with its NUL.
int resolve_join(const char* dir, const char* name, char* out);
int resolve_is_regular(const char* path);
// dir/rel when it is a readable regular file, else a file of dir/<directory part of
// rel> whose name equals rel's last component ignoring ASCII case (the first in
// byte order).
int resolve_in_dir(const char* dir, const char* rel, char* out);
// Announces a bare name answered from the TeX tree the first time and whenever
// the answer changes.
void resolve_note_answer(const char* kind, const char* name, const char* answer, bool from_tree);
