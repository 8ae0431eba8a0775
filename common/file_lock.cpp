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

int open_lock_file(const std::string& lock_path) {
    int fd = open_retrying(lock_path, O_RDWR | O_CREAT, 0666);
    if (fd < 0) raise_os_error(errno, lock_path);
    return fd;
}

}  // namespace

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

std::string ExclusiveFileLock::read_content() const {
    std::string content;
    char buffer[256];
    for (;;) {
        ssize_t got = ::pread(fd_.get(), buffer, sizeof buffer, static_cast<off_t>(content.size()));
        if (got < 0) {
            if (errno == EINTR) continue;
            raise_os_error(errno, path_);
        }
        if (got == 0) return content;
        content.append(buffer, static_cast<size_t>(got));
    }
}

void ExclusiveFileLock::write_content(const std::string& content) {
    size_t written = 0;
    while (written < content.size()) {
        ssize_t put = ::pwrite(fd_.get(), content.data() + written, content.size() - written,
                               static_cast<off_t>(written));
        if (put < 0) {
            if (errno == EINTR) continue;
            raise_os_error(errno, path_);
        }
        written += static_cast<size_t>(put);
    }
    if (::ftruncate(fd_.get(), static_cast<off_t>(content.size())) != 0) raise_os_error(errno, path_);
}

}  // namespace brenvik
