// An exclusive kernel lock (flock) on a lock file, held from construction to
// destruction: the lock of one read-modify-write cycle of a shared file.
// flock belongs to the open file description, so two holders in one process
// exclude each other as two processes do, and a holder that dies releases
// it: the lock never goes stale. The lock file is created when missing and
// never removed, since a removed one would let two writers lock two
// different files.
#pragma once

#include <string>

#include "common/file_descriptor.h"

namespace brenvik {

class ExclusiveFileLock {
public:
    // Blocks until the lock is held, with the interpreter lock released
    // meanwhile (a holder in another thread may need it to finish); an
    // interrupt that arrives while waiting propagates. Failures to open the
    // lock file throw OsError.
    explicit ExclusiveFileLock(const std::string& lock_path);
    ExclusiveFileLock(const ExclusiveFileLock&) = delete;
    ExclusiveFileLock& operator=(const ExclusiveFileLock&) = delete;

private:
    FileDescriptor fd_;
};

}  // namespace brenvik
