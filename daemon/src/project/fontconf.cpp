/*
 * Gives the preview engine a fontconfig configuration whose paths are in the form engine_path
 * produces, and prints where it lies. for_preview reads the flags and finds kpsewhich;
 * for_preview_with then translates TeX Live's fonts.conf or, if there is none, writes a fallback
 * naming the system's configuration and TeX Live's font folders. Translation is recursive:
 * translate_text rewrites path elements, include_value writes translated copies of what an include
 * names, and translate_file leads back to translate_text. One Context runs through it all, holding
 * the file numbering, the nesting depth and the map from source to copy that stops include cycles.
 */
#include "fontconf.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <ostream>
#include <set>
#include <sstream>
#include <vector>

#include <re2/re2.h>
#include <spdlog/spdlog.h>

#include "config.h"
#include "fd.h"
#include "pathx.h"
#include "spawn.h"
#include "sys.h"
#include "text.h"

namespace vornd::fontconf {

namespace fs = std::filesystem;

namespace {

bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The slash after the colon is required: C:/fonts is a drive path, while C: and C:fonts are not.
bool is_drive_path(std::string_view c) {
    return c.size() >= 3 && ascii_letter(c[0]) && c[1] == ':' && (c[2] == '/' || c[2] == '\\');
}

// Bytes that are not UTF-8 are replaced, so the result suits messages and configuration text but
// may no longer name the same file.
std::string path_text(const fs::path& p) { return text::lossy_utf8(p.native()); }

// The explicit string_view selects the text overload of engine_path; the path overload calls this
// function, so going there would never end.
std::string engine_text(const fs::path& p) { return engine_path(std::string_view(path_text(p))); }

// The whole file, which must be UTF-8.
Result<std::string> read_utf8(const fs::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return Error::os(errno).context("reading " + text::quoted(path));
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Error::os(errno).context("reading " + text::quoted(path));
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    // Lossy decoding changes the text only if some byte sequence was invalid, so comparing the two
    // is the validity test.
    if (text::lossy_utf8(out) != out)
        return Error::invalid_input(path_text(path) + ": stream did not contain valid UTF-8");
    return out;
}

bool regular_file(const fs::path& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool directory(const fs::path& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The value of a dir, cachedir or glob element with trimmed content `c`.
std::string path_value(std::string_view name, std::string_view c, const fs::path& base, const Context& ctx) {
    // An empty element names the base folder itself: with base /etc/fonts the value is
    // /etc/fonts/. An empty glob stays empty.
    if (c.empty()) return name == "glob" ? std::string() : engine_text(base / "");
    if (c.front() == '/' || c.front() == '\\') return engine_path(c);
    // With home /home/u, ~/fonts becomes /home/u/fonts; with no home known the text stays as
    // written.
    if (c.front() == '~') return ctx.home ? engine_path(std::string_view(*ctx.home + std::string(c.substr(1)))) : std::string(c);
    if (c.front() == '$') return std::string(c);
    if (is_drive_path(c)) return engine_path(c);
    // A relative dir such as local under /etc/fonts becomes /etc/fonts/local, while a relative
    // glob is a pattern and is not joined to the folder.
    return name == "glob" ? std::string(c) : engine_text(base / std::string(c));
}

// The depth is lowered again on failure as well as success, so it counts nesting only; files
// included side by side do not add up.
Result<std::string> translate_file(const fs::path& src, const fs::path& base, Context& ctx) {
    auto text = read_utf8(src);
    if (!text) return std::move(text).error();
    ++ctx.depth;
    auto out = translate_text(*text, base, ctx);
    --ctx.depth;
    return out;
}

// The value of an include element with trimmed content `c`; translates what it names.
Result<std::string> include_value(std::string_view c, const fs::path& base, Context& ctx) {
    std::string p;
    // Relative and empty contents are taken from the including file's folder, so an empty include
    // names that folder. A leading ~ without a known home falls through to the last branch and is
    // used literally.
    if (c.empty() || !(c.front() == '/' || c.front() == '\\' || is_drive_path(c) || c.front() == '~'))
        p = path_text(base / std::string(c));
    else if (c.front() == '~' && ctx.home)
        p = *ctx.home + std::string(c.substr(1));
    else
        p = std::string(c);
    // The number is taken before it is known whether a file will be written, so the names can have
    // gaps: if a missing include takes 3, the next one translated is include-4.conf.
    const std::uint64_t n = ctx.counter++;
    const fs::path P(p);
    const bool is_dir = directory(P);
    const bool is_file = !is_dir && regular_file(P);
    // A missing target is no error here. The include keeps its attributes, ignore_missing among
    // them, so fontconfig decides what its absence means.
    if (!is_dir && !is_file) return engine_path(std::string_view(p));

    std::error_code ec;
    fs::path canon = fs::canonical(P, ec);
    if (ec) return Error::os(ec.value()).context("resolving " + text::quoted(P));
    // The key is the canonical path, so links to one file share a single copy. The lookup comes
    // before the depth check, so a target already known is answered at any depth.
    if (auto it = ctx.translated.find(canon); it != ctx.translated.end()) return it->second;
    if (ctx.depth >= MAX_INCLUDE_DEPTH)
        return Error::invalid_input("includes nested deeper than " + std::to_string(MAX_INCLUDE_DEPTH) + " at " +
                                    text::quoted(P));

    if (is_file) {
        const fs::path out = ctx.out_dir / ("include-" + std::to_string(n) + ".conf");
        std::string value = engine_text(out);
        // Entered before the contents are translated: a file that includes itself, directly or
        // through others, finds this entry and gets the copy's path instead of recursing.
        ctx.translated.emplace(canon, value);
        fs::path parent = P.parent_path();
        // The base is the folder of the path as the include named it, not of the resolved target,
        // so relative names inside a linked file start from the link's folder.
        auto t = translate_file(P, parent.empty() ? fs::path(".") : parent, ctx);
        if (!t) return std::move(t).error();
        if (auto w = write_if_changed(out, *t); !w) return std::move(w).error();
        return value;
    }

    const fs::path out = ctx.out_dir / ("include-" + std::to_string(n) + ".d");
    if (auto made = sys::create_dir_all(out, 0777); !made) return std::move(made).error();
    std::string value = engine_text(out);
    // As with a file, the folder is entered first, so an entry that includes its own folder is
    // pointed at the copy.
    ctx.translated.emplace(canon, value);
    std::vector<std::string> names;
    {
        DIR* d = ::opendir(P.c_str());
        if (!d) return Error::os(errno).context("listing " + text::quoted(P));
        while (dirent* e = ::readdir(d)) {
            std::string name = e->d_name;
            std::string shown = text::lossy_utf8(name);
            // The test uses the decoded text, but the name kept has its original bytes, which are
            // needed to open the file.
            if (shown.size() >= 5 && shown.ends_with(".conf")) names.push_back(std::move(name));
        }
        ::closedir(d);
    }
    // readdir gives no fixed order. Sorting makes nested includes draw the same numbers on each
    // run over unchanged input, so their copies keep their names and write_if_changed can find
    // them unchanged.
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
        const fs::path entry = P / name;
        // Folders and dangling links can also end in .conf and are passed over.
        if (!regular_file(entry)) continue;
        auto t = translate_file(entry, P, ctx);
        if (!t) return std::move(t).error();
        // The copy keeps the entry's own name, on which fontconfig's reading order within a folder
        // depends.
        if (auto w = write_if_changed(out / name, *t); !w) return std::move(w).error();
    }
    return value;
}

}  // namespace

// Turns backslashes into slashes and gives drive and network paths a rooted form: C:\texmf\fonts
// becomes /c/texmf/fonts, a bare C: becomes /c/, and //server/share becomes /unc/server/share. A
// drive letter followed by anything but a slash, as in C:fonts, is not converted.
std::string engine_path(std::string_view in) {
    std::string p(in);
    std::replace(p.begin(), p.end(), '\\', '/');
    if (p.size() > 1 && ascii_letter(p[0]) && p[1] == ':' && (p.size() == 2 || p[2] == '/')) {
        std::string out = "/";
        // Setting bit 0x20 lowers an ASCII letter, 0x43 (C) to 0x63 (c); the test above has made
        // sure it is a letter.
        out += static_cast<char>(p[0] | 0x20);
        out += p.size() == 2 ? std::string("/") : p.substr(2);
        return out;
    }
    if (p.starts_with("//")) return "/unc/" + p.substr(2);
    return p;
}

fs::path engine_path(const fs::path& p) { return fs::path(engine_text(p)); }

// Copies the text through and replaces only the contents of the matched path elements, so
// everything else in the configuration keeps its exact bytes. The first include that fails ends
// the whole translation.
Result<std::string> translate_text(std::string_view text, const fs::path& base, Context& ctx) {
    // The comment alternative consumes a whole comment at once, so an element commented out inside
    // it is not rewritten. RE2 has no backreferences, so the closing name is captured apart and
    // compared in the loop.
    static const RE2 re(
        R"((?s)<!--.*?-->|<(dir|cachedir|include|glob)(\s[^>]*)?>([^<]*)</(dir|cachedir|include|glob)>)");
    std::string out;
    out.reserve(text.size() + 256);
    // The slots are the whole match, the opening name, the attributes, the content and the closing
    // name.
    re2::StringPiece m[5];
    std::size_t pos = 0;
    while (pos <= text.size() &&
           re.Match(re2::StringPiece(text.data(), text.size()), pos, text.size(), RE2::UNANCHORED, m, 5)) {
        // The match pieces point into the input, so subtracting the pointers gives the offset.
        const std::size_t start = static_cast<std::size_t>(m[0].data() - text.data());
        const std::size_t end = start + m[0].size();
        out.append(text.substr(pos, start - pos));
        pos = end;
        std::string_view whole(m[0].data(), m[0].size());
        // RE2 gives a group that took no part in the match a null pointer, which tells the two
        // alternatives apart.
        if (m[1].data() == nullptr) {  // a comment
            out.append(whole);
            continue;
        }
        std::string_view name(m[1].data(), m[1].size());
        std::string_view attrs = m[2].data() ? std::string_view(m[2].data(), m[2].size()) : std::string_view();
        std::string_view closing(m[4].data(), m[4].size());
        // A prefix attribute changes what fontconfig resolves the path against, so joining it to
        // the base here would name another place.
        if (name != closing || attrs.find("prefix") != std::string_view::npos) {
            out.append(whole);
            continue;
        }
        std::string_view c = cli::trim(std::string_view(m[3].data(), m[3].size()));
        std::string value;
        if (name == "include") {
            auto v = include_value(c, base, ctx);
            if (!v) return std::move(v).error();
            value = std::move(*v);
        } else {
            value = path_value(name, c, base, ctx);
        }
        // The attributes go back with their leading space as captured; only the content between
        // the tags changes.
        out += '<';
        out += name;
        out += attrs;
        out += '>';
        out += value;
        out += "</";
        out += name;
        out += '>';
        if (m[0].empty()) ++pos;  // never: every alternative consumes text
    }
    // What follows the last match, or the whole text if nothing matched.
    if (pos < text.size()) out.append(text.substr(pos));
    return out;
}

// True means the file was replaced; false means its text was already right, or that the old file
// stayed because the rename failed. An old file that cannot be read as UTF-8 counts as different.
Result<bool> write_if_changed(const fs::path& path, std::string_view text) {
    if (auto old = read_utf8(path); old && *old == text) return false;

    fs::path dir = path.parent_path();
    if (dir.empty()) dir = ".";
    UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dfd) return Error::os(errno).context("opening " + text::quoted(dir));

    // Reached through the folder's descriptor, so a swapped folder path redirects neither
    // the temporary nor its rename. Not flushed: each run compares the file with what it
    // would write, so one that a crash left cut short is written again by the next.
    const std::string name = path.filename().native();
    auto tmp = pathx::write_sibling_at(dfd.get(), dir, name, text, 0666, pathx::Flush::no);
    if (!tmp) return std::move(tmp).error();
    if (::renameat(dfd.get(), tmp->c_str(), dfd.get(), name.c_str()) == 0) return true;
    // Saved at once, because unlinkat may overwrite errno.
    int err = errno;
    ::unlinkat(dfd.get(), tmp->c_str(), 0);
    // An existing regular file is still usable, so a failed rename costs only a warning; without
    // one there is nothing to fall back on and the error goes up.
    if (regular_file(path)) {
        spdlog::warn("preview fonts: {} kept, not replaced: {}", path_text(path), Error::os(err).chain_text());
        return false;
    }
    return Error::os(err).context("renaming over " + text::quoted(path));
}

// Reduces a kpathsea search path to the existing absolute folders, in order and without repeats.
// If /a and /b exist, !!/a//:/a:.:/b gives /a and /b: the marks and trailing slashes go, the
// second /a is a repeat and the dot is relative.
std::vector<fs::path> search_path_dirs(std::string_view path) {
    std::vector<fs::path> out;
    std::set<fs::path> seen;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t colon = path.find(':', start);
        std::string entry(path.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
        // One past the end is what stops the loop; an empty entry after a final colon is still
        // visited and then skipped.
        start = colon == std::string_view::npos ? path.size() + 1 : colon + 1;
        entry = std::string(cli::trim(entry));
        // In kpathsea a leading !! means that only ls-R is consulted; it is not part of the
        // folder's name.
        if (entry.starts_with("!!")) entry.erase(0, 2);
        while (entry.size() > 1 && entry.back() == '/') entry.pop_back();
        if (entry.empty() || entry.front() != '/') continue;
        fs::path p(entry);
        if (!directory(p) || !seen.insert(p).second) continue;
        out.push_back(std::move(p));
    }
    return out;
}

std::string fallback_text(const std::optional<fs::path>& system_conf, const std::vector<fs::path>& font_dirs,
                          const fs::path& cache_dir) {
    std::string t =
        "<?xml version=\"1.0\"?>\n"
        "<!DOCTYPE fontconfig SYSTEM \"urn:fontconfig:fonts.dtd\">\n"
        "<!-- vornd: TeX Live keeps no fonts.conf here; the system's configuration and TeX Live's font folders -->\n"
        "<fontconfig>\n";
    // Listed first, so fontconfig writes its caches of these folders into the state directory.
    t += "<cachedir>" + engine_text(cache_dir) + "</cachedir>\n";
    // ignore_missing lets the configuration load even if the system's file has gone by then.
    if (system_conf) t += "<include ignore_missing=\"yes\">" + engine_text(*system_conf) + "</include>\n";
    for (const auto& d : font_dirs) t += "<dir>" + engine_text(d) + "</dir>\n";
    t += "</fontconfig>\n";
    return t;
}

namespace {

// Runs kpsewhich with one argument; its standard output, trimmed (the status is not looked at).
Result<std::string> kpse(const fs::path& kpsewhich, const std::string& arg) {
    spawn::Command cmd(kpsewhich);
    // Standard error is discarded and standard input is empty, so the tool can neither wait for
    // input nor mix messages into the answer.
    cmd.arg(arg).std_in(spawn::Stdio::null()).std_out(spawn::Stdio::piped()).std_err(spawn::Stdio::null());
    auto child = spawn::command(cmd);
    if (!child) return std::move(child).error();
    auto out = spawn::wait_with_output(*child);
    if (!out) return std::move(out).error();
    return std::string(cli::trim(text::lossy_utf8(out->out)));
}

constexpr const char* FAILED = "[vornd] preview-fonts-conf: no TeX Live fonts.conf translated (see the log)";

const fs::path SYSTEM_CONF = "/etc/fonts/fonts.conf";

// Returns the translated main file as text and leaves writing it to the caller; the copies of its
// includes are written on the way.
Result<std::string> translated_conf(const fs::path& src, const fs::path& out_dir, const fs::path& cache) {
    if (auto made = sys::create_dir_all(out_dir, 0777); !made) return std::move(made).error();
    auto text = read_utf8(src);
    if (!text) return std::move(text).error();
    Context ctx;
    ctx.out_dir = out_dir;
    // USERPROFILE wins over HOME when both are set; with neither, paths starting with ~ are not
    // expanded.
    if (auto v = cli::env_raw("USERPROFILE")) ctx.home = text::lossy_utf8(*v);
    else if (auto h = cli::env_raw("HOME")) ctx.home = text::lossy_utf8(*h);
    std::error_code ec;
    // The main file is entered under its final name, so an include leading back to it points at
    // the finished fonts.conf instead of making a numbered copy.
    if (fs::path canon = fs::canonical(src, ec); !ec) ctx.translated.emplace(canon, engine_text(out_dir / "fonts.conf"));
    fs::path parent = src.parent_path();
    auto t = translate_text(*text, parent.empty() ? fs::path(".") : parent, ctx);
    if (!t) return std::move(t).error();
    const std::string tag = "<fontconfig>";
    std::size_t at = t->find(tag);
    if (at == std::string::npos) return Error::invalid_input(path_text(src) + ": no <fontconfig> element");
    // Placed right after the opening tag, so this folder comes before any cachedir the file itself
    // lists.
    t->insert(at + tag.size(), "\n<!-- vornd: the cache directory TeX Live's fontconfig has built in -->\n<cachedir>" +
                                   engine_text(cache) + "</cachedir>\n");
    return t;
}

}  // namespace

// Returns 0 after printing the configuration's path on standard output, or 1 after the FAILED line
// on standard error.
int for_preview_with(const fs::path& kpsewhich, const fs::path& state_dir, const Io& io) {
    auto fail = [&] {
        io.err << FAILED << '\n';
        io.err.flush();
        return 1;
    };
    auto var = kpse(kpsewhich, "-var-value=TEXMFSYSVAR");
    if (!var) return fail();
    if (var->empty()) {
        spdlog::warn("preview fonts: kpsewhich names no TEXMFSYSVAR");
        return fail();
    }
    const fs::path sysvar(*var);
    const fs::path src = sysvar / "fonts" / "conf" / "fonts.conf";
    const fs::path out_dir = state_dir / "fontconfig";
    const fs::path target = out_dir / "fonts.conf";

    std::error_code ec;
    // The fallback is only for a file known to be absent. If the lookup itself fails, for instance
    // for lack of permission, the translation branch is taken and its read reports the error.
    if (!fs::exists(src, ec) && !ec) {
        // No fonts.conf in TeX Live's variable tree: include the system's configuration
        // and add TeX Live's own OpenType and TrueType folders.
        std::vector<fs::path> dirs;
        // search_path_dirs drops repeats within one path; this set also drops folders common to
        // both formats.
        std::set<fs::path> seen;
        for (const char* format : {"opentype fonts", "truetype fonts"}) {
            auto path = kpse(kpsewhich, std::string("-show-path=") + format);
            if (!path) return fail();
            for (auto& d : search_path_dirs(*path))
                if (seen.insert(d).second) dirs.push_back(std::move(d));
        }
        std::optional<fs::path> system_conf;
        if (regular_file(SYSTEM_CONF)) system_conf = SYSTEM_CONF;
        // Both steps return through one Status, so either failure gets the same warning below.
        // Creating the cache folder also creates out_dir above it.
        auto written = [&]() -> Status {
            if (auto made = sys::create_dir_all(out_dir / "cache", 0777); !made) return std::move(made).error();
            if (auto w = write_if_changed(target, fallback_text(system_conf, dirs, out_dir / "cache")); !w)
                return std::move(w).error();
            return {};
        }();
        if (!written) {
            spdlog::warn("preview fonts: {} not written: {}", path_text(target), written.error().chain_text());
            return fail();
        }
    } else {
        // Here the cache is the one in TeX Live's variable tree, not the one in the state
        // directory that the fallback uses.
        auto t = translated_conf(src, out_dir, sysvar / "fonts" / "cache");
        // Only an error counts as failure; false from write_if_changed still means a usable file
        // is in place.
        Result<bool> w = t ? write_if_changed(target, *t) : Result<bool>(std::move(t).error());
        if (!w) {
            spdlog::warn("preview fonts: {} not translated: {}", path_text(src), w.error().chain_text());
            return fail();
        }
    }
    // Printed only once the file is in place, and alone on standard output, so a caller can take
    // the output as the path.
    io.out << engine_text(target) << '\n';
    io.out.flush();
    return 0;
}

// A bad flag or a missing value comes back as an error, whereas a missing kpsewhich is a normal
// return of status 1. If --state-dir is repeated, the last one counts.
Result<int> for_preview(const Args& args, const Io& io) {
    fs::path state = default_state_dir();
    cli::ArgCursor cur(args);
    while (!cur.done()) {
        const std::string& a = cur.next();
        if (a == "--state-dir") {
            auto v = cur.value();
            if (!v) return std::move(v).error();
            state = *v;
        } else {
            return Error::msg("unknown preview-fonts-conf flag " + a);
        }
    }
    auto abs = absolute_state_dir(state);
    if (!abs) return std::move(abs).error();
    auto k = auth::xelatex_kpsewhich();
    if (!k) {
        spdlog::warn("preview fonts: no kpsewhich beside the xelatex the compile runs, nor on PATH");
        io.err << FAILED << '\n';
        io.err.flush();
        return 1;
    }
    return for_preview_with(*k, *abs, io);
}

}  // namespace vornd::fontconf
