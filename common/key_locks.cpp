#include "common/key_locks.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/file_lock.h"
#include "common/os_error.h"
#include "common/process.h"

namespace brenvik {
namespace {

// Bytes far below the largest offset, so that no lock range overflows.
constexpr std::uint64_t kOffsetRange = std::uint64_t{1} << 62;
// The waits between two tries for a held key: short at first (a launch of
// one case holds its key for milliseconds), then no busier than this.
constexpr double kFirstRetrySeconds = 0.001;
constexpr double kLongestRetrySeconds = 0.05;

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
    struct flock lock{};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = static_cast<off_t>(offset);
    lock.l_len = 1;
    return lock;
}

void unlock_all(int fd) {
    struct flock whole = byte_lock(F_UNLCK, 0);
    whole.l_len = 0;  // to the end of the file, and past it
    while (::fcntl(fd, F_OFD_SETLK, &whole) != 0 && errno == EINTR) {
    }
}

// One try at a byte: true once held, false while another holds it.
bool try_byte(int fd, std::uint64_t offset, const std::string& lock_path) {
    struct flock lock = byte_lock(F_WRLCK, offset);
    for (;;) {
        if (::fcntl(fd, F_OFD_SETLK, &lock) == 0) return true;
        if (errno == EAGAIN || errno == EACCES) return false;
        if (errno != EINTR) raise_os_error(errno, lock_path);
    }
}

// Waits for one byte until `deadline` (monotonic seconds): false when
// another still holds it then. The sleeps run the host's signal handlers,
// so an interrupt ends the wait.
bool lock_byte(int fd, std::uint64_t offset, const std::string& lock_path, double deadline) {
    double pause = kFirstRetrySeconds;
    while (!try_byte(fd, offset, lock_path)) {
        double left = deadline - monotonic_seconds();
        if (left <= 0) return false;
        sleep_releasing_gil(std::min(pause, left));
        pause = std::min(pause * 2, kLongestRetrySeconds);
    }
    return true;
}

// The keys whose bytes another holder has now; when none is found (the
// holder let go just now), those of `waited_for`, held a moment ago.
std::vector<std::string> keys_held(const std::string& lock_path, const std::vector<std::string>& keys,
                                   std::uint64_t waited_for) {
    KeyProbe probe(lock_path);
    std::vector<std::string> held, waited;
    for (const auto& key : keys) {
        if (probe.held(key)) held.push_back(key);
        if (key_offset(key) == waited_for) waited.push_back(key);
    }
    return held.empty() ? waited : held;
}

}  // namespace

KeyLocks::KeyLocks(const std::string& lock_path, const std::vector<std::string>& keys, double patience)
    : fd_(open_lock_file(lock_path)) {
    std::vector<std::uint64_t> offsets;
    offsets.reserve(keys.size());
    for (const auto& key : keys) offsets.push_back(key_offset(key));
    std::sort(offsets.begin(), offsets.end());
    offsets.erase(std::unique(offsets.begin(), offsets.end()), offsets.end());
    double deadline = monotonic_seconds() + patience;
    try {
        for (std::uint64_t offset : offsets) {
            if (lock_byte(fd_.get(), offset, lock_path, deadline)) continue;
            unlock_all(fd_.get());
            throw KeysHeld(keys_held(lock_path, keys, offset));
        }
    } catch (...) {
        unlock_all(fd_.get());
        throw;
    }
}

KeyLocks::~KeyLocks() { unlock_all(fd_.get()); }

// Never through a link: such a lock file holds no key (every launch refuses
// it, common/file_lock.h).
KeyProbe::KeyProbe(const std::string& lock_path) : fd_(open_retrying(lock_path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK)) {}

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
