#include "filelines.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "fd.h"
#include "text.h"

namespace vornd::lines {

namespace {

// Where a line cut at its byte bound ends: before a last character whose bytes run past
// the bound, so the cut adds no replacement character of its own.
std::size_t char_boundary(std::string_view line) {
    const std::size_t n = line.size();
    for (std::size_t back = 1; back <= 4 && back <= n; ++back) {
        const std::size_t start = n - back;
        if ((static_cast<unsigned char>(line[start]) & 0xC0) == 0x80) continue;
        return text::utf8_sequence_length(line, start) == back ? n : start;
    }
    return n;
}

// The line being gathered across pieces: at most max_line bytes of it are kept.
class Gather {
public:
    Gather(const std::function<void(std::string_view)>& fn, const FileLines& how) : fn_(fn), how_(how) {}

    // A part of the current line (no LF inside).
    void add(std::string_view part) {
        if (part.empty()) return;
        started_ = true;
        last_cr_ = part.back() == '\r';
        const std::size_t room = how_.max_line - std::min(how_.max_line, line_.size());
        if (part.size() > room) cut_ = true;
        line_.append(part.substr(0, std::min(room, part.size())));
    }
    // The current line ends with `part` and an LF: handed over without a copy when it
    // fits in one piece.
    void end_with(std::string_view part) {
        if (!started_ && part.size() <= how_.max_line) {
            if (!part.empty() && part.back() == '\r') part.remove_suffix(1);
            emit(part);
            return;
        }
        add(part);
        flush(true);
    }
    // The end of the file.
    void finish() {
        if (started_ && !how_.whole_lines_only) flush(false);
    }

private:
    void flush(bool at_lf) {
        std::string_view line = line_;
        if (cut_) {
            line = line.substr(0, char_boundary(line));
        } else if (at_lf && last_cr_) {
            line.remove_suffix(1);
        }
        emit(line);
        line_.clear();
        started_ = cut_ = last_cr_ = false;
    }
    void emit(std::string_view line) {
        if (how_.raw || text::is_valid_utf8(line)) {
            fn_(line);
        } else {
            fn_(text::lossy_utf8(line));
        }
    }

    const std::function<void(std::string_view)>& fn_;
    const FileLines& how_;
    std::string line_;
    bool started_ = false, cut_ = false, last_cr_ = false;
};

}  // namespace

bool for_each_line(const std::filesystem::path& file, const std::function<void(std::string_view)>& fn,
                   const FileLines& how) {
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return false;
    std::string piece(std::max<std::size_t>(how.chunk, 1), '\0');
    Gather line(fn, how);
    for (;;) {
        const ssize_t n = ::read(fd.get(), piece.data(), piece.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) break;
        std::string_view rest(piece.data(), static_cast<std::size_t>(n));
        for (const char* lf; (lf = static_cast<const char*>(std::memchr(rest.data(), '\n', rest.size())));) {
            const std::size_t at = static_cast<std::size_t>(lf - rest.data());
            line.end_with(rest.substr(0, at));
            rest.remove_prefix(at + 1);
        }
        line.add(rest);
    }
    line.finish();
    return true;
}

}  // namespace vornd::lines
