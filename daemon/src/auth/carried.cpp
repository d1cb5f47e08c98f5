/*
 * Sorts what is already in the build folder into files to delete, files to distrust and tool
 * outputs that may still be reused, then settles the reusable ones against what this job's TeX
 * asks for. take() fills the lists the other methods consult; note_written() has to run before
 * retire_unrequested(), because a request still listed in `held` does not count as made. Files
 * retire_unrequested() or drop_vetoed() returns have the form Discards::apply() takes: it deletes
 * them, or asks for a restart if the pass already read one. Deletions that fail end up in a list
 * held_files_error() turns into a message for the user.
 */
#include "carried.h"

#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "bibfiles.h"
#include "builddir.h"
#include "family.h"
#include "filelines.h"
#include "lines.h"
#include "pathx.h"
#include "sys.h"
#include "text.h"
#include "treewalk.h"

namespace vornd::auth {

namespace {

// Unicode lower case, one code point at a time (invalid bytes become U+FFFD).
std::string lower(std::string_view s) {
    // The result may differ in length from the input, both through U+FFFD replacements and through
    // case mapping, so an offset found in it must never be used on the original string.
    std::string in = text::lossy_utf8(s), out;
    out.reserve(in.size());
    for (std::int32_t i = 0; i < static_cast<std::int32_t>(in.size());) {
        UChar32 c;
        U8_NEXT(in.data(), i, static_cast<std::int32_t>(in.size()), c);
        if (c < 0) c = 0xFFFD;
        c = u_tolower(c);
        // c is a valid scalar value here (U+FFFD stands for what was not), so its
        // encoding always fits the four bytes.
        char buf[4];
        std::int32_t n = 0;
        U8_APPEND_UNSAFE(buf, n, c);
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

// Uses lstat, so a symbolic link counts as existing even when its target is gone.
bool lexists(const fs::path& p) {
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0;
}

// Unlike lexists this follows links, so a link to a regular file passes; a failed lookup reads as
// false.
bool is_regular(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

// Equality is derived from the family's own ordering: two paths are the same when neither sorts
// before the other.
bool same_path(const fs::path& a, const fs::path& b) { return !publish::path_less(a, b) && !publish::path_less(b, a); }

// A name ending in one of the suffixes; a three-character name counts only as ".fd".
bool has_suffix_list(std::string_view name, std::initializer_list<const char*> sufs) {
    if (name.size() == 3) return name == ".fd";
    for (const char* s : sufs)
        if (name.ends_with(s)) return true;
    return false;
}

// Any depth: each file is removed through its folder's descriptor.
void purge_walk(const fs::path& dir, const std::set<fs::path>& keep, unsigned& count) {
    treewalk::each_below(dir, [&](const treewalk::Place& e) {
        if (!S_ISREG(e.st.st_mode)) return;
        const std::string name = text::lossy_utf8(e.name);
        // Family files are left for CarriedToolFiles::take, which decides on them one by one.
        if (publish::is_aux_family(name)) return;
        if (!has_suffix_list(name,
                             {".tex", ".ltx", ".bib", ".bst", ".cls", ".sty", ".clo", ".def", ".fd",  ".cfg", ".ldf",
                              ".dtx", ".ins", ".bbx", ".cbx", ".lbx", ".dbx", ".csv", ".tsv", ".dat", ".lua", ".mst"}))
            return;
        // Matches on the full path, so the entries of `keep` must be built from the same `build`
        // prefix the walk starts with.
        if (keep.count(fs::path(e.path))) return;
        // A file that cannot be removed is passed over silently and is missing from the logged
        // count.
        if (::unlinkat(e.dir, e.name, 0) == 0) ++count;
    });
}

// Replaces only the last extension: "a.b.idx" with "ind" gives "a.b.ind".
std::string swap_ext(const fs::path& p, const char* ext) {
    fs::path q = p;
    q.replace_extension(ext);
    return pathx::slash(q);
}

}  // namespace

// The manifest is consulted only when the root lies in a subfolder; otherwise `keep` stays empty
// and every matching text input goes. Manifest lines that fail the relative-path check protect
// nothing.
void purge_carried_inputs(const fs::path& build, bool root_in_subdir) {
    std::set<fs::path> keep;
    if (root_in_subdir)
        for (const auto& line : sync_project_image::read_manifest(build))
            if (auto rel = pathx::checked_relative(line)) keep.insert(build / *rel);
    unsigned count = 0;
    purge_walk(build, keep, count);
    if (count)
        spdlog::info("removed {} text input(s) an earlier job wrote into build.tmp; this job regenerates what it needs",
                     count);
}

// A file that is already gone is a success of its own kind, so callers can tell "nothing to do"
// from a real deletion. unlink removes a link itself, not its target.
Result<Removal> remove_held(const fs::path& path) {
    if (::unlink(path.c_str()) == 0) return Removal::Removed;
    if (errno == ENOENT) return Removal::Absent;
    return Error::os(errno);
}

bool is_blx_name(std::string_view name, std::string_view base, std::string_view suffix) {
    const std::string tail = "-blx" + std::string(suffix);
    // The final +1 demands at least one digit and keeps the substr below from underflowing. With
    // base "main" and suffix ".aux", "main1-blx.aux" has 4 + 8 + 1 = 13 characters and passes,
    // while "main-blx.aux" has 12 and fails.
    if (!name.starts_with(base) || !name.ends_with(tail) || name.size() < base.size() + tail.size() + 1) return false;
    std::string_view digits = name.substr(base.size(), name.size() - base.size() - tail.size());
    return !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The double suffix needs its own case: cutting at the last dot would turn "main.run.xml" into
// "main.run", which matches no root. A name without a dot is its own stem.
std::string family_stem(std::string_view name) {
    if (name.ends_with(".run.xml")) return std::string(name.substr(0, name.size() - 8));
    std::size_t dot = name.rfind('.');
    return std::string(dot == std::string_view::npos ? name : name.substr(0, dot));
}

bool of_other_root(std::string_view name, const std::vector<std::string>& other_roots) {
    const std::string stem = family_stem(name);
    for (const auto& r : other_roots) {
        if (stem == r) return true;
        // <root><digits>-blx
        if (stem.size() > r.size() + 4 && stem.starts_with(r) && stem.ends_with("-blx")) {
            // For root "thesis" and stem "thesis2-blx", the middle part is 11 - 6 - 4 = 1
            // character, "2", so the file belongs to that root.
            std::string_view d = std::string_view(stem).substr(r.size(), stem.size() - r.size() - 4);
            if (!d.empty() && std::all_of(d.begin(), d.end(), [](char c) { return c >= '0' && c <= '9'; })) return true;
        }
    }
    return false;
}

// Gives the name as this job would spell it. For base "main", "Main.bbl" becomes "main.bbl" only
// if that spelling is not a separate entry in `known` yet can be found on disk, which means the
// file system treats both as one file. A name that merely starts with the base, such as
// "main2.bbl", comes back unchanged, so callers must compare the whole result.
std::optional<std::string> respelled_for_base(std::string_view name, std::string_view base,
                                              const std::set<std::string>& known,
                                              const std::function<bool(const std::string&)>& exists) {
    if (name.starts_with(base)) return std::string(name);
    const std::string lbase = lower(base);
    std::optional<std::size_t> cut;
    // Looks for the shortest prefix that equals the base in lower case instead of cutting at
    // base.size(), since a letter's two cases can differ in byte length. The end of the name is
    // tried as well.
    for (std::size_t i = 0; i <= name.size();) {
        if (lower(name.substr(0, i)) == lbase) {
            cut = i;
            break;
        }
        if (i == name.size()) break;
        std::size_t n = text::utf8_sequence_length(name, i);
        // Steps by whole characters, or by one byte where no sequence length is given, so the loop
        // moves on even over invalid text.
        i += n ? n : 1;
    }
    if (!cut) return std::nullopt;
    std::string candidate = std::string(base) + std::string(name.substr(*cut));
    if (known.count(candidate)) return std::nullopt;
    if (exists(candidate)) return candidate;
    return std::nullopt;
}

namespace {
// Takes each log at the top of the folder as the sign of a root compiled there. If the folder
// cannot be listed, the result is empty or partial, and files of roots not found are then treated
// as this job's.
std::vector<std::string> other_roots_of(const fs::path& build, std::string_view base) {
    std::vector<std::string> out;
    std::set<std::string> top;
    std::error_code ec;
    fs::directory_iterator it(build, ec), end;
    if (ec) return out;
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        std::error_code tec;
        // symlink_status does not follow links, so a linked log does not count as a root.
        if (fs::is_regular_file(it->symlink_status(tec))) top.insert(text::lossy_utf8(it->path().filename().string()));
    }
    auto exists = [&](const std::string& c) { return lexists(build / c); };
    const std::string own_log = std::string(base) + ".log";
    for (const auto& name : top) {
        if (!name.ends_with(".log")) continue;
        auto r = respelled_for_base(name, base, top, exists);
        // The job's own log is skipped in any spelling that reaches the same file; "main2.log" for
        // base "main" is kept as another root.
        if (r && *r == own_log) continue;
        out.push_back(name.substr(0, name.size() - 4));
    }
    // Cutting the suffix can change the order: "a-b.log" sorts before "a.log", but "a" sorts
    // before "a-b".
    std::sort(out.begin(), out.end());
    return out;
}
}  // namespace

// Deletes stale requests as a side effect, so it must run before this job's TeX writes its own;
// called later, it would remove fresh ones. Outputs are only recorded here and stay on disk.
CarriedToolFiles CarriedToolFiles::take(const fs::path& build, std::string_view base) {
    CarriedToolFiles c;
    const auto family = publish::family_files(build);
    std::set<std::string> known;
    for (const auto& f : family) known.insert(pathx::slash(f));
    c.other_roots = other_roots_of(build, base);
    auto exists = [&](const std::string& cand) { return lexists(build / cand); };
    const std::string b(base);
    for (const auto& f : family) {
        const std::string s = pathx::slash(f);
        const auto r = respelled_for_base(s, base, known, exists);
        const bool other = of_other_root(s, c.other_roots);
        // An .idx counts whatever its stem, since a document may name its indexes freely; .bcf and
        // -blx.aux files must carry the job base.
        const bool request = s.ends_with(".idx") || (r && (*r == b + ".bcf" || is_blx_name(*r, base, ".aux")));
        if (request) {
            // Stored under the job's spelling, because later lookups ask for names such as base +
            // ".bcf".
            const std::string name = r.value_or(s);
            // Another root's request stays on disk, but listing it as held keeps this job from
            // taking it for its own.
            if (other) {
                c.held.push_back(name);
                continue;
            }
            auto rm = remove_held(build / f);
            if (!rm) {
                spdlog::warn(
                    "could not remove {}, an earlier job's tool request ({}); the tool phase ignores it unless this "
                    "job's TeX writes it",
                    text::quoted(s), rm.error().message());
                c.held.push_back(name);
            } else {
                spdlog::info("removed {}, an earlier job's tool request", text::quoted(s));
            }
            continue;
        }
        const bool main_out = r && *r == b + ".bbl";
        const bool out = s.ends_with(".ind") || (r && is_blx_name(*r, base, ".bbl"));
        if (!main_out && !out) continue;
        // Another root's outputs are neither carried nor held, so nothing here discards them.
        if (other) continue;
        // The stand-in .bbl the daemon writes for a mismatched one is never a carried output.
        if (is_bbl_stand_in(build / f)) continue;
        // Keeps the spelling found on disk; `main_bbl` remembers which entry is the main
        // bibliography when that spelling differs from the base.
        c.taken.push_back(f);
        if (main_out) c.main_bbl = f;
    }
    return c;
}

// Asking for "main.bbl" also finds an entry listed as "Main.bbl" through `main_bbl`, so callers
// may use the job's spelling.
std::optional<std::size_t> CarriedToolFiles::position(const fs::path& path, std::string_view base) const {
    const bool main_name = pathx::slash(path) == std::string(base) + ".bbl";
    for (std::size_t i = 0; i < taken.size(); ++i) {
        if (same_path(taken[i], path)) return i;
        if (main_name && main_bbl && same_path(taken[i], *main_bbl)) return i;
    }
    return std::nullopt;
}

// Does nothing when the path is not carried. `main_bbl` stays set, which is harmless to lookups
// because it is only compared with entries still in `taken`.
void CarriedToolFiles::claim(const fs::path& path, std::string_view base) {
    if (auto i = position(path, base)) taken.erase(taken.begin() + static_cast<std::ptrdiff_t>(*i));
}

bool CarriedToolFiles::is_held(std::string_view name) const {
    const fs::path p{std::string(name)};
    return std::any_of(held.begin(), held.end(), [&](const std::string& h) { return same_path(fs::path(h), p); });
}

// When a pass writes a held "main.idx", the request becomes this job's own, and an existing
// "main.ind" joins `taken` so that it is judged like any carried output.
void CarriedToolFiles::note_written(const fs::path& build, std::string_view base,
                                    const std::vector<std::string>& names) {
    for (const auto& name : names) {
        const fs::path np{name};
        auto h =
            std::find_if(held.begin(), held.end(), [&](const std::string& x) { return same_path(fs::path(x), np); });
        if (h != held.end()) {
            held.erase(h);
            std::optional<std::string> output;
            if (name.ends_with(".idx"))
                output = swap_ext(np, "ind");
            else if (is_blx_name(name, base, ".aux"))
                output = swap_ext(np, "bbl");
            if (output) {
                auto rel = pathx::checked_relative(*output);
                const fs::path out{*output};
                if (rel && is_regular(build / *rel) &&
                    std::none_of(taken.begin(), taken.end(), [&](const fs::path& t) { return same_path(t, out); }) &&
                    !is_bbl_stand_in(build / *rel))
                    taken.push_back(out);
            }
        }
        // A file the pass wrote is this job's work, so it must leave `taken` or it could be
        // discarded as stale.
        if (auto i = position(np, base)) taken.erase(taken.begin() + static_cast<std::ptrdiff_t>(*i));
    }
}

std::vector<fs::path> CarriedToolFiles::drop_vetoed(const fs::path& build, const fs::path& path,
                                                    std::string_view base) {
    auto i = position(path, base);
    if (!i) return {};
    // Copied before the erase, which would leave a reference into the vector invalid. The caller
    // gets the on-disk spelling, not the one it asked with.
    fs::path entry = taken[*i];
    taken.erase(taken.begin() + static_cast<std::ptrdiff_t>(*i));
    if (lexists(build / entry)) return {entry};
    return {};
}

// Splits `taken` into outputs this job requests, which stay, and the rest, which are returned for
// discarding. The `retired` flag makes later calls return nothing until a new take().
std::vector<fs::path> CarriedToolFiles::retire_unrequested(
    const fs::path& build, std::string_view base, const std::vector<std::string>& bibdata,
    const std::function<std::optional<std::string>(std::string_view)>& format_version) {
    if (retired) return {};
    retired = true;
    // Existence alone is not enough: a held request is on disk too, but this job did not write it.
    auto made = [&](const std::string& req) {
        auto rel = pathx::checked_relative(req);
        return rel && is_regular(build / *rel) && !is_held(req);
    };
    // A .bcf decides first. Otherwise bibdata {"main-blx", "refs"} for base "main" means Biblatex
    // and {"refs"} means Plain; with no databases the want stays None and the main .bbl is given
    // up.
    enum class Want { None, Plain, Biblatex } want = Want::None;
    if (made(std::string(base) + ".bcf"))
        want = Want::Biblatex;
    else if (!bibdata.empty())
        want = std::find(bibdata.begin(), bibdata.end(), std::string(base) + "-blx") != bibdata.end() ? Want::Biblatex
                                                                                                      : Want::Plain;
    std::vector<fs::path> out, keep;
    for (const auto& e : taken) {
        bool kept = false;
        if (main_bbl && same_path(e, *main_bbl)) {
            auto bytes = sys::read_file(build / e);
            const bool versioned = bytes && format_version(*bytes).has_value();
            // The .bbl must be of the wanted kind: with a format version for Biblatex, without one
            // for Plain. An unreadable file counts as unversioned.
            kept = (want == Want::Biblatex && versioned) || (want == Want::Plain && !versioned);
        } else if (pathx::slash(e).ends_with(".ind")) {
            kept = made(swap_ext(e, "idx"));
        } else {
            // What remains are numbered files: "main1-blx.bbl" is kept only if this job made
            // "main1-blx.aux".
            kept = made(swap_ext(e, "aux"));
        }
        // An entry that is unwanted and already gone from disk drops out of both lists.
        if (kept)
            keep.push_back(e);
        else if (lexists(build / e))
            out.push_back(e);
    }
    taken = std::move(keep);
    return out;
}

bool log_reads(std::string_view log, std::string_view file_name) {
    const std::string needle = lower(file_name);
    if (needle.empty()) return false;
    for (std::string_view raw : lines::split(log)) {
        // TeX logs \openout for files it writes, so such a line is no evidence of reading.
        if (raw.find("\\openout") != std::string_view::npos) continue;
        const std::string line = lower(raw);
        for (std::size_t at = line.find(needle); at != std::string::npos; at = line.find(needle, at + 1)) {
            if (at == 0) continue;
            const char before = line[at - 1];
            // Requires a delimiter in front, so "main.bbl" is found in "(./main.bbl" but not in
            // "(./xmain.bbl". A rejected hit does not end the line's search; a later one may still
            // count.
            if (before != '"' && before != '(' && before != '/' && before != '\\') continue;
            const std::size_t after = at + needle.size();
            if (after == line.size()) return true;
            std::int32_t i = static_cast<std::int32_t>(after);
            UChar32 c;
            U8_NEXT(line.data(), i, static_cast<std::int32_t>(line.size()), c);
            if (c < 0) c = 0xFFFD;
            // A following letter, digit, "-" or "_" means a longer name, as in "main.bbl-old".
            // Decoding a whole code point makes this hold for non-ASCII letters too.
            if (u_isalpha(c) || u_isdigit(c) || c == '-' || c == '_') continue;
            return true;
        }
    }
    return false;
}

// All candidates are checked against the log before any is removed. One that was read makes the
// pass's result depend on stale output, so a restart is asked for and no file is touched.
void Discards::apply(const fs::path& build, const fs::path& log, const std::vector<fs::path>& candidates) {
    if (candidates.empty()) return;
    std::vector<std::string> names, file_names;
    for (const auto& c : candidates) {
        names.push_back(pathx::slash(c));
        file_names.push_back(text::lossy_utf8(c.filename().string()));
    }
    bool read = false;
    lines::for_each_line(log, [&](std::string_view line) {
        // Compares file names without their folders, so a read of the same name elsewhere also
        // causes a restart: a wasted pass rather than a stale result.
        for (const auto& f : file_names) read = read || log_reads(line, f);
    });
    if (read) {
        spdlog::info(
            "{}: an earlier job's tool output this job does not want, and this pass read it; the job starts again "
            "from an empty aux family",
            text::list_text(names));
        restart = true;
        return;
    }
    for (const auto& c : candidates) {
        auto rm = remove_held(build / c);
        if (!rm) {
            spdlog::warn("could not remove {}, an earlier job's tool output ({})", text::quoted(pathx::slash(c)),
                         rm.error().message());
            // The file is still there and may be read by later passes, so it is remembered for
            // held_files_error.
            held.push_back(c);
        } else if (*rm == Removal::Removed) {
            spdlog::info(
                "removed {}: an earlier job's tool output this job does not want (unread by this pass; a cold compile "
                "has none)",
                text::quoted(pathx::slash(c)));
            // Set only when a file really went; one that was already absent changes nothing for
            // the next pass.
            removed = true;
        }
    }
}

std::optional<TexError> held_files_error(const std::vector<fs::path>& held) {
    std::vector<std::string> names;
    for (const auto& h : held) names.push_back(pathx::slash(h));
    std::sort(names.begin(), names.end());
    // A file that resists removal after several passes is listed once for each, so duplicates are
    // dropped before the wording picks singular or plural.
    names.erase(std::unique(names.begin(), names.end()), names.end());
    if (names.empty()) return std::nullopt;
    const bool one = names.size() == 1;
    std::string joined, kinds;
    std::vector<std::string> seen;
    for (const auto& n : names) {
        if (!joined.empty()) joined += ", ";
        joined += n;
        std::string k = n.ends_with(".bbl")   ? "bibliography"
                        : n.ends_with(".ind") ? "index"
                                              : "cross-references, contents or lists";
        // Each kind is named once: "main.bbl" and "main.ind" give "bibliography and index",
        // however many files of either kind there are.
        if (std::find(seen.begin(), seen.end(), k) == seen.end()) seen.push_back(k);
    }
    for (const auto& k : seen) {
        if (!kinds.empty()) kinds += " and ";
        kinds += k;
    }
    const char* pron = one ? "it" : "them";
    TexError e;
    e.message = joined + (one ? " is" : " are") +
                " held open by another program and could not be removed: an earlier " + "compile wrote " + pron +
                ", so this PDF may show an out-of-date " + kinds + ". Compile again once " + "nothing holds " + pron +
                ".";
    return e;
}

}  // namespace vornd::auth
