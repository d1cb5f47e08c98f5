// The auxiliary files the authoritative compile published into the mirror's
// ".vornd/build", pushed into the preview child's virtual file system so its
// cross-references settle, and the record of what the child has been told.
#include <sys/stat.h>

#include <spdlog/spdlog.h>

#include "base64.h"
#include "project.h"
#include "sys.h"
#include "text.h"

namespace vornd::project {

std::vector<std::string> Project::propagate_published_family(const std::vector<std::string>& changed,
                                                             const std::vector<std::string>& removed) {
    std::vector<std::string> done;
    const fs::path& m = dirs_.mirror;
    for (const auto& name : changed) {
        // Published names are made by the document: the same path rules as host paths.
        if (mirror::validate_rel_path(name)) {
            spdlog::warn("published {} is not a safe relative path; not pushed", text::quoted(name));
            continue;
        }
        struct stat st{};
        bool in_mirror = ::stat((m / name).c_str(), &st) == 0 && S_ISREG(st.st_mode);
        if (!vfs_open.count(name) && !staged.count(name) && !in_mirror) continue;
        auto bytes = read_regular_beneath(dirs_.build, name);
        if (!bytes) {
            spdlog::warn("cannot read published {} for VFS push: {}", text::quoted(name),
                         "not a regular file reached without links");
            continue;
        }
        json cmd;
        if (text::is_valid_utf8(*bytes)) {
            cmd = json::array({"open", abs(m, name), *bytes});
        } else if (bytes->size() > kSmallBinaryMax) {
            spdlog::warn("published {} too large for the VFS; the staged copy keeps shadowing it", text::quoted(name));
            continue;
        } else {
            cmd = json::array({"open-base64", abs(m, name), base64::encode(*bytes)});
        }
        if (child_) {
            if (auto st2 = send_child_invalidating(cmd); !st2) {
                std::string chain;
                for (const auto& c : st2.error().chain()) chain += (chain.empty() ? "" : ": ") + c;
                spdlog::warn("VFS push of published {} failed ({}); child dying — baseline recorded in `staged`, "
                             "respawn will re-prime it",
                             text::quoted(name), chain);
            }
            vfs_open.insert(name);
        }
        book(name, std::move(*bytes));
        done.push_back(name);
    }
    // A family file the publish removed would otherwise stay open in the child with its
    // old content: close it and forget the booked copy so a respawn does not revive it.
    for (const auto& name : removed) {
        if (mirror::validate_rel_path(name)) continue;
        if (!vfs_open.count(name) && !staged.count(name)) continue;
        forget_staged(name);
        vfs_forgotten.erase(name);
        done.push_back(name);
    }
    return done;
}

void Project::aux_change_sent(std::uint64_t before, bool whole_family) {
    if (sent > before)
        aux.sent(sent, fast_family_checksum(), whole_family);
    else
        aux.untold();
}

std::uint64_t Project::baseline_aux_bytes() const {
    std::uint64_t total = 0;
    for (const auto& name : publish::family_files(dirs_.build)) {
        struct stat st{};
        if (::stat((dirs_.build / name).c_str(), &st) == 0) total += static_cast<std::uint64_t>(st.st_size);
    }
    return total;
}

}  // namespace vornd::project
