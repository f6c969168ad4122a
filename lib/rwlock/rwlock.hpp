#pragma once
// An asynchronous read-write lock for coroutines, fair in arrival order.
//
//   lib::rwlock::RwLock<std::map<std::string, std::string>> tokens;
//   { auto w = co_await tokens.write(); (*w)["billing"] = token; }
//   { auto r = co_await tokens.read(); auto it = r->find("billing"); ... }
//
// - Waiters are served first come, first served: a writer that waits holds
//   back every reader that comes after it, so writers are never starved;
//   readers queued together (with no writer between them) get the lock together.
// - An uncontended acquisition does not suspend: one mutex round, no hand-off.
// - A waiter is resumed on its own executor (the one its coroutine runs on:
//   any io_context, one of the runtime's loops, a strand), never on the thread
//   that released the lock.
// - A wait cancelled through Asio's per-operation cancellation (the caller's
//   cancellation slot) leaves the queue and throws
//   boost::system::system_error(operation_aborted), like any Asio wait; the
//   waiters behind it move up.
// - Guards release on destruction. Meant for short holds (one lookup, one
//   insertion): holding it across a network exchange stalls every waiter.
#include "lib/runtime/task.hpp"

#include <cstddef>
#include <mutex>
#include <optional>
#include <utility>

namespace lib::rwlock {

using lib::runtime::Task;

// The lock without a value.
class RawRwLock {
public:
    RawRwLock() = default;
    RawRwLock(const RawRwLock&) = delete;
    RawRwLock& operator=(const RawRwLock&) = delete;
    ~RawRwLock() = default;  // must not be held or awaited

    // Suspend until the lock is held shared / exclusively.
    Task<void> lock_shared();
    Task<void> lock();
    bool try_lock_shared() noexcept;
    bool try_lock() noexcept;
    void unlock_shared() noexcept;
    void unlock() noexcept;

    struct Waiter;  // a queued acquisition (in its coroutine's frame)

private:
    Task<void> wait(bool exclusive);
    void release(bool exclusive) noexcept;
    struct Grants;
    void grant_locked(Grants& out) noexcept;
    void cancel(Waiter& w) noexcept;

    std::mutex mu_;
    std::size_t readers_ = 0;  // holding shared
    bool writer_ = false;      // held exclusively
    Waiter* head_ = nullptr;   // queue, oldest first
    Waiter* tail_ = nullptr;
};

template <class T>
class RwLock {
public:
    template <class... A>
    explicit RwLock(A&&... args) : value_(std::forward<A>(args)...) {}

    // Holds the lock (shared for ReadGuard, exclusive for WriteGuard) until destroyed.
    template <class V, void (RawRwLock::*Release)() noexcept>
    class Guard {
    public:
        Guard(Guard&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)), value_(o.value_) {}
        Guard& operator=(Guard&&) = delete;
        ~Guard() {
            if (lock_) (lock_->*Release)();
        }
        V& operator*() const noexcept { return *value_; }
        V* operator->() const noexcept { return value_; }

    private:
        friend class RwLock;
        Guard(RawRwLock* l, V* v) noexcept : lock_(l), value_(v) {}
        RawRwLock* lock_;
        V* value_;
    };
    using ReadGuard = Guard<const T, &RawRwLock::unlock_shared>;
    using WriteGuard = Guard<T, &RawRwLock::unlock>;

    Task<ReadGuard> read() {
        if (!raw_.try_lock_shared()) co_await raw_.lock_shared();
        co_return ReadGuard(&raw_, &value_);
    }
    Task<WriteGuard> write() {
        if (!raw_.try_lock()) co_await raw_.lock();
        co_return WriteGuard(&raw_, &value_);
    }
    std::optional<ReadGuard> try_read() noexcept {
        if (!raw_.try_lock_shared()) return std::nullopt;
        return ReadGuard(&raw_, &value_);
    }
    std::optional<WriteGuard> try_write() noexcept {
        if (!raw_.try_lock()) return std::nullopt;
        return WriteGuard(&raw_, &value_);
    }

private:
    RawRwLock raw_;
    T value_;
};

}  // namespace lib::rwlock
