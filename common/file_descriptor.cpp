/*
 * Thin POSIX wrappers: an owning descriptor closed on destruction, open, flock and write loops
 * that retry on EINTR, and a copy loop that reports failures as OsError.
 */
#include "common/file_descriptor.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "common/os_error.h"

namespace brenvik {

FileDescriptor::~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
}

int open_retrying(const std::string& path, int flags, mode_t mode) {
    int fd;
    do {
        // O_CLOEXEC is always added, so the descriptor is closed across exec into a child program.
        fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

int flock_retrying(int fd, int operation) {
    int result;
    do {
        result = ::flock(fd, operation);
    } while (result != 0 && errno == EINTR);
    return result;
}

bool write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        // write may take fewer bytes than asked, so the loop advances past what was written. For
        // example, 10000 bytes may go out as 8192 and then 1808.
        ssize_t written = ::write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

void copy_descriptor_contents(int in, int out, const std::string& source, const std::string& target) {
    char buffer[65536];
    for (;;) {
        ssize_t got = ::read(in, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            raise_os_error(errno, source);
        }
        // A read of 0 bytes is end of input and ends the copy.
        if (got == 0) return;
        if (!write_all(out, buffer, static_cast<size_t>(got))) raise_os_error(errno, target);
    }
}

}  // namespace brenvik
