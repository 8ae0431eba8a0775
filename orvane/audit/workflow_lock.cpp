// The audit file's lock and the revision its writers keep in the lock file.
// A file's identity (device, inode, size, times) cannot tell every change:
// on a file system with 1-second timestamps, two rewrites of equal size in
// one second can leave a new file with the inode, size and times of the one
// it replaced, and a remount changes the device of an unchanged file. So
// every writer, under the lock, advances the revision after it has replaced
// the file; the lock file's content is "<decimal revision>\n". Orvane
// advances it just before its rename too, so that a lock file it cannot
// write stops the rename, and the file is never replaced unannounced.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "common/durable_commit.h"
#include "common/file_descriptor.h"
#include "common/file_lock.h"
#include "common/os_error.h"
#include "orvane/audit/document.h"

namespace brenvik::orvane {
namespace {

std::string lock_path(const Orvane& self) { return self.workflow_file_fs + ".lock"; }

// The revision a content names: its first line's decimal digits; anything
// else counts as 0 (so the next writer's "1" replaces it).
unsigned long long revision_number(const std::string& content) {
    unsigned long long number = 0;
    size_t digits = 0;
    for (char c : content) {
        if (c == '\n') break;
        if (c < '0' || c > '9' || ++digits > 18) return 0;
        number = number * 10 + static_cast<unsigned>(c - '0');
    }
    return number;
}

// A call waits its turn for the lock while other writers rewrite the file,
// each for moments (a large file on a busy disk, a while longer), however
// many come before it; but never for good: a writer stopped while it holds
// the lock (Ctrl-Z, a debugger), or one that keeps it a minute on end,
// would hold every call in the working directory.
constexpr LockPatience kAuditLockPatience{60.0, 5.0};

// Who holds the lock, as far as it can be told, and what ends the wait.
std::string holder_text(const LockHolder& holder) {
    if (holder.pid <= 0) {
        return " (which process cannot be told from here). Make the call again once it has let go of it.";
    }
    std::string pid = std::to_string(holder.pid);
    std::string named = "process " + pid + (holder.name.empty() ? "" : " (`" + holder.name + "`)");
    if (holder.stopped) {
        return ": " + named + ", which is stopped (by a signal such as SIGSTOP or Ctrl-Z, or by a debugger). " +
               "Resume it (`kill -CONT " + pid + "`, or `fg` in its shell) or end it, then make the call again.";
    }
    return ": " + named + ", which has kept it for " + std::to_string(static_cast<int>(kAuditLockPatience.seconds)) +
           " seconds on end. Make the call again once it has let go of it, or end that process if it hangs.";
}

ExclusiveFileLock taken_lock(const Orvane& self) {
    try {
        return ExclusiveFileLock(lock_path(self), kAuditLockPatience);
    } catch (const LockHeld& held) {
        throw LockHeld(held.holder(), "Another process holds the lock " + lock_path(self) +
                                          " of the audit file, so this call gave up before it changed the file" +
                                          holder_text(held.holder()));
    }
}

}  // namespace

WorkflowLock::WorkflowLock(const Orvane& self) : lock_(taken_lock(self)), revision_(lock_.read_content()) {}

void WorkflowLock::advance() {
    std::string next = std::to_string(revision_number(revision_) + 1) + "\n";
    lock_.write_content(next);
    revision_ = std::move(next);
}

void WorkflowLock::rename_in(DurableCommit& commit) {
    advance();
    commit.flush_and_rename();
    try {
        advance();
    } catch (const OsError&) {
        // The records are in the file: the revision already differs from
        // every one taken before this cycle.
    }
}

std::string unlocked_revision(const Orvane& self) {
    // A short read, as the lock's holder writes it: at most a few digits.
    // Never through a link, which no writer takes (common/file_lock.h).
    FileDescriptor fd(open_retrying(lock_path(self), O_RDONLY | O_NOFOLLOW | O_NONBLOCK));
    if (fd.get() < 0) return std::string();
    char buffer[64];
    ssize_t got;
    do {
        got = ::pread(fd.get(), buffer, sizeof buffer, 0);
    } while (got < 0 && errno == EINTR);
    return got > 0 ? std::string(buffer, static_cast<size_t>(got)) : std::string();
}

}  // namespace brenvik::orvane
