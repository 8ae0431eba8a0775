#include "common/held_locks.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <mutex>
#include <set>

namespace brenvik {
namespace {

// Shared by the threads of the process and never destroyed, so a thread
// that still holds a lock at exit finds it. Whoever holds the mutex waits
// for nothing before letting it go, so the forking thread may take it for
// the fork: the child then gets the registry whole, and free.
struct Registry {
    std::mutex mutex;
    std::multiset<int> descriptors;
};

// Runs in the child between fork and its return: only what is safe after a
// fork of a threaded process (open, dup3 and close are).
void let_go_in_child(Registry& registry) {
    for (int fd : registry.descriptors) {
        int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        if (null < 0) continue;
        if (null != fd) {
            ::dup3(null, fd, O_CLOEXEC);
            ::close(null);
        }
    }
    registry.descriptors.clear();
}

Registry& registry() {
    static Registry* made = [] {
        pthread_atfork([] { registry().mutex.lock(); }, [] { registry().mutex.unlock(); },
                       [] {
                           let_go_in_child(registry());
                           registry().mutex.unlock();
                       });
        return new Registry;
    }();
    return *made;
}

// Made as the module loads: no thread can be in the middle of making it
// when another forks.
[[maybe_unused]] const Registry& registry_at_load = registry();

}  // namespace

HeldLockDescriptor::HeldLockDescriptor(int fd) : fd_(fd) {
    if (fd_ < 0) return;
    std::lock_guard<std::mutex> guard(registry().mutex);
    registry().descriptors.insert(fd_);
}

HeldLockDescriptor::~HeldLockDescriptor() {
    if (fd_ < 0) return;
    std::lock_guard<std::mutex> guard(registry().mutex);
    auto found = registry().descriptors.find(fd_);
    if (found != registry().descriptors.end()) registry().descriptors.erase(found);
}

}  // namespace brenvik
