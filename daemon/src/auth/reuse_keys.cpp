/*
 * Builds the keys that stand for what a biber or makeindex run reads, starting from the facts of
 * the call itself and adding the files concerned. Where a fact cannot be learned or a case is not
 * covered, the key gets a reason through unusable() and the gathering goes on. For biber, the
 * control file yields the databases, each looked up in a few folders and, failing that, through
 * the tool's own kpsewhich, which runs as a child process under a deadline. The key passed along
 * is the only state these steps share.
 */
#include "reuse_keys.h"

#include <sys/stat.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "bibfiles.h"
#include "lines.h"
#include "spawn.h"
#include "sys.h"
#include "text.h"

namespace vornd::auth::tool_reuse {

namespace {

// One limit for the whole question, the child's run and the draining of its output together. The
// message "ran over 20 s" repeats the number, so change both at once.
constexpr auto kKpseDeadline = std::chrono::seconds(20);
constexpr auto kKpsePoll = std::chrono::milliseconds(2);

// Follows symbolic links, so a link to a regular file counts, while a folder, a dangling link or a
// failed lookup does not.
bool regular_followed(const fs::path& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Compares the spelling only, without asking the disk: "/w/./build" equals "/w/build", but a
// symbolic link and its target differ.
bool same_components(const fs::path& a, const fs::path& b) { return a.lexically_normal() == b.lexically_normal(); }

// ICU owns the normalizer instance, so it is not deleted here. An ICU failure yields nothing, and
// the caller then goes without that spelling.
std::optional<std::string> normalized(const std::string& s, bool nfc) {
    UErrorCode ec = U_ZERO_ERROR;
    const icu::Normalizer2* n = nfc ? icu::Normalizer2::getNFCInstance(ec) : icu::Normalizer2::getNFDInstance(ec);
    if (U_FAILURE(ec)) return std::nullopt;
    icu::UnicodeString out = n->normalize(icu::UnicodeString::fromUTF8(s), ec);
    if (U_FAILURE(ec)) return std::nullopt;
    std::string r;
    out.toUTF8String(r);
    return r;
}

// The lines of kpsewhich's answer ("\n" or "\r\n"; a last line without one counts).
std::vector<std::string> answer_lines(const std::string& out) {
    std::vector<std::string> ls;
    for (auto l : lines::split(out)) ls.emplace_back(l);
    return ls;
}

// What went wrong asking kpsewhich, or its lines and exit status.
struct Answer {
    // kpsewhich_answer returns as soon as it sets this, so code and lines are filled only when it
    // is empty.
    std::optional<std::string> problem;
    std::optional<int> code;
    std::vector<std::string> lines;
};

// Runs the program in the tool's folder with the call's variables set. A thread collects the
// output while this one polls for the exit, so neither a full pipe nor a hanging child can hold
// the caller past the deadline.
Answer kpsewhich_answer(const fs::path& program, const ToolCall& call, const std::string& query) {
    Answer a;
    spawn::Command cmd(program);
    // The query may be a document-made name: after "--" it is never read as an option.
    cmd.arg("--").arg(query).current_dir(call.cwd);
    for (const auto& [k, v] : call.env) cmd.env(k, v);
    cmd.std_in(spawn::Stdio::null()).std_err(spawn::Stdio::null()).std_out(spawn::Stdio::piped());
    auto started = spawn::command(cmd);
    if (!started) {
        a.problem = "could not start (" + started.error().message() + ")";
        return a;
    }
    spawn::Child child = std::move(started).value();
    // Held by a shared pointer because the detached reader may outlive this call: the early
    // returns below leave it running, and it must still have somewhere to write.
    struct Slot {
        std::mutex mu;
        UniqueFd fd;
        std::string bytes;
        std::atomic<bool> done{false};
        std::atomic<bool> failed{false};
    };
    auto slot = std::make_shared<Slot>();
    slot->fd = std::move(child.stdout_pipe());
    auto reader = spawn::try_thread("kpsewhich-out", [slot] {
        UniqueFd fd;
        {
            std::lock_guard lk(slot->mu);
            fd = std::move(slot->fd);
        }
        if (!fd) {
            // Set before done, so that whoever sees done also sees the failure.
            slot->failed = true;
            slot->done = true;
            return;
        }
        char buf[4096];
        std::string got;
        for (;;) {
            ssize_t n = ::read(fd.get(), buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got.append(buf, static_cast<std::size_t>(n));
        }
        {
            // The bytes are stored before done is set; the waiting side copies them only after it
            // has seen done.
            std::lock_guard lk(slot->mu);
            slot->bytes = std::move(got);
        }
        slot->done = true;
    });
    // With nobody to drain the pipe the child could block on it, so it is killed, then waited for
    // so that no zombie stays behind.
    if (!reader) {
        (void)child.kill();
        (void)child.wait();
        a.problem = "its output could not be read";
        return a;
    }
    reader->detach();  // left to finish when the pipe closes
    const auto deadline = std::chrono::steady_clock::now() + kKpseDeadline;
    std::optional<spawn::ExitStatus> status;
    for (;;) {
        auto st = child.try_wait();
        if (!st) {
            (void)child.kill();
            (void)child.wait();
            a.problem = "could not be waited for (" + st.error().message() + ")";
            return a;
        }
        if (*st) {
            status = **st;
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            (void)child.kill();
            (void)child.wait();
            a.problem = "ran over 20 s";
            return a;
        }
        std::this_thread::sleep_for(kKpsePoll);
    }
    // The child's exit does not close the pipe if a process it started still holds the write end.
    // The wait uses what is left of the same deadline: after an exit at 19 s, one second remains.
    while (!slot->done) {
        if (std::chrono::steady_clock::now() >= deadline) {
            a.problem = "left its output open past its time";
            return a;
        }
        std::this_thread::sleep_for(kKpsePoll);
    }
    if (slot->failed) {
        a.problem = "its output was lost";
        return a;
    }
    std::string out;
    {
        std::lock_guard lk(slot->mu);
        out = slot->bytes;
    }
    if (!text::is_valid_utf8(out)) {
        a.problem = "printed a path that is not UTF-8";
        return a;
    }
    a.code = status->code();
    a.lines = answer_lines(out);
    return a;
}

}  // namespace

// Walks PATH for the first folder with a kpsewhich, asks it, and turns the answer into one fact at
// most.
void kpsewhich_fact(const ToolCall& call, const std::string& label, const std::string& query, InputKey& key) {
    std::optional<fs::path> program;
    std::string path = call.var("PATH").value_or("");
    std::size_t start = 0;
    // The test is <= so that an empty last entry is still seen: for "/a:" the second round starts
    // at 3, the string's size, and yields an empty entry.
    while (start <= path.size()) {
        std::size_t colon = path.find(':', start);
        std::string entry = path.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        fs::path dir = entry.empty() ? fs::current_path() : fs::path(entry);
        if (regular_followed(dir / "kpsewhich")) {
            program = dir / "kpsewhich";
            break;
        }
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    if (!program) {
        key.unusable(label + ": no kpsewhich on the tool's PATH");
        return;
    }
    Answer a = kpsewhich_answer(*program, call, query);
    if (!a.problem) {
        // Only a clean exit with exactly one non-empty line counts as found. A relative answer is
        // taken from call.cwd, where kpsewhich ran.
        if (a.code == 0 && a.lines.size() == 1 && !a.lines[0].empty()) {
            fs::path hit(a.lines[0]);
            key.file(label, hit.is_absolute() ? hit : call.cwd / hit);
            return;
        }
        // Exit status 1 with no output means not found, which is no problem and adds nothing.
        // Other combinations, such as status 0 with two lines, make the key unusable.
        if (a.code == 1 && a.lines.empty()) return;
        a.problem =
            "exited " + text::option_text(a.code) + " after printing " + std::to_string(a.lines.size()) + " line(s)";
    }
    key.unusable(label + ": kpsewhich " + program->string() + " " + *a.problem);
}

InputKey biber_key(const ToolCall& call, const fs::path& bcf, const fs::path& source_root) {
    InputKey key = call.common();
    // The rest of the key describes this control file, so the call must really name it, as its
    // last argument and spelled exactly the same.
    if (call.args.empty() || call.args.back() != bcf.string() || !bcf.is_absolute())
        key.unusable("biber is not run with the control file " + bcf.string() + " by its absolute path");
    key.file("bcf", bcf);
    {
        std::error_code ec;
        fs::directory_iterator it(call.cwd, ec), end;
        if (ec) {
            key.unusable("biber's cwd cannot be listed (" + ec.message() + ")");
        } else {
            for (; it != end; it.increment(ec)) {
                if (ec) break;
                const std::string name = text::lossy_utf8(it->path().filename().string());
                if (name.size() > 4 && name.starts_with("CODE(")) {
                    key.unusable("a CODE(...) entry in biber's cwd");
                    break;
                }
            }
        }
    }
    auto bcf_read = sys::read_file(bcf);
    std::string content = bcf_read ? *bcf_read : std::string();
    if (!text::is_valid_utf8(content)) {
        key.unusable(bcf.string() + " is not UTF-8");
    } else {
        // The control file's own folder joins only when it is a third place: for /w/build/a.bcf
        // with cwd /w/build and source root /w, the list stays at two.
        std::vector<fs::path> dirs{source_root, call.cwd};
        if (!same_components(bcf.parent_path(), source_root) && !same_components(bcf.parent_path(), call.cwd))
            dirs.push_back(bcf.parent_path());
        for (const auto& [tag, value] : auth::bcf_datasources(content)) {
            auto type = auth::bcf_attr(tag, "type");
            auto datatype = auth::bcf_attr(tag, "datatype");
            // A missing type or datatype attribute counts as a plain BibTeX file. Wildcards, "~"
            // and URLs are excluded, since the lookups below take the value as a literal file
            // name.
            const bool local = (!type || *type == "file") && (!datatype || *datatype == "bibtex") &&
                               value.find_first_of("*?[]{}~") == std::string::npos &&
                               value.find("://") == std::string::npos;
            if (!local) {
                key.unusable("biber datasource " + text::quoted(value) + " is not a local BibTeX file");
                continue;
            }
            // A name may be stored composed or decomposed, so both forms are tried beside the
            // original, without repeats. A plain ASCII name stays one entry; a composed "é.bib"
            // gains its decomposed form.
            std::vector<std::string> names{value};
            for (bool nfc : {true, false})
                if (auto f = normalized(value, nfc); f && std::find(names.begin(), names.end(), *f) == names.end())
                    names.push_back(*f);
            bool any = false;
            for (const auto& d : dirs)
                for (const auto& n : names) {
                    fs::path p = fs::path(n).is_absolute() ? fs::path(n) : d / n;
                    // Each candidate enters the key, whether or not it exists, so the key covers
                    // the places looked in and not just the first hit.
                    key.file("datasource", p);
                    if (regular_followed(p)) any = true;
                }
            // Starts a process only when no candidate was a regular file, and asks with the value
            // as the control file spells it.
            if (!any) kpsewhich_fact(call, "datasource", value, key);
        }
    }
    // The fallback for a HOME that is unset or empty: with cwd /w/build it is "/", giving
    // "/.biber.conf".
    fs::path top = call.cwd.has_root_path() ? call.cwd.root_path() : *call.cwd.begin();
    auto home_v = call.var("HOME");
    fs::path home = home_v && !home_v->empty() ? fs::path(*home_v) : top;
    // Dereferences its argument, so call it only for a variable known to be set. One set to an
    // empty value gives top, unlike an unset one, which adds no candidate.
    auto dir_of = [&](const std::optional<std::string>& v) { return v->empty() ? top : fs::path(*v); };
    auto xdg = call.var("XDG_CONFIG_HOME");
    auto appdata = call.var("APPDATA");
    std::vector<fs::path> conf{call.cwd / "biber.conf", call.cwd / ".biber.conf", home / ".biber.conf"};
    if (xdg) conf.push_back(dir_of(xdg) / "biber/biber.conf");
    conf.push_back(home / ".config/biber/biber.conf");
    conf.push_back(home / "Library/biber/biber.conf");
    if (appdata) conf.push_back(dir_of(appdata) / "biber/biber.conf");
    for (const auto& c : conf) key.file("biber.conf", c);
    // Asked even when one of the files above exists, unlike the databases.
    kpsewhich_fact(call, "biber.conf", "biber.conf", key);
    return key;
}

InputKey makeindex_key(const ToolCall& call, const fs::path& idx) {
    InputKey key = call.common();
    key.file("idx", call.cwd / idx);
    fs::path mst = call.cwd / idx;
    // Swaps the last extension, so main.idx is checked against main.mst beside it.
    mst.replace_extension("mst");
    struct stat st;
    // Whatever has that name, even a folder, rules the key out. Only ENOENT and ENOTDIR prove that
    // nothing is there; another error, such as a folder that may not be searched, leaves it open
    // and so rules the key out too.
    if (::stat(mst.c_str(), &st) == 0)
        key.unusable(mst.string() + " is a style makeindex reads");
    else if (errno != ENOENT && errno != ENOTDIR)
        key.unusable(mst.string() + " cannot be looked up (" + errno_text(errno) + ")");
    return key;
}

}  // namespace vornd::auth::tool_reuse
