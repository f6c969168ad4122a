#pragma once
// A process-wide cell written once during start-up and only read afterwards.
// set() fails with "AlreadyInitializedError" once a value is stored and with
// "InitializingError" while another set() is in progress; a failed set drops
// the offered value and leaves the stored one alone. get() is one acquire load.
#include <atomic>
#include <optional>
#include <utility>

#include "lib/error/error.hpp"

namespace lib {

template <class T>
class OnceCell {
public:
    OnceCell() = default;
    OnceCell(const OnceCell&) = delete;
    OnceCell& operator=(const OnceCell&) = delete;

    Result<void> set(T value) {
        int expected = kEmpty;
        if (!state_.compare_exchange_strong(expected, kInitializing, std::memory_order_acq_rel)) {
            return fail(expected == kInitializing ? "InitializingError" : "AlreadyInitializedError");
        }
        value_.emplace(std::move(value));
        state_.store(kSet, std::memory_order_release);
        return {};
    }

    // The stored value, or nullptr while the cell is empty.
    const T* get() const noexcept {
        return state_.load(std::memory_order_acquire) == kSet ? &*value_ : nullptr;
    }
    bool is_set() const noexcept { return get() != nullptr; }

private:
    static constexpr int kEmpty = 0, kInitializing = 1, kSet = 2;
    std::atomic<int> state_{kEmpty};
    std::optional<T> value_;
};

}  // namespace lib
