// The lock's state (readers holding, a writer holding, the queue) sits behind
// one mutex held for a few instructions. Waiters are nodes in their own
// coroutine frames, linked in arrival order; a release grants the front of
// the queue (one writer, or every reader up to the next writer) and posts
// each granted waiter to its own executor after the mutex is released.
#include "lib/rwlock/rwlock.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <boost/container/small_vector.hpp>

namespace asio = boost::asio;

namespace lib::rwlock {

struct RawRwLock::Waiter {
    bool exclusive = false;
    bool queued = false;  // in the queue (guarded by the lock's mutex)
    Waiter* prev = nullptr;
    Waiter* next = nullptr;
    std::optional<asio::any_completion_handler<void(boost::system::error_code)>> handler;
    asio::any_io_executor executor;
};

struct RawRwLock::Grants {
    struct One {
        asio::any_completion_handler<void(boost::system::error_code)> handler;
        asio::any_io_executor executor;
        boost::system::error_code ec;
    };
    boost::container::small_vector<One, 4> list;

    void take(Waiter& w, boost::system::error_code ec = {}) {
        list.push_back(One{std::move(*w.handler), std::move(w.executor), ec});
        w.handler.reset();
    }
    // Resumes each waiter on its own executor (never inline: the releasing
    // code is still running).
    void post() {
        for (One& g : list) {
            auto ex = g.executor;
            asio::post(ex, [h = std::move(g.handler), ec = g.ec]() mutable { std::move(h)(ec); });
        }
    }
};

namespace {

void unlink(RawRwLock::Waiter*& head, RawRwLock::Waiter*& tail, RawRwLock::Waiter& w) noexcept {
    (w.prev ? w.prev->next : head) = w.next;
    (w.next ? w.next->prev : tail) = w.prev;
    w.prev = w.next = nullptr;
    w.queued = false;
}

}  // namespace

bool RawRwLock::try_lock_shared() noexcept {
    std::lock_guard lock(mu_);
    if (writer_ || head_) return false;
    ++readers_;
    return true;
}

bool RawRwLock::try_lock() noexcept {
    std::lock_guard lock(mu_);
    if (writer_ || readers_ > 0 || head_) return false;
    writer_ = true;
    return true;
}

Task<void> RawRwLock::lock_shared() {
    if (!try_lock_shared()) co_await wait(false);
}

Task<void> RawRwLock::lock() {
    if (!try_lock()) co_await wait(true);
}

Task<void> RawRwLock::wait(bool exclusive) {
    Waiter w;
    w.exclusive = exclusive;
    co_await asio::async_initiate<const asio::use_awaitable_t<>, void(boost::system::error_code)>(
        [this, &w](auto handler) {
            auto slot = asio::get_associated_cancellation_slot(handler);
            w.executor = asio::get_associated_executor(handler);
            w.handler.emplace(std::move(handler));
            Grants grants;
            {
                std::lock_guard lock(mu_);
                w.prev = tail_;
                (tail_ ? tail_->next : head_) = &w;
                tail_ = &w;
                w.queued = true;
                // The lock may have been released since the attempt that failed.
                grant_locked(grants);
                if (w.queued && slot.is_connected()) {
                    slot.assign([this, &w](asio::cancellation_type) { cancel(w); });
                }
            }
            grants.post();
        },
        asio::use_awaitable);
}

// Grants the lock to the front of the queue while it can be granted.
void RawRwLock::grant_locked(Grants& out) noexcept {
    while (head_) {
        Waiter& w = *head_;
        if (w.exclusive) {
            if (writer_ || readers_ > 0) return;
            writer_ = true;
        } else {
            if (writer_) return;
            ++readers_;
        }
        unlink(head_, tail_, w);
        out.take(w);
        if (w.exclusive) return;
    }
}

void RawRwLock::release(bool exclusive) noexcept {
    Grants grants;
    {
        std::lock_guard lock(mu_);
        if (exclusive) {
            writer_ = false;
        } else {
            --readers_;
        }
        grant_locked(grants);
    }
    grants.post();
}

void RawRwLock::unlock_shared() noexcept { release(false); }
void RawRwLock::unlock() noexcept { release(true); }

void RawRwLock::cancel(Waiter& w) noexcept {
    Grants grants;
    {
        std::lock_guard lock(mu_);
        if (!w.queued) return;  // already granted: the acquisition completes
        unlink(head_, tail_, w);
        grants.take(w, asio::error::operation_aborted);
        // A writer leaving the front may let the readers behind it in.
        grant_locked(grants);
    }
    grants.post();
}

}  // namespace lib::rwlock
