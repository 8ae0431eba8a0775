// The descriptors through which this process holds kernel locks that belong
// to an open file description (flock, F_OFD_SETLK). A child forked while one
// is held (by any thread: multiprocessing forks by default, and so do
// libraries) shares that open file description, and with it the lock, for
// as long as the child lives: a holder killed part-way would leave its lock
// held by a child that never asked for it. So a child lets go of its share
// as it starts: each such descriptor is pointed at the null device, which
// leaves the lock to the holder alone, to die with it, and keeps the number
// taken, so that an unlock or close the child makes later touches no other
// file.
#pragma once

namespace brenvik {

// Registers `fd` as holding a lock from construction to destruction:
// constructed before the lock is taken, destroyed after it is released and
// before the descriptor is closed.
class HeldLockDescriptor {
public:
    explicit HeldLockDescriptor(int fd);
    ~HeldLockDescriptor();
    HeldLockDescriptor(const HeldLockDescriptor&) = delete;
    HeldLockDescriptor& operator=(const HeldLockDescriptor&) = delete;

private:
    int fd_;
};

}  // namespace brenvik
