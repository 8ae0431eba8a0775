#include "common/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/gil.h"
#include "common/os_error.h"
#include "common/process.h"
#include "common/py.h"

namespace brenvik {
namespace {

// The pauses between two tries for a held lock: short at first (a holder
// keeps it for a rewrite of one file), then no busier than this.
constexpr double kFirstRetrySeconds = 0.001;
constexpr double kLongestRetrySeconds = 0.02;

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

}  // namespace

int open_lock_file(const std::string& lock_path) {
    int fd = open_retrying(lock_path, O_RDWR | O_CREAT, 0666);
    if (fd < 0) raise_os_error(errno, lock_path);
    return fd;
}

ExclusiveFileLock::ExclusiveFileLock(const std::string& lock_path, LockPatience patience)
    : path_(lock_path), fd_(open_lock_file(lock_path)) {
    double started = monotonic_seconds();
    double pause = kFirstRetrySeconds;
    // Tried again and again: a blocking flock cannot be given up on in time.
    while (flock_retrying(fd_.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK) raise_os_error(errno, lock_path);
        double waited = monotonic_seconds() - started;
        if (waited >= patience.stopped_seconds) {
            LockHolder holder = flock_holder(fd_.get());
            if (holder.stopped || waited >= patience.seconds) {
                throw LockHeld(holder, lock_path + " is locked by another process");
            }
        }
        // The host's signal handlers run between the pauses: an interrupt
        // ends the wait.
        if (PyGILState_Check()) {
            sleep_releasing_gil(pause);
        } else {
            struct timespec span{0, static_cast<long>(pause * 1e9)};
            ::nanosleep(&span, nullptr);
        }
        pause = std::min(pause * 2, kLongestRetrySeconds);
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
