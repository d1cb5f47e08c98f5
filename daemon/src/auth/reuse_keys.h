// The input keys of biber and makeindex runs: the facts every tool shares, then what the
// tool reads (biber: its control file, the databases it names and its configuration
// file, located as the tool's own TeX Live would find them; makeindex: the raw index and
// whether a style of the same name exists).
#pragma once

#include <filesystem>
#include <string>

#include "tool_reuse.h"

namespace vornd::auth::tool_reuse {

namespace fs = std::filesystem;

// Appends at most one fact: where the tool's kpsewhich finds `query` (nothing when it is
// not found), or why that could not be learned.
void kpsewhich_fact(const ToolCall& call, const std::string& label, const std::string& query, InputKey& key);
InputKey biber_key(const ToolCall& call, const fs::path& bcf, const fs::path& source_root);
InputKey makeindex_key(const ToolCall& call, const fs::path& idx);

}  // namespace vornd::auth::tool_reuse
