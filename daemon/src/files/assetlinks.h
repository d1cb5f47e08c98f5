// The symbolic links through which the authoritative build copy sees the project's
// assets. Every failure is ignored; is_placed never follows the link.
#pragma once

#include <filesystem>

namespace vornd::assetlinks {

class AssetLinks {
public:
    void place(const std::filesystem::path& target, const std::filesystem::path& link) const;
    void remove(const std::filesystem::path& link) const;
    void release(const std::filesystem::path& link) const { remove(link); }
    bool is_placed(const std::filesystem::path& link) const;
};

}  // namespace vornd::assetlinks
