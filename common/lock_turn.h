// A waiter's turn at a flock another holds. A waiter that polls with LOCK_NB
// loses every time to writers that block: the kernel wakes those the moment
// the lock is let go, and one of them takes it before the next poll. So the
// turn is taken by a blocking flock, in a thread of its own, on a descriptor
// of its own of the same open file description: the waiter is woken among
// the blocked writers, in the kernel's order, and meanwhile can look at the
// holder, run the host's signal handlers and give up. No Python.
#pragma once

#include <memory>
#include <string>
#include <thread>

namespace brenvik {

class LockTurn {
public:
    // Starts the blocking take of the exclusive flock of the open file
    // description `fd` refers to; throws OsError naming `path` when no
    // descriptor of it can be made.
    LockTurn(int fd, const std::string& path);
    // A take not done is given up: whenever the thread gets the lock, it lets
    // it go at once. The thread ends by itself then.
    ~LockTurn();
    LockTurn(const LockTurn&) = delete;
    LockTurn& operator=(const LockTurn&) = delete;

    // Waits at most `seconds` for the take: true once it is done (then
    // error() tells whether it failed). Touches no Python: the caller
    // releases the interpreter lock around it.
    bool wait(double seconds);
    // The errno of a failed take, 0 for one that took the lock.
    int error() const;
    // Gives the take up: true when it was not done, false when the lock was
    // taken (or the take failed) before, which then stands.
    bool give_up();

private:
    struct Shared;
    // The thread's work: the blocking take, then its end.
    static void take(const std::shared_ptr<Shared>& shared);

    std::shared_ptr<Shared> shared_;
    std::thread thread_;
};

}  // namespace brenvik
