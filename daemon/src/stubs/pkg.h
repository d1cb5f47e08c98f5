// Stand-in for the package auto-install's tree stamp until that unit lands: the later of
// the modification times of "tlpkg/texlive.tlpdb" and "texmf-dist/ls-R" under the root.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <optional>

namespace vornd::pkg {
inline std::optional<std::chrono::system_clock::time_point> tree_stamp(const std::filesystem::path& root) {
    std::optional<std::chrono::system_clock::time_point> best;
    for (const char* rel : {"tlpkg/texlive.tlpdb", "texmf-dist/ls-R"}) {
        struct stat st{};
        if (::stat((root / rel).c_str(), &st) != 0) continue;
        auto t = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
        if (!best || t > *best) best = t;
    }
    return best;
}
}  // namespace vornd::pkg
