#include "common/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/gil.h"
#include "common/lock_turn.h"
#include "common/os_error.h"
#include "common/process.h"
#include "common/py.h"

namespace brenvik {
namespace {

// How often a waiter looks up from its turn: at the host's signals, and at
// who holds the lock.
constexpr double kLookSeconds = 0.1;

// Who has held the lock, as a waiter's looks see it, and since when: one
// holder keeps it past the patience, not the many that may have taken it
// in turn while the waiter waited. A holder that cannot be told counts as
// one; a look that finds the lock free saw it let go. A holder is stopped only once every look over the whole stopped
// patience found it stopped, without CPU time since the first of them: one
// paused for moments now and then (a sampling profiler, a debugger that
// attaches) runs between them, and lets go in its time.
struct HoldWatch {
    long long pid = -1;
    double since = 0;
    // When the looks began to find it stopped on end (below 0: they do
    // not), and its CPU time then.
    double stopped_since = -1;
    long long stopped_ticks = 0;

    bool past_patience(const LockHolder& holder, double now, const LockPatience& patience) {
        if (holder.pid != pid || holder.let_go) {
            pid = holder.pid;
            since = now;
            stopped_since = -1;
        }
        if (!holder.stopped) {
            stopped_since = -1;
        } else if (stopped_since < 0 || holder.cpu_ticks != stopped_ticks) {
            stopped_since = now;
            stopped_ticks = holder.cpu_ticks;
        }
        bool stopped = stopped_since >= 0 && now - stopped_since >= patience.stopped_seconds;
        return stopped || now - since >= patience.seconds;
    }
};

// `content` written over the start of the file; false with errno set.
bool write_all_at_start(int fd, const std::string& content) {
    size_t written = 0;
    while (written < content.size()) {
        ssize_t put = ::pwrite(fd, content.data() + written, content.size() - written, static_cast<off_t>(written));
        if (put < 0 && errno == EINTR) continue;
        if (put < 0) return false;
        written += static_cast<size_t>(put);
    }
    return true;
}

// Refuses a lock file that is no regular file of its own; nothing was
// written or made through it.
[[noreturn]] void refuse_lock_file(int error_number, const std::string& lock_path, const char* what) {
    throw OsError(error_number, lock_path,
                  "The lock file " + lock_path + " " + what +
                      ": a lock file of the working directory is opened only as a regular file of its own, never "
                      "through a link. Remove it (the next call makes it anew), then make the call again.");
}

}  // namespace

int open_lock_file(const std::string& lock_path) {
    // Without blocking, so that a FIFO or a device left in its place is
    // only looked at, and refused before anything is written.
    int fd = open_retrying(lock_path, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0666);
    if (fd < 0 && errno == ELOOP) refuse_lock_file(ELOOP, lock_path, "is a symbolic link");
    if (fd < 0 && (errno == EISDIR || errno == ENXIO)) refuse_lock_file(errno, lock_path, "is not a regular file");
    if (fd < 0) raise_os_error(errno, lock_path);
    FileDescriptor opened(fd);
    struct stat file;
    if (::fstat(fd, &file) != 0) raise_os_error(errno, lock_path);
    if (!S_ISREG(file.st_mode)) refuse_lock_file(EINVAL, lock_path, "is not a regular file");
    // Another name of the file may lie outside the working directory.
    if (file.st_nlink > 1) refuse_lock_file(EMLINK, lock_path, "has other names (hard links)");
    return opened.release();
}

ExclusiveFileLock::ExclusiveFileLock(const std::string& lock_path, LockPatience patience)
    : path_(lock_path), fd_(open_lock_file(lock_path)) {
    if (flock_retrying(fd_.get(), LOCK_EX | LOCK_NB) == 0) return;
    if (errno != EWOULDBLOCK) raise_os_error(errno, lock_path);
    LockTurn turn(fd_.get(), lock_path);
    HoldWatch watch;
    for (;;) {
        bool done = without_gil([&] { return turn.wait(kLookSeconds); });
        if (done) {
            if (turn.error() != 0) raise_os_error(turn.error(), lock_path);
            return;
        }
        // The host's signal handlers run between the looks: an interrupt
        // ends the wait, the turn given up.
        if (PyGILState_Check() && PyErr_CheckSignals() != 0) throw py::error_already_set();
        double now = monotonic_seconds();
        LockHolder holder = flock_holder(fd_.get());
        if (watch.past_patience(holder, now, patience) && turn.give_up()) {
            throw LockHeld(holder, lock_path + " is locked by another process");
        }
    }
}

ExclusiveFileLock::~ExclusiveFileLock() { flock_retrying(fd_.get(), LOCK_UN); }

std::string ExclusiveFileLock::read_content() const {
    std::string content;
    int error_number = without_gil([&] {
        char buffer[256];
        for (;;) {
            ssize_t got = ::pread(fd_.get(), buffer, sizeof buffer, static_cast<off_t>(content.size()));
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) return errno;
            if (got == 0) return 0;
            content.append(buffer, static_cast<size_t>(got));
        }
    });
    if (error_number != 0) raise_os_error(error_number, path_);
    return content;
}

void ExclusiveFileLock::write_content(const std::string& content) {
    int error_number = without_gil([&] {
        if (!write_all_at_start(fd_.get(), content)) return errno;
        return ::ftruncate(fd_.get(), static_cast<off_t>(content.size())) == 0 ? 0 : errno;
    });
    if (error_number != 0) raise_os_error(error_number, path_);
}

}  // namespace brenvik
