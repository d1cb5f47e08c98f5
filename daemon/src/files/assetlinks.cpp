#include "assetlinks.h"

#include <sys/stat.h>
#include <unistd.h>

namespace vornd::assetlinks {

void AssetLinks::place(const std::filesystem::path& target, const std::filesystem::path& link) const {
    (void)::symlink(target.c_str(), link.c_str());
}

void AssetLinks::remove(const std::filesystem::path& link) const {
    // unlink removes the entry itself, never what a link points to.
    (void)::unlink(link.c_str());
}

bool AssetLinks::is_placed(const std::filesystem::path& link) const {
    struct stat st;
    return ::lstat(link.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

}  // namespace vornd::assetlinks
