// Interim error value with a chain of contexts, for the page walkers and the page
// cutter until the daemon's shared error type is in place.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace vornd::errchain {

class Error {
public:
    explicit Error(std::string message) : cause_(std::move(message)) {}
    // Wraps the error in one more context; printed as "context: cause".
    Error context(std::string ctx) && {
        contexts_.push_back(std::move(ctx));
        return std::move(*this);
    }
    const std::string& root_cause() const { return cause_; }
    std::string to_string() const {
        std::string out;
        for (auto it = contexts_.rbegin(); it != contexts_.rend(); ++it) out += *it + ": ";
        return out + cause_;
    }

private:
    std::string cause_;
    std::vector<std::string> contexts_;  // innermost first
};

template <class T>
class Result {
public:
    Result(T value) : v_(std::move(value)) {}
    Result(Error e) : v_(std::move(e)) {}
    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& value() { return std::get<0>(v_); }
    const T& value() const { return std::get<0>(v_); }
    T& operator*() { return value(); }
    const T& operator*() const { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    Error& error() { return std::get<1>(v_); }
    const Error& error() const { return std::get<1>(v_); }

private:
    std::variant<T, Error> v_;
};

struct Unit {};
using Status = Result<Unit>;
inline Status ok_status() { return Unit{}; }

}  // namespace vornd::errchain
