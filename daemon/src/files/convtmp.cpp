#include "convtmp.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>
#include <system_error>

#include <spdlog/spdlog.h>

#include "fd.h"
#include "figtmp.h"
#include "pathx.h"
#include "text.h"

namespace vornd::convtmp {

namespace fs = std::filesystem;

namespace private_in {
std::atomic<std::uint64_t> N{0};
}

Root Root::of_project(const fs::path& project_dir, const char* name, const std::optional<fs::path>& alias) {
    fs::path joined = project_dir / name;
    std::error_code ec;
    fs::path abs = fs::absolute(joined, ec);
    return Root(ec ? joined : abs, alias ? std::optional<fs::path>(*alias / name) : std::nullopt);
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
    if (!filters || !unsafe_for_filter(root.told().native())) {
        // The root is made real below the folder that holds it (a link planted in its place
        // is replaced), and the private folder is made through its descriptor.
        auto real = pathx::real_dir_below(root.path().parent_path(), root.path());
        if (!real) return dir_error(root.path(), real.error().os_code().value_or(EIO));
        const std::string pid = std::to_string(::getpid());
        fs::path told;
        for (;;) {
            const std::string name = pid + "-" + std::to_string(private_in::N.fetch_add(1));
            fs::path dir = root.path() / name;
            if (::mkdirat(real->fd.get(), name.c_str(), 0700) == 0) {
                tmp.emplace(dir);
                told = root.told() / name;
                break;
            }
            if (errno != EEXIST) return dir_error(dir, errno);
        }
        cmd.env("TMPDIR", told.native()).env("TMP", told.native()).env("TEMP", told.native());
    }
    cmd.process_group(0);
    auto child = spawn::command(cmd);
    if (!child) return std::move(child).error();  // the folder goes with `tmp`
    return Started{std::move(child).value(), std::move(tmp)};
}

namespace {

constexpr std::string_view kAliasPrefix = "vornd-";
constexpr std::size_t kAliasDigits = 16;
constexpr const char* kAliasLink = "s";

bool is_alias_name(std::string_view name) {
    if (name.size() != kAliasPrefix.size() + kAliasDigits || !name.starts_with(kAliasPrefix)) return false;
    for (char c : name.substr(kAliasPrefix.size()))
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// The daemon's temporary folder when an alias there, and the roots through it, fit a
// filter; else /tmp.
fs::path alias_base() {
    const fs::path base = figtmp::engine_tmp_dir();
    const fs::path longest = base / (std::string(kAliasPrefix) + std::string(kAliasDigits, '0')) / kAliasLink /
                             kPreviewRoot / "2147483647-18446744073709551615";
    return unsafe_for_filter(longest.native()) ? fs::path("/tmp") : base;
}

// What the record names: its text when it is a small regular file (never through a link).
std::optional<std::string> read_record(const fs::path& record) {
    UniqueFd fd(::open(record.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return std::nullopt;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > 4096) return std::nullopt;
    std::string out(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t got = 0;
    while (got < out.size()) {
        const ssize_t n = ::read(fd.get(), out.data() + got, out.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    out.resize(got);
    return out;
}

bool roots_need_alias(const fs::path& session) {
    for (const char* name : {kConverterRoot, kPreviewRoot})
        if (unsafe_for_filter(Root::of_project(session, name).path().native())) return true;
    return false;
}

}  // namespace

namespace {

// The folder aliases are made in, opened, when `dir` is that folder: the same folder by its
// device and inode, however either path is spelt ("/x/tmp/", "/x//tmp", "/x/./tmp"; the
// record of a daemon whose TMPDIR was spelt otherwise).
UniqueFd aliases_folder(const fs::path& dir) {
    UniqueFd base(::open(alias_base().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat b {
    }, d{};
    if (!base || ::fstat(base.get(), &b) != 0 || ::stat(dir.c_str(), &d) != 0 || b.st_dev != d.st_dev ||
        b.st_ino != d.st_ino)
        return UniqueFd();
    return base;
}

// Whether the folder `dir` holds only the entry `s`, a link that leads to `session`.
bool holds_only_the_link_to(int dir, const struct stat& session) {
    UniqueFd listing(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    DIR* d = listing ? ::fdopendir(listing.get()) : nullptr;
    if (!d) return false;
    (void)listing.release();
    bool link_seen = false, other_seen = false;
    while (const dirent* e = ::readdir(d)) {
        const std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        if (name == kAliasLink)
            link_seen = true;
        else
            other_seen = true;
    }
    ::closedir(d);
    struct stat link {
    }, target{};
    return link_seen && !other_seen && ::fstatat(dir, kAliasLink, &link, AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISLNK(link.st_mode) && ::fstatat(dir, kAliasLink, &target, 0) == 0 && target.st_dev == session.st_dev &&
           target.st_ino == session.st_ino;
}

}  // namespace

void remove_alias(const fs::path& session) {
    const fs::path record = session / kAliasRecord;
    // The record lies in the session folder, where a document's Lua may write: what it
    // names is removed only when it is an alias as open_alias makes them, in the folder
    // aliases are made in, a real folder of this user holding nothing but the link to this
    // very session. Another session's alias, or any other folder, stays.
    if (auto text = read_record(record)) {
        const fs::path alias(*text);
        const std::string name = alias.filename().string();
        UniqueFd parent, dir;
        struct stat own {
        }, here{};
        if (is_alias_name(name) && ::stat(session.c_str(), &here) == 0) parent = aliases_folder(alias.parent_path());
        // Only a real folder of this user: in a shared /tmp another user may since have
        // made an entry of that name, which is theirs.
        if (parent) dir.reset(::openat(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (dir && ::fstat(dir.get(), &own) == 0 && own.st_uid == ::geteuid() &&
            holds_only_the_link_to(dir.get(), here)) {
            if (::unlinkat(dir.get(), kAliasLink, 0) != 0 || ::unlinkat(parent.get(), name.c_str(), AT_REMOVEDIR) != 0)
                spdlog::warn("could not remove the session's temporary alias {}: {}", text::quoted(alias.string()),
                             errno_text(errno));
        }
    }
    (void)::unlink(record.c_str());
}

std::optional<fs::path> open_alias(const fs::path& session) {
    remove_alias(session);
    if (!roots_need_alias(session)) return std::nullopt;
    static thread_local std::mt19937_64 rng(std::random_device{}());
    const fs::path base = alias_base();
    auto give_up = [&](const Error& e) -> std::optional<fs::path> {
        spdlog::warn(
            "the session folder {} is not safe on a filter's command line, and no alias to it could be made "
            "in {} ({}): converters keep the inherited temporary folder in this session",
            text::quoted(pathx::slash(session)), text::quoted(pathx::slash(base)), e.chain_text());
        remove_alias(session);
        return std::nullopt;
    };
    UniqueFd base_fd(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!base_fd) return give_up(Error::os(errno).context("opening " + text::quoted(pathx::slash(base))));
    for (int attempt = 0;; ++attempt) {
        char digits[kAliasDigits + 1];
        std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(rng()));
        const std::string name = std::string(kAliasPrefix) + digits;
        const fs::path alias = base / name;
        // Recorded first: a daemon killed at any point leaves nothing the next open misses.
        if (auto st = pathx::write_whole(session / kAliasRecord, alias.native()); !st) return give_up(st.error());
        if (::mkdirat(base_fd.get(), name.c_str(), 0700) != 0) {
            if (errno == EEXIST && attempt < 8) continue;
            return give_up(Error::os(errno).context("creating " + text::quoted(pathx::slash(alias))));
        }
        UniqueFd dir(::openat(base_fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!dir || ::symlinkat(session.c_str(), dir.get(), kAliasLink) != 0)
            return give_up(Error::os(errno).context("linking " + text::quoted(pathx::slash(alias / kAliasLink))));
        spdlog::info("the session folder {} is not safe on a filter's command line; its programs are told {}",
                     text::quoted(pathx::slash(session)), text::quoted(pathx::slash(alias / kAliasLink)));
        return alias / kAliasLink;
    }
}

}  // namespace vornd::convtmp
