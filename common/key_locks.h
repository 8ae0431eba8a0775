// Exclusive kernel locks on keys (texts) of one lock file, held together
// from construction to destruction. Each key is one byte of the file,
// locked as an open-file-description lock (fcntl F_OFD_SETLK): like flock,
// it belongs to the open file description, so two holders in one process
// exclude each other as two processes do, and a holder that dies releases
// it, so it never goes stale; unlike flock, one file holds any number of
// keys. The keys of one holder are taken in ascending byte order, so two
// holders that want overlapping sets never wait for each other in a
// circle. A byte is a hash of its key: two keys that share one are simply
// locked together. The lock file is created when missing and never
// removed (two holders would otherwise lock two different files); nothing
// is ever written into it.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "common/file_descriptor.h"
#include "common/held_locks.h"

namespace brenvik {

// The keys another holder kept past a KeyLocks' patience: those held when
// it gave up.
class KeysHeld : public std::exception {
public:
    explicit KeysHeld(std::vector<std::string> keys) : keys_(std::move(keys)) {}
    const char* what() const noexcept override { return "keys held by another holder"; }
    const std::vector<std::string>& keys() const { return keys_; }

private:
    std::vector<std::string> keys_;
};

class KeyLocks {
public:
    // Takes every key. A key another holder has is waited for, with the
    // interpreter lock released, for at most `patience` seconds in all: a
    // holder that is stopped (a debugger, a suspended machine) never holds
    // this one for longer. Past it, the keys taken so far are released and
    // KeysHeld names the keys still held by others. An interrupt that
    // arrives while waiting propagates, the keys taken released too.
    // Failures to open or lock the file throw OsError. `keys` are the file
    // system's bytes of each key.
    KeyLocks(const std::string& lock_path, const std::vector<std::string>& keys, double patience);
    // Released (explicitly, besides: whatever shares the open file
    // description), then closed. A child forked meanwhile lets go of its
    // share as it starts (common/held_locks.h), so the keys die with their
    // holder.
    ~KeyLocks();
    KeyLocks(const KeyLocks&) = delete;
    KeyLocks& operator=(const KeyLocks&) = delete;

private:
    FileDescriptor fd_;
    HeldLockDescriptor held_{fd_.get()};
};

// Asks whether keys of a lock file are held now (F_OFD_GETLK), through one
// open file description of its own, so a holder in this process counts too.
// Changes nothing: no lock file, or one that cannot be opened or asked,
// means no key is held.
class KeyProbe {
public:
    explicit KeyProbe(const std::string& lock_path);
    bool held(const std::string& key) const;

private:
    FileDescriptor fd_;
};

}  // namespace brenvik
