#pragma once
// An error with a message and a chain of causes (outermost first), and a
// value-or-error result type used by every fallible operation.
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "lib/error/value_or.hpp"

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
class [[nodiscard]] Result : public ValueOr<T, Error> {
    using Base = ValueOr<T, Error>;

public:
    Result(T value) : Base(std::move(value)) {}       // NOLINT: implicit by design
    Result(Failure f) : Base(std::move(f.error)) {}   // NOLINT
    template <class U>
        requires std::is_constructible_v<T, U&&> && (!std::is_same_v<std::decay_t<U>, Result>) &&
                 (!std::is_same_v<std::decay_t<U>, Failure>) && (!std::is_same_v<std::decay_t<U>, T>)
    Result(U&& value) : Base(T(std::forward<U>(value))) {}  // NOLINT

    const Error& error() const& { return this->other(); }
    Error&& error() && { return std::move(*this).other(); }
    // Re-wraps the error for a Result of another type.
    Failure failure() const& { return Failure{error()}; }
    Failure failure() && { return Failure{std::move(*this).error()}; }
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
