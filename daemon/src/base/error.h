// The daemon's error value: a root cause (a message, often an operating-system error)
// wrapped in outer context messages, "creating state dir \"/x\"" over "Permission
// denied". A frame may carry a typed payload that callers can look for with find<T>(),
// so an error stays recognisable by type after context has been added.
// Result<T> holds a value or an Error.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <typeinfo>
#include <utility>
#include <variant>
#include <vector>

namespace vornd {

enum class ErrorKind {
    Other,
    NotFound,
    PermissionDenied,
    AlreadyExists,
    InvalidInput,
    WouldBlock,
    Interrupted,
    TimedOut,
};

class Error {
public:
    // A plain message.
    static Error msg(std::string message);
    // The operating-system error `errnum`; its text is the system's description.
    static Error os(int errnum);
    // An invalid-input error that did not come from the system.
    static Error invalid_input(std::string message);
    // A message carrying a typed payload (found again with find<P>()).
    template <class P>
    static Error with_payload(std::string message, P payload) {
        Error e = msg(std::move(message));
        e.frames_.back().payload = std::make_shared<P>(std::move(payload));
        e.frames_.back().payload_type = &typeid(P);
        return e;
    }

    // Wraps the error in an outer context message.
    Error context(std::string message) &&;
    Error context(std::string message) const&;
    // Wraps the error in an outer message that carries a payload.
    template <class P>
    Error context_with(std::string message, P payload) && {
        Error e = std::move(*this).context(std::move(message));
        e.frames_.back().payload = std::make_shared<P>(std::move(payload));
        e.frames_.back().payload_type = &typeid(P);
        return e;
    }
    template <class P>
    Error context_with(std::string message, P payload) const& {
        Error copy = *this;
        return std::move(copy).context_with(std::move(message), std::move(payload));
    }

    // The outermost message.
    const std::string& message() const { return frames_.back().message; }
    // Every message, outermost first.
    std::vector<std::string> chain() const;
    // The chain on one line, each message followed by ": " and its cause.
    std::string chain_text() const;
    // The messages below the outermost one, outermost first.
    std::vector<std::string> causes() const;
    // The operating-system error number of the root cause, if it was one.
    std::optional<int> os_code() const { return frames_.front().os_code; }
    ErrorKind kind() const;
    bool would_block() const { return kind() == ErrorKind::WouldBlock; }

    // The payload of type P of the outermost frame that carries one.
    template <class P>
    const P* find() const {
        for (auto it = frames_.rbegin(); it != frames_.rend(); ++it)
            if (it->payload_type && *it->payload_type == typeid(P)) return static_cast<const P*>(it->payload.get());
        return nullptr;
    }

    // The message followed by its causes, as the program prints an error that reaches
    // the top: "msg", then an empty line, "Caused by:" and one indented line per cause
    // (numbered "0: ", "1: " when there is more than one).
    std::string report() const;

private:
    struct Frame {
        std::string message;
        std::optional<int> os_code;
        ErrorKind kind = ErrorKind::Other;
        std::shared_ptr<const void> payload;
        const std::type_info* payload_type = nullptr;
    };
    Error() = default;
    std::vector<Frame> frames_;  // root cause first, outermost context last
};

// The system's description of an errno value ("No such file or directory").
std::string errno_text(int errnum);

template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit
    Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT: implicit

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const Error& error() const& { return std::get<1>(v_); }
    Error&& error() && { return std::get<1>(std::move(v_)); }

    // Adds a context message to an error; a value passes through.
    Result context(std::string message) && {
        if (ok()) return std::move(*this);
        return std::get<1>(std::move(v_)).context(std::move(message));
    }

private:
    std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error error) : e_(std::move(error)) {}  // NOLINT: implicit

    bool ok() const { return !e_.has_value(); }
    explicit operator bool() const { return ok(); }
    const Error& error() const& { return *e_; }
    Error&& error() && { return std::move(*e_); }

    Result context(std::string message) && {
        if (ok()) return {};
        return std::move(*e_).context(std::move(message));
    }

private:
    std::optional<Error> e_;
};

using Status = Result<void>;

}  // namespace vornd
