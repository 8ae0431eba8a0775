#include "common/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

#include "common/gil.h"
#include "common/os_error.h"
#include "common/py.h"

namespace brenvik {
namespace {

int open_lock_file(const std::string& lock_path) {
    int fd = open_retrying(lock_path, O_RDONLY | O_CREAT, 0666);
    if (fd < 0) raise_os_error(errno, lock_path);
    return fd;
}

}  // namespace

ExclusiveFileLock::ExclusiveFileLock(const std::string& lock_path) : fd_(open_lock_file(lock_path)) {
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

}  // namespace brenvik
