// The bootstrap of a managed tree with the network installer, the reconcile of a tree
// that already is one, and the events both report.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include <re2/re2.h>
#include <spdlog/spdlog.h>

#include "args.h"
#include "mirror.h"
#include "pathx.h"
#include "pkg_bootstrap.h"
#include "pkg_locked.h"
#include "protocol.h"
#include "sys.h"
#include "text.h"

namespace vornd::pkg_bootstrap {

using protocol::Event;
using protocol::event_name;

namespace {

using pkg::install_failed;
using namespace std::chrono_literals;

constexpr std::string_view kArchive = "install-tl-unx.tar.gz";
constexpr std::array<std::string_view, 2> kExcluded = {"tlgs", "tlgs.windows"};


Fail protocol_fail(std::string m) { return Fail{reasons::Reason(reasons::Kind::InfraProtocol), std::move(m)}; }

bool name_ok(std::string_view n, std::size_t max, std::string_view extra) {
    if (n.empty() || n.size() > max || n[0] == '-') return false;
    for (char c : n)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              extra.find(c) != std::string_view::npos))
            return false;
    return true;
}

pkg::Env prefer_own() { return {{"TEXLIVE_PREFER_OWN", "1"}}; }

std::vector<std::string> excluded_present(const fs::path& root) {
    std::vector<std::string> out;
    auto names = installed_packages(root);
    if (!names) {
        spdlog::warn("excluded-package check skipped: {}", names.error().report());
        return out;
    }
    for (const auto& n : *names)
        if (excluded_package(n)) out.push_back(n);
    return out;  // a std::set iterates in byte order
}

Check remove_leftovers(const fs::path& root) {
    const fs::path p = root / "tlpkg" / "tlgs";
    std::error_code ec;
    fs::remove_all(p, ec);
    if (fs::exists(fs::symlink_status(p, ec)))
        return install_failed("cannot remove " + text::list_text(std::vector<fs::path>{p}) + " from the managed tree");
    return std::nullopt;
}

// Roots the bootstrap must never build in or wipe: a path whose text could add lines to
// the installer's profile, the file system root, the home folder and the daemon's state.
}  // namespace

Check refuse_root(const fs::path& root) {
    for (unsigned char c : root.native())
        if (c < 0x20 || c == 0x7f)
            return Fail{reasons::Reason(reasons::Kind::PkgTreeNotManaged),
                        "--tl-root " + text::quoted(root) + " holds a control character"};
    std::error_code ec;
    const fs::path abs = fs::weakly_canonical(fs::absolute(root, ec), ec);
    std::vector<fs::path> forbidden{"/"};
    if (const char* home = std::getenv("HOME"); home && *home) forbidden.push_back(fs::weakly_canonical(home, ec));
    forbidden.push_back(fs::weakly_canonical(default_state_dir(), ec));
    for (const auto& f : forbidden)
        if (!f.empty() && abs == f)
            return Fail{reasons::Reason(reasons::Kind::PkgTreeNotManaged),
                        "--tl-root " + text::quoted(root) + " is " + text::quoted(f) +
                            "; refusing to manage a tree there"};
    return std::nullopt;
}

namespace {

// The hex digest at the start of a "HEX  NAME" checksum line.
std::optional<std::string> first_hex(std::string_view s, std::size_t len) {
    auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string_view::npos || s.size() - b < len) return std::nullopt;
    std::string h(s.substr(b, len));
    for (char& c : h) {
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
    }
    if (s.size() - b > len && !std::isspace(static_cast<unsigned char>(s[b + len]))) return std::nullopt;
    return h;
}

}  // namespace

bool excluded_package(std::string_view name) {
    for (auto e : kExcluded)
        if (name == e || (name.size() > e.size() && name.substr(0, e.size()) == e && name[e.size()] == '.'))
            return true;
    return false;
}

Check check_names(const std::string& scheme, const std::vector<std::string>& packages) {
    if (!name_ok(scheme, 64, "-._")) return protocol_fail("invalid scheme name " + text::quoted(scheme));
    for (const auto& p : packages)
        if (!name_ok(p, 128, "+-._")) return protocol_fail("invalid package name " + text::quoted(p));
    for (const auto& p : packages)
        if (excluded_package(p))
            return protocol_fail("package " + text::quoted(p) + " is never installed into a managed tree");
    return std::nullopt;
}

nlohmann::json progress_json(const Progress& p, const std::optional<std::string>& op_id) {
    nlohmann::json j{{"ev", event_name(Event::TlBootstrap)}};
    if (const auto* d = std::get_if<Downloading>(&p)) {
        j["phase"] = "downloading";
        j["step"] = d->step;
        j["url"] = pkg::redact_url(d->url);
    } else {
        const auto& i = std::get<Installing>(p);
        j["phase"] = "installing";
        j["step"] = i.step;
        if (i.scheme) j["scheme"] = *i.scheme;
        if (i.package) j["package"] = *i.package;
        if (i.count) j["count"] = *i.count;
        if (i.n) j["n"] = *i.n;
        if (i.total) j["total"] = *i.total;
    }
    if (op_id) j["op_id"] = *op_id;
    return j;
}

nlohmann::json terminal_event(const std::optional<std::string>& op_id, const RunResult& result) {
    nlohmann::json j{{"ev", event_name(Event::TlBootstrap)}, {"phase", "done"}};
    if (const auto* f = std::get_if<Fail>(&result)) {
        j["ok"] = false;
        j["reason"] = f->reason.code();
        j["message"] = f->message;
    } else {
        const auto& o = std::get<BootstrapOutcome>(result);
        j["ok"] = true;
        j["tl_root"] = text::lossy_utf8(o.tl_root.native());
        j["ms"] = o.ms;
        if (o.release) j["release"] = *o.release;
        if (o.already) j["already"] = true;
        if (!o.reconciled.empty()) j["reconciled"] = o.reconciled;
        if (!o.warnings.empty()) j["warnings"] = o.warnings;
    }
    if (op_id) j["op_id"] = *op_id;
    return j;
}

std::string marker_text(const BootstrapOpts& o, const std::optional<std::string>& release) {
    nlohmann::json j{{"bootstrapped_by", "vornd bootstrap-tl"},
                     {"packages", o.packages.size()},
                     {"release", release ? nlohmann::json(*release) : nlohmann::json(nullptr)},
                     {"scheme", o.scheme},
                     {"tl_repo", pkg::redact_url(o.tl_repo)}};
    return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::string profile_text(const std::string& scheme, const fs::path& root) {
    const std::string r = pathx::slash(root);
    std::string out = "selected_scheme " + scheme + "\nTEXDIR " + r + "\n";
    for (auto [k, sub] : {std::pair{"TEXMFLOCAL", "texmf-local"}, {"TEXMFSYSCONFIG", "texmf-sysconfig"},
                          {"TEXMFSYSVAR", "texmf-sysvar"}, {"TEXMFCONFIG", "texmf-config"},
                          {"TEXMFVAR", "texmf-var"}, {"TEXMFHOME", "texmf-home"}})
        out += std::string(k) + " " + r + "/" + sub + "\n";
    for (const char* opt : {"instopt_adjustpath", "instopt_adjustrepo", "instopt_letter", "tlpdbopt_autobackup",
                            "tlpdbopt_desktop_integration", "tlpdbopt_file_assocs", "tlpdbopt_install_docfiles",
                            "tlpdbopt_install_srcfiles"})
        out += std::string(opt) + " 0\n";
    return out;
}

Check verify_installer(const fs::path& archive, const fs::path& checksum_file) {
    auto published = sys::read_file(checksum_file);
    auto want = published ? first_hex(*published, 128) : std::nullopt;
    if (!want) return install_failed("no usable SHA-512 for the downloaded " + std::string(kArchive) + "; not running it");
    auto sha = sys::find_program("sha512sum");
    if (!sha) return Fail{reasons::Reason::pkg_tool_missing("sha512sum"), "no sha512sum on PATH to check the installer"};
    const fs::path log = archive.parent_path() / "sha512sum.tool.txt";
    auto r = auth::run_tool_inner(*sha, {"--", archive.string()}, archive.parent_path(), {}, 60s, auth::KillSwitch(), log);
    auto got = r && r->exit_code == 0 ? first_hex(pkg::read_log(log), 128) : std::nullopt;
    if (!got) return install_failed("cannot compute the SHA-512 of the downloaded " + std::string(kArchive));
    if (*got != *want)
        return install_failed("the downloaded " + std::string(kArchive) +
                              " does not match the repository's SHA-512; not running it");
    return std::nullopt;
}

std::variant<fs::path, Fail> download_and_unpack(const BootstrapOpts& o, const fs::path& work, const fs::path& curl,
                                                 const fs::path& tar, const auth::KillSwitch& kill,
                                                 const ProgressFn& progress) {
    const std::string url = o.tl_repo + "/" + std::string(kArchive);
    progress(Downloading{url, "install-tl"});
    const fs::path archive = work / kArchive;
    const std::string secs = std::to_string(o.install_timeout.count());
    // Only repository schemes, and no globbing of brackets in the URL.
    auto fetch = [&](const std::string& from, const fs::path& to) {
        return auth::run_tool_inner(curl,
                                    {"-fsS", "-g", "--proto", "=http,https,ftp,file", "--max-time", secs, "-o",
                                     to.string(), "--", from},
                                    work, {}, o.install_timeout + 5s, kill, work / "curl.tool.txt");
    };
    if (auto f = check_tool(fetch(url, archive), work / "curl.tool.txt", "curl", "installer download", true)) return *f;
    const fs::path sum = work / (std::string(kArchive) + ".sha512");
    if (auto f = check_tool(fetch(url + ".sha512", sum), work / "curl.tool.txt", "curl", "installer checksum download",
                            true))
        return *f;
    if (auto f = verify_installer(archive, sum)) return *f;
    auto unpack = auth::run_tool_inner(tar, {"--no-same-owner", "-xzf", archive.string(), "-C", work.string()}, work,
                                       {}, o.install_timeout, kill, work / "tar.tool.txt");
    if (auto f = check_tool(unpack, work / "tar.tool.txt", "tar", "installer tarball extraction", false)) return *f;
    if (regular_file(work / "install-tl")) return work / "install-tl";
    std::error_code ec;
    for (fs::directory_iterator it(work, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code e2;
        if (it->is_directory(e2) && !it->is_symlink(e2) && regular_file(it->path() / "install-tl"))
            return it->path() / "install-tl";
    }
    return install_failed("no install-tl inside the downloaded " + std::string(kArchive));
}

void tail_progress(const fs::path& log, const std::atomic<bool>& done, const std::string& scheme,
                   const ProgressFn& progress, std::chrono::milliseconds poll) {
    static const RE2 re(R"(Installing \[0*(\d+)/0*(\d+)[^\]]*\]:\s*(\S+))");
    if (!re.ok()) std::abort();
    std::uint64_t offset = 0;
    std::string carry;
    std::optional<std::uint64_t> last;
    auto last_at = std::chrono::steady_clock::now() - 500ms;
    while (!done.load(std::memory_order_acquire)) {
        std::this_thread::sleep_for(poll);
        UniqueFd fd(::open(log.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
        if (fd.get() < 0) continue;
        const off_t len = ::lseek(fd.get(), 0, SEEK_END);
        const std::uint64_t length = len < 0 ? 0 : static_cast<std::uint64_t>(len);
        if (length < offset) {
            offset = 0;
            carry.clear();
        }
        if (length == offset) continue;
        std::string buf(length - offset, '\0');
        const ssize_t got = ::pread(fd.get(), buf.data(), buf.size(), static_cast<off_t>(offset));
        if (got < 0) continue;
        buf.resize(static_cast<std::size_t>(got));
        offset += static_cast<std::uint64_t>(got);
        std::string t = text::lossy_utf8(carry + buf);
        const auto nl = t.rfind('\n');
        if (nl == std::string::npos) {
            carry = std::move(t);
            continue;
        }
        carry = t.substr(nl + 1);
        re2::StringPiece input(t.data(), nl + 1);
        std::string a, b, name, la, lb, lname;
        bool found = false;
        while (RE2::FindAndConsume(&input, re, &a, &b, &name)) {
            la = a, lb = b, lname = name;
            found = true;
        }
        if (!found) continue;
        std::uint64_t i = 0, n = 0;
        try {
            i = std::stoull(la);
            n = std::stoull(lb);
        } catch (...) {
            continue;
        }
        const auto now = std::chrono::steady_clock::now();
        if ((last && *last == i) || now - last_at < 500ms) continue;
        progress(Installing{std::nullopt, i, n, scheme, lname, "install-tl"});
        last = i;
        last_at = now;
    }
}

Check run_install_tl(const BootstrapOpts& o, const fs::path& root, const fs::path& work, const fs::path& installer,
                     const pkg::InstallLock& lock, const auth::KillSwitch& kill, const ProgressFn& progress) {
    const fs::path profile = work / "vorn.profile";
    // Nothing reads it after a crash (the next run removes the work folder): not flushed.
    if (auto st = pathx::write_whole(profile, profile_text(o.scheme, root), 0666, pathx::Flush::no); !st)
        return install_failed("cannot write install profile: " + st.error().chain_text());
    progress(Installing{std::nullopt, std::nullopt, std::nullopt, o.scheme, std::nullopt, "install-tl"});
    const fs::path log = work / "install-tl.tool.txt";
    std::atomic<bool> done{false};
    std::thread tail([&] {
        try {
            tail_progress(log, done, o.scheme, progress);
        } catch (const std::exception& e) {
            spdlog::error("installer progress reader failed: {}", e.what());
        }
    });
    auto r = auth::run_tool_inner(installer, {"-profile", profile.string(), "-repository", o.tl_repo, "-no-interaction"},
                                  work, {{"TEXLIVE_INSTALL_ENV_NOCHECK", "1"}, {"NOPERLDOC", "1"}},
                                  o.bootstrap_timeout, kill, log, nullptr, lock.file.get());
    done.store(true);
    tail.join();
    if (!r) return Fail{reasons::Reason::pkg_tool_missing("install-tl"),
                        "install-tl unspawnable (perl missing?): " + r.error().report()};
    return check_run(*r, log, "install-tl", o.bootstrap_timeout);
}

Check remove_excluded(const fs::path& tlmgr, const fs::path& root, const fs::path& log_dir,
                      const pkg::InstallLock& lock, Clock::duration bound, const auth::KillSwitch& kill) {
    auto present = excluded_present(root);
    if (present.empty()) return remove_leftovers(root);
    std::vector<std::string> args{"remove", "--force"};
    args.insert(args.end(), present.begin(), present.end());
    const fs::path log = log_dir / "tlmgr-remove-excluded.tool.txt";
    auto r = pkg::run_tlmgr_locked(lock, pkg::TlmgrCall{tlmgr, prefer_own(), bound, kill, log}, args, root);
    if (auto left = excluded_present(root); !left.empty())
        return install_failed("could not remove " + text::list_text(left) + " from the managed tree (" +
                              pkg::run_text(r) + "): " + pkg::tail_of(pkg::read_log(log), 800));
    if (auto f = remove_leftovers(root)) return f;
    spdlog::info("removed {} from the managed tree (never shipped locally)", text::list_text(present));
    return std::nullopt;
}

Check install_package_list(const BootstrapOpts& o, const fs::path& root, const fs::path& work, const fs::path& tlmgr,
                           const pkg::InstallLock& lock, const auth::KillSwitch& kill, const ProgressFn& progress) {
    if (o.packages.empty()) return std::nullopt;
    progress(Installing{o.packages.size(), std::nullopt, std::nullopt, std::nullopt, std::nullopt, "packages"});
    std::vector<std::string> args{"--repository", o.tl_repo, "install"};
    args.insert(args.end(), o.packages.begin(), o.packages.end());
    const fs::path log = work / "tlmgr-install.tool.txt";
    auto r = pkg::run_tlmgr_locked(lock, pkg::TlmgrCall{tlmgr, prefer_own(), o.bootstrap_timeout, kill, log}, args, root);
    if (!r) return Fail{reasons::Reason::pkg_tool_missing("tlmgr"), "tlmgr unspawnable: " + r.error().report()};
    if (auto f = check_run(*r, log, "tlmgr install", o.bootstrap_timeout)) return f;
    std::vector<std::string> verify{"info", "--only-installed", "--data", "name"};
    verify.insert(verify.end(), o.packages.begin(), o.packages.end());
    const fs::path vlog = work / "tlmgr-verify.tool.txt";
    Result<auth::ToolRun> v = Error::msg("a user-mode flag makes the verification unrunnable");
    if (std::none_of(verify.begin(), verify.end(), [](const std::string& a) { return pkg::is_usermode_flag(a); }))
        v = auth::run_tool_inner(tlmgr, verify, root, prefer_own(), o.install_timeout, kill, vlog);
    if (!v || v->exit_code != 0)
        return install_failed("tlmgr info verification unrunnable (" + pkg::run_text(v) + ")");
    std::set<std::string> landed;
    const std::string out = pkg::read_log(vlog);
    std::size_t start = 0;
    while (start < out.size()) {
        auto nl = out.find('\n', start);
        std::string line = out.substr(start, (nl == std::string::npos ? out.size() : nl) - start);
        start = nl == std::string::npos ? out.size() : nl + 1;
        const auto b = line.find_first_not_of(" \t\r");
        if (b != std::string::npos) landed.insert(line.substr(b, line.find_last_not_of(" \t\r") - b + 1));
    }
    std::vector<std::string> missing;
    for (const auto& p : o.packages)
        if (!landed.contains(p)) missing.push_back(p);
    if (!missing.empty())
        return install_failed("tlmgr install exited 0 but " + text::list_text(missing) +
                              " did not land in the local tlpdb (per-package failures are only logged)");
    return std::nullopt;
}

void apply_overlay(const fs::path& root, Clock::duration bound, const auth::KillSwitch& kill,
                   const pkg::InstallLock* held) {
    static const std::string content =
        "% Written by `vornd bootstrap-tl` into the managed tree's texmf-local, which is\n"
        "% searched before texmf-dist: the CJK fontset defaults to fandol on every system,\n"
        "% while a document's own fontset= option still wins.\n"
        "% Do not edit: the next bootstrap or reconcile rewrites this file.\n"
        "\\ProvidesExplFile{ctexopts.cfg}{2025/11/07}{0}{vornd: fontset fandol by default}\n"
        "\\ctex_set:nn { option } { fontset = fandol }\n";
    const fs::path local = root / "texmf-local";
    const fs::path file = local / "tex" / "latex" / "ctex" / "ctexopts.cfg";
    auto current = sys::read_file(file);
    const bool write = !current || *current != content;
    if (!write && regular_file(local / "ls-R")) return;
    auto fail = [](const std::string& m) { spdlog::warn("tree overlay not applied: {}", m); };
    std::optional<pkg::InstallLock> own;
    if (!held) {
        auto l = pkg::acquire_lock_unless_killed(root, bound, &kill);
        if (!l) return fail(l.error().report());
        own = std::move(l).value();
        held = &*own;
    }
    if (write) {
        if (auto st = sys::create_dir_all(file.parent_path()); !st)
            return fail("cannot write " + text::quoted(file) + ": " + st.error().report());
        if (auto st = mirror::atomic_write(file, content); !st)
            return fail("cannot write " + text::quoted(file) + ": " + st.error().report());
    }
    auto bin = find_bin_dir(root);
    if (auto* f = std::get_if<Fail>(&bin)) return fail(f->message);
    const fs::path log = root / ".vorn-overlay-mktexlsr.tool.txt";
    auto r = auth::run_tool_inner(sys::program_in(std::get<fs::path>(bin), "mktexlsr"), {pathx::slash(local)}, root, {},
                                  bound, kill, log, nullptr, held->file.get());
    if (r && r->exit_code == 0) {
        std::error_code ec;
        fs::remove(log, ec);
        return;
    }
    fail("mktexlsr of " + text::quoted(local) + " did not succeed: " + pkg::run_text(r) + ": " + pkg::read_log(log));
}

}  // namespace vornd::pkg_bootstrap
