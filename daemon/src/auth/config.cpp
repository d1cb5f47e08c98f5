/*
 * Builds a job's AuthConfig from the environment, the PATH and the project's paths, and spells the
 * kpathsea search lists for its tools. new_with_engine finds the engine first, because the other
 * tools may be taken from that engine's real folder. Unusable environment values fall back to
 * defaults; a missing engine program is the one failure it returns. The search lists are put
 * together from kpse_search_entry, which gives a spelling kpathsea can read literally, or nothing,
 * in which case the folder is left out with a warning.
 */
#include "config.h"

#include <spdlog/spdlog.h>

#include <charconv>
#include <cstdlib>
#include <system_error>

#include "lines.h"
#include "pathx.h"
#include "sys.h"
#include "text.h"

namespace vornd::auth {

namespace {

// The program is what gets looked up and run, the name what is reported; they differ for Lualatex,
// found as dvilualatex but reported as lualatex.
struct EngineInfo {
    const char* override_var;
    const char* program;
    const char* name;
};
EngineInfo info(EngineKind k) {
    switch (k) {
        case EngineKind::Pdflatex: return {"VORN_AUTH_PDFLATEX", "pdflatex", "pdflatex"};
        case EngineKind::Lualatex: return {"VORN_AUTH_DVILUALATEX", "dvilualatex", "lualatex"};
        case EngineKind::Xelatex: break;
    }
    return {"VORN_AUTH_XELATEX", "xelatex", "xelatex"};
}

bool is_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

// The tool in the engine's own (real) folder, when it is a file there.
std::optional<fs::path> beside_engine(const fs::path& engine, std::string_view tool) {
    std::error_code ec;
    // Links are resolved first: for an engine at /usr/bin/xelatex that links to
    // /opt/tex/bin/xelatex, the tool is looked for in /opt/tex/bin.
    fs::path real = fs::canonical(engine, ec);
    if (ec) return std::nullopt;
    fs::path p = sys::program_in(real.parent_path(), tool);
    if (!is_file(p)) return std::nullopt;
    return p;
}

// PATH wins; the engine's folder helps when an override names an engine whose folder is not on
// PATH.
std::optional<fs::path> find_tool(const fs::path& engine, std::string_view tool) {
    if (auto p = sys::find_program(tool)) return p;
    return beside_engine(engine, tool);
}

// Unsigned decimal with an optional leading "+"; nothing on any other text or overflow.
template <class N>
std::optional<N> parse_unsigned(std::string_view s) {
    if (s.starts_with("+")) s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    for (char c : s)
        if (c < '0' || c > '9') return std::nullopt;
    N v{};
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // Overflow shows up here: 4294967296 read as 32 bits sets ec, so it gives nothing rather than
    // a wrapped number.
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

std::optional<fs::path> engine_program(EngineKind k) {
    EngineInfo e = info(k);
    if (auto p = env_tool_override(e.override_var, env_var(e.override_var))) return p;
    return sys::find_program(e.program);
}

fs::path real_or_given(const fs::path& p) {
    std::error_code ec;
    fs::path r = fs::canonical(p, ec);
    return ec ? p : r;
}

// Splits by component: "/a/b" gives "/", "a", "b", so two absolute paths share at least the first
// part.
std::vector<std::string> parts(const fs::path& p) {
    std::vector<std::string> out;
    for (const auto& c : p) out.push_back(c.native());
    return out;
}

bool has_kpse_meta(std::string_view s) { return s.find_first_of(":;${},") != std::string_view::npos; }

// The bound on what a job's tools write, from VORN_AUTH_WRITE_BOUND: tests lower it to see
// it at work on a few MiB. It can be neither raised nor turned off.
std::uint64_t write_bound_from(const std::optional<std::string>& value) {
    if (!value) return kWriteBound;
    const auto v = parse_unsigned<std::uint64_t>(lines::trim(*value));
    // Zero parses, but as a write_bound it would mean no bound at all, so it is refused like a
    // value above kWriteBound.
    if (v && *v != 0 && *v <= kWriteBound) return *v;
    spdlog::warn("invalid VORN_AUTH_WRITE_BOUND={} (expected bytes, from 1 to {}); using {}", text::quoted(*value),
                 kWriteBound, kWriteBound);
    return kWriteBound;
}

}  // namespace

const char* engine_name(EngineKind k) { return info(k).name; }

std::string cite_engine_id(EngineKind k) { return engine_name(k); }

// A variable set to empty text comes back as an empty string, not as absent; callers decide what
// blank means.
std::optional<std::string> env_var(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !text::is_valid_utf8(v)) return std::nullopt;
    return std::string(v);
}

// A blank value counts as unset and is not logged; a value that names no regular file is logged,
// and the caller goes on to search the PATH.
std::optional<fs::path> env_tool_override(std::string_view name, const std::optional<std::string>& value) {
    if (!value) return std::nullopt;
    std::string_view t = lines::trim(*value);
    if (t.empty()) return std::nullopt;
    if (is_file(fs::path(std::string(t)))) return fs::path(std::string(t));
    spdlog::warn("{}={} is not an existing file; falling back to PATH resolution", name, text::quoted(t));
    return std::nullopt;
}

// Zero is accepted as a value. "+90" gives 90, while "90s" is logged and gives def.
std::uint64_t env_timeout_secs(std::string_view name, const std::optional<std::string>& value, std::uint64_t def) {
    if (!value) return def;
    if (auto v = parse_unsigned<std::uint64_t>(lines::trim(*value))) return *v;
    spdlog::warn("invalid {}={} (expected integer seconds); using default {}s", name, text::quoted(*value), def);
    return def;
}

Result<AuthConfig> AuthConfig::new_with_engine(const fs::path& mirror, const fs::path& build_dir,
                                               const convtmp::Root& convert_tmp_root, const std::string& root,
                                               EngineKind engine) {
    AuthConfig c;
    auto eng = engine_program(engine);
    if (!eng) return Error::msg(std::string(info(engine).program) + " not found on PATH");
    // Must be set before the find_tool calls below, which fall back to this engine's folder.
    c.engine_path = *eng;
    // For Pdflatex one program serves both routes; Lualatex needs a second one, since engine_path
    // is dvilualatex. It stays empty for Xelatex, or when no lualatex is found, without failing.
    if (engine == EngineKind::Pdflatex) {
        c.native_engine_path = c.engine_path;
    } else if (engine == EngineKind::Lualatex) {
        c.native_engine_path = sys::find_program("lualatex");
        if (!c.native_engine_path) c.native_engine_path = beside_engine(c.engine_path, "lualatex");
    }
    fs::path root_parent = fs::path(root).parent_path();
    // With mirror /m, "chapters/main.tex" gives /m/chapters. For "main.tex" the parent is empty,
    // and joining it would leave a trailing slash, so the mirror is used as it is.
    c.root_dir = root_parent.empty() ? mirror : mirror / root_parent;
    c.mirror = mirror;
    c.build_dir = build_dir;
    c.convert_tmp_root = convert_tmp_root;
    c.root = root;
    if (auto raw = env_var("VORN_EXTRA_PASSES")) c.extra_passes = parse_unsigned<std::uint32_t>(*raw).value_or(3);
    c.pass_timeout = std::chrono::seconds(env_timeout_secs("VORN_PASS_TIMEOUT_SECS", env_var("VORN_PASS_TIMEOUT_SECS"), 600));
    c.job_timeout = std::chrono::seconds(env_timeout_secs("VORN_JOB_TIMEOUT_SECS", env_var("VORN_JOB_TIMEOUT_SECS"), 1800));
    c.xdvipdfmx = find_tool(c.engine_path, "xdvipdfmx");
    c.dvipdfmx = find_tool(c.engine_path, "dvipdfmx");
    c.bibtex = find_tool(c.engine_path, "bibtex");
    c.biber = find_tool(c.engine_path, "biber");
    c.makeindex = find_tool(c.engine_path, "makeindex");
    c.kpsewhich = find_tool(c.engine_path, "kpsewhich");
    c.page_ceiling = env_timeout_secs("VORN_DVI_PAGE_CEILING", env_var("VORN_DVI_PAGE_CEILING"), 50000);
    c.write_bound = write_bound_from(env_var("VORN_AUTH_WRITE_BOUND"));
    if (auto v = env_var("VORND_PDFLATEX_DVI")) c.pdflatex_dvi = lines::trim(*v) == "1";
    // The two switches default opposite ways: pdflatex_dvi needs "1" to go on, best_effort needs
    // exactly "0" to go off.
    if (auto v = env_var("VORND_BEST_EFFORT")) c.best_effort = *v != "0";
    c.engine = engine;
    return c;
}

std::string AuthConfig::base() const {
    fs::path r(root);
    if (r.has_stem() && !r.stem().empty()) return text::lossy_utf8(r.stem().native());
    return root;
}

// Prefers the absolute spelling; if that has a metacharacter, tries a relative one, which drops
// the shared leading folders. From /d/a,b/p/.vornd/build, the folder /d/a,b/p shares four parts,
// leaving two steps up: "../..". The folder is compared as given, while seen_from is resolved
// first.
std::optional<std::string> kpse_search_entry(const fs::path& dir, const fs::path& seen_from) {
    std::string abs = pathx::slash(dir);
    if (!has_kpse_meta(abs)) return abs;
    const auto from = parts(real_or_given(seen_from));
    const auto to = parts(dir);
    std::size_t k = 0;
    while (k < from.size() && k < to.size() && from[k] == to[k]) ++k;
    if (k == 0) return std::nullopt;
    fs::path rel;
    for (std::size_t i = k; i < from.size(); ++i) rel /= "..";
    for (std::size_t i = k; i < to.size(); ++i) rel /= to[i];
    std::string out = rel.empty() ? "." : pathx::slash(rel);
    // A metacharacter below the shared folders survives in the relative spelling too, so no usable
    // entry exists.
    if (has_kpse_meta(out)) return std::nullopt;
    return out;
}

// With dir /p first and nothing inherited the value is "/p:.:", otherwise ".:/p:". The closing
// colon matters: kpathsea puts its default path in place of the empty element, so the system's TeX
// files stay reachable. An inherited value takes that place.
std::string texinputs_for(const fs::path& dir, bool dir_first, const fs::path& seen_from) {
    const fs::path d = real_or_given(dir);
    std::optional<std::string> inherited = env_var("TEXINPUTS");
    if (inherited && lines::trim(*inherited).empty()) inherited.reset();
    std::string value;
    if (auto entry = kpse_search_entry(d, seen_from)) {
        value = dir_first ? *entry + ":.:" : ".:" + *entry + ":";
    } else {
        spdlog::warn(
            "TEXINPUTS: project root {}, seen from {}, has a kpathsea metacharacter (one of : ; $ {{ }} ,) in both its "
            "absolute and its relative spelling; not added to the search path \u2014 a root file in a subfolder will "
            "not see project-root-relative inputs in this state dir",
            text::quoted(d), text::quoted(seen_from));
        value = ".:";
    }
    if (inherited) value += *inherited;
    return value;
}

// Each entry ends in a colon, in the order given: /a and /b give "/a:/b:". No usable folder gives
// an empty string.
std::string kpse_entries(const std::vector<fs::path>& dirs, const fs::path& seen_from) {
    std::string out;
    for (const auto& d : dirs) {
        if (auto e = kpse_search_entry(d, seen_from)) {
            out += *e + ":";
        } else {
            spdlog::warn(
                "BIBINPUTS: {}, seen from {}, has a kpathsea metacharacter (one of : ; $ {{ }} ,) in both its absolute "
                "and its relative spelling; not added",
                text::quoted(d), text::quoted(seen_from));
        }
    }
    return out;
}

std::vector<fs::path> bib_search_dirs(const fs::path& first, const fs::path& second) {
    if (parts(first) == parts(second)) return {first};
    return {first, second};
}

// Looks in the opposite order to find_tool: the kpsewhich beside xelatex comes before the one on
// PATH, so the answers come from that engine's own installation where possible.
std::optional<fs::path> xelatex_kpsewhich() {
    if (auto x = engine_program(EngineKind::Xelatex))
        if (auto k = beside_engine(*x, "kpsewhich")) return k;
    return sys::find_program("kpsewhich");
}

void remove_stale_file(const fs::path& path) {
    std::error_code ec;
    fs::remove(path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory)
        spdlog::warn("could not remove {}: {}", text::quoted(path), ec.message());
}

void remove_stale_entry(const fs::path& path) {
    std::error_code ec;
    // The status is of the entry itself, so a link to a folder is removed as a link and its target
    // is left alone. A missing entry also goes this way, silently.
    if (fs::symlink_status(path, ec).type() != fs::file_type::directory) return remove_stale_file(path);
    if (auto removed = pathx::remove_tree(path); !removed)
        spdlog::warn("could not remove {}: {}", text::quoted(path), removed.error().chain_text());
}

fs::path shiplog_path(const fs::path& dir, std::string_view auth_id) {
    return dir / ("vornd-shiplog-" + std::string(auth_id) + ".txt");
}

}  // namespace vornd::auth
