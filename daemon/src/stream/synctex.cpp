/*
 * Answers position queries between source and PDF by running the synctex command line program on a
 * session's copy of the synctex data. snapshot makes that copy and returns the PDF path beside it,
 * which later queries pass to the program. forward and inverse build the arguments, run_cli
 * returns the program's text or a reason, and parse_view or parse_edit turns the text into hits.
 * Running programs are listed by process group in one shared set, so that kill_running can end
 * them from another thread. recorded_inputs reads the copy directly, without the program.
 */
#include "synctex.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <spdlog/spdlog.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "lines.h"
#include "pathx.h"
#include "spawn.h"
#include "sys.h"
#include "text.h"

namespace vornd::synctex {

using reasons::Kind;
using reasons::Reason;
using namespace std::chrono_literals;

// Looks for the program on the search path first, then in the folder of the real xelatex. Links
// are resolved before that, because a link to xelatex may stand in a folder that has no synctex
// beside it.
std::optional<fs::path> resolve_cli() {
    if (auto p = sys::find_program("synctex")) return p;
    auto xelatex = sys::find_program("xelatex");
    if (!xelatex) return std::nullopt;
    std::error_code ec;
    const fs::path real = fs::canonical(*xelatex, ec);
    if (ec) return std::nullopt;
    fs::path beside = sys::program_in(real.parent_path(), "synctex");
    if (fs::is_regular_file(beside, ec)) return beside;
    return std::nullopt;
}

Result<Snapshot> snapshot(const fs::path& source, const fs::path& folder, const std::string& job,
                          std::string origin) {
    // The folder is made real below the session's folder that holds it: a link planted in
    // its place since the last copy is replaced, and the copy goes through its descriptor.
    auto dir = pathx::real_dir_below(folder.parent_path(), folder);
    if (!dir) return std::move(dir).error();
    const std::string copying = "copying " + text::quoted(source);
    auto bytes = sys::read_file(source);
    if (!bytes) return bytes.error().context(copying);
    // The copy appears whole under its final name: a query never reads half of it. It
    // serves this session's queries only (a new session starts without one), so it is not
    // flushed to the disk: the finished job's done waits for it.
    if (auto put = pathx::write_whole_at(dir->fd.get(), folder, job + ".synctex.gz", *bytes, 0666, pathx::Flush::no);
        !put)
        return put.error().context(copying);
    // The PDF path is a name for the queries and no PDF is written here. It shares its stem with
    // the copy, which is how recorded_inputs finds the copy again.
    return Snapshot{std::move(origin), folder / (job + ".pdf")};
}

// Reads the input names from the preamble and stops at the "Content:" line, so the records after
// it are not parsed. A file that cannot be opened gives an empty list.
std::vector<std::string> recorded_inputs(const Snapshot& snap) {
    fs::path file = snap.pdf;
    file.replace_extension("synctex.gz");
    std::vector<std::string> out;
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    // On success the gzFile owns the descriptor and gzclose closes it; on failure the descriptor
    // is still ours to close.
    gzFile gz = ::gzdopen(fd, "rb");
    if (!gz) {
        ::close(fd);
        return out;
    }
    // Returns false at the preamble's end.
    auto take = [&](std::string_view line) {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.starts_with("Content:")) return false;
        if (line.size() < 6 || !line.starts_with("Input:")) return true;
        std::string_view rest = line.substr(6);
        // The name starts after the colon that follows the tag: "Input:1:/a/b.tex" gives
        // "/a/b.tex". Later colons belong to the path and stay in it.
        if (auto colon = rest.find(':'); colon != std::string_view::npos) out.emplace_back(rest.substr(colon + 1));
        return true;
    };
    std::string buf;
    char chunk[16384];
    bool more = true;
    while (more) {
        const int n = ::gzread(gz, chunk, sizeof chunk);
        if (n <= 0) break;  // end, or a read or decompression error: keep what was found
        buf.append(chunk, static_cast<std::size_t>(n));
        std::size_t start = 0;
        // Takes each complete line in the buffer. Testing `more` first ends the loop as soon as a
        // line has closed the preamble.
        for (std::size_t nl; more && (nl = buf.find('\n', start)) != std::string::npos; start = nl + 1)
            more = take(std::string_view(buf).substr(start, nl - start));
        // What remains is a line cut by the chunk's end; the next chunk completes it.
        buf.erase(0, start);
    }
    // A last line without a newline still counts, unless the preamble has already ended.
    if (more && !buf.empty()) take(buf);
    ::gzclose(gz);
    return out;
}

namespace {

// The reader thread's result, handed over under a lock (the thread may outlive the query).
struct ReadSlot {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::string text;
};

// The process groups of the programs running now.
struct Running {
    std::mutex mu;
    std::set<pid_t> groups;
};
Running& running() {
    static Running r;
    return r;
}

// Lists the group while the program runs; the leader is reaped only after it left the
// list, so a killed id is never one reused by another process.
struct Listed {
    pid_t pgid;
    explicit Listed(pid_t g) : pgid(g) {
        std::lock_guard lk(running().mu);
        running().groups.insert(pgid);
    }
    ~Listed() {
        std::lock_guard lk(running().mu);
        running().groups.erase(pgid);
    }
};

}  // namespace

// The lock is held while signalling, so no Listed can leave the set, and no leader be reaped,
// between reading an id and killing its group. The negative id addresses the whole group.
void kill_running() {
    std::lock_guard lk(running().mu);
    for (pid_t g : running().groups) ::kill(-g, SIGKILL);
}

// One deadline, counted from before the start, covers both the program's run and the reading of
// its output. The exit status is not looked at: a program that fails still returns its text, and
// the parsers then decide whether it holds a hit.
Answer<std::string> run_cli(const fs::path& cli, const std::vector<std::string>& arguments,
                            std::chrono::milliseconds deadline) {
    const auto start = std::chrono::steady_clock::now();
    spawn::Command cmd(cli);
    // Group 0 makes the child the leader of a new group, so its process id serves as the group id
    // in the list and in the kills below.
    cmd.args(arguments)
        .std_in(spawn::Stdio::null())
        .std_out(spawn::Stdio::piped())
        .std_err(spawn::Stdio::null())
        .process_group(0);
    auto started = spawn::command(cmd);
    if (!started) {
        spdlog::debug("synctex CLI {} not started: {}", text::quoted(cli), started.error().chain_text());
        return Reason(Kind::SynctexToolMissing);
    }
    spawn::Child child = std::move(started).value();
    // Listed from the moment it runs, while its leader is not reaped (the group id cannot
    // be reused meanwhile): a shutdown from now on ends it.
    std::optional<Listed> listed(std::in_place, child.id());
    auto slot = std::make_shared<ReadSlot>();
    auto reader = spawn::try_thread("vornd-synctex", [fd = std::move(child.stdout_pipe()), slot]() mutable {
        std::string bytes;
        char chunk[8192];
        for (;;) {
            const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            bytes.append(chunk, static_cast<std::size_t>(n));
        }
        std::lock_guard lk(slot->mu);
        // Output that is not valid UTF-8 becomes empty text, which the parsers read as no hit.
        // `done` is set all the same, so the query does not wait out its deadline.
        slot->text = text::is_valid_utf8(bytes) ? std::move(bytes) : std::string();
        slot->done = true;
        slot->cv.notify_all();
    });
    if (!reader) {
        ::kill(-child.id(), SIGKILL);
        listed.reset();
        (void)child.wait();
        return Reason(Kind::InfraIo);
    }
    // Detached because a read can block for as long as some process holds the pipe open. The
    // shared slot keeps the result's memory alive after the query has returned.
    reader->detach();
    const auto give_up = start + deadline;
    std::optional<std::string> out;
    bool ended = false;
    while (!ended && std::chrono::steady_clock::now() < give_up) {
        siginfo_t info{};
        // WNOWAIT leaves the ended child unreaped, so its id stays taken until the wait below.
        // With WNOHANG a child still running gives 0 and leaves si_pid at zero, hence the
        // comparison with the id.
        const int rc = ::waitid(P_PID, static_cast<id_t>(child.id()), &info, WEXITED | WNOHANG | WNOWAIT);
        ended = (rc == 0 && info.si_pid == child.id()) || (rc < 0 && errno != EINTR);
        if (!ended) std::this_thread::sleep_for(5ms);
    }
    if (ended) {
        // The output ends with the program, unless something it left behind keeps
        // the pipe open: that waits no longer than the deadline either.
        std::unique_lock lk(slot->mu);
        // With a deadline of 2000 ms and a program that ends after 300 ms, the output has at most
        // about 1700 ms left to arrive.
        if (slot->cv.wait_until(lk, give_up, [&] { return slot->done; })) out = std::move(slot->text);
    }
    // Also reached when the leader has ended but the pipe stayed open: the kill then ends what
    // remains in its group. It must come before the wait, while the id is still reserved.
    if (!out) ::kill(-child.id(), SIGKILL);
    listed.reset();
    (void)child.wait();
    if (out) return std::move(*out);
    spdlog::warn("synctex CLI timed out after {}", text::duration_text(deadline));
    return Reason(Kind::SynctexNoHit);
}

namespace {

// The whole trimmed text must be a number: "+12" gives 12, while "12pt", an empty text or an
// overflowing value gives nothing. The plus sign is removed by hand because from_chars does not
// accept one.
template <class N>
std::optional<N> parse_int(std::string_view s) {
    s = lines::trim(s);
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if constexpr (std::is_unsigned_v<N>) {
        if (!s.empty() && s.front() == '-') return std::nullopt;
    }
    N v{};
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
    return v;
}

std::optional<double> parse_float(std::string_view s) {
    s = lines::trim(s);
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    double v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
    return v;
}

std::string lossy(const fs::path& p) { return text::lossy_utf8(p.native()); }

}  // namespace

// Each "Output:" line closes the record before it and opens a new one; fields ahead of the first
// are ignored. The last record has no line after it, so it is closed once the loop ends.
std::vector<ForwardHit> parse_view(std::string_view out) {
    struct Record {
        std::optional<std::uint32_t> page;
        std::optional<double> h, v, w, ht;
    };
    std::vector<ForwardHit> hits;
    std::optional<Record> open;
    auto close = [&]() {
        if (!open) return;
        const Record r = *open;
        open.reset();
        // Page, h and v are required, while a missing width or height becomes 0. Pages count from
        // 1 in the output and from 0 in a hit, so page 0 is refused before the subtraction could
        // wrap.
        if (!r.page || *r.page == 0 || !r.h || !r.v) return;
        ForwardHit hit{*r.page - 1, *r.h, *r.v, r.w.value_or(0), r.ht.value_or(0)};
        // Keeps the first eight distinct hits in the program's order.
        if (hits.size() < 8 && std::find(hits.begin(), hits.end(), hit) == hits.end()) hits.push_back(hit);
    };
    for (std::string_view line : lines::split(out)) {
        if (line.starts_with("Output:")) {
            close();
            open.emplace();
            continue;
        }
        if (!open) continue;
        if (line.starts_with("Page:")) open->page = parse_int<std::uint32_t>(line.substr(5));
        else if (line.starts_with("h:")) open->h = parse_float(line.substr(2));
        else if (line.starts_with("v:")) open->v = parse_float(line.substr(2));
        else if (line.starts_with("W:")) open->w = parse_float(line.substr(2));
        else if (line.starts_with("H:")) open->ht = parse_float(line.substr(2));
    }
    close();
    return hits;
}

// Reads the first record alone: a second "Input:" line ends the loop. A missing or unreadable
// column becomes -1, but without an input and a line number there is no hit.
std::optional<InverseHit> parse_edit(std::string_view out) {
    std::optional<std::string> input;
    std::optional<std::int64_t> line_no;
    std::int64_t column = -1;
    for (std::string_view line : lines::split(out)) {
        if (line.starts_with("Input:")) {
            if (input) break;
            input = std::string(lines::trim(line.substr(6)));
        } else if (line.starts_with("Line:")) {
            if (!line_no) line_no = parse_int<std::int64_t>(line.substr(5));
        } else if (line.starts_with("Column:")) {
            column = parse_int<std::int64_t>(line.substr(7)).value_or(-1);
        }
    }
    if (!input || !line_no) return std::nullopt;
    return InverseHit{*input, *line_no, column};
}

Answer<std::vector<ForwardHit>> forward(const fs::path& cli, const Snapshot& snap, const std::string& file,
                                        std::uint64_t line, std::chrono::milliseconds deadline) {
    if (line > kLastQueryLine) return Reason(Kind::SynctexNoHit);
    auto out = run_cli(cli, {"view", "-i", std::to_string(line) + ":0:" + file, "-o", lossy(snap.pdf)}, deadline);
    if (auto* why = std::get_if<Reason>(&out)) return *why;
    auto hits = parse_view(std::get<std::string>(out));
    if (hits.empty()) return Reason(Kind::SynctexNoHit);
    return hits;
}

Answer<InverseHit> inverse(const fs::path& cli, const Snapshot& snap, std::uint64_t page, double x, double y,
                           std::chrono::milliseconds deadline) {
    if (page > kLastQueryPage) return Reason(Kind::SynctexNoHit);
    // The caller's page counts from 0 and the program's from 1: page 0 at 72.5, 100 starts the
    // argument with "1:72.5:100:".
    const std::string where =
        std::to_string(page + 1) + ":" + shortest(x) + ":" + shortest(y) + ":" + lossy(snap.pdf);
    auto out = run_cli(cli, {"edit", "-o", where}, deadline);
    if (auto* why = std::get_if<Reason>(&out)) return *why;
    if (auto hit = parse_edit(std::get<std::string>(out))) return *hit;
    return Reason(Kind::SynctexNoHit);
}

// Gives the fewest digits that read back as the same value, without an exponent or a locale's
// decimal comma: 0.1 stays "0.1". The buffer is this large because a very large or very small
// double takes over 300 characters in fixed notation.
std::string shortest(double v) {
    char buf[400];
    auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    if (ec != std::errc()) return std::to_string(v);
    return std::string(buf, p);
}

nlohmann::json hits_json(const std::vector<ForwardHit>& hits) {
    // from_chars accepts "inf" and "nan", so a parsed hit can hold them; JSON has no such numbers,
    // and null takes their place.
    auto num = [](double d) { return std::isfinite(d) ? nlohmann::json(d) : nlohmann::json(nullptr); };
    nlohmann::json out = nlohmann::json::array();
    for (const auto& h : hits)
        out.push_back({{"page", h.page}, {"x", num(h.h)}, {"y", num(h.v)}, {"w", num(h.width)}, {"h", num(h.height)}});
    return out;
}

}  // namespace vornd::synctex
