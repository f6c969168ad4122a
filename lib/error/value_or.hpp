#pragma once
// A value, or the ready answer that takes its place: the shape of every step
// that either produces what its caller asked for or already knows how the
// request ends (an extractor's rejection, a statement's HTTP answer), and of
// lib::Result, whose other side is an Error. Named
// wrappers derive from it and name the other side to suit their callers.
#include <utility>
#include <variant>

namespace lib {

template <class T, class Other>
class [[nodiscard]] ValueOr {
public:
    ValueOr(T value) : v_(std::in_place_index<0>, std::move(value)) {}      // NOLINT: implicit by design
    ValueOr(Other other) : v_(std::in_place_index<1>, std::move(other)) {}  // NOLINT

    bool ok() const noexcept { return v_.index() == 0; }
    explicit operator bool() const noexcept { return ok(); }
    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

protected:
    Other& other() & { return std::get<1>(v_); }
    const Other& other() const& { return std::get<1>(v_); }
    Other&& other() && { return std::get<1>(std::move(v_)); }

private:
    std::variant<T, Other> v_;
};

}  // namespace lib
