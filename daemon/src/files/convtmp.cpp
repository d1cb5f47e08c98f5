#include "convtmp.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "pathx.h"
#include "text.h"

namespace vornd::convtmp {

namespace fs = std::filesystem;

namespace private_in {
std::atomic<std::uint64_t> N{0};
}

Root Root::of_project(const fs::path& project_dir) {
    fs::path joined = project_dir / "convtmp";
    std::error_code ec;
    fs::path abs = fs::absolute(joined, ec);
    return Root(ec ? joined : abs);
}

PrivateTmp& PrivateTmp::operator=(PrivateTmp&& o) noexcept {
    if (this != &o) {
        release();
        path_ = std::exchange(o.path_, {});
    }
    return *this;
}

void PrivateTmp::release() {
    if (path_.empty()) return;
    // What a document's programs left there may be nested to any depth.
    (void)pathx::remove_tree(path_);
    path_.clear();
}

std::optional<std::string> unsafe_for_filter(std::string_view path) {
    auto special = path.find_first_of("\"%'");
    if (special != std::string_view::npos) {
        char c = path[special];
        std::string shown = c == '\'' ? "\\'" : std::string(1, c);
        return "its path holds a '" + shown + "' character";
    }
    for (char c : path) {
        auto u = static_cast<unsigned char>(c);
        if (u < 32 || u == 127) return std::string("its path holds a control character");
    }
    if (path.size() > kMaxFilterPathBytes)
        return "its path is " + std::to_string(path.size()) + " bytes; at most " + std::to_string(kMaxFilterPathBytes) +
               " fit";
    return std::nullopt;
}

namespace {

Error dir_error(const fs::path& dir, int err) {
    return Error::os(err).context_with("could not create the temporary folder " + text::quoted(dir),
                                       DirError{dir, err});
}

}  // namespace

Result<Started> spawn(spawn::Command cmd, const Root& root, bool filters) {
    std::optional<PrivateTmp> tmp;
    if (!filters || !unsafe_for_filter(root.path().native())) {
        // The root is made real below the folder that holds it (a link planted in its place
        // is replaced), and the private folder is made through its descriptor.
        auto real = pathx::real_dir_below(root.path().parent_path(), root.path());
        if (!real) return dir_error(root.path(), real.error().os_code().value_or(EIO));
        const std::string pid = std::to_string(::getpid());
        for (;;) {
            const std::string name = pid + "-" + std::to_string(private_in::N.fetch_add(1));
            fs::path dir = root.path() / name;
            if (::mkdirat(real->fd.get(), name.c_str(), 0700) == 0) {
                tmp.emplace(dir);
                break;
            }
            if (errno != EEXIST) return dir_error(dir, errno);
        }
        cmd.env("TMPDIR", tmp->path().native()).env("TMP", tmp->path().native()).env("TEMP", tmp->path().native());
    }
    cmd.process_group(0);
    auto child = spawn::command(cmd);
    if (!child) return std::move(child).error();  // the folder goes with `tmp`
    return Started{std::move(child).value(), std::move(tmp)};
}

}  // namespace vornd::convtmp
