/*
 * Vets project-relative paths, finds conflicts among files that arrive together, and puts contents
 * in place by writing a temporary file and renaming it over the target. NameFold learns by
 * experiment which spellings a filesystem takes for one name, and its keys drive the
 * reserved-folder check and batch_conflict. Both atomic writers end in write_in, which works
 * relative to an open folder; they differ in how they reach and create it. When a HostWrites is
 * given, entries are made, noted and renamed under its hold, so a walk under the same hold finds
 * none unnoted. minimal_delta stands apart and reduces two texts to one replaced byte range.
 */
#include "mirror.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <random>
#include <unordered_map>

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>

#include "fd.h"
#include "pathx.h"
#include "text.h"

namespace vornd::mirror {

using reasons::Kind;

// Judges the text alone and never touches the filesystem; nothing returned means accepted. The
// reserved name is compared byte for byte and only as the first segment, so other spellings of it
// are left to reserved_under.
std::optional<Reason> validate_rel_path(std::string_view path) {
    if (path.empty() || path.size() > 4096) return Reason(Kind::StageUnsafePath);
    if (path.front() == '/') return Reason(Kind::StageUnsafePath);
    // A NUL would end the name early in the C calls that later take the path, so they would act on
    // a shorter path than the one checked here.
    for (char c : path)
        if (c == '\\' || c == '\0') return Reason(Kind::StageUnsafePath);
    if (path.back() == '/') return Reason(Kind::StageUnsafePath);
    if (path.substr(0, path.find('/')) == kReserved) return Reason(Kind::StageReservedPath);
    std::size_t pos = 0;
    // The bound is inclusive so that an empty segment at the very end would still be visited.
    // "a//b" gives "a", then an empty part, and is refused.
    while (pos <= path.size()) {
        std::size_t end = path.find('/', pos);
        if (end == std::string_view::npos) end = path.size();
        std::string_view part = path.substr(pos, end - pos);
        if (part.empty() || part == "." || part == "..") return Reason(Kind::StageUnsafePath);
        pos = end + 1;
    }
    return std::nullopt;
}

// ---- name folding ----------------------------------------------------------------------

std::string NameFold::debug() const {
    return std::string("NameFold { case: ") + (case_fold ? "true" : "false") + ", unicode: " +
           (unicode ? "true" : "false") + " }";
}

namespace {

// Creates A, then asks whether B names the same entry. Both names lie in `dir`; the
// probe file is created exclusively and never through a link.
bool pair_test(const fs::path& dir, const std::string& a, const std::string& b) {
    // Each failure here answers false, so a folder that can't be opened or written to counts as
    // one that does not fold names.
    UniqueFd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!d) return false;
    UniqueFd fd(::openat(d.get(), a.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return false;
    fd.reset();
    struct stat st{};
    // B was never created, so finding it means that the filesystem resolved its spelling to A. The
    // lookup must come before A is unlinked.
    bool same = ::fstatat(d.get(), b.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    ::unlinkat(d.get(), a.c_str(), 0);
    return same;
}

// Canonical decomposition, so that a precomposed letter and the same letter with a combining mark
// become equal bytes. If ICU reports an error the name comes back unchanged.
std::string nfd(const std::string& s) {
    UErrorCode err = U_ZERO_ERROR;
    const icu::Normalizer2* n = icu::Normalizer2::getNFDInstance(err);
    if (U_FAILURE(err)) return s;
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(s);
    icu::UnicodeString out = n->normalize(u, err);
    if (U_FAILURE(err)) return s;
    std::string r;
    out.toUTF8String(r);
    return r;
}

// Full lower-case mapping of each character on its own: no context, so a final capital
// sigma maps to the plain small sigma.
std::string lower_each(const std::string& s) {
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(s);
    icu::UnicodeString out;
    for (int32_t i = 0; i < u.length();) {
        UChar32 c = u.char32At(i);
        // One or two UTF-16 units: a character outside the basic plane is a surrogate pair and
        // must be read and stepped over as a whole.
        int32_t n = U16_LENGTH(c);
        UChar src[2];
        int32_t srclen = 0;
        U16_APPEND_UNSAFE(src, srclen, c);
        // The mapping may be longer than its source: U+0130 becomes "i" followed by U+0307. A
        // character whose mapping fails or does not fit is kept as it is.
        UChar dst[8];
        UErrorCode err = U_ZERO_ERROR;
        int32_t len = u_strToLower(dst, 8, src, srclen, "", &err);
        if (U_FAILURE(err) || len > 8)
            out.append(c);
        else
            out.append(dst, len);
        i += n;
    }
    std::string r;
    out.toUTF8String(r);
    return r;
}

}  // namespace

// Makes and removes two short-lived files in `dir`, one after the other, so the folder must exist
// and be writable for folding to be detected. The process id and the clock in the names keep
// probes of different processes apart.
NameFold NameFold::probe(const fs::path& dir) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    char tag[64];
    std::snprintf(tag, sizeof tag, "%ld-%llx", static_cast<long>(::getpid()),
                  static_cast<unsigned long long>(ns < 0 ? 0 : ns));
    NameFold f;
    f.case_fold = pair_test(dir, std::string(".fold-probe-") + tag + "-a", std::string(".FOLD-PROBE-") + tag + "-A");
    // The same accented letter in two encodings: C3 A9 is the single character, "e" with CC 81 is
    // the letter and a combining acute.
    f.unicode = pair_test(dir, std::string(".fold-probe-") + tag + "-\xC3\xA9", std::string(".fold-probe-") + tag +
                                                                                    "-e\xCC\x81");
    return f;
}

// Two names are taken for the same entry when their keys are equal. With both folds on, a
// precomposed capital E acute becomes "E" plus U+0301, then "e" plus U+0301. With neither on, the
// key is the name itself. Keys are for comparing only; files are created under the original
// spelling.
std::string NameFold::key(const NameFold& fold, std::string_view name) {
    std::string k(name);
    if (fold.unicode) k = nfd(k);
    if (fold.case_fold) {
        k = lower_each(k);
        // Lower-casing works on decomposed text but does not promise to return it, so the result
        // is normalised once more.
        if (fold.unicode) k = nfd(k);
    }
    return k;
}

// Complements validate_rel_path, which has already refused the exact spelling; without folding
// there is no other spelling to catch.
bool reserved_under(std::string_view path, const NameFold& fold) {
    if (!fold.folds()) return false;
    return NameFold::key(fold, path.substr(0, path.find('/'))) == NameFold::key(fold, kReserved);
}

// ---- safe join -------------------------------------------------------------------------

namespace {
// Compares whole components, not characters, so "/a/bc" is not within "/a/b". No links are
// resolved here; both paths must already be in canonical form for the answer to mean anything.
bool within(const fs::path& p, const fs::path& root) {
    auto pi = p.begin();
    for (auto ri = root.begin(); ri != root.end(); ++ri, ++pi) {
        if (ri->empty()) continue;  // a trailing "/" of root
        if (pi == p.end() || *pi != *ri) return false;
    }
    return true;
}
}  // namespace

// `root` has to be canonical: the resolved ancestor is compared with it as given, so a root
// spelled through a link would have its paths refused. `why` may be null and is written only on
// refusal. The last name itself is not resolved, only the folders above it.
std::optional<fs::path> safe_join(const fs::path& root, std::string_view path, Reason* why) {
    auto refuse = [&](Reason r) -> std::optional<fs::path> {
        if (why) *why = r;
        return std::nullopt;
    };
    if (auto r = validate_rel_path(path)) return refuse(*r);
    fs::path joined = root / fs::path(std::string(path));
    // Climbs to the nearest ancestor that stat can reach, since folders of a new file may not
    // exist yet. Only that one needs resolving, because canonical follows the links in everything
    // above it too.
    for (fs::path a = joined.parent_path(); !a.empty(); a = a.parent_path()) {
        struct stat st{};
        if (::stat(a.c_str(), &st) == 0) {
            std::error_code ec;
            fs::path canon = fs::canonical(a, ec);
            if (ec || !within(canon, root)) return refuse(Reason(Kind::StageUnsafePath));
            break;
        }
        if (a == a.root_path()) break;
    }
    return joined;
}

// ---- the per-process string hash ------------------------------------------------------

namespace {
struct Keys {
    std::uint64_t k0, k1;
};
// Drawn once, on first use, and then fixed for the life of the process. Hashes made with these
// keys differ from run to run, so they must not be stored or compared between processes.
const Keys& keys() {
    static const Keys k = [] {
        Keys out{};
        // A short or failed read leaves the keys incomplete, so both halves are then filled anew
        // from random_device.
        if (::getrandom(&out, sizeof out, 0) != static_cast<ssize_t>(sizeof out)) {
            std::random_device rd;
            out.k0 = (static_cast<std::uint64_t>(rd()) << 32) | rd();
            out.k1 = (static_cast<std::uint64_t>(rd()) << 32) | rd();
        }
        return out;
    }();
    return k;
}
}  // namespace

StrHasher::StrHasher() : h_(keys().k0, keys().k1) {}

std::uint64_t str_hash(std::string_view s) {
    StrHasher h;
    h.update(s);
    return h.value();
}

// ---- conflicts -------------------------------------------------------------------------

std::string PathConflict::message() const {
    const std::string A = text::quoted(a), B = text::quoted(b);
    std::string t;
    switch (kind) {
        case Kind::FileAndFolder: t = B + " is a file and also the folder of " + A; break;
        case Kind::SameFile:
            t = a == b ? A + " is staged twice with different contents" : A + " and " + B + " are the same file on this filesystem";
            break;
        case Kind::NeedsFolder: t = B + " is a file in the project and " + A + " needs it to be a folder"; break;
        case Kind::HoldsFiles: t = A + " is a folder in the project (it holds " + B + ")"; break;
        case Kind::OtherSpelling: t = A + " is the project file " + B + " under another spelling on this filesystem"; break;
    }
    return "path conflict: " + t;
}

// Reports the first conflict found, or nothing. The same path with the same body twice is
// accepted, while two spellings with one key conflict even when their bodies agree.
std::optional<PathConflict> batch_conflict(const std::vector<BatchEntry>& entries, const NameFold& fold) {
    std::vector<std::string> keys;
    keys.reserve(entries.size());
    for (const auto& e : entries) keys.push_back(NameFold::key(fold, e.path));

    // The map's views point into `keys`, which must not be changed or grown while it is in use.
    std::unordered_map<std::string_view, std::size_t> first;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        auto [it, fresh] = first.emplace(keys[i], i);
        if (fresh) continue;
        const auto& t = entries[it->second];
        if (entries[i].path != t.path)
            return PathConflict{std::string(entries[i].path), std::string(t.path), PathConflict::Kind::SameFile};
        if (entries[i].body != t.body)
            return PathConflict{std::string(entries[i].path), std::string(t.path), PathConflict::Kind::SameFile};
    }

    // Whole keys by hash; each key's prefixes before a "/" are hashed on the way.
    std::unordered_map<std::uint64_t, std::vector<std::size_t>> by_hash;
    for (std::size_t i = 0; i < keys.size(); ++i) by_hash[str_hash(keys[i])].push_back(i);
    for (std::size_t i = 0; i < keys.size(); ++i) {
        // The running hash at each "/" equals the hash of the text before it, so one pass over
        // "a/b/c" looks up both "a" and "a/b" without hashing either again. This relies on the
        // hasher giving the same value whether it is fed whole strings or single bytes.
        StrHasher h;
        const std::string& k = keys[i];
        for (std::size_t j = 0; j < k.size(); ++j) {
            if (k[j] == '/') {
                auto it = by_hash.find(h.value());
                if (it != by_hash.end()) {
                    std::string_view prefix(k.data(), j);
                    // Equal hashes only nominate candidates; the text comparison decides. For the
                    // entries "a/b" and "a", the file "a" is reported as also being the folder of
                    // "a/b".
                    for (std::size_t t : it->second)
                        if (keys[t] == prefix)
                            return PathConflict{std::string(entries[i].path), std::string(entries[t].path),
                                                PathConflict::Kind::FileAndFolder};
                }
            }
            h.update(k[j]);
        }
    }
    return std::nullopt;
}

// ---- atomic write ----------------------------------------------------------------------

namespace {

std::string temp_name() {
    // One generator per thread, so concurrent writers need no lock to draw a name.
    static thread_local std::mt19937_64 rng(std::random_device{}());
    char buf[64];
    std::snprintf(buf, sizeof buf, ".vornd-stage-%ld-%016llx", static_cast<long>(::getpid()),
                  static_cast<unsigned long long>(rng()));
    return buf;
}

// The hold a take-back's walk waits for, while the daemon makes an entry and notes it.
std::unique_lock<std::mutex> held_still(HostWrites* noted) {
    // Without a HostWrites the returned lock owns no mutex, and callers can hold it all the same.
    return noted ? noted->hold_still() : std::unique_lock<std::mutex>();
}

// Writes the temporary file inside the open folder and renames it onto `name`.
Status write_in(int dirfd, const fs::path& parent, const std::string& name, std::string_view data,
                HostWrites* noted = nullptr) {
    for (int attempt = 0;; ++attempt) {
        std::string tmp = temp_name();
        fs::path tmp_path = parent / tmp;
        UniqueFd fd;
        {
            // The hold covers creation and note only. It is dropped before the contents are
            // written, so a long write does not keep a walk waiting.
            const auto still = held_still(noted);
            fd.reset(::openat(dirfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
            if (fd && noted) noted->note(dirfd, tmp, fd.get());
        }
        if (!fd) {
            // Only a name already taken is worth another draw: up to eight retries, nine names in
            // all. Other errors end the write at once.
            if (errno == EEXIST && attempt < 8) continue;
            return Error::os(errno).context("writing " + text::quoted(tmp_path));
        }
        if (const int err = pathx::write_all(fd.get(), data); err != 0) {
            ::unlinkat(dirfd, tmp.c_str(), 0);
            return Error::os(err).context("writing " + text::quoted(tmp_path));
        }
        // Taken again for the landing and kept through the rename, so a walk sees the file either
        // under its temporary name or under its final one, both noted.
        const auto still = held_still(noted);
        if (noted) {
            // Must come before the close, because the note reads the inode from the open
            // descriptor. The rename keeps that inode, so the entry also fits the file once it has
            // landed.
            noted->note(dirfd, name, fd.get());
            // Recorded for a killed job's note before it lands: the next open leaves it whole.
            if (auto recorded = noted->staging(dirfd, name); !recorded) {
                ::unlinkat(dirfd, tmp.c_str(), 0);
                return std::move(recorded).error().context("staging " + text::quoted(parent / name));
            }
        }
        // A write that failed (for room, on a network volume) may be told only here.
        if (::close(fd.release()) != 0) {
            // Saved first, because the unlink may overwrite errno. The old target is still in
            // place at this point.
            int err = errno;
            ::unlinkat(dirfd, tmp.c_str(), 0);
            return Error::os(err).context("closing " + text::quoted(tmp_path));
        }
        // Both names are in the same open folder, so the rename replaces the target in one step
        // and readers see the old contents or the new, never a part.
        if (::renameat(dirfd, tmp.c_str(), dirfd, name.c_str()) != 0) {
            int err = errno;
            ::unlinkat(dirfd, tmp.c_str(), 0);
            return Error::os(err).context("renaming " + text::quoted(tmp_path) + " -> " + text::quoted(parent / name));
        }
        return {};
    }
}

}  // namespace

Status atomic_write(const fs::path& target, std::string_view data) {
    if (!target.has_parent_path() || !target.has_filename()) return Error::msg("target has no parent");
    fs::path parent = target.parent_path();
    // Gathered deepest first and created in reverse. For /p/a/b/f with only /p present, the list
    // is /p/a/b, /p/a, and /p/a is made first.
    std::vector<fs::path> missing;
    for (fs::path a = parent; !a.empty(); a = a.parent_path()) {
        std::error_code ec;
        if (fs::is_directory(a, ec)) break;
        missing.push_back(a);
        if (a == a.root_path()) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (::mkdir(it->c_str(), 0777) != 0) {
            int err = errno;
            std::error_code ec;
            // A folder that another writer made in the meantime is as good as our own.
            if (!fs::is_directory(*it, ec)) return Error::os(err).context("creating " + text::quoted(parent));
        }
    }
    UniqueFd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return Error::os(errno).context("creating " + text::quoted(parent));
    return write_in(dir.get(), parent, target.filename().string(), data);
}

// Walks down one segment at a time, each opened relative to the descriptor before it and never
// through a link, so renaming a folder above can't divert the walk. An empty `rel_dir` yields the
// root itself. Folders made before a later step fails are left in place.
Result<UniqueFd> open_dir_beneath(const fs::path& root, std::string_view rel_dir, HostWrites* noted) {
    UniqueFd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return Error::os(errno);
    std::size_t pos = 0;
    while (pos < rel_dir.size()) {
        std::size_t end = rel_dir.find('/', pos);
        if (end == std::string_view::npos) end = rel_dir.size();
        std::string part(rel_dir.substr(pos, end - pos));
        pos = end + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") return Error::os(EINVAL);
        int fd = ::openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT) {
            const auto still = held_still(noted);
            // Remembers who made the folder: when mkdirat reports EEXIST, somebody else did, and
            // it must not be noted as the daemon's.
            const bool made = ::mkdirat(dir.get(), part.c_str(), 0777) == 0;
            if (!made && errno != EEXIST) return Error::os(errno);
            fd = ::openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd >= 0 && made && noted) noted->note(dir.get(), part, fd);
        }
        if (fd < 0) return Error::os(errno);
        dir.reset(fd);
    }
    return dir;
}

Status atomic_write_beneath(const fs::path& root, std::string_view rel, std::string_view data, HostWrites* noted) {
    const fs::path target = root / fs::path(std::string(rel));
    const fs::path parent = target.parent_path();
    auto slash = rel.rfind('/');
    // "a/b/c.tex" splits into the folder "a/b" and the name "c.tex"; without a slash the file goes
    // directly into the root. The joined paths above serve error messages only.
    std::string_view rel_dir = slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash);
    auto dir = open_dir_beneath(root, rel_dir, noted);
    if (!dir) return std::move(dir).error().context("creating " + text::quoted(parent));
    return write_in(dir->get(), parent, std::string(slash == std::string_view::npos ? rel : rel.substr(slash + 1)),
                    data, noted);
}

// ---- minimal delta ---------------------------------------------------------------------

namespace {
// True where a UTF-8 character may start: at the end of the text, or at a byte that is not a
// continuation byte (10xxxxxx).
bool boundary(std::string_view s, std::size_t i) {
    return i >= s.size() || (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80;
}
}  // namespace

// Offsets and lengths count bytes of the old text `o`: replacing `removed` bytes at `start` with
// `replacement` gives `n`. Both ends are moved back to character boundaries, so valid UTF-8 is
// never cut inside a character. Changing C3 A9 to C3 A8 shares one byte, but the prefix falls back
// to 0 and the whole two-byte character is replaced.
std::optional<Delta> minimal_delta(std::string_view o, std::string_view n) {
    if (o == n) return std::nullopt;
    std::size_t shorter = std::min(o.size(), n.size());
    std::size_t prefix = 0;
    while (prefix < shorter && o[prefix] == n[prefix]) ++prefix;
    while (prefix > 0 && !boundary(n, prefix)) --prefix;
    std::size_t suffix = 0;
    // Keeps the suffix from overlapping the prefix. From "aa" to "aaa" the prefix takes 2 bytes
    // and leaves no room for a suffix, giving start 2, removed 0 and replacement "a".
    std::size_t max_suffix = std::min(o.size() - prefix, n.size() - prefix);
    while (suffix < max_suffix && o[o.size() - 1 - suffix] == n[n.size() - 1 - suffix]) ++suffix;
    while (suffix > 0 && !boundary(n, n.size() - suffix)) --suffix;
    Delta d;
    d.start = prefix;
    d.replacement = std::string(n.substr(prefix, n.size() - suffix - prefix));
    d.removed = o.size() - prefix - suffix;
    return d;
}

}  // namespace vornd::mirror
