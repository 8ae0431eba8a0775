#include "common/temporary_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "common/os_error.h"
#include "common/paths.h"
#include "common/random_text.h"

namespace brenvik {
namespace {

// Every temporary file of one target is named ".<name>.tmp-<random>".
std::string temporary_prefix(const std::string& path) {
    std::string prefix = ".";
    prefix += base_name(path);
    prefix += ".tmp-";
    return prefix;
}

// Whether `path` still names the file open at `fd`.
bool still_named(int fd, const std::string& path) {
    struct stat open_info, named_info;
    return ::fstat(fd, &open_info) == 0 && ::lstat(path.c_str(), &named_info) == 0 &&
           open_info.st_dev == named_info.st_dev && open_info.st_ino == named_info.st_ino;
}

// A temporary file left by a writer that died: no live writer holds its
// lock. Best effort; a file that cannot be judged stays. Returns whether it
// is gone.
bool remove_if_abandoned(const std::string& candidate) {
    int fd = open_retrying(candidate, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0 && errno == EACCES) fd = open_retrying(candidate, O_WRONLY | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return errno == ENOENT;
    FileDescriptor owned(fd);
    struct stat info;
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return false;
    if (flock_retrying(fd, LOCK_EX | LOCK_NB) != 0) return false;
    if (still_named(fd, candidate)) ::unlink(candidate.c_str());
    return true;
}

// The names of the temporary files of one target in `directory`, from one
// reading of it that keeps only those (a working directory may hold
// thousands of case directories); nothing when it cannot be read.
std::optional<std::vector<std::string>> listed_leftovers(const std::string& directory, const std::string& prefix) {
    DIR* listing = ::opendir(directory.c_str());
    if (listing == nullptr) return std::nullopt;  // the replacement itself reports an unusable directory
    std::vector<std::string> names;
    while (struct dirent* entry = ::readdir(listing)) {
        if (std::strncmp(entry->d_name, prefix.c_str(), prefix.size()) == 0) names.emplace_back(entry->d_name);
    }
    ::closedir(listing);
    return names;
}

// Directories whose targets are swept once (sweep_leftovers_once_in), and
// for each of their targets swept so far, the temporary files a live
// writer still held then. Shared by the threads of the process; never
// destroyed, so a thread still replacing a file at exit finds it. Whoever
// holds the mutex waits for nothing (the interpreter lock included) before
// letting it go.
struct OnceSwept {
    std::mutex mutex;
    std::set<std::string> directories;
    std::map<std::string, std::vector<std::string>> held;
};

OnceSwept& once_swept() {
    static OnceSwept* registry = [] {
        // A fork while another thread holds the mutex would leave the child
        // a mutex locked by a thread it does not have, and the child's own
        // first replacement would wait for it for ever. The forking thread
        // takes it for the fork instead (a moment, since no holder waits),
        // so the child gets it free and the registry whole.
        pthread_atfork([] { once_swept().mutex.lock(); }, [] { once_swept().mutex.unlock(); },
                       [] { once_swept().mutex.unlock(); });
        return new OnceSwept;
    }();
    return *registry;
}

// Made as the module loads: no thread can be in the middle of making it
// when another forks.
[[maybe_unused]] const OnceSwept& swept_at_load = once_swept();

// Temporary files of earlier writers of `path` that were killed would pile
// up beside it; each is removed once no live writer holds it. In a
// directory swept once, the directory is read only by the first
// replacement of each target, and later ones look again at what a live
// writer held then.
void sweep_leftovers(const std::string& path) {
    std::string directory = directory_of(path);
    std::string prefix = temporary_prefix(path);
    std::string key = path_join(directory, prefix);
    OnceSwept& registry = once_swept();
    std::optional<std::vector<std::string>> candidates;
    {
        std::lock_guard<std::mutex> guard(registry.mutex);
        auto known = registry.held.find(key);
        if (known != registry.held.end()) candidates = known->second;
    }
    if (!candidates) candidates = listed_leftovers(directory, prefix);
    if (!candidates) return;
    std::vector<std::string> held;
    for (const auto& name : *candidates) {
        if (!remove_if_abandoned(path_join(directory, name))) held.push_back(name);
    }
    std::lock_guard<std::mutex> guard(registry.mutex);
    if (registry.directories.count(directory) != 0) registry.held[key] = std::move(held);
}

// A new temporary file beside `target`, created exclusively under a random
// name and locked by this writer until it is renamed.
std::pair<std::string, FileDescriptor> create_temporary(const std::string& target) {
    std::string stem = path_join(directory_of(target), temporary_prefix(target));
    for (int attempt = 1;; ++attempt) {
        std::string candidate = stem + random_hex(8);
        FileDescriptor fd(open_retrying(candidate, O_WRONLY | O_CREAT | O_EXCL, 0666));
        if (fd.get() < 0) {
            if (errno == EEXIST && attempt < 100) continue;
            raise_os_error(errno, target);
        }
        if (flock_retrying(fd.get(), LOCK_EX) != 0) {
            int error_number = errno;
            ::unlink(candidate.c_str());
            raise_os_error(error_number, target);
        }
        // A sweep may have taken the file between its creation and the lock.
        if (still_named(fd.get(), candidate)) return {candidate, std::move(fd)};
    }
}

std::pair<std::string, FileDescriptor> swept_then_created(const std::string& target) {
    sweep_leftovers(target);
    return create_temporary(target);
}

}  // namespace

void sweep_leftovers_once_in(const std::string& directory) {
    OnceSwept& registry = once_swept();
    std::lock_guard<std::mutex> guard(registry.mutex);
    registry.directories.insert(directory);
    for (auto known = registry.held.begin(); known != registry.held.end();) {
        known = directory_of(known->first) == directory ? registry.held.erase(known) : std::next(known);
    }
}

namespace {

// The thread behind hold_sweep_registry: one for the process's life. A fork
// that the hold makes wait comes the moment the hold ends, and a thread
// ending then would free its memory beside the fork (which a sanitizer's
// allocator does under a lock the fork does not take); this one only goes
// back to waiting for the next hold.
class SweepHolder {
public:
    // The holder of this process (a forked child's own, since the parent's
    // thread is not in the child).
    static SweepHolder& of_this_process() {
        static SweepHolder* holder = nullptr;
        static pid_t owner = 0;
        if (holder == nullptr || owner != ::getpid()) {
            holder = new SweepHolder;  // the child's inherited one stays, unused
            owner = ::getpid();
        }
        return *holder;
    }

    void hold(std::chrono::milliseconds span) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return !asked_; });
        asked_ = span;
        holding_ = false;
        changed_.notify_all();
        changed_.wait(lock, [&] { return holding_; });
    }

private:
    SweepHolder() {
        std::thread([this] { serve(); }).detach();
    }

    [[noreturn]] void serve() {
        for (;;) {
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.wait(lock, [&] { return asked_.has_value(); });
            std::chrono::milliseconds span = *asked_;
            std::lock_guard<std::mutex> registry(once_swept().mutex);
            asked_.reset();
            holding_ = true;
            changed_.notify_all();
            lock.unlock();
            std::this_thread::sleep_for(span);
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<std::chrono::milliseconds> asked_;
    bool holding_ = false;
};

}  // namespace

void hold_sweep_registry(std::chrono::milliseconds span) { SweepHolder::of_this_process().hold(span); }

std::string directory_of(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

TemporaryFile::TemporaryFile(const std::string& target) : TemporaryFile(target, swept_then_created(target)) {}

TemporaryFile::TemporaryFile(const std::string& target, std::pair<std::string, FileDescriptor>&& created)
    : target_(target), path_(std::move(created.first)), fd_(std::move(created.second)) {
    // The new file keeps the mode of the one it replaces.
    struct stat old_info;
    if (::stat(target.c_str(), &old_info) == 0 && S_ISREG(old_info.st_mode) &&
        ::fchmod(fd_.get(), old_info.st_mode & 07777) != 0) {
        int error_number = errno;
        ::unlink(path_.c_str());
        raise_os_error(error_number, target);
    }
}

TemporaryFile::~TemporaryFile() {
    if (!renamed_ && !path_.empty()) ::unlink(path_.c_str());
}

TemporaryFile::TemporaryFile(TemporaryFile&& other) noexcept
    : target_(std::move(other.target_)),
      path_(std::move(other.path_)),
      fd_(std::move(other.fd_)),
      renamed_(other.renamed_) {
    other.path_.clear();
}

void TemporaryFile::write(const char* data, size_t size) {
    if (!write_all(fd_.get(), data, size)) raise_os_error(errno, target_);
}

void TemporaryFile::rename_over_target() {
    if (::rename(path_.c_str(), target_.c_str()) != 0) {
        int error_number = errno;
        ::unlink(path_.c_str());
        path_.clear();
        raise_os_error(error_number, target_);
    }
    renamed_ = true;
}

}  // namespace brenvik
