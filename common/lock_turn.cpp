#include "common/lock_turn.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "common/held_locks.h"
#include "common/os_error.h"

namespace brenvik {

// What the waiter and the taking thread share; the thread keeps it for as
// long as it runs, which may be past the waiter's give-up.
struct LockTurn::Shared {
    explicit Shared(int fd_) : fd(fd_), held(std::make_unique<HeldLockDescriptor>(fd_)) {}
    std::mutex mutex;
    std::condition_variable done_changed;
    bool done = false;
    bool given_up = false;
    int error = 0;
    // The thread's own descriptor, registered so that a child forked while
    // it waits or holds lets go of its share (common/held_locks.h).
    int fd;
    std::unique_ptr<HeldLockDescriptor> held;
};

void LockTurn::take(const std::shared_ptr<Shared>& shared) {
    int error = 0;
    while (::flock(shared->fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            error = errno;
            break;
        }
    }
    std::lock_guard<std::mutex> guard(shared->mutex);
    // Taken for a waiter that gave up: let go at once.
    if (shared->given_up && error == 0) ::flock(shared->fd, LOCK_UN);
    // The lock stays with the waiter's descriptor, of the same description.
    shared->held.reset();
    ::close(shared->fd);
    shared->done = true;
    shared->error = error;
    shared->done_changed.notify_all();
}

LockTurn::LockTurn(int fd, const std::string& path) {
    int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) raise_os_error(errno, path);
    shared_ = std::make_shared<Shared>(own);
    thread_ = std::thread([shared = shared_] { take(shared); });
}

LockTurn::~LockTurn() {
    give_up();
    // A thread given up ends by itself once it gets the lock and lets it go.
    std::lock_guard<std::mutex> guard(shared_->mutex);
    if (shared_->done) {
        thread_.join();
    } else {
        thread_.detach();
    }
}

bool LockTurn::wait(double seconds) {
    std::unique_lock<std::mutex> guard(shared_->mutex);
    return shared_->done_changed.wait_for(guard, std::chrono::duration<double>(seconds), [&] { return shared_->done; });
}

int LockTurn::error() const {
    std::lock_guard<std::mutex> guard(shared_->mutex);
    return shared_->error;
}

bool LockTurn::give_up() {
    std::lock_guard<std::mutex> guard(shared_->mutex);
    if (shared_->done) return false;
    shared_->given_up = true;
    return true;
}

}  // namespace brenvik
