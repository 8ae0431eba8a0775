#include "common/key_locks.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/gil.h"
#include "common/os_error.h"
#include "common/py.h"

namespace brenvik {
namespace {

// Bytes far below the largest offset, so that no lock range overflows.
constexpr std::uint64_t kOffsetRange = std::uint64_t{1} << 62;

// FNV-1a: stable across processes and builds, which std::hash is not.
std::uint64_t key_offset(const std::string& key) {
    std::uint64_t hash = 14695981039346656037ULL;
    for (unsigned char c : key) {
        hash ^= c;
        hash *= 1099511628211ULL;
    }
    return hash % kOffsetRange;
}

struct flock byte_lock(short type, std::uint64_t offset) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = static_cast<off_t>(offset);
    lock.l_len = 1;
    return lock;
}

int open_lock_file(const std::string& lock_path) {
    int fd = open_retrying(lock_path, O_RDWR | O_CREAT, 0666);
    if (fd < 0) raise_os_error(errno, lock_path);
    return fd;
}

void unlock_all(int fd) {
    struct flock whole = byte_lock(F_UNLCK, 0);
    whole.l_len = 0;  // to the end of the file, and past it
    while (::fcntl(fd, F_OFD_SETLK, &whole) != 0 && errno == EINTR) {
    }
}

// Waits for one byte, as ExclusiveFileLock waits for its file.
void lock_byte(int fd, std::uint64_t offset, const std::string& lock_path) {
    struct flock lock = byte_lock(F_WRLCK, offset);
    if (::fcntl(fd, F_OFD_SETLK, &lock) == 0) return;
    if (errno != EAGAIN && errno != EACCES && errno != EINTR) raise_os_error(errno, lock_path);
    for (;;) {
        int error_number = without_gil([&] { return ::fcntl(fd, F_OFD_SETLKW, &lock) == 0 ? 0 : errno; });
        if (error_number == 0) return;
        if (error_number != EINTR) raise_os_error(error_number, lock_path);
        // A signal woke the wait: its handler runs now, and an interrupt
        // ends the wait.
        if (PyGILState_Check() && PyErr_CheckSignals() != 0) throw py::error_already_set();
    }
}

}  // namespace

KeyLocks::KeyLocks(const std::string& lock_path, const std::vector<std::string>& keys)
    : fd_(open_lock_file(lock_path)) {
    std::vector<std::uint64_t> offsets;
    offsets.reserve(keys.size());
    for (const auto& key : keys) offsets.push_back(key_offset(key));
    std::sort(offsets.begin(), offsets.end());
    offsets.erase(std::unique(offsets.begin(), offsets.end()), offsets.end());
    try {
        for (std::uint64_t offset : offsets) lock_byte(fd_.get(), offset, lock_path);
    } catch (...) {
        unlock_all(fd_.get());
        throw;
    }
}

KeyLocks::~KeyLocks() { unlock_all(fd_.get()); }

KeyProbe::KeyProbe(const std::string& lock_path) : fd_(open_retrying(lock_path, O_RDONLY)) {}

bool KeyProbe::held(const std::string& key) const {
    if (fd_.get() < 0) return false;
    // A write lock is what another holder would conflict with.
    struct flock probe = byte_lock(F_WRLCK, key_offset(key));
    int result;
    do {
        result = ::fcntl(fd_.get(), F_OFD_GETLK, &probe);
    } while (result != 0 && errno == EINTR);
    return result == 0 && probe.l_type != F_UNLCK;
}

}  // namespace brenvik
