// The records of tlmgr runs in ".vorn-install-interrupted": their format, their merging,
// and the questions asked about them (done, due, pending repairs, given up).
#include <algorithm>
#include <charconv>
#include <mutex>

#include <spdlog/spdlog.h>

#include "lines.h"
#include "mirror.h"
#include "pkg.h"
#include "sys.h"
#include "text.h"

namespace vornd::pkg {

namespace {

// Commands, each with its tree root, that this process no longer repairs: Interrupted::due answers
// false for them. The list lives in memory alone, so it is empty again after a restart.
std::mutex spent_mu;
std::vector<std::pair<fs::path, std::vector<std::string>>> spent;
std::mutex gave_up_mu;
std::vector<std::pair<fs::path, std::string>> given_up;

// Surrounding white space and one leading plus are dropped; whatever is then not a plain decimal
// number gives 0. So " +7 " is 7, while "-3", "3x" and "4294967296", one above the 32-bit range,
// are 0.
std::uint32_t parse_count(std::string_view s) {
    const char* ws = " \t\r\n\v\f";
    auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return 0;
    s = s.substr(b, s.find_last_not_of(ws) - b + 1);
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) return 0;
    std::uint32_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    return ec == std::errc() && p == s.data() + s.size() ? v : 0;
}


bool is_spent(const fs::path& root, const std::vector<std::string>& key) {
    std::lock_guard g(spent_mu);
    for (const auto& [r, k] : spent)
        if (r == root && k == key) return true;
    return false;
}

void spend(const fs::path& root, std::vector<std::string> key) {
    std::lock_guard g(spent_mu);
    for (const auto& [r, k] : spent)
        if (r == root && k == key) return;
    spent.emplace_back(root, std::move(key));
}

}  // namespace

std::optional<std::string> repository_arg(const std::vector<std::string>& args) {
    auto it = std::find(args.begin(), args.end(), "--repository");
    if (it == args.end() || it + 1 == args.end()) return std::nullopt;
    return *(it + 1);
}

std::string joined_args(const std::vector<std::string>& args, std::string_view sep) {
    std::string out;
    for (const auto& a : args) {
        // Comparing addresses instead of text marks the first element, so a later word equal to
        // the first still gets its separator.
        if (&a != &args.front()) out += sep;
        out += a;
    }
    return out;
}

// The first word that is no option becomes the subcommand, later ones are operands. Ahead of the
// subcommand the value of --repository is stepped over: "--repository R install --reinstall
// amsmath" gives install with the operand amsmath, where R would otherwise be taken for the
// subcommand.
Command Command::of(const std::vector<std::string>& args) {
    Command c;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        const bool option = !a.empty() && a[0] == '-';
        if (!c.sub) {
            if (!option) c.sub = a;
            else if (a == "--repository") ++i;
        } else if (!option) {
            c.operands.push_back(a);
        }
    }
    return c;
}

// Leaves out --reinstall so that an install and its repair share one key, and with it one record
// and one spent entry. Word order still counts.
std::vector<std::string> command_key(const std::vector<std::string>& args) {
    std::vector<std::string> key;
    for (const auto& a : args)
        if (a != "--reinstall") key.push_back(a);
    return key;
}

std::string format_record(const Interrupted& r) {
    std::string out;
    if (r.failed != 0) out += "#failed " + std::to_string(r.failed) + "\n";
    if (r.waiting) out += "#waiting\n";
    for (const auto& a : r.args) out += a + "\n";
    return out + "\n";
}

// Keeps one record per command key. A second one with failed 2 merged into one with failed 1
// leaves 2, and waiting stays set if either had it; the words of the record already in the list
// are kept.
void merge_record(std::vector<Interrupted>& list, Interrupted r) {
    const auto key = command_key(r.args);
    for (auto& e : list)
        if (command_key(e.args) == key) {
            e.failed = std::max(e.failed, r.failed);
            e.waiting = e.waiting || r.waiting;
            return;
        }
    list.push_back(std::move(r));
}

std::vector<Interrupted> read_records(const fs::path& tl_root) {
    const fs::path path = tl_root / kRecordsName;
    auto bytes = sys::read_file(path);
    if (!bytes) return {};
    if (!text::is_valid_utf8(*bytes)) {
        const fs::path bad = tl_root / (std::string(kRecordsName) + ".bad");
        std::error_code ec;
        // Moving the file aside keeps its bytes: write_records would otherwise replace or remove
        // them under the same name.
        fs::rename(path, bad, ec);
        spdlog::warn("{} is not UTF-8, not a record vornd wrote: moved to {}, its interrupted installs are not repaired",
                     text::quoted(path), text::quoted(bad));
        return {};
    }
    std::vector<Interrupted> out;
    Interrupted cur;
    // A block without command words is dropped, so repeated empty lines make no records. The reset
    // also keeps a "#failed" count of one block from leaking into the next.
    auto close = [&] {
        if (!cur.args.empty()) merge_record(out, std::move(cur));
        cur = Interrupted{};
    };
    for (std::string_view line : lines::split(*bytes)) {
        while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) close();
        else if (line.size() >= 8 && line.substr(0, 8) == "#failed ") cur.failed = parse_count(line.substr(8));
        else if (line == "#waiting") cur.waiting = true;
        else if (line[0] == '#') continue;
        else cur.args.emplace_back(line);
    }
    // The last record counts even when the file ends without its closing empty line.
    close();
    return out;
}

void write_records(const fs::path& tl_root, const std::vector<Interrupted>& records) {
    const fs::path path = tl_root / kRecordsName;
    if (records.empty()) {
        std::error_code ec;
        fs::remove(path, ec);
        return;
    }
    std::string content;
    for (const auto& r : records) content += format_record(r);
    if (auto st = mirror::atomic_write(path, content); !st)
        spdlog::warn("cannot write {}: {}", text::quoted(path), st.error().report());
}

// Puts --reinstall directly behind the first word "install". Arguments that already have it, or
// that hold no such word, come back unchanged, so applying this twice is harmless.
std::vector<std::string> reinstall_form(std::vector<std::string> args) {
    if (std::find(args.begin(), args.end(), "--reinstall") != args.end()) return args;
    auto it = std::find(args.begin(), args.end(), "install");
    if (it == args.end()) return args;
    args.insert(it + 1, "--reinstall");
    return args;
}

// No value means that the question cannot be answered: another subcommand, or no list of installed
// packages. An install is done when its operands are all present, a remove when none of them is.
std::optional<bool> record_done(const fs::path& tl_root, const std::vector<std::string>& args) {
    const Command c = Command::of(args);
    if (!c.sub || (*c.sub != "install" && *c.sub != "remove")) return std::nullopt;
    auto installed = installed_packages(tl_root);
    if (!installed) return std::nullopt;
    const bool want = *c.sub == "install";
    for (const auto& op : c.operands)
        if (installed->contains(op) != want) return false;
    return true;
}

std::set<std::string> recorded_installs(const fs::path& tl_root) {
    std::set<std::string> out;
    for (const auto& r : read_records(tl_root)) {
        const Command c = Command::of(r.args);
        if (c.sub == "install") out.insert(c.operands.begin(), c.operands.end());
    }
    return out;
}

// A spent command is refused before anything else. A record that is not waiting is due at once,
// and so is a waiting one that names no repository, as there is nothing to ask; otherwise the
// repository's answer decides.
bool Interrupted::due(const fs::path& tl_root, bool wait) const {
    if (is_spent(tl_root, command_key(args))) return false;
    if (args.empty() || !waiting) return true;
    auto repo = repository_arg(args);
    if (!repo) return true;
    return wait ? answer_now(*repo) : answer_or_ask(*repo);
}

// Collects the base names of the run files of packages whose recorded install is due. A missing
// database gives an empty result, the same as having no repairs.
PendingRepairs PendingRepairs::read(const fs::path& tl_root) {
    std::set<std::string> names;
    for (const auto& r : read_records(tl_root)) {
        const Command c = Command::of(r.args);
        if (c.sub == "install" && r.due(tl_root, false)) names.insert(c.operands.begin(), c.operands.end());
    }
    PendingRepairs out;
    if (names.empty()) return out;
    auto db = sys::read_file(tl_root / "tlpkg" / "texlive.tlpdb");
    if (!db) return out;
    bool in_package = false, in_runfiles = false;
    for (std::string_view line : lines::split(*db)) {
        while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) {
            in_runfiles = false;
            continue;
        }
        auto first_word = [](std::string_view s) {
            auto b = s.find_first_not_of(" \t");
            if (b == std::string_view::npos) return std::string_view();
            auto e = s.find_first_of(" \t", b);
            return s.substr(b, e == std::string_view::npos ? std::string_view::npos : e - b);
        };
        if (line[0] != ' ') {
            if (line.size() >= 5 && line.substr(0, 5) == "name ") {
                std::string_view n = line.substr(5);
                auto b = n.find_first_not_of(" \t");
                n = b == std::string_view::npos ? std::string_view() : n.substr(b, n.find_last_not_of(" \t") - b + 1);
                in_package = names.contains(std::string(n));
            }
            // An unindented line ends the previous file list, and only "runfiles" of a wanted
            // package opens a new one. An indented "texmf-dist/tex/latex/amsmath/amsmath.sty"
            // below it is then stored as "amsmath.sty".
            in_runfiles = first_word(line) == "runfiles" && in_package;
        } else if (in_runfiles) {
            std::string_view w = first_word(line.substr(1));
            if (auto s = w.rfind('/'); s != std::string_view::npos) w = w.substr(s + 1);
            if (!w.empty()) out.files.insert(std::string(w));
        }
    }
    return out;
}

void ask_for_waiting_records(const fs::path& tl_root) {
    for (const auto& r : read_records(tl_root))
        if (r.waiting)
            if (auto repo = repository_arg(r.args)) (void)answer_or_ask(*repo);
}

// Decides whether a command is spent. An unsettled repair with no record kept is spent and given
// up. With a record kept it is spent if the failure count rose, say from 1 to 2, or if a started
// run timed out. Outside unsettled repairs, only a started run that timed out is spent.
void note_outcome(const fs::path& tl_root, const std::vector<std::string>& args, const RunFacts& f,
                  const std::optional<Interrupted>& kept) {
    bool do_spend = false, do_give_up = false;
    if (f.repair && f.unsettled) {
        if (!kept) do_spend = do_give_up = true;
        else if (!f.started) do_spend = kept->failed > f.failed_before;
        else do_spend = kept->failed > f.failed_before || f.timed_out;
    } else {
        do_spend = f.started && f.timed_out;
    }
    if (!do_spend) return;
    spend(tl_root, command_key(args));
    if (kept) spend(tl_root, command_key(kept->args));
    if (!do_give_up) return;
    const Command c = Command::of(args);
    if (c.sub != "install") return;
    std::lock_guard g(gave_up_mu);
    for (const auto& op : c.operands) given_up.emplace_back(tl_root, op);
}

// Asking consumes the answer: matching entries are erased, so a second call for the same package
// returns false. A caller that needs the answer twice must store it.
bool gave_up(const fs::path& tl_root, const std::string& package) {
    std::lock_guard g(gave_up_mu);
    return std::erase_if(given_up, [&](const auto& e) { return e.first == tl_root && e.second == package; }) > 0;
}

void forget_spent_for_tests() {
    {
        std::lock_guard g(spent_mu);
        spent.clear();
    }
    std::lock_guard g(gave_up_mu);
    given_up.clear();
}

}  // namespace vornd::pkg
