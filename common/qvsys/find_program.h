// The one program lookup of every program and test here. Its rule:
//   - an empty name finds nothing;
//   - a name with a '/' is not searched for: it is returned as it is when it names an
//     executable regular file, else nothing;
//   - a bare name is tried in each entry of PATH in order, and only in absolute entries:
//     an empty or relative entry would make the result depend on the current folder.
//     The first entry holding an executable regular file of that name (links followed)
//     wins, joined as "<entry>/<name>";
//   - PATH unset or empty finds nothing: no default list is made up, so what runs is
//     always what the caller's environment names.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <string_view>

namespace qv {

inline bool is_executable_file(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

inline std::optional<std::string> find_program(std::string_view name) {
    if (name.empty()) return std::nullopt;
    if (name.find('/') != std::string_view::npos) {
        std::string as_is(name);
        if (is_executable_file(as_is)) return as_is;
        return std::nullopt;
    }
    const char* path = ::getenv("PATH");
    if (!path) return std::nullopt;
    std::string_view rest(path);
    for (;;) {
        size_t colon = rest.find(':');
        std::string_view dir = rest.substr(0, colon);
        if (!dir.empty() && dir.front() == '/') {
            while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
            std::string candidate(dir);
            if (candidate != "/") candidate += '/';
            candidate += name;
            if (is_executable_file(candidate)) return candidate;
        }
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return std::nullopt;
}

}  // namespace qv
