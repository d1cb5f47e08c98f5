/*
 * Decides whether an external tool may be skipped because its inputs and its earlier outputs are
 * both unchanged. The inputs are gathered as an ordered list of facts (texts, file digests, file
 * stamps, or a note that something could not be fingerprinted), which is hashed for the comparison
 * and also kept whole, so that the first difference can be named. A caller builds the key, asks
 * `decide`, runs the tool when that returns true, and then hands the same key to `ran`, which
 * stores it with digests of the outputs. The records sit behind one mutex in a shared state.
 */
#include "tool_reuse.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "family.h"
#include "sys.h"
#include "text.h"

// POSIX leaves this declaration to the program. It stands outside the namespace, where it names
// the C library's variable.
extern char** environ;

namespace vornd::auth::tool_reuse {

namespace {

// Low byte first whatever the host's byte order: 258 with n = 8 gives 02 01 and six zero bytes. n
// may be at most 16, as a larger shift would exceed the width of u128.
std::string le_bytes(u128 v, int n) {
    std::string out(static_cast<std::size_t>(n), '\0');
    for (int i = 0; i < n; ++i) out[static_cast<std::size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xff);
    return out;
}

std::string path_text(const fs::path& p) { return text::lossy_utf8(p.native()); }

// `path_less` is an ordering, so two paths count as the same when neither comes before the other.
bool same_path(const fs::path& a, const fs::path& b) { return !publish::path_less(a, b) && !publish::path_less(b, a); }

}  // namespace

// Mixes whole 8-byte words first, then the remaining bytes one by one: 11 bytes take one word
// round, three byte rounds and the length round.
void Hash128::write(std::string_view bytes) {
    std::size_t i = 0;
    for (; i + 8 <= bytes.size(); i += 8) {
        std::uint64_t w = 0;
        for (int k = 0; k < 8; ++k) w |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[i + k])) << (8 * k);
        h_ ^= w;
        h_ *= kPrime;
    }
    for (; i < bytes.size(); ++i) {
        h_ ^= static_cast<unsigned char>(bytes[i]);
        h_ *= kPrime;
    }
    // The length closes each call, so the split into calls is part of the hash: "ab" then "c"
    // differs from "a" then "bc". Callers can therefore write fields one after another without
    // separators.
    h_ ^= static_cast<std::uint64_t>(bytes.size());
    h_ *= kPrime;
}

// ENOTDIR counts as missing too, since a path that leads through a non-directory cannot exist.
// Other errors give Unreadable, because nothing is then known about the content.
DigestResult file_digest(const fs::path& p) {
    auto r = sys::read_file(p);
    if (!r) {
        if (r.error().os_code() == ENOENT || r.error().os_code() == ENOTDIR) return Missing{};
        return Unreadable{};
    }
    Hash128 h;
    h.write(*r);
    return Digest{h.value()};
}

// Looks at size and modification time only, without reading the file. `stat` follows symbolic
// links, so the stamp is that of the target.
StampResult stamp(const fs::path& p) {
    struct stat st{};
    if (::stat(p.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return Missing{};
        return Unreadable{};
    }
    StampInfo s;
    s.size = static_cast<std::uint64_t>(st.st_size);
    // A time before 1970 has no unsigned count and takes the largest u128 instead. Otherwise 2 s
    // and 5 ns become 2000000005.
    if (st.st_mtim.tv_sec < 0)
        s.mtime_ns = ~static_cast<u128>(0);
    else
        s.mtime_ns = static_cast<u128>(st.st_mtim.tv_sec) * 1000000000u + static_cast<u128>(st.st_mtim.tv_nsec);
    return s;
}

std::string fact_label(const Fact& f) {
    return std::visit(
        [](const auto& x) -> std::string {
            if constexpr (std::is_same_v<std::decay_t<decltype(x)>, UnusableFact>)
                return x.message;
            else
                return x.label;
        },
        f);
}

// The index check comes first: it guarantees that each `std::get` on `b` below finds the
// alternative held by `a` and does not throw.
bool same_fact(const Fact& a, const Fact& b) {
    if (a.index() != b.index()) return false;
    if (auto* x = std::get_if<TextFact>(&a)) {
        auto& y = std::get<TextFact>(b);
        return x->label == y.label && x->value == y.value;
    }
    if (auto* x = std::get_if<FileFact>(&a)) {
        auto& y = std::get<FileFact>(b);
        return x->label == y.label && same_path(x->path, y.path) && x->digest == y.digest;
    }
    if (auto* x = std::get_if<StampFact>(&a)) {
        auto& y = std::get<StampFact>(b);
        return x->label == y.label && same_path(x->path, y.path) && x->stamp == y.stamp;
    }
    return std::get<UnusableFact>(a).message == std::get<UnusableFact>(b).message;
}

// A missing file is a valid fact, so its later appearance changes the key. An unreadable one makes
// the key unusable, which forces a run in `decide`.
void InputKey::file(const std::string& label, const fs::path& path) {
    auto d = file_digest(path);
    if (std::holds_alternative<Unreadable>(d))
        unusable(label + ": " + path.string() + " is unreadable");
    else
        facts.push_back(FileFact{label, path, d});
}

void InputKey::stamp(const std::string& label, const fs::path& path) {
    // The qualification is needed: inside this method the plain name finds the member, not the
    // free function.
    auto s = tool_reuse::stamp(path);
    if (std::holds_alternative<Unreadable>(s))
        unusable(label + ": " + path.string() + " cannot be looked up");
    else
        facts.push_back(StampFact{label, path, s});
}

// Facts are hashed in list order, each led by a letter for its kind, so a text and a file with
// equal fields stay apart. Reordering the facts changes the digest.
u128 InputKey::digest() const {
    Hash128 h;
    for (const auto& f : facts) {
        if (auto* t = std::get_if<TextFact>(&f)) {
            h.write("T");
            h.write(t->label);
            h.write(t->value);
        } else if (auto* fi = std::get_if<FileFact>(&f)) {
            h.write("F");
            h.write(fi->label);
            h.write(path_text(fi->path));
            // Both forms are 17 bytes long, but the first byte is 0 with a digest and 0xff without
            // one, so no digest value can look like an absent file.
            if (auto* d = std::get_if<Digest>(&fi->digest))
                h.write(std::string(1, '\0') + le_bytes(d->value, 8) + le_bytes(d->value >> 64, 8));
            else
                h.write(std::string(17, '\xff'));
        } else if (auto* s = std::get_if<StampFact>(&f)) {
            h.write("S");
            h.write(s->label);
            h.write(path_text(s->path));
            if (auto* st = std::get_if<StampInfo>(&s->stamp)) {
                h.write(le_bytes(st->size, 8));
                h.write(le_bytes(st->mtime_ns, 16));
            } else {
                h.write("-");
            }
        } else {
            h.write("U");
            h.write(std::get<UnusableFact>(f).message);
        }
    }
    return h.value();
}

std::vector<std::pair<std::string, std::string>> inherited_env() {
    std::vector<std::pair<std::string, std::string>> out;
    for (char** e = environ; e && *e; ++e) {
        std::string_view kv(*e);
        // Splits at the first '=' only: "A=b=c" gives the name A and the value "b=c".
        std::size_t eq = kv.find('=');
        if (eq == std::string_view::npos)
            out.emplace_back(std::string(kv), std::string());
        else
            out.emplace_back(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
    }
    return out;
}

// Asks kpsewhich for the directories with an ls-R file and for the texmf.cnf files in use. A query
// that fails yields empty text, so its paths are simply left out of the result.
std::vector<fs::path> kpathsea_config_files(const fs::path& kpsewhich, const fs::path& log_dir) {
    std::vector<fs::path> out;
    const fs::path log = log_dir / "vornd-kpsewhich-tree.tool.txt";
    auto query = [&](std::vector<std::string> args) -> std::string {
        auto r = run_tool_inner(kpsewhich, args, log_dir, {}, std::chrono::seconds(30), KillSwitch(), log);
        if (!r || r->exit_code != 0) return {};
        auto text = sys::read_file(log);
        return text ? std::move(text).value() : std::string();
    };
    const std::string dirs = query({"-show-path=ls-R"});
    std::size_t start = 0;
    const std::string list = dirs.substr(0, dirs.find('\n'));
    // Only the first output line is split, at colons, and leading '!' marks are removed: "!!/a:/b"
    // gives /a/ls-R and /b/ls-R. Relative and empty entries are dropped, including the empty one
    // after a trailing colon.
    while (start <= list.size() && !list.empty()) {
        std::size_t colon = list.find(':', start);
        std::string d = list.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        while (d.starts_with("!")) d.erase(0, 1);
        if (!d.empty() && d.front() == '/') out.push_back(fs::path(d) / "ls-R");
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    const std::string cnfs = query({"-all", "texmf.cnf"});
    for (std::size_t s = 0; s < cnfs.size();) {
        std::size_t nl = cnfs.find('\n', s);
        std::string line = cnfs.substr(s, nl == std::string::npos ? std::string::npos : nl - s);
        if (!line.empty() && line.front() == '/') out.push_back(line);
        if (nl == std::string::npos) break;
        s = nl + 1;
    }
    return out;
}

// Names are compared through this label in both `var` and `common`, so lookup and key agree on
// when two names are one. With `fold_case`, "Path" and "PATH" share a label; only ASCII letters
// are folded.
std::string ToolCall::env_label(std::string_view name) const {
    if (!fold_case) return text::quoted(name);
    std::string up = text::lossy_utf8(name);
    for (auto& c : up)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return text::quoted(up);
}

// The call's own `env` is searched before the inherited variables, so it overrides them.
std::optional<std::string> ToolCall::var(std::string_view name) const {
    const std::string want = env_label(name);
    for (const auto& [n, v] : env)
        if (env_label(n) == want) return v;
    for (const auto& [n, v] : inherited)
        if (env_label(n) == want) return v;
    return std::nullopt;
}

// Gathers the facts that do not depend on the tool's own input files: arguments, environment, the
// binary and the TeX tree's configuration. Problems are noted in the key instead of being returned
// as errors.
InputKey ToolCall::common() const {
    InputKey key;
    std::string argv;
    for (std::size_t i = 0; i < args.size(); ++i) {
        // An argument cannot contain a NUL, so joining with it keeps {"a b"} and {"a", "b"} apart.
        if (i) argv += '\0';
        argv += args[i];
    }
    key.text("argv", argv);
    for (const auto& [n, v] : env) key.text("env " + n, v);

    std::vector<std::pair<std::string, std::string>> inh;
    inh.reserve(inherited.size());
    for (const auto& [n, v] : inherited) inh.emplace_back(env_label(n), text::quoted(v));
    // Sorting makes the key independent of the order in `environ` and puts equal labels side by
    // side for the duplicate check. A name inherited twice leaves it open which value the tool
    // would use, so the key becomes unusable.
    std::sort(inh.begin(), inh.end());
    for (std::size_t i = 1; i < inh.size(); ++i)
        if (inh[i].first == inh[i - 1].first) key.unusable("the variable " + inh[i].first + " is inherited twice");
    for (const auto& [l, v] : inh) key.text("inherited " + l, v);

    std::error_code ec;
    // Links are resolved first because the tree is looked for above the real binary. On failure
    // the unresolved path is used so that the rest of the key can still be built.
    fs::path exe = fs::canonical(program, ec);
    if (ec) {
        key.unusable("the tool " + program.string() + " (" + ec.message() + ")");
        exe = program;
    }
    key.stamp("bin", exe);
    if (exe.has_parent_path() && exe.parent_path() != exe) key.stamp("bin dir", exe.parent_path());

    auto parent = [](const fs::path& p) -> std::optional<fs::path> {
        if (!p.has_parent_path() || p.parent_path() == p) return std::nullopt;
        return p.parent_path();
    };
    // Climbs three levels: /t/bin/x/tool gives L = /t/bin/x, B = /t/bin and R = /t. A binary too
    // close to the root, such as /bin/tool, has no R.
    auto L = parent(exe);
    auto B = L ? parent(*L) : std::nullopt;
    auto R = B ? parent(*B) : std::nullopt;
    if (!R) {
        key.unusable("no TeX Live tree above the tool");
        return key;
    }
    const fs::path G = parent(*R).value_or(*R);
    // Many of these candidates need not exist. Absent ones are stamped as missing, so a
    // configuration file created later changes the key.
    std::vector<fs::path> list;
    list.push_back(*R / "tlpkg/texlive.tlpdb");
    for (const fs::path& base : {*L, *B, *R}) {
        list.push_back(base / "texmf.cnf");
        for (const char* s : {"share/texmf-local", "share/texmf-dist", "share/texmf", "texmf-local", "texmf-dist", "texmf"})
            list.push_back(base / s / "web2c/texmf.cnf");
    }
    list.push_back(G / "texmf-local/web2c/texmf.cnf");
    for (const fs::path& d : {*R / "texmf-dist", *R / "texmf-var", *R / "texmf-config", *R / "texmf-sysvar",
                              *R / "texmf-sysconfig", *R / "texmf-local", G / "texmf-local"})
        for (const char* f : {"ls-R", "ls-r", "aliases"}) list.push_back(d / f);
    list.insert(list.end(), tree_files.begin(), tree_files.end());
    // Marks where the tree's stamps begin. The stamps of the binary and its directory come earlier
    // and must not count as proof that a tree was found.
    const std::size_t first = key.facts.size();
    for (const auto& p : list) key.stamp("kpathsea", p);
    bool any = false;
    for (std::size_t i = first; i < key.facts.size(); ++i)
        if (auto* s = std::get_if<StampFact>(&key.facts[i]); s && std::holds_alternative<StampInfo>(s->stamp)) any = true;
    if (!any) key.unusable("no TeX Live tree at " + R->string());
    return key;
}

Result<ToolRun> ToolCall::run(Clock::duration deadline, const KillSwitch& kill, const fs::path& tool_log) const {
    return run_tool_inner(program, args, cwd, env, deadline, kill, tool_log, nullptr, std::nullopt, ToolKind::Other,
                          std::nullopt);
}

ToolOutputs::ToolOutputs() : s_(std::make_shared<State>()) {}

bool ToolOutputs::has_record(const std::string& tool) const {
    std::lock_guard lk(s_->mu);
    return s_->records.count(tool) > 0;
}

// Returns true when the tool has to run. The record is then erased, so a run that fails or is
// stopped leaves nothing that a later call could reuse.
bool ToolOutputs::decide(const std::string& tool, const InputKey& key, const fs::path& dir) const {
    std::lock_guard lk(s_->mu);
    std::string reason;
    auto unusable = std::find_if(key.facts.begin(), key.facts.end(),
                                 [](const Fact& f) { return std::holds_alternative<UnusableFact>(f); });
    auto rec = s_->records.find(tool);
    if (unusable != key.facts.end()) {
        reason = "not every input can be fingerprinted (" + std::get<UnusableFact>(*unusable).message + ")";
    } else if (rec == s_->records.end()) {
        reason = "no earlier run recorded";
    } else if (key.digest() == rec->second.digest) {
        std::vector<std::string> names;
        for (const auto& [name, was] : rec->second.outputs) {
            auto now = file_digest(dir / name);
            // An output that has a digest now must equal the recorded one. An output recorded
            // without a digest matches only if the file is missing now, and a file that is
            // unreadable now never matches.
            bool match = std::holds_alternative<Digest>(now)
                             ? (std::holds_alternative<Digest>(was) && std::get<Digest>(now) == std::get<Digest>(was))
                             : (std::holds_alternative<Missing>(now) && !std::holds_alternative<Digest>(was));
            if (!match) {
                reason = name + " is not what that run wrote";
                break;
            }
            names.push_back(name);
        }
        if (reason.empty()) {
            spdlog::info("{}: input unchanged since the run that wrote {}; reusing it", tool, text::list_text(names));
            return false;
        }
    } else {
        const auto& old = rec->second.facts;
        // Finds the first position where the lists differ, preferring the new key's label: old
        // "argv, env A, env B" against new "argv, env B" reports "env B". The old label is used
        // once the new list has ended.
        const std::size_t n = std::max(old.size(), key.facts.size());
        std::string label;
        for (std::size_t i = 0; i < n; ++i) {
            if (i < key.facts.size() && i < old.size() && same_fact(key.facts[i], old[i])) continue;
            label = i < key.facts.size() ? fact_label(key.facts[i]) : fact_label(old[i]);
            break;
        }
        reason = "input changed (" + label + ")";
    }
    spdlog::info("{}: runs: {}", tool, reason);
    if (rec != s_->records.end()) s_->records.erase(rec);
    return true;
}

// Needs the key as it was built before the run. Each early return leaves the records untouched,
// which after a true `decide` means none for this tool.
void ToolOutputs::ran(const std::string& tool, const InputKey& key, bool succeeded, const fs::path& dir,
                      const std::vector<std::string>& outputs) const {
    std::vector<std::pair<std::string, DigestResult>> outs;
    for (const auto& o : outputs) outs.emplace_back(o, file_digest(dir / o));
    // The first output is the one that must exist. Later ones may be missing and are recorded as
    // such.
    if (!succeeded || outs.empty() || std::holds_alternative<Missing>(outs.front().second)) return;
    // Fingerprints the files again. If one changed while the tool ran, the outputs cannot be tied
    // to the key's contents, so nothing is recorded.
    for (const auto& f : key.facts) {
        if (auto* fi = std::get_if<FileFact>(&f)) {
            if (!(file_digest(fi->path) == fi->digest)) return;
        } else if (auto* s = std::get_if<StampFact>(&f)) {
            if (!(stamp(s->path) == s->stamp)) return;
        }
    }
    Record r{key.digest(), key.facts, std::move(outs)};
    std::lock_guard lk(s_->mu);
    s_->records[tool] = std::move(r);
}

}  // namespace vornd::auth::tool_reuse
