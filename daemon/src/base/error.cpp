/*
 * Builds errors as a list of frames, root cause first, and renders them as text. Each factory
 * starts the list with one frame, adding context pushes another at the back, and the text methods
 * walk from the back so that the outermost message comes first.
 */
#include "error.h"

#include <cerrno>
#include <cstring>

namespace vornd {

namespace {

ErrorKind kind_of_errno(int e) {
    switch (e) {
        case ENOENT: return ErrorKind::NotFound;
        case EACCES:
        case EPERM: return ErrorKind::PermissionDenied;
        case EEXIST: return ErrorKind::AlreadyExists;
        case EINVAL: return ErrorKind::InvalidInput;
        case EAGAIN: return ErrorKind::WouldBlock;
        case EINTR: return ErrorKind::Interrupted;
        case ETIMEDOUT: return ErrorKind::TimedOut;
        // Codes not listed become Other, but os() also stores the number itself, so os_code()
        // still tells them apart.
        default: return ErrorKind::Other;
    }
}

}  // namespace

std::string errno_text(int errnum) {
    char buf[256];
    // GNU strerror_r returns the text, possibly not in buf.
    const char* s = strerror_r(errnum, buf, sizeof buf);
    return s ? std::string(s) : "Unknown error " + std::to_string(errnum);
}

Error Error::msg(std::string message) {
    Error e;
    e.frames_.push_back(Frame{std::move(message), std::nullopt, ErrorKind::Other, nullptr, nullptr});
    return e;
}

Error Error::os(int errnum) {
    Error e;
    e.frames_.push_back(Frame{errno_text(errnum), errnum, kind_of_errno(errnum), nullptr, nullptr});
    return e;
}

Error Error::invalid_input(std::string message) {
    Error e = msg(std::move(message));
    e.frames_.back().kind = ErrorKind::InvalidInput;
    return e;
}

Error Error::context(std::string message) && {
    // The new frame's Other kind and empty os_code do not hide the root's, because kind() and
    // os_code() read the front frame.
    frames_.push_back(Frame{std::move(message), std::nullopt, ErrorKind::Other, nullptr, nullptr});
    return std::move(*this);
}

Error Error::context(std::string message) const& {
    // The caller's error stays as it was; payloads are held by shared_ptr, so the copy refers to
    // the same payload objects.
    Error copy = *this;
    return std::move(copy).context(std::move(message));
}

ErrorKind Error::kind() const { return frames_.front().kind; }

std::vector<std::string> Error::chain() const {
    std::vector<std::string> out;
    for (auto it = frames_.rbegin(); it != frames_.rend(); ++it) out.push_back(it->message);
    return out;
}

std::string Error::chain_text() const {
    std::string out;
    for (const auto& m : chain()) out += (out.empty() ? "" : ": ") + m;
    return out;
}

std::vector<std::string> Error::causes() const {
    auto all = chain();
    // Needs at least one frame, which each factory pushes: erasing begin() of an empty vector is
    // undefined.
    all.erase(all.begin());
    return all;
}

std::string Error::report() const {
    std::string out = message();
    auto c = causes();
    if (c.empty()) return out;
    out += "\n\nCaused by:";
    for (std::size_t i = 0; i < c.size(); ++i) {
        out += "\n    ";
        if (c.size() > 1) out += std::to_string(i) + ": ";
        out += c[i];
    }
    return out;
}

}  // namespace vornd
