// The file-to-package index of a session: located, downloaded once per URL into the state
// folder's "tl-index" cache (or read from a local file), unpacked with xz, parsed, and
// checked against the tree's release.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>

#include <spdlog/spdlog.h>

#include "pkg_install.h"
#include "siphash.h"
#include "spawn.h"
#include "sys.h"
#include "text.h"

namespace vornd::pkg {

namespace {

// An unpacked index larger than this is refused: a hostile or broken archive must not
// exhaust memory.
constexpr std::size_t kMaxIndexBytes = std::size_t{512} << 20;

bool ends_with(std::string_view s, std::string_view suf) {
    return s.size() >= suf.size() && s.substr(s.size() - suf.size()) == suf;
}

std::string random_hex() {
    static thread_local std::mt19937_64 rng(std::random_device{}());
    // Sixteen hex digits and the terminating zero; the same holds for the buffer in cache_key.
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(rng()));
    return buf;
}

void remove_quietly(const fs::path& p) {
    std::error_code ec;
    fs::remove(p, ec);
}

}  // namespace

// Names the cache files of a URL. The extra 0xff is a byte that never occurs in UTF-8. Changing
// the hash or this byte gives every URL a new name, and indexes cached before are no longer found.
std::string cache_key(std::string_view url) {
    std::string bytes(url);
    bytes.push_back(static_cast<char>(0xff));
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(siphash13(bytes)));
    return buf;
}

// An explicit file_index wins, be it a URL or a local path. Otherwise one trailing slash and then
// one known suffix are cut, so that "R", "R/", "R/tlpkg/" and "R/archive" all give
// "R/tlpkg/vorn-file-index.v1.json.xz".
std::string index_location(const AutoInstallOpts& opts) {
    if (opts.file_index) return *opts.file_index;
    std::string repo = opts.tl_repo;
    if (!repo.empty() && repo.back() == '/') repo.pop_back();
    if (ends_with(repo, "/tlpkg"))
        repo.resize(repo.size() - 6);
    else if (ends_with(repo, "/archive"))
        repo.resize(repo.size() - 8);
    return repo + "/tlpkg/vorn-file-index.v1.json.xz";
}

const pkg_index::FileIndex* InstallCtx::index(const PkgSink& sink) {
    // A failed load is stored as well, so later calls return null without trying again. The
    // pointer handed out belongs to index_state and is valid only as long as that keeps the index.
    if (index_state.kind == IndexState::Kind::NotLoaded) index_state = load_index(sink);
    return index_state.kind == IndexState::Kind::Loaded ? index_state.index.get() : nullptr;
}

IndexState InstallCtx::load_index(const PkgSink& sink) {
    IndexState out;
    // Set at the start so that each early return below reports the index as unavailable.
    out.kind = IndexState::Kind::Unavailable;
    const std::string where = index_location(opts);
    std::optional<std::string> bytes;
    if (where.find("://") != std::string::npos) {
        bytes = fetch_index(where);
        if (!bytes) return out;
    } else {
        bytes = read_index_file(where);
        if (!bytes) {
            spdlog::warn("--tl-file-index {} unreadable; falling back to tlmgr search", text::quoted(where));
            return out;
        }
    }
    auto parsed = pkg_index::parse_index(*bytes);
    // Frees the text, which can be hundreds of megabytes, before the package set is built. The
    // parsed index must therefore not point into it.
    bytes.reset();
    if (parsed.error) {
        if (parsed.error->kind == pkg_index::IndexError::Kind::UnknownSchema)
            spdlog::warn("{}", parsed.error->text());
        else
            spdlog::warn("{}; falling back to tlmgr search", parsed.error->text());
        return out;
    }
    const auto& meta = parsed.index->meta;
    spdlog::info("file→package index loaded: schema {}, release {}, snapshot {}, {} entries", meta.schema, meta.release,
                 meta.snapshot, meta.entries);
    if (sink) sink(PkgEvent{PkgEvent::Index{meta.release, meta.snapshot, meta.tlpdb_sha512}});
    // Skipped when the tree's release is unknown. A mismatch, say tree 2023 and index 2024,
    // records a refusal, yet the index is still loaded below.
    if (release && *release != meta.release) {
        refusal = Fail{reasons::Reason(reasons::Kind::PkgInstallFailed),
                       "TL release mismatch: tree is " + *release + ", repository index declares " + meta.release +
                           " — auto-install disabled (tlmgr refuses cross-release repos)"};
        spdlog::error("{}", refusal->message);
    }
    // A file has either one owner or a list of them; the set merges names that own many files.
    // This has to happen before the index is moved away below.
    for (const auto& [name, owners] : parsed.index->files) {
        if (const auto* one = std::get_if<std::string>(&owners))
            out.packages.insert(*one);
        else
            for (const auto& p : std::get<std::vector<std::string>>(owners)) out.packages.insert(p);
    }
    out.index = std::make_unique<pkg_index::FileIndex>(std::move(*parsed.index));
    out.kind = IndexState::Kind::Loaded;
    return out;
}

std::optional<std::string> InstallCtx::fetch_index(const std::string& url) {
    const std::string key = cache_key(url);
    const fs::path dir = state_dir / "tl-index";
    const fs::path cache = dir / (key + ".json");
    // The cache holds the unpacked text, so a hit needs neither curl nor xz.
    if (auto cached = sys::read_file(cache)) return std::move(cached).value();
    if (!tools.curl) {
        spdlog::warn("pkg:tool_missing:curl — cannot fetch the file→package index");
        return std::nullopt;
    }
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return std::nullopt;
    // A name of its own per download: two daemons sharing the state folder never write
    // into each other's download.
    const fs::path tmp = dir / (key + ".json.xz." + random_hex() + ".tmp");
    const fs::path log = dir / (key + ".curl.txt");
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(opts.install_timeout).count();
    // With -f curl exits with 22 on an HTTP error instead of saving the error page. The outer
    // limit is five seconds longer than curl's own, 605 against 600, so that curl normally stops
    // first and can write its error to the log.
    auto run = auth::run_tool_inner(*tools.curl, {"-fsS", "--max-time", std::to_string(secs), "-o", tmp.string(), url},
                                    state_dir, {}, opts.install_timeout + std::chrono::seconds(5), kill, log);
    if (run && run.value().exit_code == 0 && !run.value().timed_out && !run.value().killed) {
        // Unpacked before it is cached, so a damaged archive never becomes a cache entry. Failing
        // to write the cache costs only another download later.
        auto bytes = xz_decompress(tmp);
        remove_quietly(tmp);
        if (!bytes) return std::nullopt;
        (void)pathx::write_whole(cache, *bytes);
        return bytes;
    }
    remove_quietly(tmp);
    // An HTTP error is logged as information because a repository may simply have no such index;
    // other failures are warnings with the end of curl's log.
    if (run && run.value().exit_code == 22 && !run.value().timed_out) {
        spdlog::info("index URL {} answered an HTTP error; using tlmgr search", redact_url(url));
        return std::nullopt;
    }
    spdlog::warn("index download failed ({}): {}", run_text(run), tail_of(read_log(log), 300));
    return std::nullopt;
}

std::optional<std::string> InstallCtx::read_index_file(const fs::path& path) {
    if (path.extension() == ".xz") return xz_decompress(path);
    auto bytes = sys::read_file(path);
    if (!bytes) return std::nullopt;
    return std::move(bytes).value();
}

std::optional<std::string> InstallCtx::xz_decompress(const fs::path& path) {
    if (!tools.xz) {
        spdlog::warn("pkg:tool_missing:xz — cannot decompress {}", text::quoted(path));
        return std::nullopt;
    }
    // The "--" keeps a path that begins with a hyphen from being read as an option. Only stdout is
    // piped, so xz cannot stall on an error pipe that nobody reads.
    auto child = spawn::command(spawn::Command(*tools.xz)
                                    .arg("-q")
                                    .arg("-dc")
                                    .arg("--")
                                    .arg(path.string())
                                    .std_in(spawn::Stdio::null())
                                    .std_out(spawn::Stdio::piped())
                                    .std_err(spawn::Stdio::null()));
    if (!child) return std::nullopt;
    std::string out;
    char buf[1 << 16];
    bool too_big = false;
    const int fd = child.value().stdout_pipe().get();
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        // Tested before appending, so out never grows beyond the limit, whatever the archive
        // claims.
        if (out.size() + static_cast<std::size_t>(n) > kMaxIndexBytes) {
            too_big = true;
            (void)child.value().kill();
            break;
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
    // Closed before the wait: an xz still writing then gets an error instead of blocking on a full
    // pipe while this side waits for it to exit.
    child.value().close_pipes();
    auto status = child.value().wait();
    // Comes before the status check because a killed xz also counts as failed, and the log should
    // name the size as the cause.
    if (too_big) {
        spdlog::warn("index {} unpacks to more than {} bytes; ignoring it", text::quoted(path), kMaxIndexBytes);
        return std::nullopt;
    }
    // xz can write good data before it meets a damaged block, so output without a successful exit
    // is dropped.
    if (!status || !status.value().success()) return std::nullopt;
    return out;
}

}  // namespace vornd::pkg
