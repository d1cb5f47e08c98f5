/*
 * A store of file families, one folder per key, where the key is a hash of the inputs.
 * gather_key_inputs collects those inputs and compute_key hashes them; lookup then finds an entry
 * and restore brings a target folder in line with it, while admit stores a new family and evicts
 * the entries unused for longest. Each entry's meta.json carries last_used_ms, which lookup
 * refreshes and entries sorts by. Entries are built in a staging folder and renamed into place, so
 * a key's folder appears complete.
 */
#include "citecache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <system_error>

#include "citehealth.h"
#include "family.h"
#include "fd.h"
#include "lines.h"
#include "pathx.h"
#include "sys.h"
#include "text.h"
#include "treewalk.h"

namespace vornd::citecache {

namespace lines = lines;

namespace {

// Wall-clock time, because the stamps are kept on disk and compared across runs; a clock set
// before 1970 gives 0.
std::uint64_t now_ms() {
    auto d = std::chrono::system_clock::now().time_since_epoch();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Touches only A to Z, so the result does not depend on the locale and the bytes of other
// characters stay as they are.
std::string lower_ascii(std::string s) {
    for (auto& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// Two FNV-1a 64 lanes over one stream.
struct TwoLanes {
    // The lanes differ only in their start value. The first is the standard FNV-1a offset basis,
    // the second the same number with its 32-bit halves swapped.
    publish::Fnv64 a{0xcbf29ce484222325ull};
    publish::Fnv64 b{0x84222325cbf29ce4ull};
    void raw(std::string_view s) {
        a.update(s);
        b.update(s);
    }
    void u64(std::uint64_t v) {
        a.update_u64le(v);
        b.update_u64le(v);
    }
    void text(std::string_view s) {
        // The length in front keeps neighbouring texts apart: "ab", "c" and "a", "bc" would
        // otherwise feed the same bytes.
        u64(s.size());
        raw(s);
    }
};

// Keys name folders in the store: only the 32 lowercase hex digits compute_key makes.
bool valid_key(const std::string& key) {
    // A key of this shape has no slash or dot, so it names one folder directly below the store and
    // cannot equal a staging name, which contains ".tmp-".
    return key.size() == 32 &&
           std::all_of(key.begin(), key.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

namespace scan_mirror_bib_inputs {
void walk(const fs::path& source_root, const fs::path& relative, std::vector<std::pair<std::string, std::string>>& bibs,
          std::vector<std::pair<std::string, std::string>>& bsts) {
    // Joining an empty path would append a trailing slash, so the root is passed as it is. The
    // callback returns true only for folders, and not for those named build, build.tmp or stream.
    treewalk::walk_below(relative.empty() ? source_root : source_root / relative, [&](const treewalk::Place& e) {
        // bibtex and biber find a database by its name.
        if (!treewalk::reachable(e.path)) return false;
        const std::string uname = text::lossy_utf8(e.name);
        if (S_ISDIR(e.st.st_mode)) return uname != "build" && uname != "build.tmp" && uname != "stream";
        if (!S_ISREG(e.st.st_mode)) return false;
        const std::string low = lower_ascii(uname);
        // The extension is compared in lower case, so REFS.BIB counts as a database.
        auto* into = low.ends_with(".bib") ? &bibs : low.ends_with(".bst") ? &bsts : nullptr;
        if (!into) return false;
        auto bytes = sys::read_file(e.path);
        // A file that cannot be read is left out, and the key is then made without it.
        if (!bytes) return false;
        into->emplace_back(publish::path_text(relative / e.rel()), std::move(bytes).value());
        return false;
    });
}
}  // namespace scan_mirror_bib_inputs

KeyInputs gather_key_inputs(const fs::path& family_dir, const fs::path& source_root, const std::string& root_name,
                            const std::string& engine_id) {
    KeyInputs k;
    k.root_name = root_name;
    k.engine_id = engine_id;
    const std::string aux = citehealth::read_family_cite_text(family_dir).aux;
    // The .bcf files are joined in the order family_files gives, each behind its name and a NUL
    // byte, so a renamed file changes the key too.
    for (const auto& rel : publish::family_files(family_dir)) {
        const std::string name = publish::path_text(rel);
        if (!name.ends_with(".bcf")) continue;
        auto bytes = sys::read_file(family_dir / rel);
        if (!bytes) continue;
        k.bcf += name;
        k.bcf += '\0';
        k.bcf += *bytes;
    }
    scan_mirror_bib_inputs::walk(source_root, fs::path(), k.bibs, k.bsts);
    // Sorted by path so that the key does not depend on the order in which the walk meets the
    // files. Styles and citations below keep the order of the aux text.
    auto by_path = [](const auto& x, const auto& y) { return x.first < y.first; };
    std::stable_sort(k.bibs.begin(), k.bibs.end(), by_path);
    std::stable_sort(k.bsts.begin(), k.bsts.end(), by_path);
    for (std::string_view line : lines::split(aux)) {
        line = lines::trim_start(line);
        if (!line.starts_with("\\bibstyle{")) continue;
        // 10 is the length of `\bibstyle{`. From `\bibstyle{plain}` the rest is `plain}`, the
        // brace is at 5 and the style is `plain`; without a closing brace the rest of the line is
        // taken.
        std::string_view rest = line.substr(10);
        std::size_t close = rest.find('}');
        std::string_view style = lines::trim(close == std::string_view::npos ? rest : rest.substr(0, close));
        if (!style.empty()) k.bibstyles.emplace_back(style);
    }
    for (std::string_view line : lines::split(aux)) {
        // Neither sorted nor stripped of repeats here, so citing the same works in another order
        // gives another key.
        for (auto& key : citehealth::cited_keys(lines::trim_start(line))) k.citations.push_back(std::move(key));
    }
    return k;
}

// The order of the fields and the tags between them are part of the key: changing either changes
// the keys, and entries already stored are no longer found.
std::string compute_key(const KeyInputs& in) {
    TwoLanes h;
    h.text(in.root_name);
    h.text(in.engine_id);
    for (const auto& [p, c] : in.bibs) {
        h.text(p);
        h.text(c);
    }
    // The number of files is not hashed, so the tag marks where one list ends: the same file
    // listed as .bst instead of .bib gives a different key.
    h.raw("|bst|");
    for (const auto& [p, c] : in.bsts) {
        h.text(p);
        h.text(c);
    }
    h.raw("|style|");
    for (const auto& s : in.bibstyles) h.text(s);
    h.raw("|bcf|");
    h.u64(in.bcf.size());
    h.raw(in.bcf);
    h.raw("|cite|");
    for (const auto& c : in.citations) h.text(c);
    // Two halves of 16 hex digits make the 32 that valid_key asks for.
    return publish::hex16(h.a.value()) + publish::hex16(h.b.value());
}

// A missing file and malformed JSON both give nullopt. The value may be valid JSON other than an
// object, so callers test is_object() before looking up members.
std::optional<nlohmann::json> read_meta(const fs::path& root, const std::string& name) {
    auto bytes = sys::read_file(root / name / "meta.json");
    if (!bytes) return std::nullopt;
    auto j = nlohmann::json::parse(*bytes, nullptr, false);
    if (j.is_discarded()) return std::nullopt;
    return j;
}

namespace {

Result<std::string> meta_text(const nlohmann::json& value) {
    try {
        // The replace handler substitutes bytes that are not valid UTF-8, where the default one
        // would throw.
        return value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
    } catch (const std::exception& e) {
        return Error::msg(e.what());
    }
}

// Writes rel/meta.json below the open folder `dir`, following no link.
Status write_meta_at(int dir, const std::string& rel, const nlohmann::json& value) {
    auto text = meta_text(value);
    if (!text) return std::move(text).error();
    // An empty `rel` means `dir` itself is the entry, as when admit fills its staging folder.
    auto parent = pathx::parent_beneath(dir, rel.empty() ? std::string("meta.json") : rel + "/meta.json");
    if (!parent) return std::move(parent).error().context("meta rename");
    return pathx::write_whole_at(parent->dir.get(), fs::path(rel), parent->name, *text).context("meta rename");
}

// The store's folder, made real below the session folder that holds it: a link planted
// in its place is replaced, never followed, before the store is written.
Result<pathx::Dir> open_store(const fs::path& root) { return pathx::real_dir_below(root.parent_path(), root); }

}  // namespace

// Goes by path, unlike write_meta_at, which starts from an open folder.
Status write_meta(const fs::path& dir, const nlohmann::json& value) {
    auto text = meta_text(value);
    if (!text) return std::move(text).error();
    return pathx::write_whole(dir / "meta.json", *text).context("meta rename");
}

// Whatever goes wrong on the way counts as a miss, not an error. A hit also writes: it stamps the
// entry as just used, which moves it to the end of the eviction order.
std::optional<Entry> lookup(const fs::path& root, const std::string& key) {
    if (!valid_key(key)) return std::nullopt;
    auto store = open_store(root);
    if (!store) return std::nullopt;
    auto meta = read_meta(root, key);
    if (!meta) return std::nullopt;
    std::error_code ec;
    const fs::path family = root / key / "family";
    // symlink_status does not follow links, so a link in place of the family folder is a miss.
    if (!fs::is_directory(fs::symlink_status(family, ec)) || ec) return std::nullopt;
    // Metadata that is not an object is replaced by an empty one so that it can be stamped; the
    // auth_id is then empty.
    if (!meta->is_object()) meta = nlohmann::json::object();
    std::string auth_id;
    if (auto it = meta->find("auth_id"); it != meta->end() && it->is_string()) auth_id = it->get<std::string>();
    (*meta)["last_used_ms"] = now_ms();
    (void)write_meta_at(store->fd.get(), key, *meta);
    // A failed stamp is ignored: the entry is still a hit and merely keeps its older place in the
    // eviction order.
    return Entry{key, family, auth_id};
}

Result<std::pair<std::vector<fs::path>, std::vector<fs::path>>> restore(const fs::path& family,
                                                                        const pathx::Dir& target,
                                                                        mirror::HostWrites* noted) {
    auto changed = publish::diff_family(family, target.path);
    auto removed = publish::dst_only_family(family, target.path);
    // With nothing to copy or remove, the lock is not taken at all.
    if (changed.empty() && removed.empty()) return std::make_pair(std::move(changed), std::move(removed));
    // A job may be running in the folder: what is put in place is the daemon's, noted before
    // a take-back of the job's writes can walk by it.
    std::unique_lock<std::mutex> still;
    // Held until the function returns, so it covers the copying, the notes and the removals.
    if (noted) still = noted->hold_still();
    auto published = publish::publish_files(family, target, changed);
    if (noted)
        for (const auto& name : changed)
            if (auto parent = pathx::parent_beneath(target.fd.get(), name.native())) {
                // O_PATH gives a handle on the directory entry without opening its content, and
                // O_NOFOLLOW keeps it on a link itself. A name that is not there is skipped.
                UniqueFd fd(::openat(parent->dir.get(), parent->name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
                if (fd) noted->note(parent->dir.get(), parent->name, fd.get());
            }
    // Checked only after the notes, because a publish that failed midway may already have put some
    // files in place.
    if (!published) return std::move(published).error();
    if (auto st = publish::remove_files(target, removed); !st) return std::move(st).error();
    return std::make_pair(std::move(changed), std::move(removed));
}

// Least recently used first. Names are not checked against valid_key, so a leftover staging folder
// that already has its meta.json is listed and can be evicted.
std::vector<std::pair<std::string, std::uint64_t>> entries(const fs::path& root) {
    std::vector<std::pair<std::string, std::uint64_t>> out;
    sys::for_each_entry(root, [&](const fs::directory_entry& e, fs::file_status st) {
        if (st.type() != fs::file_type::directory) return;
        const std::string name = e.path().filename().string();
        auto meta = read_meta(root, name);
        if (!meta) return;
        // An entry without a usable stamp counts as 0 and so sorts as the oldest.
        std::uint64_t used = 0;
        if (meta->is_object()) {
            auto f = meta->find("last_used_ms");
            if (f != meta->end() && f->is_number_unsigned()) used = f->get<std::uint64_t>();
        }
        out.emplace_back(name, used);
    });
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    return out;
}

Result<AdmitOutcome> admit(const fs::path& root, const std::string& key, const fs::path& family_dir,
                           const std::string& auth_id, std::uint64_t max_entries) {
    AdmitOutcome out;
    // A limit of zero turns storing off, and this is tested before the key, so a malformed key is
    // no error then.
    if (max_entries == 0) return out;
    if (!valid_key(key)) return Error::invalid_input("not a cite-store key: " + text::quoted(key));
    const auto files = publish::family_files(family_dir);
    if (files.empty()) return out;
    auto store = open_store(root);
    if (!store) return std::move(store).error().context(text::quoted(root));
    const int dir = store->fd.get();
    // The process id keeps two processes storing the same key out of each other's staging folder.
    const std::string staging = key + ".tmp-" + std::to_string(::getpid());
    // An earlier failed attempt of this process may have left the folder behind, and mkdirat would
    // then fail with EEXIST.
    if (auto st = pathx::remove_tree_at(dir, staging); !st) return std::move(st).error();
    if (::mkdirat(dir, staging.c_str(), 0777) != 0)
        return Error::os(errno).context("creating " + text::quoted(staging));
    // All files go in through this descriptor, so they land in the folder opened here even if its
    // name is changed meanwhile.
    UniqueFd staged(::openat(dir, staging.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!staged) return Error::os(errno).context("opening " + text::quoted(staging));
    nlohmann::json names = nlohmann::json::array();
    for (const auto& rel : files) {
        const std::string copy = "family/" + rel.native();
        const fs::path shown = root / staging / copy;
        auto bytes = sys::read_file(family_dir / rel);
        if (!bytes) return std::move(bytes).error().context("reading " + text::quoted(rel));
        auto parent = pathx::parent_beneath(staged.get(), copy, true);
        if (!parent) return std::move(parent).error().context("writing " + text::quoted(shown));
        if (auto st = pathx::write_whole_at(parent->dir.get(), shown.parent_path(), parent->name, *bytes); !st)
            return std::move(st).error().context("writing " + text::quoted(shown));
        names.push_back(publish::path_text(rel));
    }
    const std::uint64_t now = now_ms();
    nlohmann::json meta = nlohmann::json::object();
    meta["auth_id"] = auth_id;
    meta["created_ms"] = now;
    meta["files"] = names;
    meta["key"] = key;
    meta["last_used_ms"] = now;
    // Written after the files, so a folder abandoned while copying has no meta.json and does not
    // count as an entry.
    if (auto st = write_meta_at(staged.get(), "", meta); !st) return std::move(st).error();
    // renameat cannot replace a folder that is not empty, so the old entry goes first; a lookup
    // between the two steps sees a miss.
    if (auto st = pathx::remove_tree_at(dir, key); !st) return std::move(st).error();
    if (::renameat(dir, staging.c_str(), dir, key.c_str()) != 0) return Error::os(errno).context("activating snapshot");

    auto all = entries(root);
    if (all.size() > max_entries) {
        // The new entry is already counted. With 12 entries and a limit of 10, excess is 2 and the
        // entries at 0 and 1, the longest unused, are up for removal.
        const std::size_t excess = all.size() - static_cast<std::size_t>(max_entries);
        for (std::size_t i = 0; i < excess; ++i) {
            // The entry just stored is passed over, and no other is taken in its place.
            if (all[i].first == key) continue;
            (void)pathx::remove_tree_at(dir, all[i].first);
            out.evicted.push_back(all[i].first);
        }
    }
    out.admitted = true;
    return out;
}

}  // namespace vornd::citecache
