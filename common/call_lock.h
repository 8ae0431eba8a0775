// One call at a time on a shared instance. Every bound method of the
// instance holds its lock for the whole call (common/binding.h): another
// thread's call waits, with the interpreter lock released, until the first
// one returns. The instance's caches (its workflow cache, the batch of
// records a call over many cases keeps open, the run-id count) and the
// skills it binds to cases are then never shared by two calls at once.
//
// Two calls are refused at once instead of waiting, with a RuntimeError that
// says why and what to do:
// - a call made from inside a call under way in the same thread (a skill
//   calling back into the instance that called it), which would act on the
//   caches and the skill bindings the outer call is in the middle of using;
// - any call in a process other than the one that constructed the instance
//   (a forked child): the lock may have been held by a thread the child does
//   not have, and the caches describe the parent's view of the files.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace brenvik {

class CallLock {
public:
    // The lock of an instance of `instance_class` ("Orvane"), as the
    // refusals name it.
    explicit CallLock(std::string instance_class);
    CallLock(CallLock&&) noexcept = default;
    CallLock& operator=(CallLock&&) noexcept = default;

    // Held from construction to destruction by the call `call`, as the
    // refusals quote it: "<class>.<method>", a method of the instance or an
    // operation of another instance that works through it, which the
    // refusals then name "its <instance_class>". Waits as long as another
    // thread holds the lock; an interrupt that arrives meanwhile propagates.
    class Hold {
    public:
        Hold(CallLock& lock, const std::string& call);
        ~Hold();
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;

    private:
        CallLock& lock_;
    };

private:
    struct State {
        std::string instance_class;
        std::timed_mutex mutex;
        // The thread inside a call, and which call it is; written only by
        // the holder, read by a thread that checks whether it is that thread.
        std::atomic<std::thread::id> holder{};
        std::string call;
        pid_t owner_process = 0;
    };
    std::unique_ptr<State> state_;
};

}  // namespace brenvik
