// An exclusive kernel lock (flock) on a lock file, held from construction to
// destruction: the lock of one read-modify-write cycle of a shared file.
// flock belongs to the open file description, so two holders in one process
// exclude each other as two processes do, and a holder that dies releases
// it: the lock never goes stale. A child forked meanwhile lets go of its
// share of that open file description as it starts (common/held_locks.h),
// so the lock dies with its holder, and the holder also releases it
// explicitly before it closes, so the lock ends with the cycle that took it. The lock file is created when missing and
// never removed, since a removed one would let two writers lock two
// different files. Its content is its writers' own: the lock's holder may
// read and replace it (the audit file's writers keep a revision there).
#pragma once

#include <stdexcept>
#include <string>
#include <utility>

#include "common/file_descriptor.h"
#include "common/held_locks.h"
#include "common/lock_holder.h"

namespace brenvik {

// How long a waiter waits for a lock other holders keep: until one holder
// has kept it `seconds` on end, as far as the waiter's looks tell, or until
// one has not run for `stopped_seconds` on end: every look over that time
// found it stopped (a SIGSTOP, Ctrl-Z, a debugger), with no CPU time between
// them, and it holds the lock until it is resumed. A holder at work keeps
// such a lock for moments, and many may take it in turn before the waiter's
// turn comes; one stopped would hold every waiter.
struct LockPatience {
    double seconds;
    double stopped_seconds;
};

// A lock another holder kept past a waiter's patience, with what could be
// told of that holder. The host sees a RuntimeError with the message.
class LockHeld : public std::runtime_error {
public:
    LockHeld(LockHolder holder, const std::string& message) : std::runtime_error(message), holder_(std::move(holder)) {}
    const LockHolder& holder() const { return holder_; }

private:
    LockHolder holder_;
};

// Opens a lock file for locking, created when missing (never removed: see
// above); throws OsError when it cannot be opened. Only a regular file of
// its own is opened, never a link: a lock file that is a symbolic link (to
// a file outside the working directory, or dangling), a hard link, or no
// regular file is refused with an OsError that names it and says to remove
// it, before anything is written or made through it.
int open_lock_file(const std::string& lock_path);

class ExclusiveFileLock {
public:
    // Waits until the lock is held, in turn among the writers that block for
    // it (common/lock_turn.h), with the interpreter lock released meanwhile
    // (a holder in another thread may need it to finish), for as long as
    // `patience` allows: past it, LockHeld, the lock not taken. An interrupt
    // that arrives while waiting propagates. Failures to open the lock file
    // throw OsError.
    ExclusiveFileLock(const std::string& lock_path, LockPatience patience);
    // Released, then closed.
    ~ExclusiveFileLock();
    ExclusiveFileLock(const ExclusiveFileLock&) = delete;
    ExclusiveFileLock& operator=(const ExclusiveFileLock&) = delete;

    // The lock file's content, read through the locked descriptor (on NFS a
    // lock taken revalidates what is read through it), with the interpreter
    // lock released.
    std::string read_content() const;
    // Replaces the lock file's content in place, with the interpreter lock
    // released: the file is never renamed, since the lock belongs to the
    // file it was taken on. Not flushed: the content only tells processes
    // that run now what changed.
    void write_content(const std::string& content);

private:
    std::string path_;
    FileDescriptor fd_;
    HeldLockDescriptor held_{fd_.get()};
};

}  // namespace brenvik
