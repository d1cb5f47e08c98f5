// Box<T>: single ownership of a heap value whose type may still be incomplete where the
// box is declared, moved or destroyed. The deleter is bound by make_box, where T is
// complete, so message types can carry payloads defined by other modules.
#pragma once

#include <memory>
#include <utility>

namespace vornd {

template <class T>
using Box = std::unique_ptr<T, void (*)(T*)>;

template <class T, class... Args>
Box<T> make_box(Args&&... args) {
    return Box<T>(new T(std::forward<Args>(args)...), [](T* p) { delete p; });
}

template <class T>
Box<T> empty_box() {
    return Box<T>(nullptr, [](T* p) { delete p; });
}

}  // namespace vornd
