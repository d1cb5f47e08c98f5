// The preview child's pipes: the standard-input writer thread ("vornd-qvl-stdin"), the
// standard-output reader (driver lines to the event loop, stamped with the child key)
// and the standard-error reader (log levels and the 40-line tail). See project.h for who
// owns what.
#include <unistd.h>

#include <cerrno>

#include <spdlog/spdlog.h>

#include "project.h"
#include "reap.h"
#include "text.h"

namespace vornd::project {

void StderrTail::push(std::string line) {
    std::lock_guard<std::mutex> lk(mu);
    if (lines.size() >= kStderrTailLines) lines.pop_front();
    lines.push_back(std::move(line));
}

std::vector<std::string> StderrTail::snapshot() {
    std::lock_guard<std::mutex> lk(mu);
    return {lines.begin(), lines.end()};
}

// ---- the child's pipes -----------------------------------------------------------------

void TexChild::start_writer() {
    auto* direct = std::get_if<UniqueFd>(&stdin_);
    if (!direct) return;
    auto [tx, rx] = make_channel<std::string>();
    auto gone = std::make_shared<std::atomic<bool>>(false);
    auto pipe = std::make_shared<UniqueFd>(std::move(*direct));
    auto started = spawn::try_thread("vornd-qvl-stdin", [rx = std::move(rx), pipe, gone]() mutable {
        while (auto buf = rx.recv()) {
            if (gone->load(std::memory_order_acquire)) break;
            std::size_t off = 0;
            while (off < buf->size()) {
                ssize_t n = ::write(pipe->get(), buf->data() + off, buf->size() - off);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) {
                    gone->store(true, std::memory_order_release);
                    break;
                }
                off += static_cast<std::size_t>(n);
            }
            if (gone->load(std::memory_order_acquire)) break;
        }
        pipe->reset();
    });
    if (!started) {
        spdlog::error("cannot start the quarvelle stdin writer ({})", started.error().message());
        pipe->reset();
        stdin_ = Gone{};
        return;
    }
    started->detach();
    stdin_ = Writer{std::move(tx), std::move(gone)};
}

void TexChild::end() {
    if (auto* w = std::get_if<Writer>(&stdin_)) w->gone->store(true, std::memory_order_release);
    stdin_ = Gone{};
    if (process) {
        auto owner_copy = owner;
        // The driver's own folder goes once its group is gone, with the reaper's completion
        // action, which holds it (reap.h). Its Ghostscript and mktexpk run in groups of their
        // own, which their keepers end as they see the driver die: what they write in that
        // moment stays in the session's root until the close or the next open, never in the
        // daemon's temporary folder.
        auto tmp_left = std::make_shared<std::optional<convtmp::PrivateTmp>>(std::move(tmp));
        tmp.reset();
        pid_t pid = process->id();
        std::optional<spawn::Child> proc = std::move(process);
        process.reset();
        reap::process_group(std::move(proc), pgid, [owner_copy, pid, engines = std::move(engine_group), tmp_left] {
            // Its keeper ends the engine's group as the driver ends; this makes sure of it
            // before the files the engine wrote go, and ends the engines of a keeper that was
            // killed first. Through the group's proof: once the keeper and the engines are
            // gone, the number may be another program's already.
            if (engines) end_engine_group(*engines);
            if (owner_copy) owner_copy->remove_engine_files(pid);
        });
    }
}

void read_child_stdout(UniqueFd pipe, server::MsgSender events, std::uint64_t key) {
    std::string pending;
    char buf[8192];
    bool refused = false;
    // A line that is not UTF-8 (a driver writing what a document printed) is read with the
    // bad bytes replaced: the child is alive, and ending here would be taken for its death.
    auto handle_line = [&](std::string_view raw) -> bool {
        std::string mended;
        std::string_view line = raw;
        if (!text::is_valid_utf8(raw)) line = mended = text::lossy_utf8(raw);
        if (auto ev = parse_tex_line(line)) {
            if (!events.send(server::Msg::Tex{make_box<TexEvent>(std::move(*ev)), key})) {
                refused = true;
                return false;
            }
        } else {
            spdlog::warn("unparseable quarvelle line: {}", line);
        }
        return true;
    };
    for (;;) {
        ssize_t n = ::read(pipe.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(buf, static_cast<std::size_t>(n));
        std::size_t start = 0, nl;
        bool stop = false;
        while ((nl = pending.find('\n', start)) != std::string::npos) {
            if (!handle_line(std::string_view(pending).substr(start, nl - start))) {
                stop = true;
                break;
            }
            start = nl + 1;
        }
        pending.erase(0, start);
        if (stop) break;
    }
    pipe.reset();
    if (!refused) events.send(server::Msg::TexExited{key});
}

void read_child_stderr(UniqueFd pipe, std::shared_ptr<StderrTail> tail) {
    std::set<std::string> seen;
    std::string line;
    char buf[8192];
    auto finish = [&] {
        switch (fence_line_level(line, seen)) {
            case 2:
                spdlog::warn("quarvelle: {}", line);
                break;
            case 1:
                spdlog::info("quarvelle: {}", line);
                break;
            default:
                spdlog::debug("quarvelle: {}", line);
                break;
        }
        tail->push(std::move(line));
        line.clear();
    };
    for (;;) {
        ssize_t n = ::read(pipe.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (ssize_t i = 0; i < n; ++i) {
            if (buf[i] == '\n') {
                finish();
            } else if (line.size() < kStderrLineKeep) {
                line += buf[i];
            }  // the rest of an overlong line is dropped
        }
    }
    if (!line.empty()) finish();
}

}  // namespace vornd::project
