// Who holds a file's flock that a waiter cannot take. flock answers no such
// question (F_GETLK tells only of fcntl record locks), but the kernel lists
// every lock it holds in /proc/locks, with the process that took it and the
// file's device and inode; /proc/<pid> then tells what that process is and
// whether it is stopped. No Python.
#pragma once

#include <string>

namespace brenvik {

struct LockHolder {
    // The holder's id as this process's /proc numbers it; 0 where it cannot
    // be told (no /proc, a holder in a pid namespace this one cannot see,
    // one that let go meanwhile).
    long long pid = 0;
    // Its command name, where it could be read.
    std::string name;
    // Stopped by a signal (SIGSTOP, Ctrl-Z) or by a debugger when looked at:
    // it holds the lock until it is resumed.
    bool stopped = false;
    // The CPU time its threads have had (clock ticks): one that grows has
    // run between two looks, whatever each look found.
    long long cpu_ticks = 0;
    // The kernel listed no holder: the lock was let go between two holders
    // (a waiter not yet woken, another taking it next).
    bool let_go = false;
};

// The holder of the exclusive flock held on the file open on `fd`.
LockHolder flock_holder(int fd);

}  // namespace brenvik
