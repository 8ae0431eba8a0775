#include "common/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "common/gil.h"
#include "common/os_error.h"
#include "common/py.h"

namespace brenvik {
namespace {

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

ExclusiveFileLock::ExclusiveFileLock(const std::string& lock_path)
    : path_(lock_path), fd_(open_lock_file(lock_path)) {
    if (flock_retrying(fd_.get(), LOCK_EX | LOCK_NB) == 0) return;
    if (errno != EWOULDBLOCK) raise_os_error(errno, lock_path);
    for (;;) {
        int error_number = without_gil([&] { return ::flock(fd_.get(), LOCK_EX) == 0 ? 0 : errno; });
        if (error_number == 0) return;
        if (error_number != EINTR) raise_os_error(error_number, lock_path);
        // A signal woke the wait: its handler runs now, and an interrupt ends
        // the wait.
        if (PyGILState_Check() && PyErr_CheckSignals() != 0) throw py::error_already_set();
    }
}

ExclusiveFileLock::~ExclusiveFileLock() {
    flock_retrying(fd_.get(), LOCK_UN);
}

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
