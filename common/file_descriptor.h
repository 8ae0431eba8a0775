// Descriptor-level helpers the file operations of common/ share. No Python.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace brenvik {

// Owns an open descriptor and closes it when it goes out of scope.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor();
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
    int get() const { return fd_; }
    // Gives up ownership, for a close whose result the caller checks.
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

// open(2) with O_CLOEXEC, retried on EINTR; -1 with errno set on failure.
int open_retrying(const std::string& path, int flags, mode_t mode = 0);

// flock(2), retried on EINTR; -1 with errno set on failure (EWOULDBLOCK
// with LOCK_NB when another holds it).
int flock_retrying(int fd, int operation);

// Writes all `size` bytes, retrying short writes and EINTR; false with errno
// set on failure.
bool write_all(int fd, const char* data, std::size_t size);

// Copies everything that can be read from `in` into `out`; a failure throws
// OsError naming `source` (a read) or `target` (a write).
void copy_descriptor_contents(int in, int out, const std::string& source, const std::string& target);

}  // namespace brenvik
