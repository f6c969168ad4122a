#pragma once
// An error with a message and a chain of causes (outermost first), and a
// value-or-error result type used by every fallible operation.
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace lib {

class Error {
public:
    Error() = default;
    explicit Error(std::string message) : message_(std::move(message)) {}
    // An error whose first cause is `cause` (whose own causes follow it).
    Error(std::string message, const Error& cause);

    const std::string& message() const noexcept { return message_; }
    // The causes, outermost first.
    const std::vector<std::string>& causes() const noexcept { return causes_; }
    Error& caused_by(std::string message) {
        causes_.push_back(std::move(message));
        return *this;
    }

    // The report printed after "Error: ": the message, and when there are causes
    // a blank line, "Caused by:" and one line per cause (indexed when more than one).
    // No trailing newline.
    std::string report() const;

    friend bool operator==(const Error&, const Error&) = default;

private:
    std::string message_;
    std::vector<std::string> causes_;
};

// Wraps an error so that it converts to any Result<T>.
struct Failure {
    Error error;
};
inline Failure fail(std::string message) { return Failure{Error(std::move(message))}; }
inline Failure fail(Error error) { return Failure{std::move(error)}; }

template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
    Result(Failure f) : v_(std::in_place_index<1>, std::move(f.error)) {}  // NOLINT
    template <class U>
        requires std::is_constructible_v<T, U&&> && (!std::is_same_v<std::decay_t<U>, Result>) &&
                 (!std::is_same_v<std::decay_t<U>, Failure>) && (!std::is_same_v<std::decay_t<U>, T>)
    Result(U&& value) : v_(std::in_place_index<0>, T(std::forward<U>(value))) {}  // NOLINT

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

    const Error& error() const& { return std::get<1>(v_); }
    Error&& error() && { return std::get<1>(std::move(v_)); }
    // Re-wraps the error for a Result of another type.
    Failure failure() const& { return Failure{error()}; }
    Failure failure() && { return Failure{std::move(*this).error()}; }

private:
    std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Failure f) : err_(std::move(f.error)), ok_(false) {}  // NOLINT
    bool ok() const noexcept { return ok_; }
    explicit operator bool() const noexcept { return ok_; }
    const Error& error() const& { return err_; }
    Error&& error() && { return std::move(err_); }
    Failure failure() const& { return Failure{err_}; }
    Failure failure() && { return Failure{std::move(err_)}; }

private:
    Error err_;
    bool ok_ = true;
};

}  // namespace lib
