#include "system_font_files.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <unordered_map>

#include "provider_process.h"

namespace qx {

namespace fs = std::filesystem;

namespace {

// A font folder tree deeper than this is not followed further (a link loop).
constexpr int max_depth = 16;

void walk(const fs::path& folder, int depth, std::vector<std::pair<std::string, std::string>>& out) {
    if (depth > max_depth) return;
    std::error_code ec;
    std::vector<fs::directory_entry> entries;
    for (fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end; !ec && it != end;
         it.increment(ec))
        entries.push_back(*it);
    std::sort(entries.begin(), entries.end(),
              [](const fs::directory_entry& a, const fs::directory_entry& b) { return a.path() < b.path(); });
    for (const fs::directory_entry& e : entries) {
        if (e.is_directory(ec))
            walk(e.path(), depth + 1, out);
        else if (e.is_regular_file(ec))
            out.emplace_back(e.path().filename().string(), e.path().string());
    }
}

// OSFONTDIR as kpsewhich expands it: folders separated by ':', each perhaps marked
// "!!" (ls-R only, which kpathsea would not search on disk: kept, as no ls-R lists
// these folders for us) or ending in "/" or "//".
std::vector<std::string> font_folders() {
    qv::providers::ProviderChild child;
    if (child.start({"kpsewhich", "-var-value=OSFONTDIR"}, qv::providers::ProviderChild::Output::Pipe) !=
        qv::providers::ProviderChild::Start::Started)
        return {};
    std::string out;
    bool read = child.read_all(out);
    if (child.wait() != 0 || !read) return {};
    std::vector<std::string> folders;
    size_t start = 0;
    while (start <= out.size()) {
        size_t end = out.find_first_of(":\n", start);
        if (end == std::string::npos) end = out.size();
        std::string folder = out.substr(start, end - start);
        if (folder.rfind("!!", 0) == 0) folder.erase(0, 2);
        while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
        if (!folder.empty() && folder[0] == '/') folders.push_back(folder);
        if (end < out.size() && out[end] == '\n') break;
        start = end + 1;
    }
    return folders;
}

struct Index {
    bool walked = false;
    std::unordered_map<std::string, std::vector<std::string>> paths;  // file name -> paths in walk order
};

Index& index() {
    static Index* the_index = new Index;  // never destroyed: snapshots fork with it
    return *the_index;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> walk_font_folders(const std::vector<std::string>& folders) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const std::string& folder : folders) walk(folder, 0, out);
    return out;
}

std::string system_font_file(const std::string& name) {
    if (name.empty() || name[0] == '/' || name.back() == '/') return {};
    Index& ix = index();
    if (!ix.walked) {
        ix.walked = true;
        for (auto& [file, path] : walk_font_folders(font_folders())) ix.paths[file].push_back(std::move(path));
    }
    const size_t slash = name.rfind('/');
    auto it = ix.paths.find(slash == std::string::npos ? name : name.substr(slash + 1));
    if (it == ix.paths.end()) return {};
    if (slash == std::string::npos) return it->second.front();
    // A relative path: the first file whose path ends with "/" and the whole name.
    const std::string tail = "/" + name;
    for (const std::string& path : it->second)
        if (path.size() > tail.size() && path.compare(path.size() - tail.size(), tail.size(), tail) == 0) return path;
    return {};
}

}  // namespace qx
