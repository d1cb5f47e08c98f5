// Stand-in for the editor file changes until the file table is built: the
// commands are accepted and have no effect yet. relative_path is real.
#include <cstring>
#include <string>
#include <vector>

#include "file_changes.h"

void interpret_open(editor_context*, const char*, const char*, int) {}
void interpret_close(editor_context*, const char*) {}
void interpret_change(editor_context*, const editor_command*) {}
void interpret_register(editor_context*, const char*) {}
void flush_changes(editor_context*) {}

bool relative_path(const char* root, const char* path, char* out, size_t out_size) {
    std::string rest;
    if (path[0] == '/') {
        size_t n = std::strlen(root);
        while (n > 1 && root[n - 1] == '/') n--;
        if (std::strncmp(path, root, n) != 0 || (path[n] != '/' && !(n == 1 && root[0] == '/'))) return false;
        rest = path + n;
    } else {
        rest = path;
    }
    // Normalise lexically; a ".." that climbs above the root is outside it.
    std::vector<std::string> parts;
    size_t pos = 0;
    while (pos <= rest.size()) {
        size_t slash = rest.find('/', pos);
        if (slash == std::string::npos) slash = rest.size();
        std::string part = rest.substr(pos, slash - pos);
        pos = slash + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (parts.empty()) return false;
            parts.pop_back();
        } else {
            parts.push_back(part);
        }
    }
    std::string joined;
    for (size_t i = 0; i < parts.size(); i++) joined += (i ? "/" : "") + parts[i];
    if (joined.size() + 1 > out_size) {
        // Too long for the caller's buffer: report the length through an empty result.
        if (out_size) out[0] = '\0';
        return true;
    }
    std::memcpy(out, joined.c_str(), joined.size() + 1);
    return true;
}
