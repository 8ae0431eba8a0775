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
    CallLock();
    CallLock(CallLock&&) noexcept = default;
    CallLock& operator=(CallLock&&) noexcept = default;

    // Held from construction to destruction by the call `call` (the class
    // and method name, as the refusals quote it). Waits as long as another
    // thread holds the lock; an interrupt that arrives meanwhile propagates.
    class Hold {
    public:
        Hold(CallLock& lock, const std::string& call);
        // Held for `call`, an operation of another instance that works
        // through this one, an instance of `instance_class`: the refusals
        // quote that operation, the one the caller made, and name this
        // instance as its <instance_class>.
        Hold(CallLock& lock, const std::string& call, const std::string& instance_class);
        ~Hold();
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;

    private:
        // `instance`: the refusals' name of this instance ("this Orvane",
        // "its Orvane"); `same`: of it as the one the thread is inside.
        void take(const std::string& call, const std::string& instance_class, const std::string& instance,
                  const std::string& same);

        CallLock& lock_;
    };

private:
    struct State {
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
