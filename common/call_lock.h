// One call at a time on a shared instance. Every bound method of the
// instance holds its lock for the whole call (common/binding.h): a call the
// same thread makes again from inside (a plug-in calling back) goes on, and
// another thread's call waits, with the interpreter lock released, until the
// first one returns. The instance's caches (its audit document, the batch of
// records a call over many cases keeps open, the run-id count) and the
// skills it binds to cases are then never shared by two calls at once.
#pragma once

#include <memory>
#include <mutex>

namespace brenvik {

class CallLock {
public:
    CallLock() : mutex_(std::make_unique<std::recursive_timed_mutex>()) {}
    CallLock(CallLock&&) noexcept = default;
    CallLock& operator=(CallLock&&) noexcept = default;

    // Held from construction to destruction. Waits as long as another thread
    // holds the lock; an interrupt that arrives meanwhile propagates.
    class Hold {
    public:
        explicit Hold(CallLock& lock);
        ~Hold() { mutex_->unlock(); }
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;

    private:
        std::recursive_timed_mutex* mutex_;
    };

private:
    std::unique_ptr<std::recursive_timed_mutex> mutex_;
};

}  // namespace brenvik
