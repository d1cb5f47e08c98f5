// The one walk of a folder tree that the daemon's walks of a project's folders go through:
// the mirror, the build folder in it, the converters' root. A document's Lua may leave
// there folders nested to any depth (a loop of lfs.mkdir and lfs.chdir goes on where no
// path reaches, each step relative to the last), so a walk that holds a descriptor for
// each folder it is in runs the daemon out of descriptors (under the usual limit of 1,024,
// some 1,000 folders down), and one that names each entry by its path from the root fails
// once the path is longer than the system opens (PATH_MAX, 4,096 bytes: 2,048 folders of
// one letter).
//
// The model: a walk goes down depth first and keeps open only the kOpenAtOnce innermost
// folders it is in. Each entry is reached through the descriptor of the folder it is in
// (its status, a folder's opening and the reading of its names), so an entry costs the same
// at any depth; a folder's names are read whole as it is entered, so nothing the walk's
// callers remove meanwhile disturbs the listing. On its way back the walk opens a folder
// above again through the ".." of the nearest one below still open, when it is still the
// folder it was (its device and inode), and only when it is needed: it has entries left, or
// the caller is told when the walk leaves what is in it. A folder that moved meanwhile is
// passed over with what it has left. Links are never followed.
//
// What no file name reaches: the TeX programs, and the daemon where it goes by path, open
// a file by a path no longer than the system allows. A walk whose callers go by path (a
// copy, a link placed at the same place in another folder, a name handed to a tool) stops
// going down where the path is no longer reachable(): what lies below is out of every
// program's reach, and the walk says so where it leaves it out.
#pragma once

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "fd.h"

namespace vornd::treewalk {

// The key of the path `folder`/`name`, from the key of `folder`: the same path gives the
// same key however the walk reached it.
std::size_t path_key(std::size_t folder, std::string_view name);
// The key of a path as written (normal form; "/" and empty parts ignored).
std::size_t path_key(const std::filesystem::path& p);

// Whether a program can open `path` by its name: it is shorter than the system's limit.
inline bool reachable(std::string_view path) { return path.size() < PATH_MAX; }

// One entry of a walk, reached through the open folder it is in.
struct Place {
    int dir;                  // the folder it is in
    const char* name;         // its name there
    const std::string& path;  // the whole path, from the walk's root as given
    std::size_t root_len;     // the length of the root's part of `path`
    std::size_t key;          // the path's key
    const struct stat& st;    // its own status
    const struct stat& in;    // the status of the folder it is in

    // The path below the root, "/"-separated.
    std::string_view rel() const { return std::string_view(path).substr(root_len + 1); }
    // Whether it lies right in the root.
    bool at_top() const { return rel().find('/') == std::string_view::npos; }
};

// The folders a walk keeps open at once.
inline constexpr std::size_t kOpenAtOnce = 32;

namespace detail {
// The names in the open folder `fd`, less "." and ".."; whether they could be read.
bool names_in(int fd, std::vector<std::string>& names, std::vector<char>& buf);
// The folder `ups` levels above the open folder `from`, through their "..", when it is
// still the folder `was` (else it moved): invalid when not.
UniqueFd open_above(int from, std::size_t ups, const struct stat& was);
// The folder `root` opened, its trailing slashes dropped from `path`.
UniqueFd open_root(std::string& path);
}  // namespace detail

// What a walk that is not told when it leaves a folder is given for it.
struct NoLeave {};

// Calls visit(place) for every entry below the open folder `root` (whose path, for the
// places' paths, is `path`) and, for a folder, leave(place) once its entries were visited
// (unless leave is NoLeave); visit says whether to go into a folder. An entry that goes
// while the walk passes is passed over, and so is a folder that cannot be opened (leave is
// not called for it).
template <class Visit, class Leave = NoLeave>
void walk_from(UniqueFd root, std::string path, Visit&& visit, Leave&& leave = {}) {
    constexpr bool kLeaves = !std::is_same_v<std::decay_t<Leave>, NoLeave>;
    struct Frame {
        UniqueFd fd;
        std::vector<std::string> names;
        std::size_t next = 0;
        std::string name;  // in the folder above
        struct stat st {};
        std::size_t key = 0, path_len = 0;
    };
    std::vector<char> buf(32 << 10);
    const std::size_t root_len = path.size();
    Frame top{std::move(root)};
    if (!top.fd || ::fstat(top.fd.get(), &top.st) != 0 || !detail::names_in(top.fd.get(), top.names, buf)) return;
    top.key = path_key(std::filesystem::path(path));
    top.path_len = path.size();
    std::vector<Frame> stack;
    stack.push_back(std::move(top));
    // On the way back: the nearest folder below the top of the stack still open, and how
    // many levels below it lies.
    UniqueFd below;
    std::size_t ups = 0;
    while (!stack.empty()) {
        if (stack.back().next == stack.back().names.size()) {
            Frame done = std::move(stack.back());
            stack.pop_back();
            if (done.fd) {
                below = std::move(done.fd);
                ups = 1;
            } else {
                ++ups;
            }
            if (stack.empty()) break;
            Frame& up = stack.back();
            if (!up.fd && (kLeaves || up.next < up.names.size())) {
                up.fd = detail::open_above(below.get(), ups, up.st);
                if (!up.fd) {
                    up.next = up.names.size();
                    continue;
                }
            }
            if constexpr (kLeaves) {
                path.resize(done.path_len);
                leave(Place{up.fd.get(), done.name.c_str(), path, root_len, done.key, done.st, up.st});
            }
            continue;
        }
        Frame& f = stack.back();
        const std::string& name = f.names[f.next++];
        path.resize(f.path_len);
        path += '/';
        path += name;
        struct stat st {};
        if (::fstatat(f.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        const std::size_t key = path_key(f.key, name);
        if (!visit(Place{f.fd.get(), name.c_str(), path, root_len, key, st, f.st}) || !S_ISDIR(st.st_mode)) continue;
        Frame sub{UniqueFd(::openat(f.fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)),
                  {},
                  0,
                  name,
                  st,
                  key,
                  path.size()};
        if (!sub.fd || !detail::names_in(sub.fd.get(), sub.names, buf)) continue;
        if (stack.size() >= kOpenAtOnce) stack[stack.size() - kOpenAtOnce].fd.reset();
        stack.push_back(std::move(sub));
    }
}

// walk_from the folder `root`, opened by its path: nothing when it cannot be opened.
template <class Visit, class Leave = NoLeave>
void walk_below(const std::filesystem::path& root, Visit&& visit, Leave&& leave = {}) {
    std::string path = root.native();
    UniqueFd fd = detail::open_root(path);
    walk_from(std::move(fd), std::move(path), std::forward<Visit>(visit), std::forward<Leave>(leave));
}

// Calls fn(place) for every entry below `dir`, as walk_below, going into every folder.
template <class Fn>
void each_below(const std::filesystem::path& dir, Fn&& fn) {
    walk_below(dir, [&](const Place& e) {
        fn(e);
        return true;
    });
}

}  // namespace vornd::treewalk
